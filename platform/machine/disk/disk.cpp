// The disk class driver stand-in: the function driver the machine loads above a disk device
// that a bus reports with the compatible id "GenDisk". At start it reads the disk's capacity
// and partitioning through SCSI commands, announces the disk interface and makes the partition
// device of its data partition (a removable disk's always), which arrives at the Mount Point
// Manager as a volume; it removes them when the disk goes. Plug and Play, power and
// system control requests go on down the disk's stack.
#include "diskp.h"

#include <ntddstor.h>
#include <platform/pnp.h>

#include <string>

namespace {

ULONG DiskNextNumber = 1;  // Harddisk0 would be the machine's system disk

std::u16string DiskText(ULONG Number) {
    std::string text = std::to_string(Number);
    return std::u16string(text.begin(), text.end());
}

NTSTATUS DiskCreateDirectory(const std::u16string& Path, PHANDLE Directory) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, NULL, NULL);
    return ZwCreateDirectoryObject(Directory, DIRECTORY_ALL_ACCESS, &attributes);
}

// The whole disk's names: its directory, its device "DR<n>" and the link "Partition0".
NTSTATUS DiskCreateWholeDisk(PDRIVER_OBJECT Driver, ULONG Number, PDEVICE_OBJECT* Device) {
    std::u16string directory = u"\\Device\\Harddisk" + DiskText(Number);
    HANDLE handle;
    NTSTATUS status = DiskCreateDirectory(directory, &handle);
    if (!NT_SUCCESS(status)) return status;
    std::u16string deviceName = directory + u"\\DR" + DiskText(Number);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, deviceName.c_str());
    status = IoCreateDevice(Driver, sizeof(DISK_EXTENSION), &name, FILE_DEVICE_DISK, 0, FALSE, Device);
    if (!NT_SUCCESS(status)) {
        ZwClose(handle);
        return status;
    }
    DISK_EXTENSION* disk = DiskExtensionOf(*Device);
    RtlZeroMemory(disk, sizeof(*disk));
    disk->Kind = DiskWhole;
    disk->Self = disk->Disk = *Device;
    disk->DiskNumber = Number;
    disk->Directory = handle;
    ExInitializeResourceLite(&disk->Geometry);
    std::u16string linkName = directory + u"\\Partition0";
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, linkName.c_str());
    status = RtlDuplicateUnicodeString(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE, &link, &disk->LinkName);
    if (NT_SUCCESS(status)) status = IoCreateSymbolicLink(&disk->LinkName, &name);
    if (!NT_SUCCESS(status)) {
        ExDeleteResourceLite(&disk->Geometry);
        RtlFreeUnicodeString(&disk->LinkName);
        IoDeleteDevice(*Device);
        ZwClose(handle);
    }
    return status;
}

VOID DiskDeleteWholeDisk(DISK_EXTENSION* Disk) {
    ExDeleteResourceLite(&Disk->Geometry);
    IoDeleteSymbolicLink(&Disk->LinkName);
    RtlFreeUnicodeString(&Disk->LinkName);
    HANDLE directory = Disk->Directory;
    IoDeleteDevice(Disk->Self);
    ZwClose(directory);
}

NTSTATUS DiskAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT PhysicalDevice) {
    PDEVICE_OBJECT device;
    NTSTATUS status = DiskCreateWholeDisk(Driver, DiskNextNumber++, &device);
    if (!NT_SUCCESS(status)) return status;
    DISK_EXTENSION* disk = DiskExtensionOf(device);
    disk->Physical = PhysicalDevice;
    disk->Lower = IoAttachDeviceToDeviceStack(device, PhysicalDevice);
    if (disk->Lower == NULL) {
        DiskDeleteWholeDisk(disk);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS DiskSignalDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS DiskForwardAndWait(DISK_EXTENSION* Disk, PIRP Irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, DiskSignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(Disk->Lower, Irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    }
    return Irp->IoStatus.Status;
}

// A fixed disk without media or without a partition it knows starts as the whole disk alone;
// a removable disk always carries its volume device, over the whole disk when it knows no
// partition (no sectors while it has no media).
VOID DiskProbe(DISK_EXTENSION* Disk) {
    Disk->FirstSector = 0;
    BOOLEAN removable = (Disk->Physical->Characteristics & FILE_REMOVABLE_MEDIA) != 0, found = FALSE;
    ULONGLONG first = 0, count = 0;
    if (NT_SUCCESS(DiskReadCapacity(Disk))) {
        Disk->Self->SectorSize = (USHORT)Disk->SectorSize;
        found = NT_SUCCESS(DiskFindDataPartition(Disk, &first, &count));
    }
    if (!found) {
        first = 0;
        count = Disk->SectorCount;
    }
    if (found || removable) DiskCreatePartition(Disk, first, count);
}

}  // namespace

VOID DiskMediaArrived(DISK_EXTENSION* Disk) {
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&Disk->Geometry, TRUE);
    PDEVICE_OBJECT device = Disk->Partition;
    if (Disk->SectorSize == 0 && device != NULL && NT_SUCCESS(DiskReadCapacity(Disk))) {
        DISK_EXTENSION* partition = DiskExtensionOf(device);
        ULONGLONG first = 0, count = Disk->SectorCount;
        if (!NT_SUCCESS(DiskFindDataPartition(Disk, &first, &count))) {
            first = 0;
            count = Disk->SectorCount;
        }
        Disk->Self->SectorSize = device->SectorSize = (USHORT)Disk->SectorSize;
        partition->FirstSector = first;
        partition->SectorCount = count;
    }
    ExReleaseResourceLite(&Disk->Geometry);
    KeLeaveCriticalRegion();
}

