// Request time-outs: the timer rule, the DPC that hands an expired request to a worker, the
// time-out work that fails the queue, and the serving thread's re-arm.
//
// A request's timer runs for the shorter of its own and its channel's time-out (none when
// both are infinite). Once the timer has fired it cannot be cancelled, and the request may
// not go until its time-out work has run: that work clears the armed flag under the lock.
#include "chanp.h"

namespace {

// Relative times are negative and infinite is the most negative: the shorter is the larger.
LONGLONG ShorterTimeout(LONGLONG First, LONGLONG Second) { return First > Second ? First : Second; }

VOID SetTimer(PUMCB_REQUEST Request, LONGLONG Relative) {
    LARGE_INTEGER due;
    due.QuadPart = Relative;
    KeSetTimer(&Request->NonPaged->Timer, due, &Request->NonPaged->Dpc);
    Request->TimerArmed = TRUE;
}

VOID SignalWaiter(PUMCB_REQUEST Request) {
    if (!Request->WaiterEvent) return;
    KeSetEvent(Request->WaiterEvent, IO_NO_INCREMENT, FALSE);
    Request->WaiterEvent = NULL;
}

// A request whose data its serving thread is copying is left to that thread.
VOID TimeOutInService(PUMCB_REQUEST Request) {
    if (!ChannelDisarmTimer(Request)) return;  // its own work comes
    PUMCB_THREAD_CONTEXT held;
    if (ChannelHoldRequest(Request, TRUE, &held)) {
        ChannelExpireInService(Request);
        ChannelUnholdRequest(held);
    } else {
        Request->TimeoutDeferred = TRUE;
    }
    SignalWaiter(Request);
}

VOID TimeOutPending(PUMCB_REQUEST Request) {
    if (!ChannelDisarmTimer(Request)) return;
    SignalWaiter(Request);
    if (!Request->Carrier || !ChannelIsTimedWhilePending(Request->Mode)) return;
    ChannelCallError(Request, STATUS_RETRY);
    Request->Carrier = NULL;
    ChannelFreeRequest(Request);
}

template <typename Visit>
VOID ForEachRequest(PLIST_ENTRY List, Visit Action) {
    for (PLIST_ENTRY entry = List->Flink; entry != List;) {
        PUMCB_REQUEST request = CONTAINING_RECORD(entry, UMCB_PENDING_REQUEST, QueueLinks);
        entry = entry->Flink;
        Action(request);
    }
}

// The queue stays blocked until a reply to one of its requests arrives, or until a request
// is queued while nothing of it is in service. Once the armed flag is clear a close may free
// the request, its queue and the channel's last handle: the work's own reference keeps the
// channel until it has left the lock.
VOID TimeoutWork(PVOID Context) {
    PUMCB_REQUEST expired = ((PUMCB_REQUEST_NONPAGED)Context)->Request;
    PUMCB_WAIT_BLOCK queue = expired->Queue;
    PUMCB_CHANNEL channel = queue->Channel;  // bound while the timer could not be cancelled
    ChannelAddRef(channel);
    ChannelLock(channel);
    queue->Blocked = TRUE;
    expired->TimerArmed = FALSE;
    ForEachRequest(&queue->InServiceList, TimeOutInService);
    ForEachRequest(&queue->PendingList, TimeOutPending);
    ChannelUnlock(channel);
    ChannelDereference(channel);
}

}  // namespace

// The carrier is forgotten, so a later answer is dropped.
VOID ChannelExpireInService(PUMCB_REQUEST Request) {
    if (!Request->Carrier || !ChannelIsTimedInService(Request->Mode)) return;
    if (Request->TimeoutRoutine && !Request->TimeoutRoutineDone) {
        Request->TimeoutRoutineDone = TRUE;
        BOOLEAN keep = FALSE;
        ChannelCallTimeout(Request, &keep);
        if (!keep) Request->Carrier = NULL;
    } else {
        ChannelCallError(Request, STATUS_RETRY);
        Request->Carrier = NULL;
    }
}

VOID ChannelArmTimer(PUMCB_REQUEST Request) {
    LONGLONG due = ShorterTimeout(Request->OwnTimeout, Request->Queue->Channel->DefaultTimeout);
    if (due != UMCB_INFINITE_TIMEOUT) SetTimer(Request, due);
}

BOOLEAN ChannelDisarmTimer(PUMCB_REQUEST Request) {
    if (!Request->TimerArmed) return TRUE;
    if (!KeCancelTimer(&Request->NonPaged->Timer)) return FALSE;
    Request->TimerArmed = FALSE;
    return TRUE;
}

VOID ChannelTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    PUMCB_REQUEST_NONPAGED nonPaged = (PUMCB_REQUEST_NONPAGED)DeferredContext;
    ExInitializeWorkItem(&nonPaged->WorkItem, TimeoutWork, nonPaged);
    ExQueueWorkItem(&nonPaged->WorkItem, DelayedWorkQueue);
}

VOID ChannelWaitForTimeoutWork(PUMCB_CHANNEL Channel, PUMCB_REQUEST Request) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    Request->WaiterEvent = &done;
    ChannelUnlock(Channel);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    ChannelLock(Channel);
}

// Only a request whose time-out is the channel's may be re-armed; 0 milliseconds leaves it
// without a timer. The queue's other requests then wait without one too.
NTSTATUS ChannelResetTimeout(PUMCB_THREAD_CONTEXT Thread, PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength != sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    ULONG milliseconds = *(PULONG)Irp->AssociatedIrp.SystemBuffer;
    PUMCB_CHANNEL channel = Thread->Channel;
    ChannelLock(channel);
    PUMCB_REQUEST request = Thread->CurrentRequest;
    NTSTATUS status = STATUS_SUCCESS;
    if (channel->Closing || ChannelIsCleanedUp(Thread) || !request || !request->Carrier || !request->TimerArmed) {
        status = STATUS_CANCELLED;
    } else if (request->OwnTimeout != UMCB_INFINITE_TIMEOUT) {
        status = STATUS_ACCESS_DENIED;
    } else if (!KeCancelTimer(&request->NonPaged->Timer)) {
        status = STATUS_CANCELLED;
    }
    if (status == STATUS_SUCCESS) {
        request->TimerArmed = FALSE;
        if (milliseconds) SetTimer(request, -(LONGLONG)milliseconds * 10000);
        ForEachRequest(&request->Queue->PendingList, [](PUMCB_REQUEST Pending) {
            if (Pending->OwnTimeout == UMCB_INFINITE_TIMEOUT) ChannelDisarmTimer(Pending);
        });
    }
    ChannelUnlock(channel);
    return status;
}
