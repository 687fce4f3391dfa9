// Byte-range locks through lock-control IRPs as a file system hands them on, and through
// the fast calls that take none: the conflict rules of exclusive and shared locks by range
// and owner, the access checks of reads and writes, unlocking, a fast lock that would have to
// wait refused, and waiting locks granted by an unlock on another thread, cancelled, or
// failed when their file object cleans up or the lock goes.
#include "fsrtltest.h"

#include <memory>
#include <thread>
#include <vector>

namespace {

// A lock-control request of one owner (file object and key; the process is the caller's).
struct LOCK_REQUEST {
    // Compared by address: the tests never need an open file behind it, only distinct objects.
    PFILE_OBJECT FileObject;
    ULONG Key;
};

// Holds one lock and two file objects for its tests. Lock and Unlock build a request, send it and
// expect it completed on return; FastLock and FastUnlock do the same work without an IRP. A test
// that wants a lock to wait calls Request and Send itself and keeps the returned request alive
// until it has completed.
class FileLockTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // Without routines of a file system, the package completes the requests itself and reports
        // no unlocks.
        FsRtlInitializeFileLock(&lock_, NULL, NULL);
    }
    void TearDown() override {
        // Drops whatever a test left locked, which is why many tests end without unlocking. It
        // runs before the base class takes its machine down.
        RunAsSystemThread([&] { FsRtlUninitializeFileLock(&lock_); });
        MachineTest::TearDown();
    }

    // Builds the request on the calling thread; Send hands it to the package.
    std::unique_ptr<FSTEST_IRP> Request(UCHAR Minor, LOCK_REQUEST Owner, ULONGLONG Start, ULONGLONG Length,
                                        BOOLEAN Exclusive, BOOLEAN FailImmediately) {
        auto irp = std::make_unique<FSTEST_IRP>(IRP_MJ_LOCK_CONTROL, Minor, Owner.FileObject);
        // The stack location holds only a pointer to the length, so the value has to outlive this
        // call. Each one is allocated on its own, as growing the vector would otherwise move the
        // values that earlier requests point to.
        lengths_.push_back(std::make_unique<LARGE_INTEGER>());
        lengths_.back()->QuadPart = (LONGLONG)Length;
        PIO_STACK_LOCATION stack = irp->Stack();
        // Without SL_FAIL_IMMEDIATELY a conflicting lock is queued, and Send answers
        // STATUS_PENDING.
        stack->Flags = (Exclusive ? SL_EXCLUSIVE_LOCK : 0) | (FailImmediately ? SL_FAIL_IMMEDIATELY : 0);
        // The cast keeps the bits, so a start such as 0xFFFFFFFFFFFFFFFF arrives whole although
        // QuadPart is signed.
        stack->Parameters.LockControl.ByteOffset.QuadPart = (LONGLONG)Start;
        stack->Parameters.LockControl.Length = lengths_.back().get();
        stack->Parameters.LockControl.Key = Owner.Key;
        return irp;
    }
    NTSTATUS Send(FSTEST_IRP* Irp) { return FsRtlProcessFileLock(&lock_, Irp->Irp(), NULL); }

    // A lock that fails at once or is granted; answers its completed status.
    NTSTATUS Lock(LOCK_REQUEST Owner, ULONGLONG Start, ULONGLONG Length, BOOLEAN Exclusive) {
        // The last TRUE makes it fail instead of wait, so the request cannot still be queued when
        // it is destroyed on return.
        auto irp = Request(IRP_MN_LOCK, Owner, Start, Length, Exclusive, TRUE);
        NTSTATUS returned = Send(irp.get());
        EXPECT_TRUE(irp->Completed());
        EXPECT_EQ(returned, irp->Status());
        return irp->Status();
    }
    // The same lock without a request: FALSE when it would have to wait, else its status.
    NTSTATUS FastLock(LOCK_REQUEST Owner, ULONGLONG Start, ULONGLONG Length, BOOLEAN Exclusive,
                      BOOLEAN FailImmediately = TRUE) {
        LARGE_INTEGER start, length;
        start.QuadPart = (LONGLONG)Start;
        length.QuadPart = (LONGLONG)Length;
        // Filled with values that no finished call should leave, so a status block the call did
        // not write is noticed: Information must turn from 7 to 0.
        IO_STATUS_BLOCK ioStatus = {{STATUS_PENDING}, 7};
        // FALSE means that the caller has to go the way of a request, which is reported here as
        // STATUS_PENDING. A conflict with FailImmediately set answers TRUE instead, with
        // STATUS_LOCK_NOT_GRANTED in the status block.
        if (!FsRtlFastLock(&lock_, Owner.FileObject, &start, &length, PsGetCurrentProcess(), Owner.Key,
                           FailImmediately, Exclusive, &ioStatus, NULL, FALSE))
            return STATUS_PENDING;
        EXPECT_EQ(ioStatus.Information, 0u);
        return ioStatus.Status;
    }
    NTSTATUS FastUnlock(LOCK_REQUEST Owner, ULONGLONG Start, ULONGLONG Length) {
        LARGE_INTEGER start, length;
        start.QuadPart = (LONGLONG)Start;
        length.QuadPart = (LONGLONG)Length;
        return FsRtlFastUnlockSingle(&lock_, Owner.FileObject, &start, &length, PsGetCurrentProcess(), Owner.Key, NULL,
                                     FALSE);
    }
    // Serves the single unlock and both unlocks of many. Those go by owner, so their callers leave
    // the range at its zero defaults.
    NTSTATUS Unlock(UCHAR Minor, LOCK_REQUEST Owner, ULONGLONG Start = 0, ULONGLONG Length = 0) {
        auto irp = Request(Minor, Owner, Start, Length, FALSE, FALSE);
        NTSTATUS returned = Send(irp.get());
        EXPECT_TRUE(irp->Completed());
        EXPECT_EQ(returned, irp->Status());
        return irp->Status();
    }
    // Asks twice, by an IRP and by the fast check, and expects one answer. Neither check changes
    // the lock, so a test can ask for read and write in turn.
    BOOLEAN CanAccess(LOCK_REQUEST Owner, ULONGLONG Start, ULONG Length, BOOLEAN Write) {
        FSTEST_IRP irp(Write ? IRP_MJ_WRITE : IRP_MJ_READ, 0, Owner.FileObject);
        // Parameters.Read serves writes as well, since the read and write parameters of a stack
        // location have the same layout.
        irp.Stack()->Parameters.Read.ByteOffset.QuadPart = (LONGLONG)Start;
        irp.Stack()->Parameters.Read.Length = Length;
        irp.Stack()->Parameters.Read.Key = Owner.Key;
        BOOLEAN passes = Write ? FsRtlCheckLockForWriteAccess(&lock_, irp.Irp()) : FsRtlCheckLockForReadAccess(&lock_, irp.Irp());
        // The fast checks answer the same for the caller's process.
        LARGE_INTEGER start, length;
        start.QuadPart = (LONGLONG)Start;
        length.QuadPart = Length;
        BOOLEAN fast = Write ? FsRtlFastCheckLockForWrite(&lock_, &start, &length, Owner.Key, Owner.FileObject,
                                                          PsGetCurrentProcess())
                             : FsRtlFastCheckLockForRead(&lock_, &start, &length, Owner.Key, Owner.FileObject,
                                                         PsGetCurrentProcess());
        EXPECT_EQ(passes, fast);
        // The IRP is a local, so it has to be completed before this returns.
        CompleteChecked(irp.Irp());
        return passes;
    }
    // Read and write checks leave their IRP with the caller; the test completes it itself.
    static VOID CompleteChecked(PIRP Irp) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }

    // TearDown uninitializes it, so a test that has done so itself must initialize it again before
    // it ends.
    FILE_LOCK lock_;
    FILE_OBJECT first_ = FsTestFileObject();
    FILE_OBJECT second_ = FsTestFileObject();
    // Lengths of all requests built so far, kept until the fixture goes, so that requests still
    // waiting can point to them.
    std::vector<std::unique_ptr<LARGE_INTEGER>> lengths_;
};

