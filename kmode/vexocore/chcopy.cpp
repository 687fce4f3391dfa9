// A serving thread's exchange word: what lets its exchange call copy a request's data with
// the channel lock left, and the handle's cleanup leave the thread's views to that call.
//
// The call alone sets In call and Copying, and clears them; a lock holder alone sets Held
// and Wanted, and clears Held before it leaves the lock. Held and Copying exclude each
// other, so a request is never failed (its carrier completed, its buffers gone) while its
// data is copied, and no copy begins while a lock holder fails or expires it. Exactly one of
// a call and the cleanup gives the views back: whichever changes the word last.
#include "chanp.h"

namespace {

LONG ReadState(PUMCB_THREAD_CONTEXT Thread) { return InterlockedCompareExchange(&Thread->ExchangeState, 0, 0); }

BOOLEAN ReplaceState(PUMCB_THREAD_CONTEXT Thread, LONG Seen, LONG State) {
    return InterlockedCompareExchange(&Thread->ExchangeState, State, Seen) == Seen;
}

// The call ended, the handle had been cleaned up: its views were left to the call.
VOID EndedWith(PUMCB_THREAD_CONTEXT Thread, LONG Seen) {
    if (Seen & UMCB_EXCHANGE_CLEANED_UP) ChannelReleaseThreadViews(Thread);
}

// Sets Bits once no lock holder holds the word, unless it has one of Refused: returns the
// word as it was.
LONG SetUnheld(PUMCB_THREAD_CONTEXT Thread, LONG Bits, LONG Refused) {
    for (;;) {
        LONG seen = ReadState(Thread);
        if (seen & Refused) return seen;
        if (seen & UMCB_EXCHANGE_HELD) {
            // Its holder has the lock: once the lock is ours, the hold is over.
            ChannelLock(Thread->Channel);
            ChannelUnlock(Thread->Channel);
            continue;
        }
        if (ReplaceState(Thread, seen, seen | Bits)) return seen;
    }
}

}  // namespace

BOOLEAN ChannelIsCleanedUp(PUMCB_THREAD_CONTEXT Thread) { return (ReadState(Thread) & UMCB_EXCHANGE_CLEANED_UP) != 0; }

NTSTATUS ChannelBeginCall(PUMCB_THREAD_CONTEXT Thread) {
    LONG seen = SetUnheld(Thread, UMCB_EXCHANGE_IN_CALL | UMCB_EXCHANGE_COPYING,
                          UMCB_EXCHANGE_IN_CALL | UMCB_EXCHANGE_CLEANED_UP);
    if (seen & UMCB_EXCHANGE_IN_CALL) return STATUS_INVALID_DEVICE_STATE;
    if (seen & UMCB_EXCHANGE_CLEANED_UP) return STATUS_CANCELLED;
    return STATUS_SUCCESS;
}

VOID ChannelCopyAgain(PUMCB_THREAD_CONTEXT Thread) { InterlockedOr(&Thread->ExchangeState, UMCB_EXCHANGE_COPYING); }

VOID ChannelCopyHandedOver(PUMCB_THREAD_CONTEXT Thread) { SetUnheld(Thread, UMCB_EXCHANGE_COPYING, 0); }

VOID ChannelStopCopying(PUMCB_THREAD_CONTEXT Thread) {
    InterlockedAnd(&Thread->ExchangeState, ~(UMCB_EXCHANGE_COPYING | UMCB_EXCHANGE_WANTED));
}

BOOLEAN ChannelEndCopyingCall(PUMCB_THREAD_CONTEXT Thread) {
    for (;;) {
        LONG seen = ReadState(Thread);
        if (seen & UMCB_EXCHANGE_WANTED) return FALSE;
        if (ReplaceState(Thread, seen, seen & ~(UMCB_EXCHANGE_IN_CALL | UMCB_EXCHANGE_COPYING))) {
            EndedWith(Thread, seen);
            return TRUE;
        }
    }
}

VOID ChannelEndCall(PUMCB_THREAD_CONTEXT Thread) {
    LONG call = UMCB_EXCHANGE_IN_CALL | UMCB_EXCHANGE_COPYING | UMCB_EXCHANGE_WANTED;
    EndedWith(Thread, InterlockedAnd(&Thread->ExchangeState, ~call));
}

VOID ChannelCleanUpThread(PUMCB_THREAD_CONTEXT Thread) {
    LONG seen = InterlockedOr(&Thread->ExchangeState, UMCB_EXCHANGE_CLEANED_UP);
    if (!(seen & UMCB_EXCHANGE_IN_CALL)) ChannelReleaseThreadViews(Thread);
}

BOOLEAN ChannelHoldRequest(PUMCB_REQUEST Request, BOOLEAN Want, PUMCB_THREAD_CONTEXT* Held) {
    *Held = NULL;
    PUMCB_THREAD_CONTEXT thread = Request->ServingThread;
    if (!thread) return TRUE;
    for (;;) {
        LONG seen = ReadState(thread);
        if (seen & UMCB_EXCHANGE_COPYING) {
            if (!Want || ReplaceState(thread, seen, seen | UMCB_EXCHANGE_WANTED)) return FALSE;
            continue;
        }
        if (ReplaceState(thread, seen, seen | UMCB_EXCHANGE_HELD)) {
            *Held = thread;
            return TRUE;
        }
    }
}

VOID ChannelUnholdRequest(PUMCB_THREAD_CONTEXT Held) {
    if (Held) InterlockedAnd(&Held->ExchangeState, ~UMCB_EXCHANGE_HELD);
}
