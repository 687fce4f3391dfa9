// Dispatcher objects and waits across real threads: events, semaphores, mutexes, WaitAny and
// WaitAll, time-outs on the scaled clock, and waits ended by thread termination.
#include "host_affinity.h"
#include "ketest.h"

#include <algorithm>
#include <functional>
#include <string>

using WaitTest = FastClockTest;

namespace {

// Threads blocked on one object; counts how many got through.
struct KT_WAITERS {
    std::atomic<int> Released{0};
    std::vector<std::thread> Threads;

    KT_WAITERS(PVOID Object, int Count) {
        for (int i = 0; i < Count; i++) {
            Threads.emplace_back([this, Object] {
                EXPECT_EQ(KeWaitForSingleObject(Object, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
                Released++;
            });
        }
    }
    ~KT_WAITERS() {
        for (std::thread& thread : Threads) thread.join();
    }
};

bool KtStaysAt(std::atomic<int>& Counter, int Value) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return Counter == Value;
}

}  // namespace

TEST_F(WaitTest, SynchronizationEventReleasesOneWaiterPerSet) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KT_WAITERS waiters(&event, 4);
    for (int released = 1; released <= 4; released++) {
        KeSetEvent(&event, 0, FALSE);
        EXPECT_TRUE(KtEventually([&] { return waiters.Released == released; }));
        EXPECT_TRUE(KtStaysAt(waiters.Released, released));
    }
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(WaitTest, NotificationEventReleasesAllAndPulseLeavesItReset) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    {
        KT_WAITERS waiters(&event, 3);
        ASSERT_TRUE(KtEventually([&] { return KtWaiterCount(&event.Header) == 3; }));
        KePulseEvent(&event, 0, FALSE);
        EXPECT_TRUE(KtEventually([&] { return waiters.Released == 3; }));
    }
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(KtWait(&event, 0), STATUS_TIMEOUT);
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1);
    EXPECT_EQ(KtWait(&event, 0), STATUS_SUCCESS);
    EXPECT_EQ(KtWait(&event, 0), STATUS_SUCCESS);
}

TEST_F(WaitTest, SemaphoreCountsWakeupsAndRaisesPastItsLimit) {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 2);
    KT_WAITERS waiters(&semaphore, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 0);
    EXPECT_TRUE(KtEventually([&] { return waiters.Released == 2; }));
    EXPECT_TRUE(KtStaysAt(waiters.Released, 2));

    KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
    EXPECT_TRUE(KtEventually([&] { return waiters.Released == 3; }));
    KeReleaseSemaphore(&semaphore, 0, 2, FALSE);
    try {
        KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
        ADD_FAILURE() << "no raise past the limit";
    } catch (const NT_RAISED_STATUS& raised) {
        EXPECT_EQ(raised.Status, STATUS_SEMAPHORE_LIMIT_EXCEEDED);
    }
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);
}

TEST_F(WaitTest, WaitAnyReportsTheSignalledObject) {
    KEVENT events[3];
    for (KEVENT& event : events) KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    PVOID objects[] = {&events[0], &events[1], &events[2]};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        KeSetEvent(&events[2], 0, FALSE);
    });
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL), STATUS_WAIT_0 + 2);
    setter.join();
    EXPECT_EQ(KeReadStateEvent(&events[2]), 0);  // the wait consumed it
}

// WaitAll takes nothing until it can take everything: the semaphore keeps its count while
// the event is not set.
TEST_F(WaitTest, WaitAllConsumesOnlyWhenEveryObjectIsSignalled) {
    KEVENT event;
    KSEMAPHORE semaphore;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KeInitializeSemaphore(&semaphore, 1, 10);
    PVOID objects[] = {&event, &semaphore};
    LARGE_INTEGER timeout = KtRelative(1000);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, NULL), STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);

    std::atomic<bool> done{false};
    std::thread waiter([&] {
        EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, NULL, NULL), STATUS_SUCCESS);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    KeSetEvent(&event, 0, FALSE);
    waiter.join();
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

