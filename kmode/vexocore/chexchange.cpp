// UMCB_IOCTL_EXCHANGE: a serving thread hands in the answer to its current request and takes
// the next request it may serve, waiting for one when there is none.
//
// The exchange block is captured once into kernel memory and only the copy is used: the
// serving process cannot change what the driver validated. Only the thread that attached a
// handle exchanges on it, one call at a time. A block or data buffer that cannot take a
// request fails the call itself: the requests stay for threads that can serve them. The
// answer is read into the driver's buffers before the channel lock is taken and the next
// request written into the thread's memory after it is left, so a call whose next request
// waits takes the lock once (see chanp.h and chcopy.cpp).
#include "chanp.h"

namespace {

constexpr LONGLONG UmcbHandOutRetry = -10LL;  // 1 us: another thread waits for the timer work

enum EXCHANGE_WAIT_RESULT { WaitChooseAgain, WaitAnswered, WaitHandedOver };

NTSTATUS CaptureBlock(PVOID InputBuffer, ULONG InputBufferLength, KPROCESSOR_MODE RequestorMode,
                      PUMCB_EXCHANGE_BLOCK* UserBlock, UMCB_EXCHANGE_BLOCK* Block) {
    if (InputBufferLength != sizeof(UMCB_EXCHANGE_BLOCK)) return STATUS_INVALID_PARAMETER;
    *UserBlock = (PUMCB_EXCHANGE_BLOCK)InputBuffer;
    try {
        if (RequestorMode == UserMode) ProbeForRead(*UserBlock, sizeof(UMCB_EXCHANGE_BLOCK), sizeof(ULONG));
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

// With the lock held: a timer that fired has its time-out work run first, which ends the
// request, or leaves the time-out to this call when it copies the request's data.
VOID SettleTimer(PUMCB_CHANNEL Channel, PUMCB_REQUEST Request) {
    if (!ChannelDisarmTimer(Request)) ChannelWaitForTimeoutWork(Channel, Request);
}

// With the lock left: the answer goes into the current request's buffers, unless the
// request lost its carrier before (the answer is dropped then). The call copies until the
// answer is in, not while it waits for the lock: a cancellation or time-out that comes
// before the call has the lock ends the request first.
NTSTATUS ReadAnswer(PUMCB_THREAD_CONTEXT Thread, const UMCB_EXCHANGE_BLOCK* Block, PBOOLEAN ContextsRead) {
    PUMCB_REQUEST request = Thread->CurrentRequest;
    NTSTATUS status = STATUS_SUCCESS;
    *ContextsRead = FALSE;
    if (request && request->Carrier) status = ChannelReadReply(Thread, Block, ContextsRead);
    ChannelReleaseThreadViews(Thread);
    ChannelStopCopying(Thread);
    return status;
}

// Answers the thread's current request, if it still has one, with what ReadAnswer made of
// the answer (lock held): a refused answer whose contexts were read reaches the reply
// callback with the refusal. A reply callback that asks for a continuation leaves the request
// in Next, one that asks for a second step in Step. STATUS_CANCELLED: the channel is closing,
// and its shutdown takes the request.
NTSTATUS AnswerCurrent(PUMCB_THREAD_CONTEXT Thread, const UMCB_EXCHANGE_BLOCK* Block, NTSTATUS Read,
                       BOOLEAN ContextsRead, PUMCB_REQUEST* Next, PUMCB_REQUEST* Step) {
    PUMCB_CHANNEL channel = Thread->Channel;
    PUMCB_REQUEST request = Thread->CurrentRequest;
    if (request) {
        request->Queue->Blocked = FALSE;
        SettleTimer(channel, request);
        request = Thread->CurrentRequest;  // a cancellation may have taken it meanwhile
    }
    // A time-out of its queue that met the answer being read came after the answer.
    if (request) request->TimeoutDeferred = FALSE;
    if (channel->Closing) return STATUS_CANCELLED;
    if (!request) return STATUS_SUCCESS;
    Detach(Thread, request);
    if (!request->Carrier) {  // failed before the answer came
        ChannelFreeRequest(request);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(Read) && !ContextsRead) {
        ChannelFailRequest(request, Read);
        return STATUS_SUCCESS;
    }
    NTSTATUS answered = NT_SUCCESS(Read) ? Win32ErrorToNtStatus(Block->ReplyStatus) : Read;
    NTSTATUS result = ChannelCallReply(request, answered, &Thread->Record);
    if (result == UMCB_CONTINUE) {
        *Next = request;
    } else if (result == UMCB_SECOND_STEP) {
        *Step = request;
    } else {
        ChannelFreeRequest(request);
    }
    return STATUS_SUCCESS;
}

// The reply's second step, with the lock left (held on entry and on return): the request is
// the thread's again and marked as copying, so whoever would fail or expire it meanwhile
// waits as for a copy of its data, and a time-out of its queue comes after the answer.
VOID RunSecondStep(PUMCB_THREAD_CONTEXT Thread, PUMCB_REQUEST Request) {
    PUMCB_CHANNEL channel = Thread->Channel;
    Thread->CurrentRequest = Request;
    Request->ServingThread = Thread;
    ChannelCopyAgain(Thread);
    ChannelUnlockInCall(channel);
    ChannelCallReply(Request, UMCB_SECOND_STEP, &Thread->Record);
    ChannelLock(channel);
    ChannelStopCopying(Thread);
    Request->Carrier = NULL;  // the step completed it
    Request->TimeoutDeferred = FALSE;
    Detach(Thread, Request);
    ChannelFreeRequest(Request);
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
    if (ChannelIsTimedWhilePending(Request->Mode)) ChannelArmTimer(Request);
}

// Makes the request the thread's, lets its prepare callback fill the record and arms its
// timer in service (lock held). A failure has freed the request. The request is written with
// the lock left, and a timed one gets none of its buffers as they are (NoUserAddresses), as
// it may be given up while the serving process still works on it.
NTSTATUS Serve(PUMCB_THREAD_CONTEXT Thread, PUMCB_REQUEST Request, PBOOLEAN NoUserAddresses) {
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
    BOOLEAN timed = Request->OwnTimeout != UMCB_INFINITE_TIMEOUT || channel->DefaultTimeout != UMCB_INFINITE_TIMEOUT;
    *NoUserAddresses = ChannelIsTimedInService(Request->Mode) && timed;
    if (ChannelIsTimedInService(Request->Mode)) ChannelArmTimer(Request);
    return STATUS_SUCCESS;
}

// A pending request whose timer fired cannot be handed out: its time-out work decides first.
// Any other request's pending timer is disarmed.
BOOLEAN AwaitsTimeoutWork(PUMCB_REQUEST Request) {
    return Request->ListState == UmcbRequestPending && !ChannelDisarmTimer(Request);
}

// The next request that may go, unless its time-out work is still to decide.
PUMCB_REQUEST ChooseDisarmed(PUMCB_CHANNEL Channel) {
    PUMCB_REQUEST request = ChannelChooseRequest(Channel);
    return request && !AwaitsTimeoutWork(request) ? request : NULL;
}

// What is left to do under the lock when writing the request did not end the call: a failed
// write or a time-out that met it. FALSE: the request failed, choose again. Otherwise Status
// is the call's answer; GivenBack: the thread's own memory went bad and the request is
// pending again.
BOOLEAN SettleWrite(PUMCB_THREAD_CONTEXT Thread, PUMCB_REQUEST Request, NTSTATUS Written, BOOLEAN ThreadFault,
                    PNTSTATUS Status, PBOOLEAN GivenBack) {
    PUMCB_CHANNEL channel = Thread->Channel;
    if (!NT_SUCCESS(Written)) SettleTimer(channel, Request);
    ChannelStopCopying(Thread);
    BOOLEAN timedOut = Request->TimeoutDeferred;
    Request->TimeoutDeferred = FALSE;
    if (ThreadFault) {
        GiveBack(Thread, Request, timedOut);
        *GivenBack = TRUE;
        *Status = STATUS_INVALID_USER_BUFFER;
        return TRUE;
    }
    if (!NT_SUCCESS(Written)) {
        Detach(Thread, Request);
        ChannelFailRequest(Request, Written);
        return FALSE;
    }
    *Status = STATUS_SUCCESS;
    if (channel->Closing) {
        *Status = STATUS_CANCELLED;
    } else if (timedOut) {  // its queue timed out while it was written: as for any request in service then
        ChannelExpireInService(Request);
    }
    return TRUE;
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

// Woken with a request its waker handed over, lock left: the call copies it unless a lock
// holder failed it, took its carrier or the thread's handle was cleaned up meanwhile. FALSE:
// the call does not copy, and the request, if the thread still has it, is to be given back.
BOOLEAN TakeHandedOver(PUMCB_THREAD_CONTEXT Thread) {
    ChannelCopyHandedOver(Thread);
    PUMCB_REQUEST request = Thread->CurrentRequest;
    if (request && request->Carrier && !ChannelIsCleanedUp(Thread)) return TRUE;
    ChannelStopCopying(Thread);
    return FALSE;
}

// With the lock held: a request handed over that the thread will not write goes back to the
// head of its queue, as if it had never been handed out (freed, when it lost its carrier).
VOID GiveBackHandedOver(PUMCB_THREAD_CONTEXT Thread) {
    PUMCB_REQUEST request = Thread->CurrentRequest;
    if (request) SettleTimer(Thread->Channel, request);
    request = Thread->CurrentRequest;  // its time-out work may have ended it meanwhile
    if (request) GiveBack(Thread, request, FALSE);
}

// Nothing to hand out: waits, with the lock left, for a request or the channel's end, and
// takes the lock again. On WaitAnswered, Status is the call's answer. On WaitHandedOver the
// waker made a request the thread's and the lock stays left: the call copies it.
EXCHANGE_WAIT_RESULT WaitForRequest(PUMCB_THREAD_CONTEXT Thread, PNTSTATUS Status) {
    PUMCB_CHANNEL channel = Thread->Channel;
    if (!TryEnterWaiting(channel)) {
        Thread->Refused = TRUE;
        *Status = STATUS_TOO_MANY_THREADS;
        return WaitAnswered;
    }
    InsertHeadList(&channel->IdleThreads, &Thread->IdleLinks);
    Thread->Idle = TRUE;
    ChannelUnlockInCall(channel);
    NTSTATUS wait = KeWaitForSingleObject(&Thread->WakeEvent, UserRequest, UserMode, FALSE, NULL);
    InterlockedDecrement(&channel->WaitingCount);
    // The flag is taken once, here or under the lock: a waker may hand a request over to a
    // thread whose wait ended otherwise, until the thread has the lock again.
    BOOLEAN handedOver = wait == STATUS_WAIT_0 && InterlockedExchange(&Thread->HandedOver, FALSE);
    if (handedOver && TakeHandedOver(Thread)) return WaitHandedOver;
    ChannelLock(channel);
    if (InterlockedExchange(&Thread->HandedOver, FALSE) || handedOver) GiveBackHandedOver(Thread);
    if (Thread->Idle) {  // woken by anything but a request
        RemoveEntryList(&Thread->IdleLinks);
        Thread->Idle = FALSE;
    }
    // Woken by a request or the channel's shutdown: the choice finds which.
    if (wait == STATUS_WAIT_0) return WaitChooseAgain;
    // Woken by anything else, such as its thread's end: the serving process is going.
    *Status = STATUS_CANCELLED;
    ChannelShutdown(channel, TRUE);
    return WaitAnswered;
}

// Another request may go too: a waiting thread takes it, woken once the lock is left.
PUMCB_THREAD_CONTEXT TakeForChoosable(PUMCB_CHANNEL Channel) {
    return ChannelChooseRequest(Channel) ? ChannelTakeIdleThread(Channel) : NULL;
}

// Serves the request the call chose: TRUE with the lock left and the call copying the
// request; FALSE with the lock held, to choose again. Another idle thread is woken, once the
// lock is left, when another request may go too.
BOOLEAN ServeChosen(PUMCB_THREAD_CONTEXT Thread, PUMCB_REQUEST Request, PBOOLEAN NoUserAddresses) {
    PUMCB_CHANNEL channel = Thread->Channel;
    if (AwaitsTimeoutWork(Request)) {
        if (!Request->WaiterEvent) {
            ChannelWaitForTimeoutWork(channel, Request);
        } else {
            ChannelUnlockInCall(channel);
            ChannelSleep(UmcbHandOutRetry);
            ChannelLock(channel);
        }
        return FALSE;
    }
    if (!NT_SUCCESS(Serve(Thread, Request, NoUserAddresses))) return FALSE;
    ChannelCopyAgain(Thread);
    PUMCB_THREAD_CONTEXT wake = TakeForChoosable(channel);
    ChannelUnlockInCall(channel);
    ChannelWakeThread(wake);
    return TRUE;
}

// Hands out Next, the next request that may go or the one a sender handed over, and ends
// the call: the lock is held on entry and left on return.
NTSTATUS HandOut(PUMCB_THREAD_CONTEXT Thread, PUMCB_REQUEST Next, const UMCB_EXCHANGE_BLOCK* Block,
                 PUMCB_EXCHANGE_BLOCK UserBlock, KPROCESSOR_MODE RequestorMode) {
    PUMCB_CHANNEL channel = Thread->Channel;
    PUMCB_THREAD_CONTEXT wake = NULL;
    NTSTATUS status;
    for (;;) {
        if (channel->Closing || ChannelIsCleanedUp(Thread)) {
            if (Next) ChannelFailRequest(Next, STATUS_CANCELLED);
            // A thread that lost its handle passes on a wake-up it may have taken.
            if (!channel->Closing) wake = TakeForChoosable(channel);
            status = STATUS_CANCELLED;
            break;
        }
        PUMCB_REQUEST request = Next ? Next : ChannelChooseRequest(channel);
        Next = NULL;
        BOOLEAN noUserAddresses = FALSE;
        if (request) {
            if (!ServeChosen(Thread, request, &noUserAddresses)) continue;
        } else {
            EXCHANGE_WAIT_RESULT waited = WaitForRequest(Thread, &status);
            if (waited == WaitAnswered) break;
            if (waited == WaitChooseAgain) continue;
            request = Thread->CurrentRequest;
            noUserAddresses = Thread->HandedOverNoUserAddresses;
        }
        status = ChannelWriteRequest(Thread, request, Block, UserBlock, RequestorMode, noUserAddresses);
        if (NT_SUCCESS(status) && ChannelEndCopyingCall(Thread)) return STATUS_SUCCESS;
        // The buffers passed the probe when the call began: failing it now, the thread's
        // process changed them meanwhile, and the request is not to blame.
        BOOLEAN threadFault = !NT_SUCCESS(status) && !NT_SUCCESS(ProbeThreadBuffers(Block, UserBlock, RequestorMode));
        ChannelLock(channel);
        BOOLEAN givenBack = FALSE;
        if (!SettleWrite(Thread, request, status, threadFault, &status, &givenBack)) continue;
        if (givenBack) wake = TakeForChoosable(channel);
        break;
    }
    ChannelUnlockInCall(channel);
    ChannelEndCall(Thread);
    ChannelWakeThread(wake);
    return status;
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

// The request is served as the thread's own choice would serve it, so the woken thread goes
// back to its process without the lock: one lock hold less per request, and the lock's
// memory stays with the senders.
PUMCB_REQUEST ChannelChooseHandOver(PUMCB_THREAD_CONTEXT Thread) {
    if (!Thread || ChannelIsCleanedUp(Thread)) return NULL;
    return ChooseDisarmed(Thread->Channel);
}

PUMCB_THREAD_CONTEXT ChannelHandOver(PUMCB_THREAD_CONTEXT Thread, PUMCB_REQUEST Request) {
    BOOLEAN noUserAddresses;
    if (!Request || !NT_SUCCESS(Serve(Thread, Request, &noUserAddresses))) return NULL;
    Thread->HandedOverNoUserAddresses = noUserAddresses;
    InterlockedExchange(&Thread->HandedOver, TRUE);
    return TakeForChoosable(Thread->Channel);
}

VOID ChannelWakeThread(PUMCB_THREAD_CONTEXT Thread) {
    if (!Thread) return;
    KeSetEvent(&Thread->WakeEvent, IO_NO_INCREMENT, FALSE);
    InterlockedDecrement(&Thread->Wakers);  // the last touch of the context
}

// Only the thread that attached the handle exchanges on it, one call at a time: the
// context holds one request's state.
NTSTATUS ChannelExchange(PUMCB_THREAD_CONTEXT Thread, PVOID InputBuffer, ULONG InputBufferLength,
                         KPROCESSOR_MODE RequestorMode) {
    if (Thread->ThreadId != PsGetCurrentThreadId()) return STATUS_INVALID_DEVICE_STATE;
    PUMCB_EXCHANGE_BLOCK userBlock;
    UMCB_EXCHANGE_BLOCK block;
    NTSTATUS status = CaptureBlock(InputBuffer, InputBufferLength, RequestorMode, &userBlock, &block);
    if (NT_SUCCESS(status)) status = ProbeThreadBuffers(&block, userBlock, RequestorMode);
    if (NT_SUCCESS(status)) status = ChannelBeginCall(Thread);
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN contextsRead;
    NTSTATUS read = ReadAnswer(Thread, &block, &contextsRead);
    PUMCB_CHANNEL channel = Thread->Channel;
    ChannelLock(channel);
    PUMCB_REQUEST next = NULL;
    PUMCB_REQUEST step = NULL;
    status = AnswerCurrent(Thread, &block, read, contextsRead, &next, &step);
    if (step) RunSecondStep(Thread, step);
    if (status != STATUS_CANCELLED) return HandOut(Thread, next, &block, userBlock, RequestorMode);
    ChannelUnlockInCall(channel);
    ChannelEndCall(Thread);
    return status;
}
