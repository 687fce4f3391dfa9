// Byte-range locks and oplocks as a file system serves them: conflicts, a waiting lock
// granted when the range frees and ended by its handle's cleanup, reads and writes refused
// across another open's lock, and a batch oplock broken by a second open that waits for the
// holder's acknowledgement.
#include "hostfstest.h"

#include <atomic>

// Lets two opens of one file compete, each acting as a separate lock owner. StartLock and
// StartFsControl hand back a request that may still be pending, so the tests check Completed to
// see that it waits, do what should end it, and call WaitCompleted before they read its Status.
// Race runs its bodies on threads of their own, which the oplock test needs because one open
// blocks until the other side answers.
class HostFsLockTest : public HostFsTest {
protected:
    // The first caller creates the file if it is absent and the next opens the same one. The
    // ASSERT leaves only this helper, so the calling test goes on after a failure.
    void OpenShared(TEST_OPEN* Open, const std::u16string& Name) {
        TEST_CREATE args;
        args.Disposition = FILE_OPEN_IF;
        ASSERT_EQ(Open->Create(Name, args), STATUS_SUCCESS);
    }
};

TEST_F(HostFsLockTest, LocksConflictAndWaitersAreGrantedWhenTheRangeFrees) {
    Run([&] {
        TEST_OPEN holder(volume_), other(volume_);
        OpenShared(&holder, u"\\locked");
        OpenShared(&other, u"\\locked");
        ASSERT_EQ(holder.Write(0, std::string(100, 'x')), STATUS_SUCCESS);
        // An exclusive lock on bytes 10 to 19. The last argument asks for an immediate answer;
        // with FALSE the request waits for the range.
        auto granted = holder.StartLock(10, 10, TRUE, TRUE);
        ASSERT_TRUE(granted->WaitCompleted());
        EXPECT_EQ(granted->Status(), STATUS_SUCCESS);

        auto refused = other.StartLock(15, 1, FALSE, TRUE);
        ASSERT_TRUE(refused->WaitCompleted());
        EXPECT_EQ(refused->Status(), STATUS_LOCK_NOT_GRANTED);
        std::string data;
        EXPECT_EQ(other.Read(12, 2, &data), STATUS_FILE_LOCK_CONFLICT);
        // Byte 19 is the last one locked, so this checks the upper edge of the range.
        EXPECT_EQ(other.Write(19, "y"), STATUS_FILE_LOCK_CONFLICT);
        // The file is 100 bytes long, so the append starts at 100, clear of the lock.
        EXPECT_EQ(other.Write(-1, "appended past the lock"), STATUS_SUCCESS);
        EXPECT_EQ(holder.Read(12, 2, &data), STATUS_SUCCESS);

        // Bytes 0 to 49 overlap the holder's 10 to 19, so this request has to wait for the unlock.
        auto waiting = other.StartLock(0, 50, TRUE, FALSE);
        EXPECT_FALSE(waiting->Completed());
        Race({[&] { EXPECT_EQ(holder.Unlock(10, 10), STATUS_SUCCESS); }});
        ASSERT_TRUE(waiting->WaitCompleted());
        EXPECT_EQ(waiting->Status(), STATUS_SUCCESS);
        // The roles have changed: byte 30 now lies in the other open's range.
        EXPECT_EQ(holder.Write(30, "z"), STATUS_FILE_LOCK_CONFLICT);

        // The holder's cleanup releases its locks and fails its waiting requests.
        auto blocked = holder.StartLock(40, 1, FALSE, FALSE);
        EXPECT_FALSE(blocked->Completed());
        // The lock given up here is the one on bytes 0 to 49, so the holder's request for byte 40
        // is granted, and its write at 30 goes through again.
        EXPECT_EQ(other.Cleanup(), STATUS_SUCCESS);
        ASSERT_TRUE(blocked->WaitCompleted());
        EXPECT_EQ(blocked->Status(), STATUS_SUCCESS);
        EXPECT_EQ(holder.Write(30, "z"), STATUS_SUCCESS);
    });
}

TEST_F(HostFsLockTest, AWaitingLockEndsWithItsHandlesCleanup) {
    Run([&] {
        TEST_OPEN holder(volume_), waiter(volume_);
        OpenShared(&holder, u"\\locked");
        OpenShared(&waiter, u"\\locked");
        auto granted = holder.StartLock(0, 10, TRUE, TRUE);
        ASSERT_TRUE(granted->WaitCompleted());
        auto waiting = waiter.StartLock(0, 10, TRUE, FALSE);
        EXPECT_FALSE(waiting->Completed());
        // The holder keeps its lock throughout, so the request cannot have been granted; cleanup
        // of its own handle is what ends it.
        EXPECT_EQ(waiter.Cleanup(), STATUS_SUCCESS);
        ASSERT_TRUE(waiting->WaitCompleted());
        EXPECT_EQ(waiting->Status(), STATUS_RANGE_NOT_LOCKED);
    });
}

TEST_F(HostFsLockTest, ABatchOplockIsBrokenByASecondOpenThatWaitsForTheAcknowledgement) {
    Run([&] {
        MakeFile(u"\\oplocked", "data");
        TEST_OPEN holder(volume_);
        OpenShared(&holder, u"\\oplocked");
        auto oplock = holder.StartFsControl(FSCTL_REQUEST_BATCH_OPLOCK);
        EXPECT_FALSE(oplock->Completed()) << "a granted oplock waits for its break";

        // Written by one Race body and read by the other, hence atomic.
        std::atomic<bool> opened{false};
        TEST_OPEN second(volume_);
        std::unique_ptr<FSTEST_IRP> ack;
        // The bodies must run at the same time: the first stays inside its create until the second
        // has acknowledged the break.
        Race({[&] {
                  OpenShared(&second, u"\\oplocked");
                  opened = true;
              },
              [&] {
                  ASSERT_TRUE(oplock->WaitCompleted());
                  EXPECT_EQ(oplock->Status(), STATUS_SUCCESS);
                  EXPECT_EQ(oplock->Information(), (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_LEVEL_2);
                  EXPECT_FALSE(opened) << "the breaking open waits for the acknowledgement";
                  // Acknowledges the break but declines the level 2 oplock offered, so the holder
                  // is left with none.
                  ack = holder.StartFsControl(FSCTL_OPLOCK_BREAK_ACK_NO_2);
              }});
        EXPECT_TRUE(opened);
        ASSERT_TRUE(ack && ack->WaitCompleted());
        EXPECT_EQ(ack->Status(), STATUS_SUCCESS);
        // Two opens: no exclusive oplock now.
        auto refused = second.StartFsControl(FSCTL_REQUEST_OPLOCK_LEVEL_1);
        ASSERT_TRUE(refused->WaitCompleted());
        EXPECT_EQ(refused->Status(), STATUS_OPLOCK_NOT_GRANTED);
    });
}
