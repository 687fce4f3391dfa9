// Requests and their queues: carriers, creation, queueing, the choice of the next request a
// serving thread may take, cancellation and freeing, and the calls of a request's callbacks.
#include <array>

#include "chanp.h"

namespace {

// A queue's binding changes under its channel's lock and the module's channel list mutex;
// reading it under the mutex alone is enough to take a reference on the bound channel.
PUMCB_CHANNEL ReferenceBoundChannel(PUMCB_WAIT_BLOCK Queue) {
    ExAcquireFastMutex(&UmcbData.ChannelListMutex);
    PUMCB_CHANNEL channel = Queue->Channel;
    if (channel) ChannelAddRef(channel);
    ExReleaseFastMutex(&UmcbData.ChannelListMutex);
    return channel;
}

VOID SetBinding(PUMCB_WAIT_BLOCK Queue, PUMCB_CHANNEL Channel) {
    ExAcquireFastMutex(&UmcbData.ChannelListMutex);
    Queue->Channel = Channel;
    ExReleaseFastMutex(&UmcbData.ChannelListMutex);
}

// Cancels the queue's requests on the channel it is bound to, unless that is Keep, and
// unbinds it.
VOID UnbindQueue(PUMCB_WAIT_BLOCK Queue, PUMCB_CHANNEL Keep) {
    PUMCB_CHANNEL channel = ReferenceBoundChannel(Queue);
    if (!channel) return;
    if (channel == Keep) {
        ChannelDereference(channel);
        return;
    }
    ChannelLock(channel);
    BOOLEAN bound = Queue->Channel == channel;
    while (bound && !ChannelCancelQueue(Queue, STATUS_CANCELLED)) {
        ChannelUnlock(channel);
        ChannelSleep(UMCB_RETRY_INTERVAL);
        ChannelLock(channel);
    }
    if (bound) SetBinding(Queue, NULL);
    ChannelUnlock(channel);
    if (bound) ChannelDereference(channel);  // the binding's
    ChannelDereference(channel);
}

VOID ReplaceOriginator(PUMCB_REQUEST Request, PEPROCESS Process, PETHREAD Thread, PACCESS_TOKEN Token) {
    for (PVOID object : std::array<PVOID, 3>{(PVOID)Process, (PVOID)Thread, (PVOID)Token}) {
        if (object) ObReferenceObject(object);
    }
    for (PVOID object : std::array<PVOID, 3>{(PVOID)Request->Process, (PVOID)Request->Thread, (PVOID)Request->Token}) {
        if (object) ObDereferenceObject(object);
    }
    Request->Process = Process;
    Request->Thread = Thread;
    Request->Token = Token;
}

VOID ReleaseRequest(PUMCB_REQUEST Request) {
    ReplaceOriginator(Request, NULL, NULL, NULL);
    ExFreeToNPagedLookasideList(&UmcbData.RequestNonPagedLookaside, Request->NonPaged);
    ExFreeToPagedLookasideList(&UmcbData.RequestLookaside, Request);
}

VOID UnlinkPending(PUMCB_REQUEST Request) {
    PUMCB_WAIT_BLOCK queue = Request->Queue;
    RemoveEntryList(&Request->ChannelLinks);
    RemoveEntryList(&Request->QueueLinks);
    if (IsListEmpty(&queue->PendingList)) {
        RemoveEntryList(&queue->QueueLinks);
        InitializeListHead(&queue->QueueLinks);
    }
}

VOID LinkPending(PUMCB_CHANNEL Channel, PUMCB_REQUEST Request, BOOLEAN AtHead) {
    PUMCB_WAIT_BLOCK queue = Request->Queue;
    BOOLEAN joins = IsListEmpty(&queue->PendingList);
    auto insert = AtHead ? InsertHeadList : InsertTailList;
    insert(&Channel->PendingList, &Request->ChannelLinks);
    insert(&queue->PendingList, &Request->QueueLinks);
    if (joins) insert(&Channel->QueueList, &queue->QueueLinks);
    Request->ListState = UmcbRequestPending;
}

BOOLEAN QueueIsEmpty(PUMCB_WAIT_BLOCK Queue) {
    return IsListEmpty(&Queue->PendingList) && IsListEmpty(&Queue->InServiceList);
}

// With the lock held, once the queue is empty: ends the waits of the flushes that wait.
VOID ReleaseEmptyWaiters(PUMCB_WAIT_BLOCK Queue) {
    if (Queue->EmptyWaiters) KeSetEvent(Queue->EmptyEvent, IO_NO_INCREMENT, FALSE);
}

// An exclusive request runs alone in its queue; concurrent ones run together.
BOOLEAN MayHandOut(PUMCB_REQUEST Request) {
    PUMCB_WAIT_BLOCK queue = Request->Queue;
    if (IsListEmpty(&queue->InServiceList)) return TRUE;
    PUMCB_REQUEST serving = CONTAINING_RECORD(queue->InServiceList.Flink, UMCB_PENDING_REQUEST, QueueLinks);
    return !Request->Exclusive && !serving->Exclusive;
}

PUMCB_REQUEST FirstOf(PLIST_ENTRY List, BOOLEAN ByQueue) {
    return ByQueue ? CONTAINING_RECORD(List->Flink, UMCB_PENDING_REQUEST, QueueLinks)
                   : CONTAINING_RECORD(List->Flink, UMCB_PENDING_REQUEST, ChannelLinks);
}

// Takes the request from its serving thread and fails it, unless its data is being copied
// or its timer work is still to come.
BOOLEAN CancelRequest(PUMCB_REQUEST Request, NTSTATUS Status) {
    PUMCB_THREAD_CONTEXT held;
    if (!ChannelHoldRequest(Request, FALSE, &held)) return FALSE;
    BOOLEAN disarmed = ChannelDisarmTimer(Request);
    if (disarmed) ChannelFailRequest(Request, Status);
    ChannelUnholdRequest(held);
    return disarmed;
}

// Runs a callback with the thread's top-level IRP naming the request's queue.
template <typename Call>
auto WithTopLevelQueue(PUMCB_REQUEST Request, Call Callback) {
    PIRP saved = IoGetTopLevelIrp();
    IoSetTopLevelIrp((PIRP)Request->Queue);
    auto result = Callback();
    IoSetTopLevelIrp(saved);
    return result;
}

// A completed carrier's current location is past its own, and its values lie below that:
// found again from the IRP, since its DriverContext is its sender's.
PIO_STACK_LOCATION CompletedCarrierValues(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp) - 2; }

