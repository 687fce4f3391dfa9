// A storage as a disk: the file system's and the Mount Point Manager's reads and writes of a
// plain storage, and the disk and storage control codes a storage answers itself. A Plug and
// Play storage has the disk class driver above it: it takes no plain reads and writes and
// leaves the partition codes to that driver. Sector transfers and the requests that ask the
// core for the volume's size run on the control thread, one at a time.
#include <ntddcdrm.h>
#include <ntdddisk.h>

#include "storlibp.h"
#include "storpdo.h"

namespace {

// With the two tracks below, a cylinder holds 32 * 2 = 64 sectors, the unit to which the reported
// geometry is rounded down.
constexpr ULONG GeometrySectorsPerTrack = 32;
constexpr ULONG GeometryTracksPerCylinder = 2;

PStoragePdoExtension ExtensionOf(PDEVICE_OBJECT Device) { return (PStoragePdoExtension)Device->DeviceExtension; }

PIO_STACK_LOCATION StackOf(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp); }
ULONG OutputLength(PIRP Irp) { return StackOf(Irp)->Parameters.DeviceIoControl.OutputBufferLength; }


// The volume's size in sectors, asked of the core and kept (control thread only).
NTSTATUS QueryVolumeSize(PDEVICE_OBJECT Device, PULONGLONG Sectors) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (StorLibData.Callbacks.GetSize == NULL) return STATUS_INVALID_DEVICE_STATE;
    ULONGLONG sectors = 0;
    // The core writes to a local, so a failed query changes neither the size kept in the extension
    // nor the caller's value.
    NTSTATUS status = StorLibData.Callbacks.GetSize(Device, pdo->CoreContext, &sectors);
    if (!NT_SUCCESS(status)) return status;
    pdo->VolumeSize = sectors;
    *Sectors = sectors;
    return STATUS_SUCCESS;
}

// On any other thread the request goes to the control thread.
BOOLEAN QueuedForControlThread(PDEVICE_OBJECT Device, PIRP Irp, PNTSTATUS Status) {
    // FALSE means that the caller is on the control thread and goes on itself. TRUE means that the
    // request was queued, or completed because it could not be; the caller must then return the
    // status and leave the request alone.
    if (PdoIsControlThread(Device)) return FALSE;
    *Status = PdoQueueIrp(Device, Irp) ? STATUS_PENDING : StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_STATE, 0);
    return TRUE;
}

NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0) {
    // Warnings such as STATUS_VERIFY_REQUIRED are no success to NT_SUCCESS either, so they too
    // report 0 bytes. Callers can therefore pass the full length without looking at the status.
    return StorLibCompleteIrp(Irp, Status, NT_SUCCESS(Status) ? Information : 0);
}

// The media and verify check that the size-dependent requests share; the verify check is a
// plain storage's, the disk class driver above a Plug and Play storage keeps its own.
NTSTATUS CheckMediaAndVerify(PDEVICE_OBJECT Device, PIRP Irp) {
    if (!PdoIsMediaMounted(ExtensionOf(Device))) return STATUS_NO_MEDIA_IN_DEVICE;
    if (PdoIsPnp(ExtensionOf(Device))) return STATUS_SUCCESS;
    return PdoCheckVerify(Device, Irp);
}

VOID FillPartition(PStoragePdoExtension Pdo, ULONGLONG Sectors, PPARTITION_INFORMATION Partition) {
    RtlZeroMemory(Partition, sizeof(*Partition));
    // The length is the volume's alone, without the synthetic areas that the geometry counts:
    // 204800 sectors of 512 bytes give 104857600. The starting offset stays 0 from the clearing
    // above.
    Partition->PartitionLength.QuadPart = (LONGLONG)(Sectors * Pdo->Self->SectorSize);
    Partition->PartitionNumber = 1;
    ExAcquireFastMutex(&Pdo->Mutex);
    Partition->PartitionType = Pdo->PartitionIdentity[0];
    ExReleaseFastMutex(&Pdo->Mutex);
    Partition->RecognizedPartition = TRUE;
}

