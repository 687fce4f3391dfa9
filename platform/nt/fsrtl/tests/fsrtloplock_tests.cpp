// Oplocks: the levels granted for the opens a file has, and breaks by a conflicting request
// of another open, with the breaking request held here or handed back through the file
// system's routine until the holder acknowledges, cleans up, or the acknowledgement's
// time-out passes on the machine's (scaled) clock; cancellation and teardown of what the
// oplock holds.
#include "oplocktest.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

struct GRANT_CASE {
    const char* Name;
    ULONG Held;  // a code granted first to another open, or 0
    ULONG Code;
    // For the exclusive levels this is the number of opens, and more than one refuses the grant.
    // For level 2 the cases use it for locks, and anything but zero refuses.
    ULONG OpenCount;
    // STATUS_PENDING means granted: the request itself stands for the oplock and completes when
    // the oplock is broken. Other values are final answers.
    NTSTATUS Expected;
};

// The pairs show what can stand together: level 2 beside level 2, but no level 2 beside level 1
// and no batch beside level 2. With no break under way, an acknowledgement is an error, while a
// request to be told of a break's end succeeds at once.
const GRANT_CASE GrantCases[] = {
    {"Level1ForTheOnlyOpen", 0, FSCTL_REQUEST_OPLOCK_LEVEL_1, 1, STATUS_PENDING},
    {"Level1WithTwoOpens", 0, FSCTL_REQUEST_OPLOCK_LEVEL_1, 2, STATUS_OPLOCK_NOT_GRANTED},
    {"BatchForTheOnlyOpen", 0, FSCTL_REQUEST_BATCH_OPLOCK, 1, STATUS_PENDING},
    {"FilterForTheOnlyOpen", 0, FSCTL_REQUEST_FILTER_OPLOCK, 1, STATUS_PENDING},
    {"Level2WithoutLocks", 0, FSCTL_REQUEST_OPLOCK_LEVEL_2, 0, STATUS_PENDING},
    {"Level2WithLocks", 0, FSCTL_REQUEST_OPLOCK_LEVEL_2, 1, STATUS_OPLOCK_NOT_GRANTED},
    {"Level2BesideLevel2", FSCTL_REQUEST_OPLOCK_LEVEL_2, FSCTL_REQUEST_OPLOCK_LEVEL_2, 0, STATUS_PENDING},
    {"Level2BesideLevel1", FSCTL_REQUEST_OPLOCK_LEVEL_1, FSCTL_REQUEST_OPLOCK_LEVEL_2, 0, STATUS_OPLOCK_NOT_GRANTED},
    {"BatchBesideLevel2", FSCTL_REQUEST_OPLOCK_LEVEL_2, FSCTL_REQUEST_BATCH_OPLOCK, 1, STATUS_OPLOCK_NOT_GRANTED},
    {"AcknowledgeWithoutABreak", 0, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, 1, STATUS_INVALID_OPLOCK_PROTOCOL},
    {"BreakNotifyWithoutABreak", 0, FSCTL_OPLOCK_BREAK_NOTIFY, 1, STATUS_SUCCESS},
    {"NotAnOplockCode", 0, FSCTL_MARK_VOLUME_DIRTY, 1, STATUS_INVALID_PARAMETER},
};

// What a request of another open does to level 2 oplocks: break them to none or pass.
struct LEVEL2_CASE {
    const char* Name;
    UCHAR MajorFunction;
    ULONG Disposition;                  // of a create
    FILE_INFORMATION_CLASS InfoClass;   // of a set-information
    // Expected of both holders, since a break of level 2 reaches every open that has it.
    BOOLEAN Breaks;
};

// Requests that change data, size or locks break level 2; reading, a plain open, setting times and
// flushing leave it. InfoClass has meaning in the set-information rows alone; elsewhere it is a
// filler.
const LEVEL2_CASE Level2Cases[] = {
    {"Read", IRP_MJ_READ, 0, FileBasicInformation, FALSE},
    {"Open", IRP_MJ_CREATE, FILE_OPEN, FileBasicInformation, FALSE},
    {"Overwrite", IRP_MJ_CREATE, FILE_OVERWRITE_IF, FileBasicInformation, TRUE},
    {"Supersede", IRP_MJ_CREATE, FILE_SUPERSEDE, FileBasicInformation, TRUE},
    {"Write", IRP_MJ_WRITE, 0, FileBasicInformation, TRUE},
    {"Lock", IRP_MJ_LOCK_CONTROL, 0, FileBasicInformation, TRUE},
    {"SetEndOfFile", IRP_MJ_SET_INFORMATION, 0, FileEndOfFileInformation, TRUE},
    {"SetAllocation", IRP_MJ_SET_INFORMATION, 0, FileAllocationInformation, TRUE},
    {"SetTimes", IRP_MJ_SET_INFORMATION, 0, FileBasicInformation, FALSE},
    {"Flush", IRP_MJ_FLUSH_BUFFERS, 0, FileBasicInformation, FALSE},
};

