// The SCSI request blocks that the disk class driver sends a Plug and Play storage: the
// commands a disk answers, with sense data for the failures the class driver acts on. Every
// transfer is checked against the SRB's own length and the request's buffer before a byte
// moves, and runs on the control thread with the other sector transfers.
#include <scsi.h>

#include "storlibp.h"
#include "storpdo.h"

namespace {

PStoragePdoExtension ExtensionOf(PDEVICE_OBJECT Device) { return (PStoragePdoExtension)Device->DeviceExtension; }

PSCSI_REQUEST_BLOCK SrbOf(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.Scsi.Srb; }

// Takes the address of the option byte, not its value, so that the read itself happens under the
// mutex.
BOOLEAN HasOption(PStoragePdoExtension Pdo, const UCHAR* Byte, UCHAR Bit) {
    ExAcquireFastMutex(&Pdo->Mutex);
    BOOLEAN set = (*Byte & Bit) != 0;
    ExReleaseFastMutex(&Pdo->Mutex);
    return set;
}

// The first byte ends up highest: 0x12, 0x34 gives 0x1234. Length may be at most 8, or the leading
// bytes are shifted out.
ULONGLONG BigEndian(const UCHAR* Bytes, ULONG Length) {
    ULONGLONG value = 0;
    for (ULONG i = 0; i < Length; i++) value = (value << 8) | Bytes[i];
    return value;
}

// Fills from the last byte backwards, so 512 in four bytes becomes 00 00 02 00; value bits beyond
// Length bytes are dropped.
VOID PutBigEndian(PUCHAR Bytes, ULONG Length, ULONGLONG Value) {
    for (ULONG i = Length; i-- > 0; Value >>= 8) Bytes[i] = (UCHAR)Value;
}

// Information is forced to 0 on failure, so no failed request reports transferred bytes. The
// request is finished here, so anything the SRB must carry has to be written first.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0) {
    return StorLibCompleteIrp(Irp, Status, NT_SUCCESS(Status) ? Information : 0);
}

NTSTATUS Succeed(PIRP Irp, ULONG_PTR Information = 0) {
    SrbOf(Irp)->SrbStatus = SRB_STATUS_SUCCESS;
    return Complete(Irp, STATUS_SUCCESS, Information);
}

// An SRB status of its own, the request itself succeeding.
NTSTATUS AnswerSrbStatus(PIRP Irp, UCHAR SrbStatus) {
    SrbOf(Irp)->SrbStatus = SrbStatus;
    return Complete(Irp, STATUS_SUCCESS);
}

// The sense data goes in before the completion, after which the SRB is back in its sender's hands.
NTSTATUS Fail(PIRP Irp, NTSTATUS Status) {
    SetSenseFromStatus(SrbOf(Irp), Status);
    return Complete(Irp, Status);
}

// The sector and count of a READ, WRITE or VERIFY CDB of 10 or 16 bytes.
VOID TransferRange(const UCHAR* Cdb, PULONGLONG First, PULONG Count) {
    // The 10-byte form has a 4-byte sector at offset 2 and a 2-byte count at 7; the 16-byte form
    // has an 8-byte sector at 2 and a 4-byte count at 10.
    BOOLEAN long16 = Cdb[0] == SCSIOP_READ16 || Cdb[0] == SCSIOP_WRITE16 || Cdb[0] == SCSIOP_VERIFY16;
    *First = long16 ? BigEndian(Cdb + 2, 8) : BigEndian(Cdb + 2, 4);
    *Count = long16 ? (ULONG)BigEndian(Cdb + 10, 4) : (ULONG)BigEndian(Cdb + 7, 2);
}