VOID FinishCarrier(PIRP Irp, PIO_STACK_LOCATION Values) {
    PKEVENT event = (PKEVENT)Values->Parameters.Others.Argument1;
    PUMCB_CARRIER_COMPLETION completion = (PUMCB_CARRIER_COMPLETION)Values->Parameters.Others.Argument2;
    PVOID context = Values->Parameters.Others.Argument3;
    if (Irp->UserIosb) *Irp->UserIosb = Irp->IoStatus;
    for (PMDL mdl = Irp->MdlAddress, next; mdl; mdl = next) {
        next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    Irp->MdlAddress = NULL;
    if (completion) completion(Irp, context);
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    if (!event && !completion) IoFreeIrp(Irp);
}

// A callback's completion under its channel's lock is finished by ChannelUnlock.
NTSTATUS CarrierCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    PUMCB_CHANNEL channel = ChannelGetTopLevelRequest();
    if (channel && ExIsResourceAcquiredExclusiveLite(&channel->Lock)) {
        InsertTailList(&channel->CompletedCarriers, &Irp->Tail.Overlay.ListEntry);
    } else {
        FinishCarrier(Irp, (PIO_STACK_LOCATION)Context);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

PUMCB_WAIT_BLOCK ChannelAllocateQueue() {
    PUMCB_WAIT_BLOCK queue = (PUMCB_WAIT_BLOCK)ExAllocateFromPagedLookasideList(&UmcbData.QueueLookaside);
    if (!queue) return NULL;
    PKEVENT event = (PKEVENT)ExAllocateFromNPagedLookasideList(&UmcbData.QueueEventLookaside);
    if (!event) {
        ExFreeToPagedLookasideList(&UmcbData.QueueLookaside, queue);
        return NULL;
    }
    RtlZeroMemory(queue, sizeof(*queue));
    queue->NodeTypeCode = VEXO_NTC_UMCB_WAIT_BLOCK;
    queue->NodeByteSize = sizeof(*queue);
    InitializeListHead(&queue->QueueLinks);
    InitializeListHead(&queue->InServiceList);
    InitializeListHead(&queue->PendingList);
    KeInitializeEvent(event, NotificationEvent, TRUE);
    queue->EmptyEvent = event;
    return queue;
}

VOID ChannelFreeQueue(PUMCB_WAIT_BLOCK Queue) {
    UnbindQueue(Queue, NULL);
    ExFreeToNPagedLookasideList(&UmcbData.QueueEventLookaside, Queue->EmptyEvent);
    ExFreeToPagedLookasideList(&UmcbData.QueueLookaside, Queue);
}

// A waiter counts itself and clears the event under the lock of the channel the queue is
// bound to, while the queue is not empty; the request that empties it then signals it. An
// unbound queue holds no request.
VOID ChannelWaitForEmptyQueue(PUMCB_WAIT_BLOCK Queue) {
    PUMCB_CHANNEL channel = ReferenceBoundChannel(Queue);
    if (!channel) return;
    ChannelLock(channel);
    BOOLEAN wait = Queue->Channel == channel && !QueueIsEmpty(Queue);
    if (wait) {
        InterlockedIncrement(&Queue->EmptyWaiters);
        KeClearEvent(Queue->EmptyEvent);
    }
    ChannelUnlock(channel);
    if (wait) {
        KeWaitForSingleObject(Queue->EmptyEvent, Executive, KernelMode, FALSE, NULL);
        InterlockedDecrement(&Queue->EmptyWaiters);
    }
    ChannelDereference(channel);
}

VOID ChannelFinishCarriers(PLIST_ENTRY Carriers) {
    for (PLIST_ENTRY entry = Carriers->Flink, next; entry != Carriers; entry = next) {
        next = entry->Flink;  // the carrier may be gone once finished
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        FinishCarrier(irp, CompletedCarrierValues(irp));
    }
}

// Two stack locations: the current one, whose completion routine is the carrier's own, and
// below it the three values that routine uses.
PIRP ChannelAllocateRequestIrp(PKEVENT Event, PUMCB_CARRIER_COMPLETION Completion, PVOID Context) {
    PIRP irp = IoAllocateIrp(2, FALSE);
    if (!irp) return NULL;
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION values = IoGetNextIrpStackLocation(irp);
    values->Parameters.Others.Argument1 = Event;
    values->Parameters.Others.Argument2 = (PVOID)Completion;
    values->Parameters.Others.Argument3 = Context;
    current->MajorFunction = 0;
    current->MinorFunction = 0;
    current->CompletionRoutine = CarrierCompletion;
    current->Context = values;
    current->Control = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
    return irp;
}

PUMCB_REQUEST ChannelCreateRequest(PEPROCESS Process, PETHREAD Thread, PACCESS_TOKEN Token, ULONG OwnTimeoutMs) {
    PUMCB_REQUEST request = (PUMCB_REQUEST)ExAllocateFromPagedLookasideList(&UmcbData.RequestLookaside);
    if (!request) return NULL;
    PUMCB_REQUEST_NONPAGED nonPaged =
        (PUMCB_REQUEST_NONPAGED)ExAllocateFromNPagedLookasideList(&UmcbData.RequestNonPagedLookaside);
    if (!nonPaged) {
        ExFreeToPagedLookasideList(&UmcbData.RequestLookaside, request);
        return NULL;
    }
    RtlZeroMemory(request, sizeof(*request));
    RtlZeroMemory(nonPaged, sizeof(*nonPaged));
    request->NodeTypeCode = VEXO_NTC_UMCB_REQUEST;
    request->NodeByteSize = sizeof(*request);
    request->NonPaged = nonPaged;
    nonPaged->Request = request;
    KeInitializeTimer(&nonPaged->Timer);
    KeInitializeDpc(&nonPaged->Dpc, ChannelTimeoutDpc, nonPaged);
    InitializeListHead(&request->ChannelLinks);
    InitializeListHead(&request->QueueLinks);
    ReplaceOriginator(request, Process, Thread, Token);
    request->OwnTimeout = OwnTimeoutMs ? -(LONGLONG)OwnTimeoutMs * 10000 : UMCB_INFINITE_TIMEOUT;
    return request;
}

// A request whose timer may still fire must not go: its time-out work would find it. Nor
// may one whose data its serving thread is copying.
VOID ChannelFreeRequest(PUMCB_REQUEST Request) {
    PUMCB_THREAD_CONTEXT serving = Request->ServingThread;
    BOOLEAN copying = serving && (serving->ExchangeState & UMCB_EXCHANGE_COPYING);
    if (copying || Request->TimerArmed || KeCancelTimer(&Request->NonPaged->Timer)) KeBugCheck(FILE_SYSTEM);
    PUMCB_WAIT_BLOCK queue = Request->Queue;
    if (Request->ListState == UmcbRequestPending) UnlinkPending(Request);
    if (Request->ListState == UmcbRequestInService) {
        RemoveEntryList(&Request->ChannelLinks);
        RemoveEntryList(&Request->QueueLinks);
    }
    if (queue && QueueIsEmpty(queue)) ReleaseEmptyWaiters(queue);
    if (serving && serving->CurrentRequest == Request) serving->CurrentRequest = NULL;
    // A queued request goes under its channel's lock: its memory and its originator's
    // references are let go once the lock is left.
    PUMCB_CHANNEL channel = queue ? queue->Channel : NULL;
    if (channel) {
        InsertTailList(&channel->FreedRequests, &Request->ChannelLinks);
        return;
    }
    ReleaseRequest(Request);
}

VOID ChannelReleaseFreedRequests(PLIST_ENTRY Freed) {
    while (!IsListEmpty(Freed)) {
        ReleaseRequest(CONTAINING_RECORD(RemoveHeadList(Freed), UMCB_PENDING_REQUEST, ChannelLinks));
    }
}

VOID ChannelFailRequest(PUMCB_REQUEST Request, NTSTATUS Status) {
    if (Request->Carrier) {
        ChannelCallError(Request, Status);
        Request->Carrier = NULL;
    }
    ChannelFreeRequest(Request);
}

NTSTATUS ChannelQueueRequest(PUMCB_REQUEST Request, PIRP Carrier, PVOID CallbackContext, PEPROCESS Process,
                             PETHREAD Thread, PACCESS_TOKEN Token, PUMCB_CHANNEL Channel, PUMCB_WAIT_BLOCK Queue,
                             BOOLEAN AtHead, BOOLEAN Concurrent, ULONG Mode, PUMCB_PREPARE_ROUTINE Prepare,
                             PUMCB_REPLY_ROUTINE Reply, PUMCB_ERROR_ROUTINE Error, PUMCB_TIMEOUT_ROUTINE Timeout) {
    if (!Request) {
        Request = ChannelCreateRequest(Process, Thread, Token, 0);
        if (!Request) return STATUS_INSUFFICIENT_RESOURCES;
    } else if (Process && Thread) {
        ReplaceOriginator(Request, Process, Thread, Token);
    }
    // A file record that outlived an earlier mount still names that mount's channel.
    if (Queue) UnbindQueue(Queue, Channel);

    ChannelLock(Channel);
    NTSTATUS status = STATUS_PENDING;
    PUMCB_WAIT_BLOCK queue = Queue ? Queue : Channel->DefaultQueue;
    if (Channel->Closing) {
        status = STATUS_ACCESS_DENIED;
    } else {
        if (queue->Blocked && IsListEmpty(&queue->InServiceList)) queue->Blocked = FALSE;
        if (queue->Blocked && ChannelIsTimedWhilePending(Mode)) status = STATUS_RETRY;
    }
    if (status != STATUS_PENDING) {
        ChannelFreeRequest(Request);
        ChannelUnlock(Channel);
        return status;
    }
    if (!queue->Channel) {
        ChannelAddRef(Channel);
        SetBinding(queue, Channel);
    }
    Request->Queue = queue;
    Request->Mode = Mode;
    Request->Exclusive = !Concurrent;
    Request->Prepare = Prepare;
    Request->Reply = Reply;
    Request->Error = Error;
    Request->TimeoutRoutine = Timeout;
    Request->Carrier = Carrier;
    Request->CallbackContext = CallbackContext;
    if (Carrier) IoMarkIrpPending(Carrier);
    LinkPending(Channel, Request, AtHead);
    PUMCB_THREAD_CONTEXT idle = ChannelTakeIdleThread(Channel);
    PUMCB_REQUEST handedOut = ChannelChooseHandOver(idle);
    // A request handed out at once is timed in service from now on: a timer for its wait
    // would only be cancelled again, under the timer lock twice.
    if (ChannelIsTimedWhilePending(Mode) && handedOut != Request) ChannelArmTimer(Request);
    PUMCB_THREAD_CONTEXT another = ChannelHandOver(idle, handedOut);
    ChannelUnlock(Channel);
    ChannelWakeThread(idle);
    ChannelWakeThread(another);
    return STATUS_PENDING;
}

NTSTATUS ChannelSendRequest(PUMCB_REQUEST Request, PIRP Carrier, PVOID CallbackContext, PEPROCESS Process,
                            PETHREAD Thread, PACCESS_TOKEN Token, PUMCB_CHANNEL Channel, PUMCB_WAIT_BLOCK Queue,
                            BOOLEAN Concurrent, ULONG Mode, PUMCB_PREPARE_ROUTINE Prepare, PUMCB_REPLY_ROUTINE Reply,
                            PUMCB_ERROR_ROUTINE Error) {
    return ChannelQueueRequest(Request, Carrier, CallbackContext, Process, Thread, Token, Channel, Queue, FALSE,
                               Concurrent, Mode, Prepare, Reply, Error, NULL);
}

// The oldest pending request when its queue lets it go; else the first pending request of
// another queue that may go.
PUMCB_REQUEST ChannelChooseRequest(PUMCB_CHANNEL Channel) {
    if (IsListEmpty(&Channel->PendingList)) return NULL;
    PUMCB_REQUEST oldest = FirstOf(&Channel->PendingList, FALSE);
    if (MayHandOut(oldest)) return oldest;
    for (PLIST_ENTRY entry = Channel->QueueList.Flink; entry != &Channel->QueueList; entry = entry->Flink) {
        PUMCB_WAIT_BLOCK queue = CONTAINING_RECORD(entry, UMCB_WAIT_BLOCK, QueueLinks);
        if (queue == oldest->Queue) continue;
        PUMCB_REQUEST first = FirstOf(&queue->PendingList, TRUE);
        if (MayHandOut(first)) return first;
    }
    return NULL;
}

VOID ChannelMoveToPending(PUMCB_REQUEST Request) {
    RemoveEntryList(&Request->ChannelLinks);
    RemoveEntryList(&Request->QueueLinks);
    LinkPending(Request->Queue->Channel, Request, TRUE);
}

VOID ChannelMoveToInService(PUMCB_REQUEST Request) {
    PUMCB_CHANNEL channel = Request->Queue->Channel;
    UnlinkPending(Request);
    InsertTailList(&channel->InServiceList, &Request->ChannelLinks);
    InsertTailList(&Request->Queue->InServiceList, &Request->QueueLinks);
    Request->ListState = UmcbRequestInService;
}

BOOLEAN ChannelCancelQueue(PUMCB_WAIT_BLOCK Queue, NTSTATUS Status) {
    while (!IsListEmpty(&Queue->InServiceList)) {
        if (!CancelRequest(FirstOf(&Queue->InServiceList, TRUE), Status)) return FALSE;
    }
    Queue->Blocked = FALSE;
    while (!IsListEmpty(&Queue->PendingList)) {
        if (!CancelRequest(FirstOf(&Queue->PendingList, TRUE), Status)) return FALSE;
    }
    ReleaseEmptyWaiters(Queue);
    return TRUE;
}

BOOLEAN ChannelCancelAll(PUMCB_CHANNEL Channel, NTSTATUS Status) {
    while (!IsListEmpty(&Channel->InServiceList)) {
        if (!ChannelCancelQueue(FirstOf(&Channel->InServiceList, FALSE)->Queue, Status)) return FALSE;
    }
    while (!IsListEmpty(&Channel->PendingList)) {
        if (!ChannelCancelQueue(FirstOf(&Channel->PendingList, FALSE)->Queue, Status)) return FALSE;
    }
    return TRUE;
}

NTSTATUS ChannelCallPrepare(PUMCB_REQUEST Request, PUMCB_DRIVER_RECORD Record) {
    return WithTopLevelQueue(
        Request, [&] { return Request->Prepare(Request->Carrier, Request->CallbackContext, &Request->State, Record); });
}

NTSTATUS ChannelCallReply(PUMCB_REQUEST Request, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    return WithTopLevelQueue(Request, [&] {
        return Request->Reply(Request->Carrier, Request->CallbackContext, &Request->State, Status, Record);
    });
}

VOID ChannelCallError(PUMCB_REQUEST Request, NTSTATUS Status) {
    WithTopLevelQueue(Request, [&] {
        Request->Error(Request->Carrier, Request->CallbackContext, Request->State, Status);
        return 0;
    });
}

VOID ChannelCallTimeout(PUMCB_REQUEST Request, PBOOLEAN Keep) {
    WithTopLevelQueue(Request, [&] {
        Request->TimeoutRoutine(Request->Carrier, Request->CallbackContext, &Request->State, Keep);
        return 0;
    });
}

PUMCB_CHANNEL ChannelGetTopLevelRequest() {
    PIRP top = IoGetTopLevelIrp();
    if ((ULONG_PTR)top <= (ULONG_PTR)FSRTL_MAX_TOP_LEVEL_IRP_FLAG) return NULL;
    if (NodeType(top) != VEXO_NTC_UMCB_WAIT_BLOCK) return NULL;
    return ((PUMCB_WAIT_BLOCK)top)->Channel;
}
