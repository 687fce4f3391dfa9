// Timers and DPCs on the machine's timer and DPC threads, on the scaled clock.
#include "ketest.h"

#include <mutex>

using TimerTest = FastClockTest;

namespace {

struct KT_DPC_RECORD {
    KEVENT Ran;
    std::atomic<int> Count{0};
    std::atomic<KIRQL> Irql{PASSIVE_LEVEL};
    std::atomic<bool> OnSystemThread{false};
};

VOID KtRecordDpc(PKDPC Dpc, PVOID Context, PVOID, PVOID) {
    KT_DPC_RECORD* record = (KT_DPC_RECORD*)Context;
    record->Irql = KeGetCurrentIrql();
    record->OnSystemThread = PsIsSystemThread(PsGetCurrentThread());
    record->Count++;
    KeSetEvent(&record->Ran, 0, FALSE);
}

struct KT_TIMER {
    KTIMER Timer;
    KDPC Dpc;
    KT_DPC_RECORD Record;

    explicit KT_TIMER(TIMER_TYPE Type = NotificationTimer) {
        KeInitializeTimerEx(&Timer, Type);
        KeInitializeDpc(&Dpc, KtRecordDpc, &Record);
        KeInitializeEvent(&Record.Ran, SynchronizationEvent, FALSE);
    }
};

}  // namespace

TEST_F(TimerTest, ExpiredTimerRunsItsDpcAndCannotBeCancelled) {
    KT_TIMER timer;
    EXPECT_FALSE(KeSetTimer(&timer.Timer, KtRelative(2000), &timer.Dpc));
    EXPECT_EQ(KtWait(&timer.Record.Ran, 60000), STATUS_SUCCESS);
    EXPECT_EQ(timer.Record.Irql, DISPATCH_LEVEL);
    EXPECT_TRUE(timer.Record.OnSystemThread);
    EXPECT_TRUE(KeReadStateTimer(&timer.Timer));
    EXPECT_EQ(KtWait(&timer.Timer, 0), STATUS_SUCCESS);
    EXPECT_FALSE(KeCancelTimer(&timer.Timer));
    KeFlushQueuedDpcs();
}

TEST_F(TimerTest, SettingASetTimerReportsItAndCancelKeepsTheDpcFromRunning) {
    KT_TIMER timer;
    EXPECT_FALSE(KeSetTimer(&timer.Timer, KtRelative(60000), &timer.Dpc));
    EXPECT_TRUE(KeSetTimer(&timer.Timer, KtRelative(60000), &timer.Dpc));
    EXPECT_TRUE(KeCancelTimer(&timer.Timer));
    EXPECT_FALSE(KeCancelTimer(&timer.Timer));
    EXPECT_EQ(KtWait(&timer.Record.Ran, 120000), STATUS_TIMEOUT);
    EXPECT_EQ(timer.Record.Count, 0);
}

TEST_F(TimerTest, PeriodicTimerFiresUntilCancelled) {
    KT_TIMER timer(SynchronizationTimer);
    KeSetTimerEx(&timer.Timer, KtRelative(1000), 1000, &timer.Dpc);
    for (int i = 0; i < 3; i++) EXPECT_EQ(KtWait(&timer.Record.Ran, 60000), STATUS_SUCCESS);
    EXPECT_TRUE(KeCancelTimer(&timer.Timer));  // a periodic timer stays set
    KeFlushQueuedDpcs();
    // A firing between the last wait and the cancel may have left the event set.
    KeClearEvent(&timer.Record.Ran);
    int count = timer.Record.Count;
    EXPECT_EQ(KtWait(&timer.Record.Ran, 5000), STATUS_TIMEOUT);
    EXPECT_GE(count, 3);
    EXPECT_EQ(timer.Record.Count, count);
}

TEST_F(TimerTest, AbsoluteDueTimeIsSystemTime) {
    KT_TIMER timer;
    LARGE_INTEGER due;
    KeQuerySystemTime(&due);
    due.QuadPart += 60000LL * 10000;  // far enough ahead that a busy host does not reach it first
    KeSetTimer(&timer.Timer, due, NULL);
    EXPECT_EQ(KtWait(&timer.Timer, 1000), STATUS_TIMEOUT);
    EXPECT_EQ(KtWait(&timer.Timer, 600000), STATUS_SUCCESS);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    EXPECT_GE(now.QuadPart, due.QuadPart);
}

