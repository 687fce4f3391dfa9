// Threads: thread objects, the start-up that binds a Linux thread to one, system threads and
// their termination, and thread exit.
#include "psp.h"
#include "../ob/obp.h"

#include <dlfcn.h>
#include <pthread.h>

#include <system_error>
#include <thread>

namespace {

// Creates thread objects and runs them on detached Linux threads. PspCreateThreadObject makes and
// lists the object, PspStartThread announces it and launches PspThreadMain, which binds the Linux
// thread, runs the body and goes through PspExitThread to notify and signal. A running thread
// holds a reference of its own besides the creator's, so either may finish first. Early
// termination is an exception thrown through the body's frames and caught in PspThreadMain.
constexpr ACCESS_MASK PspProcessCreateThread = 0x0002;

// Thrown by PsTerminateSystemThread and caught by the thread's start-up.
struct PSP_THREAD_EXIT {
    NTSTATUS Status;
};

// One lock guards the thread lists of all processes.
std::mutex PspThreadListLock;

// The body's frames lie below this one: above it are the start-up's and the host's.
VOID PspThreadMain(PETHREAD Thread, std::function<void()> Body) {
    PspBindCurrentThread(Thread);
    PspGiveStack(Thread, __builtin_frame_address(0));
    try {
        Body();
    } catch (const PSP_THREAD_EXIT& exit) {
        Thread->ExitStatus = exit.Status;
    } catch (const NT_RAISED_STATUS& raised) {
        // A raised status that nothing in the body caught stops the machine, as an unhandled
        // exception in kernel mode does.
        KeBugCheckEx(KMODE_EXCEPTION_NOT_HANDLED, (ULONG_PTR)(ULONG)raised.Status, 0, 0, 0);
    }
    PspTakeStack(Thread);
    // Run while still bound, so the exit notifications are made with this thread as the current
    // one.
    PspExitThread(Thread);
    PspUnbindCurrentThread();
    // Read before the reference goes, which may free the thread. The count drops last, so a
    // shutdown waiting on it finds this reference already released.
    BOOLEAN program = !Thread->SystemThread;
    ObDereferenceObject(Thread);
    PspThreadEnded(program);
}

}  // namespace

NTSTATUS PspCreateThreadObject(PEPROCESS Process, BOOLEAN SystemThread, PETHREAD* Thread) {
    if (Process->Exiting) return STATUS_PROCESS_IS_TERMINATING;
    PVOID body;
    NTSTATUS status = ObpCreateObject(PsThreadType, sizeof(ETHREAD), &body);
    if (!NT_SUCCESS(status)) return status;
    PETHREAD thread = new (body) ETHREAD();
    KiInitializeThread(&thread->Tcb, &Process->Pcb, SystemThread || Process->SystemProcess ? KernelMode : UserMode);
    // Released in PspDeleteThread; it keeps the process, and the list head inside it, alive as
    // long as the thread.
    ObReferenceObject(Process);
    thread->ThreadsProcess = Process;
    thread->SystemThread = SystemThread;
    thread->ImpersonationLevel = SecurityAnonymous;
    // Linked to itself, so that PspDeleteThread can unlink it even when the id could not be
    // created and the thread was never listed.
    InitializeListHead(&thread->ThreadListEntry);
    InitializeListHead(&thread->IoState.IrpList);
    thread->Cid.UniqueProcess = Process->UniqueProcessId;
    status = PspCreateCid(thread, &thread->Cid.UniqueThread);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(thread);
        return status;
    }
    std::lock_guard<std::mutex> guard(PspThreadListLock);
    // Listed before it runs, so a process exit in between finds the thread and ends its waits.
    InsertTailList(&Process->ThreadListHead, &thread->ThreadListEntry);
    *Thread = thread;
    return STATUS_SUCCESS;
}

