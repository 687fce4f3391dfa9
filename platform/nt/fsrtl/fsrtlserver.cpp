// What the machine's own server file systems (mailslots, named pipes) share: their one device
// with its DOS name, made at their start and taken away at their unload.
#include "ntos.h"

NTSTATUS FsRtlpCreateServerDevice(PDRIVER_OBJECT DriverObject, PCWSTR DeviceName, PCWSTR DosName,
                                  DEVICE_TYPE DeviceType) {
    UNICODE_STRING name, dosName;
    RtlInitUnicodeString(&name, DeviceName);
    RtlInitUnicodeString(&dosName, DosName);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(DriverObject, 0, &name, DeviceType, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateSymbolicLink(&dosName, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID FsRtlpDeleteServerDevice(PDRIVER_OBJECT DriverObject, PCWSTR DosName) {
    UNICODE_STRING dosName;
    RtlInitUnicodeString(&dosName, DosName);
    IoDeleteSymbolicLink(&dosName);
    while (DriverObject->DeviceObject) IoDeleteDevice(DriverObject->DeviceObject);
}