// The caller's data buffer: DataBuffer's place in the original request's MDL, mapped. The
// count of sectors must fit both the SRB's transfer length and what the MDL describes.
NTSTATUS MapTransfer(PSCSI_REQUEST_BLOCK Srb, ULONGLONG Bytes, PVOID* Buffer) {
    PIRP original = (PIRP)Srb->OriginalRequest;
    // Without an MDL there is nothing to map. DataBuffer is never used as a pointer here, only as
    // a position within the MDL.
    if (original == NULL || original->MdlAddress == NULL) return STATUS_INVALID_ADDRESS;
    PMDL mdl = original->MdlAddress;
    PUCHAR mapped = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    if (mapped == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG_PTR offset = 0;
    if (Srb->DataBuffer != NULL) {
        offset = (ULONG_PTR)Srb->DataBuffer - (ULONG_PTR)MmGetMdlVirtualAddress(mdl);
        // The first test catches an address below the MDL, where the subtraction has wrapped. An
        // offset equal to the byte count passes but leaves no room, and it keeps the subtraction
        // in the next check from wrapping.
        if ((ULONG_PTR)Srb->DataBuffer < (ULONG_PTR)MmGetMdlVirtualAddress(mdl) || offset > MmGetMdlByteCount(mdl)) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    // With an MDL of 0x4000 bytes at 0x10000 and DataBuffer at 0x11000, the offset is 0x1000 and
    // 0x3000 bytes remain: 24 sectors of 512 fit, 25 are refused.
    if (Bytes > Srb->DataTransferLength || Bytes > MmGetMdlByteCount(mdl) - offset) return STATUS_INVALID_PARAMETER;
    *Buffer = mapped + offset;
    return STATUS_SUCCESS;
}

NTSTATUS ReadOrWrite(PDEVICE_OBJECT Device, PIRP Irp) {
    PSCSI_REQUEST_BLOCK srb = SrbOf(Irp);
    if (!PdoIsMediaMounted(ExtensionOf(Device))) return Fail(Irp, STATUS_NO_MEDIA_IN_DEVICE);
    ULONGLONG first;
    ULONG count;
    TransferRange(srb->Cdb, &first, &count);
    // A 16-byte CDB can name a sector near the top of 64 bits, where the sum wraps. The check
    // against the size of the disk comes later, in the read or write through the core.
    if (first + count < first) return Fail(Irp, STATUS_INVALID_PARAMETER);
    // Widened before multiplying: 0x800000 sectors of 512 bytes would be 0 in 32 bits and would
    // pass any length check.
    ULONGLONG bytes = (ULONGLONG)count * Device->SectorSize;
    PVOID buffer;
    NTSTATUS status = MapTransfer(srb, bytes, &buffer);
    if (!NT_SUCCESS(status)) return Fail(Irp, status);
    BOOLEAN write = srb->Cdb[0] == SCSIOP_WRITE || srb->Cdb[0] == SCSIOP_WRITE16;
    // Runs only after the buffer has been checked. A write-protected status from here becomes
    // sense data in Fail.
    status = write ? PdoWriteThroughCore(Device, first, count, buffer) : PdoReadThroughCore(Device, first, count, buffer);
    if (!NT_SUCCESS(status)) return Fail(Irp, status);
    return Succeed(Irp, (ULONG_PTR)bytes);
}

NTSTATUS ReadCapacity(PDEVICE_OBJECT Device, PIRP Irp) {
    PSCSI_REQUEST_BLOCK srb = SrbOf(Irp);
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (!PdoIsMediaMounted(pdo)) return Fail(Irp, STATUS_NO_MEDIA_IN_DEVICE);
    BOOLEAN long16 = srb->Cdb[0] == SCSIOP_READ_CAPACITY16;
    // The last sector takes 8 or 4 bytes and the sector size another 4, hence 12 or 8.
    ULONG length = long16 ? 12 : 8;
    if (srb->DataTransferLength < length || srb->DataBuffer == NULL) return AnswerSrbStatus(Irp, SRB_STATUS_ERROR);
    if (StorLibData.Callbacks.GetSize == NULL) return Fail(Irp, STATUS_INVALID_DEVICE_STATE);
    ULONGLONG sectors = 0;
    NTSTATUS status = StorLibData.Callbacks.GetSize(Device, pdo->CoreContext, &sectors);
    if (!NT_SUCCESS(status)) return Fail(Irp, status);
    // The size is asked of the core again on each call, and the fresh value is kept for the range
    // checks of later transfers.
    pdo->VolumeSize = sectors;
    ULONGLONG lead, trail;
    PdoSyntheticLayout(Device, &lead, &trail);
    // The class driver sees the whole disk, and the answer is its last sector, not its count. In
    // MBR style a volume of 204800 sectors gives 64 + 204800 + 0 - 1 = 204863.
    ULONGLONG last = lead + sectors + trail - 1;
    PUCHAR data = (PUCHAR)srb->DataBuffer;
    if (long16) {
        PutBigEndian(data, 8, last);
    } else {
        // Four bytes cannot hold a larger number; all ones is the standard sign that the 16-byte
        // command must be used.
        PutBigEndian(data, 4, last > MAXULONG ? MAXULONG : last);
    }
    PutBigEndian(data + (long16 ? 8 : 4), 4, Device->SectorSize);
    return Succeed(Irp, length);
}

NTSTATUS Verify(PDEVICE_OBJECT Device, PIRP Irp) {
    PSCSI_REQUEST_BLOCK srb = SrbOf(Irp);
    if (!PdoIsMediaMounted(ExtensionOf(Device))) return Fail(Irp, STATUS_NO_MEDIA_IN_DEVICE);
    ULONGLONG first;
    ULONG count;
    TransferRange(srb->Cdb, &first, &count);
    // A count of zero, or a core without the callback, is answered as success with no sector
    // checked.
    if (count == 0 || StorLibData.Callbacks.VerifySectors == NULL) return Succeed(Irp);
    NTSTATUS status = StorLibData.Callbacks.VerifySectors(Device, ExtensionOf(Device)->CoreContext, &first, count);
    if (!NT_SUCCESS(status)) return Fail(Irp, status);
    return Succeed(Irp);
}

// The answers a peer may rely on, byte for byte: a header with the write-protect bit, and
// the caching page or one block descriptor when there is room.
NTSTATUS ModeSense(PDEVICE_OBJECT Device, PIRP Irp) {
    PSCSI_REQUEST_BLOCK srb = SrbOf(Irp);
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (!PdoIsMediaMounted(pdo)) return Fail(Irp, STATUS_NO_MEDIA_IN_DEVICE);
    // The upper two bits select which kind of values is wanted; they are dropped, so each kind
    // gets the same answer.
    UCHAR page = srb->Cdb[2] & 0x3F;
    if (page != MODE_PAGE_CACHING && page != MODE_SENSE_RETURN_ALL && page != 0) {
        return AnswerSrbStatus(Irp, SRB_STATUS_INVALID_REQUEST);
    }
    ULONG length = srb->DataTransferLength;
    // A length of exactly 4 is refused too, although the header alone would fit.
    if (length <= 4 || srb->DataBuffer == NULL) {
        StorLibTrace(1, "StorLib:\t\tData buffer too small for mode sense header\n");
        return AnswerSrbStatus(Irp, SRB_STATUS_ERROR);
    }
    PUCHAR data = (PUCHAR)srb->DataBuffer;
    data[0] = data[1] = data[3] = 0;
    // The two values differ only in 0x80, the write-protect bit.
    data[2] = HasOption(pdo, &pdo->OptionsA, PDO_A_READ_ONLY) ? 0x90 : 0x10;
    static const UCHAR caching[12] = {0x00, 0x0A, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    static const UCHAR block[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
    ULONG answer = 4;
    // A length of 16 leaves 12 bytes and the page fits; 15 leaves 11, and the answer stays the
    // bare 4-byte header. Nothing is cut short.
    if (page != 0 && length - 4 >= sizeof(caching)) {
        // The length byte does not count itself: 16 bytes in all, so 15.
        data[0] = 0x0F;
        RtlCopyMemory(data + 4, caching, sizeof(caching));
        answer = 16;
    } else if (page == 0 && length - 4 >= sizeof(block)) {
        data[3] = 8;
        RtlCopyMemory(data + 4, block, sizeof(block));
        answer = 12;
    }
    // Lowered to what was written, so the sender does not take the rest of its buffer for data.
    srb->DataTransferLength = answer;
    return Succeed(Irp, answer);
}

NTSTATUS StartStopUnit(PDEVICE_OBJECT Device, PIRP Irp) {
    PSCSI_REQUEST_BLOCK srb = SrbOf(Irp);
    PStoragePdoExtension pdo = ExtensionOf(Device);
    // Bit 0x02 asks for load or eject and bit 0x01 for start, so 0x02 alone ejects. 0x00, 0x01 and
    // 0x03 succeed with nothing done.
    BOOLEAN eject = (srb->Cdb[4] & 0x02) != 0 && (srb->Cdb[4] & 0x01) == 0;
    if (!eject) return Succeed(Irp);
    if (!HasOption(pdo, &pdo->OptionsC, PDO_C_EJECTABLE)) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return Complete(Irp, STATUS_ACCESS_DENIED);
    }
    // The teardown is queued, not awaited: success means only that it was accepted.
    if (!PdoQueueTeardown(Device, CriticalWorkQueue)) return Fail(Irp, STATUS_INSUFFICIENT_RESOURCES);
    return Succeed(Irp);
}

NTSTATUS MediumRemoval(PDEVICE_OBJECT Device, PIRP Irp) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (!PdoIsMediaMounted(pdo)) return Fail(Irp, STATUS_NO_MEDIA_IN_DEVICE);
    // The mutex covers the whole read-modify-write, as OptionsB also holds the claim and mounted
    // bits and a concurrent change to one of them could be lost.
    ExAcquireFastMutex(&pdo->Mutex);
    if (SrbOf(Irp)->Cdb[4] & 0x01) {
        pdo->OptionsB |= PDO_B_NO_MEDIUM_REMOVAL;
    } else {
        pdo->OptionsB &= ~PDO_B_NO_MEDIUM_REMOVAL;
    }
    ExReleaseFastMutex(&pdo->Mutex);
    return Succeed(Irp);
}

// Lists the operations whose handlers call the core. An operation added to ExecuteScsi that does
// so belongs here as well; the others are answered on the thread they arrive on.
BOOLEAN RunsOnControlThread(UCHAR OperationCode) {
    switch (OperationCode) {
    case SCSIOP_READ_CAPACITY:
    case SCSIOP_READ_CAPACITY16:
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16:
    case SCSIOP_VERIFY:
    case SCSIOP_VERIFY16:
        return TRUE;
    default:
        return FALSE;
    }
}

NTSTATUS ExecuteScsi(PDEVICE_OBJECT Device, PIRP Irp) {
    PSCSI_REQUEST_BLOCK srb = SrbOf(Irp);
    UCHAR operation = srb->Cdb[0];
    // A listed operation gets here twice: first on the sender's thread, which queues it, then on
    // the control thread, which passes this test and runs it. Without the thread check it would be
    // queued again forever.
    if (RunsOnControlThread(operation) && !PdoIsControlThread(Device)) {
        if (PdoQueueIrp(Device, Irp)) return STATUS_PENDING;
        // The queue is paused or stopping and did not take the request, so it is still ours to
        // complete.
        srb->SrbStatus = SRB_STATUS_ERROR;
        return Complete(Irp, STATUS_INVALID_DEVICE_STATE);
    }
    switch (operation) {
    case SCSIOP_TEST_UNIT_READY:
        if (!PdoIsMediaMounted(ExtensionOf(Device))) return Fail(Irp, STATUS_NO_MEDIA_IN_DEVICE);
        return Succeed(Irp);
    case SCSIOP_MODE_SENSE:
        return ModeSense(Device, Irp);
    case SCSIOP_START_STOP_UNIT:
        return StartStopUnit(Device, Irp);
    case SCSIOP_MEDIUM_REMOVAL:
        return MediumRemoval(Device, Irp);
    case SCSIOP_READ_CAPACITY:
    case SCSIOP_READ_CAPACITY16:
        return ReadCapacity(Device, Irp);
    case SCSIOP_VERIFY:
    case SCSIOP_VERIFY16:
        return Verify(Device, Irp);
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16:
        return ReadOrWrite(Device, Irp);
    default:
        StorLibTrace(1, "StorLib:\t OpCode = unknown opcode: Srb->Cdb[0] = %0X\n", operation);
        return AnswerSrbStatus(Irp, SRB_STATUS_INVALID_REQUEST);
    }
}

NTSTATUS ClaimDevice(PDEVICE_OBJECT Device, PIRP Irp) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    ExAcquireFastMutex(&pdo->Mutex);
    // Old value and new bit are handled under one mutex hold, so of two simultaneous claims only
    // one finds the bit clear.
    BOOLEAN claimed = (pdo->OptionsB & PDO_B_CLAIMED) != 0;
    pdo->OptionsB |= PDO_B_CLAIMED;
    ExReleaseFastMutex(&pdo->Mutex);
    if (claimed) {
        SrbOf(Irp)->SrbStatus = SRB_STATUS_BUSY;
        return Complete(Irp, STATUS_DEVICE_BUSY);
    }
    // The claimer receives the device object through this field.
    SrbOf(Irp)->DataBuffer = Device;
    return Succeed(Irp);
}

NTSTATUS ReleaseDevice(PDEVICE_OBJECT Device, PIRP Irp) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    ExAcquireFastMutex(&pdo->Mutex);
    pdo->OptionsB &= ~PDO_B_CLAIMED;
    ExReleaseFastMutex(&pdo->Mutex);
    return Succeed(Irp);
}

}  // namespace

