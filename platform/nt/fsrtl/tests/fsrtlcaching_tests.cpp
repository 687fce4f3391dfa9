// Cache-level oplocks (FSCTL_REQUEST_OPLOCK: read, read-handle, read-write,
// read-write-handle) as a create and the requests of other opens meet them: which levels are
// granted beside what, what each request breaks them to and whether it must wait for the
// acknowledgement, the handle-caching break of a sharing violation waiting for every holder
// it broke, the flags of FsRtlCheckOplockEx, and the reservation of a
// FILE_OPEN_REQUIRING_OPLOCK open; a held request racing the acknowledgement, the other
// holder's cleanup, its cancel, the time-out and the teardown.
#include "oplocktest.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace {

constexpr ULONG R = OPLOCK_LEVEL_CACHE_READ;
constexpr ULONG H = OPLOCK_LEVEL_CACHE_HANDLE;
constexpr ULONG W = OPLOCK_LEVEL_CACHE_WRITE;
constexpr ULONG Request = REQUEST_OPLOCK_INPUT_FLAG_REQUEST;
constexpr ULONG Ack = REQUEST_OPLOCK_INPUT_FLAG_ACK;

template <typename CASE>
std::string CaseName(const ::testing::TestParamInfo<CASE>& Info) {
    return Info.param.Name;
}

struct CACHING_GRANT_CASE {
    const char* Name;
    ULONG HeldLevel;  // a level another open holds first, or 0
    BOOLEAN HeldIsLevel2;  // the other open holds a legacy level 2 oplock instead
    ULONG Flags;
    ULONG Level;
    ULONG OpenCount;  // handles for levels with write, whether there are byte-range locks for the others
    ULONG OutputLength;
    USHORT Version;
    NTSTATUS Expected;
};

constexpr ULONG Out = sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER);

const CACHING_GRANT_CASE CachingGrantCases[] = {
    {"ReadWithoutLocks", 0, FALSE, Request, R, 0, Out, 1, STATUS_PENDING},
    {"ReadHandleWithoutLocks", 0, FALSE, Request, R | H, 0, Out, 1, STATUS_PENDING},
    {"ReadWithLocks", 0, FALSE, Request, R, 1, Out, 1, STATUS_OPLOCK_NOT_GRANTED},
    {"ReadWriteForTheOnlyOpen", 0, FALSE, Request, R | W, 1, Out, 1, STATUS_PENDING},
    {"ReadWriteHandleWithTwoOpens", 0, FALSE, Request, R | W | H, 2, Out, 1, STATUS_OPLOCK_NOT_GRANTED},
    {"ReadHandleBesideReadHandle", R | H, FALSE, Request, R | H, 0, Out, 1, STATUS_PENDING},
    {"ReadBesideLevel2", 0, TRUE, Request, R, 0, Out, 1, STATUS_PENDING},
    {"ReadBesideReadWriteHandle", R | W | H, FALSE, Request, R, 0, Out, 1, STATUS_OPLOCK_NOT_GRANTED},
    {"ReadWriteBesideRead", R, FALSE, Request, R | W, 1, Out, 1, STATUS_OPLOCK_NOT_GRANTED},
    {"HandleAlone", 0, FALSE, Request, H, 0, Out, 1, STATUS_INVALID_PARAMETER},
    {"WriteHandleWithoutRead", 0, FALSE, Request, W | H, 1, Out, 1, STATUS_INVALID_PARAMETER},
    {"RequestAndAcknowledgementAtOnce", 0, FALSE, Request | Ack, R, 0, Out, 1, STATUS_INVALID_PARAMETER},
    {"AcknowledgementOnClose", 0, FALSE, Request | REQUEST_OPLOCK_INPUT_FLAG_COMPLETE_ACK_ON_CLOSE, R, 0, Out, 1,
     STATUS_INVALID_PARAMETER},
    {"AnotherVersion", 0, FALSE, Request, R, 0, Out, 2, STATUS_INVALID_PARAMETER},
    {"NoRoomToTellTheBreak", 0, FALSE, Request, R, 0, Out - 1, 1, STATUS_BUFFER_TOO_SMALL},
    {"AcknowledgementWithoutABreak", 0, FALSE, Ack, R, 0, Out, 1, STATUS_INVALID_OPLOCK_PROTOCOL},
};

class CachingGrantTest : public OplockTest, public ::testing::WithParamInterface<CACHING_GRANT_CASE> {};

