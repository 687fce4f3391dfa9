// Events and waits across threads: auto-reset and manual-reset events, names in
// \BaseNamedObjects, time-outs on the machine's fast clock, waits on several objects.
#include "k32test.h"

#include <atomic>
#include <thread>

namespace {

// The parameter and the result of one waiting thread. Tests preset Result to 0xffff, which is
// neither WAIT_OBJECT_0 nor WAIT_TIMEOUT, so a thread that never stored its result is noticed. The
// struct lives on the test's stack and must outlast the thread.
struct WAITER {
    HANDLE Event;
    DWORD Milliseconds;
    DWORD Result;
};

DWORD WINAPI WaitOnEvent(LPVOID Parameter) {
    WAITER* waiter = (WAITER*)Parameter;
    waiter->Result = WaitForSingleObject(waiter->Event, waiter->Milliseconds);
    return 0;
}

TEST_F(Kernel32Test, AnAutoResetEventReleasesOneWaiterPerSignal) {
    RunAsUser([] {
        HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
        ASSERT_NE(event, nullptr);
        WAITER waiters[2] = {{event, 30000, 0xffff}, {event, 30000, 0xffff}};
        HANDLE threads[2];
        for (int i = 0; i < 2; i++) threads[i] = CreateThread(NULL, 0, WaitOnEvent, &waiters[i], 0, NULL);
        // Gives both threads time to block before the one signal. Their 30000 ms time-out is much
        // longer than this pause, so neither should give up before the event is set.
        Sleep(2000);
        EXPECT_TRUE(SetEvent(event));
        EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, INFINITE), WAIT_OBJECT_0);
        // Each comparison counts as 0 or 1, so the sums say that one waiter got the signal and the
        // other timed out without saying which: the order in which waiters are released is not
        // fixed here.
        EXPECT_EQ((waiters[0].Result == WAIT_OBJECT_0) + (waiters[1].Result == WAIT_OBJECT_0), 1);
        EXPECT_EQ((waiters[0].Result == WAIT_TIMEOUT) + (waiters[1].Result == WAIT_TIMEOUT), 1);
        EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);  // the signal was consumed
        for (HANDLE thread : threads) CloseHandle(thread);
        CloseHandle(event);
    });
}

TEST_F(Kernel32Test, AManualResetEventReleasesEveryWaiterAndStaysSignalled) {
    RunAsUser([] {
        HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
        WAITER waiters[3] = {{event, INFINITE, 0xffff}, {event, INFINITE, 0xffff}, {event, INFINITE, 0xffff}};
        HANDLE threads[3];
        for (int i = 0; i < 3; i++) threads[i] = CreateThread(NULL, 0, WaitOnEvent, &waiters[i], 0, NULL);
        // No pause is needed before this signal. A manual-reset event stays set, so a thread that
        // starts waiting late passes as well.
        EXPECT_TRUE(SetEvent(event));
        // The bounded wait turns a lost wake-up into a failed expectation, where the waiters' own
        // INFINITE time-outs would let the test hang.
        EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, 60000), WAIT_OBJECT_0);
        for (const WAITER& waiter : waiters) EXPECT_EQ(waiter.Result, WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ResetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);
        for (HANDLE thread : threads) CloseHandle(thread);
        CloseHandle(event);
    });
}

TEST_F(Kernel32Test, TimeOutsRunOnTheMachinesClock) {
    RunAsUser([] {
        HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
        DWORD result = 0;
        // Ten machine seconds at a hundred times the speed: a tenth of a second.
        double waited = K32TestElapsedMs([&] { result = WaitForSingleObject(event, 10000); });
        EXPECT_EQ(result, (DWORD)WAIT_TIMEOUT);
        // The lower bound allows a wait to end a little early, the upper one leaves room for a
        // loaded host. With a ClockScale of 100, the 10000 ms wait should take 100 real ms and may
        // take from 80 up to 1000.
        EXPECT_GE(waited, 10000 / ClockScale * 0.8);
        EXPECT_LT(waited, 10000 / ClockScale * 10);
        double slept = K32TestElapsedMs([] { Sleep(5000); });
        EXPECT_GE(slept, 5000 / ClockScale * 0.8);
        EXPECT_LT(slept, 5000 / ClockScale * 10);
        CloseHandle(event);
    });
}