// Gives sense data for two statuses only; any other leaves just the SRB error, with no check
// condition. The 18-byte minimum is the size of fixed-format sense data, and a smaller or absent
// buffer still gets the check condition.
VOID SetSenseFromStatus(PSCSI_REQUEST_BLOCK Srb, NTSTATUS Status) {
    Srb->SrbStatus = SRB_STATUS_ERROR;
    UCHAR key, code;
    if (Status == STATUS_NO_MEDIA_IN_DEVICE) {
        key = SCSI_SENSE_NOT_READY;
        code = SCSI_ADSENSE_NO_MEDIA_IN_DEVICE;
    } else if (Status == STATUS_MEDIA_WRITE_PROTECTED) {
        key = SCSI_SENSE_DATA_PROTECT;
        code = SCSI_ADSENSE_WRITE_PROTECT;
    } else {
        return;
    }
    Srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    if (Srb->SenseInfoBuffer == NULL || Srb->SenseInfoBufferLength < 18) return;
    PUCHAR sense = (PUCHAR)Srb->SenseInfoBuffer;
    sense[0] = 0xF0;
    // The key is the low four bits; the flags above it stay as the sender left them.
    sense[2] = (UCHAR)((sense[2] & 0xF0) | key);
    sense[7] = 11;
    sense[12] = code;
    sense[13] = 0;
    // Added last, once the sense bytes are in place, because it tells the class driver that it may
    // read them.
    Srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
}

