// Processes and threads: system threads and their exit, ids and lookups, notify routines,
// process exit, the host program's binding, versions and bitness.
#include "machine_test.h"

#include <ntos.h>

#include <string.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

// These tests start threads and processes through the Ps and Plat calls, let code run inside them,
// and check what it saw once a wait shows that it has ended. PstThreadRoutine reports through the
// PST_THREAD its creator passes in and stays alive until that creator sets Go. The notify test
// gathers its events in PstSeen under PstSeenLock. The exit tests park threads on an event that
// stays unset, so the process exit has to end those waits. VersionTest runs one body on a 32-bit
// and a 64-bit machine.
struct PST_THREAD {
    KEVENT Go;
    std::atomic<bool> System{false}, KernelMode_{false}, InSystemProcess{false};
    HANDLE ThreadId = NULL;
};

// Writes its findings before it blocks on Go, and the creator reads them after the thread object
// is signaled. Context must point to a live PST_THREAD with an initialized event.
VOID PstThreadRoutine(PVOID Context) {
    PST_THREAD* record = (PST_THREAD*)Context;
    record->System = PsIsSystemThread(PsGetCurrentThread());
    record->KernelMode_ = ExGetPreviousMode() == KernelMode;
    record->InSystemProcess = PsGetCurrentProcess() == PsInitialSystemProcess;
    record->ThreadId = PsGetCurrentThreadId();
    KeWaitForSingleObject(&record->Go, Executive, KernelMode, FALSE, NULL);
    PsTerminateSystemThread(STATUS_SUCCESS);
    // If PsTerminateSystemThread returned, this store would make the test's check of System fail.
    record->System = FALSE;  // never reached
}

// File-wide because the notify routines are plain function pointers and have no context argument
// to carry a pointer to the test's locals.
struct PST_NOTIFICATIONS {
    std::vector<std::pair<HANDLE, BOOLEAN>> Processes, Threads;
} PstSeen;
std::mutex PstSeenLock;

}  // namespace

using ProcessTest = MachineTest;

TEST_F(ProcessTest, SystemThreadRunsInTheSystemProcessAndSignalsItsObject) {
    PST_THREAD record;
    KeInitializeEvent(&record.Go, NotificationEvent, FALSE);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    CLIENT_ID id;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, &id, PstThreadRoutine, &record),
              STATUS_SUCCESS);
    PETHREAD thread;
    // The wait below takes an object, not a handle. This reference also keeps the thread object
    // valid after ZwClose.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, (PVOID*)&thread, NULL),
              STATUS_SUCCESS);
    // A timeout of zero polls without blocking. STATUS_TIMEOUT shows the thread is still running,
    // which it must be while Go is unset.
    LARGE_INTEGER poll = {};
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    KeSetEvent(&record.Go, 0, FALSE);
    // Waiting for the thread to end also orders its plain ThreadId write before the reads below.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    EXPECT_TRUE(record.System);
    EXPECT_TRUE(record.KernelMode_);
    EXPECT_TRUE(record.InSystemProcess);
    EXPECT_EQ(record.ThreadId, id.UniqueThread);
    EXPECT_EQ(id.UniqueProcess, PsGetProcessId(PsInitialSystemProcess));
    EXPECT_EQ((ULONG_PTR)id.UniqueThread % 4, 0u);

    PETHREAD found;
    // A successful lookup returns a reference of its own, so found is released separately from
    // thread.
    ASSERT_EQ(PsLookupThreadByThreadId(id.UniqueThread, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, thread);
    ObDereferenceObject(found);
    ZwClose(handle);
    ObDereferenceObject(thread);
    // The id goes with the last reference; the ending thread drops its own a moment later.
    NTSTATUS lookup = STATUS_SUCCESS;
    // Tries at most 1000 times with 1 ms sleeps, so about a second. Each successful lookup must
    // drop its reference, or the loop itself would keep the id alive.
    for (int i = 0; i < 1000 && lookup == STATUS_SUCCESS; i++) {
        lookup = PsLookupThreadByThreadId(id.UniqueThread, &found);
        if (lookup == STATUS_SUCCESS) {
            ObDereferenceObject(found);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(lookup, STATUS_INVALID_PARAMETER);
    PEPROCESS process;
    // 0x7FFC is a multiple of four (4 * 8191), so it has the form of an id but is expected to
    // belong to no process.
    EXPECT_EQ(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)0x7FFC, &process), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PsLookupProcessByProcessId(PsGetProcessId(PsInitialSystemProcess), &process), STATUS_SUCCESS);
    EXPECT_STREQ((const char*)PsGetProcessImageFileName(process), "System");
    ObDereferenceObject(process);
}

