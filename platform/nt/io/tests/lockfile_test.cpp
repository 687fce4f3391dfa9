// NtLockFile and NtUnlockFile on C: as a standard user's program calls them: conflicts of
// exclusive and shared ranges between handles, keys, a lock that waits on a synchronous
// handle until its range frees, an overlapped handle's lock completed later through its
// event, the refusals before the file system sees a request, and the locks a handle's
// close leaves behind released.
#include "cfiletest.h"

#include <atomic>
#include <thread>

namespace {

// The offset, length and status block live in a local CFileCall that ends with this helper, so the
// request must be finished when NtLockFile returns. A lock that may stay pending on an overlapped
// handle needs a CFileCall of its own, as the overlapped test below keeps one.
NTSTATUS Lock(HANDLE File, LONGLONG Offset, LONGLONG Length, BOOLEAN Exclusive, BOOLEAN FailImmediately = TRUE,
              ULONG Key = 0) {
    CFileCall call;
    call->Offset.QuadPart = Offset;
    call->Length.QuadPart = Length;
    return NtLockFile(File, NULL, NULL, NULL, call.IoStatus(), &call->Offset, &call->Length, Key, FailImmediately,
                      Exclusive);
}

// The key defaults to 0 as in Lock, so a range locked with another key has to be given that key
// here too.
NTSTATUS Unlock(HANDLE File, LONGLONG Offset, LONGLONG Length, ULONG Key = 0) {
    CFileCall call;
    call->Offset.QuadPart = Offset;
    call->Length.QuadPart = Length;
    return NtUnlockFile(File, call.IoStatus(), &call->Offset, &call->Length, Key);
}

// Each call opens the same file again, so two handles from here contend for the same bytes.
// Passing 0 for Options leaves out the synchronous flag and gives an overlapped handle.
HANDLE OpenLocked(ACCESS_MASK Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                  ULONG Options = FILE_SYNCHRONOUS_IO_NONALERT) {
    CFILE_OPEN open;
    open.Access = Access;
    open.Options = Options | FILE_NON_DIRECTORY_FILE;
    HANDLE handle = NULL;
    EXPECT_EQ(CFileOpen(u"locked.dat", open, &handle), STATUS_SUCCESS);
    return handle;
}

}  // namespace

using LockFileTest = CFileTest;

TEST_F(LockFileTest, RangesConflictAsTheirKindsAndOwnersSay) {
    struct CASE {
        const char* Name;
        BOOLEAN FirstExclusive;
        // The first lock covers bytes 10 to 19 and the second is 5 bytes long. Offset 15 gives 15
        // to 19, inside the first range; offset 20 gives 20 to 24, which starts just past its end
        // and so does not overlap.
        LONGLONG SecondOffset;
        BOOLEAN SecondExclusive;
        BOOLEAN SameHandle;
        NTSTATUS Expected;
    } cases[] = {
        {"exclusive over exclusive", TRUE, 15, TRUE, FALSE, STATUS_LOCK_NOT_GRANTED},
        {"shared over exclusive", TRUE, 15, FALSE, FALSE, STATUS_LOCK_NOT_GRANTED},
        {"exclusive over shared", FALSE, 15, TRUE, FALSE, STATUS_LOCK_NOT_GRANTED},
        {"shared over shared", FALSE, 15, FALSE, FALSE, STATUS_SUCCESS},
        {"exclusive beside exclusive", TRUE, 20, TRUE, FALSE, STATUS_SUCCESS},
        {"shared over its own exclusive", TRUE, 15, FALSE, TRUE, STATUS_LOCK_NOT_GRANTED},
        {"exclusive over its own exclusive", TRUE, 15, TRUE, TRUE, STATUS_LOCK_NOT_GRANTED},
    };
    RunAsUser([&] {
        for (const CASE& c : cases) {
            // The declarators are initialised from left to right, so first is already open when
            // second copies it for a SameHandle case.
            HANDLE first = OpenLocked(), second = c.SameHandle ? first : OpenLocked();
            ASSERT_EQ(Lock(first, 10, 10, c.FirstExclusive), STATUS_SUCCESS) << c.Name;
            EXPECT_EQ(Lock(second, c.SecondOffset, 5, c.SecondExclusive), c.Expected) << c.Name;
            NtClose(first);
            // A shared handle must be closed once. Closing also drops the locks, so the next case
            // starts with a file that has none.
            if (second != first) NtClose(second);
        }
    });
}

TEST_F(LockFileTest, AnUnlockNamesTheRangeAndKeyItWasLockedWith) {
    RunAsUser([&] {
        HANDLE file = OpenLocked(), other = OpenLocked();
        ASSERT_EQ(Lock(file, 0, 100, TRUE, TRUE, 7), STATUS_SUCCESS);
        EXPECT_EQ(Unlock(file, 0, 100, 8), STATUS_RANGE_NOT_LOCKED) << "another key";
        EXPECT_EQ(Unlock(file, 0, 50), STATUS_RANGE_NOT_LOCKED) << "part of the range";
        EXPECT_EQ(Unlock(other, 0, 100, 7), STATUS_RANGE_NOT_LOCKED) << "another handle";
        // Byte 50 lies in the locked 0 to 99, so this refusal proves that the three failed unlocks
        // left the lock in place. The same probe succeeds below once range, key and handle all
        // match.
        EXPECT_EQ(Lock(other, 50, 1, FALSE), STATUS_LOCK_NOT_GRANTED);
        EXPECT_EQ(Unlock(file, 0, 100, 7), STATUS_SUCCESS);
        EXPECT_EQ(Lock(other, 50, 1, FALSE), STATUS_SUCCESS);
        NtClose(file);
        NtClose(other);
    });
}

