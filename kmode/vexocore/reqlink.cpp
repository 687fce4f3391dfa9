// Request kind 21: the list of a file's hard links, written by the serving process into the
// caller's FILE_LINKS_INFORMATION buffer and checked before the caller sees it.
#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_REQLINK

namespace {

struct HARD_LINKS_ARGUMENTS {
    PFCB Fcb;
    PCCB Ccb;
    PVOID Buffer;
    ULONG Length;
    ULONG Returned;
};

constexpr ULONG LinksHeaderBytes = FIELD_OFFSET(FILE_LINKS_INFORMATION, Entry);
constexpr ULONG LinkEntryFixedBytes = FIELD_OFFSET(FILE_LINK_ENTRY_INFORMATION, FileName);

NTSTATUS FsHardLinksPrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    const HARD_LINKS_ARGUMENTS* arguments = (const HARD_LINKS_ARGUMENTS*)FsRequestArguments(Carrier);
    Record->Kind = UMCB_REQ_ENUMERATE_HARD_LINKS;
    Record->FileContext = FsWireContext(arguments->Fcb->FileContext);
    Record->HandleContext = FsWireContext(arguments->Ccb->HandleContext);
    Record->Parameters[0] = {UMCB_PARAMETER_FILLED_BY_SERVER, 0, arguments->Length, arguments->Buffer};
    Record->ParameterCount = 1;
    return STATUS_SUCCESS;
}

NTSTATUS FsHardLinksReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    HARD_LINKS_ARGUMENTS* arguments = (HARD_LINKS_ARGUMENTS*)FsRequestArguments(Carrier);
    arguments->Returned = Record->Parameters[0].Length;
    return FsStatusReply(Carrier, Context, State, Status, Record);
}

// The serving process may put anything there: read unaligned, each field within Length.
ULONG ReadUlong(const UCHAR* Buffer, ULONG Offset) {
    ULONG value;
    RtlCopyMemory(&value, Buffer + Offset, sizeof(value));
    return value;
}

// The entries chain from the first to the one whose NextEntryOffset is 0; that last one is
// its fixed part, its name and a NUL, and ends the answer exactly.
BOOLEAN IsLinksAnswer(const UCHAR* Buffer, ULONG Length) {
    if (Length < LinksHeaderBytes) return FALSE;
    ULONG bytesNeeded = ReadUlong(Buffer, FIELD_OFFSET(FILE_LINKS_INFORMATION, BytesNeeded));
    ULONG entries = ReadUlong(Buffer, FIELD_OFFSET(FILE_LINKS_INFORMATION, EntriesReturned));
    if (entries == 0) return Length == LinksHeaderBytes;
    ULONGLONG entry = LinksHeaderBytes;
    for (;;) {
        if (entry + LinkEntryFixedBytes > Length) return FALSE;
        ULONG next = ReadUlong(Buffer, (ULONG)entry + FIELD_OFFSET(FILE_LINK_ENTRY_INFORMATION, NextEntryOffset));
        if (next == 0) break;
        entry += next;
    }
    ULONG nameLength = ReadUlong(Buffer, (ULONG)entry + FIELD_OFFSET(FILE_LINK_ENTRY_INFORMATION, FileNameLength));
    ULONGLONG end = entry + LinkEntryFixedBytes + ((ULONGLONG)nameLength + 1) * sizeof(WCHAR);
    return end == Length && end <= bytesNeeded;
}

}  // namespace

// Link lists of one file may be asked for together.
NTSTATUS FsSendHardLinksRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb, PVOID Buffer, ULONG Length,
                                PULONG Information) {
    if (!FsIsFcbNodeType(NodeType(Fcb))) FsBugCheck(Fcb, NodeType(Fcb), 0);
    FsVerifyNodeType(Ccb, VEXO_NTC_CCB);
    HARD_LINKS_ARGUMENTS arguments = {Fcb, Ccb, Buffer, Length, 0};
    NTSTATUS status = FsSendCommonRequest(IrpContext, NULL, NULL, NULL, Vcb, Fcb->Queue, TRUE, &arguments,
                                          FsHardLinksPrepare, FsHardLinksReply);
    if (!NT_SUCCESS(status)) return status;
    if (!IsLinksAnswer((const UCHAR*)Buffer, arguments.Returned)) return STATUS_UNSUCCESSFUL;
    *Information = arguments.Returned;
    return STATUS_SUCCESS;
}