NTSTATUS AnswerWithSize(PDEVICE_OBJECT Device, PIRP Irp, ULONG Code) {
    // The code sizes its answer here and fills it in the switch below. A further code needs both a
    // row and a case: without a row its length is 0 and the output check lets any buffer through,
    // and without a case it is answered as a length query.
    static const struct {
        ULONG Code;
        ULONG Length;
    } lengths[] = {{IOCTL_DISK_GET_DRIVE_GEOMETRY, sizeof(DISK_GEOMETRY)},
                   {IOCTL_DISK_GET_PARTITION_INFO, sizeof(PARTITION_INFORMATION)},
                   {IOCTL_DISK_GET_PARTITION_INFO_EX, sizeof(PARTITION_INFORMATION_EX)},
                   {IOCTL_DISK_GET_DRIVE_LAYOUT, sizeof(DRIVE_LAYOUT_INFORMATION)},
                   {IOCTL_DISK_GET_LENGTH_INFO, sizeof(GET_LENGTH_INFORMATION)}};
    ULONG length = 0;
    for (const auto& entry : lengths) {
        if (entry.Code == Code) length = entry.Length;
    }
    if (OutputLength(Irp) < length) return Complete(Irp, STATUS_INVALID_PARAMETER);
    // The checks and the size query come before the buffer is touched, so a failed request leaves
    // it as it was.
    NTSTATUS status = CheckMediaAndVerify(Device, Irp);
    ULONGLONG sectors = 0;
    if (NT_SUCCESS(status)) status = QueryVolumeSize(Device, &sectors);
    if (!NT_SUCCESS(status)) return Complete(Irp, status);

    PStoragePdoExtension pdo = ExtensionOf(Device);
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    // The system buffer still holds the caller's input, or whatever was in the pool; clearing it
    // makes the fields not set below read as 0.
    RtlZeroMemory(buffer, length);
    switch (Code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
        // The geometry describes the whole disk, so the areas before and after the volume are
        // added. With a lead of 64, a volume of 204800 and no trail, the total is 204864 sectors,
        // or 3201 cylinders.
        ULONGLONG lead, trail;
        PdoSyntheticLayout(Device, &lead, &trail);
        ULONGLONG total = lead + sectors + trail;
        PdoFillGeometry(Device, &total, (PDISK_GEOMETRY)buffer);
        break;
    }
    case IOCTL_DISK_GET_PARTITION_INFO:
        FillPartition(pdo, sectors, (PPARTITION_INFORMATION)buffer);
        break;
    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
        PPARTITION_INFORMATION_EX partition = (PPARTITION_INFORMATION_EX)buffer;
        // FillPartition writes the older structure, whose layout differs, so it fills a local one
        // and the length and type are carried over.
        PARTITION_INFORMATION mbr;
        FillPartition(pdo, sectors, &mbr);
        partition->PartitionStyle = PARTITION_STYLE_MBR;  // a plain storage's style
        partition->PartitionLength = mbr.PartitionLength;
        partition->Mbr.PartitionType = mbr.PartitionType;
        partition->Mbr.RecognizedPartition = TRUE;
        break;
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT: {
        PDRIVE_LAYOUT_INFORMATION layout = (PDRIVE_LAYOUT_INFORMATION)buffer;
        // The structure's declared size already includes one partition entry, so the length
        // checked above covers this one exactly.
        layout->PartitionCount = 1;
        FillPartition(pdo, sectors, &layout->PartitionEntry[0]);
        break;
    }
    default:  // IOCTL_DISK_GET_LENGTH_INFO
        ((PGET_LENGTH_INFORMATION)buffer)->Length.QuadPart = (LONGLONG)(sectors * Device->SectorSize);
        break;
    }
    return Complete(Irp, STATUS_SUCCESS, length);
}

