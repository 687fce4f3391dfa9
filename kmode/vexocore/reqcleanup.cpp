// The cleanup notice, request kind 19: told to the serving process once per handle, when its
// last user handle goes or earlier when the name it was opened through is closed down, on the handle's preallocated carrier so that it never fails for want of
// memory, and never waited for. Its carrier's location keeps what the record needs: the
// sub-kind as minor code, the file context and the handle context.
#include "filereq.h"

namespace {

// The serving process's answer changes nothing: the carrier goes, freeing itself.
VOID CompleteNotice(PIRP Carrier) {
    Carrier->IoStatus.Information = 0;
    FsCompleteRequest(NULL, Carrier, STATUS_SUCCESS);
}

}  // namespace

VOID FsFillCleanupRequest(PIRP Carrier, BOOLEAN Volume, ULONGLONG FileContext, ULONGLONG HandleContext) {
    FsFillNoticeCarrier(Carrier, IRP_MJ_CLEANUP, Volume, FileContext, HandleContext);
}

NTSTATUS FsCleanupPrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    FsPrepareNoticeRecord(Carrier, UMCB_REQ_CLEANUP_FILE, Record);
    return STATUS_SUCCESS;
}

NTSTATUS FsCleanupReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    CompleteNotice(Carrier);
    return STATUS_SUCCESS;
}

VOID FsCleanupError(PIRP Carrier, PVOID Context, ULONG State, NTSTATUS Status) { CompleteNotice(Carrier); }

VOID FsSendCleanupRequest(PVCB Vcb, PFCB Fcb, PCCB Ccb, PETHREAD Thread) {
    PIRP carrier = Ccb->CleanupIrp;
    PUMCB_REQUEST request = Ccb->CleanupRequest;
    Ccb->CleanupIrp = NULL;
    Ccb->CleanupRequest = NULL;
    if (carrier == NULL) return;  // the volume asks for no cleanup notices
    FsFillCleanupRequest(carrier, Fcb == NULL, Fcb != NULL ? Fcb->FileContext : 0, Ccb->HandleContext);
    PUMCB_WAIT_BLOCK queue = Fcb != NULL ? Fcb->Queue : Vcb->DefaultQueue;
    NTSTATUS status =
        ChannelSendRequest(request, carrier, NULL, PsGetThreadProcess(Thread), Thread, NULL, Vcb->Channel, queue,
                           FALSE, UMCB_MODE_TIMED_IN_SERVICE, FsCleanupPrepare, FsCleanupReply, FsCleanupError);
    if (status != STATUS_PENDING) IoFreeIrp(carrier);
}

VOID FsSendCleanupNotice(PVCB Vcb, PFCB Fcb, PCCB Ccb, PETHREAD Thread) {
    if (Ccb->CleanupSent) return;
    Ccb->CleanupSent = TRUE;
    if (!(Vcb->VcbState & VCB_STATE_FLAG_CLEANUP_REQUESTS)) return;
    if (Fcb != NULL && !FsRoutedToServer(Fcb, BACKING_ROUTING_CLEANUP_NOTICE)) return;
    FsSendCleanupRequest(Vcb, Fcb, Ccb, Thread);
}