// What another open's request does to a holder's level: the level it is left, whether the
// holder must acknowledge, and so whether the request waits.
enum REQUEST_KIND { OpenToRead, OpenToOverwrite, OpenForAttributes, Read, Write, SharingViolation };

struct CACHING_BREAK_CASE {
    const char* Name;
    ULONG Level;
    REQUEST_KIND Kind;
    BOOLEAN Breaks;
    ULONG NewLevel;
    BOOLEAN AckRequired;  // and so the request waits
};

const CACHING_BREAK_CASE CachingBreakCases[] = {
    {"ReadWriteHandleByAnOpen", R | W | H, OpenToRead, TRUE, R | H, TRUE},
    {"ReadWriteByAnOpen", R | W, OpenToRead, TRUE, R, TRUE},
    {"ReadHandleByAnOpen", R | H, OpenToRead, FALSE, 0, FALSE},
    {"ReadByAnOpen", R, OpenToRead, FALSE, 0, FALSE},
    {"ReadWriteHandleByAnOpenForAttributes", R | W | H, OpenForAttributes, FALSE, 0, FALSE},
    {"ReadHandleByAnOverwrite", R | H, OpenToOverwrite, TRUE, 0, TRUE},
    {"ReadByAnOverwrite", R, OpenToOverwrite, TRUE, 0, FALSE},
    {"ReadWriteByARead", R | W, Read, TRUE, R, TRUE},
    {"ReadHandleByARead", R | H, Read, FALSE, 0, FALSE},
    {"ReadHandleByAWrite", R | H, Write, TRUE, 0, TRUE},
    {"ReadByAWrite", R, Write, TRUE, 0, FALSE},
    {"ReadWriteHandleByASharingViolation", R | W | H, SharingViolation, TRUE, R | W, TRUE},
    {"ReadHandleByASharingViolation", R | H, SharingViolation, TRUE, R, TRUE},
    {"ReadByASharingViolation", R, SharingViolation, FALSE, 0, FALSE},
    {"ReadWriteByASharingViolation", R | W, SharingViolation, FALSE, 0, FALSE},
};

class CachingBreakTest : public OplockTest, public ::testing::WithParamInterface<CACHING_BREAK_CASE> {};

}  // namespace

// The holder's open and a second one cache read and handles; a third open's create would
// meet their handles with a sharing violation.
void OplockTest::TwoHandleCachingHolders(PFILE_OBJECT Second, PFILE_OBJECT Opener, std::unique_ptr<FSTEST_IRP>* First,
                                         std::unique_ptr<FSTEST_IRP>* Other, std::unique_ptr<FSTEST_IRP>* Create) {
    *First = GrantCaching(&holder_, R | H, 0);
    *Other = GrantCaching(Second, R | H, 0);
    *Create = this->Create(Opener, FILE_READ_DATA | FILE_WRITE_DATA, 0, FILE_OPEN);
}

TEST_P(CachingGrantTest, GrantedAsTheOpensAndTheRecordAllow) {
    const CACHING_GRANT_CASE& c = GetParam();
    RunAsSystemThread([&] {
        std::unique_ptr<FSTEST_IRP> held;
        if (c.HeldLevel) held = GrantCaching(&other_, c.HeldLevel, c.HeldLevel & W ? 1 : 0);
        if (c.HeldIsLevel2) held = Grant(&other_, FSCTL_REQUEST_OPLOCK_LEVEL_2, 0);
        NTSTATUS returned;
        auto irp = Caching(&holder_, c.Flags, c.Level, c.OpenCount, &returned,
                           {c.Version, sizeof(REQUEST_OPLOCK_INPUT_BUFFER), c.OutputLength});
        ExpectAnswered(irp.get(), returned, c.Expected);
    });
}

INSTANTIATE_TEST_SUITE_P(Levels, CachingGrantTest, ::testing::ValuesIn(CachingGrantCases),
                         CaseName<CACHING_GRANT_CASE>);

