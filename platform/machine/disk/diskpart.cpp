// The partitioning the disk class driver reads from a disk: the first used entry of its MBR,
// or, behind a protective MBR, the first basic data partition of its GPT entry array (a
// reserved partition carries no volume); and the partition device that carries the data
// partition's volume.
#include "diskp.h"

#include <platform/mountmgr.h>

#include <string>

namespace {

constexpr UCHAR ProtectiveMbrType = 0xEE;
// Four entries of 16 bytes from 446 end at 510, where the two signature bytes begin.
constexpr ULONG MbrTableOffset = 446;
constexpr ULONG MbrEntrySize = 16;
constexpr ULONG GptEntriesLbaOffset = 72, GptEntryCountOffset = 80, GptEntrySizeOffset = 84;
// Bounds the pool block and the read that a disk's own header can ask for; 128 entries of 128
// bytes need only 16384.
constexpr ULONG GptMaxEntryBytes = 1024 * 1024;
// {EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}
const GUID BasicDataPartitionType = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};

// Copies instead of casting the pointer, since on-disk fields may be unaligned: the first MBR
// entry's start sector lies at byte 454. The caller keeps Offset + sizeof(T) inside the buffer.
template <typename T> T DiskAt(const UCHAR* Bytes, ULONG Offset) {
    T value;
    RtlCopyMemory(&value, Bytes + Offset, sizeof(T));
    return value;
}

// The first basic data partition of the entry array.
NTSTATUS DiskFindGptPartition(DISK_EXTENSION* Disk, PULONGLONG First, PULONGLONG Count) {
    PUCHAR header;
    // The GPT header is in sector 1, right behind the MBR. The block is this function's to free.
    NTSTATUS status = DiskReadIntoPool(Disk, 1, 1, &header);
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN valid = RtlCompareMemory(header, "EFI PART", 8) == 8;
    // The fields are copied out before they are judged, so the header can be freed once, ahead of
    // every return below.
    ULONGLONG entriesLba = DiskAt<ULONGLONG>(header, GptEntriesLbaOffset);
    ULONG entryCount = DiskAt<ULONG>(header, GptEntryCountOffset);
    ULONG entrySize = DiskAt<ULONG>(header, GptEntrySizeOffset);
    ExFreePoolWithTag(header, DISK_TAG);
    // At least 128 bytes per entry keeps the reads at offsets 32 and 40 inside each entry. The
    // product is taken in 64 bits so that it cannot wrap, and its limit keeps the 32-bit offsets
    // below in range.
    if (!valid || entrySize < 128 || entryCount == 0 || (ULONGLONG)entryCount * entrySize > GptMaxEntryBytes) {
        return STATUS_UNRECOGNIZED_MEDIA;
    }
    // Rounds up to whole sectors: 16384 bytes take 32 sectors of 512, and one byte more would take
    // 33.
    ULONG sectors = (entryCount * entrySize + Disk->SectorSize - 1) / Disk->SectorSize;
    PUCHAR entries;
    status = DiskReadIntoPool(Disk, entriesLba, sectors, &entries);
    if (!NT_SUCCESS(status)) return status;
    status = STATUS_NOT_FOUND;
    for (ULONG i = 0; i < entryCount; i++) {
        const UCHAR* entry = entries + i * entrySize;
        // RtlCompareMemory returns the number of leading bytes that match, so only the full size
        // means equal.
        if (RtlCompareMemory(entry, &BasicDataPartitionType, sizeof(GUID)) != sizeof(GUID)) continue;
        // The last sector is inclusive: 2048 to 4095 makes 2048 sectors. An entry that ends before
        // it starts is passed over, as its count would wrap.
        ULONGLONG first = DiskAt<ULONGLONG>(entry, 32), last = DiskAt<ULONGLONG>(entry, 40);
        if (last < first) continue;
        *First = first;
        *Count = last - first + 1;
        status = STATUS_SUCCESS;
        break;
    }
    ExFreePoolWithTag(entries, DISK_TAG);
    return status;
}

}  // namespace

