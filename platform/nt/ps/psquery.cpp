// What drivers ask of processes and threads, and the version of the running system.
#include "psp.h"

#include <pthread.h>

namespace {
// Answers questions about processes, threads and the system version by reading fields that other
// code keeps. Questions about the current process or thread start from the calling thread, the
// others from the object passed in. The version functions copy the global system configuration
// into the caller's memory. Pointers handed out here carry no reference, so they last only as long
// as the object they come from.
constexpr ULONG PspPlatformWin32Nt = 2;
}

// Reads the process from the thread's APC state, which is the attached process while the thread is
// attached to one; PsGetThreadProcess gives the owner instead. The cast holds because Pcb is the
// first member of EPROCESS.
PEPROCESS PsGetCurrentProcess(void) { return (PEPROCESS)PsGetCurrentThread()->Tcb.ApcStateProcess; }
HANDLE PsGetCurrentProcessId(void) { return PsGetCurrentProcess()->UniqueProcessId; }
HANDLE PsGetCurrentThreadId(void) { return PsGetCurrentThread()->Cid.UniqueThread; }
HANDLE PsGetProcessId(PEPROCESS Process) { return Process->UniqueProcessId; }
NTSTATUS PsGetProcessExitStatus(PEPROCESS Process) { return Process->Exiting ? Process->ExitStatus : STATUS_PENDING; }
HANDLE PsGetThreadId(PETHREAD Thread) { return Thread->Cid.UniqueThread; }
HANDLE PsGetThreadProcessId(PETHREAD Thread) { return Thread->Cid.UniqueProcess; }
PEPROCESS PsGetThreadProcess(PETHREAD Thread) { return Thread->ThreadsProcess; }
BOOLEAN PsIsSystemThread(PETHREAD Thread) { return Thread->SystemThread; }
// A thread of a process that is exiting is terminating from the exit's first step on, before
// its own waits are ended.
BOOLEAN PsIsThreadTerminating(PETHREAD Thread) { return Thread->Tcb.Terminating || Thread->ThreadsProcess->Exiting; }
PUCHAR PsGetProcessImageFileName(PEPROCESS Process) { return (PUCHAR)Process->ImageFileName; }
IO_THREAD_STATE* PsGetThreadIoState(PETHREAD Thread) { return &Thread->IoState; }
PACCESS_TOKEN PsGetProcessPrimaryTokenNoReference(PEPROCESS Process) { return Process->Token; }
BOOLEAN PsIsProcessAdministrator(PEPROCESS Process) { return SeTokenIsAdmin(Process->Token); }

ULONGLONG PsGetProcessSequenceNumber(PEPROCESS Process) { return Process->SequenceNumber; }

// Bytes of stack left below the caller on the current Linux thread.
ULONG_PTR PsGetThreadStackLimitRemaining(PETHREAD Thread) {
    // Kept per Linux thread, so pthread is asked once; a failed query leaves zero and is repeated
    // on the next call.
    static thread_local ULONG_PTR stackLow = 0;
    if (!stackLow) {
        pthread_attr_t attributes;
        void* base = NULL;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstack(&attributes, &base, &size);
            pthread_attr_destroy(&attributes);
        }
        stackLow = (ULONG_PTR)base;
    }
    ULONG_PTR here = (ULONG_PTR)__builtin_frame_address(0);
    // The stack grows down: with its low end at 0x10000 and this frame at 0x14000, 0x4000 bytes
    // remain.
    return here > stackLow ? here - stackLow : 0;
}

// On 32-bit Windows no process is a 32-bit process on a 64-bit system.
BOOLEAN IoIs32bitProcess(PVOID Irp) {
    if (!KiSystemConfiguration.Is64Bit) return FALSE;
    // The thread recorded in the request counts first, as the caller may be running in another
    // thread's context; without a request or a recorded thread the current one is used.
    PETHREAD thread = Irp && ((PIRP)Irp)->Tail.Overlay.Thread ? ((PIRP)Irp)->Tail.Overlay.Thread : PsGetCurrentThread();
    return thread->ThreadsProcess->Is32Bit;
}

BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber, PUNICODE_STRING CSDVersion) {
    if (MajorVersion) *MajorVersion = KiSystemConfiguration.MajorVersion;
    if (MinorVersion) *MinorVersion = KiSystemConfiguration.MinorVersion;
    if (BuildNumber) *BuildNumber = KiSystemConfiguration.BuildNumber;
    if (CSDVersion) CSDVersion->Length = 0;
    return FALSE;  // a free build
}

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation) {
    ULONG size = VersionInformation->dwOSVersionInfoSize;
    // The caller sets the size field to say which structure it passed; another size is refused
    // before anything is written.
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) return STATUS_INVALID_PARAMETER;
    VersionInformation->dwMajorVersion = KiSystemConfiguration.MajorVersion;
    VersionInformation->dwMinorVersion = KiSystemConfiguration.MinorVersion;
    VersionInformation->dwBuildNumber = KiSystemConfiguration.BuildNumber;
    VersionInformation->dwPlatformId = PspPlatformWin32Nt;
    VersionInformation->szCSDVersion[0] = 0;
    if (size == sizeof(OSVERSIONINFOEXW)) {
        POSVERSIONINFOEXW extended = (POSVERSIONINFOEXW)VersionInformation;
        extended->wServicePackMajor = extended->wServicePackMinor = 0;
        extended->wSuiteMask = 0;
        extended->wProductType = 1;  // workstation
        extended->wReserved = 0;
    }
    return STATUS_SUCCESS;
}

