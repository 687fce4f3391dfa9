// File objects: the cleanup at their last handle (after the byte-range locks the file took
// are released, through fast I/O when the driver offers it), the close at their last
// reference, and the lock that makes a synchronous file take one request at a time.
#include "iop.h"

namespace {

// Cleanup and close may not fail: their IRP does not pass through fault injection and the
// driver's answer only tells that it is done.
VOID IopSendFileRequest(PFILE_OBJECT FileObject, UCHAR MajorFunction, UCHAR MinorFunction = 0,
                        PDEVICE_OBJECT Target = NULL) {
    PDEVICE_OBJECT target = Target ? Target : IoGetRelatedDeviceObject(FileObject);
    PIRP irp = IopAllocateIrpMustSucceed(target->StackSize);
    irp->RequestorMode = KernelMode;
    irp->Flags |= IRP_CLOSE_OPERATION;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = MajorFunction;
    next->MinorFunction = MinorFunction;
    next->FileObject = FileObject;
    IO_STATUS_BLOCK ioStatus = {};
    IopSendSynchronousIrp(target, irp, &ioStatus);
}

VOID IopUnlockAll(PFILE_OBJECT FileObject, PEPROCESS Process) {
    PFAST_IO_DISPATCH table = IOP_FAST_IO(FileObject, FastIoUnlockAll);
    IO_STATUS_BLOCK ioStatus = {};
    if (table && table->FastIoUnlockAll(FileObject, Process, &ioStatus, IoGetRelatedDeviceObject(FileObject))) return;
    IopSendFileRequest(FileObject, IRP_MJ_LOCK_CONTROL, IRP_MN_UNLOCK_ALL);
}

}  // namespace

VOID IopCloseFile(PEPROCESS Process, PVOID Object, ACCESS_MASK GrantedAccess, ULONG RemainingHandleCount) {
    auto file = (PFILE_OBJECT)Object;
    if (RemainingHandleCount || !file->DeviceObject) return;
    BOOLEAN synchronous = (file->Flags & FO_SYNCHRONOUS_IO) != 0;
    if (synchronous) IopAcquireFileObjectLock(file);
    if (file->LockOperation) IopUnlockAll(file, Process);
    IopSendFileRequest(file, IRP_MJ_CLEANUP);
    if (synchronous) IopReleaseFileObjectLock(file);
}

VOID IopDeleteFile(PVOID Object) {
    auto file = (PFILE_OBJECT)Object;
    PDEVICE_OBJECT device = file->DeviceObject;
    if (device) {
        // The VPB reference goes before the close, so that the file system's last close
        // finds only its own references left and can let the volume go; the volume the
        // VPB names is taken first, since the VPB may go with it.
        PDEVICE_OBJECT target = IoGetRelatedDeviceObject(file);
        if (file->Vpb) IopDereferenceVpb(file->Vpb);
        IopSendFileRequest(file, IRP_MJ_CLOSE, 0, target);
        IopDereferenceFileVolume(file);
        IopReleaseDeviceOpen(device);
        ObDereferenceObject(device);
    }
    if (file->FileName.Buffer) ExFreePool(file->FileName.Buffer);
}

// Busy says who holds the file; a waiter counts itself in Waiters before it looks, so the
// holder's release either is seen or signals the synchronization event.
VOID IopAcquireFileObjectLock(PFILE_OBJECT FileObject) {
    InterlockedIncrement((volatile LONG*)&FileObject->Waiters);
    while (InterlockedExchange((volatile LONG*)&FileObject->Busy, TRUE))
        KeWaitForSingleObject(&FileObject->Lock, Executive, KernelMode, FALSE, NULL);
    InterlockedDecrement((volatile LONG*)&FileObject->Waiters);
}

VOID IopReleaseFileObjectLock(PFILE_OBJECT FileObject) {
    InterlockedExchange((volatile LONG*)&FileObject->Busy, FALSE);
    if (InterlockedCompareExchange((volatile LONG*)&FileObject->Waiters, 0, 0)) KeSetEvent(&FileObject->Lock, 0, FALSE);
}
