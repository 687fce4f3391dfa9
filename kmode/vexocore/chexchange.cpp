// UMCB_IOCTL_EXCHANGE: a serving thread hands in the answer to its current request and takes
// the next request it may serve, waiting for one when there is none.
//
// The exchange block is captured once into kernel memory and only the copy is used: the
// serving process cannot change what the driver validated. Only the thread that attached a
// handle exchanges on it, one call at a time. A block or data buffer that cannot take a
// request fails the call itself: the requests stay for threads that can serve them. The
// answer's and the next request's data are probed and copied with the channel lock left
// (see chanp.h).
#include "chanp.h"

namespace {

constexpr LONGLONG UmcbHandOutRetry = -10LL;  // 1 us: another thread waits for the timer work

enum EXCHANGE_WAIT_RESULT { WaitChooseAgain, WaitAnswered };

BOOLEAN IsTimedInService(ULONG Mode) { return Mode == UMCB_MODE_TIMED || Mode == UMCB_MODE_TIMED_IN_SERVICE; }

NTSTATUS CaptureBlock(PIRP Irp, PUMCB_EXCHANGE_BLOCK* UserBlock, UMCB_EXCHANGE_BLOCK* Block) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(UMCB_EXCHANGE_BLOCK))
        return STATUS_INVALID_PARAMETER;
    *UserBlock = (PUMCB_EXCHANGE_BLOCK)stack->Parameters.DeviceIoControl.Type3InputBuffer;
    try {
        if (Irp->RequestorMode == UserMode) ProbeForRead(*UserBlock, sizeof(UMCB_EXCHANGE_BLOCK), sizeof(ULONG));
        RtlCopyMemory(Block, *UserBlock, sizeof(UMCB_EXCHANGE_BLOCK));
    } catch (const NT_RAISED_STATUS&) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Whether the next request can be written where the thread asks for it: the block in place
// and its whole data buffer. Checked before anything is answered or handed out, so a thread
// whose memory cannot take a request fails its own call and takes none.
NTSTATUS ProbeThreadBuffers(const UMCB_EXCHANGE_BLOCK* Block, PUMCB_EXCHANGE_BLOCK UserBlock,
                            KPROCESSOR_MODE RequestorMode) {
    try {
        if (RequestorMode == UserMode) ProbeForWrite(UserBlock, sizeof(UMCB_EXCHANGE_BLOCK), sizeof(ULONG));
        ProbeForWrite((PVOID)(ULONG_PTR)Block->DataBufferAddress, Block->DataBufferSize, 1);
    } catch (const NT_RAISED_STATUS&) {
        return STATUS_INVALID_USER_BUFFER;
    }
    return STATUS_SUCCESS;
}

VOID Detach(PUMCB_THREAD_CONTEXT Thread, PUMCB_REQUEST Request) {
    Thread->CurrentRequest = NULL;
    Request->ServingThread = NULL;
}

// Runs Copy with the channel lock left; the request can be neither failed nor freed
// meanwhile. TimedOut, when given, learns whether its queue timed out during the copy.
template <typename Body>
NTSTATUS CopyUnlocked(PUMCB_CHANNEL Channel, PUMCB_REQUEST Request, PBOOLEAN TimedOut, Body Copy) {
    Request->Copying = TRUE;
    ChannelUnlock(Channel);
    NTSTATUS status = Copy();
    ChannelLock(Channel);
    Request->Copying = FALSE;
    if (TimedOut) *TimedOut = Request->TimeoutDeferred;
    Request->TimeoutDeferred = FALSE;
    return status;
}

