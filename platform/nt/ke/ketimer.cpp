// Timers: a list ordered by due time (interrupt time) under its own lock, expired by the
// machine's timer thread. An expiring timer is signalled, releases its waiters,
// queues its DPC and, when periodic, goes back on the list.
//
// Most timers are set and cancelled long before they come due (every request to a serving
// process is timed), each later than the last: so a new timer is placed from the list's end,
// and the timer thread is woken only for one due before the time it sleeps until, else a
// host wake-up would be on the way of every request.
//
// A timer's Inserted flag is set under the list's lock and read without it by a cancel: a
// cancel that finds it clear answers at once, since the timer is on no list and its expiry,
// if one ran, is done with it (clearing the flag is the expiry's last touch of the timer, and
// a periodic timer keeps it set while it goes back on the list). The expiry queues the
// timer's DPC after that last touch, still under the list's lock, since the DPC may free the
// timer's record; a DPC flush waits for an expiry under way, so a flush after a cancel that
// found the flag clear still waits for that DPC.
#include "ki.h"

#include <thread>

namespace {

// The due time (interrupt time) the timer thread sleeps until, or none: it looks at the list
// again whenever it wakes, so only a timer due before then needs to wake it.
constexpr ULONGLONG KiNoTimerDue = ~0ULL;

// The lock, the list head and the sleeper's due time share one cache line, which nothing else
// shares: every request's timer is set by its sender and cancelled by its serving thread, so
// the line moves between them, and read-mostly data beside it would move with it.
struct alignas(64) KI_TIMER_TABLE {
    std::mutex Lock;  // the list, and each timer's due time, period and DPC
    LIST_ENTRY List = {&List, &List};
    ULONGLONG ThreadDue = KiNoTimerDue;
    std::condition_variable Condition;
    BOOLEAN Stopping = FALSE;
    BOOLEAN Held = FALSE;
};
KI_TIMER_TABLE KiTimers;
std::thread KiTimerThread;

VOID KiMarkInserted(PKTIMER Timer, BOOLEAN Inserted) {
    __atomic_store_n(&Timer->Header.Inserted, Inserted, __ATOMIC_RELEASE);
}

ULONGLONG KiDueInterruptTime(LARGE_INTEGER DueTime) {
    if (DueTime.QuadPart < 0) return KiQueryInterruptTime() + (ULONGLONG)(-DueTime.QuadPart);
    LONGLONG interrupt = DueTime.QuadPart - KiBootSystemTime();
    return interrupt > 0 ? (ULONGLONG)interrupt : 0;
}

// After the timers due at the same time or earlier.
VOID KiInsertTimer(PKTIMER Timer) {
    PLIST_ENTRY entry = KiTimers.List.Blink;
    while (entry != &KiTimers.List &&
           CONTAINING_RECORD(entry, KTIMER, TimerListEntry)->DueTime.QuadPart > Timer->DueTime.QuadPart) {
        entry = entry->Blink;
    }
    InsertHeadList(entry, &Timer->TimerListEntry);  // after entry
    KiMarkInserted(Timer, TRUE);
    if ((ULONGLONG)Timer->DueTime.QuadPart >= KiTimers.ThreadDue) return;
    KiTimers.ThreadDue = (ULONGLONG)Timer->DueTime.QuadPart;
    KiTimers.Condition.notify_one();
}

VOID KiExpireTimer(PKTIMER Timer) {
    RemoveEntryList(&Timer->TimerListEntry);
    PKDPC dpc = Timer->Dpc;
    {
        // Held to the timer's last touch: a waiter it releases may end the timer's life (one
        // on its stack) as soon as it has the timer's wait lock.
        KI_WAIT_GUARD guard(Timer);
        Timer->Header.SignalState = 1;
        KiWaitTest(&Timer->Header, guard);
        if (Timer->Period) {
            ULONGLONG period = (ULONGLONG)Timer->Period * 10000;
            ULONGLONG now = KiQueryInterruptTime();
            Timer->DueTime.QuadPart += period;
            if (Timer->DueTime.QuadPart <= now) Timer->DueTime.QuadPart = now + period;
            KiInsertTimer(Timer);
        } else {
            KiMarkInserted(Timer, FALSE);
        }
    }
    if (dpc) {
        LARGE_INTEGER systemTime;
        KeQuerySystemTime(&systemTime);
        KeInsertQueueDpc(dpc, (PVOID)(ULONG_PTR)systemTime.LowPart, (PVOID)(ULONG_PTR)(ULONG)systemTime.HighPart);
    }
}

VOID KiTimerThreadRoutine() {
    std::unique_lock<std::mutex> guard(KiTimers.Lock);
    while (!KiTimers.Stopping) {
        if (KiTimers.Held || IsListEmpty(&KiTimers.List)) {
            KiTimers.ThreadDue = KiNoTimerDue;
            KiTimers.Condition.wait(guard);
            continue;
        }
        PKTIMER first = CONTAINING_RECORD(KiTimers.List.Flink, KTIMER, TimerListEntry);
        auto due = KiInterruptTimeToHost(first->DueTime.QuadPart);
        if (std::chrono::steady_clock::now() >= due) {
            KiExpireTimer(first);
        } else {
            KiTimers.ThreadDue = (ULONGLONG)first->DueTime.QuadPart;
            KiTimers.Condition.wait_until(guard, due);
        }
    }
}

}  // namespace

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    UCHAR type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    KiInitializeDispatcherHeader(&Timer->Header, type, sizeof(KTIMER) / sizeof(LONG), 0);
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = NULL;
    Timer->Period = 0;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    std::lock_guard<std::mutex> guard(KiTimers.Lock);
    BOOLEAN wasSet = Timer->Header.Inserted;
    if (wasSet) RemoveEntryList(&Timer->TimerListEntry);
    {
        KI_WAIT_GUARD waitGuard(Timer);
        Timer->Header.SignalState = 0;
    }
    Timer->Header.Absolute = DueTime.QuadPart >= 0;
    Timer->DueTime.QuadPart = KiDueInterruptTime(DueTime);
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    KiInsertTimer(Timer);
    return wasSet;
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    if (!__atomic_load_n(&Timer->Header.Inserted, __ATOMIC_ACQUIRE)) return FALSE;
    std::lock_guard<std::mutex> guard(KiTimers.Lock);
    BOOLEAN wasSet = Timer->Header.Inserted;
    if (wasSet) {
        RemoveEntryList(&Timer->TimerListEntry);
        KiMarkInserted(Timer, FALSE);
    }
    return wasSet;
}

VOID KiWaitForExpiringTimers() { std::lock_guard<std::mutex> guard(KiTimers.Lock); }

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    KI_WAIT_GUARD guard(Timer);
    return Timer->Header.SignalState != 0;
}

VOID KiStartTimerThread() {
    {
        std::lock_guard<std::mutex> guard(KiTimers.Lock);
        InitializeListHead(&KiTimers.List);
        KiTimers.Stopping = FALSE;
        KiTimers.Held = FALSE;
        KiTimers.ThreadDue = KiNoTimerDue;
    }
    KiTimerThread = std::thread(KiTimerThreadRoutine);
}

// Under the lock: an expiry under way is over, and none begins.
VOID KiHoldTimers() {
    std::lock_guard<std::mutex> guard(KiTimers.Lock);
    KiTimers.Held = TRUE;
}

// Timers still set belong to their owners' memory: the list is dropped, never walked.
VOID KiStopTimerThread() {
    if (!KiTimerThread.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(KiTimers.Lock);
        KiTimers.Stopping = TRUE;
        KiTimers.Condition.notify_one();
    }
    KiTimerThread.join();
    std::lock_guard<std::mutex> guard(KiTimers.Lock);
    InitializeListHead(&KiTimers.List);
}