// One held lock and a second one tried against it. first_ holds the first with key 1; the second
// comes from first_ or second_, as SameFileObject says, with Key.
struct CONFLICT_CASE {
    const char* Name;
    BOOLEAN HeldExclusive;
    ULONGLONG HeldStart, HeldLength;
    BOOLEAN SameFileObject;
    ULONG Key;  // the held lock's key is 1
    BOOLEAN Exclusive;
    ULONGLONG Start, Length;
    // Expected of both the request and the fast lock.
    NTSTATUS Expected;
};

// Ranges are half-open: 100, 10 holds bytes 100 to 109. A shared lock from 95 reaches 104 and
// conflicts, while exclusive ones at 90 to 99 and 110 to 119 only touch it. An exclusive lock
// conflicts with any overlapping lock, even one of the same owner. A range of length zero
// conflicts with nothing. Start 2^64-1 with length 1 ends on the very last byte and is valid;
// 0xFFFFFFFFFFFFFFF0 with 0x20 would wrap around and is refused as a range.
const CONFLICT_CASE ConflictCases[] = {
    {"SharedOverShared", FALSE, 100, 10, FALSE, 1, FALSE, 105, 10, STATUS_SUCCESS},
    {"SharedOverOwnShared", FALSE, 100, 10, TRUE, 1, FALSE, 100, 10, STATUS_SUCCESS},
    {"ExclusiveOverShared", FALSE, 100, 10, FALSE, 1, TRUE, 109, 1, STATUS_LOCK_NOT_GRANTED},
    {"ExclusiveOverOwnShared", FALSE, 100, 10, TRUE, 1, TRUE, 100, 10, STATUS_LOCK_NOT_GRANTED},
    {"SharedOverExclusive", TRUE, 100, 10, FALSE, 1, FALSE, 95, 10, STATUS_LOCK_NOT_GRANTED},
    {"SharedOverOwnExclusive", TRUE, 100, 10, TRUE, 1, FALSE, 100, 1, STATUS_LOCK_NOT_GRANTED},
    {"ExclusiveOverOwnExclusive", TRUE, 100, 10, TRUE, 1, TRUE, 100, 10, STATUS_LOCK_NOT_GRANTED},
    {"ExclusiveOverExclusiveOfAnotherKey", TRUE, 100, 10, TRUE, 2, TRUE, 100, 10, STATUS_LOCK_NOT_GRANTED},
    {"ExclusiveJustBefore", TRUE, 100, 10, FALSE, 1, TRUE, 90, 10, STATUS_SUCCESS},
    {"ExclusiveJustAfter", TRUE, 100, 10, FALSE, 1, TRUE, 110, 10, STATUS_SUCCESS},
    {"ZeroLengthInsideExclusive", TRUE, 100, 10, FALSE, 1, TRUE, 105, 0, STATUS_SUCCESS},
    {"ExclusiveOverZeroLength", TRUE, 100, 0, FALSE, 1, TRUE, 0, 1000, STATUS_SUCCESS},
    {"ExclusiveAtTheLastByte", TRUE, 100, 10, FALSE, 1, TRUE, 0xFFFFFFFFFFFFFFFFull, 1, STATUS_SUCCESS},
    {"RangePastTheLastByte", TRUE, 100, 10, FALSE, 1, TRUE, 0xFFFFFFFFFFFFFFF0ull, 0x20, STATUS_INVALID_LOCK_RANGE},
};