// Codes that only a plain storage answers; the disk class driver answers them above a Plug
// and Play storage.
BOOLEAN IsPlainOnly(ULONG Code) {
    // The drive geometry is not among these codes, so a Plug and Play storage answers that one
    // itself through AnswerWithSize.
    switch (Code) {
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
    case IOCTL_DISK_GET_PARTITION_INFO:
    case IOCTL_DISK_GET_DRIVE_LAYOUT:
    case IOCTL_DISK_GET_LENGTH_INFO:
        return TRUE;
    default:
        return FALSE;
    }
}

NTSTATUS Verify(PDEVICE_OBJECT Device, PIRP Irp) {
    NTSTATUS status = CheckMediaAndVerify(Device, Irp);
    if (!NT_SUCCESS(status)) return Complete(Irp, status);
    // The size is checked before the input is read; a request without input may have no system
    // buffer at all.
    if (StackOf(Irp)->Parameters.DeviceIoControl.InputBufferLength != sizeof(VERIFY_INFORMATION)) {
        return Complete(Irp, STATUS_INVALID_PARAMETER);
    }
    PVERIFY_INFORMATION verify = (PVERIFY_INFORMATION)Irp->AssociatedIrp.SystemBuffer;
    ULONG sectorSize = Device->SectorSize;
    // Nothing to verify succeeds before the offset is looked at, even a negative one.
    if (verify->Length == 0) return Complete(Irp, STATUS_SUCCESS);
    if (verify->StartingOffset.QuadPart < 0) return Complete(Irp, STATUS_INVALID_PARAMETER);
    // Without a verify callback the request succeeds and no sector is read.
    if (StorLibData.Callbacks.VerifySectors == NULL) return Complete(Irp, STATUS_SUCCESS);
    // With 512-byte sectors, an offset of 1024 and a length of 4096 ask the core for 8 sectors
    // from sector 2.
    ULONGLONG first = (ULONGLONG)verify->StartingOffset.QuadPart / sectorSize;
    return Complete(Irp, StorLibData.Callbacks.VerifySectors(Device, ExtensionOf(Device)->CoreContext, &first,
                                                             verify->Length / sectorSize));
}

// One 3.5-inch 1.44 MB geometry, for storages made with the floppy characteristic.
NTSTATUS MediaTypes(PDEVICE_OBJECT Device, PIRP Irp) {
    if (!(Device->Characteristics & FILE_FLOPPY_DISKETTE)) return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    if (OutputLength(Irp) < sizeof(DISK_GEOMETRY)) return Complete(Irp, STATUS_BUFFER_TOO_SMALL);
    PDISK_GEOMETRY geometry = (PDISK_GEOMETRY)Irp->AssociatedIrp.SystemBuffer;
    // 80 cylinders * 2 tracks * 18 sectors * 512 bytes make 1474560 bytes. The values are fixed
    // and do not depend on the volume's size, so this request needs neither the core nor the
    // control thread.
    geometry->Cylinders.QuadPart = 80;
    geometry->MediaType = F3_1Pt44_512;
    geometry->TracksPerCylinder = 2;
    geometry->SectorsPerTrack = 18;
    geometry->BytesPerSector = 512;
    return Complete(Irp, STATUS_SUCCESS, sizeof(DISK_GEOMETRY));
}

// Ejecting destroys the storage, so only the storage's creator or an administrator may, and
// only when the storage was made ejectable.
NTSTATUS Eject(PDEVICE_OBJECT Device, PIRP Irp) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    ExAcquireFastMutex(&pdo->Mutex);
    // The flag is copied under the mutex, which is released before the rights check and the
    // teardown are called.
    BOOLEAN ejectable = (pdo->OptionsC & PDO_C_EJECTABLE) != 0;
    ExReleaseFastMutex(&pdo->Mutex);
    if (!ejectable || !PdoMayChange(Device, Irp)) return Complete(Irp, STATUS_ACCESS_DENIED);
    // The teardown is only queued, so success means that it was handed over, not that the storage
    // is gone.
    return Complete(Irp, PdoQueueTeardown(Device, CriticalWorkQueue) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
}

