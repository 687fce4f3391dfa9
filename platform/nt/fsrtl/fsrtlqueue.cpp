// Waiting requests of the run-time library's packages: linked and unlinked under the cancel
// spin lock only (see fsrtlp.h).
#include "fsrtlp.h"

// Parks an IRP on a list with a cancel routine and takes it off again, either to serve it or from
// that routine.
BOOLEAN FsRtlpQueueCancelable(PLIST_ENTRY Queue, PLIST_ENTRY Entry, PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // A cancel that has already run will not call a routine set later, so queuing now would strand
    // the request.
    if (Irp->Cancel) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    IoSetCancelRoutine(Irp, CancelRoutine);
    InsertTailList(Queue, Entry);
    IoReleaseCancelSpinLock(irql);
    return TRUE;
}

VOID FsRtlpTakeQueuedLocked(PLIST_ENTRY Entry, PIRP Irp) {
    IoSetCancelRoutine(Irp, NULL);
    RemoveEntryList(Entry);
    InitializeListHead(Entry);
}

VOID FsRtlpUnlinkCancelled(PLIST_ENTRY Entry, PIRP Irp) {
    RemoveEntryList(Entry);
    InitializeListHead(Entry);
    // This is the IRQL saved when the lock was taken for the cancel, so the IRP must not be
    // completed before this.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
}

NTSTATUS FsRtlpCompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_DISK_INCREMENT);
    return Status;
}
