// Dispatcher objects and waits across real threads: events, semaphores, mutexes, WaitAny and
// WaitAll, time-outs on the scaled clock, and waits ended by thread termination.
#include "ketest.h"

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
