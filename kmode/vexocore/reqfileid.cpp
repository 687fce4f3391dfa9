// Request kind 17: the path of a file by its id, for an open by file id. The serving
// process writes the path from the volume root into the driver's buffer of the volume's
// maximum path length; the driver trusts no answer that could not be such a path.
#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_REQFILEID

namespace {

struct FILE_NAME_BY_ID_ARGUMENTS {
    ULONGLONG FileId;
    PWSTR Buffer;
    USHORT Capacity;  // bytes
    USHORT Length;    // bytes returned
};

NTSTATUS FsGetFileNameByIdPrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    auto* arguments = (FILE_NAME_BY_ID_ARGUMENTS*)FsRequestArguments(Carrier);
    UMCB_FILE_NAME_BY_ID_REQUEST fields = {};
    fields.Kind = UMCB_REQ_GET_FILE_NAME_BY_ID;
    fields.FileId = arguments->FileId;
    static_assert(offsetof(UMCB_DRIVER_RECORD, Parameters) == sizeof(fields), "the fields are the record's");
    RtlCopyMemory(Record, &fields, sizeof(fields));
    Record->ParameterCount = 1;
    Record->Parameters[UMCB_FILE_NAME_BY_ID_SLOT_NAME] = {UMCB_PARAMETER_FILLED_BY_SERVER, 0, arguments->Capacity,
                                                          arguments->Buffer};
    return STATUS_SUCCESS;
}

// A path from the root: whole characters, at least the backslash it begins with.
BOOLEAN IsRootedPath(PCWSTR Buffer, ULONG Length) {
    return Length >= sizeof(WCHAR) && Length % sizeof(WCHAR) == 0 && Buffer[0] == u'\\';
}

NTSTATUS FsGetFileNameByIdReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status,
                                PUMCB_DRIVER_RECORD Record) {
    auto* arguments = (FILE_NAME_BY_ID_ARGUMENTS*)FsRequestArguments(Carrier);
    ULONG length = Record->Parameters[UMCB_FILE_NAME_BY_ID_SLOT_NAME].Length;
    if (NT_SUCCESS(Status) && !IsRootedPath(arguments->Buffer, length)) Status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(Status)) arguments->Length = (USHORT)length;
    return FsStatusReply(Carrier, Context, State, Status, Record);
}

}  // namespace

NTSTATUS FsSendGetFileNameByIdRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PACCESS_TOKEN Token, ULONGLONG FileId,
                                      PWSTR NameBuffer, PUSHORT NameLength) {
    FsVerifyNodeType(Vcb, VEXO_NTC_VCB);
    *NameLength = 0;
    FILE_NAME_BY_ID_ARGUMENTS arguments = {FileId, NameBuffer, Vcb->MaxPathLength, 0};
    BOOLEAN concurrent = (Vcb->VcbState & VCB_STATE_FLAG_MOUNT_0100) != 0;  // requests served in parallel
    NTSTATUS status = FsSendCommonRequest(IrpContext, NULL, NULL, Token, Vcb, NULL, concurrent, &arguments,
                                          FsGetFileNameByIdPrepare, FsGetFileNameByIdReply);
    if (NT_SUCCESS(status)) *NameLength = arguments.Length;
    return status;
}
