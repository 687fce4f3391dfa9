// The storage's control queue and its thread: requests that change the storage are queued
// by the threads they arrive on and run here one at a time, in arrival order. A paused
// queue takes no new request; a stopping one cancels what is left and ends the thread.
#include "storlibp.h"
#include "storpdo.h"

namespace {

PStoragePdoExtension ExtensionOf(PDEVICE_OBJECT Device) { return (PStoragePdoExtension)Device->DeviceExtension; }

// The first queued request, or none, with the idle event set, when the queue is empty.
PIRP TakeFirst(PStoragePdoExtension Pdo) {
    ExAcquireFastMutex(&Pdo->Mutex);
    PIRP irp = NULL;
    if (IsListEmpty(&Pdo->ControlQueue)) {
        // Set under the mutex that PdoQueueIrp holds to clear it, so the event cannot say idle
        // once a request is in the list. The thread comes back here only after its previous
        // dispatch has returned, so idle covers that request too.
        KeSetEvent(&Pdo->IdleEvent, IO_NO_INCREMENT, FALSE);
    } else {
        irp = CONTAINING_RECORD(RemoveHeadList(&Pdo->ControlQueue), IRP, Tail.Overlay.ListEntry);
    }
    ExReleaseFastMutex(&Pdo->Mutex);
    return irp;
}

VOID ControlThread(PVOID Context) {
    PDEVICE_OBJECT device = (PDEVICE_OBJECT)Context;
    PStoragePdoExtension pdo = ExtensionOf(device);
    for (;;) {
        // The event resets itself and several wakes can merge into one, so each wake has to drain
        // the queue to empty.
        KeWaitForSingleObject(&pdo->WakeEvent, Executive, KernelMode, FALSE, NULL);
        if (pdo->OptionsA & PDO_A_STOPPING) {
            for (PIRP irp = TakeFirst(pdo); irp != NULL; irp = TakeFirst(pdo)) {
                StorLibCompleteIrp(irp, STATUS_CANCELLED, 0);
            }
            PsTerminateSystemThread(STATUS_SUCCESS);
            return;
        }
        for (PIRP irp = TakeFirst(pdo); irp != NULL; irp = TakeFirst(pdo)) {
            // Queueing sets no cancel routine, so a cancel made while the request waits takes
            // effect here.
            if (irp->Cancel) {
                StorLibCompleteIrp(irp, STATUS_CANCELLED, 0);
            } else {
                StoragePdoDispatch(device, irp);
            }
        }
    }
}

}  // namespace

// On TRUE the thread may complete the request before this returns, so the caller may only answer
// STATUS_PENDING; on FALSE the caller still owns it. Testing the flags and inserting under one
// mutex hold keeps a request from slipping in behind a pause or stop.
BOOLEAN PdoQueueIrp(PDEVICE_OBJECT Device, PIRP Irp) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    ExAcquireFastMutex(&pdo->Mutex);
    BOOLEAN refused = (pdo->OptionsA & (PDO_A_STOPPING | PDO_A_PAUSED)) != 0;
    if (!refused) {
        // Marked before insertion, since the request may be gone once the mutex is released.
        IoMarkIrpPending(Irp);
        InsertTailList(&pdo->ControlQueue, &Irp->Tail.Overlay.ListEntry);
        KeClearEvent(&pdo->IdleEvent);
    }
    ExReleaseFastMutex(&pdo->Mutex);
    if (!refused) KeSetEvent(&pdo->WakeEvent, IO_NO_INCREMENT, FALSE);
    return !refused;
}

VOID PdoPauseQueue(PDEVICE_OBJECT Device, BOOLEAN Wait) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    ExAcquireFastMutex(&pdo->Mutex);
    pdo->OptionsA |= PDO_A_PAUSED;
    pdo->PauseCount++;
    ExReleaseFastMutex(&pdo->Mutex);
    // Must not be reached from a request the control thread is running: the idle event is set only
    // after that request returns.
    if (Wait) KeWaitForSingleObject(&pdo->IdleEvent, Executive, KernelMode, FALSE, NULL);
}

VOID PdoResumeQueue(PDEVICE_OBJECT Device) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    ExAcquireFastMutex(&pdo->Mutex);
    // Pauses nest: after two of them the first resume leaves the count at 1 and the queue paused.
    // A surplus resume changes nothing.
    if (pdo->PauseCount != 0 && --pdo->PauseCount == 0) pdo->OptionsA &= ~PDO_A_PAUSED;
    ExReleaseFastMutex(&pdo->Mutex);
}

NTSTATUS PdoStartControlThread(PDEVICE_OBJECT Device) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    KeInitializeEvent(&pdo->WakeEvent, SynchronizationEvent, FALSE);
    // Starts signalled, so a waiting pause returns at once on a queue that was never used.
    KeInitializeEvent(&pdo->IdleEvent, NotificationEvent, TRUE);
    return StartReferencedSystemThread(ControlThread, Device, &pdo->ControlThread);
}

VOID PdoStopControlThread(PDEVICE_OBJECT Device) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    ExAcquireFastMutex(&pdo->Mutex);
    pdo->OptionsA |= PDO_A_STOPPING;
    ExReleaseFastMutex(&pdo->Mutex);
    KeSetEvent(&pdo->WakeEvent, IO_NO_INCREMENT, FALSE);
    // The thread object is signalled when the thread ends, and the reference taken at the start
    // keeps it valid for this wait. The control thread itself must not call this.
    KeWaitForSingleObject(pdo->ControlThread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(pdo->ControlThread);
    pdo->ControlThread = NULL;
}

BOOLEAN PdoIsControlThread(PDEVICE_OBJECT Device) { return PsGetCurrentThread() == ExtensionOf(Device)->ControlThread; }
