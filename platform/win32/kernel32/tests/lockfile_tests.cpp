// Byte-range locks through LockFileEx, UnlockFileEx, LockFile and UnlockFile on C:: each
// call's documented result against a range another handle holds, a lock that waits on a
// synchronous handle until the range frees, and an overlapped handle's lock completed
// through its event.
#include "k32test.h"

#include <user_buffer.h>

#include <atomic>
#include <functional>

namespace {

// Locks belong to the open, not the process, so two handles from here conflict like two programs
// would. Both share reading and writing, or the second open would fail; OPEN_ALWAYS creates the
// file the first time.
HANDLE OpenLocked(DWORD Flags = 0) {
    return CreateFileW(u"C:\\locked.dat", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_ALWAYS, Flags, NULL);
}

// A lock left pending writes its result into the OVERLAPPED later, so such a call must pass Kept
// and keep it alive. The local one serves calls that are finished on return: those on a
// synchronous handle or with LOCKFILE_FAIL_IMMEDIATELY.
BOOL LockAt(HANDLE File, DWORD Flags, DWORD Offset, DWORD Length, HANDLE Event = NULL,
            UserBuffer<OVERLAPPED>* Kept = NULL) {
    UserBuffer<OVERLAPPED> local;
    UserBuffer<OVERLAPPED>& overlapped = Kept ? *Kept : local;
    overlapped->Offset = Offset;
    overlapped->hEvent = Event;
    return LockFileEx(File, Flags, 0, Length, 0, overlapped);
}

// The range must be exactly one that was locked; part of a lock cannot be released.
BOOL UnlockAt(HANDLE File, DWORD Offset, DWORD Length) {
    UserBuffer<OVERLAPPED> overlapped;
    overlapped->Offset = Offset;
    return UnlockFileEx(File, 0, Length, 0, overlapped);
}

}  // namespace

using LockFileTest = Kernel32Test;

TEST_F(LockFileTest, EachCallAnswersAsWindowsDocumentsAgainstAHeldRange) {
    constexpr DWORD exclusiveNow = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
    struct CASE {
        const char* Name;
        BOOL HeldExclusive;
        // Runs on the second handle while the first holds bytes 0 to 9. LockFile asks for an
        // exclusive lock without waiting, so byte 9, the last one held, is refused even over a
        // shared lock, while a range from byte 10 is granted.
        std::function<BOOL(HANDLE)> Call;
        BOOL Result;
        DWORD Error;
    } cases[] = {
        {"exclusive over exclusive", TRUE, [](HANDLE f) { return LockAt(f, exclusiveNow, 5, 10); }, FALSE,
         ERROR_LOCK_VIOLATION},
        {"shared over shared", FALSE, [](HANDLE f) { return LockAt(f, LOCKFILE_FAIL_IMMEDIATELY, 5, 10); }, TRUE, 0},
        {"shared over exclusive", TRUE, [](HANDLE f) { return LockAt(f, LOCKFILE_FAIL_IMMEDIATELY, 5, 10); }, FALSE,
         ERROR_LOCK_VIOLATION},
        {"LockFile over shared", FALSE, [](HANDLE f) { return LockFile(f, 9, 0, 1, 0); }, FALSE, ERROR_LOCK_VIOLATION},
        {"LockFile beside the range", TRUE, [](HANDLE f) { return LockFile(f, 10, 0, 5, 0); }, TRUE, 0},
        {"UnlockFile of another handle's range", TRUE, [](HANDLE f) { return UnlockFile(f, 0, 0, 10, 0); }, FALSE,
         ERROR_NOT_LOCKED},
        {"UnlockFileEx of no range", FALSE, [](HANDLE f) { return UnlockAt(f, 50, 1); }, FALSE, ERROR_NOT_LOCKED},
        {"a reserved word that is not 0", FALSE,
         [](HANDLE f) {
             UserBuffer<OVERLAPPED> overlapped;
             // The third argument is the reserved word and has to be 0.
             return LockFileEx(f, exclusiveNow, 1, 1, 0, overlapped);
         },
         FALSE, ERROR_INVALID_PARAMETER},
    };
    RunAsUser([&] {
        for (const CASE& c : cases) {
            // Each row opens its own pair; closing them drops their locks, so no row sees
            // another's.
            HANDLE holder = OpenLocked(), other = OpenLocked();
            ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
            ASSERT_TRUE(LockAt(holder, LOCKFILE_FAIL_IMMEDIATELY | (c.HeldExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0), 0,
                               10))
                << c.Name;
            // Opening an existing file with OPEN_ALWAYS leaves ERROR_ALREADY_EXISTS behind, which
            // would spoil the rows that expect 0.
            SetLastError(0);
            EXPECT_EQ(c.Call(other), c.Result) << c.Name;
            EXPECT_EQ(GetLastError(), c.Error) << c.Name;
            CloseHandle(holder);
            CloseHandle(other);
        }
    });
}

