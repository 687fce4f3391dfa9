// Races of waits across several objects, each object under its own wait lock: signals from
// many threads at once, time-outs and terminations ending the same waits, WaitAll waiters
// whose objects are signalled by different threads, and a mutex contended by threads that
// are terminated in the middle of their waits, and events on their owners' stacks reused the
// moment the owner's wait returns. Real threads throughout; every unit a signal makes is
// taken exactly once, and a wait that reports nothing took nothing.
#include "host_affinity.h"
#include "ketest.h"

#include <string.h>

#include <numeric>
#include <random>

using WaitRaceTest = FastClockTest;

namespace {

constexpr ULONG KtObjects = 4;

// Semaphores counted by how many units were released into each and taken out of each.
struct KT_COUNTED_SEMAPHORES {
    KSEMAPHORE Semaphores[KtObjects];
    std::atomic<long> Released[KtObjects] = {};
    std::atomic<long> Taken[KtObjects] = {};

    KT_COUNTED_SEMAPHORES() {
        for (KSEMAPHORE& semaphore : Semaphores) KeInitializeSemaphore(&semaphore, 0, MAXLONG);
    }
    VOID Release(ULONG Index) {
        Released[Index]++;
        KeReleaseSemaphore(&Semaphores[Index], 0, 1, FALSE);
    }
    // Notes a unit a wait that returned Status took; FALSE for any other status.
    long Outstanding() const {
        long outstanding = 0;
        for (ULONG i = 0; i < KtObjects; i++) outstanding += Released[i] - Taken[i];
        return outstanding;
    }
    BOOLEAN NoteTaken(NTSTATUS Status) {
        if (Status < STATUS_WAIT_0 || Status >= STATUS_WAIT_0 + (NTSTATUS)KtObjects) return FALSE;
        Taken[Status - STATUS_WAIT_0]++;
        return TRUE;
    }
};

NTSTATUS KtWaitAny(PVOID* Objects, ULONG Count, KPROCESSOR_MODE Mode, LONGLONG Milliseconds) {
    LARGE_INTEGER timeout = KtRelative(Milliseconds);
    return KeWaitForMultipleObjects(Count, Objects, WaitAny, Executive, Mode, FALSE, &timeout, NULL);
}

}  // namespace

