// Fast mutexes, executive resources and the system worker queues, with real contention.
#include "machine_test.h"

#include <ntos.h>

#include <atomic>
#include <chrono>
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
