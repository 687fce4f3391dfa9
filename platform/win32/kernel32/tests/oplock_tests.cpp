// Oplocks on C: as programs meet them: a holder program asks for a cache-level oplock with
// DeviceIoControl, and another program's CreateFileW that breaks it waits until the holder
// acknowledges the break or closes its handle; an NtCreateFile that asks not to wait gets its
// handle at once with STATUS_OPLOCK_BREAK_IN_PROGRESS. Each step waits for what the other
// program does, never for a time-out.
#include "k32test.h"

#include <user_buffer.h>
#include <winioctl.h>

#include "k32drv.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// Plays a holder of an oplock against a second program that opens the same file, and checks what
// each is told. The holder's request runs on its own thread, because a granted request stays
// pending until the oplock breaks or the handle closes. Threads on both sides meet through
// numbered steps that are set once and never cleared, so the order of a set and its wait does not
// matter. Results written on those threads are read after the holder's thread is joined.
constexpr ULONG R = OPLOCK_LEVEL_CACHE_READ;
constexpr ULONG H = OPLOCK_LEVEL_CACHE_HANDLE;
constexpr ULONG W = OPLOCK_LEVEL_CACHE_WRITE;
const char16_t* const Path = u"C:\\oplocked.txt";

// Steps the test's threads wait for, each set once.
class STEPS {
public:
    // Each step is one bit, so Opened, the value 3, is the bit 8. The bit is set under the lock so
    // that a waiter cannot miss the change between its check and its sleep.
    void Set(int Step) {
        std::lock_guard<std::mutex> guard(lock_);
        done_ |= 1 << Step;
        changed_.notify_all();
    }
    // Returns at once when the step was set earlier; there is no time-out, so a step that is never
    // set hangs the test.
    void Wait(int Step) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return (done_ & (1 << Step)) != 0; });
    }
    bool IsSet(int Step) {
        std::lock_guard<std::mutex> guard(lock_);
        return (done_ & (1 << Step)) != 0;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int done_ = 0;
};

enum { Granted, Broken, Answer, Opened };

// A program's oplock call, made on a thread of its own that waits for the request to
// complete and then runs what the case does next.
struct OPLOCK_CALL {
    HANDLE File;
    ULONG Flags;
    ULONG Level;
    UserBuffer<REQUEST_OPLOCK_INPUT_BUFFER> In;
    UserBuffer<REQUEST_OPLOCK_OUTPUT_BUFFER> Out;
    UserBuffer<OVERLAPPED> Overlapped;
    // Manual-reset and not signaled at first: it stays signaled once the request completes,
    // however late the wait begins.
    HANDLE Event = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE Thread = NULL;
    BOOL Result = FALSE;
    std::function<void()> Then;  // on the call's thread, once it returned

    // The thread uses this object's buffers and fields, so it must end before they go. The wait
    // has no limit: the request must already be broken or its handle closed, or this never
    // returns.
    ~OPLOCK_CALL() {
        if (Thread) {
            EXPECT_EQ(WaitForSingleObject(Thread, INFINITE), WAIT_OBJECT_0);
            CloseHandle(Thread);
        }
        CloseHandle(Event);
    }
    // The fields are filled before the thread is created because it reads them at once. The thread
    // keeps a pointer to this object, which therefore must not move.
    void Start(HANDLE OnFile, ULONG WithFlags, ULONG ForLevel, std::function<void()> Afterwards = nullptr) {
        File = OnFile;
        Flags = WithFlags;
        Level = ForLevel;
        Then = std::move(Afterwards);
        Thread = CreateThread(
            NULL, 0,
            [](LPVOID Context) -> DWORD {
                auto call = (OPLOCK_CALL*)Context;
                *call->In = {REQUEST_OPLOCK_CURRENT_VERSION, sizeof(REQUEST_OPLOCK_INPUT_BUFFER), call->Level,
                             call->Flags};
                call->Overlapped->hEvent = call->Event;
                call->Result = DeviceIoControl(call->File, FSCTL_REQUEST_OPLOCK, call->In, sizeof(*call->In),
                                               call->Out, sizeof(*call->Out), NULL, call->Overlapped);
                DWORD bytes;
                // Pending is the normal case for a granted request. The last TRUE makes
                // GetOverlappedResult wait for the break or the close, and its result replaces the
                // first one.
                if (!call->Result && GetLastError() == ERROR_IO_PENDING)
                    call->Result = GetOverlappedResult(call->File, call->Overlapped, &bytes, TRUE);
                // Runs after Result and Out are final, so the case can read both from here.
                if (call->Then) call->Then();
                return 0;
            },
            this, 0, NULL);
        EXPECT_NE(Thread, nullptr);
    }
};