TEST_F(ProcessTest, SystemThreadCreationIsAFaultPoint) {
    // The injected status must come back from the call. PstThreadRoutine must not run here, since
    // it would write through the NULL context.
    PlatFaultInject("PsCreateSystemThread", 1, STATUS_INSUFFICIENT_RESOURCES);
    HANDLE handle;
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, PstThreadRoutine, NULL),
              STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(ProcessTest, NotifyRoutinesSeeProcessesAndThreadsComeAndGo) {
    // The record outlives a single test run, so it starts empty before the routines are
    // registered.
    PstSeen = {};
    auto processRoutine = [](HANDLE, HANDLE ProcessId, BOOLEAN Create) {
        std::lock_guard<std::mutex> guard(PstSeenLock);
        PstSeen.Processes.push_back({ProcessId, Create});
    };
    auto threadRoutine = [](HANDLE, HANDLE ThreadId, BOOLEAN Create) {
        std::lock_guard<std::mutex> guard(PstSeenLock);
        PstSeen.Threads.push_back({ThreadId, Create});
    };
    // FALSE registers the routine and TRUE removes it. The second removal below finds nothing left
    // and reports STATUS_PROCEDURE_NOT_FOUND.
    ASSERT_EQ(PsSetCreateProcessNotifyRoutine(processRoutine, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(PsSetCreateThreadNotifyRoutine(threadRoutine), STATUS_SUCCESS);
    PEPROCESS process;
    ASSERT_EQ(PlatCreateProcess({}, &process), STATUS_SUCCESS);
    HANDLE threadId = NULL;
    PlatRunInProcess(process, [&] { threadId = PsGetCurrentThreadId(); });
    PlatTerminateProcess(process, STATUS_SUCCESS);
    // Read while the test still holds its reference to the process.
    HANDLE processId = PsGetProcessId(process);
    ObDereferenceObject(process);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(processRoutine, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(processRoutine, TRUE), STATUS_PROCEDURE_NOT_FOUND);
    EXPECT_EQ(PsRemoveCreateThreadNotifyRoutine(threadRoutine), STATUS_SUCCESS);

    // The host program's process may join in too; only the program's own count here.
    auto of = [](const std::vector<std::pair<HANDLE, BOOLEAN>>& Seen, HANDLE Id) {
        // Keeps the order of the events for one id: {(8, TRUE), (12, TRUE), (8, FALSE)} asked for
        // 8 gives {TRUE, FALSE}. A missing, repeated or swapped event therefore fails the
        // comparison.
        std::vector<BOOLEAN> events;
        for (auto& [id, create] : Seen) {
            if (id == Id) events.push_back(create);
        }
        return events;
    };
    std::vector<BOOLEAN> createThenExit = {TRUE, FALSE};
    EXPECT_EQ(of(PstSeen.Processes, processId), createThenExit);
    EXPECT_EQ(of(PstSeen.Threads, threadId), createThenExit);
}

// Process exit: waiters on the process wake, its handles close, its user-mode waits end.
TEST_F(ProcessTest, ProcessExitSignalsClosesHandlesAndEndsWaits) {
    PEPROCESS process = CreateProcess();
    // No code sets this event, so only the process exit can end the wait on it.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    std::atomic<NTSTATUS> waitStatus{STATUS_PENDING};
    // Doubles as the ready signal, since the test spins until it is non-null. It is set just
    // before the wait, so the exit may arrive before or during that wait, and the same status is
    // expected either way.
    std::atomic<HANDLE> token{NULL};
    PETHREAD thread;
    ASSERT_EQ(PlatStartThreadInProcess(process, [&] {
        HANDLE opened;
        EXPECT_EQ(NtOpenProcessToken(NtCurrentProcess(), TOKEN_QUERY, &opened), STATUS_SUCCESS);
        token = opened;
        // The wait mode is UserMode, which lets the ending of the thread break the wait. The
        // thread then runs on and can test its old handle.
        waitStatus = KeWaitForSingleObject(&never, UserRequest, UserMode, FALSE, NULL);
        PVOID object;
        EXPECT_EQ(ObReferenceObjectByHandle(token, TOKEN_QUERY, SeTokenObjectType, UserMode, &object, NULL),
                  STATUS_INVALID_HANDLE);
    }, &thread), STATUS_SUCCESS);
    std::thread processWaiter([&] {
        EXPECT_EQ(KeWaitForSingleObject(process, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    });
    while (!token) std::this_thread::yield();
    // This reference keeps the token alive past the exit, so its handle count can be compared: 1
    // for the handle the thread opened, 0 once the exit has closed it.
    PACCESS_TOKEN primary = PsReferencePrimaryToken(process);
    EXPECT_EQ(ObGetObjectHandleCount(primary), 1u);
    PlatTerminateProcess(process, STATUS_SUCCESS);
    processWaiter.join();
    // The thread must be finished before waitStatus is read, because it stores the status only
    // after waking.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    EXPECT_EQ(waitStatus, STATUS_THREAD_IS_TERMINATING);
    EXPECT_EQ(ObGetObjectHandleCount(primary), 0u);
    PsDereferencePrimaryToken(primary);
    ObDereferenceObject(thread);
}

// Threads whose waits the process exit ends run on at once, while the exit is still closing
// handles: none of them may still find a handle of the process, or open a new one.
TEST_F(ProcessTest, ThreadsWokenByProcessExitFindNoHandles) {
    constexpr int Threads = 8;
    PEPROCESS process = CreateProcess();
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    std::atomic<int> waiting{0};
    // One slot per thread, written by that thread and read after the wait on it.
    std::atomic<NTSTATUS> found[Threads], opened[Threads];
    std::vector<PETHREAD> threads(Threads);
    for (int i = 0; i < Threads; i++) {
        // Captures i by value, since the loop variable moves on while the thread still needs its
        // own index.
        ASSERT_EQ(PlatStartThreadInProcess(process, [&, i] {
            HANDLE token = NULL;
            EXPECT_EQ(NtOpenProcessToken(NtCurrentProcess(), TOKEN_QUERY, &token), STATUS_SUCCESS);
            // Counted after the handle is open, so the exit begins only when all eight threads
            // have one to lose.
            waiting++;
            KeWaitForSingleObject(&never, UserRequest, UserMode, FALSE, NULL);
            PVOID object;
            found[i] = ObReferenceObjectByHandle(token, TOKEN_QUERY, SeTokenObjectType, UserMode, &object, NULL);
            // A lookup that wrongly succeeds still gives back its reference; the failure is
            // reported below through found.
            if (NT_SUCCESS(found[i])) ObDereferenceObject(object);
            HANDLE again;
            opened[i] = NtOpenProcessToken(NtCurrentProcess(), TOKEN_QUERY, &again);
        }, &threads[i]), STATUS_SUCCESS);
    }
    while (waiting < Threads) std::this_thread::yield();
    PlatTerminateProcess(process, STATUS_SUCCESS);
    for (int i = 0; i < Threads; i++) {
        EXPECT_EQ(KeWaitForSingleObject(threads[i], Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
        EXPECT_EQ(found[i], STATUS_INVALID_HANDLE) << "thread " << i;
        EXPECT_EQ(opened[i], STATUS_PROCESS_IS_TERMINATING) << "thread " << i;
        ObDereferenceObject(threads[i]);
    }
}

// A Linux thread the kernel did not start joins the host program's process on first use.
TEST_F(ProcessTest, HostThreadsJoinTheProgramsProcess) {
    PEPROCESS first = NULL, second = NULL;
    HANDLE firstId = NULL, secondId = NULL;
    // A meeting point: each thread adds one and spins until the count is 2. Both are then alive
    // together, so neither can get an id that the other has already given up.
    std::atomic<int> bound{0};
    std::thread one([&] {
        first = PsGetCurrentProcess();
        firstId = PsGetCurrentThreadId();
        EXPECT_EQ(ExGetPreviousMode(), UserMode);
        EXPECT_FALSE(PsIsSystemThread(PsGetCurrentThread()));
        for (bound++; bound < 2;) std::this_thread::yield();
    });
    std::thread two([&] {
        second = PsGetCurrentProcess();
        secondId = PsGetCurrentThreadId();
        for (bound++; bound < 2;) std::this_thread::yield();
    });
    one.join();
    two.join();
    EXPECT_EQ(first, second);
    EXPECT_NE(firstId, secondId);
    EXPECT_NE(first, PsInitialSystemProcess);
    char comm[32] = {};
    FILE* file = fopen("/proc/self/comm", "r");
    // The && keeps fgets from being called with a null file.
    ASSERT_TRUE(file && fgets(comm, sizeof(comm), file));
    fclose(file);
    // The line read from /proc ends in a newline that is not part of the name.
    comm[strcspn(comm, "\n")] = 0;
    // The image file name is expected to hold at most 15 characters, so the host's name is cut to
    // that length before comparing.
    EXPECT_STREQ((const char*)PsGetProcessImageFileName(first), std::string(comm).substr(0, 15).c_str());
    EXPECT_TRUE(PsIsProcessAdministrator(first));
}

// Ids of live processes and threads come from one table; an id is free again once its
// object is gone.
TEST_F(ProcessTest, IdsAreUniqueMultiplesOfFour) {
    // Seeded with the system process's id. insert().second is false for a duplicate, and process
    // and thread ids share this set, so a clash between the two kinds fails as well.
    std::set<HANDLE> ids = {PsGetProcessId(PsInitialSystemProcess)};
    std::vector<PETHREAD> threads;
    for (int i = 0; i < 5; i++) {
        PEPROCESS process = CreateProcess();
        EXPECT_TRUE(ids.insert(PsGetProcessId(process)).second);
        PETHREAD thread;
        // The empty body ends at once, but the reference kept in threads holds the id in use until
        // all ids have been collected.
        ASSERT_EQ(PlatStartThreadInProcess(process, [] {}, &thread), STATUS_SUCCESS);
        EXPECT_TRUE(ids.insert(PsGetThreadId(thread)).second);
        threads.push_back(thread);
    }
    for (HANDLE id : ids) EXPECT_EQ((ULONG_PTR)id % 4, 0u);
    for (PETHREAD thread : threads) {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(thread);
    }
}

// The parameter is the machine's Is64Bit setting; the version numbers are the same for both
// values.
class VersionTest : public MachineTest, public ::testing::WithParamInterface<BOOLEAN> {
protected:
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.MajorVersion = 6;
        config.MinorVersion = 1;
        config.BuildNumber = 7601;
        config.Is64Bit = GetParam();
        return config;
    }
};

TEST_P(VersionTest, VersionAndBitnessFollowTheMachine) {
    ULONG major, minor, build;
    PsGetVersion(&major, &minor, &build, NULL);
    EXPECT_EQ(major, 6u);
    EXPECT_EQ(minor, 1u);
    EXPECT_EQ(build, 7601u);
    RTL_OSVERSIONINFOEXW info = {};
    // RtlGetVersion tells the plain structure from the extended one by this size, so it must be
    // set before the call.
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_EQ(RtlGetVersion((PRTL_OSVERSIONINFOW)&info), STATUS_SUCCESS);
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwBuildNumber, 7601u);
    PLAT_PROCESS_OPTIONS options;
    options.Is32Bit = TRUE;
    // A 32-bit program counts as such only on the 64-bit machine: the expected answer is TRUE
    // there and FALSE on the 32-bit one, so it equals the parameter.
    RunAsProgram(options, [&] { EXPECT_EQ(IoIs32bitProcess(NULL), GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Architectures, VersionTest, ::testing::Values(FALSE, TRUE));
