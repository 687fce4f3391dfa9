// The disk a Plug and Play storage presents: synthetic sectors before and after the volume
// (a master boot record, or a protective record with primary and backup GPT headers and
// entry arrays), and the transfers that fill those sectors themselves and pass the volume's
// sectors to the core. A plain storage has no synthetic sectors: its disk is the volume.
#include "eventlog.h"
#include "storlibp.h"
#include "storpdo.h"

namespace {

constexpr ULONG MbrStyleLead = 64;
constexpr ULONG GptEntryCount = 128;
constexpr ULONG GptEntrySize = 128;
// 16384 bytes: 32 sectors of 512 or 4 of 4096.
constexpr ULONG GptEntryArrayBytes = GptEntryCount * GptEntrySize;
constexpr ULONG ReservedPartitionBytes = 32 * 1024 * 1024;
constexpr ULONG GptHeaderSize = 92;

const GUID ReservedPartitionType = {0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
const GUID BasicDataPartitionType = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};

PStoragePdoExtension ExtensionOf(PDEVICE_OBJECT Device) { return (PStoragePdoExtension)Device->DeviceExtension; }

// Rounds up, so a partly used sector counts in full: 16384 bytes take 32 sectors of 512, and 16385
// take 33. Bytes + SectorSize - 1 must fit in 32 bits.
ULONG CeilSectors(ULONG Bytes, ULONG SectorSize) { return (Bytes + SectorSize - 1) / SectorSize; }

UCHAR OptionsA(PStoragePdoExtension Pdo) {
    ExAcquireFastMutex(&Pdo->Mutex);
    UCHAR options = Pdo->OptionsA;
    ExReleaseFastMutex(&Pdo->Mutex);
    return options;
}

// Both bits matter: a plain storage has neither and is not GPT style, so PDO_A_MBR being clear is
// not enough.
BOOLEAN IsGptStyle(PStoragePdoExtension Pdo) { return (OptionsA(Pdo) & (PDO_A_PNP | PDO_A_MBR)) == PDO_A_PNP; }

// Copied bytewise because the fields need not be aligned: the start sector of an MBR entry lies at
// 446 + 8 = 454. The value keeps the machine's little-endian order, which both disk formats use.
VOID PutU32(PUCHAR Bytes, ULONG Value) { RtlCopyMemory(Bytes, &Value, sizeof(Value)); }
VOID PutU64(PUCHAR Bytes, ULONGLONG Value) { RtlCopyMemory(Bytes, &Value, sizeof(Value)); }

// The sector layout the synthetic sectors are built from (V as the storage keeps it).
struct DISK_LAYOUT {
    ULONG SectorSize;
    ULONGLONG Lead, Volume, Trail;
    ULONGLONG EntrySectors;  // E
};

DISK_LAYOUT LayoutOf(PDEVICE_OBJECT Device) {
    DISK_LAYOUT layout = {};
    layout.SectorSize = Device->SectorSize;
    // Must already be known; CheckDiskRange fetches it before it builds a layout.
    layout.Volume = ExtensionOf(Device)->VolumeSize;
    layout.EntrySectors = CeilSectors(GptEntryArrayBytes, layout.SectorSize);
    PdoSyntheticLayout(Device, &layout.Lead, &layout.Trail);
    return layout;
}

// One partition entry of a master boot record, from sector Start for Count sectors.
VOID BuildMbrSector(PUCHAR Sector, ULONG Signature, UCHAR Type, ULONG Start, ULONGLONG Count) {
    // Expects a zeroed sector of at least 512 bytes and fills the first of the four entries; the
    // other three stay empty.
    PutU32(Sector + 440, Signature);
    PUCHAR entry = Sector + 446;
    entry[1] = 1;  // starting head
    entry[2] = 1;  // starting sector
    entry[4] = Type;
    // The end address is set to its maximum, so the extent is carried by the 32-bit start and
    // count below.
    entry[5] = 0xFE;
    entry[6] = entry[7] = 0xFF;
    PutU32(entry + 8, Start);
    // Larger volumes do not fit the field and are shown with the largest count.
    PutU32(entry + 12, Count > MAXULONG ? MAXULONG : (ULONG)Count);
    Sector[510] = 0x55;
    Sector[511] = 0xAA;
}

VOID BuildGptEntry(PUCHAR Entry, const GUID* Type, const GUID* Unique, ULONGLONG First, ULONGLONG Last,
                   const char16_t* Name) {
    RtlCopyMemory(Entry, Type, sizeof(GUID));
    RtlCopyMemory(Entry + 16, Unique, sizeof(GUID));
    PutU64(Entry + 32, First);
    PutU64(Entry + 40, Last);
    // The terminator is not copied; the zeroed entry supplies it. The name has 128 - 56 = 72
    // bytes, so at most 36 characters, or it would run into the next entry.
    for (ULONG i = 0; Name[i] != 0; i++) RtlCopyMemory(Entry + 56 + i * sizeof(WCHAR), &Name[i], sizeof(WCHAR));
}

// The two entries at the start of an entry array; the rest stays as it is (zero).
VOID BuildGptEntries(PStoragePdoExtension Pdo, const DISK_LAYOUT& Layout, PUCHAR Array) {
    // The reserved partition fills the gap between the entry array and the volume. With 512-byte
    // sectors it runs from 2 + 32 = 34 to 65569, and the data partition starts at Lead, 65570.
    // Last sectors are inclusive.
    ULONGLONG reservedFirst = 2 + Layout.EntrySectors;
    BuildGptEntry(Array, &ReservedPartitionType, &Pdo->ReservedPartitionGuid, reservedFirst,
                  Layout.Lead - 1, u"Microsoft reserved partition");
    BuildGptEntry(Array + GptEntrySize, &BasicDataPartitionType, &Pdo->DataPartitionGuid, Layout.Lead,
                  Layout.Lead + Layout.Volume - 1, u"Basic data partition");
}

// A primary or backup header; FALSE without memory for its CRCs.
BOOLEAN BuildGptHeader(PStoragePdoExtension Pdo, const DISK_LAYOUT& Layout, BOOLEAN Backup, PUCHAR Header) {
    // The CRC covers all 128 entries, so the full array is built here even though the header holds
    // only its checksum. It must match byte for byte what a read of the array sectors returns,
    // which is why both come from BuildGptEntries.
    PUCHAR array = (PUCHAR)ExAllocatePoolWithTag(PagedPool, GptEntryArrayBytes, STORLIB_POOL_TAG);
    if (array == NULL) return FALSE;
    RtlZeroMemory(array, GptEntryArrayBytes);
    BuildGptEntries(Pdo, Layout, array);
    ULONG arrayCrc;
    BOOLEAN built = Crc32(0, array, GptEntryArrayBytes, &arrayCrc);
    ExFreePoolWithTag(array, STORLIB_POOL_TAG);
    if (!built) return FALSE;

    // The last sector of the disk, as the trail is the entry array plus this one header.
    ULONGLONG backupSector = Layout.Lead + Layout.Volume + Layout.EntrySectors;
    RtlCopyMemory(Header, "EFI PART", 8);
    PutU32(Header + 8, 0x00010000);
    PutU32(Header + 12, GptHeaderSize);
    // Each header names its own sector first and the other one second, so the pair is swapped in
    // the backup.
    PutU64(Header + 24, Backup ? backupSector : 1);
    PutU64(Header + 32, Backup ? 1 : backupSector);
    PutU64(Header + 40, 2 + Layout.EntrySectors);
    PutU64(Header + 48, Layout.Lead + Layout.Volume - 1);
    RtlCopyMemory(Header + 56, Pdo->PartitionIdentity, 16);
    // The backup's entry array lies before its header, directly after the volume.
    PutU64(Header + 72, Backup ? Layout.Lead + Layout.Volume : 2);
    PutU32(Header + 80, GptEntryCount);
    PutU32(Header + 84, GptEntrySize);
    PutU32(Header + 88, arrayCrc);
    ULONG headerCrc;
    // Computed while the CRC field at 16 is still zero, as the format demands; so the buffer must
    // arrive zeroed and every other field must be set before this.
    if (!Crc32(0, Header, GptHeaderSize, &headerCrc)) return FALSE;
    PutU32(Header + 16, headerCrc);
    return TRUE;
}

// A synthetic sector of the disk: Sector is a disk sector outside the volume.
NTSTATUS BuildSyntheticSector(PDEVICE_OBJECT Device, const DISK_LAYOUT& Layout, ULONGLONG Sector, PUCHAR Buffer) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    // The builders write only the fields that are not zero and rely on this, and sectors without
    // content are complete with it.
    RtlZeroMemory(Buffer, Layout.SectorSize);
    ULONGLONG trailStart = Layout.Lead + Layout.Volume;
    if (!IsGptStyle(pdo)) {
        // Of the 64 leading sectors only the first has content.
        if (Sector != 0) return STATUS_SUCCESS;
        ExAcquireFastMutex(&pdo->Mutex);
        // In MBR style the first identity byte is the partition type; in GPT style the same field
        // holds the 16-byte disk GUID.
        UCHAR type = pdo->PartitionIdentity[0];
        ExReleaseFastMutex(&pdo->Mutex);
        BuildMbrSector(Buffer, PdoDiskSignature(pdo->Id), type, MbrStyleLead, Layout.Volume);
        return STATUS_SUCCESS;
    }
    if (Sector == 0) {
        // The protective entry starts at sector 1 and claims the largest count, so that tools that
        // know only MBR see no free space.
        BuildMbrSector(Buffer, PdoDiskSignature(pdo->Id), 0xEE, 1, MAXULONG);
    } else if (Sector == 2 || Sector == trailStart) {
        // Both entries take 256 bytes and fit in the array's first sector, so its other sectors
        // stay zero.
        BuildGptEntries(pdo, Layout, Buffer);
    } else if (Sector == 1 || Sector == trailStart + Layout.EntrySectors) {
        // With 512-byte sectors and a volume of 204800, the trail starts at 270370 and the backup
        // header is sector 270402, the last of 270403.
        if (!BuildGptHeader(pdo, Layout, Sector != 1, Buffer)) return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FillSyntheticSectors(PDEVICE_OBJECT Device, const DISK_LAYOUT& Layout, ULONGLONG First, ULONG Count,
                              PUCHAR Buffer) {
    for (ULONG i = 0; i < Count; i++) {
        // The offset is widened first, so a large transfer does not wrap in 32 bits.
        NTSTATUS status = BuildSyntheticSector(Device, Layout, First + i, Buffer + (SIZE_T)i * Layout.SectorSize);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// V from the core while the storage keeps none, and the disk range checked against it.
NTSTATUS CheckDiskRange(PDEVICE_OBJECT Device, ULONGLONG First, ULONG Count, DISK_LAYOUT* Layout) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    // Zero stands for a size not yet known, so the core is asked again as long as it reports an
    // empty volume.
    if (pdo->VolumeSize == 0) {
        if (StorLibData.Callbacks.GetSize == NULL) return STATUS_INVALID_DEVICE_STATE;
        ULONGLONG sectors = 0;
        NTSTATUS status = StorLibData.Callbacks.GetSize(Device, pdo->CoreContext, &sectors);
        if (!NT_SUCCESS(status)) return status;
        pdo->VolumeSize = sectors;
    }
    *Layout = LayoutOf(Device);
    ULONGLONG total = Layout->Lead + Layout->Volume + Layout->Trail;
    // Written as a subtraction because First + Count could wrap. On a disk of 270403 sectors, 4
    // sectors from 270400 are refused, as only 3 remain.
    if (First > total || Count > total - First) return STATUS_DATA_OVERRUN;
    return STATUS_SUCCESS;
}

}  // namespace

VOID PdoSyntheticLayout(PDEVICE_OBJECT Device, PULONGLONG Lead, PULONGLONG Trail) {
    UCHAR options = OptionsA(ExtensionOf(Device));
    *Lead = *Trail = 0;
    if (!(options & PDO_A_PNP)) return;
    if (options & PDO_A_MBR) {
        *Lead = MbrStyleLead;
        return;
    }
    // For 512-byte sectors the lead is 2 + 32 + 65536 = 65570 and the trail 33; for 4096-byte
    // sectors they are 2 + 4 + 8192 = 8198 and 5. The 2 stands for the protective record and the
    // primary header.
    ULONG entrySectors = CeilSectors(GptEntryArrayBytes, Device->SectorSize);
    *Lead = 2 + entrySectors + CeilSectors(ReservedPartitionBytes, Device->SectorSize);
    *Trail = entrySectors + 1;
}

ULONG PdoDiskSignature(ULONG StorageId) {
    ULONG crc;
    // The same id gives the same signature each time, and different ids give different ones, since
    // the sum only wraps.
    if (Crc32(0, &FsStorLibBusGuid, sizeof(GUID), &crc)) return crc + StorageId;
    EVENTLOG_WRITE(STATUS_INSUFFICIENT_RESOURCES, __LINE__, NULL);
    return StorageId + 0x5D5D5D5D;
}

NTSTATUS PdoReadThroughCore(PDEVICE_OBJECT Device, ULONGLONG First, ULONG Count, PVOID Buffer) {
    if (Count == 0) return STATUS_SUCCESS;
    DISK_LAYOUT layout;
    NTSTATUS status = CheckDiskRange(Device, First, Count, &layout);
    if (!NT_SUCCESS(status)) return status;
    PUCHAR buffer = (PUCHAR)Buffer;
    if (First < layout.Lead) {
        // The smaller value is chosen in 64 bits, so the cast loses nothing. In the 512-byte GPT
        // layout, a read of 4 sectors from 65568 fills 2 here and goes on with 2 from 65570, 1024
        // bytes further into the buffer.
        ULONG n = (ULONG)(layout.Lead - First < Count ? layout.Lead - First : Count);
        status = FillSyntheticSectors(Device, layout, First, n, buffer);
        if (!NT_SUCCESS(status)) return status;
        First += n;
        Count -= n;
        buffer += (SIZE_T)n * layout.SectorSize;
        if (Count == 0) return STATUS_SUCCESS;
    }
    ULONGLONG trailStart = layout.Lead + layout.Volume;
    if (First + Count > trailStart) {
        // A read that lies wholly in the trail gives more than Count here and is cut to it, which
        // leaves nothing for the core.
        ULONG m = (ULONG)(First + Count - trailStart < Count ? First + Count - trailStart : Count);
        ULONG before = Count - m;
        status = FillSyntheticSectors(Device, layout, First + before, m, buffer + (SIZE_T)before * layout.SectorSize);
        if (!NT_SUCCESS(status)) return status;
        Count = before;
        if (Count == 0) return STATUS_SUCCESS;
    }
    // Checked only when volume sectors remain, so synthetic sectors can be read without the
    // callback.
    if (StorLibData.Callbacks.ReadSectors == NULL) return STATUS_NOT_SUPPORTED;
    ULONGLONG volumeSector = First - layout.Lead;
    return StorLibData.Callbacks.ReadSectors(Device, ExtensionOf(Device)->CoreContext, &volumeSector, Count, buffer);
}

NTSTATUS PdoWriteThroughCore(PDEVICE_OBJECT Device, ULONGLONG First, ULONG Count, PVOID Buffer) {
    if (Count == 0) return STATUS_SUCCESS;
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (OptionsA(pdo) & PDO_A_READ_ONLY) return STATUS_MEDIA_WRITE_PROTECTED;
    DISK_LAYOUT layout;
    NTSTATUS status = CheckDiskRange(Device, First, Count, &layout);
    if (!NT_SUCCESS(status)) return status;
    ULONGLONG trailStart = layout.Lead + layout.Volume;
    // Cuts the range to the volume: 4 sectors from 65568 with a lead of 65570 become 65570 up to,
    // not including, 65572. A range wholly outside ends up with start at or past end.
    ULONGLONG start = First < layout.Lead ? layout.Lead : First;
    ULONGLONG end = First + Count > trailStart ? trailStart : First + Count;
    if (start != First || end != First + Count) {
        ExAcquireFastMutex(&pdo->Mutex);
        BOOLEAN guarded = (pdo->OptionsC & PDO_C_GUARD_SYNTHETIC) != 0;
        ExReleaseFastMutex(&pdo->Mutex);
        // The guard refuses the whole write, including any part inside the volume. Without it the
        // synthetic part is dropped and the rest is written.
        if (guarded) return STATUS_ACCESS_DENIED;
        if (start >= end) return STATUS_SUCCESS;  // only synthetic sectors: nothing is written
    }
    if (StorLibData.Callbacks.WriteSectors == NULL) return STATUS_NOT_SUPPORTED;
    ULONGLONG volumeSector = start - layout.Lead;
    // Skips the data meant for the dropped leading sectors, so each volume sector gets its own
    // bytes.
    PUCHAR buffer = (PUCHAR)Buffer + (SIZE_T)(start - First) * layout.SectorSize;
    return StorLibData.Callbacks.WriteSectors(Device, pdo->CoreContext, &volumeSector, (ULONG)(end - start), buffer);
}