VOID PspDeleteThread(PVOID Object) {
    PETHREAD thread = (PETHREAD)Object;
    {
        std::lock_guard<std::mutex> guard(PspThreadListLock);
        RemoveEntryList(&thread->ThreadListEntry);
    }
    if (thread->Cid.UniqueThread) PspDeleteCid(thread->Cid.UniqueThread);
    if (thread->ImpersonationToken) ObDereferenceObject(thread->ImpersonationToken);
    // Comes after the unlinking, since the list head is part of the process.
    if (thread->ThreadsProcess) ObDereferenceObject(thread->ThreadsProcess);
    thread->~ETHREAD();
}

// A system thread's stack is the System process's, whichever process it serves. Without a
// top the whole stack is given: a host thread that joins the machine is the program's thread
// from its first frame on.
VOID PspGiveStack(PETHREAD Thread, PVOID Top) {
    PEPROCESS owner = Thread->SystemThread ? PsInitialSystemProcess : Thread->ThreadsProcess;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* low;
    size_t size;
    int got = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    if (got != 0) return;
    PUCHAR high = Top ? (PUCHAR)Top : (PUCHAR)low + size;
    // Top must lie within the stack, above its low end. With the low end 0x10000 and size 0x8000,
    // a top of 0x17000 gives 0x7000 bytes; 0x19000 gives nothing.
    if (high <= (PUCHAR)low || high > (PUCHAR)low + size) return;
    // Set only when the region was added, so PspTakeStack removes just what was given.
    if (NT_SUCCESS(MmpAddUserRegion(owner, low, high - (PUCHAR)low))) Thread->UserStack = low;
}

VOID PspTakeStack(PETHREAD Thread) {
    PEPROCESS owner = Thread->SystemThread ? PsInitialSystemProcess : Thread->ThreadsProcess;
    if (Thread->UserStack) MmpRemoveUserRegion(owner, Thread->UserStack, FALSE);
    Thread->UserStack = NULL;
}

// Snapshot of the process's threads, referenced.
std::vector<PETHREAD> PspReferenceProcessThreads(PEPROCESS Process) {
    std::vector<PETHREAD> threads;
    std::lock_guard<std::mutex> guard(PspThreadListLock);
    for (PLIST_ENTRY entry = Process->ThreadListHead.Flink; entry != &Process->ThreadListHead; entry = entry->Flink) {
        PETHREAD thread = CONTAINING_RECORD(entry, ETHREAD, ThreadListEntry);
        // Skips a thread whose last reference is gone but which PspDeleteThread has not unlinked
        // yet.
        if (ObReferenceObjectSafe(thread)) threads.push_back(thread);
    }
    return threads;
}

