// Threads: suspended creation and resumption, a creation that fails before it is done,
// termination of a waiting or suspended thread, ids; thread-local storage per thread; critical sections under contention.
#include "k32test.h"

#include <platform/fault.h>

#include <atomic>

namespace {

// Runs thread routines against records on the creating test's stack and judges each thread by what
// it left there. A test therefore waits for its threads to end before their record goes out of
// scope. The routines count their start in Runs, and those that block set PastWait only after the
// wait, so a thread ended inside it leaves PastWait false. Thread-local storage and critical
// sections have records of their own, and the last test makes a creation fail through an injected
// fault.
struct RUN_RECORD {
    std::atomic<LONG> Runs{0};
    std::atomic<DWORD> ThreadId{0};
    HANDLE Event = NULL;
    std::atomic<bool> PastWait{false};
};

DWORD WINAPI RecordRun(LPVOID Parameter) {
    RUN_RECORD* record = (RUN_RECORD*)Parameter;
    // The id is stored before the count goes up, so whoever sees Runs at 1 also sees the id.
    record->ThreadId = GetCurrentThreadId();
    record->Runs++;
    return 0;
}

// Counts its start before it blocks, which tells the creator that the thread is running. Event has
// to be set in the record before the thread is created; nobody signals it, so only termination
// ends the wait.
DWORD WINAPI WaitForever(LPVOID Parameter) {
    RUN_RECORD* record = (RUN_RECORD*)Parameter;
    record->Runs++;
    WaitForSingleObject(record->Event, INFINITE);
    record->PastWait = true;
    return 0;
}

TEST_F(Kernel32Test, ASuspendedThreadRunsOnlyOnceResumed) {
    RunAsUser([] {
        RUN_RECORD record;
        DWORD threadId = 0;
        HANDLE thread = CreateThread(NULL, 0, RecordRun, &record, CREATE_SUSPENDED, &threadId);
        ASSERT_NE(thread, nullptr);
        // A thread started by mistake would have two seconds to run and end, which would turn this
        // timeout into WAIT_OBJECT_0.
        EXPECT_EQ(WaitForSingleObject(thread, 2000), (DWORD)WAIT_TIMEOUT);
        EXPECT_EQ(record.Runs, 0);
        // ResumeThread answers the suspend count from before the call: 1 here, so the thread
        // starts.
        EXPECT_EQ(ResumeThread(thread), 1u);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(record.Runs, 1);
        EXPECT_EQ(record.ThreadId, threadId);
        EXPECT_NE(threadId, GetCurrentThreadId());
        EXPECT_EQ(ResumeThread(thread), 0u);  // it is not suspended
        CloseHandle(thread);
        // Failure is (DWORD)-1, because 0 is a valid answer for a thread that was not suspended.
        EXPECT_EQ(ResumeThread((HANDLE)(ULONG_PTR)0x7ffc), (DWORD)-1);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    });
}

// The same as WaitForever but blocked in a delay with no object, so termination has to reach that
// kind of wait too.
DWORD WINAPI SleepForever(LPVOID Parameter) {
    RUN_RECORD* record = (RUN_RECORD*)Parameter;
    record->Runs++;
    Sleep(INFINITE);
    record->PastWait = true;
    return 0;
}

TEST_F(Kernel32Test, ATerminatedThreadEndsAtItsWait) {
    RunAsUser([] {
        for (LPTHREAD_START_ROUTINE routine : {WaitForever, SleepForever}) {
            RUN_RECORD record;
            record.Event = CreateEventW(NULL, TRUE, FALSE, NULL);
            HANDLE thread = CreateThread(NULL, 0, routine, &record, 0, NULL);
            while (record.Runs == 0) Sleep(10);
            // Runs has shown that the thread started; this second lets it get from the count into
            // its wait, so that the termination finds it there.
            EXPECT_EQ(WaitForSingleObject(thread, 1000), (DWORD)WAIT_TIMEOUT);
            EXPECT_TRUE(TerminateThread(thread, 7));
            // The thread has to be gone before the event is closed and the record leaves the loop
            // body.
            EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
            EXPECT_FALSE(record.PastWait);
            CloseHandle(thread);
            CloseHandle(record.Event);
        }
    });
}

// The thread is terminated without a resume, and its handle must still become signalled.
TEST_F(Kernel32Test, ATerminatedSuspendedThreadNeverRuns) {
    RunAsUser([] {
        RUN_RECORD record;
        HANDLE thread = CreateThread(NULL, 0, RecordRun, &record, CREATE_SUSPENDED, NULL);
        EXPECT_TRUE(TerminateThread(thread, 1));
        EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
        EXPECT_EQ(record.Runs, 0);
        CloseHandle(thread);
    });
}

// Index is given by the creator; Initial and Read are what the thread found in the slot before and
// after storing its own value.
struct TLS_PROBE {
    DWORD Index;
    LPVOID Initial;
    LPVOID Read;
};

DWORD WINAPI ProbeTls(LPVOID Parameter) {
    TLS_PROBE* probe = (TLS_PROBE*)Parameter;
    probe->Initial = TlsGetValue(probe->Index);
    TlsSetValue(probe->Index, (LPVOID)(ULONG_PTR)GetCurrentThreadId());
    // Gives the other threads time to store their ids under the same index. If the slot were
    // shared, the read below would return another thread's id.
    Sleep(100);
    probe->Read = TlsGetValue(probe->Index);
    return 0;
}

TEST_F(Kernel32Test, EachThreadHasItsOwnTlsValueAndFreeingClearsThemAll) {
    RunAsUser([] {
        DWORD index = TlsAlloc();
        ASSERT_NE(index, TLS_OUT_OF_INDEXES);
        EXPECT_TRUE(TlsSetValue(index, (LPVOID)0x1234));
        TLS_PROBE probes[4];
        HANDLE threads[4];
        DWORD ids[4];
        for (int i = 0; i < 4; i++) {
            // Initial starts as 1, so a null found afterwards was written by the thread. It must
            // be null although the creator holds 0x1234 under this index.
            probes[i] = {index, (LPVOID)1, NULL};
            threads[i] = CreateThread(NULL, 0, ProbeTls, &probes[i], 0, &ids[i]);
        }
        EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, INFINITE), WAIT_OBJECT_0);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(probes[i].Initial, nullptr);
            EXPECT_EQ(probes[i].Read, (LPVOID)(ULONG_PTR)ids[i]);
            CloseHandle(threads[i]);
        }
        // A stale error is planted because a successful TlsGetValue has to clear it: a null value
        // is legal, and only the last error tells it from a failure.
        SetLastError(5);
        EXPECT_EQ(TlsGetValue(index), (LPVOID)0x1234);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
        EXPECT_TRUE(TlsFree(index));
        EXPECT_FALSE(TlsFree(index));
        // Getting the same index back is what makes the next check meaningful: the 0x1234 stored
        // before the free must be gone.
        DWORD again = TlsAlloc();
        EXPECT_EQ(again, index);
        EXPECT_EQ(TlsGetValue(again), nullptr);
        EXPECT_EQ(TlsGetValue(100000), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        TlsFree(again);
    });
}

