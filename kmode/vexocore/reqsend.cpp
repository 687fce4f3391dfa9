// The common send of the file system core's requests to the serving process, the reply that
// only passes the answer's status on, the notices' carriers, and the driver's own file ids.
#include "filereq.h"

PVOID FsRequestArguments(PIRP Carrier) { return IoGetCurrentIrpStackLocation(Carrier)->Parameters.Others.Argument1; }

namespace {

// Queues the carrier's request for the context's originating thread (or Thread) and its
// process (or Process); STATUS_PENDING once queued, with the carrier the callbacks' to
// complete.
NTSTATUS QueueCarrier(PIRP_CONTEXT IrpContext, PIRP Carrier, PEPROCESS Process, PETHREAD Thread, PACCESS_TOKEN Token,
                      PVCB Vcb, PUMCB_WAIT_BLOCK Queue, BOOLEAN Concurrent, PVOID Arguments,
                      PUMCB_PREPARE_ROUTINE Prepare, PUMCB_REPLY_ROUTINE Reply) {
    IoGetCurrentIrpStackLocation(Carrier)->Parameters.Others.Argument1 = Arguments;
    PETHREAD thread = Thread ? Thread : IrpContext->OriginatingThread;
    PEPROCESS process = Process ? Process : PsGetThreadProcess(thread);
    return ChannelSendRequest(NULL, Carrier, NULL, process, thread, Token, Vcb->Channel, Queue, Concurrent,
                              UMCB_MODE_TIMED, Prepare, Reply, FsRequestError);
}

VOID CancelWaitingRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    KeSetEvent((PKEVENT)Irp->Tail.Overlay.DriverContext[0], IO_NO_INCREMENT, FALSE);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
}

// Waits for the carrier or for Irp's cancellation: TRUE when the carrier is completed.
// Returns once the cancel routine, when it ran, has left the local event.
BOOLEAN WaitUnlessCancelled(PIRP Irp, PKEVENT Done) {
    KEVENT cancelled;
    KeInitializeEvent(&cancelled, NotificationEvent, FALSE);
    Irp->Tail.Overlay.DriverContext[0] = &cancelled;
    IoSetCancelRoutine(Irp, CancelWaitingRequest);
    // A cancel that came before the routine was set found none: it is seen here.
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) KeSetEvent(&cancelled, IO_NO_INCREMENT, FALSE);
    PVOID events[] = {Done, &cancelled};
    KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
    if (IoSetCancelRoutine(Irp, NULL) == NULL) KeWaitForSingleObject(&cancelled, Executive, KernelMode, FALSE, NULL);
    Irp->Tail.Overlay.DriverContext[0] = NULL;
    return KeReadStateEvent(Done) != 0;
}

}  // namespace

// The carrier's event ends the wait: the reply or the error callback completes the carrier
// exactly once, and neither touches the arguments afterwards.
NTSTATUS FsSendCommonRequest(PIRP_CONTEXT IrpContext, PEPROCESS Process, PETHREAD Thread, PACCESS_TOKEN Token,
                             PVCB Vcb, PUMCB_WAIT_BLOCK Queue, BOOLEAN Concurrent, PVOID Arguments,
                             PUMCB_PREPARE_ROUTINE Prepare, PUMCB_REPLY_ROUTINE Reply) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP carrier = ChannelAllocateRequestIrp(&done, NULL, NULL);
    if (!carrier) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status =
        QueueCarrier(IrpContext, carrier, Process, Thread, Token, Vcb, Queue, Concurrent, Arguments, Prepare, Reply);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = carrier->IoStatus.Status;
    }
    IoFreeIrp(carrier);
    return status;
}

// A queue of its own keeps the cancellation to this one request, and a time-out of it to
// it alone.
NTSTATUS FsSendCancellableRequest(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb, BOOLEAN Concurrent, PVOID Arguments,
                                  PUMCB_PREPARE_ROUTINE Prepare, PUMCB_REPLY_ROUTINE Reply) {
    PUMCB_WAIT_BLOCK queue = ChannelAllocateQueue();
    if (!queue) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP carrier = ChannelAllocateRequestIrp(&done, NULL, NULL);
    if (!carrier) {
        ChannelFreeQueue(queue);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status =
        QueueCarrier(IrpContext, carrier, NULL, NULL, NULL, Vcb, queue, Concurrent, Arguments, Prepare, Reply);
    if (status == STATUS_PENDING && !WaitUnlessCancelled(Irp, &done)) {
        // Freeing the queue fails its request with STATUS_CANCELLED, which completes the carrier.
        ChannelFreeQueue(queue);
        queue = NULL;
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    }
    if (status == STATUS_PENDING) status = carrier->IoStatus.Status;
    IoFreeIrp(carrier);
    if (queue) ChannelFreeQueue(queue);
    return status;
}

VOID FsSendCallersRequest(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb, PUMCB_WAIT_BLOCK Queue,
                          PUMCB_PREPARE_ROUTINE Prepare, PUMCB_REPLY_ROUTINE Reply) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IrpContext->CompletionEvent = &done;
    PETHREAD thread = IrpContext->OriginatingThread;
    NTSTATUS status = ChannelSendRequest(NULL, Irp, IrpContext, PsGetThreadProcess(thread), thread, NULL, Vcb->Channel,
                                         Queue, FALSE, UMCB_MODE_TIMED, Prepare, Reply, FsRequestErrorSignal);
    if (status != STATUS_PENDING) {
        IrpContext->CompletionEvent = NULL;
        ExRaiseStatus(status);
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    IrpContext->CompletionEvent = NULL;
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