HANDLE OpenHolder() {
    // OPEN_ALWAYS creates the file for the first holder. FILE_FLAG_OVERLAPPED lets the request
    // stay pending on the handle, and sharing everything means that a later conflict comes from
    // the opener's own share mode.
    return CreateFileW(Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_ALWAYS,
                       FILE_FLAG_OVERLAPPED, NULL);
}

// The holder's request is granted and held.
void RequestAndWaitForTheGrant(OPLOCK_CALL* Request, HANDLE File, ULONG Level, std::function<void()> Afterwards) {
    Request->Start(File, REQUEST_OPLOCK_INPUT_FLAG_REQUEST, Level, std::move(Afterwards));
    // The grant itself completes nothing that could be waited on, so the file is polled until it
    // has an oplock.
    EXPECT_TRUE(Eventually([&] { return K32TestFileHasOplock(File); }));
}

using OplockTest = Kernel32Test;

}  // namespace

TEST_F(OplockTest, ABreakingOpenWaitsUntilTheHolderAcknowledgesOrCloses) {
    // In the last two cases the opener shares nothing while the holder has the file open for
    // reading, so R | H has to drop to R. If the holder closes, the conflict is gone and the open
    // succeeds; if it acknowledges and keeps its handle, the open ends with
    // ERROR_SHARING_VIOLATION.
    struct CASE {
        const char* Name;
        ULONG Level;
        DWORD Access;
        DWORD Share;
        BOOL Acknowledges;  // else the holder closes its handle
        ULONG NewLevel;
        DWORD Error;  // of the waiting CreateFileW
    } cases[] = {
        {"an open takes write caching", R | W | H, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, TRUE, R | H, 0},
        {"a sharing violation takes handle caching", R | H, GENERIC_READ | GENERIC_WRITE, 0, FALSE, R, 0},
        {"the holder keeps its handle", R | H, GENERIC_READ | GENERIC_WRITE, 0, TRUE, R, ERROR_SHARING_VIOLATION},
    };
    for (const CASE& c : cases) {
        // New for each case, since steps cannot be cleared.
        STEPS steps;
        REQUEST_OPLOCK_OUTPUT_BUFFER told = {};
        BOOL granted = FALSE, acknowledged = FALSE;
        DWORD error = 0;
        std::thread holder([&] {
            RunAsUser([&] {
                HANDLE file = OpenHolder();
                ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
                OPLOCK_CALL request, ack;
                RequestAndWaitForTheGrant(&request, file, c.Level, [&] {
                    granted = request.Result;
                    told = *request.Out;
                    steps.Set(Broken);
                    // Holds the answer back until the main thread has seen that the open is still
                    // waiting.
                    steps.Wait(Answer);
                    // The acknowledgement holds the new level until the handle goes.
                    if (c.Acknowledges) ack.Start(file, REQUEST_OPLOCK_INPUT_FLAG_ACK, told.NewOplockLevel,
                                                  [&] { acknowledged = ack.Result; });
                });
                steps.Set(Granted);
                steps.Wait(Answer);
                // An acknowledging holder keeps its handle until the open has its result, or the
                // sharing conflict could vanish too early. A closing holder must not wait here:
                // the open cannot finish before the close.
                if (c.Acknowledges) steps.Wait(Opened);
                // This thread is the one that starts the acknowledgement, so it has to end before
                // the handle is closed and before ack is destroyed.
                WaitForSingleObject(request.Thread, INFINITE);
                CloseHandle(file);
            });
        });
        std::thread opener([&] {
            steps.Wait(Granted);
            RunAsUser([&] {
                HANDLE file = CreateFileW(Path, c.Access, c.Share, NULL, OPEN_EXISTING, 0, NULL);
                // Read before the step is set, so that no other call can replace the error.
                error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
                steps.Set(Opened);
                if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
            });
        });
        steps.Wait(Broken);
        // Broken shows that the open has reached the file, and the holder has not answered yet, so
        // a finished open here would mean that it did not wait.
        EXPECT_FALSE(steps.IsSet(Opened)) << c.Name << ": the open waits for the holder";
        steps.Set(Answer);
        opener.join();
        holder.join();
        EXPECT_TRUE(granted) << c.Name;
        EXPECT_EQ(told.OriginalOplockLevel, c.Level) << c.Name;
        EXPECT_EQ(told.NewOplockLevel, c.NewLevel) << c.Name;
        EXPECT_TRUE(told.Flags & REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED) << c.Name;
        // Where the holder closes instead, the acknowledgement is never started and the flag stays
        // FALSE.
        EXPECT_EQ(acknowledged, c.Acknowledges) << c.Name << ": held until the handle went";
        EXPECT_EQ(error, c.Error) << c.Name;
    }
}

