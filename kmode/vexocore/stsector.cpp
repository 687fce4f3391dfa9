// The sectors of an emulated disk: every byte reads as 0x55 but for the first sector, which
// carries the driver's marker, and nothing can be written or verified. The mount knows the
// core's own disks by that marker.
#include "eventlog.h"
#include "vexoprocs.h"

namespace {

constexpr ULONG LINE_MARKER_NAME = 1235;

constexpr UCHAR FillByte = 0x55;

// "@@-", the service name in ANSI and zero bytes, and the boot signature at its end.
constexpr ULONG MarkerSectorBytes = 512;
const CHAR MarkerPrefix[] = "@@-";
constexpr ULONG MarkerPrefixBytes = sizeof(MarkerPrefix) - 1;
constexpr ULONG MarkerNameBytes = 507;
constexpr ULONG MarkerSignatureOffset = 510;

// What the mount reads to recognise a disk.
constexpr ULONG RecognitionReadBytes = 8192;

// The marker over the first bytes of a sector read, as far as the read reaches.
VOID WriteMarkerSector(PUCHAR Buffer, SIZE_T Length) {
    UCHAR sector[MarkerSectorBytes] = {};
    RtlCopyMemory(sector, MarkerPrefix, MarkerPrefixBytes);
    ANSI_STRING name;
    NTSTATUS status = RtlUnicodeStringToAnsiString(&name, &FsServiceName, TRUE);
    if (NT_SUCCESS(status)) {
        ULONG nameBytes = name.Length < MarkerNameBytes ? name.Length : MarkerNameBytes;
        RtlCopyMemory(sector + MarkerPrefixBytes, name.Buffer, nameBytes);
        RtlFreeAnsiString(&name);
    } else {
        EVENTLOG_WRITE(status, LINE_MARKER_NAME, NULL);
    }
    sector[MarkerSignatureOffset] = 0x55;
    sector[MarkerSignatureOffset + 1] = 0xAA;
    RtlCopyMemory(Buffer, sector, Length < MarkerSectorBytes ? Length : MarkerSectorBytes);
}

// STATUS_SUCCESS when the bytes read carry this driver's marker.
NTSTATUS CheckMarker(const UCHAR* Bytes) {
    if (RtlCompareMemory(Bytes, MarkerPrefix, MarkerPrefixBytes) != MarkerPrefixBytes)
        return STATUS_UNRECOGNIZED_VOLUME;
    ULONG count = 0;
    while (count < RecognitionReadBytes - MarkerPrefixBytes && Bytes[MarkerPrefixBytes + count] != 0) count++;
    ANSI_STRING name;
    if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&name, &FsServiceName, TRUE))) return STATUS_INSUFFICIENT_RESOURCES;
    BOOLEAN equal = count == name.Length && RtlCompareMemory(Bytes + MarkerPrefixBytes, name.Buffer, count) == count;
    RtlFreeAnsiString(&name);
    return equal ? STATUS_SUCCESS : STATUS_UNRECOGNIZED_VOLUME;
}

// A kernel read of the disk's first bytes that passes a verify the disk may be waiting for;
// the synchronous-request completion frees it. NULL without memory.
PIRP BuildRecognitionRead(PDEVICE_OBJECT Device, PVOID Buffer, PKEVENT Done, PIO_STATUS_BLOCK IoStatus) {
    LARGE_INTEGER offset = {};
    PIRP irp = IoBuildAsynchronousFsdRequest(IRP_MJ_READ, Device, Buffer, RecognitionReadBytes, &offset, IoStatus);
    if (!irp) return NULL;
    irp->UserEvent = Done;
    IoGetNextIrpStackLocation(irp)->Flags |= SL_OVERRIDE_VERIFY_VOLUME;
    IoSetCompletionRoutine(irp, FsSynchronousIrpCompletion, NULL, TRUE, TRUE, TRUE);
    return irp;
}

}  // namespace

NTSTATUS StorageRead(PDEVICE_OBJECT StorageDevice, PVOID Context, PULONGLONG FirstSector, ULONG SectorCount,
                     PVOID Buffer) {
    SIZE_T length = (SIZE_T)SectorCount * StorageDevice->SectorSize;
    RtlFillMemory(Buffer, length, FillByte);
    if (*FirstSector == 0) WriteMarkerSector((PUCHAR)Buffer, length);
    return STATUS_SUCCESS;
}

// The emulated disk takes no writes.
NTSTATUS StorageWrite(PDEVICE_OBJECT StorageDevice, PVOID Context, PULONGLONG FirstSector, ULONG SectorCount,
                      PVOID Buffer) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS StorageVerifyUnsupported(PDEVICE_OBJECT StorageDevice, PVOID Context, PULONGLONG FirstSector,
                                  ULONG SectorCount) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS FsRecognizeVolume(PDEVICE_OBJECT StorageDevice) {
    if (StorageDevice->SectorSize == 0) return STATUS_UNRECOGNIZED_VOLUME;
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(PagedPool, RecognitionReadBytes, VEXO_POOL_TAG);
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    PIRP irp = BuildRecognitionRead(StorageDevice, buffer, &done, &ioStatus);
    if (irp) {
        if (IoCallDriver(StorageDevice, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        }
        status = NT_SUCCESS(ioStatus.Status) ? CheckMarker(buffer) : STATUS_UNRECOGNIZED_VOLUME;
    }
    ExFreePoolWithTag(buffer, VEXO_POOL_TAG);
    return status;
}
