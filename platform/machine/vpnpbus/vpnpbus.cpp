// The PnP bus stand-in: one physical device object that exposes the bus interface class and
// hands kernel callers a referenced pointer to itself, as the bus of vpnpbus.inf does.
#include "../mip.h"

namespace {

// {4A17BF37-88C4-4570-A220-04D0DDA70550}
const GUID VpnpBusInterfaceClass = {0x4A17BF37, 0x88C4, 0x4570, {0xA2, 0x20, 0x04, 0xD0, 0xDD, 0xA7, 0x05, 0x50}};
// Device type 0x2A (bus extender), function 0x800, METHOD_NEITHER, any access.
constexpr ULONG IOCTL_VPNPBUS_GET_PHYSICAL_DEVICE =
    CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0x800, METHOD_NEITHER, FILE_ANY_ACCESS);
static_assert(IOCTL_VPNPBUS_GET_PHYSICAL_DEVICE == 0x2A2003);

PDEVICE_OBJECT VpnpBusPhysicalDevice;
UNICODE_STRING VpnpBusInterfaceLink;

NTSTATUS VpnpBusComplete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS VpnpBusDispatchOpenClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return VpnpBusComplete(Irp, STATUS_SUCCESS, 0);
}

// The pointer is a kernel address and carries a reference: only kernel callers get it.
NTSTATUS VpnpBusDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_VPNPBUS_GET_PHYSICAL_DEVICE) {
        return VpnpBusComplete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    if (Irp->RequestorMode != KernelMode) return VpnpBusComplete(Irp, STATUS_ACCESS_DENIED, 0);
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(PVOID) || !Irp->UserBuffer) {
        return VpnpBusComplete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    ObReferenceObject(DeviceObject);
    *(PDEVICE_OBJECT*)Irp->UserBuffer = DeviceObject;
    return VpnpBusComplete(Irp, STATUS_SUCCESS, sizeof(PVOID));
}

VOID VpnpBusUnload(PDRIVER_OBJECT DriverObject) {
    IoSetDeviceInterfaceState(&VpnpBusInterfaceLink, FALSE);
    RtlFreeUnicodeString(&VpnpBusInterfaceLink);
    IoDeleteDevice(VpnpBusPhysicalDevice);
    VpnpBusPhysicalDevice = NULL;
}

}  // namespace

NTSTATUS VpnpBusDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\vpnpbus0");
    NTSTATUS status =
        IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &VpnpBusPhysicalDevice);
    if (!NT_SUCCESS(status)) return status;
    VpnpBusPhysicalDevice->Flags |= DO_BUS_ENUMERATED_DEVICE;
    status = IoRegisterDeviceInterface(VpnpBusPhysicalDevice, &VpnpBusInterfaceClass, NULL, &VpnpBusInterfaceLink);
    if (NT_SUCCESS(status)) {
        status = IoSetDeviceInterfaceState(&VpnpBusInterfaceLink, TRUE);
        if (!NT_SUCCESS(status)) RtlFreeUnicodeString(&VpnpBusInterfaceLink);
    }
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(VpnpBusPhysicalDevice);
        VpnpBusPhysicalDevice = NULL;
        return status;
    }
    DriverObject->MajorFunction[IRP_MJ_CREATE] = VpnpBusDispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = VpnpBusDispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = VpnpBusDispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = VpnpBusDispatchDeviceControl;
    DriverObject->DriverUnload = VpnpBusUnload;
    return STATUS_SUCCESS;
}

NTSTATUS MachineStartPnpBusStandIn() { return MachineStartLinkedDriver(u"vpnpbus", VpnpBusDriverEntry, NULL); }

VOID MachineStopPnpBusStandIn() { MachineStopService(u"vpnpbus"); }
