// The thread termination service. A thread that terminates itself ends at once; another
// thread is marked terminating: its user-mode waits end now, its later ones at once, and it
// ends when its code returns, since a Linux thread cannot be stopped from outside.
#include "psp.h"

namespace {

constexpr ACCESS_MASK PspThreadTerminate = 0x0001;

}  // namespace

NTSTATUS NtTerminateThread(HANDLE ThreadHandle, NTSTATUS ExitStatus) {
    PETHREAD thread;
    NTSTATUS status = ObReferenceObjectByHandle(ThreadHandle ? ThreadHandle : NtCurrentThread(), PspThreadTerminate,
                                                PsThreadType, KeGetPreviousMode(), (PVOID*)&thread, NULL);
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN self = thread == PsGetCurrentThread();
    thread->ExitStatus = ExitStatus;
    if (!self) KiTerminateThreadWaits(&thread->Tcb);
    ObDereferenceObject(thread);
    if (self) PspTerminateCurrentThread(ExitStatus);
    return STATUS_SUCCESS;
}