TEST_F(Kernel32Test, WaitingOnSeveralObjectsNamesTheOneThatEndedIt) {
    RunAsUser([] {
        HANDLE events[3] = {CreateEventW(NULL, TRUE, FALSE, NULL), CreateEventW(NULL, TRUE, FALSE, NULL),
                            CreateEventW(NULL, TRUE, FALSE, NULL)};
        EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 100), (DWORD)WAIT_TIMEOUT);
        SetEvent(events[2]);
        // The result is WAIT_OBJECT_0 plus the index of the object that ended the wait, here 2.
        // The event is manual-reset, so it stays set and counts towards the waits for all three
        // below.
        EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, INFINITE), WAIT_OBJECT_0 + 2);
        // One event of three is set, which is not enough when all are asked for, so this wait has
        // to time out.
        EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 100), (DWORD)WAIT_TIMEOUT);
        SetEvent(events[0]);
        SetEvent(events[1]);
        EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, INFINITE), WAIT_OBJECT_0);
        // An empty list is refused as a bad parameter even though the array is valid and the
        // time-out is zero.
        EXPECT_EQ(WaitForMultipleObjects(0, events, FALSE, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(WaitForSingleObject((HANDLE)(ULONG_PTR)0x7ffc, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        for (HANDLE event : events) CloseHandle(event);
    });
}

TEST_F(Kernel32Test, GlobalLocalAndBareNamesNameOneEvent) {
    RunAsUser([] {
        HANDLE created = CreateEventW(NULL, TRUE, FALSE, u"Global\\K32Event");
        ASSERT_NE(created, nullptr);
        // A creation that succeeds also sets the last error, and that alone tells a new event from
        // one that was already there. It has to be read before another call changes it.
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
        HANDLE again = CreateEventW(NULL, TRUE, FALSE, u"Local\\K32Event");
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
        HANDLE opened = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, u"K32Event");
        ASSERT_NE(opened, nullptr);
        EXPECT_TRUE(SetEvent(opened));
        // Setting the event through one handle and seeing it through another proves that the names
        // lead to one object, which matching error codes alone would not.
        EXPECT_EQ(WaitForSingleObject(created, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ResetEvent(again));
        EXPECT_EQ(WaitForSingleObject(created, 0), (DWORD)WAIT_TIMEOUT);
        EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\NoSuchEvent"), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        HANDLE waitOnly = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\K32Event");
        // SYNCHRONIZE permits waiting, while SetEvent needs EVENT_MODIFY_STATE. The rights are
        // those asked for at the open, so this handle is refused though another handle to the same
        // event may set it.
        EXPECT_FALSE(SetEvent(waitOnly));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        for (HANDLE handle : {created, again, opened, waitOnly}) CloseHandle(handle);
    });
}

TEST_F(Kernel32Test, AProgramSignalsAnotherProgramThroughANamedEvent) {
    PEPROCESS waiterProcess = CreateProcess();
    PETHREAD waiterThread;
    std::atomic<DWORD> result{0xffff};
    std::atomic<bool> ready{false};
    ASSERT_EQ(PlatStartThreadInProcess(
                  waiterProcess,
                  [&] {
                      HANDLE event = CreateEventW(NULL, FALSE, FALSE, u"Global\\K32Across");
                      // Raised only after the event exists, so the second program cannot look for
                      // the name too early. It may signal before the wait begins: an auto-reset
                      // event stays set until a wait takes the signal.
                      ready = true;
                      result = WaitForSingleObject(event, 60000);
                      CloseHandle(event);
                  },
                  &waiterThread),
              STATUS_SUCCESS);
    while (!ready) std::this_thread::yield();
    RunAsUser([] {
        HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\K32Across");
        ASSERT_NE(event, nullptr);
        EXPECT_TRUE(SetEvent(event));
        CloseHandle(event);
    });
    // The thread's lambda refers to locals of this test, so the thread must have ended before the
    // function returns. The result is also final only after this wait, and the thread object is
    // released after it.
    KeWaitForSingleObject(waiterThread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(waiterThread);
    EXPECT_EQ(result, WAIT_OBJECT_0);
}

}  // namespace
