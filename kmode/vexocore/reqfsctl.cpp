// Request kind 23: a control code the file system does not know itself, answered by the
// serving process with the caller's input and output. The code's transfer method says which
// way the output travels; the channel keeps an answered length within the output.
#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_REQFSCTL

namespace {

struct FSCTL_ARGUMENTS {
    PFCB Fcb;
    PCCB Ccb;
    ULONG Code;
    PVOID Input;
    ULONG InputLength;
    PVOID Output;
    ULONG OutputLength;
    ULONG Returned;
};

// An in-direct output is more input; a neither-method buffer is the caller's both ways.
USHORT OutputDirection(ULONG Code) {
    switch (METHOD_FROM_CTL_CODE(Code)) {
    case METHOD_IN_DIRECT:
        return UMCB_PARAMETER_SUPPLIED_BY_DRIVER;
    case METHOD_NEITHER:
        return UMCB_PARAMETER_BOTH;
    default:
        return UMCB_PARAMETER_FILLED_BY_SERVER;
    }
}

BOOLEAN HasAnswer(NTSTATUS Status) { return NT_SUCCESS(Status) || Status == STATUS_BUFFER_OVERFLOW; }

// The record's byte 8 holds the code, 16 the file's context, 24 the handle's.
NTSTATUS FsFsctlPrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    const FSCTL_ARGUMENTS* arguments = (const FSCTL_ARGUMENTS*)FsRequestArguments(Carrier);
    Record->Kind = UMCB_REQ_FSCTL;
    Record->SubKind = 0;
    Record->FileContext = arguments->Code;
    Record->HandleContext = arguments->Fcb ? FsWireContext(arguments->Fcb->FileContext) : 0;
    Record->Specific.Ulonglong[0] = arguments->Ccb ? FsWireContext(arguments->Ccb->HandleContext) : 0;
    Record->Parameters[0] = {UMCB_PARAMETER_SUPPLIED_BY_DRIVER, 0, arguments->InputLength, arguments->Input};
    Record->Parameters[1] = {OutputDirection(arguments->Code), 0, arguments->OutputLength, arguments->Output};
    Record->ParameterCount = 2;
    return STATUS_SUCCESS;
}

NTSTATUS FsFsctlReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    FSCTL_ARGUMENTS* arguments = (FSCTL_ARGUMENTS*)FsRequestArguments(Carrier);
    arguments->Returned = 0;
    if (HasAnswer(Status) && Record->ParameterCount == 2) arguments->Returned = Record->Parameters[1].Length;
    return FsStatusReply(Carrier, Context, State, Status, Record);
}

}  // namespace

NTSTATUS FsSendFsctlRequest(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb, PFCB Fcb, PCCB Ccb, ULONG Code, PVOID Input,
                            ULONG InputLength, PVOID Output, ULONG OutputLength, PULONG_PTR Information) {
    FsVerifyNodeType(Vcb, VEXO_NTC_VCB);
    if (Ccb != NULL) FsVerifyNodeType(Ccb, VEXO_NTC_CCB);
    *Information = 0;
    FSCTL_ARGUMENTS arguments = {Fcb, Ccb, Code, Input, InputLength, Output, OutputLength, 0};
    BOOLEAN concurrent = (Vcb->VcbState & VCB_STATE_FLAG_MOUNT_0100) != 0;  // requests served in parallel
    NTSTATUS status =
        FsSendCancellableRequest(IrpContext, Irp, Vcb, concurrent, &arguments, FsFsctlPrepare, FsFsctlReply);
    if (HasAnswer(status)) *Information = arguments.Returned;
    return status;
}