// WaitAny over four semaphores and a stop event, signalled from many threads at once. Beside
// the waiters that wait until they are served, others give up after a few microseconds of
// host time, and user-mode waiters are terminated at random moments. A unit is taken by a wait
// that reports it or left for the next: the counts taken match the counts released, a
// waiter that waits long enough is served before its time-out (no wake-up lost), and every
// one of them is served several times (none starved). The threads outnumber the processors
// they share, so that each is preempted halfway through its wait.
TEST_F(WaitRaceTest, WaitAnyAcrossObjectsUnderSignalsTimeoutsAndTerminations) {
    constexpr int Sleepers = 6, Quitters = 4, Signallers = 4, Victims = 4, TurnsEach = 3, ReleasesEach = 20000;
    TestPinToProcessors(4);
    KT_COUNTED_SEMAPHORES units;
    KEVENT stop;
    KeInitializeEvent(&stop, NotificationEvent, FALSE);
    PVOID objects[KtObjects + 1];
    for (ULONG i = 0; i < KtObjects; i++) objects[i] = &units.Semaphores[i];
    objects[KtObjects] = &stop;
    std::atomic<int> lost{0}, stray{0};
    std::vector<std::atomic<int>> served(Sleepers);

    std::vector<std::thread> threads;
    for (int s = 0; s < Sleepers; s++) {
        threads.emplace_back([&, s] {
            for (;;) {
                NTSTATUS status = KtWaitAny(objects, KtObjects + 1, KernelMode, KtTenHostSeconds);
                if (status == STATUS_WAIT_0 + (NTSTATUS)KtObjects) return;
                if (units.NoteTaken(status)) {
                    served[s]++;
                } else {
                    lost++;  // a time-out: the units were there, or are coming, and never reached it
                    return;
                }
            }
        });
    }
    for (int q = 0; q < Quitters; q++) {
        threads.emplace_back([&, q] {
            std::minstd_rand random(q);
            for (;;) {
                // 0 to 20 host microseconds: time-outs that land in the middle of the hand-offs.
                NTSTATUS status = KtWaitAny(objects, KtObjects + 1, KernelMode, random() % 21);
                if (status == STATUS_WAIT_0 + (NTSTATUS)KtObjects) return;
                if (!units.NoteTaken(status) && status != STATUS_TIMEOUT) stray++;
            }
        });
    }

    // Terminated user-mode waiters: each round starts them and ends them at a random moment.
    PEPROCESS process = CreateProcess();
    std::atomic<bool> signalling{true};
    std::thread terminator([&] {
        std::minstd_rand random(99);
        while (signalling) {
            std::vector<PETHREAD> victims;
            for (int v = 0; v < Victims; v++) {
                PETHREAD victim;
                if (!NT_SUCCESS(PlatStartThreadInProcess(process, [&] {
                        for (;;) {
                            NTSTATUS status = KtWaitAny(objects, KtObjects, UserMode, KtTenHostSeconds);
                            if (status == STATUS_THREAD_IS_TERMINATING) return;
                            if (!units.NoteTaken(status)) {
                                stray++;
                                return;
                            }
                        }
                    }, &victim))) {
                    stray++;
                    continue;
                }
                victims.push_back(victim);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
            for (PETHREAD victim : victims) PlatTerminateThread(victim);
            for (PETHREAD victim : victims) {
                if (KtWait(victim, KtTenHostSeconds) != STATUS_SUCCESS) stray++;
                ObDereferenceObject(victim);
            }
        }
    });

    auto everyoneServed = [&] {
        return std::all_of(served.begin(), served.end(), [](const std::atomic<int>& n) { return n >= TurnsEach; });
    };
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> signallers;
    for (int g = 0; g < Signallers; g++) {
        signallers.emplace_back([&, g] {
            std::minstd_rand random(g + 1000);
            for (int i = 0; (i < ReleasesEach || !everyoneServed()) && KtHostMilliseconds(start) < 10000; i++) {
                // Units kept scarce, so that most waits block and are ended by a signal.
                while (units.Outstanding() > (long)KtObjects && KtHostMilliseconds(start) < 10000)
                    std::this_thread::yield();
                units.Release(random() % KtObjects);
            }
        });
    }
    for (std::thread& thread : signallers) thread.join();
    signalling = false;
    terminator.join();
    KeSetEvent(&stop, 0, FALSE);
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(lost, 0);
    EXPECT_EQ(stray, 0);
    for (int s = 0; s < Sleepers; s++) EXPECT_GE(served[s], TurnsEach) << "waiter " << s << " starved";
    // What no wait took is still counted in its semaphore.
    for (ULONG i = 0; i < KtObjects; i++) {
        EXPECT_EQ(units.Taken[i] + KeReadStateSemaphore(&units.Semaphores[i]), units.Released[i]) << "semaphore " << i;
    }
}

// WaitAll waiters over two semaphores: the first kept busy by threads that release it and
// threads that take it alone, the second released one unit at a time, each taken by a
// WaitAll before the next comes. So most WaitAlls are satisfied by a release of the second
// while the first changes under its own lock: a WaitAll takes one unit of each or none, and
// every unit is counted once, whichever locks the two addresses pick.
TEST_F(WaitRaceTest, WaitAllAcrossObjectsSignalledByDifferentThreadsTakesBothOrNone) {
    constexpr int AllWaiters = 4, AnyWaiters = 2, BusyReleasers = 2, ScarceReleases = 3000;
    TestPinToProcessors(4);
    KT_COUNTED_SEMAPHORES units;
    PVOID pair[2] = {&units.Semaphores[0], &units.Semaphores[1]};
    std::atomic<bool> done{false};
    std::atomic<long> both{0}, stray{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < AllWaiters; w++) {
        threads.emplace_back([&] {
            while (!done) {
                LARGE_INTEGER timeout = KtRelative(1000);  // a host millisecond
                NTSTATUS status = KeWaitForMultipleObjects(2, pair, WaitAll, Executive, KernelMode, FALSE, &timeout, NULL);
                if (status == STATUS_SUCCESS) {
                    both++;
                } else if (status != STATUS_TIMEOUT) {
                    stray++;
                }
            }
        });
    }
    for (int w = 0; w < AnyWaiters; w++) {
        threads.emplace_back([&, w] {
            std::minstd_rand random(w);
            while (!done) {
                NTSTATUS status = KtWaitAny(pair, 1, KernelMode, random() % 20);
                if (status == STATUS_WAIT_0) {
                    units.Taken[0]++;
                } else if (status != STATUS_TIMEOUT) {
                    stray++;
                }
            }
        });
    }
    for (int r = 0; r < BusyReleasers; r++) {
        threads.emplace_back([&] {
            while (!done) {
                if (KeReadStateSemaphore(&units.Semaphores[0]) < 8) units.Release(0);
            }
        });
    }
    // Fewer rounds on a slow host; the last unit has ten more seconds to be taken.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ScarceReleases && KtHostMilliseconds(start) < 10000; i++) {
        units.Release(1);
        while (KeReadStateSemaphore(&units.Semaphores[1]) != 0 && KtHostMilliseconds(start) < 20000)
            std::this_thread::yield();
    }
    EXPECT_EQ(KeReadStateSemaphore(&units.Semaphores[1]), 0) << "a unit of the second was never taken";
    done = true;
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(stray, 0);
    EXPECT_EQ(both + KeReadStateSemaphore(&units.Semaphores[1]), units.Released[1]);
    EXPECT_EQ(both + units.Taken[0] + KeReadStateSemaphore(&units.Semaphores[0]), units.Released[0]);
}

