// Fast mutexes, executive resources and the system worker queues, with real contention.
#include "host_affinity.h"
#include "machine_test.h"

#include <ntos.h>
#include <platform/fault.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {


template <typename Condition>
bool ExtEventually(Condition condition) {
    for (int i = 0; i < 1000 && !condition(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
}

// An ERESOURCE with a helper thread that acquires it on request.
struct EXT_RESOURCE {
    ERESOURCE Resource;
    EXT_RESOURCE() { ExInitializeResourceLite(&Resource); }
    ~EXT_RESOURCE() { ExDeleteResourceLite(&Resource); }
};

}  // namespace

using SyncTest = MachineTest;

TEST_F(SyncTest, FastMutexExcludesAndRaisesToApcLevel) {
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    LONG counter = 0;
    std::atomic<bool> wrongState{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; i++) {
                ExAcquireFastMutex(&mutex);
                if (KeGetCurrentIrql() != APC_LEVEL || !KeAreApcsDisabled()) wrongState = true;
                LONG seen = counter;
                if (i % 100 == 0) std::this_thread::yield();
                counter = seen + 1;
                ExReleaseFastMutex(&mutex);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter, 20000);
    EXPECT_FALSE(wrongState);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SyncTest, FastMutexTryFailsWhileHeldAndRecursionAborts) {
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    ExAcquireFastMutex(&mutex);
    std::thread([&] { EXPECT_FALSE(ExTryToAcquireFastMutex(&mutex)); }).join();
    EXPECT_DEATH(ExAcquireFastMutex(&mutex), "VERIFIER: fast mutex .* acquired again");
    ExReleaseFastMutex(&mutex);
    EXPECT_TRUE(ExTryToAcquireFastMutex(&mutex));
    ExReleaseFastMutex(&mutex);
}

TEST_F(SyncTest, ResourceIsRecursiveAndCountsPerThread) {
    EXT_RESOURCE r;
    KeEnterCriticalRegion();
    EXPECT_TRUE(ExAcquireResourceExclusiveLite(&r.Resource, TRUE));
    EXPECT_TRUE(ExAcquireResourceExclusiveLite(&r.Resource, TRUE));
    EXPECT_TRUE(ExAcquireResourceSharedLite(&r.Resource, TRUE));  // an exclusive owner's shared hold
    EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&r.Resource));
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(&r.Resource), 3u);
    std::thread([&] {
        EXPECT_FALSE(ExAcquireResourceSharedLite(&r.Resource, FALSE));
        EXPECT_FALSE(ExAcquireResourceExclusiveLite(&r.Resource, FALSE));
        EXPECT_EQ(ExIsResourceAcquiredSharedLite(&r.Resource), 0u);
    }).join();
    for (int i = 0; i < 3; i++) ExReleaseResourceLite(&r.Resource);
    EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&r.Resource));
    EXPECT_DEATH(ExReleaseResourceLite(&r.Resource), "VERIFIER: release of resource");
    KeLeaveCriticalRegion();
}

