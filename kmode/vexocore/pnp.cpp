// IRP_MJ_PNP on a volume. The requests about the storage's removal (query, remove, cancel,
// surprise removal) come with the volume's removal handling and are refused until then; any
// other one, such as the target device relation that a registration for the volume's events
// asks for, goes on to the storage device below untouched.
#include "vexoprocs.h"

namespace {

BOOLEAN IsRemovalRequest(UCHAR MinorFunction) {
    return MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE || MinorFunction == IRP_MN_REMOVE_DEVICE ||
           MinorFunction == IRP_MN_CANCEL_REMOVE_DEVICE || MinorFunction == IRP_MN_SURPRISE_REMOVAL;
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
    if (IsRemovalRequest(stack->MinorFunction)) {
        ExReleaseResourceLite(&FsData.Resource);
        return FsCompleteRequest(IrpContext, irp, STATUS_NOT_IMPLEMENTED);
    }
    PDEVICE_OBJECT storage = vcb->StorageDevice;
    ExReleaseResourceLite(&FsData.Resource);
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(storage, irp);
    FsCompleteRequest(IrpContext, NULL, STATUS_SUCCESS);
    return status;
}

NTSTATUS FsdPnp(PDEVICE_OBJECT VolumeDevice, PIRP Irp) {
    return FsRunRequest(Irp, IoIsOperationSynchronous(Irp), FsCommonPnp);
}
