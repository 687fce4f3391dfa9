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

LIST_ENTRY KiTimerList = {&KiTimerList, &KiTimerList};
std::mutex KiTimerLock;  // the list, and each timer's due time, period and DPC
std::condition_variable KiTimerCondition;
std::thread KiTimerThread;
BOOLEAN KiTimerStopping = FALSE;
BOOLEAN KiTimersHeld = FALSE;
// The due time (interrupt time) the timer thread sleeps until, or none: it looks at the list
// again whenever it wakes, so only a timer due before then needs to wake it.
constexpr ULONGLONG KiNoTimerDue = ~0ULL;
ULONGLONG KiTimerThreadDue = KiNoTimerDue;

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
    PLIST_ENTRY entry = KiTimerList.Blink;
    while (entry != &KiTimerList &&
           CONTAINING_RECORD(entry, KTIMER, TimerListEntry)->DueTime.QuadPart > Timer->DueTime.QuadPart) {
        entry = entry->Blink;
    }
    InsertHeadList(entry, &Timer->TimerListEntry);  // after entry
    KiMarkInserted(Timer, TRUE);
    if ((ULONGLONG)Timer->DueTime.QuadPart >= KiTimerThreadDue) return;
    KiTimerThreadDue = (ULONGLONG)Timer->DueTime.QuadPart;
    KiTimerCondition.notify_one();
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
    std::unique_lock<std::mutex> guard(KiTimerLock);
    while (!KiTimerStopping) {
        if (KiTimersHeld || IsListEmpty(&KiTimerList)) {
            KiTimerThreadDue = KiNoTimerDue;
            KiTimerCondition.wait(guard);
            continue;
        }
        PKTIMER first = CONTAINING_RECORD(KiTimerList.Flink, KTIMER, TimerListEntry);
        auto due = KiInterruptTimeToHost(first->DueTime.QuadPart);
        if (std::chrono::steady_clock::now() >= due) {
            KiExpireTimer(first);
        } else {
            KiTimerThreadDue = (ULONGLONG)first->DueTime.QuadPart;
            KiTimerCondition.wait_until(guard, due);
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
    std::lock_guard<std::mutex> guard(KiTimerLock);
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
    std::lock_guard<std::mutex> guard(KiTimerLock);
    BOOLEAN wasSet = Timer->Header.Inserted;
    if (wasSet) {
        RemoveEntryList(&Timer->TimerListEntry);
        KiMarkInserted(Timer, FALSE);
    }
    return wasSet;
}

VOID KiWaitForExpiringTimers() { std::lock_guard<std::mutex> guard(KiTimerLock); }

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    KI_WAIT_GUARD guard(Timer);
    return Timer->Header.SignalState != 0;
}

VOID KiStartTimerThread() {
    {
        std::lock_guard<std::mutex> guard(KiTimerLock);
        InitializeListHead(&KiTimerList);
        KiTimerStopping = FALSE;
        KiTimersHeld = FALSE;
        KiTimerThreadDue = KiNoTimerDue;
    }
    KiTimerThread = std::thread(KiTimerThreadRoutine);
}

// Under the lock: an expiry under way is over, and none begins.
VOID KiHoldTimers() {
    std::lock_guard<std::mutex> guard(KiTimerLock);
    KiTimersHeld = TRUE;
}

// Timers still set belong to their owners' memory: the list is dropped, never walked.
VOID KiStopTimerThread() {
    if (!KiTimerThread.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(KiTimerLock);
        KiTimerStopping = TRUE;
        KiTimerCondition.notify_one();
    }
    KiTimerThread.join();
    std::lock_guard<std::mutex> guard(KiTimerLock);
    InitializeListHead(&KiTimerList);
}
