// Devices through CreateFileW and DeviceIoControl: what CreateFileW's flags ask of the open,
// the copy-back of each outcome, the routing of file system control codes, handles closed
// and duplicated.
#include "k32test.h"

#include "k32drv.h"

#include <chrono>
#include <string>
#include <thread>

namespace {

// The tests open the K32Test device from user code, send it control codes and compare the Win32
// result, last error, byte count and buffers with what Windows gives. SetUp starts the driver once
// the base fixture has set up the machine. A request that pends stays at the driver until
// K32TestCompletePending ends it, called by the test itself or by a helper thread while the
// program waits. The last tests end a process or a thread with a request under way, and learn from
// a record shared with that thread how far its code got.
class DeviceTest : public Kernel32Test {
protected:
    void SetUp() override {
        Kernel32Test::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the driver would be started on a machine that was not set up.
        if (HasFatalFailure()) return;
        ASSERT_EQ(K32TestStartDriver(), STATUS_SUCCESS);
    }
};

// Completes the driver's pending request once there is one, from a thread of its own as a
// device would; a request that never comes fails after a generous wait.
std::thread CompleteWhenPending() {
    // The caller must join the returned thread before the object goes, since destroying a joinable
    // std::thread ends the whole test program.
    return std::thread([] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        NTSTATUS status;
        // STATUS_NOT_FOUND means that no request is pending yet, so the helper may be started
        // before the request is sent. When the deadline passes, that same status is left over and
        // fails the check below.
        while ((status = K32TestCompletePending()) == STATUS_NOT_FOUND && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(status, STATUS_SUCCESS);
    });
}

// With no flags the handle is a synchronous one; tests that need an overlapped handle call
// CreateFileW themselves.
HANDLE OpenTestDevice() {
    return CreateFileW(u"\\\\.\\K32Test", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, 0, NULL);
}

TEST_F(DeviceTest, DeviceIoControlReportsEachOutcomeAsWindowsDoes) {
    struct CASE {
        const char* Name;
        DWORD Code;
        std::string Input;
        DWORD OutputLength;
        BOOL Result;
        DWORD Error;  // when it fails
        DWORD Returned;
        std::string Output;
    };
    // The rows separate a warning from an error: both make the call return FALSE, but the warning
    // still delivers its 5 bytes and their count, while the error leaves the output and the count
    // as they were.
    const CASE cases[] = {
        {"echo", IOCTL_K32TEST_ECHO, "abcd", 6, TRUE, 0, 4, "abcd.."},
        {"echo cut to the output", IOCTL_K32TEST_ECHO, "abcdefgh", 3, TRUE, 0, 3, "abc"},
        {"a warning copies back and fails", IOCTL_K32TEST_OVERFLOW, "", 5, FALSE, ERROR_MORE_DATA, 5, "OOOOO"},
        {"an error copies nothing", IOCTL_K32TEST_FAIL, "", 5, FALSE, ERROR_BAD_COMMAND, 1234, "....."},
        {"an unknown code", CTL_CODE(K32TEST_TYPE, 0x8ff, METHOD_BUFFERED, FILE_ANY_ACCESS), "", 2, FALSE,
         ERROR_INVALID_FUNCTION, 1234, ".."},
    };
    RunAsUser([&] {
        HANDLE device = OpenTestDevice();
        ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
        for (const CASE& c : cases) {
            SCOPED_TRACE(c.Name);
            std::string input = c.Input;
            // The dots show which bytes were written: 4 bytes echoed into a 6-byte output must
            // leave "abcd..", so anything copied beyond the returned count would be seen.
            std::string output(c.OutputLength, '.');
            // No row transfers 1234 bytes, so finding that number afterwards proves that the count
            // was not written.
            DWORD returned = 1234;
            // Clearing the last error gives the rows that succeed something to check: their
            // expected 0 holds only if a successful call leaves the value alone.
            SetLastError(0);
            EXPECT_EQ(DeviceIoControl(device, c.Code, input.data(), (DWORD)input.size(), output.data(),
                                      c.OutputLength, &returned, NULL),
                      c.Result);
            EXPECT_EQ(GetLastError(), c.Error);
            EXPECT_EQ(returned, c.Returned);
            EXPECT_EQ(output, c.Output);
        }
        EXPECT_TRUE(CloseHandle(device));
    });
}

TEST_F(DeviceTest, CreateFlagsReachTheDriverAsTheCreatesOptionsAndFlags) {
    struct CASE {
        DWORD Flags;
        ULONG Options;    // beyond FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT
        UCHAR StackFlags;
    } cases[] = {
        {0, 0, 0},
        {FILE_FLAG_POSIX_SEMANTICS, 0, SL_CASE_SENSITIVE},
        {FILE_FLAG_OPEN_REQUIRING_OPLOCK, FILE_OPEN_REQUIRING_OPLOCK, 0},
        {FILE_FLAG_POSIX_SEMANTICS | FILE_FLAG_OPEN_REQUIRING_OPLOCK, FILE_OPEN_REQUIRING_OPLOCK, SL_CASE_SENSITIVE},
    };
    RunAsUser([&] {
        for (const CASE& c : cases) {
            HANDLE device = CreateFileW(u"\\\\.\\K32Test", GENERIC_READ, 0, NULL, OPEN_EXISTING, c.Flags, NULL);
            ASSERT_NE(device, INVALID_HANDLE_VALUE) << std::hex << c.Flags;
            ULONG opened[2] = {};
            DWORD returned = 0;
            EXPECT_TRUE(DeviceIoControl(device, IOCTL_K32TEST_OPENED, NULL, 0, opened, sizeof(opened), &returned, NULL));
            // The first word packs the create disposition into its top byte above the create
            // options. FILE_SYNCHRONOUS_IO_NONALERT is expected in every row because none of them
            // asks for FILE_FLAG_OVERLAPPED.
            EXPECT_EQ(opened[0], (ULONG)(FILE_OPEN << 24) | FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                                     c.Options)
                << std::hex << c.Flags;
            EXPECT_EQ(opened[1], (ULONG)c.StackFlags) << std::hex << c.Flags;
            CloseHandle(device);
        }
    });
}

TEST_F(DeviceTest, AFileSystemControlCodeTravelsAsAFileSystemRequest) {
    RunAsUser([] {
        HANDLE device = OpenTestDevice();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        // The answer starts at 0, so the control code can be found in it only if the driver's
        // reply was copied back.
        DWORD answer = 0, returned = 0;
        EXPECT_TRUE(DeviceIoControl(device, FSCTL_K32TEST_WHICH, NULL, 0, &answer, sizeof(answer), &returned, NULL));
        EXPECT_EQ(answer, (DWORD)FSCTL_K32TEST_WHICH);
        EXPECT_EQ(returned, sizeof(answer));
        CloseHandle(device);
    });
}

TEST_F(DeviceTest, AnOverlappedRequestKeepsItsStateInTheOverlappedRecord) {
    RunAsUser([] {
        HANDLE device =
            CreateFileW(u"\\\\.\\K32Test", GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        OVERLAPPED overlapped = {};
        // The event is manual-reset and starts unsignalled, so the wait of 0 ms below succeeds
        // only if the request signalled it, even though the call ended at once with a warning.
        overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        char output[3] = {};
        DWORD returned = 0;
        EXPECT_FALSE(DeviceIoControl(device, IOCTL_K32TEST_OVERFLOW, NULL, 0, output, 3, &returned, &overlapped));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
        EXPECT_EQ(returned, 3u);
        // The status goes through ULONG first so that it is not sign-extended into the 64-bit
        // field: STATUS_BUFFER_OVERFLOW must read as 0x80000005, not as 0xFFFFFFFF80000005.
        EXPECT_EQ(overlapped.Internal, (ULONG_PTR)(ULONG)STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(overlapped.InternalHigh, 3u);
        EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
        CloseHandle(overlapped.hEvent);
        CloseHandle(device);
    });
}

TEST_F(DeviceTest, APendedOverlappedRequestCompletesLaterThroughItsOverlappedAndEvent) {
    RunAsUser([] {
        HANDLE device =
            CreateFileW(u"\\\\.\\K32Test", GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        OVERLAPPED overlapped = {};
        // The event starts signalled on purpose: the timeout checked below can then come only from
        // the request resetting it when it was sent.
        overlapped.hEvent = CreateEventW(NULL, TRUE, TRUE, NULL);
        char output[4] = {'.', '.', '.', '.'};
        DWORD returned = 1234;
        EXPECT_FALSE(DeviceIoControl(device, IOCTL_K32TEST_PEND, NULL, 0, output, 4, &returned, &overlapped));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        EXPECT_EQ(returned, 1234u) << "nothing is transferred yet";
        EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), (DWORD)WAIT_TIMEOUT) << "the event was reset";
        DWORD done = 0;
        // Without waiting, the result call must report the request as incomplete; the same call
        // with TRUE further down blocks until the completion.
        EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &done, FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE);
        EXPECT_EQ(std::string(output, 4), "....");

        // The helper starts only after the checks of the pending state, since it completes the
        // request as soon as it finds it and would otherwise race with them.
        std::thread completer = CompleteWhenPending();
        EXPECT_TRUE(GetOverlappedResult(device, &overlapped, &done, TRUE));
        completer.join();
        EXPECT_EQ(done, 4u);
        EXPECT_EQ(overlapped.Internal, (ULONG_PTR)STATUS_SUCCESS);
        EXPECT_EQ(std::string(output, 4), "PPPP") << "the output was copied back at completion";
        EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
        CloseHandle(overlapped.hEvent);
        CloseHandle(device);
    });
}

// The program's OVERLAPPED and output buffer are written at completion only while they are
// still its writable memory: a page made read-only or decommitted while the request pends is
// passed over (on Windows the completion's faulting write is caught), and the request still
// ends for the program through its event.
TEST_F(DeviceTest, ACompletionPassesOverAnOverlappedThePageOfWhichWentMeanwhile) {
    const struct {
        const char* Name;
        BOOLEAN Decommit;  // else made read-only
    } cases[] = {{"made read-only", FALSE}, {"decommitted, then committed anew", TRUE}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        RunAsUser([&] {
            HANDLE device =
                CreateFileW(u"\\\\.\\K32Test", GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
            ASSERT_NE(device, INVALID_HANDLE_VALUE);
            // The OVERLAPPED and the output get a page to themselves, so that changing its
            // protection touches nothing else the program uses. The output starts at byte 256,
            // well past the end of the OVERLAPPED, and so shares its fate.
            PUCHAR page = (PUCHAR)VirtualAlloc(NULL, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
            ASSERT_NE(page, nullptr);
            auto overlapped = (LPOVERLAPPED)page;
            PUCHAR output = page + 256;
            // The event handle is kept in a local as well, because the copy in the OVERLAPPED
            // cannot be read once the page is decommitted.
            HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
            overlapped->hEvent = event;
            memcpy(output, "....", 4);
            // No byte count is asked for, which is allowed only because an OVERLAPPED is given.
            EXPECT_FALSE(DeviceIoControl(device, IOCTL_K32TEST_PEND, NULL, 0, output, 4, NULL, overlapped));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
            if (row.Decommit) {
                EXPECT_TRUE(VirtualFree(page, 4096, MEM_DECOMMIT));
            } else {
                EXPECT_EQ(VirtualAlloc(page, 4096, MEM_COMMIT, PAGE_READONLY), page);
            }
            // The page is changed before the helper starts, so the completion is certain to meet
            // the changed page and not the writable one.
            std::thread completer = CompleteWhenPending();
            EXPECT_EQ(WaitForSingleObject(event, (DWORD)(60000 * ClockScale)), WAIT_OBJECT_0) << "the request ended all the same";
            completer.join();
            if (row.Decommit) {
                // Committing the page again yields zeroed memory, so both the status and the
                // output must read as zeros; a late write by the completion would show here.
                ASSERT_EQ(VirtualAlloc(page, 4096, MEM_COMMIT, PAGE_READWRITE), page);
                EXPECT_EQ(overlapped->Internal, 0u) << "a fresh page holds nothing of the completion";
                EXPECT_EQ(std::string((char*)output, 4), std::string(4, '\0'));
            } else {
                // STATUS_PENDING was stored when the request was sent, while the page was still
                // writable. Finding it unchanged shows that the completion wrote nothing.
                EXPECT_EQ(overlapped->Internal, (ULONG_PTR)STATUS_PENDING) << "the read-only block kept its value";
                EXPECT_EQ(std::string((char*)output, 4), "....");
            }
            CloseHandle(event);
            VirtualFree(page, 0, MEM_RELEASE);
            CloseHandle(device);
        });
    }
}

TEST_F(DeviceTest, APendedRequestWithoutAnOverlappedIsWaitedForOnEitherKindOfHandle) {
    for (DWORD flags : {0u, (DWORD)FILE_FLAG_OVERLAPPED}) {
        SCOPED_TRACE(flags ? "overlapped handle" : "synchronous handle");
        RunAsUser([&] {
            HANDLE device = CreateFileW(u"\\\\.\\K32Test", GENERIC_READ, 0, NULL, OPEN_EXISTING, flags, NULL);
            ASSERT_NE(device, INVALID_HANDLE_VALUE);
            char output[2] = {};
            DWORD returned = 0;
            // The helper has to run before the call: without an OVERLAPPED, DeviceIoControl does
            // not return until the request has ended, so this thread could not start it
            // afterwards.
            std::thread completer = CompleteWhenPending();
            EXPECT_TRUE(DeviceIoControl(device, IOCTL_K32TEST_PEND, NULL, 0, output, 2, &returned, NULL));
            completer.join();
            EXPECT_EQ(returned, 2u);
            EXPECT_EQ(std::string(output, 2), "PP");
            CloseHandle(device);
        });
    }
}

TEST_F(DeviceTest, OpeningFailsWithTheWin32ErrorOfTheName) {
    RunAsUser([] {
        EXPECT_EQ(CreateFileW(u"\\\\.\\NoSuchDevice", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        // The device exists, but 42 is no creation disposition, so the open must fail for its
        // parameter and not for its name. The relative name after it fails as a path that is not
        // found.
        EXPECT_EQ(CreateFileW(u"\\\\.\\K32Test", GENERIC_READ, 0, NULL, 42, 0, NULL), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(CreateFileW(u"relative\\name", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    });
}

TEST_F(DeviceTest, ADuplicateOutlivesTheHandleItCameFrom) {
    RunAsUser([] {
        HANDLE device = OpenTestDevice();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        HANDLE copy = NULL;
        // DUPLICATE_SAME_ACCESS makes the call ignore the access argument, so the 0 does not yield
        // a handle without rights.
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), device, GetCurrentProcess(), &copy, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS));
        EXPECT_NE(copy, device);
        EXPECT_TRUE(CloseHandle(device));
        // Closing the same value twice must fail. Nothing may be opened between the two calls, or
        // the freed value could be handed out again and the second close would succeed.
        EXPECT_FALSE(CloseHandle(device));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        char buffer[2] = {'x', 'y'};
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(copy, IOCTL_K32TEST_ECHO, buffer, 2, buffer, 2, &returned, NULL));
        EXPECT_EQ(returned, 2u);
        EXPECT_TRUE(CloseHandle(copy));
        EXPECT_TRUE(CloseHandle(GetCurrentProcess()));  // pseudo-handles close as a no-op
    });
}

// The test fills in Device and Code before the thread starts; the other two are atomic because the
// test reads them from outside the thread that writes them. The record lies in the test's frame,
// so the test waits for the thread before letting it go.
struct KILLED_THREAD {
    HANDLE Device = NULL;
    DWORD Code = 0;
    std::atomic<LONG> Requests{0};
    std::atomic<bool> PastRequests{false};
};

// Sends its request until one fails; what follows is the program's own code.
DWORD WINAPI RequestUntilFailure(LPVOID Parameter) {
    KILLED_THREAD* record = (KILLED_THREAD*)Parameter;
    BYTE buffer[4] = {};
    DWORD returned;
    do {
        // The count goes up before the call, so a count of n tells that n - 1 requests have
        // returned. The test waits for 1 with the pending code, whose first request never returns
        // by itself, and for 2 with the echo, which proves one full round trip.
        record->Requests++;
    } while (DeviceIoControl(record->Device, record->Code, buffer, sizeof(buffer), buffer, sizeof(buffer), &returned,
                             NULL));
    // Only a failed request leads here, and a cancelled request or a vanished handle is just such
    // a failure. The flag would therefore catch a thread that went on running after the kill.
    record->PastRequests = true;
    return 0;
}

// Its process killed, a thread runs none of the program's code once it is back from the
// kernel: neither one whose pended request the kill cancelled, nor one that was between its
// requests and finds its handle gone.
TEST_F(DeviceTest, AThreadOfAKilledProgramRunsNoMoreOfItOnceBackFromTheKernel) {
    const struct {
        const char* Name;
        DWORD Code;
        LONG Sent;  // before the kill
    } cases[] = {{"waiting for a pended request", IOCTL_K32TEST_PEND, 1}, {"between requests", IOCTL_K32TEST_ECHO, 2}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        KILLED_THREAD record;
        record.Code = row.Code;
        PEPROCESS program = CreateProcess({});
        PETHREAD thread = NULL;
        PlatRunInProcess(program, [&] {
            record.Device = OpenTestDevice();
            ASSERT_NE(record.Device, INVALID_HANDLE_VALUE);
            HANDLE handle = CreateThread(NULL, 0, RequestUntilFailure, &record, 0, NULL);
            ASSERT_NE(handle, nullptr);
            // The reference is taken inside the process, where the handle means something. It
            // keeps the thread object alive after the process and its handles are gone, and is
            // dropped once the wait is over.
            ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, NULL, KernelMode, (PVOID*)&thread, NULL),
                      STATUS_SUCCESS);
            while (record.Requests < row.Sent) Sleep(1);
        });
        // The assertions in the lambda above leave only the lambda, so this check stops the test
        // when the thread was not obtained.
        ASSERT_NE(thread, nullptr);
        PlatTerminateProcess(program, STATUS_SUCCESS);
        LARGE_INTEGER limit;
        // A negative time is relative and counts units of 100 ns: 60 times 10,000,000 is 60
        // seconds, stretched by ClockScale because the machine's clock runs at another rate than
        // the host's.
        limit.QuadPart = -60LL * 10000000 * (LONGLONG)ClockScale;  // a minute of host time
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
        ObDereferenceObject(thread);
        EXPECT_FALSE(record.PastRequests);
    }
}

// The flags mark stages: Calling is set just before the request is sent, PastCall after it, and
// Unwound when the frame's destructor runs. Unwound without PastCall means that the thread was
// ended inside the call or its wait and its frames were still unwound in order.
struct ENDED_CALLER {
    HANDLE Device = NULL;
    DWORD Code = 0;
    std::atomic<bool> Calling{false};
    std::atomic<bool> Unwound{false};
    std::atomic<bool> PastCall{false};
    std::atomic<ULONG_PTR> StatusAtUnwind{0};  // of the OVERLAPPED in the frames, as they went
};

// Its frames tell when they unwind; a request without an OVERLAPPED keeps its status block in
// the frames of the call.
DWORD WINAPI CallUntilEnded(LPVOID Parameter) {
    ENDED_CALLER* record = (ENDED_CALLER*)Parameter;
    struct UNWIND_MARK {
        ENDED_CALLER* Record;
        // The destructor runs on a normal return too, so the test reads Unwound together with
        // PastCall to tell the two ways out apart.
        ~UNWIND_MARK() { Record->Unwound = true; }
    } mark{record};
    char output[4] = {};
    DWORD returned;
    record->Calling = true;
    DeviceIoControl(record->Device, record->Code, NULL, 0, output, sizeof(output), &returned, NULL);
    record->PastCall = true;
    return 0;
}

// The thread's own OVERLAPPED lies in its frames, and once its request is sent it waits on
// the request's event, or ends itself.
DWORD OverlappedUntilEnded(ENDED_CALLER* Record, BOOLEAN EndItself) {
    // The OVERLAPPED must be declared before the mark: locals are destroyed in reverse order, so
    // the mark's destructor can still read the status from it.
    OVERLAPPED overlapped = {};
    struct UNWIND_MARK {
        ENDED_CALLER* Record;
        OVERLAPPED* Overlapped;
        ~UNWIND_MARK() {
            Record->StatusAtUnwind = Overlapped->Internal;
            Record->Unwound = true;
        }
    } mark{Record, &overlapped};
    overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    char output[4] = {};
    Record->Calling = true;
    DeviceIoControl(Record->Device, Record->Code, NULL, 0, output, sizeof(output), NULL, &overlapped);
    // The request is still pending at this point, so the thread's own exit has to deal with it,
    // with no other thread asking for the end.
    if (EndItself) TerminateThread(GetCurrentThread(), 3);
    WaitForSingleObject(overlapped.hEvent, INFINITE);
    Record->PastCall = true;
    return 0;
}

// A thread's start routine takes a single pointer, so this wrapper and the next one each fix the
// choice between waiting and ending itself.
DWORD WINAPI WaitOnOwnOverlappedUntilEnded(LPVOID Parameter) {
    return OverlappedUntilEnded((ENDED_CALLER*)Parameter, FALSE);
}

DWORD WINAPI EndItselfWithOwnOverlappedPending(LPVOID Parameter) {
    return OverlappedUntilEnded((ENDED_CALLER*)Parameter, TRUE);
}

// A thread ended while its request pends: its exit cancels the request and waits for its end
// before its frames go, on either kind of handle, so the completion never writes into memory
// the thread gave up. A request its driver keeps through the cancel holds the thread's exit
// (its frames in place) until the driver completes it. A thread that waits on its own
// overlapped request is ended the same way, and so is one that ends itself with such a
// request pending: its OVERLAPPED gets the request's final status before the frame that
// holds it goes.
TEST_F(DeviceTest, AThreadEndedInARequestLeavesOnlyOnceTheRequestHasEnded) {
    const struct {
        const char* Name;
        DWORD Code;
        DWORD Flags;
        LPTHREAD_START_ROUTINE Routine;
    } cases[] = {
        {"cancelled, synchronous handle", IOCTL_K32TEST_PEND, 0, CallUntilEnded},
        {"cancelled, overlapped handle", IOCTL_K32TEST_PEND, FILE_FLAG_OVERLAPPED, CallUntilEnded},
        {"held through the cancel, synchronous handle", IOCTL_K32TEST_HOLD, 0, CallUntilEnded},
        {"held through the cancel, overlapped handle", IOCTL_K32TEST_HOLD, FILE_FLAG_OVERLAPPED, CallUntilEnded},
        {"own OVERLAPPED, cancelled", IOCTL_K32TEST_PEND, FILE_FLAG_OVERLAPPED, WaitOnOwnOverlappedUntilEnded},
        {"own OVERLAPPED, held through the cancel", IOCTL_K32TEST_HOLD, FILE_FLAG_OVERLAPPED,
         WaitOnOwnOverlappedUntilEnded},
        {"own OVERLAPPED, cancelled, the thread ending itself", IOCTL_K32TEST_PEND, FILE_FLAG_OVERLAPPED,
         EndItselfWithOwnOverlappedPending},
        {"own OVERLAPPED, held through the cancel, the thread ending itself", IOCTL_K32TEST_HOLD,
         FILE_FLAG_OVERLAPPED, EndItselfWithOwnOverlappedPending},
    };
    // Waits in the machine are given in its own milliseconds, so a minute of host time is 60000
    // times ClockScale.
    const DWORD hostMinute = (DWORD)(60000 * ClockScale);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        RunAsUser([&] {
            ENDED_CALLER record;
            record.Code = row.Code;
            record.Device = CreateFileW(u"\\\\.\\K32Test", GENERIC_READ, 0, NULL, OPEN_EXISTING, row.Flags, NULL);
            ASSERT_NE(record.Device, INVALID_HANDLE_VALUE);
            HANDLE thread = CreateThread(NULL, 0, row.Routine, &record, 0, NULL);
            ASSERT_NE(thread, nullptr);
            while (!record.Calling) Sleep(1);
            // Calling is set before the request is sent, so seeing it does not prove that the
            // driver has the request; the pause gives it time to arrive.
            Sleep(2000);  // 20 ms of host time: the request is at the driver by then, mostly
            if (row.Routine != EndItselfWithOwnOverlappedPending) {
                EXPECT_TRUE(TerminateThread(thread, 3));
            }
            if (row.Code == IOCTL_K32TEST_HOLD) {
                // By the ratio of the pause above, 20000 ms here are about 200 ms of host time.
                // The timeout is the expected outcome, so this wait runs its full length in each
                // held row and is kept short.
                EXPECT_EQ(WaitForSingleObject(thread, 20000), (DWORD)WAIT_TIMEOUT) << "its exit waits for the request";
                EXPECT_FALSE(record.Unwound) << "the frames that hold the status block are still there";
                // The test completes the held request itself, and only after seeing the thread
                // still there; a helper started earlier could have released it before the two
                // checks.
                EXPECT_EQ(K32TestCompletePending(), STATUS_SUCCESS);
            }
            EXPECT_EQ(WaitForSingleObject(thread, hostMinute), WAIT_OBJECT_0);
            EXPECT_TRUE(record.Unwound);
            EXPECT_FALSE(record.PastCall) << "no more of the program ran";
            if (row.Routine != CallUntilEnded) {
                // A request held through the cancel ends with the driver's own completion, hence
                // success; one that gives way to the cancel ends as cancelled. CallUntilEnded is
                // left out because it never records a status.
                NTSTATUS final = row.Code == IOCTL_K32TEST_HOLD ? STATUS_SUCCESS : STATUS_CANCELLED;
                EXPECT_EQ(record.StatusAtUnwind, (ULONG_PTR)(ULONG)final) << "written while its frame was there";
            }
            EXPECT_EQ(K32TestCompletePending(), STATUS_NOT_FOUND) << "nothing is left at the driver";
            CloseHandle(thread);
            CloseHandle(record.Device);
        });
    }
}

}  // namespace