// A wait satisfied at the moment its time-out fires, across several objects: a wait that
// reports an object took it (a WaitAll took them all), a wait that timed out took none.
// The signaller and the waiter meet by spinning, so that each round starts them within a
// fraction of a microsecond, the signal landing on either side of the time-out.
TEST_F(WaitRaceTest, AWaitAcrossObjectsRacingItsTimeoutTakesOnlyWhatItReports) {
    struct RACE_CASE {
        const char* Name;
        WAIT_TYPE WaitType;
        ULONG Signalled;  // how many of the objects the signaller signals, the last of them
    };
    const RACE_CASE cases[] = {
        {"WaitAny, the last of three signalled", WaitAny, 1},
        {"WaitAll, two of two signalled", WaitAll, 2},
    };
    constexpr int Rounds = 2000;
    for (const RACE_CASE& c : cases) {
        SCOPED_TRACE(c.Name);
        KEVENT events[3];
        PVOID objects[3];
        ULONG count = c.WaitType == WaitAny ? 3 : 2;
        for (ULONG i = 0; i < count; i++) {
            KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
            objects[i] = &events[i];
        }
        std::atomic<int> round{-1}, ready{0};
        int satisfied = 0, timedOut = 0;
        std::thread signaller([&] {
            for (int r = 0; r < Rounds; r++) {
                while (ready.load() != r + 1) {
                }
                round = r;
                KtSpinHostMicroseconds(r % 10);
                for (ULONG i = count - c.Signalled; i < count; i++) KeSetEvent(&events[i], 0, FALSE);
            }
        });
        for (int r = 0; r < Rounds; r++) {
            ready = r + 1;
            while (round.load() != r) {
            }
            LARGE_INTEGER timeout = KtRelative(5);  // 5 host microseconds
            NTSTATUS status = KeWaitForMultipleObjects(count, objects, c.WaitType, Executive, KernelMode, FALSE, &timeout, NULL);
            // Wait until the round's signals are in, then see what the wait left.
            LARGE_INTEGER longer = KtRelative(KtTenHostSeconds);
            if (status == STATUS_TIMEOUT) {
                timedOut++;
                // Every signalled object is left for the next wait, whole.
                NTSTATUS rest = KeWaitForMultipleObjects(c.Signalled, &objects[count - c.Signalled], WaitAll, Executive,
                                                         KernelMode, FALSE, &longer, NULL);
                ASSERT_EQ(rest, STATUS_SUCCESS) << "round " << r;
            } else {
                satisfied++;
                NTSTATUS expected = c.WaitType == WaitAny ? STATUS_WAIT_0 + (NTSTATUS)(count - 1) : STATUS_SUCCESS;
                ASSERT_EQ(status, expected) << "round " << r;
            }
            for (ULONG i = 0; i < count; i++) ASSERT_EQ(KeReadStateEvent(&events[i]), 0) << "round " << r << " object " << i;
        }
        signaller.join();
        EXPECT_EQ(satisfied + timedOut, Rounds);
    }
}

