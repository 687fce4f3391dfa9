// The PnP bus stand-in: one physical device object that the root bus reports, that exposes
// the bus interface class and hands kernel callers a referenced pointer to itself, as the bus
// of vpnpbus.inf does. As the physical device of its stack it answers the Plug and Play,
// power and system control requests that a driver attached above it passes down.
#include "vpnpbus.h"

#include <platform/pnp.h>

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

// The requests that change the device's state succeed; a query it has no answer to keeps the
// status and information that the drivers above gave it.
NTSTATUS VpnpBusDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        return VpnpBusComplete(Irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_CAPABILITIES:  // the record as the requester and the drivers above filled it
        return VpnpBusComplete(Irp, STATUS_SUCCESS, Irp->IoStatus.Information);
    default:
        return VpnpBusComplete(Irp, Irp->IoStatus.Status, Irp->IoStatus.Information);
    }
}

NTSTATUS VpnpBusDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PoStartNextPowerIrp(Irp);
    UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) return VpnpBusComplete(Irp, STATUS_SUCCESS, 0);
    return VpnpBusComplete(Irp, Irp->IoStatus.Status, Irp->IoStatus.Information);
}

NTSTATUS VpnpBusDispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return VpnpBusComplete(Irp, Irp->IoStatus.Status, Irp->IoStatus.Information);
}

// The device node goes first, so that a stack built above the device is removed with it.
VOID VpnpBusUnload(PDRIVER_OBJECT DriverObject) {
    PlatPnpRemoveDevice(VpnpBusPhysicalDevice, TRUE);
    IoSetDeviceInterfaceState(&VpnpBusInterfaceLink, FALSE);
    RtlFreeUnicodeString(&VpnpBusInterfaceLink);
    IoDeleteDevice(VpnpBusPhysicalDevice);
    VpnpBusPhysicalDevice = NULL;
}

}  // namespace

// The device node exists before the interface is announced: a driver that attaches on the
// arrival may ask for the bus's relations at once.
NTSTATUS VpnpBusDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\vpnpbus0");
    NTSTATUS status =
        IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &VpnpBusPhysicalDevice);
    if (!NT_SUCCESS(status)) return status;
    VpnpBusPhysicalDevice->Flags |= DO_BUS_ENUMERATED_DEVICE;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = VpnpBusDispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = VpnpBusDispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = VpnpBusDispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = VpnpBusDispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = VpnpBusDispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = VpnpBusDispatchPower;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = VpnpBusDispatchSystemControl;
    status = PlatPnpReportRootDevice(VpnpBusPhysicalDevice);
    BOOLEAN reported = NT_SUCCESS(status);
    if (reported) {
        status = IoRegisterDeviceInterface(VpnpBusPhysicalDevice, &VpnpBusInterfaceClass, NULL, &VpnpBusInterfaceLink);
    }
    if (NT_SUCCESS(status)) {
        status = IoSetDeviceInterfaceState(&VpnpBusInterfaceLink, TRUE);
        if (!NT_SUCCESS(status)) RtlFreeUnicodeString(&VpnpBusInterfaceLink);
    }
    if (!NT_SUCCESS(status)) {
        if (reported) PlatPnpRemoveDevice(VpnpBusPhysicalDevice, TRUE);
        IoDeleteDevice(VpnpBusPhysicalDevice);
        VpnpBusPhysicalDevice = NULL;
        return status;
    }
    DriverObject->DriverUnload = VpnpBusUnload;
    return STATUS_SUCCESS;
}