// The descriptor of the device or of its adapter, copied up to the output's length.
NTSTATUS QueryProperty(PDEVICE_OBJECT Device, PIRP Irp) {
    if (StackOf(Irp)->Parameters.DeviceIoControl.InputBufferLength < sizeof(STORAGE_PROPERTY_QUERY)) {
        return Complete(Irp, STATUS_INVALID_PARAMETER);
    }
    // The caller's words, read as numbers: any value may stand there.
    const ULONG* query = (const ULONG*)Irp->AssociatedIrp.SystemBuffer;
    // The two fields are the first two words of the query, at byte offsets 0 and 4, hence indexes
    // 0 and 1.
    ULONG propertyId = query[FIELD_OFFSET(STORAGE_PROPERTY_QUERY, PropertyId) / sizeof(ULONG)];
    ULONG queryType = query[FIELD_OFFSET(STORAGE_PROPERTY_QUERY, QueryType) / sizeof(ULONG)];
    // Queries that only ask whether a property exists are refused as well, even for the two
    // properties answered here.
    if (queryType != PropertyStandardQuery ||
        (propertyId != StorageDeviceProperty && propertyId != StorageAdapterProperty)) {
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    // The answer is built apart from the system buffer, which may be shorter than the descriptor.
    // The 64 bytes must hold the larger form, the device descriptor with its strings: 58 bytes.
    union {
        STORAGE_DEVICE_DESCRIPTOR Device;
        STORAGE_ADAPTER_DESCRIPTOR Adapter;
        UCHAR Bytes[64];
    } descriptor = {};
    ULONG size;
    if (propertyId == StorageDeviceProperty) {
        // Vendor, product, revision and an empty serial number, each with its NUL.
        static const char strings[] = {"StorLib\0Kexmoor\0"
                                       "1.00\0"};
        // The literal above is split because "\0" followed by "1" would be read as one octal
        // escape. Its parts take 8, 8 and 5 bytes, so the strings start at 36, 44 and 52, and the
        // serial number at 57 is the literal's own closing NUL. Changing a string means changing
        // these offsets.
        constexpr ULONG stringsOffset = 36;
        descriptor.Device.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
        descriptor.Device.RemovableMedia = (ExtensionOf(Device)->OptionsB & PDO_B_REMOVABLE) != 0;
        descriptor.Device.BusType = BusTypeAta;
        descriptor.Device.VendorIdOffset = stringsOffset;
        descriptor.Device.ProductIdOffset = stringsOffset + 8;
        descriptor.Device.ProductRevisionOffset = stringsOffset + 16;
        descriptor.Device.SerialNumberOffset = stringsOffset + 21;
        RtlCopyMemory(descriptor.Bytes + stringsOffset, strings, sizeof(strings));
        size = stringsOffset + sizeof(strings);
        descriptor.Device.Size = size;
    } else {
        size = sizeof(STORAGE_ADAPTER_DESCRIPTOR);
        descriptor.Adapter.Version = descriptor.Adapter.Size = size;
        descriptor.Adapter.MaximumTransferLength = 0x100000;
        descriptor.Adapter.MaximumPhysicalPages = 1;
        descriptor.Adapter.BusType = BusTypeAta;
        descriptor.Adapter.BusMajorVersion = 1;
    }
    // A short output is no error. A caller may ask with 8 bytes first, read the full size from the
    // descriptor's second field and ask again with enough room.
    ULONG copied = OutputLength(Irp) < size ? OutputLength(Irp) : size;
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, descriptor.Bytes, copied);
    return Complete(Irp, STATUS_SUCCESS, copied);
}

NTSTATUS HotplugInfo(PDEVICE_OBJECT Device, PIRP Irp) {
    if (OutputLength(Irp) < sizeof(STORAGE_HOTPLUG_INFO)) return Complete(Irp, STATUS_INVALID_PARAMETER);
    PSTORAGE_HOTPLUG_INFO info = (PSTORAGE_HOTPLUG_INFO)Irp->AssociatedIrp.SystemBuffer;
    RtlZeroMemory(info, sizeof(*info));
    info->Size = sizeof(*info);
    info->MediaRemovable = (ExtensionOf(Device)->OptionsB & PDO_B_REMOVABLE) != 0;
    // Both hotplug answers are fixed; only the removable one follows the storage's options.
    info->MediaHotplug = TRUE;
    info->DeviceHotplug = TRUE;
    return Complete(Irp, STATUS_SUCCESS, sizeof(*info));
}

}  // namespace

