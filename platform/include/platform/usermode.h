// What the machine tells the user-mode libraries of its Windows: the facts that a real
// Windows keeps for each process in memory the process can read (the shared user data page,
// the process and thread environment blocks), and the creation of a program's threads.
// User-mode code includes this header, never the machine's kernel-side ones.
#pragma once

#include "../ntdef.h"

#include <functional>
#include <string>

// Host path of a Windows path ("C:\Windows\System32\x.dll" -> "<root>/C/Windows/System32/x.dll");
// empty when the path names no place of the machine.
std::string MachineUserHostPath(const std::u16string& WindowsPath);

// The emulated Windows is a 64-bit one.
BOOLEAN MachineUserIs64BitSystem();
// The calling thread's process is a 32-bit process on a 64-bit Windows.
BOOLEAN MachineUserIsWow64Process();

// Ids of the calling thread and its process.
ULONG MachineUserCurrentProcessId();
ULONG MachineUserCurrentThreadId();
// Whether the calling thread was terminated, or its process is exiting: such a thread runs
// none of the program's code once it is back from the kernel.
BOOLEAN MachineUserCurrentThreadTerminating();
// Cancels the calling thread's pending requests and waits for their end, as the thread's exit
// does: a library that ends a terminated thread by unwinding its frames calls it first, since
// those frames may hold a request's OVERLAPPED.
VOID MachineUserCancelThreadIo();
// A number of the calling thread's process that no other process of the machine has had:
// what the libraries key a process's own state by, since ids are reused.
ULONGLONG MachineUserCurrentProcessSequence();

// Starts Body on a new thread of the calling thread's process and opens a handle to it in
// that process (all access). The thread object is signalled when Body returns.
NTSTATUS MachineUserStartThread(std::function<void()> Body, PHANDLE ThreadHandle, PULONG ThreadId);
// The id of the thread a handle of the calling process refers to; the handle must grant Access.
NTSTATUS MachineUserThreadIdOfHandle(HANDLE ThreadHandle, ACCESS_MASK Access, PULONG ThreadId);
// The image name of the process a handle of the calling process refers to ("fsclient.exe");
// the handle must grant Access.
NTSTATUS MachineUserProcessImageName(HANDLE ProcessHandle, ACCESS_MASK Access, std::u16string* ImageName);

// A program started by the calling one (CreateProcessW): the ELF image at HostPath, exporting
// wmain, runs on the first thread of a new process named ImageName whose token is a copy of
// the caller's; the handles are the caller's, with all access. The process is 32-bit or 64-bit
// as the image's ImageFileMachine says (nt/nativetypes.h), else as the caller's. The image's load
// failure is STATUS_OBJECT_NAME_NOT_FOUND, STATUS_INVALID_IMAGE_FORMAT (also for a 64-bit image
// on a 32-bit Windows) or STATUS_PROCEDURE_NOT_FOUND.
struct MACHINE_USER_PROCESS {
    HANDLE Process;
    HANDLE Thread;
    ULONG ProcessId;
    ULONG ThreadId;
};
// What else the caller hands the program: its inheritable handles, and its standard handles
// (input, output, error) as values in the new process.
struct MACHINE_USER_START {
    BOOLEAN InheritHandles = FALSE;
    HANDLE StandardHandles[3] = {};
};
NTSTATUS MachineUserCreateProcess(const std::string& HostPath, const std::u16string& ImageName,
                                  const std::u16string& CommandLine, const MACHINE_USER_START& Start,
                                  MACHINE_USER_PROCESS* Created);
// The command line of the calling thread's program, in its memory; NULL for a process that
// no program started.
PCWSTR MachineUserCommandLine();
// The standard handles of the calling thread's process, by index (0 input, 1 output, 2 error):
// what its creator handed it, or what it set since; NULL when none.
HANDLE MachineUserStandardHandle(ULONG Index);
VOID MachineUserSetStandardHandle(ULONG Index, HANDLE Handle);
// STATUS_PENDING while the process runs, then its exit status; the handle must grant
// PROCESS_QUERY_INFORMATION.
NTSTATUS MachineUserProcessExitStatus(HANDLE ProcessHandle, PNTSTATUS ExitStatus);

// The low heap's blocks are memory of the process that allocates them: the system's probes
// accept a block for that process alone. Removing one with Retire hands its mapping (whole
// pages) to the machine, which keeps it until the process goes; FALSE when the process has
// no such block (gone already: the caller still owns the mapping).
NTSTATUS MachineUserAddHeapMemory(PVOID Address, SIZE_T Size);
BOOLEAN MachineUserRemoveHeapMemory(ULONG ProcessId, PVOID Address, BOOLEAN Retire);

// A shutdown of the machine that a program asks for (InitiateSystemShutdownExW). The machine
// records it and its host acts on it, or not, once the programs have run: nothing stops here.
struct MACHINE_SHUTDOWN_REQUEST {
    ULONG Timeout;  // seconds
    BOOLEAN ForceAppsClosed;
    BOOLEAN Reboot;
    ULONG Reason;
    ULONG ProcessId;  // of the program that asked
};
// The calling thread's token must hold SeShutdownPrivilege enabled (STATUS_PRIVILEGE_NOT_HELD);
// while one request is recorded another gets STATUS_SHUTDOWN_IN_PROGRESS.
NTSTATUS MachineUserRequestShutdown(ULONG Timeout, BOOLEAN ForceAppsClosed, BOOLEAN Reboot, ULONG Reason);
