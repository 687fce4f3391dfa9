// The partition device as a volume: the names the Mount Point Manager asks a volume for, and
// its arrival told to the manager once the device is ready. A fixed disk's volume is known by
// its disk signature and byte offset, a removable one by its disk's interface name, as the
// disk class driver identifies them.
#include "diskp.h"

#include <mountdev.h>
#include <mountmgr.h>

namespace {

// In sector 0 the four signature bytes lie at 440 to 443, just ahead of the partition table at
// 446.
constexpr ULONG MbrSignatureOffset = 440;

// A counted answer (a USHORT length, then the bytes), STATUS_BUFFER_OVERFLOW with the length
// alone when it does not fit.
NTSTATUS DiskAnswerCounted(PIRP Irp, const VOID* Data, USHORT Length) {
    ULONG output = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    if (output < sizeof(USHORT)) return DiskComplete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    // The length goes out before the fit is checked, so a caller that passed only two bytes still
    // learns how much to allocate for its next try.
    RtlCopyMemory(buffer, &Length, sizeof(USHORT));
    if (output < sizeof(USHORT) + (ULONG)Length) {
        // Overflow is a warning, not an error, so the I/O manager still copies Information bytes
        // back: here the two of the length and none of the data.
        Irp->IoStatus.Status = STATUS_BUFFER_OVERFLOW;
        Irp->IoStatus.Information = sizeof(USHORT);
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_BUFFER_OVERFLOW;
    }
    RtlCopyMemory(buffer + sizeof(USHORT), Data, Length);
    return DiskComplete(Irp, STATUS_SUCCESS, sizeof(USHORT) + Length);
}

}  // namespace

// Fills the UniqueId and UniqueIdLength that DiskAnswerVolumeQuery hands out. The length is set
// only once the bytes are in place, so a failure leaves it as it was.
NTSTATUS DiskSetVolumeId(DISK_EXTENSION* Disk, DISK_EXTENSION* Partition) {
    if (Disk->Physical->Characteristics & FILE_REMOVABLE_MEDIA) {
        UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"\\??\\");
        if (!RtlPrefixUnicodeString(&prefix, &Disk->InterfaceLink, TRUE)) return STATUS_INVALID_DEVICE_STATE;
        ULONG length = Disk->InterfaceLink.Length;
        if (length > sizeof(Partition->UniqueId)) return STATUS_NAME_TOO_LONG;
        RtlCopyMemory(Partition->UniqueId, Disk->InterfaceLink.Buffer, length);
        RtlCopyMemory(Partition->UniqueId, u"_??_", 4 * sizeof(WCHAR));
        Partition->UniqueIdLength = (USHORT)length;
        return STATUS_SUCCESS;
    }
    PUCHAR mbr;
    NTSTATUS status = DiskReadIntoPool(Disk, 0, 1, &mbr);
    if (!NT_SUCCESS(status)) return status;
    // The id is the signature followed by the partition's start in bytes, 4 + 8 = 12 bytes. A
    // partition at sector 2048 of a disk with 512-byte sectors gets the offset 1048576.
    ULONGLONG offset = Partition->FirstSector * Disk->SectorSize;
    RtlCopyMemory(Partition->UniqueId, mbr + MbrSignatureOffset, sizeof(ULONG));
    RtlCopyMemory(Partition->UniqueId + sizeof(ULONG), &offset, sizeof(offset));
    Partition->UniqueIdLength = sizeof(ULONG) + sizeof(offset);
    ExFreePoolWithTag(mbr, DISK_TAG);
    return STATUS_SUCCESS;
}

// TRUE means the request has been answered and *Status is what to return for it. On FALSE neither
// Irp nor *Status has been touched, and the caller still has to deal with the request.
BOOLEAN DiskAnswerVolumeQuery(DISK_EXTENSION* Device, PIRP Irp, NTSTATUS* Status) {
    if (Device->Kind != DiskPartition) return FALSE;
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
        *Status = DiskAnswerCounted(Irp, Device->DeviceName.Buffer, Device->DeviceName.Length);
        return TRUE;
    case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID:
        *Status = DiskAnswerCounted(Irp, Device->UniqueId, Device->UniqueIdLength);
        return TRUE;
    default:
        return FALSE;
    }
}

NTSTATUS DiskAnnounceVolume(DISK_EXTENSION* Partition) {
    UNICODE_STRING managerName = RTL_CONSTANT_STRING(MOUNTMGR_DEVICE_NAME);
    PFILE_OBJECT file;
    PDEVICE_OBJECT manager;
    // The reference on the file object keeps the manager's device usable, so it is dropped only
    // after the call, or on the early exit.
    NTSTATUS status = IoGetDeviceObjectPointer(&managerName, FILE_READ_ATTRIBUTES, &file, &manager);
    if (!NT_SUCCESS(status)) return status;
    // The name is counted, without a terminator: \Device\HarddiskVolume1 has 23 characters, 46
    // bytes, which makes 48 with the length field.
    ULONG length = sizeof(USHORT) + Partition->DeviceName.Length;
    auto target = (PMOUNTMGR_TARGET_NAME)ExAllocatePoolWithTag(PagedPool, length, DISK_TAG);
    if (target == NULL) {
        ObDereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    target->DeviceNameLength = Partition->DeviceName.Length;
    RtlCopyMemory(target->DeviceName, Partition->DeviceName.Buffer, Partition->DeviceName.Length);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, manager, target, length, NULL,
                                             0, FALSE, &done, &ioStatus);
    status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp != NULL) {
        status = IoCallDriver(manager, irp);
        if (status == STATUS_PENDING) {
            // The request writes to done and ioStatus, both on this stack, so the function must
            // not return before it completes. The final status is then in ioStatus, not in what
            // IoCallDriver returned.
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
            status = ioStatus.Status;
        }
    }
    ExFreePoolWithTag(target, DISK_TAG);
    ObDereferenceObject(file);
    return status;
}