// Threads of a program take turns owning a kernel mutex in user-mode waits while they are
// terminated at random moments: a wait that ended by the termination never made its thread
// the owner, one that reported the mutex did, and released it. Afterwards the mutex is
// free, whatever moment each termination landed at.
TEST_F(WaitRaceTest, AMutexContendedByThreadsTerminatedMidWaitIsLeftFree) {
    constexpr int Rounds = 30, Contenders = 4;
    TestPinToProcessors(2);
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    PEPROCESS process = CreateProcess();
    std::atomic<int> owners{0}, overlap{0}, stray{0};
    std::minstd_rand random(7);
    for (int r = 0; r < Rounds; r++) {
        std::vector<PETHREAD> contenders;
        for (int c = 0; c < Contenders; c++) {
            PETHREAD thread;
            ASSERT_EQ(PlatStartThreadInProcess(process, [&] {
                for (;;) {
                    NTSTATUS status = KeWaitForSingleObject(&mutex, UserRequest, UserMode, FALSE, NULL);
                    if (status == STATUS_THREAD_IS_TERMINATING) return;
                    if (status != STATUS_SUCCESS) {
                        stray++;
                        return;
                    }
                    if (owners++ != 0) overlap++;
                    KtSpinHostMicroseconds(1);
                    owners--;
                    KeReleaseMutex(&mutex, FALSE);
                }
            }, &thread), STATUS_SUCCESS);
            contenders.push_back(thread);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        for (PETHREAD thread : contenders) PlatTerminateThread(thread);
        for (PETHREAD thread : contenders) {
            ASSERT_EQ(KtWait(thread, KtTenHostSeconds), STATUS_SUCCESS);
            ObDereferenceObject(thread);
        }
        ASSERT_EQ(KeReadStateMutex(&mutex), 1) << "round " << r;
    }
    EXPECT_EQ(overlap, 0);
    EXPECT_EQ(stray, 0);
    // The main thread can still take it: nobody is left owning it.
    EXPECT_EQ(KtWait(&mutex, 0), STATUS_SUCCESS);
    KeReleaseMutex(&mutex, FALSE);
}

namespace {

// How many waits are linked on the object now.
ULONG KtWaitersOn(PKEVENT Event) {
    KI_WAIT_GUARD guard(Event);
    ULONG waiters = 0;
    for (PLIST_ENTRY entry = Event->Header.WaitListHead.Flink; entry != &Event->Header.WaitListHead;
         entry = entry->Flink)
        waiters++;
    return waiters;
}

}  // namespace

// An event on its owner's stack, waited on by the owner and others, may be reused by the
// owner as soon as its own wait returns, as on Windows: the signal that released them has
// left the event (a pulse resets it after releasing them) and has taken every waiter it
// released off its list, so no one touches the event any more. The owner overwrites the
// event at once and finds it untouched after the other waiters have returned.
TEST_F(WaitRaceTest, AnEventOnTheOwnersStackMayBeReusedAsSoonAsItsWaitReturns) {
    constexpr int Rounds = 2000;
    constexpr UCHAR Reused = 0xA5;
    const struct {
        const char* Name;
        ULONG Waiters;
        LONG (*Signal)(PRKEVENT, LONG, BOOLEAN);
    } cases[] = {
        {"a pulse releasing its owner", 1, KePulseEvent},
        {"a pulse releasing its owner and another", 2, KePulseEvent},
        {"a set releasing its owner and two others", 3, KeSetEvent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::atomic<PKEVENT> published{nullptr};
        std::atomic<int> round{0};
        std::atomic<int> signalled{0};
        std::atomic<ULONG> othersReturned{0};
        std::atomic<bool> stop{false};
        std::atomic<int> touched{0}, failed{0};
        std::vector<std::thread> others;
        for (ULONG i = 1; i < c.Waiters; i++) {
            others.emplace_back([&] {
                for (int seen = 0;;) {
                    while (round.load() == seen && !stop) std::this_thread::yield();
                    if (stop) return;
                    seen = round.load();
                    if (KeWaitForSingleObject(published.load(), Executive, KernelMode, FALSE, NULL) != STATUS_SUCCESS)
                        failed++;
                    othersReturned++;
                }
            });
        }
        std::thread signaller([&] {
            for (int seen = 0; seen < Rounds;) {
                while (round.load() == seen) std::this_thread::yield();
                seen = round.load();
                PKEVENT event = published.load();
                while (KtWaitersOn(event) < c.Waiters) std::this_thread::yield();
                c.Signal(event, IO_NO_INCREMENT, FALSE);
                signalled = seen;
            }
        });
        for (int r = 1; r <= Rounds; r++) {
            alignas(KEVENT) UCHAR storage[sizeof(KEVENT)];
            PKEVENT event = (PKEVENT)storage;
            KeInitializeEvent(event, NotificationEvent, FALSE);
            othersReturned = 0;
            published = event;
            round = r;
            if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, NULL) != STATUS_SUCCESS) failed++;
            memset(storage, Reused, sizeof(storage));
            while (othersReturned.load() < c.Waiters - 1 || signalled.load() != r) std::this_thread::yield();
            for (UCHAR byte : storage) {
                if (byte != Reused) {
                    touched++;
                    break;
                }
            }
        }
        stop = true;
        signaller.join();
        for (std::thread& other : others) other.join();
        EXPECT_EQ(touched, 0) << "rounds whose event was written after its owner's wait returned";
        EXPECT_EQ(failed, 0);
    }
}
