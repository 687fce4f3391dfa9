// The Mount Point Manager's change notification: the database's change count, and the
// requests of those waiting for it to move. A waiter is cancellable; whoever clears its
// cancel routine completes it.
#include "mountmgrp.h"

#include <algorithm>

namespace {

std::mutex WaitersLock;
// Starting at 1 lets a caller that has seen nothing send 0 and be answered at once with the
// current count.
ULONG EpicNumber = 1;           // WaitersLock
std::vector<PIRP> Waiters;      // WaitersLock

// The count is handed in as read under WaitersLock, so the waiters released by one change all get
// the same number.
VOID Answer(PIRP Irp, ULONG Epic) {
    ((PMOUNTMGR_CHANGE_NOTIFY_INFO)Irp->AssociatedIrp.SystemBuffer)->EpicNumber = Epic;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = sizeof(MOUNTMGR_CHANGE_NOTIFY_INFO);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

VOID CancelWaiter(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // The I/O manager calls this holding the cancel spin lock, which must be released before a
    // mutex is waited for.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    {
        std::lock_guard<std::mutex> guard(WaitersLock);
        // The IRP leaves the list before it is completed, so the list holds no freed IRP. Finding
        // nothing is normal when TakeWaiters has already emptied it.
        Waiters.erase(std::remove(Waiters.begin(), Waiters.end(), Irp), Waiters.end());
    }
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// The waiters whose cancel routine this call cleared, out of the list.
std::vector<PIRP> TakeWaiters() {
    std::vector<PIRP> taken;
    for (PIRP irp : Waiters) {
        // The caller holds WaitersLock. A NULL result means CancelWaiter already has this IRP and
        // will complete it, so it is left out.
        if (IoSetCancelRoutine(irp, NULL)) taken.push_back(irp);
    }
    Waiters.clear();
    return taken;
}

}  // namespace

NTSTATUS MountMgrChangeNotify(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(MOUNTMGR_CHANGE_NOTIFY_INFO) ||
        stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(MOUNTMGR_CHANGE_NOTIFY_INFO)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG seen = ((PMOUNTMGR_CHANGE_NOTIFY_INFO)Irp->AssociatedIrp.SystemBuffer)->EpicNumber;
    // Comparing and queueing under one lock means a change cannot slip in between and leave the
    // waiter asleep.
    std::lock_guard<std::mutex> guard(WaitersLock);
    if (seen != EpicNumber) {
        ((PMOUNTMGR_CHANGE_NOTIFY_INFO)Irp->AssociatedIrp.SystemBuffer)->EpicNumber = EpicNumber;
        Irp->IoStatus.Information = sizeof(MOUNTMGR_CHANGE_NOTIFY_INFO);
        return STATUS_SUCCESS;
    }
    IoSetCancelRoutine(Irp, CancelWaiter);
    // A cancel that came before the routine was set is caught here, and the dispatcher completes
    // the IRP. If the routine is already gone, CancelWaiter is running and waits for the lock, so
    // the IRP is queued as usual for it to remove.
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL)) return STATUS_CANCELLED;
    IoMarkIrpPending(Irp);
    Waiters.push_back(Irp);
    return STATUS_PENDING;
}

VOID MountMgrDatabaseChanged() {
    std::vector<PIRP> taken;
    ULONG epic;
    {
        std::lock_guard<std::mutex> guard(WaitersLock);
        epic = ++EpicNumber;
        taken = TakeWaiters();
    }
    // Completion runs outside the lock, so a new wait that it sets off can take the lock.
    for (PIRP irp : taken) Answer(irp, epic);
}

VOID MountMgrCancelChangeWaiters() {
    std::vector<PIRP> taken;
    {
        std::lock_guard<std::mutex> guard(WaitersLock);
        taken = TakeWaiters();
    }
    for (PIRP irp : taken) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}