NTSTATUS StoragePdoScsiRequest(PDEVICE_OBJECT Device, PIRP Irp) {
    PSCSI_REQUEST_BLOCK srb = SrbOf(Irp);
    if (srb == NULL) return Complete(Irp, STATUS_INVALID_PARAMETER);
    // A default for the paths that succeed; SetSenseFromStatus replaces it where there is a check
    // condition.
    srb->ScsiStatus = SCSISTAT_GOOD;
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (!PdoIsPnp(pdo)) return Complete(Irp, STATUS_NOT_SUPPORTED);
    // The handlers below take a fast mutex or wait, so at raised IRQL a request is either answered
    // from one flag or passed to the worker.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && srb->Cdb[0] == SCSIOP_TEST_UNIT_READY) {
            // The fast mutex cannot be taken here: one read of the byte answers.
            if (!(*(volatile UCHAR*)&pdo->OptionsB & PDO_B_MOUNTED)) return Fail(Irp, STATUS_NO_MEDIA_IN_DEVICE);
            return Succeed(Irp);
        }
        // Marked before the hand-over, since the worker may finish the request before this thread
        // returns.
        IoMarkIrpPending(Irp);
        WorkerQueueSecond(&pdo->Worker, Irp);
        return STATUS_PENDING;
    }
    switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        return ExecuteScsi(Device, Irp);
    case SRB_FUNCTION_CLAIM_DEVICE:
        return ClaimDevice(Device, Irp);
    case SRB_FUNCTION_RELEASE_DEVICE:
        return ReleaseDevice(Device, Irp);
    case SRB_FUNCTION_SHUTDOWN:
    case SRB_FUNCTION_FLUSH:
        return Succeed(Irp);
    case SRB_FUNCTION_IO_CONTROL:
        StorLibTrace(1, "StorLib:\t Control Code (%x)\n", srb->Function);
        return AnswerSrbStatus(Irp, SRB_STATUS_INVALID_REQUEST);
    default:
        StorLibTrace(1, "StorLib:\t Unknown srb function = %0X\n", srb->Function);
        return AnswerSrbStatus(Irp, SRB_STATUS_INVALID_REQUEST);
    }
}
