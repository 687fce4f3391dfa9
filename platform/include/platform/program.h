// The program model: emulated processes with tokens, and Linux threads bound to them.
#pragma once

#include <wdm.h>

#include <functional>
#include <string>

struct PLAT_PROCESS_OPTIONS {
    std::u16string ImageName = u"program.exe";
    BOOLEAN Administrator = FALSE;  // token carries S-1-5-32-544 enabled
    BOOLEAN LocalSystem = FALSE;    // token user S-1-5-18
    LUID LogonId = {0x3e7, 0};      // authentication id of the token
    BOOLEAN Is32Bit = TRUE;
    // When given, the process's token is a copy of this one (user, groups, privileges and
    // their state, logon session), as a process a program creates gets its creator's; the
    // fields above then give only the image and the bitness.
    PACCESS_TOKEN TokenToCopy = NULL;
    // The new process gets the inheritable handles of the calling thread's process, at the
    // same values, as a process created with handle inheritance does.
    BOOLEAN InheritHandles = FALSE;
};

// Creates a process (referenced; release with ObDereferenceObject). Its initial thread is
// not created: code runs in it through PlatRunInProcess.
NTSTATUS PlatCreateProcess(const PLAT_PROCESS_OPTIONS& Options, PEPROCESS* Process);
// Ends the process: its threads are marked terminating, its handles are closed.
VOID PlatTerminateProcess(PEPROCESS Process, NTSTATUS ExitStatus);

// Runs Body on a new Linux thread bound to a new emulated thread of the process and waits
// for it to end.
VOID PlatRunInProcess(PEPROCESS Process, std::function<void()> Body);
// Starts Body on a new thread of the process and returns its referenced thread object;
// wait on it with KeWaitForSingleObject.
NTSTATUS PlatStartThreadInProcess(PEPROCESS Process, std::function<void()> Body, PETHREAD* Thread);
// Marks the emulated thread terminated: its user-mode waits return STATUS_THREAD_IS_TERMINATING
// (or as Windows would), its later exit signals the thread object.
VOID PlatTerminateThread(PETHREAD Thread);
// Whether the thread has a system service's request that has not completed: a test waits on
// it to know a request reached its driver before it ends the thread or its process.
BOOLEAN PlatThreadHasRequests(PETHREAD Thread);

// Binds the calling Linux thread, when it is not yet bound, to a new thread of the host
// program's process (created on first use, named after the program, an administrator's).
// The binding lasts until the Linux thread ends or the machine shuts down.
PETHREAD PlatEnsureCurrentThread();
