// IRP_MJ_PNP on a volume. Around the storage's removal the volume is locked, purged and
// dismounted, each request passed on to the storage device below and its answer returned;
// any other request, such as the target device relation that a registration for the
// volume's events asks for, goes on to the storage device untouched.
// Lock order: the global resource before the volume's. A query and a cancel let the global
// resource go while they hold the volume.
#include "vexoprocs.h"

namespace {

// The request goes on without the file system's stack location; the context is done with.
NTSTATUS PassOn(PIRP_CONTEXT IrpContext, PIRP Irp, PDEVICE_OBJECT StorageDevice) {
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(StorageDevice, Irp);
    FsCompleteRequest(IrpContext, NULL, STATUS_SUCCESS);
    return status;
}

// Both resources held on entry; the volume's goes with the volume when the dismount deleted it.
NTSTATUS Finish(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb, BOOLEAN Deleted, NTSTATUS Status) {
    if (!Deleted) ExReleaseResourceLite(&Vcb->Resource);
    ExReleaseResourceLite(&FsData.Resource);
    return FsCompleteRequest(IrpContext, Irp, Status);
}

// A volume with open handles cannot be locked, and the storage never hears of the query.
// When the storage refuses, the volume stays locked until the cancel that follows.
NTSTATUS FsPnpQueryRemove(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb) {
    FsAcquireExclusiveVcb(IrpContext, Vcb, TRUE);
    ExReleaseResourceLite(&FsData.Resource);
    NTSTATUS status = FsLockVolume(IrpContext, Vcb, NULL);
    // The extra reference keeps the volume while neither resource is held.
    FsAddVpbReferences(Vcb, 1);
    ExReleaseResourceLite(&Vcb->Resource);
    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
    FsAcquireExclusiveVcb(IrpContext, Vcb, TRUE);
    FsAddVpbReferences(Vcb, -1);
    if (!NT_SUCCESS(status)) return Finish(IrpContext, Irp, Vcb, FALSE, status);

    FsPurgeVolume(IrpContext, Irp, Vcb, FsPurgeAfterFlush);
    status = FsPassDownAndWait(Vcb->StorageDevice, Irp);
    BOOLEAN deleted = NT_SUCCESS(status) && FsCheckForDismount(IrpContext, Vcb, TRUE);
    return Finish(IrpContext, Irp, Vcb, deleted, status);
}

NTSTATUS FsPnpRemove(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb) {
    FsAcquireExclusiveVcb(IrpContext, Vcb, TRUE);
    FsUnlockVolume(IrpContext, Vcb, NULL);
    NTSTATUS status = FsPassDownAndWait(Vcb->StorageDevice, Irp);
    FsPurgeVolume(IrpContext, Irp, Vcb, FsPurgeForRemoval);
    return Finish(IrpContext, Irp, Vcb, FsCheckForDismount(IrpContext, Vcb, TRUE), status);
}

// Once the device's VPB is marked, the I/O manager refuses every open below the device, so
// no new volume mounts on the storage before its teardown runs; the dismount's swap carries
// the mark to the device's fresh VPB.
VOID MarkRemovePending(PVCB Vcb) {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    Vcb->RealDevice->Vpb->Flags |= VPB_REMOVE_PENDING;
    IoReleaseVpbSpinLock(irql);
}

// The storage is gone whatever it answers: its context is torn down and the volume
// dismounted, its handles failing from now on.
NTSTATUS FsPnpSurpriseRemoval(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb) {
    FsAcquireExclusiveVcb(IrpContext, Vcb, TRUE);
    MarkRemovePending(Vcb);
    NTSTATUS status = FsPassDownAndWait(Vcb->StorageDevice, Irp);
    FsPurgeVolume(IrpContext, Irp, Vcb, FsPurgeForRemoval);
    StorageQueueTeardown(Vcb->StorageDevice);
    return Finish(IrpContext, Irp, Vcb, FsCheckForDismount(IrpContext, Vcb, TRUE), status);
}

NTSTATUS FsPnpCancelRemove(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb) {
    FsAcquireExclusiveVcb(IrpContext, Vcb, TRUE);
    ExReleaseResourceLite(&FsData.Resource);
    FsUnlockVolume(IrpContext, Vcb, NULL);
    PDEVICE_OBJECT storage = Vcb->StorageDevice;
    ExReleaseResourceLite(&Vcb->Resource);
    return PassOn(IrpContext, Irp, storage);
}

}  // namespace

NTSTATUS FsCommonPnp(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    IrpContext->Flags |= IRP_CONTEXT_FLAG_WAIT;
    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
    PVCB vcb = (PVCB)stack->DeviceObject->DeviceExtension;
    if (vcb == NULL || NodeType(vcb) != VEXO_NTC_VCB) {
        ExReleaseResourceLite(&FsData.Resource);
        return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_PARAMETER);
    }
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return FsPnpQueryRemove(IrpContext, irp, vcb);
    case IRP_MN_REMOVE_DEVICE:
        return FsPnpRemove(IrpContext, irp, vcb);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return FsPnpCancelRemove(IrpContext, irp, vcb);
    case IRP_MN_SURPRISE_REMOVAL:
        return FsPnpSurpriseRemoval(IrpContext, irp, vcb);
    default: {
        PDEVICE_OBJECT storage = vcb->StorageDevice;
        ExReleaseResourceLite(&FsData.Resource);
        return PassOn(IrpContext, irp, storage);
    }
    }
}

NTSTATUS FsdPnp(PDEVICE_OBJECT VolumeDevice, PIRP Irp) {
    return FsRunRequest(Irp, IoIsOperationSynchronous(Irp), FsCommonPnp);
}