namespace {

// Two threads pass a turn back and forth through two synchronization events, RoundTrips
// times. Returns how many round trips the main thread completed in turn.
int KtPingPong(int RoundTrips) {
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    std::atomic<int> turn{0};  // even: the first thread's, odd: the partner's
    std::thread partner([&] {
        for (int i = 0; i < RoundTrips; i++) {
            ASSERT_EQ(KtWait(&ping, KtTenHostSeconds), STATUS_SUCCESS);
            ASSERT_EQ(turn.fetch_add(1), 2 * i + 1);
            KeSetEvent(&pong, 0, FALSE);
        }
    });
    int done = 0;
    for (; done < RoundTrips; done++) {
        if (turn.fetch_add(1) != 2 * done) break;
        KeSetEvent(&ping, 0, FALSE);
        if (KtWait(&pong, KtTenHostSeconds) != STATUS_SUCCESS) break;
    }
    partner.join();
    EXPECT_EQ(turn, 2 * RoundTrips);
    EXPECT_EQ(KeReadStateEvent(&ping), 0);
    EXPECT_EQ(KeReadStateEvent(&pong), 0);
    return done;
}

}  // namespace

// Threads pass turns back and forth through synchronization events: a lost wake-up stalls a
// wait until its time-out fails the test, a doubled one lets a thread take a turn that is
// not its own. One pair alone, and pairs enough that the threads outnumber the processors
// four to one, so that waiters watching their gates hold every processor while the threads
// they wait for need one.
TEST_F(WaitTest, HandOffsThroughSynchronizationEventsAreNeitherLostNorDoubled) {
    const int processors = (int)std::max(1u, std::thread::hardware_concurrency());
    struct {
        int Pairs;
        int RoundTrips;
    } loads[] = {{1, 50000}, {2 * processors, 2000}};
    for (const auto& load : loads) {
        SCOPED_TRACE(std::to_string(load.Pairs) + " pairs");
        std::vector<std::thread> pairs;
        std::atomic<int> completed{0};
        for (int p = 0; p < load.Pairs; p++) pairs.emplace_back([&] { completed += KtPingPong(load.RoundTrips); });
        for (std::thread& pair : pairs) pair.join();
        EXPECT_EQ(completed, load.Pairs * load.RoundTrips);
    }
}

