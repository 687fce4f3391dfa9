// IRP_MJ_CREATE. An open of a control device succeeds at once; opens on volumes arrive with
// the volumes.
#include "vexoprocs.h"

NTSTATUS FsdCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (FsIsControlDevice(DeviceObject)) return FsCompleteIrp(Irp, STATUS_SUCCESS, FILE_OPENED, IO_DISK_INCREMENT);
    return FsCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
}
