// Request kinds 9 (attributes and times), 10 (sizes), 11 (rename or move), 12 (may the file
// be deleted), 20 (valid data length) and 22 (a new hard link): changes to a file that the
// serving process answers with a status alone.
#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_REQCHANGE

namespace {

// The fixed fields as the kind lays them out (record bytes 8 to 39), and the one buffer the
// driver supplies, when the kind has one.
struct CHANGE_ARGUMENTS {
    USHORT Kind;
    ULONGLONG Fields[4];
    PVOID Data;
    ULONG Length;
};

NTSTATUS ChangePrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    const CHANGE_ARGUMENTS* arguments = (const CHANGE_ARGUMENTS*)FsRequestArguments(Carrier);
    Record->Kind = arguments->Kind;
    Record->FileContext = arguments->Fields[0];
    Record->HandleContext = arguments->Fields[1];
    Record->Specific.Ulonglong[0] = arguments->Fields[2];
    Record->Specific.Ulonglong[1] = arguments->Fields[3];
    if (arguments->Data) {
        Record->Parameters[0] = {UMCB_PARAMETER_SUPPLIED_BY_DRIVER, 0, arguments->Length, arguments->Data};
        Record->ParameterCount = 1;
    }
    return STATUS_SUCCESS;
}

ULONGLONG HandleContext(PCCB Ccb) {
    if (!Ccb) return 0;
    FsVerifyNodeType(Ccb, VEXO_NTC_CCB);
    return FsWireContext(Ccb->HandleContext);
}

ULONGLONG SizeField(const LARGE_INTEGER* Size) { return Size ? (ULONGLONG)Size->QuadPart : UMCB_SIZE_UNCHANGED; }

// Every change goes on the file's queue, one at a time.
NTSTATUS FsSendChangeRequest(PIRP_CONTEXT IrpContext, PFCB Fcb, CHANGE_ARGUMENTS* Arguments) {
    if (!FsIsFcbNodeType(NodeType(Fcb))) FsBugCheck(Fcb, NodeType(Fcb), 0);
    return FsSendCommonRequest(IrpContext, NULL, NULL, NULL, Fcb->Vcb, Fcb->Queue, FALSE, Arguments, ChangePrepare,
                               FsStatusReply);
}

// The path travels with its NUL.
NTSTATUS FsSendPathChangeRequest(PIRP_CONTEXT IrpContext, USHORT Kind, PFCB Fcb, PCCB Ccb, PCUNICODE_STRING Path) {
    UNICODE_STRING path;
    NTSTATUS status = FsCopyCountedString(Path, TRUE, &path);
    if (!NT_SUCCESS(status)) return status;
    CHANGE_ARGUMENTS arguments = {Kind, {FsWireContext(Fcb->FileContext), HandleContext(Ccb)}, path.Buffer,
                                  (ULONG)(path.Length + sizeof(WCHAR))};
    status = FsSendChangeRequest(IrpContext, Fcb, &arguments);
    FreeCountedStringBuffer(&path);
    return status;
}

}  // namespace

NTSTATUS FsSendSetBasicInfoRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb,
                                   const FILE_BASIC_INFORMATION* BasicInfo) {
    FILE_BASIC_INFORMATION block = *BasicInfo;
    CHANGE_ARGUMENTS arguments = {UMCB_REQ_SET_FILE_ATTRIBUTES,
                                  {FsWireContext(Fcb->FileContext), HandleContext(Ccb)},
                                  &block,
                                  sizeof(block)};
    return FsSendChangeRequest(IrpContext, Fcb, &arguments);
}

NTSTATUS FsSendSetFileSizesRequest(PIRP_CONTEXT IrpContext, PFCB Fcb, PCCB Ccb, const LARGE_INTEGER* EndOfFile,
                                   const LARGE_INTEGER* AllocationSize) {
    CHANGE_ARGUMENTS arguments = {
        UMCB_REQ_SET_FILE_SIZES,
        {FsWireContext(Fcb->FileContext), HandleContext(Ccb), SizeField(EndOfFile), SizeField(AllocationSize)}};
    return FsSendChangeRequest(IrpContext, Fcb, &arguments);
}

NTSTATUS FsSendRenameRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb, PCUNICODE_STRING NewPath) {
    return FsSendPathChangeRequest(IrpContext, UMCB_REQ_RENAME_OR_MOVE, Fcb, Ccb, NewPath);
}

NTSTATUS FsSendDeleteRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb) {
    CHANGE_ARGUMENTS arguments = {UMCB_REQ_CAN_DELETE_FILE, {FsWireContext(Fcb->FileContext), HandleContext(Ccb)}};
    return FsSendChangeRequest(IrpContext, Fcb, &arguments);
}

// This kind carries the valid data length where the others carry the handle.
NTSTATUS FsSendSetValidDataLengthRequest(PIRP_CONTEXT IrpContext, PFCB Fcb, PCCB Ccb, LONGLONG ValidDataLength) {
    CHANGE_ARGUMENTS arguments = {
        UMCB_REQ_SET_VALID_DATA_LENGTH,
        {FsWireContext(Fcb->FileContext), (ULONGLONG)ValidDataLength, HandleContext(Ccb)}};
    return FsSendChangeRequest(IrpContext, Fcb, &arguments);
}

NTSTATUS FsSendCreateLinkRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb, PCUNICODE_STRING NewPath) {
    return FsSendPathChangeRequest(IrpContext, UMCB_REQ_CREATE_HARD_LINK, Fcb, Ccb, NewPath);
}
