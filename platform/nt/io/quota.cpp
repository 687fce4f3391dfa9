// NtQueryQuotaInformationFile and NtSetQuotaInformationFile: a volume's quota entries,
// routed to its file system as IRP_MJ_QUERY_QUOTA and IRP_MJ_SET_QUOTA. The I/O manager
// checks the lists of SIDs and entries the caller hands it (STATUS_QUOTA_LIST_INCONSISTENT)
// and the SID a scan starts at (STATUS_INVALID_SID) on kernel copies, which are what the
// driver gets; the entries asked for reach the caller's buffer as its device asks. And the
// check a file system makes of a quota list it is given or answers.
#include "iop.h"

namespace {

ULONG IopSidRecordLength(const UCHAR* Record, ULONG Room, ULONG SidOffset) {
    if (Room < SidOffset + FIELD_OFFSET(SID, SubAuthority)) return 0;
    ULONG sidLength = ((const ULONG*)Record)[1];  // SidLength follows NextEntryOffset
    auto sid = (PSID)(Record + SidOffset);
    if (sidLength > Room - SidOffset || RtlLengthRequiredSid(((PISID)sid)->SubAuthorityCount) != sidLength ||
        !RtlValidSid(sid)) {
        return 0;
    }
    return SidOffset + sidLength;
}

ULONG IopGetQuotaLength(const UCHAR* Record, ULONG Room) {
    return IopSidRecordLength(Record, Room, FIELD_OFFSET(FILE_GET_QUOTA_INFORMATION, Sid));
}

ULONG IopQuotaLength(const UCHAR* Record, ULONG Room) {
    return IopSidRecordLength(Record, Room, FIELD_OFFSET(FILE_QUOTA_INFORMATION, Sid));
}

// A list the caller gave, captured and checked; NULL with none.
NTSTATUS IopCaptureQuotaList(KPROCESSOR_MODE Mode, PVOID List, ULONG Length,
                             ULONG (*RecordLength)(const UCHAR*, ULONG), PUCHAR* Copy) {
    NTSTATUS status = IopCaptureBuffer(Mode, List, List ? Length : 0, Copy);
    if (!NT_SUCCESS(status) || !*Copy) return status;
    ULONG errorOffset;
    if (IopCheckChainedList(*Copy, Length, RecordLength, &errorOffset)) return STATUS_SUCCESS;
    ExFreePoolWithTag(*Copy, IOP_TAG_CAPTURE);
    *Copy = NULL;
    return STATUS_QUOTA_LIST_INCONSISTENT;
}

// The SID a scan starts at, captured whole once its header says how long it is.
NTSTATUS IopCaptureStartSid(KPROCESSOR_MODE Mode, PSID Sid, PUCHAR* Copy) {
    *Copy = NULL;
    if (!Sid) return STATUS_SUCCESS;
    UCHAR count = 0;
    NTSTATUS status = ExGuarded([&] {
        if (Mode == UserMode) ProbeForRead(Sid, FIELD_OFFSET(SID, SubAuthority), sizeof(UCHAR));
        count = ((PISID)Sid)->SubAuthorityCount;
    });
    if (!NT_SUCCESS(status)) return status;
    ULONG length = RtlLengthRequiredSid(count);
    status = IopCaptureBuffer(Mode, Sid, length, Copy);
    if (!NT_SUCCESS(status)) return status;
    if (RtlValidSid(*Copy) && RtlLengthSid(*Copy) == length) return STATUS_SUCCESS;
    ExFreePoolWithTag(*Copy, IOP_TAG_CAPTURE);
    *Copy = NULL;
    return STATUS_INVALID_SID;
}

VOID IopFreeCapture(PUCHAR Copy) {
    if (Copy) ExFreePoolWithTag(Copy, IOP_TAG_CAPTURE);
}

}  // namespace

NTSTATUS IoCheckQuotaBufferValidity(PFILE_QUOTA_INFORMATION QuotaBuffer, ULONG QuotaLength, PULONG ErrorOffset) {
    return IopCheckChainedList((const UCHAR*)QuotaBuffer, QuotaLength, IopQuotaLength, ErrorOffset)
               ? STATUS_SUCCESS
               : STATUS_QUOTA_LIST_INCONSISTENT;
}

NTSTATUS NtQueryQuotaInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                                     BOOLEAN ReturnSingleEntry, PVOID SidList, ULONG SidListLength, PSID StartSid,
                                     BOOLEAN RestartScan) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    NTSTATUS status = ExGuarded([&] {
        if (mode != UserMode) return;
        ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), sizeof(ULONG));
        ProbeForWrite(Buffer, Length, sizeof(ULONG));
    });
    PUCHAR list = NULL, start = NULL;
    if (NT_SUCCESS(status)) status = IopCaptureQuotaList(mode, SidList, SidListLength, IopGetQuotaLength, &list);
    if (NT_SUCCESS(status)) status = IopCaptureStartSid(mode, StartSid, &start);
    IOP_FILE_SERVICE service;
    PIRP irp;
    if (NT_SUCCESS(status))
        status = IopStartServiceRequest(FileHandle, NULL, 0, IRP_MJ_QUERY_QUOTA, 0, &service, &irp);
    if (NT_SUCCESS(status)) {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->Parameters.QueryQuota.Length = Length;
        next->Parameters.QueryQuota.SidList = (PFILE_GET_QUOTA_INFORMATION)list;
        next->Parameters.QueryQuota.SidListLength = list ? SidListLength : 0;
        next->Parameters.QueryQuota.StartSid = start;
        if (RestartScan) next->Flags |= SL_RESTART_SCAN;
        if (ReturnSingleEntry) next->Flags |= SL_RETURN_SINGLE_ENTRY;
        status = IopBuildTransferBuffer(irp, IoGetRelatedDeviceObject(service.File), IRP_MJ_READ, Buffer, Length, mode,
                                        PsGetCurrentProcess());
        if (NT_SUCCESS(status)) {
            status = IopSendServiceIrp(&service, irp, IoStatusBlock, TRUE);
        } else {
            IopFreeIrpBuffers(irp);
            IoFreeIrp(irp);
        }
        IopDereferenceServiceFile(&service);
    }
    IopFreeCapture(list);
    IopFreeCapture(start);
    return status;
}

// The entries go to the driver in a system buffer: the copy that was checked.
NTSTATUS NtSetQuotaInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    NTSTATUS status = IopProbeIoStatus(mode, IoStatusBlock);
    PUCHAR entries = NULL;
    if (NT_SUCCESS(status)) status = IopCaptureQuotaList(mode, Buffer, Length, IopQuotaLength, &entries);
    if (NT_SUCCESS(status) && !entries) status = STATUS_QUOTA_LIST_INCONSISTENT;
    IOP_FILE_SERVICE service;
    PIRP irp;
    if (NT_SUCCESS(status)) status = IopStartServiceRequest(FileHandle, NULL, 0, IRP_MJ_SET_QUOTA, 0, &service, &irp);
    if (NT_SUCCESS(status)) {
        status = IopAllocateSystemBuffer(irp, Length, PsGetCurrentProcess());
        if (NT_SUCCESS(status)) {
            RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, entries, Length);
            IoGetNextIrpStackLocation(irp)->Parameters.SetQuota.Length = Length;
            status = IopSendServiceIrp(&service, irp, IoStatusBlock, TRUE);
        } else {
            IoFreeIrp(irp);
        }
        IopDereferenceServiceFile(&service);
    }
    IopFreeCapture(entries);
    return status;
}
