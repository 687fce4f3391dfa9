// IRP_MJ_CREATE. An open of a control device succeeds at once; opens on volumes run in a
// request context, and arrive with the volumes.
#include "vexoprocs.h"

NTSTATUS FsCommonCreate(PIRP_CONTEXT IrpContext) {
    return FsCompleteRequest(IrpContext, IrpContext->OriginatingIrp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS FsdCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (FsIsControlDevice(DeviceObject)) return FsCompleteIrp(Irp, STATUS_SUCCESS, FILE_OPENED, IO_DISK_INCREMENT);
    return FsRunRequest(Irp, TRUE, FsCommonCreate);
}