// Answers the thread's current request (lock held). A reply callback that asks for a
// continuation leaves the request in Next. STATUS_CANCELLED: the channel closed meanwhile.
NTSTATUS AnswerCurrent(PUMCB_THREAD_CONTEXT Thread, const UMCB_EXCHANGE_BLOCK* Block, PUMCB_REQUEST* Next) {
    PUMCB_CHANNEL channel = Thread->Channel;
    PUMCB_REQUEST request = Thread->CurrentRequest;
    if (!request) return STATUS_SUCCESS;
    request->Queue->Blocked = FALSE;
    if (!ChannelDisarmTimer(request)) {
        ChannelWaitForTimeoutWork(channel, request);
        if (channel->Closing) return STATUS_CANCELLED;
        request = Thread->CurrentRequest;  // a cancellation may have taken it
        if (!request) return STATUS_SUCCESS;
    }
    Detach(Thread, request);
    if (!request->Carrier) {  // failed meanwhile: the answer is dropped
        ChannelFreeRequest(request);
        return STATUS_SUCCESS;
    }
    // A time-out of its queue that meets the answer being read came after the answer.
    NTSTATUS status = CopyUnlocked(channel, request, NULL, [&] { return ChannelReadReply(Thread, Block); });
    if (!NT_SUCCESS(status)) {
        ChannelFailRequest(request, status);
        return STATUS_SUCCESS;
    }
    NTSTATUS result = ChannelCallReply(request, Win32ErrorToNtStatus(Block->ReplyStatus), &Thread->Record);
    if (result == UMCB_CONTINUE) {
        *Next = request;
    } else {
        ChannelFreeRequest(request);
    }
    return STATUS_SUCCESS;
}

// A request its thread's memory could not take goes back to the head of its queue for
// another thread. A time-out of its queue while it was written met it in service: as for any
// request in service then, and one that has lost its carrier by it is freed.
VOID GiveBack(PUMCB_THREAD_CONTEXT Thread, PUMCB_REQUEST Request, BOOLEAN TimedOut) {
    Detach(Thread, Request);
    if (TimedOut) ChannelExpireInService(Request);
    if (!Request->Carrier) {
        ChannelFreeRequest(Request);
        return;
    }
    ChannelMoveToPending(Request);
    if (Request->Mode == UMCB_MODE_TIMED || Request->Mode == UMCB_MODE_TIMED_QUEUED) ChannelArmTimer(Request);
}

// Makes the request the thread's and writes it into the exchange block (lock held). A
// failure has freed the request, except STATUS_CANCELLED: the channel closed meanwhile and
// its shutdown takes the request; and except when GivenBack is set: the thread's own memory
// went bad, the request is pending again and the call fails with the status.
NTSTATUS Serve(PUMCB_THREAD_CONTEXT Thread, PUMCB_REQUEST Request, const UMCB_EXCHANGE_BLOCK* Block,
               PUMCB_EXCHANGE_BLOCK UserBlock, KPROCESSOR_MODE RequestorMode, PBOOLEAN GivenBack) {
    PUMCB_CHANNEL channel = Thread->Channel;
    if (Request->ListState == UmcbRequestPending) ChannelMoveToInService(Request);
    Thread->CurrentRequest = Request;
    Request->ServingThread = Thread;
    Thread->Refused = FALSE;  // serving again: its handle's cleanup closes the channel
    RtlZeroMemory(&Thread->Record, sizeof(Thread->Record));
    NTSTATUS status = ChannelCallPrepare(Request, &Thread->Record);
    if (!NT_SUCCESS(status)) {
        Detach(Thread, Request);
        ChannelFreeRequest(Request);
        return status;
    }
    // A timed request may be given up while the serving process still works on it, so none
    // of its buffers is handed over as they are.
    BOOLEAN timed = Request->OwnTimeout != UMCB_INFINITE_TIMEOUT || channel->DefaultTimeout != UMCB_INFINITE_TIMEOUT;
    BOOLEAN noUserAddresses = IsTimedInService(Request->Mode) && timed;
    BOOLEAN timedOut;
    BOOLEAN threadFault = FALSE;
    status = CopyUnlocked(channel, Request, &timedOut, [&] {
        NTSTATUS written = ChannelWriteRequest(Thread, Request, Block, UserBlock, RequestorMode, noUserAddresses);
        // The buffers passed the probe when the call began: failing it now, the thread's
        // process changed them meanwhile, and the request is not to blame.
        if (!NT_SUCCESS(written)) threadFault = !NT_SUCCESS(ProbeThreadBuffers(Block, UserBlock, RequestorMode));
        return written;
    });
    if (threadFault) {
        GiveBack(Thread, Request, timedOut);
        *GivenBack = TRUE;
        return STATUS_INVALID_USER_BUFFER;
    }
    if (!NT_SUCCESS(status)) {
        Detach(Thread, Request);
        ChannelFailRequest(Request, status);
        return status;
    }
    if (channel->Closing) return STATUS_CANCELLED;
    // Its queue timed out while it was written: as for any request in service then.
    if (timedOut) {
        ChannelExpireInService(Request);
    } else if (IsTimedInService(Request->Mode)) {
        ChannelArmTimer(Request);
    }
    return STATUS_SUCCESS;
}