BOOLEAN PdoIsMediaMounted(PStoragePdoExtension Pdo) {
    // A fast mutex cannot be taken twice by one thread, so callers must not hold it. The answer is
    // a snapshot that may be out of date once the mutex is released.
    ExAcquireFastMutex(&Pdo->Mutex);
    BOOLEAN mounted = (Pdo->OptionsB & PDO_B_MOUNTED) != 0;
    ExReleaseFastMutex(&Pdo->Mutex);
    return mounted;
}

VOID PdoFillGeometry(PDEVICE_OBJECT Device, PULONGLONG TotalSectors, PDISK_GEOMETRY Geometry) {
    // Rounds down to whole cylinders: 100 sectors give 1 cylinder, which stands for 64. Below 64
    // sectors the result would be 0 and is raised to 1, so the geometry can be a little smaller or
    // larger than the disk.
    ULONGLONG cylinders = *TotalSectors / GeometrySectorsPerTrack / GeometryTracksPerCylinder;
    Geometry->Cylinders.QuadPart = (LONGLONG)(cylinders != 0 ? cylinders : 1);
    Geometry->MediaType = (ExtensionOf(Device)->OptionsB & PDO_B_REMOVABLE) ? RemovableMedia : FixedMedia;
    Geometry->TracksPerCylinder = GeometryTracksPerCylinder;
    Geometry->SectorsPerTrack = GeometrySectorsPerTrack;
    Geometry->BytesPerSector = Device->SectorSize;
}

NTSTATUS PdoCheckVerify(PDEVICE_OBJECT Device, PIRP Irp) {
    if (!PdoIsMediaMounted(ExtensionOf(Device))) return STATUS_NO_MEDIA_IN_DEVICE;
    // A file system sets this flag on its own reads while it verifies the volume; refusing those
    // would keep the verification from ever finishing.
    if (StackOf(Irp)->Flags & SL_OVERRIDE_VERIFY_VOLUME) return STATUS_SUCCESS;
    if (!(Device->Flags & DO_VERIFY_VOLUME)) return STATUS_SUCCESS;
    // STATUS_VERIFY_REQUIRED asks a mounted file system to look at the media again. Without a
    // mounted volume there is nobody to do so, and the request fails as a device error.
    return PdoIsVolumeMounted(Device, NULL) ? STATUS_VERIFY_REQUIRED : STATUS_IO_DEVICE_ERROR;
}

BOOLEAN PdoIsDiskCode(ULONG Code) {
    // Keep this list in step with PdoDiskIoctl. The five codes that need the volume's size have no
    // case there and reach AnswerWithSize by default, as would a code added only here.
    switch (Code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_VERIFY:
    case IOCTL_DISK_IS_WRITABLE:
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
    case IOCTL_DISK_GET_PARTITION_INFO:
    case IOCTL_DISK_GET_DRIVE_LAYOUT:
    case IOCTL_DISK_GET_LENGTH_INFO:
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_CDROM_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY2:
    case IOCTL_DISK_MEDIA_REMOVAL:
    case IOCTL_STORAGE_MEDIA_REMOVAL:
    case IOCTL_STORAGE_GET_HOTPLUG_INFO:
    case IOCTL_STORAGE_GET_MEDIA_TYPES:
    case IOCTL_STORAGE_EJECT_MEDIA:
    case IOCTL_STORAGE_QUERY_PROPERTY:
        return TRUE;
    default:
        return FALSE;
    }
}