TEST_F(LockFileTest, ALockOnASynchronousHandleWaitsUntilTheRangeFrees) {
    struct WAITER {
        HANDLE File;
        std::atomic<BOOL> Granted{FALSE};
    };
    RunAsUser([&] {
        HANDLE holder = OpenLocked();
        WAITER waiter{OpenLocked()};
        ASSERT_TRUE(LockAt(holder, LOCKFILE_EXCLUSIVE_LOCK, 0, 10));
        // Without LOCKFILE_FAIL_IMMEDIATELY the call blocks its thread, so it needs one of its own
        // while this thread keeps the range and later frees it. Byte 5 lies inside the held 0 to
        // 9.
        HANDLE thread = CreateThread(
            NULL, 0,
            [](LPVOID Context) -> DWORD {
                auto waiting = (WAITER*)Context;
                waiting->Granted = LockAt(waiting->File, LOCKFILE_EXCLUSIVE_LOCK, 5, 1);
                return 0;
            },
            &waiter, 0, NULL);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(WaitForSingleObject(thread, 200), WAIT_TIMEOUT) << "the lock waits for the range";
        EXPECT_TRUE(UnlockAt(holder, 0, 10));
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        // Read after the thread has ended, so its answer is in; waiter lives on this stack and
        // must outlast the thread for the same reason.
        EXPECT_TRUE(waiter.Granted);
        CloseHandle(thread);
        CloseHandle(holder);
        CloseHandle(waiter.File);
    });
}

TEST_F(LockFileTest, AnOverlappedHandlesLockIsPendingUntilGrantedThroughItsEvent) {
    RunAsUser([&] {
        HANDLE holder = OpenLocked(), overlappedFile = OpenLocked(FILE_FLAG_OVERLAPPED);
        // Manual reset and not signaled: the zero wait below must time out, and a signal stays
        // until the event is closed.
        HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
        ASSERT_TRUE(LockAt(holder, LOCKFILE_EXCLUSIVE_LOCK, 0, 10));
        UserBuffer<OVERLAPPED> overlapped;
        SetLastError(0);
        // Bytes 5 to 14 overlap the held ones in 5 to 9. An overlapped handle does not block: the
        // call returns FALSE with ERROR_IO_PENDING, and the buffer stays in use until the event is
        // set.
        EXPECT_FALSE(LockAt(overlappedFile, LOCKFILE_EXCLUSIVE_LOCK, 5, 10, event, &overlapped));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(UnlockAt(holder, 0, 10));
        EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
        // Internal receives the final status of the request, here that of the granted lock.
        EXPECT_EQ(overlapped->Internal, (ULONG_PTR)STATUS_SUCCESS);
        // The holder has given up its own range, so only the lock just granted can refuse byte 14,
        // its last.
        EXPECT_FALSE(LockFile(holder, 14, 0, 1, 0)) << "the overlapped handle holds 5..15 now";
        CloseHandle(event);
        CloseHandle(overlappedFile);
        CloseHandle(holder);
    });
}