class LockConflictTest : public FileLockTest, public ::testing::WithParamInterface<CONFLICT_CASE> {};

// The held lock belongs to first_ with key 1, and the row names who then reads or writes. Read and
// Write are the answers expected of CanAccess.
struct ACCESS_CASE {
    const char* Name;
    BOOLEAN HeldExclusive;
    BOOLEAN SameFileObject;
    ULONG Key;  // the held lock's key is 1
    ULONGLONG Start;  // the held lock is [100, 110)
    ULONG Length;
    BOOLEAN Read, Write;
};

// An exclusive lock lets only its owner through, and the same file object with another key is not
// the owner. A shared lock lets everyone read and nobody write, its owner included. Start 99 with
// length 2 touches the lock just at byte 100, which is enough to refuse the write; start 110 is
// the first byte past it; an access of length zero passes even inside.
const ACCESS_CASE AccessCases[] = {
    {"OwnExclusive", TRUE, TRUE, 1, 100, 10, TRUE, TRUE},
    {"ExclusiveOfAnotherKey", TRUE, TRUE, 2, 100, 10, FALSE, FALSE},
    {"ExclusiveOfAnotherFileObject", TRUE, FALSE, 1, 105, 10, FALSE, FALSE},
    {"OwnShared", FALSE, TRUE, 1, 100, 10, TRUE, FALSE},
    {"SharedOfAnotherFileObject", FALSE, FALSE, 1, 99, 2, TRUE, FALSE},
    {"BesideTheLock", TRUE, FALSE, 1, 110, 100, TRUE, TRUE},
    {"ZeroLengthInsideTheLock", TRUE, FALSE, 1, 105, 0, TRUE, TRUE},
};

class LockAccessTest : public FileLockTest, public ::testing::WithParamInterface<ACCESS_CASE> {};

}  // namespace