// Needs DiskReadCapacity to have succeeded, because the sector size shapes the reads and the
// sector count bounds the result. First and Count may be written even when the final check fails,
// so callers reset them on failure.
NTSTATUS DiskFindDataPartition(DISK_EXTENSION* Disk, PULONGLONG First, PULONGLONG Count) {
    PUCHAR mbr;
    NTSTATUS status = DiskReadIntoPool(Disk, 0, 1, &mbr);
    if (!NT_SUCCESS(status)) return status;
    // STATUS_NOT_FOUND doubles as the loop's "still looking" state; a missing signature replaces
    // it and no entry is examined.
    status = STATUS_NOT_FOUND;
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) status = STATUS_UNRECOGNIZED_MEDIA;
    for (ULONG i = 0; status == STATUS_NOT_FOUND && i < 4; i++) {
        const UCHAR* entry = mbr + MbrTableOffset + i * MbrEntrySize;
        UCHAR type = entry[4];
        if (type == 0) continue;
        if (type == ProtectiveMbrType) {
            // An internal marker that never reaches the caller: it ends the loop, and the GPT is
            // read after the MBR's block is freed.
            status = STATUS_MORE_ENTRIES;  // the GPT behind it
            break;
        }
        *First = DiskAt<ULONG>(entry, 8);
        *Count = DiskAt<ULONG>(entry, 12);
        status = STATUS_SUCCESS;
    }
    ExFreePoolWithTag(mbr, DISK_TAG);
    if (status == STATUS_MORE_ENTRIES) status = DiskFindGptPartition(Disk, First, Count);
    // Compared by subtraction because First + Count could wrap. On a disk of 1000 sectors, a start
    // of 900 allows a count of 100 but not 101. The first test keeps the subtraction from going
    // below zero.
    if (NT_SUCCESS(status) && (*First >= Disk->SectorCount || *Count > Disk->SectorCount - *First)) {
        status = STATUS_UNRECOGNIZED_MEDIA;
    }
    return status;
}

NTSTATUS DiskCreatePartition(DISK_EXTENSION* Disk, ULONGLONG First, ULONGLONG Count) {
    // Disk n carries volume n + 1: HarddiskVolume1 is the machine's system disk.
    std::string number = std::to_string(Disk->DiskNumber + 1);
    std::u16string deviceName = u"\\Device\\HarddiskVolume" + std::u16string(number.begin(), number.end());
    UNICODE_STRING name;
    // The string only points into deviceName, which ends with this function; the extension
    // therefore keeps duplicates.
    RtlInitUnicodeString(&name, deviceName.c_str());
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(Disk->Self->DriverObject, sizeof(DISK_EXTENSION), &name, FILE_DEVICE_DISK,
                                     Disk->Physical->Characteristics & FILE_REMOVABLE_MEDIA, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    DISK_EXTENSION* partition = DiskExtensionOf(device);
    // Zeroed names let the failure path below free both strings even when one was never
    // duplicated.
    RtlZeroMemory(partition, sizeof(*partition));
    partition->Kind = DiskPartition;
    partition->Self = device;
    partition->Disk = Disk->Self;
    partition->FirstSector = First;
    partition->SectorCount = Count;
    // Makes the I/O manager describe read and write buffers by an MDL, which DiskTransferHeld
    // passes on to the disk.
    device->Flags |= DO_DIRECT_IO;
    device->SectorSize = (USHORT)Disk->SectorSize;
    // This device is attached to no stack, so its stack size is set by hand: requests sent on go
    // straight to the disk's Lower.
    device->StackSize = (CCHAR)(Disk->Lower->StackSize + 1);
    std::string disk = std::to_string(Disk->DiskNumber);
    std::u16string linkName = u"\\Device\\Harddisk" + std::u16string(disk.begin(), disk.end()) + u"\\Partition1";
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, linkName.c_str());
    status = RtlDuplicateUnicodeString(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE, &name, &partition->DeviceName);
    if (NT_SUCCESS(status)) status = DiskSetVolumeId(Disk, partition);
    if (NT_SUCCESS(status)) {
        status = RtlDuplicateUnicodeString(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE, &link, &partition->LinkName);
    }
    if (NT_SUCCESS(status)) status = IoCreateSymbolicLink(&partition->LinkName, &name);
    if (!NT_SUCCESS(status)) {
        RtlFreeUnicodeString(&partition->LinkName);
        RtlFreeUnicodeString(&partition->DeviceName);
        IoDeleteDevice(device);
        return status;
    }
    // Opens are refused while this flag is set, so it is cleared before the volume is announced.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    Disk->Partition = device;
    // The manager gives the volume its names; a disk without it stays a disk.
    DiskAnnounceVolume(partition);
    return STATUS_SUCCESS;
}

// Requests that still reach the partition through open handles fail from now on.
VOID DiskDeletePartition(DISK_EXTENSION* Disk) {
    PDEVICE_OBJECT device = Disk->Partition;
    if (device == NULL) return;
    // Cleared first, so that a removal following a surprise removal, both of which come through
    // DiskGone, finds nothing left to delete.
    Disk->Partition = NULL;
    DISK_EXTENSION* partition = DiskExtensionOf(device);
    // DiskReadWrite and DiskDeviceControl test this before they touch the whole disk's extension,
    // which may go before the last handle here closes.
    partition->Removed = TRUE;
    // Identifies the volume by its device name, so this comes before the name is freed.
    PlatMountMgrVolumeRemoved(&partition->DeviceName);
    IoDeleteSymbolicLink(&partition->LinkName);
    RtlFreeUnicodeString(&partition->LinkName);
    RtlFreeUnicodeString(&partition->DeviceName);
    // With handles still open, the I/O manager keeps the device and its extension until the last
    // one closes, so Removed stays readable.
    IoDeleteDevice(device);
}