TEST_P(CachingBreakTest, TheHolderIsToldItsNewLevelAndTheRequestWaitsOnlyForAnAcknowledgement) {
    const CACHING_BREAK_CASE& c = GetParam();
    RunAsSystemThread([&] {
        auto held = GrantCaching(&holder_, c.Level, c.Level & W ? 1 : 0);
        std::unique_ptr<FSTEST_IRP> request;
        switch (c.Kind) {
        case OpenToRead:
        case SharingViolation: request = Create(&other_, FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN); break;
        case OpenToOverwrite: request = Create(&other_, FILE_WRITE_DATA, FILE_SHARE_READ, FILE_OVERWRITE_IF); break;
        case OpenForAttributes: request = Create(&other_, FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0, FILE_OPEN); break;
        case Read: request = Io(IRP_MJ_READ, &other_); break;
        case Write: request = Io(IRP_MJ_WRITE, &other_); break;
        }
        // The request asks not to wait, so the test sees the break in progress instead.
        NTSTATUS status = c.Kind == SharingViolation
                              ? FsRtlOplockBreakH(&oplock_, request->Irp(), OPLOCK_FLAG_COMPLETE_IF_OPLOCKED, NULL, NULL, NULL)
                              : FsRtlCheckOplockEx(&oplock_, request->Irp(), OPLOCK_FLAG_COMPLETE_IF_OPLOCKED, NULL, NULL, NULL);
        EXPECT_EQ(status, c.AckRequired ? STATUS_OPLOCK_BREAK_IN_PROGRESS : STATUS_SUCCESS);
        Finish(request.get());
        ASSERT_EQ(held->Completed(), c.Breaks);
        if (!c.Breaks) {
            FsRtlUninitializeOplock(&oplock_);
            return;
        }
        EXPECT_EQ(held->Status(), STATUS_SUCCESS);
        EXPECT_EQ(held->Information(), sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER));
        const REQUEST_OPLOCK_OUTPUT_BUFFER& told = Told(held.get());
        EXPECT_EQ(told.StructureVersion, REQUEST_OPLOCK_CURRENT_VERSION);
        EXPECT_EQ(told.OriginalOplockLevel, c.Level);
        EXPECT_EQ(told.NewOplockLevel, c.NewLevel);
        EXPECT_EQ((told.Flags & REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED) != 0, c.AckRequired);
        if (!c.AckRequired) return;
        // The acknowledgement of the new level holds it from now on; none gives it up.
        NTSTATUS returned;
        auto ack = Caching(&holder_, Ack, c.NewLevel, 1, &returned);
        EXPECT_EQ(returned, c.NewLevel ? STATUS_PENDING : STATUS_SUCCESS);
        FsRtlUninitializeOplock(&oplock_);
    });
}

INSTANTIATE_TEST_SUITE_P(Requests, CachingBreakTest, ::testing::ValuesIn(CachingBreakCases),
                         CaseName<CACHING_BREAK_CASE>);

namespace {

// A change of names by another open: a rename, a new link or a delete of the file, or any
// change of a child checked against its directory's oplock as the parent's, which loses
// its listing cache with it.
struct NAME_CHANGE_CASE {
    const char* Name;
    ULONG Level;
    FILE_INFORMATION_CLASS Class;
    BOOLEAN DeleteFile;  // of a disposition
    ULONG Flags;
    BOOLEAN Breaks;
    ULONG NewLevel;
};

const NAME_CHANGE_CASE NameChangeCases[] = {
    {"RenameTakesHandles", R | H, FileRenameInformation, FALSE, 0, TRUE, R},
    {"RenameTakesHandlesFromWriters", R | W | H, FileRenameInformation, FALSE, 0, TRUE, R | W},
    {"RenameLeavesReadAlone", R, FileRenameInformation, FALSE, 0, FALSE, 0},
    {"LinkTakesHandles", R | H, FileLinkInformation, FALSE, 0, TRUE, R},
    {"DeleteTakesHandles", R | H, FileDispositionInformation, TRUE, 0, TRUE, R},
    {"UndeleteLeavesHandles", R | H, FileDispositionInformation, FALSE, 0, FALSE, 0},
    {"TimesLeaveHandles", R | H, FileBasicInformation, FALSE, 0, FALSE, 0},
    {"ChildChangeBreaksTheParentToNone", R | H, FileBasicInformation, FALSE, OPLOCK_FLAG_PARENT_OBJECT, TRUE, 0},
};

class NameChangeBreakTest : public OplockTest, public ::testing::WithParamInterface<NAME_CHANGE_CASE> {};

}  // namespace