// By request, and then (the request's lock taken away again) by a fast lock.
TEST_P(LockConflictTest, SecondLockAgainstTheFirst) {
    const CONFLICT_CASE& c = GetParam();
    RunAsSystemThread([&] {
        ASSERT_EQ(Lock({&first_, 1}, c.HeldStart, c.HeldLength, c.HeldExclusive), STATUS_SUCCESS);
        LOCK_REQUEST second = {c.SameFileObject ? &first_ : &second_, c.Key};
        EXPECT_EQ(Lock(second, c.Start, c.Length, c.Exclusive), c.Expected);
        // A granted lock must go before the second try, or that would meet the request's own lock:
        // in "ExclusiveJustBefore" the fast lock would find bytes 90 to 99 already taken.
        if (c.Expected == STATUS_SUCCESS) {
            ASSERT_EQ(FastUnlock(second, c.Start, c.Length), STATUS_SUCCESS);
        }
        // FailImmediately is left at TRUE, so a conflict gives STATUS_LOCK_NOT_GRANTED here and
        // not STATUS_PENDING.
        EXPECT_EQ(FastLock(second, c.Start, c.Length, c.Exclusive), c.Expected);
    });
}

INSTANTIATE_TEST_SUITE_P(Windows, LockConflictTest, ::testing::ValuesIn(ConflictCases),
                         [](const ::testing::TestParamInfo<CONFLICT_CASE>& info) { return info.param.Name; });

TEST_P(LockAccessTest, ReadAndWriteAgainstALock) {
    const ACCESS_CASE& c = GetParam();
    RunAsSystemThread([&] {
        ASSERT_EQ(Lock({&first_, 1}, 100, 10, c.HeldExclusive), STATUS_SUCCESS);
        LOCK_REQUEST requester = {c.SameFileObject ? &first_ : &second_, c.Key};
        EXPECT_EQ(CanAccess(requester, c.Start, c.Length, FALSE), c.Read);
        EXPECT_EQ(CanAccess(requester, c.Start, c.Length, TRUE), c.Write);
    });
}

INSTANTIATE_TEST_SUITE_P(Windows, LockAccessTest, ::testing::ValuesIn(AccessCases),
                         [](const ::testing::TestParamInfo<ACCESS_CASE>& info) { return info.param.Name; });

// File object, key and range are the same in all the calls, so only the process can make the
// difference.
TEST_F(FileLockTest, AnotherProcessDoesNotOwnTheLock) {
    PEPROCESS other = CreateProcess();
    RunAsSystemThread([&] {
        ASSERT_EQ(Lock({&first_, 1}, 0, 10, TRUE), STATUS_SUCCESS);
        LARGE_INTEGER start = {}, length;
        length.QuadPart = 10;
        // The lock was taken on this same system thread, so the current process is its owner.
        EXPECT_TRUE(FsRtlFastCheckLockForRead(&lock_, &start, &length, 1, &first_, PsGetCurrentProcess()));
        EXPECT_FALSE(FsRtlFastCheckLockForRead(&lock_, &start, &length, 1, &first_, other));
        EXPECT_FALSE(FsRtlFastCheckLockForWrite(&lock_, &start, &length, 1, &first_, other));
    });
    // The same file object used from the other process unlocks nothing of this one's.
    RunAsProgram({}, [&] { EXPECT_EQ(Unlock(IRP_MN_UNLOCK_SINGLE, {&first_, 1}, 0, 10), STATUS_RANGE_NOT_LOCKED); });
}

TEST_F(FileLockTest, UnlocksTakeOnlyWhatTheyName) {
    RunAsSystemThread([&] {
        // One lock under key 1 at 0 to 9 and two under key 2 at 20 to 29 and 40 to 49, so that
        // unlocking by key has something to take and something to leave.
        ASSERT_EQ(Lock({&first_, 1}, 0, 10, TRUE), STATUS_SUCCESS);
        ASSERT_EQ(Lock({&first_, 2}, 20, 10, TRUE), STATUS_SUCCESS);
        ASSERT_EQ(Lock({&first_, 2}, 40, 10, TRUE), STATUS_SUCCESS);
        EXPECT_TRUE(FsRtlAreThereCurrentFileLocks(&lock_));
        // A single unlock must name the range exactly, with the key.
        EXPECT_EQ(Unlock(IRP_MN_UNLOCK_SINGLE, {&first_, 1}, 0, 5), STATUS_RANGE_NOT_LOCKED);
        EXPECT_EQ(Unlock(IRP_MN_UNLOCK_SINGLE, {&first_, 2}, 0, 10), STATUS_RANGE_NOT_LOCKED);
        EXPECT_EQ(Unlock(IRP_MN_UNLOCK_SINGLE, {&second_, 1}, 0, 10), STATUS_RANGE_NOT_LOCKED);
        EXPECT_EQ(Unlock(IRP_MN_UNLOCK_SINGLE, {&first_, 1}, 0, 10), STATUS_SUCCESS);
        // Shows that the range is really free, and leaves a lock of the other file object for the
        // unlock by key to spare.
        EXPECT_EQ(Lock({&second_, 1}, 0, 10, TRUE), STATUS_SUCCESS);
        // By key: both of key 2 go, the other file object's stays.
        EXPECT_EQ(Unlock(IRP_MN_UNLOCK_ALL_BY_KEY, {&first_, 2}), STATUS_SUCCESS);
        // Bytes 20 to 49 span both ranges of key 2, so this is granted only if both are gone.
        EXPECT_EQ(Lock({&second_, 1}, 20, 30, TRUE), STATUS_SUCCESS);
        // Even a shared lock is refused, as second_ still holds 0 to 9 exclusively.
        EXPECT_EQ(Lock({&first_, 1}, 0, 10, FALSE), STATUS_LOCK_NOT_GRANTED);
        // The locks of second_ were taken with key 1: this unlock ignores the key it is given,
        // here 7.
        EXPECT_EQ(Unlock(IRP_MN_UNLOCK_ALL, {&second_, 7}), STATUS_SUCCESS);
        EXPECT_FALSE(FsRtlAreThereCurrentFileLocks(&lock_));
        EXPECT_EQ(Lock({&first_, 1}, 0, 100, TRUE), STATUS_SUCCESS);
    });
}

