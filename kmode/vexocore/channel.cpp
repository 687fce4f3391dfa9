// The request channel module's start, stop and device dispatch. The channel device and its
// requests come with the channel; until then the module starts without a device.
#include "vexoprocs.h"

NTSTATUS ChannelStart(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT* ChannelDevice) {
    *ChannelDevice = NULL;
    return STATUS_SUCCESS;
}

VOID ChannelStop() {}

NTSTATUS ChannelDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return FsCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
}