TEST_F(LockFileTest, RequestsAreRefusedBeforeTheFileSystemSeesThem) {
    RunAsUser([&] {
        HANDLE attributesOnly = OpenLocked(FILE_READ_ATTRIBUTES);
        EXPECT_EQ(Lock(attributesOnly, 0, 1, TRUE), STATUS_ACCESS_DENIED);
        EXPECT_EQ(Unlock(attributesOnly, 0, 1), STATUS_ACCESS_DENIED);
        NtClose(attributesOnly);
        HANDLE file = OpenLocked(FILE_READ_DATA);
        CFileCall call;
        call->Length.QuadPart = 1;
        // The process object lies in kernel space, so a user mode caller may not name its address
        // as the place for the status.
        EXPECT_EQ(NtLockFile(file, NULL, NULL, NULL, (PIO_STATUS_BLOCK)PsGetCurrentProcess(), &call->Offset, &call->Length, 0,
                             TRUE, TRUE),
                  STATUS_ACCESS_VIOLATION)
            << "a status block in kernel memory";
        EXPECT_EQ(NtLockFile(file, NULL, NULL, NULL, call.IoStatus(), NULL, &call->Length, 0, TRUE, TRUE),
                  STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(NtLockFile(file, file, NULL, NULL, call.IoStatus(), &call->Offset, &call->Length, 0, TRUE, TRUE),
                  STATUS_OBJECT_TYPE_MISMATCH)
            << "the event handle names a file";
        // This also shows that the refused calls locked nothing: an exclusive lock conflicts even
        // with one held through the same handle.
        EXPECT_EQ(Lock(file, 0, 1, TRUE), STATUS_SUCCESS) << "read access is enough";
        NtClose(file);
    });
}

TEST_F(LockFileTest, ALockOnASynchronousHandleWaitsUntilItsRangeFrees) {
    RunAsUser([&] {
        HANDLE holder = OpenLocked();
        ASSERT_EQ(Lock(holder, 0, 10, TRUE), STATUS_SUCCESS);
        std::atomic<bool> granted{false};
        std::atomic<NTSTATUS> waited{STATUS_PENDING};
        PEPROCESS process = PsGetCurrentProcess();
        PETHREAD waiter;
        // The second thread opens its own handle, since the wait happens inside NtLockFile and
        // blocks the thread that called it.
        ASSERT_EQ(PlatStartThreadInProcess(process,
                                           [&] {
                                               HANDLE file = OpenLocked();
                                               waited = Lock(file, 5, 1, FALSE, FALSE);
                                               granted = true;
                                               NtClose(file);
                                           },
                                           &waiter),
                  STATUS_SUCCESS);
        LARGE_INTEGER delay;
        // A negative delay is relative and counts units of 100 ns: 20 * 10000 units are 20 ms.
        delay.QuadPart = -20 * 10000LL;
        KeDelayExecutionThread(UserMode, FALSE, &delay);
        EXPECT_FALSE(granted) << "the lock waits for the range";
        EXPECT_EQ(Unlock(holder, 0, 10), STATUS_SUCCESS);
        // The thread's lambda uses this scope's locals by reference, so the thread must have ended
        // before they are read or go away.
        KeWaitForSingleObject(waiter, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(waiter);
        EXPECT_EQ(waited, STATUS_SUCCESS);
        NtClose(holder);
    });
}

TEST_F(LockFileTest, AnOverlappedHandlesLockCompletesThroughItsEventWhenGranted) {
    RunAsUser([&] {
        HANDLE holder = OpenLocked();
        HANDLE overlapped = OpenLocked(FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0);
        HANDLE event = CFileCreateEvent();
        ASSERT_EQ(Lock(holder, 0, 10, TRUE), STATUS_SUCCESS);
        CFileCall call;
        // The preset value lets the check after the call show that no final status was written
        // while the range was still held.
        call->IoStatus.Status = STATUS_PENDING;
        call->Offset.QuadPart = 5;
        call->Length.QuadPart = 10;
        ASSERT_EQ(NtLockFile(overlapped, event, NULL, NULL, call.IoStatus(), &call->Offset, &call->Length, 0, FALSE,
                             TRUE),
                  STATUS_PENDING);
        EXPECT_FALSE(CFileSignalled(event));
        EXPECT_EQ(call->IoStatus.Status, STATUS_PENDING);
        EXPECT_EQ(Unlock(holder, 0, 10), STATUS_SUCCESS);
        EXPECT_EQ(NtWaitForSingleObject(event, FALSE, NULL), STATUS_SUCCESS);
        EXPECT_EQ(call->IoStatus.Status, STATUS_SUCCESS);
        // Byte 12 is outside the holder's old range 0 to 9 but inside the waiter's 5 to 14, so the
        // refusal can come from the granted lock alone.
        EXPECT_EQ(Lock(holder, 12, 1, FALSE), STATUS_LOCK_NOT_GRANTED) << "the waiter holds its range now";
        NtClose(event);
        NtClose(overlapped);
        NtClose(holder);
    });
}

TEST_F(LockFileTest, TheLocksOfAClosedHandleAreReleased) {
    RunAsUser([&] {
        HANDLE holder = OpenLocked(), other = OpenLocked();
        ASSERT_EQ(Lock(holder, 0, 10, TRUE), STATUS_SUCCESS);
        ASSERT_EQ(Lock(holder, 20, 10, FALSE), STATUS_SUCCESS);
        EXPECT_EQ(Lock(other, 25, 1, TRUE), STATUS_LOCK_NOT_GRANTED);
        NtClose(holder);
        // Bytes 0 to 29 span both former ranges, so this succeeds only if the close released the
        // exclusive lock and the shared one.
        EXPECT_EQ(Lock(other, 0, 30, TRUE), STATUS_SUCCESS);
        NtClose(other);
    });
}