// The timer thread sleeps until its first timer is due: a timer set to come due sooner wakes
// it, one set later does not need to, and a cancelled first timer leaves it sleeping until a
// time with nothing due. Each case sets its timers one after another, host milliseconds
// apart, and the short one must fire long before any other is due.
TEST_F(TimerTest, ATimerDueSoonerThanTheThreadSleepsForFiresOnTime) {
    struct CASE {
        const char* Name;
        LONGLONG FirstMs;  // machine time of the timer the thread first sleeps for
        BOOLEAN CancelFirst;
    };
    const CASE cases[] = {
        {"before a later timer", 600000, FALSE},
        {"after a later timer was cancelled", 600000, TRUE},
        {"before a cancelled timer as soon", 30000, TRUE},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.Name);
        KT_TIMER first, soon;
        KeSetTimer(&first.Timer, KtRelative(c.FirstMs), &first.Dpc);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the thread sleeps for it by now
        if (c.CancelFirst) {
            EXPECT_TRUE(KeCancelTimer(&first.Timer));
        }
        auto set = std::chrono::steady_clock::now();
        KeSetTimer(&soon.Timer, KtRelative(c.FirstMs / 100), &soon.Dpc);
        EXPECT_EQ(KtWait(&soon.Record.Ran, c.FirstMs / 2), STATUS_SUCCESS);
        EXPECT_LT(KtHostMilliseconds(set), (double)c.FirstMs / 2000);
        EXPECT_EQ(first.Record.Count, 0);
        KeCancelTimer(&first.Timer);
        KeFlushQueuedDpcs();
    }
}

// Timers set in any order expire in the order they are due, however late the timer thread
// comes to them.
TEST_F(TimerTest, TimersExpireInTheOrderTheyAreDue) {
    struct KT_ORDER {
        std::mutex Lock;
        std::vector<int> Fired;
    } order;
    struct KT_ORDERED_TIMER {
        KTIMER Timer;
        KDPC Dpc;
        KT_ORDER* Order;
        int Index;
    };
    const LONGLONG dueMs[] = {30000, 10000, 20000, 15000, 35000, 25000};
    constexpr int count = sizeof(dueMs) / sizeof(dueMs[0]);
    KT_ORDERED_TIMER timers[count];
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    for (int i = 0; i < count; i++) {
        timers[i].Order = &order;
        timers[i].Index = i;
        KeInitializeTimer(&timers[i].Timer);
        KeInitializeDpc(&timers[i].Dpc, [](PKDPC, PVOID Context, PVOID, PVOID) {
            auto timer = (KT_ORDERED_TIMER*)Context;
            std::lock_guard<std::mutex> guard(timer->Order->Lock);
            timer->Order->Fired.push_back(timer->Index);
        }, &timers[i]);
        LARGE_INTEGER due;
        due.QuadPart = now.QuadPart + dueMs[i] * 10000;
        KeSetTimer(&timers[i].Timer, due, &timers[i].Dpc);
    }
    for (KT_ORDERED_TIMER& timer : timers) EXPECT_EQ(KtWait(&timer.Timer, 600000), STATUS_SUCCESS);
    KeFlushQueuedDpcs();
    EXPECT_EQ(order.Fired, (std::vector<int>{1, 3, 2, 5, 0, 4}));
}

TEST_F(TimerTest, QueuedDpcIsQueuedOnceAndCanBeRemoved) {
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    // A DPC that holds the DPC thread until released, so the next ones stay queued.
    KDPC blocker;
    KeInitializeDpc(&blocker, [](PKDPC, PVOID Context, PVOID, PVOID) {
        while (KeReadStateEvent((PKEVENT)Context) == 0) std::this_thread::yield();
    }, &release);
    KT_TIMER first, second;
    EXPECT_TRUE(KeInsertQueueDpc(&blocker, NULL, NULL));
    EXPECT_TRUE(KeInsertQueueDpc(&first.Dpc, NULL, NULL));
    EXPECT_FALSE(KeInsertQueueDpc(&first.Dpc, NULL, NULL));
    EXPECT_TRUE(KeInsertQueueDpc(&second.Dpc, NULL, NULL));
    EXPECT_TRUE(KeRemoveQueueDpc(&second.Dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&second.Dpc));
    KeSetEvent(&release, 0, FALSE);
    KeFlushQueuedDpcs();
    EXPECT_EQ(first.Record.Count, 1);
    EXPECT_EQ(second.Record.Count, 0);
}

TEST_F(TimerTest, TimeQueriesAdvanceWithTheClockScale) {
    LARGE_INTEGER frequency, systemBefore, systemAfter, ticksBefore, ticksAfter;
    KeQuerySystemTime(&systemBefore);
    KeQueryTickCount(&ticksBefore);
    LARGE_INTEGER counterBefore = KeQueryPerformanceCounter(&frequency);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // 10 s of machine time
    LARGE_INTEGER counterAfter = KeQueryPerformanceCounter(NULL);
    KeQuerySystemTime(&systemAfter);
    KeQueryTickCount(&ticksAfter);
    EXPECT_GE(systemAfter.QuadPart - systemBefore.QuadPart, 10LL * 10000000);
    EXPECT_GE((counterAfter.QuadPart - counterBefore.QuadPart) / frequency.QuadPart, 10);
    EXPECT_GE((ticksAfter.QuadPart - ticksBefore.QuadPart) * KeQueryTimeIncrement(), 10ULL * 10000000);
}

