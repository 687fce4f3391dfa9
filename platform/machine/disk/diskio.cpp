// The disk's SCSI commands as the disk class driver sends them (an SRB in IRP_MJ_SCSI whose
// data lies in the request's MDL, DataBuffer its address there), and the reads, writes and
// length query of the disk and partition devices built on them; every other control code goes
// down to the disk. A transfer must cover whole sectors inside the device.
#include "diskp.h"

namespace {

constexpr UCHAR SenseLength = 18;

NTSTATUS DiskSignalDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID DiskPutBigEndian(PUCHAR Bytes, ULONGLONG Value, ULONG Length) {
    for (ULONG i = 0; i < Length; i++) Bytes[i] = (UCHAR)(Value >> (8 * (Length - 1 - i)));
}

ULONGLONG DiskBigEndian(const UCHAR* Bytes, ULONG Length) {
    ULONGLONG value = 0;
    for (ULONG i = 0; i < Length; i++) value = (value << 8) | Bytes[i];
    return value;
}

// READ(16) or WRITE(16) of Count sectors from First.
VOID DiskTransferCdb(BOOLEAN Write, ULONGLONG First, ULONG Count, UCHAR Cdb[16]) {
    RtlZeroMemory(Cdb, 16);
    Cdb[0] = Write ? SCSIOP_WRITE16 : SCSIOP_READ16;
    DiskPutBigEndian(Cdb + 2, First, 8);
    DiskPutBigEndian(Cdb + 10, Count, 4);
}

// Sectors of the disk through a buffer an MDL describes.
NTSTATUS DiskTransfer(DISK_EXTENSION* Disk, BOOLEAN Write, ULONGLONG First, ULONG Count, PMDL Mdl, PVOID Data) {
    UCHAR cdb[16];
    DiskTransferCdb(Write, First, Count, cdb);
    return DiskSendCdb(Disk, cdb, sizeof(cdb), Write, Mdl, Data, Count * Disk->SectorSize);
}

NTSTATUS DiskQueryLength(DISK_EXTENSION* Device, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(GET_LENGTH_INFORMATION)) {
        return DiskComplete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    DISK_EXTENSION* disk = DiskExtensionOf(Device->Disk);
    KeEnterCriticalRegion();
    ExAcquireResourceSharedLite(&disk->Geometry, TRUE);
    ((PGET_LENGTH_INFORMATION)Irp->AssociatedIrp.SystemBuffer)->Length.QuadPart =
        (LONGLONG)(Device->SectorCount * disk->SectorSize);
    ExReleaseResourceLite(&disk->Geometry);
    KeLeaveCriticalRegion();
    return DiskComplete(Irp, STATUS_SUCCESS, sizeof(GET_LENGTH_INFORMATION));
}

// The disk answers whether its media is ready through TEST UNIT READY, as the class driver
// asks it, and media found ready for the first time has its geometry read; the media change
// count it reports stays 0, since this disk's media never changes under a mounted volume
// without the disk going.
NTSTATUS DiskCheckVerify(DISK_EXTENSION* Device, PIRP Irp) {
    UCHAR cdb[6] = {SCSIOP_TEST_UNIT_READY};
    DISK_EXTENSION* disk = DiskExtensionOf(Device->Disk);
    NTSTATUS status = DiskSendCdb(disk, cdb, sizeof(cdb), FALSE, NULL, NULL, 0);
    if (!NT_SUCCESS(status)) return DiskComplete(Irp, status, 0);
    DiskMediaArrived(disk);
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG))
        return DiskComplete(Irp, STATUS_SUCCESS, 0);
    *(PULONG)Irp->AssociatedIrp.SystemBuffer = 0;
    return DiskComplete(Irp, STATUS_SUCCESS, sizeof(ULONG));
}

BOOLEAN DiskIsCheckVerify(ULONG Code) {
    return Code == IOCTL_DISK_CHECK_VERIFY || Code == IOCTL_STORAGE_CHECK_VERIFY || Code == IOCTL_STORAGE_CHECK_VERIFY2;
}

// What the class driver does not answer itself goes to the disk below.
NTSTATUS DiskPassDown(DISK_EXTENSION* Device, PIRP Irp) {
    DISK_EXTENSION* disk = DiskExtensionOf(Device->Disk);
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(disk->Lower, Irp);
}

}  // namespace