class OplockLevel2Test : public OplockTest, public ::testing::WithParamInterface<LEVEL2_CASE> {};

class OplockGrantTest : public OplockTest, public ::testing::WithParamInterface<GRANT_CASE> {};

}  // namespace

TEST_P(OplockGrantTest, GrantedAsTheOpensAllow) {
    const GRANT_CASE& c = GetParam();
    RunAsSystemThread([&] {
        // Declared outside the condition so that the first oplock's request stays alive while the
        // second is decided.
        std::unique_ptr<FSTEST_IRP> held;
        // The count follows the level: zero locks for level 2, one open for the others. Otherwise
        // the preparing grant would itself be refused.
        if (c.Held) held = Grant(&other_, c.Held, c.Held == FSCTL_REQUEST_OPLOCK_LEVEL_2 ? 0 : 1);
        NTSTATUS returned;
        auto irp = Fsctl(&holder_, c.Code, c.OpenCount, &returned);
        ExpectAnswered(irp.get(), returned, c.Expected);
    });
}

INSTANTIATE_TEST_SUITE_P(Levels, OplockGrantTest, ::testing::ValuesIn(GrantCases),
                         [](const ::testing::TestParamInfo<GRANT_CASE>& info) { return info.param.Name; });

TEST_P(OplockLevel2Test, BrokenToNoneWithoutWaiting) {
    const LEVEL2_CASE& c = GetParam();
    RunAsSystemThread([&] {
        auto first = Grant(&holder_, FSCTL_REQUEST_OPLOCK_LEVEL_2, 0);
        auto second = Grant(&other_, FSCTL_REQUEST_OPLOCK_LEVEL_2, 0);
        FILE_OBJECT third = FsTestFileObject();
        auto request = c.MajorFunction == IRP_MJ_CREATE ? Create(&third, FILE_READ_DATA, FILE_SHARE_READ, c.Disposition)
                                                        : Io(c.MajorFunction, &third);
        if (c.MajorFunction == IRP_MJ_SET_INFORMATION) request->Stack()->Parameters.SetFile.FileInformationClass = c.InfoClass;
        // Without a completion routine this call would block if it had to wait. It returns on the
        // same thread that holds both oplocks, so breaking level 2 asks for no acknowledgement.
        EXPECT_EQ(FsRtlCheckOplock(&oplock_, request->Irp(), NULL, NULL, NULL), STATUS_SUCCESS);
        // After success the request still belongs to the caller, as it does in a file system that
        // now carries it out, so the test has to end it.
        Finish(request.get());
        for (FSTEST_IRP* held : {first.get(), second.get()}) {
            EXPECT_EQ(held->Completed(), c.Breaks);
            if (c.Breaks) {
                // Information is looked at after a break alone; otherwise the holder's request is
                // still pending and has no result.
                EXPECT_EQ(held->Information(), (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_NONE);
            }
        }
        // Level 2 oplocks rule out fast I/O, because it would bypass the check that breaks them.
        // So it is possible again exactly when the request broke them.
        EXPECT_EQ(FsRtlOplockIsFastIoPossible(&oplock_), c.Breaks);
        // Ends the holders' requests in the cases that broke nothing, before first and second go
        // out of scope.
        FsRtlUninitializeOplock(&oplock_);
    });
}

INSTANTIATE_TEST_SUITE_P(Requests, OplockLevel2Test, ::testing::ValuesIn(Level2Cases),
                         [](const ::testing::TestParamInfo<LEVEL2_CASE>& info) { return info.param.Name; });

TEST_F(OplockTest, AnOpenWaitsForTheAcknowledgementThatLeavesLevel2) {
    std::unique_ptr<FSTEST_IRP> batch, open, ack;
    RunAsSystemThread([&] {
        batch = Grant(&holder_, FSCTL_REQUEST_BATCH_OPLOCK, 1);
        EXPECT_TRUE(FsRtlCurrentBatchOplock(&oplock_));
        // An exclusive oplock that is not being broken allows fast I/O; compare the check during
        // the break below, which expects the opposite.
        EXPECT_TRUE(FsRtlOplockIsFastIoPossible(&oplock_));
        open = Create(&other_, FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN);
    });
    // STATUS_PENDING stands for "has not returned yet", so the main thread can see whether the
    // opener is still blocked.
    std::atomic<NTSTATUS> opened{STATUS_PENDING};
    // With no completion routine the check blocks its thread until the break is over, so it needs
    // a thread other than the one that will acknowledge.
    std::thread opener([&] { RunAsSystemThread([&] { opened = FsRtlCheckOplock(&oplock_, open->Irp(), NULL, NULL, NULL); }); });
    ASSERT_TRUE(batch->WaitCompleted());
    EXPECT_EQ(batch->Status(), STATUS_SUCCESS);
    // The completion of the holder's own request is the news of the break, and Information tells
    // what is left for it. A plain open for reading can live with level 2, so that is offered.
    EXPECT_EQ(batch->Information(), (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_LEVEL_2);
    RunAsSystemThread([&] { EXPECT_FALSE(FsRtlOplockIsFastIoPossible(&oplock_)); });
    // Gives a check that wrongly fails to wait the time to return. The status is looked at
    // afterwards and must not have changed.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(opened.load(), STATUS_PENDING);
    RunAsSystemThread([&] {
        NTSTATUS returned;
        ack = Fsctl(&holder_, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, 1, &returned);
        EXPECT_EQ(returned, STATUS_PENDING);  // the acknowledgement holds the level 2 oplock now
    });
    opener.join();
    EXPECT_EQ(opened.load(), STATUS_SUCCESS);
    Finish(open.get());
    RunAsSystemThread([&] {
        EXPECT_FALSE(FsRtlCurrentBatchOplock(&oplock_));
        // A write breaks level 2 to none at once; no acknowledgement is awaited.
        auto write = Io(IRP_MJ_WRITE, &other_);
        EXPECT_EQ(FsRtlCheckOplock(&oplock_, write->Irp(), NULL, NULL, NULL), STATUS_SUCCESS);
        // The acknowledgement's request took over as the holder's oplock, so this second break
        // completes it and not the batch request, which ended at the first.
        EXPECT_TRUE(ack->Completed());
        EXPECT_EQ(ack->Information(), (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_NONE);
        Finish(write.get());
        EXPECT_TRUE(FsRtlOplockIsFastIoPossible(&oplock_));
    });
}

TEST_F(OplockTest, AHeldRequestIsHandedBackAfterTheAcknowledgement) {
    // Outlives the requests, because the routines passed with it are called later, from whichever
    // call ends the wait.
    RESUMED resumed;
    RunAsSystemThread([&] {
        auto level1 = Grant(&holder_, FSCTL_REQUEST_OPLOCK_LEVEL_1, 1);
        auto write = Io(IRP_MJ_WRITE, &other_);
        // Given a completion routine, the check does not block: it keeps the write and returns
        // STATUS_PENDING. From then on the caller must leave the request alone until the routine
        // hands it back. PrePost has run by the time the call returns.
        EXPECT_EQ(FsRtlCheckOplock(&oplock_, write->Irp(), &resumed, Resume, PrePost), STATUS_PENDING);
        EXPECT_EQ(resumed.Posted.load(), 1);
        EXPECT_EQ(level1->Information(), (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_NONE);
        // The other open's acknowledgement is no acknowledgement.
        NTSTATUS returned;
        // The holder is known by its file object, so another open can neither end the break nor
        // release the waiting write.
        auto stranger = Fsctl(&other_, FSCTL_OPLOCK_BREAK_ACK_NO_2, 1, &returned);
        EXPECT_EQ(returned, STATUS_INVALID_OPLOCK_PROTOCOL);
        EXPECT_EQ(resumed.Resumed.load(), 0);
        // This form declines level 2. No oplock remains for the request to stand for, so it ends
        // at once instead of pending as an accepted level 2 would.
        auto ack = Fsctl(&holder_, FSCTL_OPLOCK_BREAK_ACK_NO_2, 1, &returned);
        EXPECT_EQ(returned, STATUS_SUCCESS);
        EXPECT_TRUE(write->Completed());
        // The write is handed back within the acknowledging call, so no wait is needed before this
        // check.
        EXPECT_EQ(resumed.Resumed.load(), 1);
        EXPECT_EQ(resumed.Status.load(), STATUS_SUCCESS);
        // The oplock is gone: a new one can be granted.
        auto again = Grant(&other_, FSCTL_REQUEST_OPLOCK_LEVEL_1, 1);
        // Breaks the new oplock, which ends its request before again goes out of scope.
        FsRtlUninitializeOplock(&oplock_);
        EXPECT_EQ(again->Information(), (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_NONE);
    });
}

TEST_F(OplockTimeOutTest, WithoutAnAcknowledgementTheBreakEndsAtItsTimeOut) {
    std::unique_ptr<FSTEST_IRP> level1, write;
    RunAsSystemThread([&] {
        level1 = Grant(&holder_, FSCTL_REQUEST_OPLOCK_LEVEL_1, 1);
        write = Io(IRP_MJ_WRITE, &other_);
    });
    // Two clocks are read: the machine's, which the time-out follows, and the host's, which shows
    // that the test did not really take that long.
    ULONGLONG started = KeQueryInterruptTime();
    auto hostStart = std::chrono::steady_clock::now();
    // Blocks with nobody to acknowledge. The write is let through with success after the time-out,
    // so an unresponsive holder cannot stop others for ever.
    RunAsSystemThread([&] { EXPECT_EQ(FsRtlCheckOplock(&oplock_, write->Irp(), NULL, NULL, NULL), STATUS_SUCCESS); });
    ULONGLONG waited = KeQueryInterruptTime() - started;
    // Interrupt time counts in units of 100 nanoseconds, so 34 seconds are 340,000,000 units.
    EXPECT_GE(waited, 34ull * 10 * 1000 * 1000);  // machine time: the 35-second time-out, less clock slack
    EXPECT_LT(std::chrono::steady_clock::now() - hostStart, std::chrono::seconds(20));
    Finish(write.get());
    RunAsSystemThread([&] {
        // The late acknowledgement finds no break; the holder lost its oplock.
        NTSTATUS returned;
        auto late = Fsctl(&holder_, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, 1, &returned);
        EXPECT_EQ(returned, STATUS_INVALID_OPLOCK_PROTOCOL);
        // An exclusive grant works just when no oplock is left, so this shows that the time-out
        // removed the old one and did not merely release the write.
        auto again = Grant(&other_, FSCTL_REQUEST_BATCH_OPLOCK, 1);
        FsRtlUninitializeOplock(&oplock_);
    });
}

TEST_F(OplockTest, WhatBreaksAFilterOplock) {
    RunAsSystemThread([&] {
        auto filter = Grant(&holder_, FSCTL_REQUEST_FILTER_OPLOCK, 1);
        // Readers that let others read pass.
        auto reader = Create(&other_, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN);
        EXPECT_EQ(FsRtlCheckOplock(&oplock_, reader->Irp(), NULL, NULL, NULL), STATUS_SUCCESS);
        auto read = Io(IRP_MJ_READ, &other_);
        EXPECT_EQ(FsRtlCheckOplock(&oplock_, read->Irp(), NULL, NULL, NULL), STATUS_SUCCESS);
        EXPECT_FALSE(filter->Completed());
        // A writer breaks it to none; it asked not to wait.
        auto writer = Create(&other_, FILE_WRITE_DATA, FILE_SHARE_READ, FILE_OPEN, FILE_COMPLETE_IF_OPLOCKED);
        // Because of FILE_COMPLETE_IF_OPLOCKED the check starts the break and returns at once,
        // although no completion routine was given. The break is still open afterwards.
        EXPECT_EQ(FsRtlCheckOplock(&oplock_, writer->Irp(), NULL, NULL, NULL), STATUS_OPLOCK_BREAK_IN_PROGRESS);
        EXPECT_EQ(filter->Information(), (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_NONE);
        for (FSTEST_IRP* irp : {reader.get(), read.get(), writer.get()}) Finish(irp);
        // The holder's cleanup ends the break.
        auto cleanup = Io(IRP_MJ_CLEANUP, &holder_);
        // The holder's cleanup passes through the same check as other requests. It does not wait
        // for the break, which it would have to end itself, but takes the place of the
        // acknowledgement.
        EXPECT_EQ(FsRtlCheckOplock(&oplock_, cleanup->Irp(), NULL, NULL, NULL), STATUS_SUCCESS);
        Finish(cleanup.get());
        EXPECT_TRUE(FsRtlOplockIsFastIoPossible(&oplock_));
    });
}

TEST_F(OplockTest, TheHoldersCleanupReleasesAWaitingOpen) {
    std::unique_ptr<FSTEST_IRP> batch, open, notify;
    RunAsSystemThread([&] {
        batch = Grant(&holder_, FSCTL_REQUEST_BATCH_OPLOCK, 1);
        open = Create(&other_, FILE_READ_DATA, FILE_SHARE_READ, FILE_OVERWRITE_IF);
    });
    std::atomic<NTSTATUS> opened{STATUS_PENDING};
    std::thread opener([&] { RunAsSystemThread([&] { opened = FsRtlCheckOplock(&oplock_, open->Irp(), NULL, NULL, NULL); }); });
    ASSERT_TRUE(batch->WaitCompleted());
    // An overwrite offers no level 2.
    EXPECT_EQ(batch->Information(), (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_NONE);
    RunAsSystemThread([&] {
        NTSTATUS returned;
        notify = Fsctl(&other_, FSCTL_OPLOCK_BREAK_NOTIFY, 1, &returned);
        // Pending because a break is under way; the same code without one succeeds at once, as
        // BreakNotifyWithoutABreak shows.
        EXPECT_EQ(returned, STATUS_PENDING);
        // The holder announces that it will close its handle. That is accepted but does not end
        // the break, so the notify request and the opener go on waiting until the cleanup.
        auto closing = Fsctl(&holder_, FSCTL_OPBATCH_ACK_CLOSE_PENDING, 1, &returned);
        EXPECT_EQ(returned, STATUS_SUCCESS);
        EXPECT_FALSE(notify->Completed());
        auto cleanup = Io(IRP_MJ_CLEANUP, &holder_);
        EXPECT_EQ(FsRtlCheckOplock(&oplock_, cleanup->Irp(), NULL, NULL, NULL), STATUS_SUCCESS);
        Finish(cleanup.get());
    });
    opener.join();
    EXPECT_EQ(opened.load(), STATUS_SUCCESS);
    EXPECT_TRUE(notify->Completed());
    EXPECT_EQ(notify->Status(), STATUS_SUCCESS);
    Finish(open.get());
}

TEST_F(OplockTest, CancelledOplockAndWaitingRequestsEnd) {
    RESUMED resumed;
    std::unique_ptr<FSTEST_IRP> level2, level1, write;
    RunAsSystemThread([&] { level2 = Grant(&holder_, FSCTL_REQUEST_OPLOCK_LEVEL_2, 0); });
    // Cancelling the only level 2 oplock's request leaves the file without an oplock.
    std::thread([&] { RunAsSystemThread([&] { EXPECT_TRUE(IoCancelIrp(level2->Irp())); }); }).join();
    EXPECT_EQ(level2->Status(), STATUS_CANCELLED);
    RunAsSystemThread([&] {
        // Level 1 is refused beside any other oplock, so this grant proves that the cancel removed
        // the level 2 one.
        level1 = Grant(&holder_, FSCTL_REQUEST_OPLOCK_LEVEL_1, 1);
        write = Io(IRP_MJ_WRITE, &other_);
        EXPECT_EQ(FsRtlCheckOplock(&oplock_, write->Irp(), &resumed, Resume, NULL), STATUS_PENDING);
    });
    // The waiting write is cancelled from another thread: handed back with STATUS_CANCELLED.
    std::thread([&] { RunAsSystemThread([&] { EXPECT_TRUE(IoCancelIrp(write->Irp())); }); }).join();
    EXPECT_EQ(resumed.Resumed.load(), 1);
    // The routine receives the cancel status, so the file system can tell a request it should
    // carry out from one that has been given up.
    EXPECT_EQ(resumed.Status.load(), STATUS_CANCELLED);
    EXPECT_EQ(write->Status(), STATUS_CANCELLED);
}

TEST_F(OplockTest, TeardownEndsHeldAndWaitingRequests) {
    RESUMED resumed;
    RunAsSystemThread([&] {
        auto first = Grant(&holder_, FSCTL_REQUEST_OPLOCK_LEVEL_2, 0);
        auto second = Grant(&other_, FSCTL_REQUEST_OPLOCK_LEVEL_2, 0);
        FsRtlUninitializeOplock(&oplock_);
        EXPECT_EQ(first->Information(), (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_NONE);
        EXPECT_EQ(second->Information(), (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_NONE);
        // The pointer is back to null, and the grant that follows starts from it without another
        // initialization.
        EXPECT_EQ(oplock_, nullptr);

        auto batch = Grant(&holder_, FSCTL_REQUEST_BATCH_OPLOCK, 1);
        auto write = Io(IRP_MJ_WRITE, &other_);
        EXPECT_EQ(FsRtlCheckOplock(&oplock_, write->Irp(), &resumed, Resume, NULL), STATUS_PENDING);
        FsRtlUninitializeOplock(&oplock_);
        EXPECT_EQ(resumed.Resumed.load(), 1);
        // Teardown releases the waiting write as an acknowledgement would, with success and not as
        // cancelled.
        EXPECT_EQ(resumed.Status.load(), STATUS_SUCCESS);
    });
}

TEST_F(OplockTimeOutTest, AcknowledgementCancelTimeOutAndTeardownRacingEndTheWaiterOnce) {
    for (int round = 0; round < 40; round++) {
        RESUMED resumed;
        std::unique_ptr<FSTEST_IRP> batch, write, ack;
        RunAsSystemThread([&] {
            batch = Grant(&holder_, FSCTL_REQUEST_BATCH_OPLOCK, 1);
            write = Io(IRP_MJ_WRITE, &other_);
            ASSERT_EQ(FsRtlCheckOplock(&oplock_, write->Irp(), &resumed, Resume, NULL), STATUS_PENDING);
        });
        // Every other round leaves the break to its time-out (35 ms of the host's).
        auto acknowledge = [&] {
            // Even rounds race the acknowledgement against the cancel. Odd rounds have no
            // acknowledgement, so the cancel meets the time-out, and in some of them the teardown
            // too.
            if (round % 2) return;
            NTSTATUS returned;
            ack = Fsctl(&holder_, FSCTL_OPLOCK_BREAK_ACK_NO_2, 1, &returned);
        };
        auto teardown = [&] {
            // True in rounds 1, 5, 9 and so on, ten of the forty. These are all odd, so teardown
            // and acknowledgement do not run in the same round.
            if (round % 4 == 1) FsRtlUninitializeOplock(&oplock_);
        };
        FsTestRace([&](std::function<void()> Body) { RunAsSystemThread(Body); },
                   {acknowledge, [&] { IoCancelIrp(write->Irp()); }, teardown});
        // Whichever side wins, the write must have been handed back a single time; with several
        // ways to end the wait, the losers have to find it already taken.
        ExpectResumedOnce(write.get(), resumed);
    }
}

// A read breaks a level 1 oplock to level 2; a write of a third open waits for that break.
// The acknowledgement leaves level 2, which the write must not pass by: it looks again and
// breaks level 2 to none before it goes on.
TEST_F(OplockTest, ARequestThatWaitedLooksAgainAtWhatTheAcknowledgementLeft) {
    RESUMED resumed;
    // Three opens are needed: the holder, the reader that starts the break, and a writer that
    // comes while it is under way.
    FILE_OBJECT third = FsTestFileObject();
    std::unique_ptr<FSTEST_IRP> level1, read, write, ack;
    RunAsSystemThread([&] {
        level1 = Grant(&holder_, FSCTL_REQUEST_OPLOCK_LEVEL_1, 1);
        read = Io(IRP_MJ_READ, &other_);
        // The read is kept through its routine, so this thread is free to go on; the write below
        // gives no routine and blocks a thread of its own.
        EXPECT_EQ(FsRtlCheckOplock(&oplock_, read->Irp(), &resumed, Resume, NULL), STATUS_PENDING);
        EXPECT_EQ(level1->Information(), (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_LEVEL_2);
        write = Io(IRP_MJ_WRITE, &third);
    });
    std::atomic<NTSTATUS> written{STATUS_PENDING};
    std::thread writer([&] { RunAsSystemThread([&] { written = FsRtlCheckOplock(&oplock_, write->Irp(), NULL, NULL, NULL); }); });
    // Time for the write to reach its wait; the outcome is the same if it comes later.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RunAsSystemThread([&] {
        NTSTATUS returned;
        ack = Fsctl(&holder_, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, 1, &returned);
        EXPECT_EQ(returned, STATUS_PENDING) << "level 2 for the holder";
    });
    writer.join();
    // Success means the write got through both stages: it waited for the first break, then broke
    // the level 2 oplock, which needs no acknowledgement.
    EXPECT_EQ(written.load(), STATUS_SUCCESS);
    EXPECT_EQ(resumed.Resumed.load(), 1) << "the read went on after the acknowledgement";
    ASSERT_TRUE(ack->Completed()) << "the write broke the level 2 oplock";
    EXPECT_EQ(ack->Information(), (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_NONE);
    RunAsSystemThread([&] { Finish(write.get()); });
}