// A waiter watches its gate for 20 to 128 us, then marks it sleeping and sleeps on it: sets
// land at every moment of that, from the start of the watch to well into the sleep, each
// delay many times, by pairs that outnumber two processors four to one. A set lost between
// the watch and the sleep leaves the waiter to its time-out, which fails the test; one
// taken twice leaves the event set.
TEST_F(WaitTest, ASetLandingAsTheWaiterStopsWatchingAndSleepsIsNeverLost) {
    constexpr int Pairs = 4, DelayStepMicroseconds = 4, LongestDelayMicroseconds = 200, RoundsPerDelay = 8;
    constexpr int Rounds = (LongestDelayMicroseconds / DelayStepMicroseconds + 1) * RoundsPerDelay;
    std::vector<std::thread> threads;
    std::atomic<int> lost{0};
    for (int p = 0; p < Pairs; p++) {
        threads.emplace_back([&] {
            TestPinToProcessors(2);
            KEVENT event;
            KeInitializeEvent(&event, SynchronizationEvent, FALSE);
            std::atomic<int> waiting{0}, done{0};  // the waiter's round begun and ended; -1 lost
            std::thread waiter([&] {
                TestPinToProcessors(2);
                for (int round = 1; round <= Rounds; round++) {
                    waiting = round;
                    if (KtWait(&event, KtTenHostSeconds) != STATUS_SUCCESS) {
                        lost++;
                        done = -1;
                        return;
                    }
                    done = round;
                }
            });
            for (int round = 1; round <= Rounds && done >= 0; round++) {
                while (waiting != round) std::this_thread::yield();
                KtSpinHostMicroseconds((round - 1) / RoundsPerDelay * DelayStepMicroseconds);
                KeSetEvent(&event, 0, FALSE);
                while (done != round && done >= 0) std::this_thread::yield();
            }
            waiter.join();
            EXPECT_EQ(KeReadStateEvent(&event), 0);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(lost, 0);
}

// Threads take turns holding an object that admits one: each release lets exactly one
// waiter in, whether it was watching its gate, asleep, or just about to block.
TEST_F(WaitTest, ContendedObjectsAdmitOneWaiterPerRelease) {
    KEVENT event;
    KSEMAPHORE semaphore;
    KMUTEX mutex;
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    KeInitializeSemaphore(&semaphore, 1, 1);
    KeInitializeMutex(&mutex, 0);
    struct {
        const char* Name;
        PVOID Object;
        std::function<void()> Release;
    } cases[] = {
        {"synchronization event", &event, [&] { KeSetEvent(&event, 0, FALSE); }},
        {"semaphore of one", &semaphore, [&] { KeReleaseSemaphore(&semaphore, 0, 1, FALSE); }},
        {"mutex", &mutex, [&] { KeReleaseMutex(&mutex, FALSE); }},
    };
    constexpr int Threads = 4, Turns = 10000;
    for (auto& object : cases) {
        SCOPED_TRACE(object.Name);
        std::atomic<bool> held{false};
        std::atomic<int> turns{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; t++) {
            threads.emplace_back([&] {
                for (int i = 0; i < Turns; i++) {
                    ASSERT_EQ(KtWait(object.Object, KtTenHostSeconds), STATUS_SUCCESS);
                    EXPECT_FALSE(held.exchange(true));
                    turns++;
                    held = false;
                    object.Release();
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(turns, Threads * Turns);
    }
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

// A set racing a time-out of the same length: the wait that reports success took the
// event, the wait that timed out left it set; never both, never neither. The threads meet
// by spinning, so that each round starts them within a fraction of a microsecond.
TEST_F(WaitTest, ASetRacingATimeoutIsTakenOnlyByAWaitThatReportsIt) {
    constexpr int Rounds = 3000;
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> ready{-1}, started{-1}, set{-1};
    std::thread setter([&] {
        for (int i = 0; i < Rounds; i++) {
            ready = i;
            while (started < i) {
            }
            KtSpinHostMicroseconds(i % 30 + i % 4);
            KeSetEvent(&event, 0, FALSE);
            set = i;
        }
    });
    int timeouts = 0;
    for (int i = 0; i < Rounds; i++) {
        while (ready < i) {
        }
        started = i;
        LARGE_INTEGER timeout = KtRelative(i % 30);  // as many host microseconds
        NTSTATUS status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
        while (set < i) {
        }
        if (status == STATUS_TIMEOUT) {
            timeouts++;
            EXPECT_EQ(KeResetEvent(&event), 1);
        } else {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(KeReadStateEvent(&event), 0);
        }
    }
    setter.join();
    EXPECT_GT(timeouts, 0);
    EXPECT_LT(timeouts, Rounds);
}

TEST_F(WaitTest, TimeoutsFollowTheScaledClock) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    auto start = std::chrono::steady_clock::now();
    ULONGLONG before = KeQueryInterruptTime();
    EXPECT_EQ(KtWait(&event, 10000), STATUS_TIMEOUT);  // 10 s of machine time
    double host = KtHostMilliseconds(start);
    EXPECT_GE(KeQueryInterruptTime() - before, 10000ULL * 10000);
    EXPECT_GE(host, 9.0);
    EXPECT_LT(host, 1000.0);

    EXPECT_EQ(KtWait(&event, 0), STATUS_TIMEOUT);  // a poll
    LARGE_INTEGER past;
    KeQuerySystemTime(&past);
    past.QuadPart -= 10000;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
    LARGE_INTEGER soon;
    KeQuerySystemTime(&soon);
    soon.QuadPart += 5000LL * 10000;  // absolute: 5 s of machine time from now
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &soon), STATUS_TIMEOUT);
    EXPECT_LT(KtHostMilliseconds(start), 1000.0);

    LARGE_INTEGER delay = KtRelative(20000);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &delay), STATUS_SUCCESS);
    EXPECT_GE(KtHostMilliseconds(start), 19.0);
}

TEST_F(WaitTest, MutexIsRecursiveAndDisablesApcsWhileOwned) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_FALSE(KeAreApcsDisabled());
    EXPECT_EQ(KtWait(&mutex, 0), STATUS_SUCCESS);
    EXPECT_EQ(KtWait(&mutex, 0), STATUS_SUCCESS);
    EXPECT_TRUE(KeAreApcsDisabled());
    std::thread other([&] { EXPECT_EQ(KtWait(&mutex, 100), STATUS_TIMEOUT); });
    other.join();
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_TRUE(KeAreApcsDisabled());
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_FALSE(KeAreApcsDisabled());
    std::thread next([&] {
        EXPECT_EQ(KtWait(&mutex, 0), STATUS_SUCCESS);
        KeReleaseMutex(&mutex, FALSE);
    });
    next.join();
}

TEST_F(WaitTest, ReleasingAMutexOfAnotherThreadAborts) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KtWait(&mutex, 0), STATUS_SUCCESS);
    EXPECT_DEATH(std::thread([&] { KeReleaseMutex(&mutex, FALSE); }).join(), "VERIFIER: KeReleaseMutex");
    KeReleaseMutex(&mutex, FALSE);
}