// A cancel that meets the timer thread expiring the timer: a one-shot timer's cancel answers
// FALSE only once the expiry is done with it, so its owner may free it at once, and its DPC
// runs once; a periodic timer's cancel always finds it set and stops it. Each round cancels at
// the moment the timer is seen signalled or off its list (the expiry under way) or after a
// short spin,
// whichever comes first, and frees the timer as soon as the cancel returns.
TEST_F(TimerTest, ACancelMeetingTheExpiryAnswersWhatTheDpcDoes) {
    struct CASE {
        const char* Name;
        LONG PeriodMs;
    };
    const CASE cases[] = {{"one-shot", 0}, {"periodic", 1}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.Name);
        int expired = 0;
        for (int round = 0; round < 300; round++) {
            KDPC dpc;
            KT_DPC_RECORD record;
            KeInitializeDpc(&dpc, KtRecordDpc, &record);
            KeInitializeEvent(&record.Ran, SynchronizationEvent, FALSE);
            auto timer = std::make_unique<KTIMER>();
            KeInitializeTimer(timer.get());
            KeSetTimerEx(timer.get(), KtRelative(round % 20), c.PeriodMs, &dpc);
            // A periodic timer is watched through a few of its expiries.
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 30 + c.PeriodMs * 300);
            while (__atomic_load_n(&timer->Header.Inserted, __ATOMIC_ACQUIRE) &&
                   !__atomic_load_n(&timer->Header.SignalState, __ATOMIC_ACQUIRE) &&
                   std::chrono::steady_clock::now() < until) {
            }
            BOOLEAN wasSet = KeCancelTimer(timer.get());
            timer.reset();
            if (c.PeriodMs) {
                ASSERT_TRUE(wasSet);
                KeFlushQueuedDpcs();
                int count = record.Count;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a thousand periods
                KeFlushQueuedDpcs();
                ASSERT_EQ(record.Count, count);
                continue;
            }
            if (wasSet) {
                KeFlushQueuedDpcs();
                ASSERT_EQ(record.Count, 0);
            } else {
                expired++;
                ASSERT_EQ(KtWait(&record.Ran, KtTenHostSeconds), STATUS_SUCCESS);
                KeFlushQueuedDpcs();
                ASSERT_EQ(record.Count, 1);
            }
        }
        if (!c.PeriodMs) {
            EXPECT_GT(expired, 0);
        }
    }
}

// Threads setting and cancelling timers at once, as senders of requests do, each cancel racing
// the timer thread's expiries of other timers: a cancel that answers TRUE leaves its DPC
// unrun, one that answers FALSE found the timer expired, its DPC run once. Every other round
// also leaves a far timer set, so the thread mostly sleeps for one due long after the others,
// and a short one it missed would fire only then.
TEST_F(TimerTest, CancelsOfManyThreadsAgreeWithTheExpiries) {
    constexpr LONGLONG KtHostSecond = 1000000;  // machine milliseconds
    constexpr int threads = 8;
    constexpr int rounds = 300;
    std::atomic<int> wrong{0}, expired{0};
    std::vector<std::thread> setters;
    for (int t = 0; t < threads; t++) {
        setters.emplace_back([&, t] {
            KT_TIMER far;
            for (int round = 0; round < rounds; round++) {
                if (round % 2 == 0) KeSetTimer(&far.Timer, KtRelative(6000000), &far.Dpc);
                KT_TIMER timer;
                KeSetTimer(&timer.Timer, KtRelative((round + t) % 20), &timer.Dpc);
                KtSpinHostMicroseconds((round * 7 + t) % 30);
                if (KeCancelTimer(&timer.Timer)) {
                    KeFlushQueuedDpcs();
                    if (timer.Record.Count != 0) wrong++;
                    continue;
                }
                expired++;
                if (KtWait(&timer.Record.Ran, KtHostSecond) != STATUS_SUCCESS) wrong++;  // not the far one's
                KeFlushQueuedDpcs();
                if (timer.Record.Count != 1) wrong++;
            }
            KeCancelTimer(&far.Timer);
            KeFlushQueuedDpcs();
            if (far.Record.Count != 0) wrong++;
        });
    }
    for (std::thread& setter : setters) setter.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(expired, 0);
}

namespace {

// A timed request's record, as a driver keeps one: its timer and DPC inside it, freed by the
// DPC itself when the time runs out.
struct KT_SELF_FREEING {
    KTIMER Timer;
    KDPC Dpc;
    std::atomic<int>* Freed;
};

VOID KtFreeOwnRecord(PKDPC Dpc, PVOID Context, PVOID, PVOID) {
    KT_SELF_FREEING* record = (KT_SELF_FREEING*)Context;
    std::atomic<int>* freed = record->Freed;
    delete record;
    (*freed)++;
}

}  // namespace

// The expiry is done with a one-shot timer before its DPC may run, so a DPC that frees the
// timer's own record leaves nothing behind to touch (the sanitizers see any later touch).
TEST_F(TimerTest, ADpcMayFreeItsOwnTimersRecord) {
    std::atomic<int> freed{0};
    const int rounds = 300;
    for (int round = 0; round < rounds; round++) {
        KT_SELF_FREEING* record = new KT_SELF_FREEING;
        record->Freed = &freed;
        KeInitializeTimer(&record->Timer);
        KeInitializeDpc(&record->Dpc, KtFreeOwnRecord, record);
        KeSetTimer(&record->Timer, KtRelative(round % 3), &record->Dpc);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (freed < rounds && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    KeFlushQueuedDpcs();
    EXPECT_EQ(freed, rounds);
}