TEST_F(OplockTest, AnOpenThatMustNotWaitGetsItsHandleWhileTheBreakIsInProgress) {
    STEPS steps;
    REQUEST_OPLOCK_OUTPUT_BUFFER told = {};
    std::thread holder([&] {
        RunAsUser([&] {
            HANDLE file = OpenHolder();
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            OPLOCK_CALL request;
            RequestAndWaitForTheGrant(&request, file, R | W | H, [&] { told = *request.Out; });
            steps.Set(Granted);
            steps.Wait(Opened);
            // The break completes the request without an acknowledgement; the handle is closed
            // only after the new level has been copied to told.
            WaitForSingleObject(request.Thread, INFINITE);
            CloseHandle(file);
        });
    });
    steps.Wait(Granted);
    RunAsUser([&] {
        UserBuffer<WCHAR> text = UserString(u"\\??\\C:\\oplocked.txt");
        UserBuffer<UNICODE_STRING> name;
        RtlInitUnicodeString(name, text);
        UserBuffer<OBJECT_ATTRIBUTES> attributes;
        InitializeObjectAttributes(attributes.get(), name.get(), OBJ_CASE_INSENSITIVE, NULL, NULL);
        UserBuffer<IO_STATUS_BLOCK> ioStatus;
        UserBuffer<HANDLE> file;
        // FILE_COMPLETE_IF_OPLOCKED makes the open return during the break. The status is a
        // success code, so the handle and the FILE_OPENED below are real, and the handle has to be
        // closed.
        EXPECT_EQ(NtCreateFile(file, FILE_READ_DATA | SYNCHRONIZE, attributes, ioStatus, NULL, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                               FILE_SYNCHRONOUS_IO_NONALERT | FILE_COMPLETE_IF_OPLOCKED, NULL, 0),
                  STATUS_OPLOCK_BREAK_IN_PROGRESS);
        EXPECT_EQ(ioStatus->Information, (ULONG_PTR)FILE_OPENED);
        NtClose(*file);
    });
    steps.Set(Opened);
    holder.join();
    EXPECT_EQ(told.NewOplockLevel, R | H) << "the holder was told of the break the open started";
}

// An open that is to request an oplock of its own never breaks another's: it fails at once,
// and the holder hears of nothing.
TEST_F(OplockTest, AnOpenRequiringAnOplockFailsRatherThanBreakOne) {
    STEPS steps;
    BOOL told = FALSE;
    std::thread holder([&] {
        RunAsUser([&] {
            HANDLE file = OpenHolder();
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            OPLOCK_CALL request;
            // A break by a reading open would leave R | H, as in the test above, so a level other
            // than 0 means that the holder was told of one.
            RequestAndWaitForTheGrant(&request, file, R | W | H, [&] { told = request.Out->NewOplockLevel != 0; });
            steps.Set(Granted);
            steps.Wait(Opened);
            // Nothing breaks this oplock, so waiting for the request's thread before the close
            // would hang. The close completes the request, and the destructor then waits for the
            // thread.
            CloseHandle(file);
        });
    });
    steps.Wait(Granted);
    RunAsUser([&] {
        HANDLE file = CreateFileW(Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REQUIRING_OPLOCK, NULL);
        EXPECT_EQ(file, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_CANNOT_BREAK_OPLOCK);
    });
    steps.Set(Opened);
    holder.join();
    EXPECT_FALSE(told) << "the holder's oplock went with its handle, unbroken";
}