// The creation notification goes out in the creator's context, before the thread runs.
NTSTATUS PspStartThread(PETHREAD Thread, std::function<void()> Body) {
    ObReferenceObject(Thread);  // the binding's
    // Counted before the Linux thread exists, so a shutdown can't miss one about to start;
    // PspThreadMain or the failure path below counts it off.
    PspThreadStarting(!Thread->SystemThread);
    PspNotifyThreadStart(Thread);
    try {
        std::thread(PspThreadMain, Thread, std::move(Body)).detach();
    } catch (const std::system_error&) {
        // Undoes the three steps above: the end notification answers the one sent, the count drops
        // and the binding's reference goes. The caller keeps its own.
        PspCallThreadNotifyRoutines(Thread->Cid.UniqueProcess, Thread->Cid.UniqueThread, FALSE);
        PspThreadEnded(!Thread->SystemThread);
        ObDereferenceObject(Thread);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

VOID PspNotifyThreadStart(PETHREAD Thread) {
    // Tells PspExitThread to send the matching end notification.
    Thread->Started = TRUE;
    PspCallThreadNotifyRoutines(Thread->Cid.UniqueProcess, Thread->Cid.UniqueThread, TRUE);
}

VOID PspExitThread(PETHREAD Thread) {
    if (Thread->Tcb.Irql != PASSIVE_LEVEL) PlatVerifierFail("thread %p exits at IRQL %u", (void*)Thread, Thread->Tcb.Irql);
    if (Thread->Tcb.KernelApcDisable || Thread->Tcb.SpecialApcDisable) {
        PlatVerifierFail("thread %p exits inside a critical or guarded region", (void*)Thread);
    }
    IoCancelThreadIo(Thread);  // the requests the thread sent end before it does
    if (Thread->Started) PspCallThreadNotifyRoutines(Thread->Cid.UniqueProcess, Thread->Cid.UniqueThread, FALSE);
    Thread->Tcb.Terminating = true;
    // Comes last: a waiter that wakes finds the notifications sent and Terminating set.
    KiSignalObjectForever(&Thread->Tcb.Header);
}

NTSTATUS PspCreateKernelThread(PKSTART_ROUTINE StartRoutine, PVOID StartContext, PETHREAD* Thread) {
    PETHREAD thread;
    NTSTATUS status = PspCreateThreadObject(PsInitialSystemProcess, TRUE, &thread);
    if (!NT_SUCCESS(status)) return status;
    status = PspStartThread(thread, [=] { StartRoutine(StartContext); });
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(thread);
        return status;
    }
    *Thread = thread;
    return STATUS_SUCCESS;
}

VOID PspRunInSystemThread(std::function<void()> Body) {
    PETHREAD thread;
    NTSTATUS status = PspCreateThreadObject(PsInitialSystemProcess, TRUE, &thread);
    if (NT_SUCCESS(status)) status = PspStartThread(thread, std::move(Body));
    if (!NT_SUCCESS(status)) PlatVerifierFail("no system thread could be started (0x%08X)", status);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(thread);
}

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    PLAT_FAULT_POINT();
    PEPROCESS process = PsInitialSystemProcess;
    if (ProcessHandle) {
        NTSTATUS status = ObReferenceObjectByHandle(ProcessHandle, PspProcessCreateThread, PsProcessType, KernelMode,
                                                    (PVOID*)&process, NULL);
        if (!NT_SUCCESS(status)) return status;
    } else {
        // Taken so that both branches hold one reference, which is dropped once for both after the
        // thread object is made.
        ObReferenceObject(process);
    }
    PETHREAD thread;
    NTSTATUS status = PspCreateThreadObject(process, TRUE, &thread);
    ObDereferenceObject(process);
    if (!NT_SUCCESS(status)) return status;
    Dl_info image = {};
    if (dladdr((void*)StartRoutine, &image)) {
        thread->StartImage = image.dli_fbase;
        thread->StartImageName = image.dli_fname ? image.dli_fname : "";
    }

    ULONG attributes = ObjectAttributes ? ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE : 0;
    HANDLE handle;
    // Made before the start: a failure here only has to drop a thread that never ran. An access of
    // zero asks for all access.
    status = ObpCreateHandle(NULL, thread, DesiredAccess ? DesiredAccess : THREAD_ALL_ACCESS, attributes, &handle);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(thread);
        return status;
    }
    status = PspStartThread(thread, [=] { StartRoutine(StartContext); });
    if (!NT_SUCCESS(status)) {
        ObpCloseHandle(handle, KernelMode);
        ObDereferenceObject(thread);
        return status;
    }
    // The thread may already have ended; the reference still held here keeps its ids readable.
    if (ClientId) *ClientId = thread->Cid;
    *ThreadHandle = handle;
    ObDereferenceObject(thread);
    return STATUS_SUCCESS;
}

// The unwinding takes the thread's frames, which may hold the status blocks of its pending
// requests: they end first, as they do before a Windows thread's stack goes.
VOID PspTerminateCurrentThread(NTSTATUS ExitStatus) {
    IoCancelThreadIo(PsGetCurrentThread());
    // Control does not return to the caller; the frames in between unwind and their destructors
    // run.
    throw PSP_THREAD_EXIT{ExitStatus};
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    PETHREAD thread = PsGetCurrentThread();
    // Program threads are refused and go on running; for a system thread the call does not return.
    if (!thread->SystemThread) return STATUS_INVALID_PARAMETER;
    PspTerminateCurrentThread(ExitStatus);
}
