// Spin locks, IRQL and the per-thread regions.
#include "ketest.h"

using LockTest = MachineTest;

TEST_F(LockTest, SpinLockExcludesOtherThreadsAtDispatchLevel) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LONG counter = 0;
    std::atomic<bool> wrongIrql{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                KLOCK_QUEUE_HANDLE handle;
                KeAcquireInStackQueuedSpinLock(&lock, &handle);
                if (KeGetCurrentIrql() != DISPATCH_LEVEL) wrongIrql = true;
                // The read and the write are separate steps on a plain LONG, so two threads inside
                // the lock at once could lose an increment and leave the total below 4 * 20000 =
                // 80000.
                LONG seen = counter;
                counter = seen + 1;
                KeReleaseInStackQueuedSpinLock(&handle);
            }
            // Each release must put back the IRQL its acquire found, so after 20000 pairs the
            // thread is back at PASSIVE_LEVEL.
            if (KeGetCurrentIrql() != PASSIVE_LEVEL) wrongIrql = true;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_FALSE(wrongIrql);
}

TEST_F(LockTest, ReleasingASpinLockNotHeldAborts) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_DEATH(KeReleaseSpinLock(&lock, PASSIVE_LEVEL), "VERIFIER: release of spin lock");
}

TEST_F(LockTest, AcquiringASpinLockItAlreadyHoldsAborts) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    // The death runs in a child process, so this process still owns the lock and must release it
    // below.
    EXPECT_DEATH(KeAcquireSpinLockAtDpcLevel(&lock), "VERIFIER: spin lock .* acquired again by its owner");
    KeReleaseSpinLock(&lock, irql);
}

TEST_F(LockTest, LoweringIrqlAboveTheCurrentOneBugChecks) {
    // The thread is at PASSIVE_LEVEL (0), so lowering to DISPATCH_LEVEL (2) would in fact raise
    // it.
    EXPECT_DEATH(KeLowerIrql(DISPATCH_LEVEL), "STOP: 0x0000000A");
}

TEST_F(LockTest, RegionsAndIrqlDisableApcs) {
    EXPECT_FALSE(KeAreApcsDisabled());
    KeEnterCriticalRegion();
    EXPECT_TRUE(KeAreApcsDisabled());
    // A critical region holds off normal kernel APCs only; special ones still run, unlike in a
    // guarded region.
    EXPECT_FALSE(KeAreAllApcsDisabled());
    KeLeaveCriticalRegion();
    KeEnterGuardedRegion();
    EXPECT_TRUE(KeAreAllApcsDisabled());
    KeLeaveGuardedRegion();
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_TRUE(KeAreAllApcsDisabled());
    KeLowerIrql(old);
    EXPECT_FALSE(KeAreApcsDisabled());
    // The one critical region entered was already left above, so this leave has no matching enter.
    EXPECT_DEATH(KeLeaveCriticalRegion(), "VERIFIER: KeLeaveCriticalRegion");
}
