// Request kind 14: the named streams of a file or directory for FileStreamInformation. The
// caller's own query travels as the carrier; on a file the unnamed data stream's entry comes
// first, from the driver, and the serving process lists the named ones behind it.
#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_REQSTREAM

namespace {

constexpr ULONG StreamEntryFixedBytes = FIELD_OFFSET(FILE_STREAM_INFORMATION, StreamName);
constexpr WCHAR UnnamedDataStreamName[] = u"::$DATA";
constexpr ULONG UnnamedDataStreamNameBytes = sizeof(UnnamedDataStreamName) - sizeof(WCHAR);
// The unnamed data stream's entry, rounded up to 8 bytes.
constexpr ULONG UnnamedDataStreamEntryBytes = 40;
// The shortest named entry a listing can hold: the fixed part and one character.
constexpr ULONG ShortestStreamListing = StreamEntryFixedBytes + sizeof(WCHAR);

struct STREAM_QUERY {
    TYPE_OF_OPEN TypeOfOpen;
    PFCB Fcb;
    PCCB Ccb;
    PUCHAR Buffer;
    ULONG Length;
};

// What the query's file object and buffer say.
STREAM_QUERY DescribeQuery(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    STREAM_QUERY query;
    PVCB vcb;
    query.TypeOfOpen = FsDecodeFileObject(stack->FileObject, &vcb, &query.Fcb, &query.Ccb);
    query.Buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    query.Length = stack->Parameters.QueryFile.Length;
    return query;
}

// Where the serving process writes: behind the driver's entry on a file.
ULONG ListingOffset(const STREAM_QUERY& Query) {
    return Query.TypeOfOpen == UserFileOpen ? UnnamedDataStreamEntryBytes : 0;
}

VOID WriteUnnamedDataStream(PFCB Fcb, PUCHAR Buffer) {
    RtlZeroMemory(Buffer, UnnamedDataStreamEntryBytes);
    PFILE_STREAM_INFORMATION entry = (PFILE_STREAM_INFORMATION)Buffer;
    entry->StreamNameLength = UnnamedDataStreamNameBytes;
    entry->StreamSize = Fcb->Header.FileSize;
    entry->StreamAllocationSize = Fcb->Header.AllocationSize;
    RtlCopyMemory(entry->StreamName, UnnamedDataStreamName, UnnamedDataStreamNameBytes);
}

NTSTATUS FsNamedStreamsPrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    STREAM_QUERY query = DescribeQuery(Carrier);
    ULONG offset = ListingOffset(query);
    Record->Kind = UMCB_REQ_ENUMERATE_NAMED_STREAMS;
    Record->FileContext = FsWireContext(query.Fcb->FileContext);
    Record->HandleContext = FsWireContext(query.Ccb->HandleContext);
    Record->Specific.Ulong[0] = query.TypeOfOpen;
    Record->Parameters[0] = {UMCB_PARAMETER_FILLED_BY_SERVER, 0, query.Length - offset, query.Buffer + offset};
    Record->ParameterCount = 1;
    return STATUS_SUCCESS;
}

ULONG ReadUlong(const UCHAR* Buffer, ULONG Offset) {
    ULONG value;
    RtlCopyMemory(&value, Buffer + Offset, sizeof(value));
    return value;
}

// Each entry is exactly its fixed part and name, rounded up to 8, and names the next by that
// length, or none on the last; all of it within the answer.
BOOLEAN IsStreamListing(const UCHAR* Listing, ULONG Length) {
    if (Length < ShortestStreamListing) return FALSE;
    for (ULONG entry = 0;;) {
        if (Length - entry < StreamEntryFixedBytes) return FALSE;
        ULONG next = ReadUlong(Listing, entry + FIELD_OFFSET(FILE_STREAM_INFORMATION, NextEntryOffset));
        ULONG nameLength = ReadUlong(Listing, entry + FIELD_OFFSET(FILE_STREAM_INFORMATION, StreamNameLength));
        if (nameLength > Length - entry - StreamEntryFixedBytes) return FALSE;
        if (next == 0) return TRUE;
        ULONG size = (StreamEntryFixedBytes + nameLength + 7) & ~7u;
        if (next != size || next >= Length - entry) return FALSE;
        entry += next;
    }
}

// The answer goes into the caller's request; the sender completes it once it wakes.
NTSTATUS FsNamedStreamsReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    STREAM_QUERY query = DescribeQuery(Carrier);
    ULONG offset = ListingOffset(query);
    ULONG length = Record->Parameters[0].Length;
    ULONG_PTR information = 0;
    if (Status == STATUS_BUFFER_TOO_SMALL) Status = STATUS_BUFFER_OVERFLOW;
    if (Status == STATUS_BUFFER_OVERFLOW) information = offset;  // the driver's entry is whole
    if (NT_SUCCESS(Status) && length > 0 && !IsStreamListing(query.Buffer + offset, length))
        Status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(Status)) {
        if (offset && length) ((PFILE_STREAM_INFORMATION)query.Buffer)->NextEntryOffset = offset;
        information = offset + length;
    }
    Carrier->IoStatus.Status = Status;
    Carrier->IoStatus.Information = information;
    KeSetEvent(((PIRP_CONTEXT)Context)->CompletionEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS CompleteQuery(PIRP_CONTEXT IrpContext, PIRP Irp, NTSTATUS Status) {
    FsCompleteRequest(IrpContext, Irp, Status);
    return STATUS_PENDING;
}

}  // namespace

NTSTATUS FsSendNamedStreamsRequest(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, PCCB Ccb) {
    if (!FsIsFcbNodeType(NodeType(Fcb))) FsBugCheck(Fcb, NodeType(Fcb), 0);
    PVCB vcb = Fcb->Vcb;
    if (!(vcb->VcbState & VCB_STATE_FLAG_MOUNT_0002) || (Fcb->FcbState & FCB_STATE_NAMED_STREAM))  // lists streams
        ExRaiseStatus(STATUS_INVALID_PARAMETER);
    if (Fcb->FcbState & FCB_STATE_BACKING_FILE)
        return CompleteQuery(IrpContext, Irp, FsForwardToBackingFile(IrpContext, Irp, Fcb->BackingFileObject, TRUE));

    STREAM_QUERY query = DescribeQuery(Irp);
    if (query.TypeOfOpen == UserFileOpen) {
        if (query.Length < UnnamedDataStreamEntryBytes) return CompleteQuery(IrpContext, Irp, STATUS_BUFFER_OVERFLOW);
        WriteUnnamedDataStream(Fcb, query.Buffer);
    }
    return CompleteQuery(IrpContext, Irp, FsSendCallerRequest(IrpContext, Irp, Fcb, FsNamedStreamsPrepare, FsNamedStreamsReply));
}