NTSTATUS DiskComplete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = NT_SUCCESS(Status) ? Information : 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS DiskSendCdb(DISK_EXTENSION* Disk, const UCHAR* Cdb, UCHAR CdbLength, BOOLEAN Write, PMDL Mdl, PVOID Data,
                     ULONG Length) {
    PIRP irp = IoAllocateIrp(Disk->Lower->StackSize, FALSE);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    SCSI_REQUEST_BLOCK srb = {};
    UCHAR sense[SenseLength] = {};
    srb.Length = sizeof(srb);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = CdbLength;
    RtlCopyMemory(srb.Cdb, Cdb, CdbLength);
    srb.SrbFlags = Length == 0 ? 0 : Write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    srb.DataTransferLength = Length;
    srb.DataBuffer = Data;
    srb.SenseInfoBuffer = sense;
    srb.SenseInfoBufferLength = SenseLength;
    srb.OriginalRequest = irp;
    irp->MdlAddress = Mdl;  // borrowed: taken back before the request is freed
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_SCSI;
    stack->Parameters.Scsi.Srb = &srb;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, DiskSignalDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(Disk->Lower, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = irp->IoStatus.Status;
    if (NT_SUCCESS(status) && srb.SrbStatus != SRB_STATUS_SUCCESS) status = STATUS_IO_DEVICE_ERROR;
    irp->MdlAddress = NULL;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS DiskReadIntoPool(DISK_EXTENSION* Disk, ULONGLONG First, ULONG Count, PUCHAR* Buffer) {
    ULONG length = Count * Disk->SectorSize;
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, length, DISK_TAG);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, NULL);
    if (mdl == NULL) {
        ExFreePoolWithTag(buffer, DISK_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(mdl);
    NTSTATUS status = DiskTransfer(Disk, FALSE, First, Count, mdl, buffer);
    IoFreeMdl(mdl);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, DISK_TAG);
        return status;
    }
    *Buffer = buffer;
    return STATUS_SUCCESS;
}

NTSTATUS DiskReadCapacity(DISK_EXTENSION* Disk) {
    UCHAR answer[8] = {};
    PMDL mdl = IoAllocateMdl(answer, sizeof(answer), FALSE, FALSE, NULL);
    if (mdl == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    MmBuildMdlForNonPagedPool(mdl);
    UCHAR cdb[10] = {SCSIOP_READ_CAPACITY};
    NTSTATUS status = DiskSendCdb(Disk, cdb, sizeof(cdb), FALSE, mdl, answer, sizeof(answer));
    IoFreeMdl(mdl);
    if (!NT_SUCCESS(status)) return status;
    Disk->SectorSize = (ULONG)DiskBigEndian(answer + 4, 4);
    Disk->SectorCount = DiskBigEndian(answer, 4) + 1;
    return Disk->SectorSize != 0 ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
}

namespace {

// Whole sectors inside the device, in the request's MDL, shifted to the device's place; the
// answer, for a caller that holds the disk's geometry.
NTSTATUS DiskTransferHeld(DISK_EXTENSION* device, DISK_EXTENSION* disk, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    BOOLEAN write = stack->MajorFunction == IRP_MJ_WRITE;
    LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
    ULONG length = stack->Parameters.Read.Length;
    ULONG sectorSize = disk->SectorSize;
    if (sectorSize == 0) return DiskComplete(Irp, STATUS_NO_MEDIA_IN_DEVICE, 0);
    if (offset < 0 || offset % sectorSize != 0 || length % sectorSize != 0) {
        return DiskComplete(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    ULONGLONG first = (ULONGLONG)offset / sectorSize;
    ULONG count = length / sectorSize;
    if (first > device->SectorCount || count > device->SectorCount - first) {
        return DiskComplete(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (count == 0) return DiskComplete(Irp, STATUS_SUCCESS, 0);
    if (Irp->MdlAddress == NULL) return DiskComplete(Irp, STATUS_INVALID_PARAMETER, 0);
    NTSTATUS status = DiskTransfer(disk, write, device->FirstSector + first, count, Irp->MdlAddress,
                                   MmGetMdlVirtualAddress(Irp->MdlAddress));
    return DiskComplete(Irp, status, length);
}

}  // namespace

// The geometry cannot change under a transfer in flight.
NTSTATUS DiskReadWrite(PDEVICE_OBJECT Device, PIRP Irp) {
    DISK_EXTENSION* device = DiskExtensionOf(Device);
    if (device->Removed) return DiskComplete(Irp, STATUS_NO_SUCH_DEVICE, 0);  // its disk may be gone
    DISK_EXTENSION* disk = DiskExtensionOf(device->Disk);
    KeEnterCriticalRegion();
    ExAcquireResourceSharedLite(&disk->Geometry, TRUE);
    NTSTATUS status = DiskTransferHeld(device, disk, Irp);
    ExReleaseResourceLite(&disk->Geometry);
    KeLeaveCriticalRegion();
    return status;
}

NTSTATUS DiskDeviceControl(PDEVICE_OBJECT Device, PIRP Irp) {
    DISK_EXTENSION* device = DiskExtensionOf(Device);
    if (device->Removed) return DiskComplete(Irp, STATUS_NO_SUCH_DEVICE, 0);
    NTSTATUS status;
    if (DiskAnswerVolumeQuery(device, Irp, &status)) return status;
    ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_DISK_GET_LENGTH_INFO) return DiskQueryLength(device, Irp);
    if (DiskIsCheckVerify(code)) return DiskCheckVerify(device, Irp);
    return DiskPassDown(device, Irp);
}