// A resource is deleted only when no other thread holds it or waits for it: deleted under
// a waiter and made again at the same address, it would leave that waiter asleep for good.
// Its own holder may delete it with the record it guards.
TEST_F(SyncTest, DeletingAResourceAnotherThreadHoldsOrWaitsForAborts) {
    struct {
        const char* Name;
        BOOLEAN HeldByDeleter;  // else by another thread
        BOOLEAN Shared;
        BOOLEAN Waiter;
        BOOLEAN Aborts;
    } cases[] = {
        {"held exclusive by the deleter", TRUE, FALSE, FALSE, FALSE},
        {"held shared by the deleter", TRUE, TRUE, FALSE, FALSE},
        {"held shared by another thread", FALSE, TRUE, FALSE, TRUE},
        {"held exclusive by another thread", FALSE, FALSE, FALSE, TRUE},
        {"held by the deleter with a waiter", TRUE, FALSE, TRUE, TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXT_RESOURCE r;
        auto acquire = [&](BOOLEAN Shared) {
            KeEnterCriticalRegion();
            Shared ? ExAcquireResourceSharedLite(&r.Resource, TRUE) : ExAcquireResourceExclusiveLite(&r.Resource, TRUE);
        };
        auto release = [&] { ExReleaseResourceAndLeaveCriticalRegion(&r.Resource); };
        std::atomic<bool> held{false}, done{false};
        std::thread holder, waiter;
        if (c.HeldByDeleter) {
            acquire(c.Shared);
        } else {
            holder = std::thread([&] {
                acquire(c.Shared);
                held = true;
                while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                release();
            });
            ASSERT_TRUE(ExtEventually([&] { return held.load(); }));
        }
        if (c.Waiter) {
            waiter = std::thread([&] {
                acquire(FALSE);
                release();
            });
            ASSERT_TRUE(ExtEventually([&] { return ExGetExclusiveWaiterCount(&r.Resource) == 1; }));
        }
        if (c.Aborts) {
            EXPECT_DEATH(ExDeleteResourceLite(&r.Resource), "VERIFIER: delete of resource .* another thread holds or waits");
            done = true;
            if (holder.joinable()) holder.join();
            if (c.HeldByDeleter) release();
            if (waiter.joinable()) waiter.join();
        } else {
            ExDeleteResourceLite(&r.Resource);
            KeLeaveCriticalRegion();
            ExInitializeResourceLite(&r.Resource);  // for the fixture's own delete
        }
    }
}

TEST_F(SyncTest, ResourceSharersRunTogetherAndExclusiveWaitsForThem) {
    EXT_RESOURCE r;
    std::atomic<int> sharers{0}, maximum{0};
    std::atomic<bool> exclusiveOverlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&, t] {
            KeEnterCriticalRegion();
            for (int i = 0; i < 300; i++) {
                if (t == 0) {
                    ExAcquireResourceExclusiveLite(&r.Resource, TRUE);
                    if (sharers != 0) exclusiveOverlap = true;
                } else {
                    ExAcquireResourceSharedLite(&r.Resource, TRUE);
                    int now = ++sharers;
                    for (int seen = maximum; now > seen && !maximum.compare_exchange_weak(seen, now);) {
                    }
                    std::this_thread::yield();
                    sharers--;
                }
                ExReleaseResourceLite(&r.Resource);
            }
            KeLeaveCriticalRegion();
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(exclusiveOverlap);
    EXPECT_GT(maximum, 1);
}

// Waiting sharers queue behind an exclusive owner; converting to shared lets them in while
// an exclusive waiter keeps waiting.
TEST_F(SyncTest, ResourceWaitersAndConversionToShared) {
    EXT_RESOURCE r;
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&r.Resource, TRUE);
    std::atomic<int> sharedIn{0};
    std::atomic<bool> exclusiveIn{false};
    std::vector<std::thread> sharers;
    for (int i = 0; i < 2; i++) {
        sharers.emplace_back([&] {
            KeEnterCriticalRegion();
            ExAcquireResourceSharedLite(&r.Resource, TRUE);
            sharedIn++;
            ExReleaseResourceLite(&r.Resource);
            KeLeaveCriticalRegion();
        });
    }
    EXPECT_TRUE(ExtEventually([&] { return ExGetSharedWaiterCount(&r.Resource) == 2; }));
    std::thread exclusive([&] {
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&r.Resource, TRUE);
        exclusiveIn = true;
        ExReleaseResourceLite(&r.Resource);
        KeLeaveCriticalRegion();
    });
    EXPECT_TRUE(ExtEventually([&] { return ExGetExclusiveWaiterCount(&r.Resource) == 1; }));
    ExConvertExclusiveToSharedLite(&r.Resource);
    EXPECT_TRUE(ExtEventually([&] { return sharedIn == 2; }));
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(&r.Resource), 1u);
    EXPECT_FALSE(exclusiveIn);
    ExReleaseResourceLite(&r.Resource);
    KeLeaveCriticalRegion();
    exclusive.join();
    for (std::thread& thread : sharers) thread.join();
    EXPECT_TRUE(exclusiveIn);
}