namespace {

// The interface comes first: a removable disk's volume is known by its name.
NTSTATUS DiskStart(DISK_EXTENSION* Disk, PIRP Irp) {
    NTSTATUS status = DiskForwardAndWait(Disk, Irp);
    if (NT_SUCCESS(status)) {
        if (NT_SUCCESS(IoRegisterDeviceInterface(Disk->Physical, &GUID_DEVINTERFACE_DISK, NULL, &Disk->InterfaceLink))) {
            IoSetDeviceInterfaceState(&Disk->InterfaceLink, TRUE);
        }
        DiskProbe(Disk);
    }
    return DiskComplete(Irp, status, Irp->IoStatus.Information);
}

VOID DiskGone(DISK_EXTENSION* Disk) {
    Disk->Removed = TRUE;
    if (Disk->InterfaceLink.Buffer != NULL) {
        IoSetDeviceInterfaceState(&Disk->InterfaceLink, FALSE);
        RtlFreeUnicodeString(&Disk->InterfaceLink);
    }
    DiskDeletePartition(Disk);
}

NTSTATUS DiskRemove(DISK_EXTENSION* Disk, PIRP Irp) {
    DiskGone(Disk);
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(Disk->Lower, Irp);
    IoDetachDevice(Disk->Lower);
    DiskDeleteWholeDisk(Disk);
    return status;
}

BOOLEAN DiskIsTargetRelationQuery(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    return stack->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
           stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation;
}

// A partition is no device of Plug and Play's own: asked for its target device, it names the
// disk's, so that those registered on a volume hear of the disk's events and the volume's.
NTSTATUS DiskPartitionPnp(DISK_EXTENSION* Partition, PIRP Irp) {
    if (Partition->Removed || !DiskIsTargetRelationQuery(Irp))
        return DiskComplete(Irp, Irp->IoStatus.Status, Irp->IoStatus.Information);
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(DiskExtensionOf(Partition->Disk)->Lower, Irp);
}

NTSTATUS DiskDispatchPnp(PDEVICE_OBJECT Device, PIRP Irp) {
    DISK_EXTENSION* disk = DiskExtensionOf(Device);
    if (disk->Kind != DiskWhole) return DiskPartitionPnp(disk, Irp);
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return DiskStart(disk, Irp);
    case IRP_MN_REMOVE_DEVICE:
        return DiskRemove(disk, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        DiskGone(disk);
        break;
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(disk->Lower, Irp);
}

NTSTATUS DiskDispatchPower(PDEVICE_OBJECT Device, PIRP Irp) {
    DISK_EXTENSION* disk = DiskExtensionOf(Device);
    PoStartNextPowerIrp(Irp);
    if (disk->Kind != DiskWhole) return DiskComplete(Irp, STATUS_SUCCESS, 0);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(disk->Lower, Irp);
}

NTSTATUS DiskDispatchSystemControl(PDEVICE_OBJECT Device, PIRP Irp) {
    DISK_EXTENSION* disk = DiskExtensionOf(Device);
    if (disk->Kind != DiskWhole) return DiskComplete(Irp, Irp->IoStatus.Status, Irp->IoStatus.Information);
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(disk->Lower, Irp);
}

NTSTATUS DiskDispatchOpenClose(PDEVICE_OBJECT Device, PIRP Irp) {
    NTSTATUS status = DiskExtensionOf(Device)->Removed && IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_CREATE
                          ? STATUS_NO_SUCH_DEVICE
                          : STATUS_SUCCESS;
    return DiskComplete(Irp, status, 0);
}

VOID DiskUnload(PDRIVER_OBJECT DriverObject) { PlatPnpUnregisterFunctionDriver(DriverObject); }

NTSTATUS DiskDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    DiskNextNumber = 1;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DiskDispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DiskDispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DiskDispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_READ] = DiskReadWrite;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = DiskReadWrite;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DiskDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DiskDispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DiskDispatchPower;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DiskDispatchSystemControl;
    DriverObject->DriverExtension->AddDevice = DiskAddDevice;
    DriverObject->DriverUnload = DiskUnload;
    return PlatPnpRegisterFunctionDriver(u"GenDisk", DriverObject);
}

}  // namespace

NTSTATUS MachineStartDiskClassStandIn() { return MachineStartLinkedDriver(u"disk", DiskDriverEntry, NULL); }

VOID MachineStopDiskClassStandIn() { MachineStopService(u"disk"); }