BOOLEAN TryEnterWaiting(PUMCB_CHANNEL Channel) {
    LONG count = Channel->WaitingCount;
    for (;;) {
        if (count >= Channel->WaitingLimit) return FALSE;
        LONG seen = InterlockedCompareExchange(&Channel->WaitingCount, count + 1, count);
        if (seen == count) return TRUE;
        count = seen;
    }
}

// Nothing to hand out: waits, with the lock left, for a request or the channel's end, and
// takes the lock again. On WaitAnswered, Status is the call's answer.
EXCHANGE_WAIT_RESULT WaitForRequest(PUMCB_THREAD_CONTEXT Thread, PNTSTATUS Status) {
    PUMCB_CHANNEL channel = Thread->Channel;
    if (!TryEnterWaiting(channel)) {
        Thread->Refused = TRUE;
        *Status = STATUS_TOO_MANY_THREADS;
        return WaitAnswered;
    }
    InsertHeadList(&channel->IdleThreads, &Thread->IdleLinks);
    Thread->Idle = TRUE;
    ChannelUnlock(channel);
    NTSTATUS wait = KeWaitForMultipleObjects(2, Thread->WaitObjects, WaitAny, UserRequest, UserMode, FALSE, NULL, NULL);
    InterlockedDecrement(&channel->WaitingCount);
    ChannelLock(channel);
    if (Thread->Idle) {  // woken by anything but a request
        RemoveEntryList(&Thread->IdleLinks);
        Thread->Idle = FALSE;
    }
    if (wait == STATUS_WAIT_1) return WaitChooseAgain;
    *Status = STATUS_CANCELLED;
    // Woken by anything else than the closing event, such as its thread's end: the serving
    // process is going.
    if (wait != STATUS_WAIT_0) ChannelShutdown(channel, TRUE);
    return WaitAnswered;
}

// Another request may go too: a waiting thread takes it, woken once the lock is left.
PUMCB_THREAD_CONTEXT TakeForChoosable(PUMCB_CHANNEL Channel) {
    return ChannelChooseRequest(Channel) ? ChannelTakeIdleThread(Channel) : NULL;
}

// Hands out Next or the next request that may go (lock held on entry and on return). Wake
// is the idle thread to wake for another request once the lock is left.
NTSTATUS HandOut(PUMCB_THREAD_CONTEXT Thread, PUMCB_REQUEST Next, const UMCB_EXCHANGE_BLOCK* Block,
                 PUMCB_EXCHANGE_BLOCK UserBlock, KPROCESSOR_MODE RequestorMode, PUMCB_THREAD_CONTEXT* Wake) {
    PUMCB_CHANNEL channel = Thread->Channel;
    for (;;) {
        if (channel->Closing || Thread->CleanedUp) {
            if (Next) ChannelFailRequest(Next, STATUS_CANCELLED);
            // A thread that lost its handle passes on a wake-up it may have taken.
            if (!channel->Closing) *Wake = TakeForChoosable(channel);
            return STATUS_CANCELLED;
        }
        PUMCB_REQUEST request = Next ? Next : ChannelChooseRequest(channel);
        Next = NULL;
        if (!request) {
            NTSTATUS status;
            if (WaitForRequest(Thread, &status) == WaitAnswered) return status;
            continue;
        }
        if (request->ListState == UmcbRequestPending && !ChannelDisarmTimer(request)) {
            // Its time-out work decides first.
            if (!request->WaiterEvent) {
                ChannelWaitForTimeoutWork(channel, request);
            } else {
                ChannelUnlock(channel);
                ChannelSleep(UmcbHandOutRetry);
                ChannelLock(channel);
            }
            continue;
        }
        BOOLEAN givenBack = FALSE;
        NTSTATUS status = Serve(Thread, request, Block, UserBlock, RequestorMode, &givenBack);
        if (givenBack) {
            *Wake = TakeForChoosable(channel);
            return status;
        }
        if (!NT_SUCCESS(status)) continue;
        *Wake = TakeForChoosable(channel);
        return STATUS_SUCCESS;
    }
}

