// The program model: emulated processes created by tests and tools, and code run on their
// threads.
#include "psp.h"

// Wraps the process and thread code: processes are made as ordinary ones with notification, and a
// body can be started on a new thread of a process or run there to its end.
NTSTATUS PlatCreateProcess(const PLAT_PROCESS_OPTIONS& Options, PEPROCESS* Process) {
    return PspCreateProcess(Options, FALSE, TRUE, Process);
}

VOID PlatTerminateProcess(PEPROCESS Process, NTSTATUS ExitStatus) { PspExitProcess(Process, ExitStatus); }

NTSTATUS PlatStartThreadInProcess(PEPROCESS Process, std::function<void()> Body, PETHREAD* Thread) {
    PETHREAD thread;
    NTSTATUS status = PspCreateThreadObject(Process, FALSE, &thread);
    if (!NT_SUCCESS(status)) return status;
    status = PspStartThread(thread, std::move(Body));
    if (!NT_SUCCESS(status)) {
        // Drops the creation reference; on success it passes to the caller instead.
        ObDereferenceObject(thread);
        return status;
    }
    *Thread = thread;
    return STATUS_SUCCESS;
}

VOID PlatRunInProcess(PEPROCESS Process, std::function<void()> Body) {
    PETHREAD thread;
    NTSTATUS status = PlatStartThreadInProcess(Process, std::move(Body), &thread);
    if (!NT_SUCCESS(status)) PlatVerifierFail("PlatRunInProcess could not start a thread (0x%08X)", status);
    // The body may use the caller's locals, since this returns only after the thread object is
    // signalled.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(thread);
}

// The thread is not stopped: its waits end, and it runs on until its code returns.
VOID PlatTerminateThread(PETHREAD Thread) { KiTerminateThreadWaits(&Thread->Tcb); }
