// The common send of the file system core's requests to the serving process, the reply that
// only passes the answer's status on, the notices' carriers, and the driver's own file ids.
#include "filereq.h"

PVOID FsRequestArguments(PIRP Carrier) { return IoGetCurrentIrpStackLocation(Carrier)->Parameters.Others.Argument1; }

// The carrier's event ends the wait: the reply or the error callback completes the carrier
// exactly once, and neither touches the arguments afterwards.
NTSTATUS FsSendCommonRequest(PIRP_CONTEXT IrpContext, PEPROCESS Process, PETHREAD Thread, PACCESS_TOKEN Token,
                             PVCB Vcb, PUMCB_WAIT_BLOCK Queue, BOOLEAN Concurrent, PVOID Arguments,
                             PUMCB_PREPARE_ROUTINE Prepare, PUMCB_REPLY_ROUTINE Reply) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP carrier = ChannelAllocateRequestIrp(&done, NULL, NULL);
    if (!carrier) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetCurrentIrpStackLocation(carrier)->Parameters.Others.Argument1 = Arguments;
    PETHREAD thread = Thread ? Thread : IrpContext->OriginatingThread;
    PEPROCESS process = Process ? Process : PsGetThreadProcess(thread);
    NTSTATUS status = ChannelSendRequest(NULL, carrier, NULL, process, thread, Token, Vcb->Channel, Queue, Concurrent,
                                         UMCB_MODE_TIMED, Prepare, Reply, FsRequestError);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = carrier->IoStatus.Status;
    }
    IoFreeIrp(carrier);
    return status;
}

NTSTATUS FsSendCallerRequest(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, PUMCB_PREPARE_ROUTINE Prepare,
                             PUMCB_REPLY_ROUTINE Reply) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IrpContext->CompletionEvent = &done;
    PETHREAD thread = IrpContext->OriginatingThread;
    NTSTATUS status = ChannelSendRequest(NULL, Irp, IrpContext, PsGetThreadProcess(thread), thread, NULL,
                                         Fcb->Vcb->Channel, Fcb->Queue, FALSE, UMCB_MODE_TIMED, Prepare, Reply,
                                         FsRequestErrorSignal);
    if (status != STATUS_PENDING) {
        IrpContext->CompletionEvent = NULL;
        ExRaiseStatus(status);
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    IrpContext->CompletionEvent = NULL;
    return Irp->IoStatus.Status;
}

NTSTATUS FsStatusReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    Carrier->IoStatus.Information = 0;
    FsCompleteRequest(NULL, Carrier, Status);
    return STATUS_SUCCESS;
}

ULONGLONG FsNextFileId() { return (ULONGLONG)InterlockedIncrement64(&FsFileIdCounter); }

VOID FsFillNoticeCarrier(PIRP Carrier, UCHAR MajorFunction, BOOLEAN Volume, ULONGLONG FileContext,
                         ULONGLONG HandleContext) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Carrier);
    location->MajorFunction = MajorFunction;
    location->MinorFunction = Volume ? UMCB_SUBKIND_VOLUME : UMCB_SUBKIND_FILE;
    location->Parameters.Others.Argument1 = (PVOID)(ULONG_PTR)FileContext;
    location->Parameters.Others.Argument2 = (PVOID)(ULONG_PTR)HandleContext;
}

VOID FsPrepareNoticeRecord(PIRP Carrier, USHORT Kind, PUMCB_DRIVER_RECORD Record) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Carrier);
    Record->Kind = Kind;
    Record->SubKind = location->MinorFunction;
    Record->FileContext = FsWireContext((ULONG_PTR)location->Parameters.Others.Argument1);
    Record->HandleContext = FsWireContext((ULONG_PTR)location->Parameters.Others.Argument2);
}
