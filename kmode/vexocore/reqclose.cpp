// The close notice, request kind 2: told to the serving process once per handle, when its
// file object closes, or earlier when its name is deleted or its create is undone. It
// travels on the handle's preallocated carrier, whose location keeps the sub-kind as minor
// code, the two contexts, the size and the flags; the times parameter lives in the carrier
// too, and its user event is the waiter's.
//
// The FCB's count of opens the serving process answered drops only for a handle whose open
// it answered, and never below 0: its file context dies with the last of them.
#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_REQCLOSE

namespace {

PUMCB_CLOSE_TIMES CarrierTimes(PIRP Carrier) { return (PUMCB_CLOSE_TIMES)Carrier->Tail.Overlay.DriverContext; }
static_assert(sizeof(UMCB_CLOSE_TIMES) <= sizeof(((PIRP)0)->Tail.Overlay.DriverContext),
              "the times fit the carrier");

VOID CountOffServerOpen(PFCB Fcb, PCCB Ccb) {
    if (!(Ccb->Flags & CCB_FLAG_SERVER_OPENED)) return;
    Ccb->Flags &= ~CCB_FLAG_SERVER_OPENED;
    if (Fcb->UserOpenCount == 0) return;
    if (--Fcb->UserOpenCount == 0) Fcb->FileContext = 0;
}

// The answer changes nothing; the reference the notice held goes on the volume's
// dereference thread, since the answering thread may hold no lock of the volume.
VOID CompleteNotice(PIRP Carrier, PVOID Context) {
    PKEVENT event = Carrier->UserEvent;
    Carrier->UserEvent = NULL;
    Carrier->IoStatus.Information = 0;
    FsCompleteRequest(NULL, Carrier, STATUS_SUCCESS);
    if (Context != NULL && NodeType(Context) == VEXO_NTC_VCB) {
        FsDereferenceLink(Context, NULL, FALSE);
    } else if (Context != NULL) {
        FsVerifyNodeType(Context, VEXO_NTC_LINK_OBJECT);
        FsDereferenceLink(((PLINK_OBJECT)Context)->Fcb, (PLINK_OBJECT)Context, FALSE);
    }
    if (event != NULL) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

VOID FsFillCloseRequest(PIRP Carrier, BOOLEAN Volume, ULONG CloseFlags, ULONGLONG FileContext,
                        ULONGLONG HandleContext, PLARGE_INTEGER Size, ULONGLONG FirstTime, ULONGLONG SecondTime,
                        PKEVENT Event) {
    FsFillNoticeCarrier(Carrier, IRP_MJ_CLOSE, Volume, FileContext, HandleContext);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Carrier);
    location->Parameters.Others.Argument3 = (PVOID)(ULONG_PTR)(Size != NULL ? (ULONGLONG)Size->QuadPart
                                                                             : UMCB_SIZE_UNCHANGED);
    location->Parameters.Others.Argument4 = (PVOID)(ULONG_PTR)CloseFlags;
    CarrierTimes(Carrier)->LastAccessTime = FirstTime;
    CarrierTimes(Carrier)->LastWriteTime = SecondTime;
    Carrier->UserEvent = Event;
}

NTSTATUS FsClosePrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    FsPrepareNoticeRecord(Carrier, UMCB_REQ_CLOSE_FILE, Record);
    if (Record->SubKind == UMCB_SUBKIND_VOLUME) return STATUS_SUCCESS;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Carrier);
    PUMCB_CLOSE_FIELDS fields = (PUMCB_CLOSE_FIELDS)Record->Specific.Bytes;
    fields->AllocationSize = (ULONG_PTR)location->Parameters.Others.Argument3;
    fields->Flags = (ULONG)(ULONG_PTR)location->Parameters.Others.Argument4;
    Record->ParameterCount = 1;
    Record->Parameters[0] = {UMCB_PARAMETER_SUPPLIED_BY_DRIVER, 0, sizeof(UMCB_CLOSE_TIMES), CarrierTimes(Carrier)};
    return STATUS_SUCCESS;
}

NTSTATUS FsCloseReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    CompleteNotice(Carrier, Context);
    return STATUS_SUCCESS;
}

VOID FsCloseError(PIRP Carrier, PVOID Context, ULONG State, NTSTATUS Status) { CompleteNotice(Carrier, Context); }

NTSTATUS FsSendCloseRequest(PVCB Vcb, PFCB Fcb, PCCB Ccb, PETHREAD Thread, PLARGE_INTEGER Size, BOOLEAN Delete,
                            PKEVENT Event) {
    PIRP carrier = Ccb->CloseIrp;
    PUMCB_REQUEST request = Ccb->CloseRequest;
    Ccb->CloseIrp = NULL;
    Ccb->CloseRequest = NULL;
    if (carrier == NULL) return STATUS_INVALID_DEVICE_STATE;  // an undone create used it
    PVOID context = NULL;
    PUMCB_WAIT_BLOCK queue = Vcb->DefaultQueue;
    if (Fcb == NULL) {
        FsFillCloseRequest(carrier, TRUE, 0, 0, Ccb->HandleContext, NULL, 0, 0, Event);
    } else {
        ULONG flags = Delete && Fcb->FcbCondition == FcbGood ? UMCB_CLOSE_DELETED : 0;
        FsFillCloseRequest(carrier, FALSE, flags, Fcb->FileContext, Ccb->HandleContext, Size, 0, 0, Event);
        CountOffServerOpen(Fcb, Ccb);
        if (Event == NULL) {
            FsIncrementOpenCounts(Fcb, Ccb->Link);
            context = Ccb->Link;
        }
        queue = Fcb->Queue;
    }
    Ccb->HandleContext = 0;
    NTSTATUS status =
        ChannelSendRequest(request, carrier, context, PsGetThreadProcess(Thread), Thread, NULL, Vcb->Channel, queue,
                           FALSE, UMCB_MODE_TIMED_IN_SERVICE, FsClosePrepare, FsCloseReply, FsCloseError);
    if (status == STATUS_PENDING) return status;
    IoFreeIrp(carrier);
    if (context != NULL) FsDereferenceLink(Fcb, Ccb->Link, TRUE);
    return status;
}

PCCB FsSendCloseNoticesButLast(PFCB Fcb, PLINK_OBJECT Link, PETHREAD Thread) {
    PCCB last = NULL;
    for (PLIST_ENTRY entry = Fcb->CcbList.Blink; last == NULL && entry != &Fcb->CcbList; entry = entry->Blink) {
        PCCB ccb = CONTAINING_RECORD(entry, CCB, CcbLinks);
        if (ccb->Link == Link && !ccb->CloseSent) last = ccb;
    }
    if (last == NULL) return NULL;
    BOOLEAN notify = FsRoutedToServer(Fcb, BACKING_ROUTING_CLOSE_NOTICE);
    for (PLIST_ENTRY entry = Fcb->CcbList.Flink; entry != &last->CcbLinks; entry = entry->Flink) {
        PCCB ccb = CONTAINING_RECORD(entry, CCB, CcbLinks);
        if (ccb->Link != Link || ccb->CloseSent) continue;
        ccb->CloseSent = TRUE;
        if (notify) FsSendCloseRequest(Fcb->Vcb, Fcb, ccb, Thread, NULL, FALSE, NULL);
    }
    last->CloseSent = TRUE;
    return last;
}
