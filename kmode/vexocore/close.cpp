// IRP_MJ_CLOSE and the delayed-close worker. A close on a control device succeeds at once;
// closes on volumes, and with them the delayed-close queue, arrive with the volumes.
#include "vexoprocs.h"

NTSTATUS FsdClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (FsIsControlDevice(DeviceObject)) return FsCompleteIrp(Irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
    return FsCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
}

VOID DelayedCloseWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    // Nothing is queued for a delayed close until volumes can be opened.
}