NTSTATUS PdoDiskIoctl(PDEVICE_OBJECT Device, PIRP Irp, ULONG Code) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    // This comes first, so a Plug and Play storage refuses these codes whatever the state of its
    // media.
    if (IsPlainOnly(Code) && PdoIsPnp(pdo)) return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    NTSTATUS status;
    switch (Code) {
    case IOCTL_DISK_IS_WRITABLE:
        if (!PdoIsMediaMounted(pdo)) return Complete(Irp, STATUS_IO_DEVICE_ERROR);
        return Complete(Irp, (pdo->OptionsA & PDO_A_READ_ONLY) ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS);
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_CDROM_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY2:
        if (PdoIsPnp(pdo)) return Complete(Irp, STATUS_NOT_SUPPORTED);
        return Complete(Irp, PdoCheckVerify(Device, Irp));
    case IOCTL_DISK_MEDIA_REMOVAL:
    case IOCTL_STORAGE_MEDIA_REMOVAL:
        return Complete(Irp, PdoIsMediaMounted(pdo) ? STATUS_SUCCESS : STATUS_NO_MEDIA_IN_DEVICE);
    case IOCTL_STORAGE_GET_HOTPLUG_INFO:
        return HotplugInfo(Device, Irp);
    case IOCTL_STORAGE_GET_MEDIA_TYPES:
        return MediaTypes(Device, Irp);
    case IOCTL_STORAGE_EJECT_MEDIA:
        return Eject(Device, Irp);
    case IOCTL_STORAGE_QUERY_PROPERTY:
        return QueryProperty(Device, Irp);
    case IOCTL_DISK_VERIFY:
        // Off the control thread the request is finished with here, queued or completed, so the
        // status is returned at once. On that thread the call returns FALSE and the work is done
        // in place.
        if (QueuedForControlThread(Device, Irp, &status)) return status;
        return Verify(Device, Irp);
    default:
        if (QueuedForControlThread(Device, Irp, &status)) return status;
        return AnswerWithSize(Device, Irp, Code);
    }
}

// Plain reads and writes of whole sectors; anything else would move other bytes than asked.
NTSTATUS StorLibStoragePdoDispatchReadWrite(PDEVICE_OBJECT Device, PIRP Irp) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (PdoIsPnp(pdo)) return Complete(Irp, STATUS_NOT_SUPPORTED);
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        // The request is marked pending before it is queued, since the worker may complete it at
        // once. After queueing it must not be touched, and STATUS_PENDING is the only status that
        // may be returned.
        IoMarkIrpPending(Irp);
        WorkerQueueSecond(&pdo->Worker, Irp);
        return STATUS_PENDING;
    }
    NTSTATUS status;
    if (QueuedForControlThread(Device, Irp, &status)) return status;
    // The check runs after the move to the control thread, so it sees the media as it is just
    // before the transfer.
    status = PdoCheckVerify(Device, Irp);
    if (!NT_SUCCESS(status)) return Complete(Irp, status);

    PIO_STACK_LOCATION stack = StackOf(Irp);
    BOOLEAN write = stack->MajorFunction == IRP_MJ_WRITE;
    // Read and write parameters have the same layout, so these fields serve both.
    LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
    ULONG length = stack->Parameters.Read.Length;
    ULONG sectorSize = Device->SectorSize;
    // Negative offsets are refused before the cast to unsigned below. With 512-byte sectors,
    // offset 1024 and length 1536 pass as 3 sectors from sector 2, while a length of 700 is
    // refused.
    if (offset < 0 || offset % sectorSize != 0 || length % sectorSize != 0) {
        return Complete(Irp, STATUS_INVALID_PARAMETER);
    }
    // An empty transfer has to end here: it may come without an MDL and would otherwise fail below
    // for lack of resources.
    if (length == 0) return Complete(Irp, STATUS_SUCCESS);
    // The transfer runs on the control thread, outside the caller's address space, so the buffer
    // is reached through a system mapping. Making that mapping can fail and return NULL.
    PVOID buffer = Irp->MdlAddress != NULL ? MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority) : NULL;
    if (buffer == NULL) return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES);
    ULONGLONG first = (ULONGLONG)offset / sectorSize;
    status = write ? PdoWriteThroughCore(Device, first, length / sectorSize, buffer)
                   : PdoReadThroughCore(Device, first, length / sectorSize, buffer);
    return Complete(Irp, status, length);
}
