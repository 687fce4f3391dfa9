// Request kind 4: the volume's serial number, and at mount its label too. The label comes
// back in a buffer of the VPB's size and is taken only when it fits there as UTF-16.
#include "filereq.h"

namespace {

struct LABEL_ARGUMENTS {
    PWSTR Label;  // none: only the serial number is wanted
    ULONG Returned;
    ULONG SerialNumber;
};

NTSTATUS FsVolumeLabelPrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    const LABEL_ARGUMENTS* arguments = (const LABEL_ARGUMENTS*)FsRequestArguments(Carrier);
    Record->Kind = UMCB_REQ_GET_VOLUME_LABEL;
    if (arguments->Label != NULL) {
        Record->Parameters[0] = {UMCB_PARAMETER_FILLED_BY_SERVER, 0, MAXIMUM_VOLUME_LABEL_LENGTH, arguments->Label};
        Record->ParameterCount = 1;
    }
    return STATUS_SUCCESS;
}

// The serial number is the low half of the file-context field.
NTSTATUS FsVolumeLabelReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    LABEL_ARGUMENTS* arguments = (LABEL_ARGUMENTS*)FsRequestArguments(Carrier);
    if (NT_SUCCESS(Status)) {
        arguments->SerialNumber = (ULONG)Record->FileContext;
        if (arguments->Label != NULL) arguments->Returned = Record->Parameters[0].Length;
    }
    return FsStatusReply(Carrier, Context, State, Status, Record);
}

}  // namespace

NTSTATUS FsSendVolumeLabelRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PULONG SerialNumber, PWSTR Label,
                                  PUSHORT LabelLength) {
    LABEL_ARGUMENTS arguments = {Label, 0, 0};
    NTSTATUS status = FsSendCommonRequest(IrpContext, NULL, NULL, NULL, Vcb, Vcb->DefaultQueue, FALSE, &arguments,
                                          FsVolumeLabelPrepare, FsVolumeLabelReply);
    if (!NT_SUCCESS(status)) return status;
    // Only whole characters that fit the VPB's label.
    if (Label != NULL && (arguments.Returned > MAXIMUM_VOLUME_LABEL_LENGTH || arguments.Returned % sizeof(WCHAR) != 0))
        return STATUS_UNSUCCESSFUL;
    *SerialNumber = arguments.SerialNumber;
    if (Label != NULL) *LabelLength = (USHORT)arguments.Returned;
    return STATUS_SUCCESS;
}
