// Waiting for another thread's work on a block or a file to settle: a write-back landing, a
// fill ending, a file no longer busy. A waiter reads the settle count before it looks at what
// it waits for, and sleeps only while no settle came since; whoever settles something counts
// it and wakes the sleepers, each of which looks again. So a close that meets the flusher's
// write-back of its file goes on as soon as the data landed. A sleeper still looks again after
// the poll delay, for what no settle is announced of.
#include "mcachep.h"

namespace {

struct CACHE_SETTLE_WAITER {
    LIST_ENTRY Links;  // in CacheGlobal.SettleWaiters until a settle takes it
    KEVENT Settled;
    BOOLEAN Taken;
};

// Under the settle lock: the waiter leaves the list unless a settle took it, which then sets
// its event; TRUE when it was taken.
BOOLEAN LeaveSettleWaiters(CACHE_SETTLE_WAITER* Waiter) {
    KIRQL irql;
    KeAcquireSpinLock(&CacheGlobal.SettleLock, &irql);
    BOOLEAN taken = Waiter->Taken;
    if (!taken) RemoveEntryList(&Waiter->Links);
    KeReleaseSpinLock(&CacheGlobal.SettleLock, irql);
    return taken;
}

}  // namespace

// Read on every block looked up: no locked instruction, so the count's line is not taken
// from the processors that settle. What is looked at after it is read after it.
LONG CacheSettleCount() { return ReadAcquire(&CacheGlobal.SettleCount); }

VOID CacheWaitForSettle(LONG Seen) {
    CACHE_SETTLE_WAITER waiter;
    KeInitializeEvent(&waiter.Settled, NotificationEvent, FALSE);
    waiter.Taken = FALSE;
    // Counted before the count is looked at again: a settle counted after that look sees a
    // waiter, one counted before it is seen by the look.
    InterlockedIncrement(&CacheGlobal.SettleWaiterCount);
    KIRQL irql;
    KeAcquireSpinLock(&CacheGlobal.SettleLock, &irql);
    BOOLEAN settled = CacheGlobal.SettleCount != Seen;
    if (!settled) InsertTailList(&CacheGlobal.SettleWaiters, &waiter.Links);
    KeReleaseSpinLock(&CacheGlobal.SettleLock, irql);
    if (!settled) {
        LARGE_INTEGER poll;
        poll.QuadPart = CACHE_POLL_DELAY;
        NTSTATUS status = KeWaitForSingleObject(&waiter.Settled, Executive, KernelMode, FALSE, &poll);
        if (status == STATUS_TIMEOUT && LeaveSettleWaiters(&waiter)) {
            KeWaitForSingleObject(&waiter.Settled, Executive, KernelMode, FALSE, NULL);
        }
    }
    InterlockedDecrement(&CacheGlobal.SettleWaiterCount);
}

// A woken waiter may return at once and take its record with it: the next one is read first.
VOID CacheSettled() {
    InterlockedIncrement(&CacheGlobal.SettleCount);
    if (InterlockedCompareExchange(&CacheGlobal.SettleWaiterCount, 0, 0) == 0) return;
    LIST_ENTRY woken;
    InitializeListHead(&woken);
    KIRQL irql;
    KeAcquireSpinLock(&CacheGlobal.SettleLock, &irql);
    while (!IsListEmpty(&CacheGlobal.SettleWaiters)) {
        PLIST_ENTRY entry = RemoveHeadList(&CacheGlobal.SettleWaiters);
        CONTAINING_RECORD(entry, CACHE_SETTLE_WAITER, Links)->Taken = TRUE;
        InsertTailList(&woken, entry);
    }
    KeReleaseSpinLock(&CacheGlobal.SettleLock, irql);
    for (PLIST_ENTRY entry = woken.Flink; entry != &woken;) {
        PLIST_ENTRY next = entry->Flink;
        KeSetEvent(&CONTAINING_RECORD(entry, CACHE_SETTLE_WAITER, Links)->Settled, IO_NO_INCREMENT, FALSE);
        entry = next;
    }
}
