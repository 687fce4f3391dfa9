// IRP_MJ_CLEANUP. A cleanup on a control device succeeds at once; cleanups on volumes arrive
// with the volumes.
#include "vexoprocs.h"

NTSTATUS FsdCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (FsIsControlDevice(DeviceObject)) return FsCompleteIrp(Irp, STATUS_SUCCESS, 0, IO_DISK_INCREMENT);
    return FsCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
}