// Only the thread that attached the handle exchanges on it, one call at a time: the
// context holds one request's state.
NTSTATUS EnterExchange(PUMCB_THREAD_CONTEXT Thread) {
    if (Thread->Channel->Closing || Thread->CleanedUp) return STATUS_CANCELLED;
    if (Thread->Exchanging) return STATUS_INVALID_DEVICE_STATE;
    Thread->Exchanging = TRUE;
    return STATUS_SUCCESS;
}

// A handle cleaned up during the call left the thread's views to it.
VOID LeaveExchange(PUMCB_THREAD_CONTEXT Thread) {
    Thread->Exchanging = FALSE;
    if (Thread->CleanedUp) ChannelReleaseThreadViews(Thread);
}

}  // namespace

// The taken thread counts its waker until the wake is made: its context is freed only once
// no waker is left (chclose.cpp).
PUMCB_THREAD_CONTEXT ChannelTakeIdleThread(PUMCB_CHANNEL Channel) {
    if (IsListEmpty(&Channel->IdleThreads)) return NULL;
    PUMCB_THREAD_CONTEXT thread = CONTAINING_RECORD(Channel->IdleThreads.Flink, UMCB_THREAD_CONTEXT, IdleLinks);
    RemoveEntryList(&thread->IdleLinks);
    thread->Idle = FALSE;
    InterlockedIncrement(&thread->Wakers);
    return thread;
}

VOID ChannelWakeThread(PUMCB_THREAD_CONTEXT Thread) {
    if (!Thread) return;
    KeSetEvent(&Thread->WakeEvent, IO_NO_INCREMENT, FALSE);
    InterlockedDecrement(&Thread->Wakers);  // the last touch of the context
}

NTSTATUS ChannelExchange(PUMCB_THREAD_CONTEXT Thread, PIRP Irp) {
    if (Thread->ThreadId != PsGetCurrentThreadId()) return STATUS_INVALID_DEVICE_STATE;
    PUMCB_EXCHANGE_BLOCK userBlock;
    UMCB_EXCHANGE_BLOCK block;
    NTSTATUS status = CaptureBlock(Irp, &userBlock, &block);
    if (NT_SUCCESS(status)) status = ProbeThreadBuffers(&block, userBlock, Irp->RequestorMode);
    if (!NT_SUCCESS(status)) return status;
    PUMCB_CHANNEL channel = Thread->Channel;
    ChannelLock(channel);
    status = EnterExchange(Thread);
    if (!NT_SUCCESS(status)) {
        ChannelUnlock(channel);
        return status;
    }
    PUMCB_REQUEST next = NULL;
    PUMCB_THREAD_CONTEXT wake = NULL;
    status = AnswerCurrent(Thread, &block, &next);
    if (status != STATUS_CANCELLED) {
        ChannelReleaseThreadViews(Thread);
        status = HandOut(Thread, next, &block, userBlock, Irp->RequestorMode, &wake);
    }
    LeaveExchange(Thread);
    ChannelUnlock(channel);
    ChannelWakeThread(wake);
    return status;
}
