// Opens of a mounted volume itself, as programs and kernel code make them through the I/O
// manager: which dispositions and options open it, what the serving process hears (kind 1,
// sub-kind 1), the exclusive open that locks the volume and who may make it, sharing against
// the opens that stand, a refused answer leaving nothing behind, a serving thread refused at
// once while another create holds the volume, and every allocation failing in turn.
#include "create_test.h"

namespace {

using VolumeOpenTest = CreateTest;

struct DISPOSITION_CASE {
    const char* Name;
    ULONG Disposition;
    ULONG Options;
    const char16_t* Suffix;
    NTSTATUS Status;
};

// Only an open of what is there opens the volume; it is no directory and no target.
TEST_F(VolumeOpenTest, DispositionsAndOptions) {
    const DISPOSITION_CASE cases[] = {
        {"Open", FILE_OPEN, 0, u"", STATUS_SUCCESS},
        {"OpenIf", FILE_OPEN_IF, 0, u"", STATUS_SUCCESS},
        {"Create", FILE_CREATE, 0, u"", STATUS_ACCESS_DENIED},
        {"Supersede", FILE_SUPERSEDE, 0, u"", STATUS_ACCESS_DENIED},
        {"Overwrite", FILE_OVERWRITE, 0, u"", STATUS_ACCESS_DENIED},
        {"OverwriteIf", FILE_OVERWRITE_IF, 0, u"", STATUS_ACCESS_DENIED},
        {"AsDirectory", FILE_OPEN, FILE_DIRECTORY_FILE, u"", STATUS_NOT_A_DIRECTORY},
        {"DirectoryAndFile", FILE_OPEN, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE, u"", STATUS_INVALID_PARAMETER},
        {"DefaultStreamOfNothing", FILE_OPEN, 0, u"\\::$DATA", STATUS_OBJECT_NAME_INVALID},
        {"ThreeBackslashes", FILE_OPEN, 0, u"\\\\\\", STATUS_OBJECT_NAME_INVALID},
        {"Wildcard", FILE_OPEN, 0, u"\\*", STATUS_OBJECT_NAME_INVALID},
    };
    VOLUME_STATE before = StateOf(vcb_);
    for (const DISPOSITION_CASE& each : cases) {
        SCOPED_TRACE(each.Name);
        ULONG requests = storage_->Creates;
        OPEN_ANSWER answer = Open(nullptr, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, each.Disposition,
                                  each.Options, each.Suffix);
        EXPECT_EQ(answer.Status, each.Status);
        EXPECT_EQ(storage_->Creates, requests) << "a kernel open is not announced";
        if (!NT_SUCCESS(each.Status)) {
            EXPECT_TRUE(StateOf(vcb_) == before);
            continue;
        }
        EXPECT_EQ(answer.Information, (ULONG_PTR)FILE_OPENED);
        EXPECT_EQ(StateOf(vcb_).DirectOpens, 1u);
        DropAll();
        EXPECT_TRUE(StateOf(vcb_) == before);
    }
}

// A kernel open is not announced, and nothing is told at its cleanup and close either.
TEST_F(VolumeOpenTest, AKernelOpenIsNotAnnounced) {
    ULONG requests = storage_->Creates;
    OPEN_ANSWER answer = Open(nullptr, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_EQ(answer.Status, STATUS_SUCCESS);
    PFILE_OBJECT fileObject = FileObjectOf(nullptr, answer.Handle);
    PCCB ccb = (PCCB)fileObject->FsContext2;
    EXPECT_TRUE(ccb->CleanupSent && ccb->CloseSent);
    EXPECT_TRUE(ccb->Flags & CCB_FLAG_MANAGE_VOLUME);
    EXPECT_TRUE(fileObject->Flags & FO_NO_INTERMEDIATE_BUFFERING);
    DropAll();
    EXPECT_EQ(storage_->Creates, requests);
    EXPECT_EQ(Requests(UMCB_REQ_CLOSE_FILE), 0u) << "nor its close";
}

struct EXCLUSIVE_CASE {
    const char* Name;
    ULONG StandingShare;  // of a standing open, 0 for none
    ACCESS_MASK StandingAccess;
    ULONG Share;  // of the exclusive open
    NTSTATUS Status;
};

// An open that shares no writing locks the volume when nothing stands in its way: with read
// sharing, no writer; without it, no open at all.
TEST_F(VolumeOpenTest, AnExclusiveOpenLocksTheVolumeOnlyWhenNothingStandsInItsWay) {
    const EXCLUSIVE_CASE cases[] = {
        {"Alone", 0, 0, 0, STATUS_SUCCESS},
        {"AloneSharingRead", 0, 0, FILE_SHARE_READ, STATUS_SUCCESS},
        {"BesideAReader", FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_READ_DATA, FILE_SHARE_READ, STATUS_SUCCESS},
        {"BesideAWriter", FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_WRITE_DATA, FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
        {"NotSharingBesideAReader", FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_READ_DATA, 0, STATUS_SHARING_VIOLATION},
    };
    for (const EXCLUSIVE_CASE& each : cases) {
        SCOPED_TRACE(each.Name);
        if (each.StandingShare != 0) {
            ASSERT_EQ(Open(nullptr, each.StandingAccess, each.StandingShare).Status, STATUS_SUCCESS);
        }
        VOLUME_STATE before = StateOf(vcb_);
        OPEN_ANSWER answer = Open(nullptr, FILE_READ_DATA, each.Share);
        EXPECT_EQ(answer.Status, each.Status);
        if (NT_SUCCESS(each.Status)) {
            EXPECT_TRUE(StateOf(vcb_).Locked);
            EXPECT_EQ(Open(nullptr, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE).Status,
                      STATUS_ACCESS_DENIED)
                << "the lock holds every other open off";
        } else {
            EXPECT_TRUE(StateOf(vcb_) == before);
        }
        DropAll();
        EXPECT_FALSE(StateOf(vcb_).Locked);
    }
}

// The serving process hears of the open with the access and sharing asked, and the handle
// keeps the context it answered.
TEST_F(VolumeOpenTest, TheServingProcessHearsOfEveryUserOpen) {
    OPEN_ANSWER answer = Open(user_, FILE_READ_DATA | FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_EQ(answer.Status, STATUS_SUCCESS);
    UMCB_REQUEST_RECORD request;
    {
        std::lock_guard<std::mutex> guard(storage_->Lock);
        request = storage_->LastCreate;
    }
    EXPECT_EQ(request.Kind, UMCB_REQ_CREATE_FILE);
    EXPECT_EQ(request.SubKind, 1);
    EXPECT_EQ(request.FileContext, 0u);
    PCCB ccb = CcbOf(user_, answer.Handle);
    EXPECT_EQ((ULONG)ccb->HandleContext, 0x100u + storage_->Creates);
    EXPECT_FALSE(ccb->CleanupSent || ccb->CloseSent) << "its cleanup and close are still to be told";
    EXPECT_TRUE(ccb->Flags & CCB_FLAG_MANAGE_VOLUME) << "the storage's owner is this user";
    VOLUME_STATE state = StateOf(vcb_);
    EXPECT_EQ(state.DirectOpens, 1u);
    EXPECT_EQ(state.OpenFiles, 1u);
    EXPECT_EQ(state.ReadOnlyOpens, 0u) << "it writes";
    EXPECT_FALSE(state.Locked);
}

// A refusal of the serving process fails the open with its mapped status and takes back
// the lock, the sharing and the counts.
TEST_F(VolumeOpenTest, ARefusalOfTheServingProcessLeavesNothingBehind) {
    FailNextCreate(ErrorAccessDenied);
    VOLUME_STATE before = StateOf(vcb_);
    EXPECT_EQ(Open(user_, FILE_READ_DATA, 0).Status, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(StateOf(vcb_) == before);
    EXPECT_FALSE(storage_->Device->Vpb->Flags & VPB_LOCKED);
    ASSERT_EQ(Open(user_, FILE_READ_DATA, 0).Status, STATUS_SUCCESS) << "its sharing was taken back";
}

// The serving thread's own open of its volume, while a program's open of it waits for the
// serving thread's answer holding the volume, is refused at once instead of waiting on it.
TEST_F(VolumeOpenTest, AServingThreadIsRefusedWhileAnotherCreateHoldsTheVolume) {
    std::atomic<NTSTATUS> own{STATUS_PENDING};
    DuringNextCreate([&](SERVING_THREAD* Serving) {
        Serving->Run([&](HANDLE) {
            own = ProgramCreate(link_, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0).Status;
        });
    });
    EXPECT_EQ(Open(user_, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE).Status, STATUS_SUCCESS);
    EXPECT_EQ(own.load(), STATUS_ACCESS_DENIED);
}

// Only the storage's owner, LocalSystem and the Administrators lock the volume or get the
// manage-volume mark; a standard user of another account does neither.
TEST_F(VolumeOpenTest, OnlyTheOwnerSystemAndAdministratorsLockOrManageTheVolume) {
    DropAll();
    storage_ = CreateBusStorage(MountBlock(), TRUE);
    vcb_ = Mount(storage_);
    ASSERT_NE(vcb_, nullptr);
    link_ = StorageLink(*storage_);
    VOLUME_STATE before = StateOf(vcb_);
    EXPECT_EQ(Open(user_, FILE_READ_DATA, 0).Status, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(StateOf(vcb_) == before);
    EXPECT_EQ(storage_->Creates, 0u);

    OPEN_ANSWER shared = Open(user_, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_EQ(shared.Status, STATUS_SUCCESS);
    EXPECT_FALSE(CcbOf(user_, shared.Handle)->Flags & CCB_FLAG_MANAGE_VOLUME);
    DropAll();

    PEPROCESS administrator = CreateProcess({.ImageName = u"admin.exe", .Administrator = TRUE});
    OPEN_ANSWER locked = Open(administrator, FILE_READ_DATA, 0);
    ASSERT_EQ(locked.Status, STATUS_SUCCESS);
    EXPECT_TRUE(StateOf(vcb_).Locked);
    EXPECT_TRUE(CcbOf(administrator, locked.Handle)->Flags & CCB_FLAG_MANAGE_VOLUME);
}

// Each allocation of the open failing in turn fails the open and leaves the volume as it was,
// until the open makes no more allocations.
TEST_F(VolumeOpenTest, EveryAllocationFailingLeavesTheVolumeAsItWas) {
    const char* routines[] = {"ExAllocateFromNPagedLookasideList", "ExAllocatePoolWithTag", "IoAllocateIrp"};
    for (const char* routine : routines) {
        VOLUME_STATE before = StateOf(vcb_);
        FailEachCall(
            routine, [&] { return Open(nullptr, FILE_READ_DATA, 0).Status; },
            [&](ULONG Nth) {
                EXPECT_TRUE(StateOf(vcb_) == before) << routine << " " << Nth;
                EXPECT_FALSE(storage_->Device->Vpb->Flags & VPB_LOCKED) << routine << " " << Nth;
            });
    }
}

}  // namespace