namespace {

// A lock under test through its acquire, non-waiting acquire and release, and whether a
// thread is queued on it.
struct EXT_LOCK {
    const char* Name;
    std::function<void()> Acquire;
    std::function<bool()> TryAcquire;
    std::function<void()> Release;
    std::function<bool()> HasWaiter;
};

std::vector<EXT_LOCK> ExtLocks(PFAST_MUTEX Mutex, PERESOURCE Resource) {
    ExInitializeFastMutex(Mutex);
    return {
        {"fast mutex", [=] { ExAcquireFastMutex(Mutex); }, [=] { return ExTryToAcquireFastMutex(Mutex) != FALSE; },
         [=] { ExReleaseFastMutex(Mutex); }, [=] { return Mutex->Count < 0; }},
        {"exclusive resource", [=] { ExEnterCriticalRegionAndAcquireResourceExclusive(Resource); },
         [=] {
             KeEnterCriticalRegion();
             if (ExAcquireResourceExclusiveLite(Resource, FALSE)) return true;
             KeLeaveCriticalRegion();
             return false;
         },
         [=] { ExReleaseResourceAndLeaveCriticalRegion(Resource); },
         [=] { return ExGetExclusiveWaiterCount(Resource) == 1; }},
    };
}

// Threads take turns at the lock until each has had TurnsEach or 10 s have passed.
VOID ExtContendLock(const EXT_LOCK& Lock, int Threads, int TurnsEach) {
    std::atomic<bool> held{false}, overlap{false};
    std::vector<std::atomic<int>> turns(Threads);
    std::atomic<int> done{0};
    auto start = std::chrono::steady_clock::now();
    auto expired = [&] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(10); };
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; t++) {
        threads.emplace_back([&, t] {
            // Everyone keeps the pressure on until the last thread has had its turns.
            while (done < Threads && !expired()) {
                Lock.Acquire();
                if (held.exchange(true)) overlap = true;
                for (int spin = 0; spin < 50; spin++) __builtin_ia32_pause();
                held = false;
                Lock.Release();
                if (++turns[t] == TurnsEach) done++;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(overlap);
    for (int t = 0; t < Threads; t++) EXPECT_GE(turns[t], TurnsEach) << "thread " << t << " starved";
}

}  // namespace

// Threads hammer one lock with short holds: never two owners, and every thread gets its
// turns (a woken waiter that keeps losing to running threads is handed the lock). With more
// threads than processors, holders are preempted while others watch the lock or queue on it,
// and no release may leave a queued thread asleep.
TEST_F(SyncTest, ContendedLocksExcludeAndServeEveryThread) {
    FAST_MUTEX mutex;
    EXT_RESOURCE r;
    const int processors = (int)std::max(1u, std::thread::hardware_concurrency());
    struct {
        int Threads;
        int TurnsEach;
    } loads[] = {{8, 200}, {4 * processors, 50}};
    for (const auto& load : loads) {
        for (const EXT_LOCK& lock : ExtLocks(&mutex, &r.Resource)) {
            SCOPED_TRACE(std::string(lock.Name) + ", threads " + std::to_string(load.Threads));
            ExtContendLock(lock, load.Threads, load.TurnsEach);
        }
    }
}

// A release leaves the lock free for the thread that runs, rather than owned by a waiter
// that still has to wake up: the releaser can take it straight back, and the waiter gets in
// later all the same.
TEST_F(SyncTest, AReleasedLockIsFreeForARunningThreadWhileItsWaiterSleeps) {
    FAST_MUTEX mutex;
    EXT_RESOURCE r;
    constexpr int Rounds = 20;
    for (const EXT_LOCK& lock : ExtLocks(&mutex, &r.Resource)) {
        SCOPED_TRACE(lock.Name);
        int retaken = 0;
        for (int round = 0; round < Rounds; round++) {
            lock.Acquire();
            std::atomic<bool> waiterIn{false};
            std::thread waiter([&] {
                lock.Acquire();
                waiterIn = true;
                lock.Release();
            });
            ASSERT_TRUE(ExtEventually([&] { return lock.HasWaiter(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // asleep by now
            lock.Release();
            if (lock.TryAcquire()) {
                retaken++;
                lock.Release();
            }
            waiter.join();
            EXPECT_TRUE(waiterIn);
        }
        EXPECT_GT(retaken, 0);
    }
}

// Users share a resource that the last of them deletes the moment it has released it,
// while the others may still be inside their own releases, and the next one is made at
// once, mostly at the same address. A release that touched the resource after the next
// owner could have it would write to freed or reused memory (the sanitizer sees it), and a
// wake-up lost to such a write would leave a user asleep until the watchdog ends the run.
// Eight users on two processors, so that releases are preempted halfway.
TEST_F(SyncTest, AResourceDeletedByItsLastUserAsItReleasesLeavesNoneAsleep) {
    struct EXT_SHARED_RESOURCE {
        ERESOURCE Resource;
        std::atomic<int> Users;  // an exclusive owner counts itself out while it holds it
    };
    constexpr int Users = 8, Generations = 3000;
    std::atomic<EXT_SHARED_RESOURCE*> live{nullptr};
    std::atomic<int> generation{0};
    auto make = [&] {
        auto* shared = new EXT_SHARED_RESOURCE;
        ExInitializeResourceLite(&shared->Resource);
        shared->Users = Users;
        live = shared;
    };
    make();
    std::atomic<int> exclusiveHolders{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < Users; t++) {
        threads.emplace_back([&, t] {
            TestPinToProcessors(2);
            KeEnterCriticalRegion();
            for (int g = 0; g < Generations; g++) {
                while (generation.load() != g) std::this_thread::yield();
                EXT_SHARED_RESOURCE* shared = live.load();
                BOOLEAN last;
                if ((t + g) % 4 != 0) {
                    ExAcquireResourceExclusiveLite(&shared->Resource, TRUE);
                    if (exclusiveHolders.fetch_add(1) != 0) overlap = true;
                    exclusiveHolders--;
                    last = --shared->Users == 0;
                    ExReleaseResourceLite(&shared->Resource);
                } else {
                    // Another sharer may hold it still: a sharer counts itself out once out.
                    ExAcquireResourceSharedLite(&shared->Resource, TRUE);
                    if (exclusiveHolders != 0) overlap = true;
                    ExReleaseResourceLite(&shared->Resource);
                    last = --shared->Users == 0;
                }
                if (!last) continue;
                ExDeleteResourceLite(&shared->Resource);
                delete shared;
                make();
                generation++;
            }
            KeLeaveCriticalRegion();
        });
    }
    // A user left asleep never comes back: end the run with what is known rather than hang.
    auto start = std::chrono::steady_clock::now();
    while (generation != Generations) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) {
            std::fprintf(stderr, "resource users asleep at generation %d of %d\n", generation.load(), Generations);
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(overlap);
    EXT_SHARED_RESOURCE* shared = live.load();
    ExDeleteResourceLite(&shared->Resource);
    delete shared;
}

TEST_F(SyncTest, WorkItemsRunOnSystemThreadsOfBothQueues) {
    struct ITEM {
        WORK_QUEUE_ITEM Item;
        KEVENT Done;
        BOOLEAN SystemThread;
        KIRQL Irql;
    } items[40];
    for (int i = 0; i < 40; i++) {
        KeInitializeEvent(&items[i].Done, NotificationEvent, FALSE);
        ExInitializeWorkItem(&items[i].Item, [](PVOID Context) {
            ITEM* item = (ITEM*)Context;
            item->SystemThread = PsIsSystemThread(PsGetCurrentThread()) && PsGetCurrentProcess() == PsInitialSystemProcess;
            item->Irql = KeGetCurrentIrql();
            KeSetEvent(&item->Done, 0, FALSE);
        }, &items[i]);
        ExQueueWorkItem(&items[i].Item, i % 2 ? DelayedWorkQueue : CriticalWorkQueue);
    }
    for (ITEM& item : items) {
        LARGE_INTEGER timeout = {.QuadPart = -10LL * 10000000};
        ASSERT_EQ(KeWaitForSingleObject(&item.Done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
        EXPECT_TRUE(item.SystemThread);
        EXPECT_EQ(item.Irql, PASSIVE_LEVEL);
    }
}

// A held queue runs nothing new while the other goes on; the release returns once all that
// was queued before it has run.
TEST_F(SyncTest, AHeldQueueRunsItsItemsOnlyOnceReleased) {
    static std::atomic<int> ran;
    ran = 0;
    static WORK_QUEUE_ITEM held[6];
    PlatHoldWorkQueue(DelayedWorkQueue);
    for (WORK_QUEUE_ITEM& item : held) {
        ExInitializeWorkItem(&item, [](PVOID) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ran++;
        }, NULL);
        ExQueueWorkItem(&item, DelayedWorkQueue);
    }
    KEVENT critical;
    KeInitializeEvent(&critical, NotificationEvent, FALSE);
    WORK_QUEUE_ITEM other;
    ExInitializeWorkItem(&other, [](PVOID Event) { KeSetEvent((PKEVENT)Event, 0, FALSE); }, &critical);
    ExQueueWorkItem(&other, CriticalWorkQueue);
    LARGE_INTEGER timeout = {.QuadPart = -10LL * 10000000};
    ASSERT_EQ(KeWaitForSingleObject(&critical, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ran, 0);
    PlatReleaseWorkQueue(DelayedWorkQueue);
    EXPECT_EQ(ran, 6);
}

// Shutdown drains the queues: an item still queued runs before the workers end.
TEST_F(SyncTest, ShutdownRunsQueuedWorkItems) {
    static std::atomic<int> ran;
    ran = 0;
    static WORK_QUEUE_ITEM items[8];
    for (WORK_QUEUE_ITEM& item : items) {
        ExInitializeWorkItem(&item, [](PVOID) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ran++;
        }, NULL);
        ExQueueWorkItem(&item, DelayedWorkQueue);
    }
    Reboot();
    EXPECT_EQ(ran, 8);
}