// Lock has to be initialised before a thread gets the record. Value is the shared count in one
// part of the test and the result of a try in the other.
struct COUNTER {
    CRITICAL_SECTION Lock;
    LONG Value = 0;  // guarded by Lock, deliberately not atomic
};
constexpr LONG CounterRounds = 20000;

DWORD WINAPI CountUnderLock(LPVOID Parameter) {
    COUNTER* counter = (COUNTER*)Parameter;
    for (LONG i = 0; i < CounterRounds; i++) {
        EnterCriticalSection(&counter->Lock);
        EnterCriticalSection(&counter->Lock);  // recursion
        counter->Value++;
        // Takes the recursion count from 2 to 1; the section is released only by the second leave.
        LeaveCriticalSection(&counter->Lock);
        LeaveCriticalSection(&counter->Lock);
    }
    return 0;
}

// Writes Value without owning the lock, which works because the creator is only waiting for this
// thread meanwhile.
DWORD WINAPI TryEnter(LPVOID Parameter) {
    COUNTER* counter = (COUNTER*)Parameter;
    counter->Value = TryEnterCriticalSection(&counter->Lock);
    return 0;
}

TEST_F(Kernel32Test, ACriticalSectionSerialisesItsOwnersAndRefusesOthersATry) {
    RunAsUser([] {
        COUNTER counter;
        InitializeCriticalSectionAndSpinCount(&counter.Lock, 100);
        HANDLE threads[4];
        for (HANDLE& thread : threads) thread = CreateThread(NULL, 0, CountUnderLock, &counter, 0, NULL);
        EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, INFINITE), WAIT_OBJECT_0);
        // Four threads of 20000 rounds make 80000; a lost update would leave less.
        EXPECT_EQ(counter.Value, 4 * CounterRounds);
        for (HANDLE thread : threads) CloseHandle(thread);

        EnterCriticalSection(&counter.Lock);
        // The owner's own try succeeds and nests, so one leave follows and the section stays held
        // for the other thread's attempt.
        EXPECT_TRUE(TryEnterCriticalSection(&counter.Lock));
        LeaveCriticalSection(&counter.Lock);
        // Neither TRUE nor FALSE, so a thread that never stored its result would be noticed.
        counter.Value = -1;
        HANDLE other = CreateThread(NULL, 0, TryEnter, &counter, 0, NULL);
        WaitForSingleObject(other, INFINITE);
        CloseHandle(other);
        EXPECT_EQ(counter.Value, FALSE);
        LeaveCriticalSection(&counter.Lock);
        // After the last leave the section has to look unowned again, or the try below could be
        // refused.
        EXPECT_EQ(counter.Lock.RecursionCount, 0);
        EXPECT_EQ(counter.Lock.OwningThread, nullptr);
        EXPECT_TRUE(TryEnterCriticalSection(&counter.Lock));
        LeaveCriticalSection(&counter.Lock);
        DeleteCriticalSection(&counter.Lock);
    });
}

}  // namespace

namespace {

// A thread whose handle cannot be made was never created: CreateThread fails and the thread
// does not run, suspended or not.
TEST_F(Kernel32Test, AThreadWithoutAHandleNeverRuns) {
    RunAsUser([] {
        for (DWORD flags : {0u, (DWORD)CREATE_SUSPENDED}) {
            RUN_RECORD record;
            // The fault covers just the one CreateThread and is cleared before the checks. Its
            // status reaches the program as ERROR_NO_SYSTEM_RESOURCES.
            PlatFaultInject("ObpCreateHandle", 1, STATUS_INSUFFICIENT_RESOURCES);
            HANDLE thread = CreateThread(NULL, 0, RecordRun, &record, flags, NULL);
            PlatFaultClear("ObpCreateHandle");
            EXPECT_EQ(thread, nullptr) << flags;
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_SYSTEM_RESOURCES) << flags;
            // Gives a thread started by mistake time to show itself in Runs.
            Sleep(50);
            EXPECT_EQ(record.Runs, 0) << flags;
        }
    });
}

}  // namespace
