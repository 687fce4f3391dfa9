// IRP_MJ_CLEANUP. A cleanup on a control device succeeds at once; cleanups on volumes run in
// a request context that may always wait, and arrive with the volumes.
#include "vexoprocs.h"

NTSTATUS FsCommonCleanup(PIRP_CONTEXT IrpContext) {
    return FsCompleteRequest(IrpContext, IrpContext->OriginatingIrp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS FsdCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (FsIsControlDevice(DeviceObject)) return FsCompleteIrp(Irp, STATUS_SUCCESS, 0, IO_DISK_INCREMENT);
    return FsRunRequest(Irp, TRUE, FsCommonCleanup);
}