TEST_P(NameChangeBreakTest, HandleCachingGoesBeforeANameChanges) {
    const NAME_CHANGE_CASE& c = GetParam();
    RunAsSystemThread([&] {
        auto held = GrantCaching(&holder_, c.Level, c.Level & W ? 1 : 0);
        auto request = Io(IRP_MJ_SET_INFORMATION, &other_);
        FILE_DISPOSITION_INFORMATION disposition = {c.DeleteFile};
        request->Irp()->AssociatedIrp.SystemBuffer = &disposition;
        request->Stack()->Parameters.SetFile.FileInformationClass = c.Class;
        NTSTATUS status =
            FsRtlCheckOplockEx(&oplock_, request->Irp(), c.Flags | OPLOCK_FLAG_COMPLETE_IF_OPLOCKED, NULL, NULL, NULL);
        EXPECT_EQ(status, c.Breaks ? STATUS_OPLOCK_BREAK_IN_PROGRESS : STATUS_SUCCESS);
        request->Irp()->AssociatedIrp.SystemBuffer = NULL;
        Finish(request.get());
        ASSERT_EQ(held->Completed(), c.Breaks);
        if (c.Breaks) {
            EXPECT_EQ(Told(held.get()).NewOplockLevel, c.NewLevel);
        }
        FsRtlUninitializeOplock(&oplock_);
    });
}

INSTANTIATE_TEST_SUITE_P(Requests, NameChangeBreakTest, ::testing::ValuesIn(NameChangeCases),
                         CaseName<NAME_CHANGE_CASE>);