namespace {

// What the two routines below were called with, in the order of the calls.
struct UNLOCK_SEEN {
    std::vector<FILE_LOCK_INFO> Released;
    std::vector<std::pair<PVOID, NTSTATUS>> Completed;  // context, status
};

// The routines reach the record through this global, as their Context is itself under test. They
// do not check it for NULL, so it must be set before a lock that uses them is worked with.
UNLOCK_SEEN* Seen;

// Stores a copy, so that the test can look at it after the lock has been freed.
VOID RecordUnlock(PVOID Context, PFILE_LOCK_INFO Info) { Seen->Released.push_back(*Info); }

// Takes over the completion of the request, whose status the package has already set. The status
// is read before IoCompleteRequest, since an IRP must not be touched once it is completed.
NTSTATUS CompleteForTheFileSystem(PVOID Context, PIRP Irp) {
    Seen->Completed.push_back({Context, Irp->IoStatus.Status});
    NTSTATUS status = Irp->IoStatus.Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

// A fast lock that would have to wait answers FALSE and leaves nothing behind; the fast
// unlocks take what the request ones take, and a fast unlock lets a waiting request in.
TEST_F(FileLockTest, FastLocksNeverWaitAndFastUnlocksGrantWaiters) {
    RunAsSystemThread([&] {
        ASSERT_EQ(FastLock({&first_, 1}, 0, 10, TRUE), STATUS_SUCCESS);
        EXPECT_TRUE(FsRtlAreThereCurrentFileLocks(&lock_));
        // Bytes 5 to 14 overlap the held 0 to 9. The last FALSE permits waiting, which a fast lock
        // cannot do without a request to queue.
        EXPECT_EQ(FastLock({&second_, 1}, 5, 10, FALSE, FALSE), STATUS_PENDING) << "refused, not queued";
        EXPECT_FALSE(FsRtlAreThereWaitingFileLocks(&lock_));
        ASSERT_EQ(FastLock({&first_, 2}, 20, 10, TRUE), STATUS_SUCCESS);
        ASSERT_EQ(FastLock({&first_, 2}, 40, 10, TRUE), STATUS_SUCCESS);
        // The range must match exactly: 20 to 24 is just a part of the held 20 to 29.
        EXPECT_EQ(FastUnlock({&first_, 2}, 20, 5), STATUS_RANGE_NOT_LOCKED);
        EXPECT_EQ(FsRtlFastUnlockAllByKey(&lock_, &first_, PsGetCurrentProcess(), 2, NULL), STATUS_SUCCESS);
        EXPECT_EQ(FastLock({&second_, 1}, 20, 30, TRUE), STATUS_SUCCESS) << "key 2's locks went";
        EXPECT_EQ(FastLock({&second_, 1}, 0, 1, FALSE), STATUS_LOCK_NOT_GRANTED) << "key 1's stays";

        // May wait, unlike the requests made by Lock, so it queues behind key 1's lock on the same
        // range.
        auto waiter = Request(IRP_MN_LOCK, {&second_, 1}, 0, 10, TRUE, FALSE);
        EXPECT_EQ(Send(waiter.get()), STATUS_PENDING);
        EXPECT_TRUE(FsRtlAreThereWaitingFileLocks(&lock_));
        EXPECT_EQ(FastUnlock({&first_, 1}, 0, 10), STATUS_SUCCESS);
        ASSERT_TRUE(waiter->WaitCompleted());
        EXPECT_EQ(waiter->Status(), STATUS_SUCCESS);
        EXPECT_EQ(FastUnlock({&first_, 1}, 0, 10), STATUS_RANGE_NOT_LOCKED) << "unlocked already";
        // Takes both locks of second_, the fast one at 20 to 49 and the waiter's at 0 to 9, which
        // leaves none.
        EXPECT_EQ(Unlock(IRP_MN_UNLOCK_ALL, {&second_, 1}), STATUS_SUCCESS);
        EXPECT_FALSE(FsRtlAreThereCurrentFileLocks(&lock_));
    });
}

TEST_F(FileLockTest, TheFileSystemsRoutinesCompleteAndHearOfUnlocks) {
    UNLOCK_SEEN seen;
    Seen = &seen;
    RunAsSystemThread([&] {
        // A lock of its own beside the fixture's lock_, as that one was initialized without
        // routines.
        PFILE_LOCK lock = FsRtlAllocateFileLock(CompleteForTheFileSystem, RecordUnlock);
        ASSERT_NE(lock, nullptr);
        // Only its address counts: it must come back unchanged in each completion.
        int context = 0;
        auto grant = Request(IRP_MN_LOCK, {&first_, 3}, 8, 8, TRUE, TRUE);
        EXPECT_EQ(FsRtlProcessFileLock(lock, grant->Irp(), &context), STATUS_SUCCESS);
        // Byte 8 lies in the held 8 to 15, so this shared lock fails. It still goes through the
        // completion routine, but as it was never held, no unlock is reported for it.
        auto refuse = Request(IRP_MN_LOCK, {&second_, 3}, 8, 1, FALSE, TRUE);
        EXPECT_EQ(FsRtlProcessFileLock(lock, refuse->Irp(), &context), STATUS_LOCK_NOT_GRANTED);
        EXPECT_EQ(FsRtlFastUnlockAll(lock, &first_, PsGetCurrentProcess(), &context), STATUS_SUCCESS);
        // The lock is freed before the records are counted, so a further report made by freeing it
        // would show too.
        FsRtlFreeFileLock(lock);
        ASSERT_EQ(seen.Completed.size(), 2u);
        EXPECT_EQ(seen.Completed[0], std::make_pair((PVOID)&context, STATUS_SUCCESS));
        EXPECT_EQ(seen.Completed[1], std::make_pair((PVOID)&context, STATUS_LOCK_NOT_GRANTED));
        ASSERT_EQ(seen.Released.size(), 1u);
        EXPECT_EQ(seen.Released[0].StartingByte.QuadPart, 8);
        EXPECT_EQ(seen.Released[0].Length.QuadPart, 8);
        EXPECT_TRUE(seen.Released[0].ExclusiveLock);
        EXPECT_EQ(seen.Released[0].Key, 3u);
        EXPECT_EQ(seen.Released[0].FileObject, &first_);
    });
    // The record is a local of this test and must not stay reachable after it.
    Seen = NULL;
}

TEST_F(FileLockTest, WaitingLocksAreGrantedInOrderWhenTheRangeFrees) {
    // Declared outside the lambda, as the requests outlive the system thread that sends them and
    // complete later.
    std::unique_ptr<FSTEST_IRP> firstWaiter, secondWaiter;
    FILE_OBJECT third = FsTestFileObject();
    RunAsSystemThread([&] {
        ASSERT_EQ(Lock({&first_, 0}, 0, 100, TRUE), STATUS_SUCCESS);
        // Asks for 50 to 59 exclusively, and the next one for 55 to 64 shared. Both overlap the
        // held 0 to 99, and each other at 55 to 59, so they cannot be granted together.
        firstWaiter = Request(IRP_MN_LOCK, {&second_, 0}, 50, 10, TRUE, FALSE);
        secondWaiter = Request(IRP_MN_LOCK, {&third, 0}, 55, 10, FALSE, FALSE);
        // The order of sending is the order in which the waiters are served.
        EXPECT_EQ(Send(firstWaiter.get()), STATUS_PENDING);
        EXPECT_EQ(Send(secondWaiter.get()), STATUS_PENDING);
    });
    EXPECT_FALSE(firstWaiter->Completed());
    // The unlock comes from another thread; the first waiter gets the range, the second
    // (which overlaps it) waits on.
    std::thread unlocker([&] { RunAsSystemThread([&] { Unlock(IRP_MN_UNLOCK_SINGLE, {&first_, 0}, 0, 100); }); });
    unlocker.join();
    ASSERT_TRUE(firstWaiter->WaitCompleted());
    EXPECT_EQ(firstWaiter->Status(), STATUS_SUCCESS);
    EXPECT_FALSE(secondWaiter->Completed());
    RunAsSystemThread([&] {
        // A read of byte 50 by another owner is refused, so the first waiter does hold its range.
        EXPECT_FALSE(CanAccess({&first_, 0}, 50, 1, FALSE));
        // Frees 50 to 59, the last obstacle for the second waiter.
        Unlock(IRP_MN_UNLOCK_ALL, {&second_, 0});
    });
    ASSERT_TRUE(secondWaiter->WaitCompleted());
    EXPECT_EQ(secondWaiter->Status(), STATUS_SUCCESS);
}

TEST_F(FileLockTest, ACancelledWaitingLockIsNeverGranted) {
    std::unique_ptr<FSTEST_IRP> waiter;
    RunAsSystemThread([&] {
        ASSERT_EQ(Lock({&first_, 0}, 0, 10, TRUE), STATUS_SUCCESS);
        waiter = Request(IRP_MN_LOCK, {&second_, 0}, 0, 10, TRUE, FALSE);
        EXPECT_EQ(Send(waiter.get()), STATUS_PENDING);
    });
    // IoCancelIrp answers TRUE only if it found a cancel routine to call, so the request was still
    // waiting at that moment.
    std::thread canceller([&] { RunAsSystemThread([&] { EXPECT_TRUE(IoCancelIrp(waiter->Irp())); }); });
    canceller.join();
    ASSERT_TRUE(waiter->WaitCompleted());
    EXPECT_EQ(waiter->Status(), STATUS_CANCELLED);
    RunAsSystemThread([&] {
        // The range becomes free only after the cancel. Had the request stayed queued, it would be
        // granted now, and a current lock would remain.
        Unlock(IRP_MN_UNLOCK_ALL, {&first_, 0});
        EXPECT_FALSE(FsRtlAreThereCurrentFileLocks(&lock_));
        EXPECT_EQ(Lock({&first_, 0}, 0, 10, TRUE), STATUS_SUCCESS);
    });
}

TEST_F(FileLockTest, AnUnlockAndACancelRacingCompleteTheWaiterOnce) {
    // Many rounds, to meet different orders of the two threads. Each has to leave lock_ empty, as
    // the next begins by locking 0 to 9 again.
    for (int round = 0; round < 50; round++) {
        std::unique_ptr<FSTEST_IRP> waiter;
        RunAsSystemThread([&] {
            ASSERT_EQ(Lock({&first_, 0}, 0, 10, TRUE), STATUS_SUCCESS);
            // Waits for 5 to 14, which overlaps the held lock at 5 to 9.
            waiter = Request(IRP_MN_LOCK, {&second_, 0}, 5, 10, TRUE, FALSE);
            ASSERT_EQ(Send(waiter.get()), STATUS_PENDING);
        });
        // The answer of IoCancelIrp is not checked, since either side may win: the unlock may have
        // granted the request first.
        FsTestRace([&](std::function<void()> Body) { RunAsSystemThread(Body); },
                   {[&] { Unlock(IRP_MN_UNLOCK_ALL, {&first_, 0}); }, [&] { IoCancelIrp(waiter->Irp()); }});
        ASSERT_TRUE(waiter->WaitCompleted());
        NTSTATUS status = waiter->Status();
        ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
        RunAsSystemThread([&] {
            // Granted means held: the first file object cannot lock it until it is unlocked.
            EXPECT_EQ(Lock({&first_, 0}, 5, 1, TRUE), status == STATUS_SUCCESS ? STATUS_LOCK_NOT_GRANTED : STATUS_SUCCESS);
            // Which of the two holds a lock depends on the outcome of the race, so both are
            // unlocked and the results ignored.
            Unlock(IRP_MN_UNLOCK_ALL, {&first_, 0});
            Unlock(IRP_MN_UNLOCK_ALL, {&second_, 0});
            EXPECT_FALSE(FsRtlAreThereCurrentFileLocks(&lock_));
        });
    }
}

TEST_F(FileLockTest, CleanupAndTeardownFailTheWaitingLocks) {
    std::unique_ptr<FSTEST_IRP> ofSecond, ofThird;
    FILE_OBJECT third = FsTestFileObject();
    RunAsSystemThread([&] {
        ASSERT_EQ(Lock({&first_, 0}, 0, 10, TRUE), STATUS_SUCCESS);
        // Both requests wait for the same range, so only their file objects tell them apart in
        // what follows.
        ofSecond = Request(IRP_MN_LOCK, {&second_, 0}, 0, 10, TRUE, FALSE);
        ofThird = Request(IRP_MN_LOCK, {&third, 0}, 0, 10, TRUE, FALSE);
        EXPECT_EQ(Send(ofSecond.get()), STATUS_PENDING);
        EXPECT_EQ(Send(ofThird.get()), STATUS_PENDING);
        // The second file object's handle is cleaned up.
        EXPECT_EQ(FsRtlFastUnlockAll(&lock_, &second_, PsGetCurrentProcess(), NULL), STATUS_SUCCESS);
        // Completed is asked without waiting: the request has to be finished by the time the
        // unlock returns. second_ held nothing, yet the call succeeds and fails its waiter.
        EXPECT_TRUE(ofSecond->Completed());
        EXPECT_EQ(ofSecond->Status(), STATUS_RANGE_NOT_LOCKED);
        EXPECT_FALSE(ofThird->Completed());
        // first_ still holds its lock here, so the third one's request is ended by the teardown
        // and not by a grant.
        FsRtlUninitializeFileLock(&lock_);
        EXPECT_TRUE(ofThird->Completed());
        EXPECT_EQ(ofThird->Status(), STATUS_RANGE_NOT_LOCKED);
        // TearDown uninitializes the lock once more and needs an initialized one.
        FsRtlInitializeFileLock(&lock_, NULL, NULL);
    });
}

// An oplock may be granted beside locks past the file's allocation only; a waiting lock
// stands in its way wherever it waits, and is told apart from the granted ones.
TEST_F(FileLockTest, LocksWithinTheAllocationStandInAnOplocksWay) {
    // What counts is whether a lock reaches below the allocation. With 4096 bytes allocated the
    // last byte is 4095, so a lock from 4095 to 4104 is in the way and one from 4096 is not. With
    // nothing allocated, even a lock at 0 lies past the end.
    const struct {
        const char* Name;
        ULONGLONG Start, Length;  // of a granted lock; Length 0: none
        LONGLONG Allocation;
        BOOLEAN Clear;
    } rows[] = {
        {"no lock", 0, 0, 4096, TRUE},
        {"at the start", 0, 1, 4096, FALSE},
        {"on the last byte", 4095, 10, 4096, FALSE},
        {"just past", 4096, 10, 4096, TRUE},
        {"an empty file", 0, 10, 0, TRUE},
    };
    for (const auto& row : rows) {
        RunAsSystemThread([&] {
            if (row.Length) {
                ASSERT_EQ(Lock({&first_, 0}, row.Start, row.Length, TRUE), STATUS_SUCCESS);
            }
            LARGE_INTEGER allocation = {.QuadPart = row.Allocation};
            EXPECT_EQ(FsRtlCheckLockForOplockRequest(&lock_, &allocation), row.Clear) << row.Name;
            EXPECT_EQ(FsRtlAreThereCurrentOrInProgressFileLocks(&lock_), row.Length != 0) << row.Name;
            EXPECT_FALSE(FsRtlAreThereWaitingFileLocks(&lock_)) << row.Name << ": granted, none waits";
            // Leaves the lock empty for the next row; in the row without a lock there is nothing
            // to take, so the result is not checked.
            Unlock(IRP_MN_UNLOCK_ALL, {&first_, 0});
        });
    }
    std::unique_ptr<FSTEST_IRP> waiter;
    RunAsSystemThread([&] {
        // Both locks lie at 8192, past the 4096 allocated. The granted one alone would not matter,
        // as the "just past" row shows, so the FALSE below is due to the waiter.
        ASSERT_EQ(Lock({&first_, 0}, 8192, 10, TRUE), STATUS_SUCCESS);
        waiter = Request(IRP_MN_LOCK, {&second_, 0}, 8192, 10, TRUE, FALSE);
        ASSERT_EQ(Send(waiter.get()), STATUS_PENDING);
        LARGE_INTEGER allocation = {.QuadPart = 4096};
        EXPECT_FALSE(FsRtlCheckLockForOplockRequest(&lock_, &allocation)) << "a lock waits";
        EXPECT_TRUE(FsRtlAreThereWaitingFileLocks(&lock_));
        // Hands the range to the waiter, which is then a granted lock and no longer counts as
        // waiting.
        Unlock(IRP_MN_UNLOCK_ALL, {&first_, 0});
    });
    ASSERT_TRUE(waiter->WaitCompleted());
    EXPECT_FALSE(FsRtlAreThereWaitingFileLocks(&lock_)) << "the waiter was granted";
    RunAsSystemThread([&] { Unlock(IRP_MN_UNLOCK_ALL, {&second_, 0}); });
}