TEST_F(WaitTest, WaitAtDispatchLevelWithATimeoutAborts) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(KtWait(&event, 0), STATUS_SUCCESS);  // a poll is allowed
    EXPECT_DEATH(KtWait(&event, 10), "VERIFIER: wait at IRQL 2");
    KeLowerIrql(old);
}

// A user-mode wait of a thread being terminated ends at once; a kernel-mode wait does not.
TEST_F(WaitTest, TerminatingAThreadEndsItsUserModeWait) {
    PEPROCESS process = CreateProcess();
    KEVENT never, kernelWaitDone;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KeInitializeEvent(&kernelWaitDone, NotificationEvent, FALSE);
    NTSTATUS userStatus = STATUS_PENDING, kernelStatus = STATUS_PENDING;
    PETHREAD user, kernel;
    ASSERT_EQ(PlatStartThreadInProcess(process, [&] {
        userStatus = KeWaitForSingleObject(&never, UserRequest, UserMode, FALSE, NULL);
    }, &user), STATUS_SUCCESS);
    ASSERT_EQ(PlatStartThreadInProcess(process, [&] {
        kernelStatus = KtWait(&never, 100);
        KeSetEvent(&kernelWaitDone, 0, FALSE);
    }, &kernel), STATUS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PlatTerminateThread(user);
    PlatTerminateThread(kernel);
    // Time-outs long enough for a loaded host: each is a fraction of a second at this scale.
    EXPECT_EQ(KtWait(user, 300000), STATUS_SUCCESS);
    EXPECT_EQ(userStatus, STATUS_THREAD_IS_TERMINATING);
    EXPECT_EQ(KtWait(&kernelWaitDone, 300000), STATUS_SUCCESS);
    EXPECT_EQ(kernelStatus, STATUS_TIMEOUT);
    EXPECT_EQ(KtWait(kernel, 300000), STATUS_SUCCESS);
    ObDereferenceObject(user);
    ObDereferenceObject(kernel);
}

TEST_F(WaitTest, BugCheckPrintsTheStopCodeAndAborts) {
    EXPECT_DEATH(KeBugCheckEx(FILE_SYSTEM, 1, 0x22, 3, 4),
                 "\\*\\*\\* STOP: 0x00000022 \\(0x0000000000000001, 0x0000000000000022, 0x0000000000000003, 0x0000000000000004\\)");
}

// Senders hand items to serving threads through a semaphore, each sender waiting for the
// answer to its item before it sends the next, as channel senders do. Releases go to the
// newest waiter first, so with one sender a single serving thread could take every item
// for ever; the oldest waiter's turn must come anyway. Every item is taken exactly once,
// and each serving thread is served several times, well before the host limit.
TEST_F(WaitTest, SemaphoreTurnsReachEveryWaiterWithNoneLostOrTakenTwice) {
    constexpr int ServingThreads = 6, TurnsEach = 3, MaximumItems = 1 << 20;
    for (int senders : {1, 4}) {
        SCOPED_TRACE(testing::Message() << senders << " senders");
        KSEMAPHORE requests;
        KeInitializeSemaphore(&requests, 0, MAXLONG);
        std::vector<KEVENT> answered(senders);
        for (KEVENT& event : answered) KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        std::mutex queueLock;
        std::vector<std::pair<int, int>> queue;  // item, sender; sender -1 ends a serving thread
        std::vector<std::atomic<UCHAR>> taken(MaximumItems);
        std::vector<std::atomic<int>> turns(ServingThreads);
        std::atomic<int> nextItem{0}, lost{0};

        std::vector<std::thread> serving;
        for (int s = 0; s < ServingThreads; s++) {
            serving.emplace_back([&, s] {
                for (;;) {
                    if (KtWait(&requests, KtTenHostSeconds) != STATUS_SUCCESS) {
                        lost++;
                        return;
                    }
                    std::pair<int, int> item;
                    {
                        std::lock_guard<std::mutex> guard(queueLock);
                        if (queue.empty()) {
                            lost++;  // a release with nothing behind it: a count served twice
                            continue;
                        }
                        item = queue.back();
                        queue.pop_back();
                    }
                    if (item.second < 0) return;
                    taken[item.first]++;
                    turns[s]++;
                    KeSetEvent(&answered[item.second], 0, FALSE);
                }
            });
        }
        auto everyoneServed = [&] {
            for (auto& count : turns) {
                if (count < TurnsEach) return false;
            }
            return true;
        };
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> sending;
        for (int sender = 0; sender < senders; sender++) {
            sending.emplace_back([&, sender] {
                while (!everyoneServed() && KtHostMilliseconds(start) < 10000) {
                    int item = nextItem++;
                    if (item >= MaximumItems) return;
                    {
                        std::lock_guard<std::mutex> guard(queueLock);
                        queue.push_back({item, sender});
                    }
                    KeReleaseSemaphore(&requests, 0, 1, FALSE);
                    if (KtWait(&answered[sender], KtTenHostSeconds) != STATUS_SUCCESS) {
                        lost++;
                        return;
                    }
                }
            });
        }
        for (std::thread& thread : sending) thread.join();
        {
            std::lock_guard<std::mutex> guard(queueLock);
            for (int s = 0; s < ServingThreads; s++) queue.push_back({0, -1});
        }
        KeReleaseSemaphore(&requests, 0, ServingThreads, FALSE);
        for (std::thread& thread : serving) thread.join();

        EXPECT_EQ(lost, 0);
        int sent = std::min(nextItem.load(), MaximumItems);
        for (int item = 0; item < sent; item++) ASSERT_EQ(taken[item], 1) << "item " << item;
        for (int s = 0; s < ServingThreads; s++) EXPECT_GE(turns[s], TurnsEach) << "serving thread " << s << " starved";
        EXPECT_EQ(KeReadStateSemaphore(&requests), 0);
    }
}

// A set wakes the sleeping waiters once the wait locks are left: more of them than one
// release notes at a time are all woken, by a set and by a pulse alike.
TEST_F(WaitTest, EverySleepingWaiterOfANotificationEventIsWoken) {
    constexpr int Sleepers = 40;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    struct {
        const char* Name;
        std::function<void()> Release;
    } cases[] = {
        {"set", [&] { KeSetEvent(&event, 0, FALSE); }},
        {"pulse", [&] { KePulseEvent(&event, 0, FALSE); }},
    };
    for (auto& release : cases) {
        SCOPED_TRACE(release.Name);
        KeClearEvent(&event);
        std::atomic<int> woken{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < Sleepers; i++) {
            threads.emplace_back([&] {
                if (KtWait(&event, KtTenHostSeconds) == STATUS_SUCCESS) woken++;
            });
        }
        ASSERT_TRUE(KtEventually([&] { return KtWaiterCount(&event.Header) == Sleepers; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past any watch of the gate
        release.Release();
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(woken, Sleepers);
    }
}

// A waiter asleep past its watch, whose thread ends the moment its wait returns, while a set
// races its time-out: the set is taken by a wait that reports it or left for the next, and
// a waker that wakes the thread after it has ended touches nothing of it (the sanitizers
// see that).
TEST_F(WaitTest, AWaiterWhoseThreadEndsAtOnceRacesASetAndItsTimeout) {
    constexpr int Rounds = 400;
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    int timeouts = 0, sets = 0;
    for (int i = 0; i < Rounds; i++) {
        std::atomic<bool> started{false};
        NTSTATUS status = STATUS_PENDING;
        std::thread waiter([&] {
            started = true;
            status = KtWait(&event, 30 + i % 60);  // as many host microseconds
        });
        while (!started) {
        }
        KtSpinHostMicroseconds(25 + i % 70);
        KeSetEvent(&event, 0, FALSE);
        waiter.join();
        if (status == STATUS_TIMEOUT) {
            timeouts++;
            EXPECT_EQ(KeResetEvent(&event), 1);
        } else {
            sets++;
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(KeReadStateEvent(&event), 0);
        }
    }
    EXPECT_GT(sets, 0);
}