// A batch oplock goes whole before its file is renamed.
TEST_F(OplockTest, ARenameBreaksABatchOplockToNone) {
    RunAsSystemThread([&] {
        auto batch = Grant(&holder_, FSCTL_REQUEST_BATCH_OPLOCK, 1);
        auto request = Io(IRP_MJ_SET_INFORMATION, &other_);
        request->Stack()->Parameters.SetFile.FileInformationClass = FileRenameInformation;
        EXPECT_EQ(FsRtlCheckOplockEx(&oplock_, request->Irp(), OPLOCK_FLAG_COMPLETE_IF_OPLOCKED, NULL, NULL, NULL),
                  STATUS_OPLOCK_BREAK_IN_PROGRESS);
        Finish(request.get());
        ASSERT_TRUE(batch->Completed());
        EXPECT_EQ(batch->Information(), (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_NONE);
        FsRtlUninitializeOplock(&oplock_);
    });
}

// Two opens cache handles; a third open's sharing violation breaks both and waits here until
// each has answered: the first by keeping read, the second by giving its oplock up.
TEST_F(OplockTest, ASharingViolationWaitsForEveryHandleCachingHolder) {
    FILE_OBJECT second = FsTestFileObject(), opener = FsTestFileObject();
    std::unique_ptr<FSTEST_IRP> first, other, create, firstAck, wrongAck;
    RunAsSystemThread([&] { TwoHandleCachingHolders(&second, &opener, &first, &other, &create); });
    std::atomic<NTSTATUS> broken{STATUS_PENDING};
    std::thread waiter([&] { RunAsSystemThread([&] { broken = FsRtlOplockBreakH(&oplock_, create->Irp(), 0, NULL, NULL, NULL); }); });
    ASSERT_TRUE(first->WaitCompleted());
    ASSERT_TRUE(other->WaitCompleted());
    for (FSTEST_IRP* held : {first.get(), other.get()}) {
        EXPECT_EQ(Told(held).NewOplockLevel, R);
        EXPECT_TRUE(Told(held).Flags & REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED);
    }
    RunAsSystemThread([&] {
        NTSTATUS returned;
        wrongAck = Caching(&holder_, Ack, R | H, 0, &returned);
        EXPECT_EQ(returned, STATUS_INVALID_OPLOCK_PROTOCOL) << "an acknowledgement names the new level or none";
        firstAck = Caching(&holder_, Ack, R, 0, &returned);
        EXPECT_EQ(returned, STATUS_PENDING) << "the acknowledgement holds read";
    });
    EXPECT_EQ(broken.load(), STATUS_PENDING) << "the second holder has not answered";
    RunAsSystemThread([&] {
        NTSTATUS returned;
        auto giveUp = Caching(&second, Ack, 0, 0, &returned);
        EXPECT_EQ(returned, STATUS_SUCCESS);
    });
    waiter.join();
    EXPECT_EQ(broken.load(), STATUS_SUCCESS);
    RunAsSystemThread([&] {
        Finish(create.get());
        // Read alone breaks to none without an acknowledgement.
        auto write = Io(IRP_MJ_WRITE, &opener);
        EXPECT_EQ(FsRtlCheckOplock(&oplock_, write->Irp(), NULL, NULL, NULL), STATUS_SUCCESS);
        ASSERT_TRUE(firstAck->Completed());
        EXPECT_EQ(Told(firstAck.get()).OriginalOplockLevel, R);
        EXPECT_EQ(Told(firstAck.get()).NewOplockLevel, 0u);
        EXPECT_FALSE(Told(firstAck.get()).Flags & REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED);
        Finish(write.get());
    });
}

namespace {

// A holder's oplock against a request with FsRtlCheckOplockEx's flags.
enum KEY_REQUEST { KeyWrite, KeyRead, KeyRequiringOplock, KeyCleanup };

struct KEY_CASE {
    const char* Name;
    BOOLEAN OwnOpen;  // the request comes from the holder's own open
    KEY_REQUEST Request;  // a write, an open for reading, a FILE_OPEN_REQUIRING_OPLOCK create, a cleanup
    ULONG Flags;
    NTSTATUS Expected;
    BOOLEAN Broken;
    ULONG Level = R | W | H;  // the holder's
    ULONG BrokenTo = 0;       // what the break told it
};

const KEY_CASE KeyCases[] = {
    {"OwnWrite", TRUE, KeyWrite, 0, STATUS_SUCCESS, FALSE},
    {"OwnWriteIgnoringKeys", TRUE, KeyWrite, OPLOCK_FLAG_IGNORE_OPLOCK_KEYS, STATUS_OPLOCK_BREAK_IN_PROGRESS, TRUE},
    {"OwnWriteOnTheParent", TRUE, KeyWrite, OPLOCK_FLAG_PARENT_OBJECT, STATUS_OPLOCK_BREAK_IN_PROGRESS, TRUE},
    {"OwnKeyCheckOnly", TRUE, KeyWrite, OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY, STATUS_SUCCESS, FALSE},
    {"OtherKeyCheckOnly", FALSE, KeyWrite, OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY, STATUS_SUCCESS, FALSE},
    {"OtherOpenRequiringAnOplock", FALSE, KeyRequiringOplock, 0, STATUS_CANNOT_BREAK_OPLOCK, FALSE},
    {"OtherWrite", FALSE, KeyWrite, 0, STATUS_OPLOCK_BREAK_IN_PROGRESS, TRUE},
    // A directory's read-handle oplock: an open below it breaks it to none, one of the
    // directory itself keeps it.
    {"OtherReadOnTheParent", FALSE, KeyRead, OPLOCK_FLAG_PARENT_OBJECT, STATUS_OPLOCK_BREAK_IN_PROGRESS, TRUE, R | H},
    {"OtherRemovalOnTheParent", FALSE, KeyCleanup, OPLOCK_FLAG_PARENT_OBJECT | OPLOCK_FLAG_REMOVING_FILE_OR_LINK,
     STATUS_OPLOCK_BREAK_IN_PROGRESS, TRUE, R | H},
    {"OtherRead", FALSE, KeyRead, 0, STATUS_SUCCESS, FALSE, R | H},
    // A cleanup that leaves the file delete pending takes the others' handle caching alone.
    {"OtherClosingDeleteOnClose", FALSE, KeyCleanup, OPLOCK_FLAG_CLOSING_DELETE_ON_CLOSE,
     STATUS_OPLOCK_BREAK_IN_PROGRESS, TRUE, R | W | H, R | W},
    {"OwnClosingDeleteOnClose", TRUE, KeyCleanup, OPLOCK_FLAG_CLOSING_DELETE_ON_CLOSE, STATUS_SUCCESS, FALSE},
};

class OplockKeyTest : public OplockTest, public ::testing::WithParamInterface<KEY_CASE> {};

}  // namespace

TEST_P(OplockKeyTest, TheFlagsDecideWhatTheRequestBreaks) {
    const KEY_CASE& c = GetParam();
    RunAsSystemThread([&] {
        auto held = GrantCaching(&holder_, c.Level, (c.Level & W) ? 1 : 0);  // a shared level asks for no locks
        PFILE_OBJECT from = c.OwnOpen ? &holder_ : &other_;
        std::unique_ptr<FSTEST_IRP> request;
        switch (c.Request) {
        case KeyWrite:
            request = Io(IRP_MJ_WRITE, from);
            break;
        case KeyRead:
            request = Create(from, FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN);
            break;
        case KeyRequiringOplock:
            request = Create(from, FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN, FILE_OPEN_REQUIRING_OPLOCK);
            break;
        case KeyCleanup:
            request = Io(IRP_MJ_CLEANUP, from);
            break;
        }
        EXPECT_EQ(FsRtlCheckOplockEx(&oplock_, request->Irp(), c.Flags | OPLOCK_FLAG_COMPLETE_IF_OPLOCKED, NULL, NULL,
                                     NULL),
                  c.Expected);
        EXPECT_EQ(held->Completed(), c.Broken);
        if (c.Broken) {
            EXPECT_EQ(Told(held.get()).NewOplockLevel, c.BrokenTo);
        }
        Finish(request.get());
        FsRtlUninitializeOplock(&oplock_);
    });
}

INSTANTIATE_TEST_SUITE_P(Flags, OplockKeyTest, ::testing::ValuesIn(KeyCases), CaseName<KEY_CASE>);

// A FILE_OPEN_REQUIRING_OPLOCK create keeps the file for its open's request: no other open
// is granted one meanwhile, until the create backs out or the request comes.
TEST_F(OplockTest, TheReservationOfAnOpenRequiringAnOplockHoldsUntilItsRequestOrBackOut) {
    RunAsSystemThread([&] {
        auto create = Create(&holder_, FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN, FILE_OPEN_REQUIRING_OPLOCK);
        EXPECT_EQ(FsRtlOplockFsctrl(&oplock_, create->Irp(), 1), STATUS_SUCCESS);
        NTSTATUS returned;
        auto refused = Caching(&other_, Request, R, 0, &returned);
        EXPECT_EQ(returned, STATUS_OPLOCK_NOT_GRANTED) << "reserved for the creating open";
        EXPECT_EQ(FsRtlCheckOplockEx(&oplock_, create->Irp(), OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK, NULL, NULL, NULL),
                  STATUS_SUCCESS);
        Finish(create.get());
        auto shared = GrantCaching(&other_, R, 0);

        // Reserved again, beside the read oplock: the open's own request ends the reservation.
        auto again = Create(&holder_, FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN, FILE_OPEN_REQUIRING_OPLOCK);
        EXPECT_EQ(FsRtlOplockFsctrl(&oplock_, again->Irp(), 2), STATUS_SUCCESS);
        Finish(again.get());
        auto own = GrantCaching(&holder_, R | H, 0);
        FILE_OBJECT third = FsTestFileObject();
        auto later = GrantCaching(&third, R, 0);

        // No reservation beside another open's exclusive oplock.
        FsRtlUninitializeOplock(&oplock_);
        auto exclusive = GrantCaching(&other_, R | W, 1);
        auto blocked = Create(&holder_, FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN, FILE_OPEN_REQUIRING_OPLOCK);
        EXPECT_EQ(FsRtlOplockFsctrl(&oplock_, blocked->Irp(), 2), STATUS_OPLOCK_NOT_GRANTED);
        Finish(blocked.get());
        FsRtlUninitializeOplock(&oplock_);
    });
}

// Two opens cache handles; a sharing violation's request is held for the file system's
// routine. One holder's acknowledgement, the other's cleanup and the request's cancel race
// the time-out, and in some rounds the teardown follows while the time-out may still run:
// the request comes back exactly once.
TEST_F(OplockTimeOutTest, HandleBreaksRacingEndTheHeldRequestOnce) {
    for (int round = 0; round < 40; round++) {
        RESUMED resumed;
        FILE_OBJECT second = FsTestFileObject(), opener = FsTestFileObject();
        std::unique_ptr<FSTEST_IRP> first, other, create, ack, cleanup;
        RunAsSystemThread([&] {
            TwoHandleCachingHolders(&second, &opener, &first, &other, &create);
            ASSERT_EQ(FsRtlOplockBreakH(&oplock_, create->Irp(), 0, &resumed, Resume, PrePost), STATUS_PENDING);
            cleanup = Io(IRP_MJ_CLEANUP, &second);
        });
        EXPECT_EQ(resumed.Posted.load(), 1);
        auto acknowledge = [&] {
            NTSTATUS returned;
            ack = Caching(&holder_, Ack, R, 0, &returned);
        };
        auto leave = [&] {
            if (round % 3 == 0) return;  // left to the time-out
            FsRtlCheckOplock(&oplock_, cleanup->Irp(), NULL, NULL, NULL);
        };
        auto teardown = [&] {
            if (round % 4 == 1) FsRtlUninitializeOplock(&oplock_);
        };
        // The file system's own calls on an oplock end before it uninitialises it; a cancel
        // or the time-out may still come at any time.
        FsTestRace([&](std::function<void()> Body) { RunAsSystemThread(Body); },
                   {acknowledge, leave, [&] { IoCancelIrp(create->Irp()); }});
        RunAsSystemThread(teardown);
        ExpectResumedOnce(create.get(), resumed);
        RunAsSystemThread([&] { Finish(cleanup.get()); });
    }
}
