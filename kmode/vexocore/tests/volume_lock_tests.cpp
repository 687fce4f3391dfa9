// Locking, unlocking, dismounting and invalidating a volume, with the requests built as the
// file system control handler hands them on.
#include <platform/program.h>

#include "volume_test.h"

namespace {

// Base fixture for the lock and dismount tests. The helpers call the control routines directly on
// a system thread, so the lock tests must put the reference and open counts in place themselves
// before they call Lock.
class VolumeLockTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        MountVolumeRecord();
        RunAsSystemThread([&] {
            root_ = AddRecord(NULL, u"\\");
            file_ = AddRecord(root_, u"file");
        });
    }

    // A user volume open with the manage-volume flag every volume open gets.
    PFILE_OBJECT OpenVolume(ULONG CcbFlags = CCB_FLAG_MANAGE_VOLUME) {
        PFILE_OBJECT fileObject = CreateFileObject(vcb_);
        ((PCCB)fileObject->FsContext2)->Flags = CcbFlags;
        return fileObject;
    }

    // Sends FSCTL_DISMOUNT_VOLUME on the file object to the dismount routine.
    NTSTATUS Dismount(PFILE_OBJECT FileObject) {
        // No test expects STATUS_PENDING, so a body that never sets the status shows up as a
        // mismatch.
        NTSTATUS status = STATUS_PENDING;
        RunAsSystemThread([&] {
            SENT_IRP sent;
            PIRP irp = BuildIrp(&sent, volume_, IRP_MJ_FILE_SYSTEM_CONTROL, FileObject, IRP_MN_USER_FS_REQUEST);
            FsDismountVolume(FsCreateIrpContext(irp, TRUE), irp);
            // The answer is read from the completed request, not from the routine's return value.
            // The wait must stay inside this body because sent is local to it.
            status = WaitFor(&sent);
        });
        return status;
    }

    // Unlike Dismount, this builds no request: the returned status is the whole answer. A NULL
    // FileObject locks the volume on behalf of no handle.
    NTSTATUS Lock(PFILE_OBJECT FileObject) {
        NTSTATUS status = STATUS_PENDING;
        RunAsSystemThread([&] { status = FsLockVolume(NULL, vcb_, FileObject); });
        return status;
    }

    NTSTATUS Unlock(PFILE_OBJECT FileObject) {
        NTSTATUS status = STATUS_PENDING;
        RunAsSystemThread([&] { status = FsUnlockVolume(NULL, vcb_, FileObject); });
        return status;
    }

    // The volume as its opens leave it: its VPB holds the stream file's residual reference
    // and one per volume handle.
    VOID SetOpens(ULONG VolumeHandles, ULONG OtherOpens = 0) {
        // SetOpens(1) gives 2 VPB references and 1 open, the same numbers as the OwnVolumeHandle
        // case. OtherOpens raises only the open count, not the VPB's.
        vcb_->Vpb->ReferenceCount = 1 + VolumeHandles;
        vcb_->OpenFileCount = VolumeHandles + OtherOpens;
    }

    PLINK_OBJECT root_ = nullptr;
    PLINK_OBJECT file_ = nullptr;
};

// The counts put on the volume before one lock attempt, and its answer. VpbReferences includes the
// residual reference; OpenFileHandles goes to the handle count of the file's link, not to the
// volume.
struct LOCK_CASE {
    const char* Name;
    BOOLEAN ThroughHandle;
    ULONG VpbReferences;
    ULONG OpenCount;
    ULONG OpenFileHandles;
    NTSTATUS Expected;
};

// A lock through a handle tolerates 2 VPB references and 1 open; one without a handle tolerates 1
// and 0. Each refused row exceeds that in a single place: AnotherVpbReference has 3 references,
// AnotherVolumeOpen has 2 opens, and AnOpenFileHandle keeps the volume's counts at 2 and 1 so that
// only the file's own handle count can cause the refusal.
const LOCK_CASE LockCases[] = {
    {"OwnVolumeHandle", TRUE, 2, 1, 0, STATUS_SUCCESS},
    {"WithoutAHandle", FALSE, 1, 0, 0, STATUS_SUCCESS},
    {"AnOpenFileHandle", TRUE, 2, 1, 1, STATUS_ACCESS_DENIED},
    {"AnotherVolumeOpen", TRUE, 2, 2, 0, STATUS_ACCESS_DENIED},
    {"AnotherVpbReference", TRUE, 3, 1, 0, STATUS_ACCESS_DENIED},
    {"WithoutAHandleButOpen", FALSE, 1, 1, 0, STATUS_ACCESS_DENIED},
};

class VolumeLockCaseTest : public VolumeLockTest, public ::testing::WithParamInterface<LOCK_CASE> {};

}  // namespace

TEST_P(VolumeLockCaseTest, LocksOnlyAVolumeNothingElseHolds) {
    const LOCK_CASE& test = GetParam();
    PFILE_OBJECT volume = test.ThroughHandle ? OpenVolume() : NULL;
    // Set after OpenVolume so that the case's numbers stand, whatever creating the file object did
    // to the counts.
    vcb_->Vpb->ReferenceCount = test.VpbReferences;
    vcb_->OpenFileCount = test.OpenCount;
    file_->HandleCount = test.OpenFileHandles;

    EXPECT_EQ(Lock(volume), test.Expected);
    BOOLEAN locked = NT_SUCCESS(test.Expected);
    // A refused lock must leave neither flag behind, so the two are tested together.
    EXPECT_EQ((vcb_->Vpb->Flags & (VPB_LOCKED | VPB_DIRECT_WRITES_ALLOWED)) != 0, locked);
    EXPECT_EQ((vcb_->VcbState & VCB_STATE_FLAG_LOCKED) != 0, locked);
    // A lock taken without a handle succeeds with a NULL owner, so a NULL owner alone doesn't mean
    // the volume is unlocked; the state flag tells.
    EXPECT_EQ(vcb_->LockOwner, locked ? volume : nullptr);

    // These counts were written by hand and no real open will ever drop them, so they are cleared
    // before the fixture is torn down.
    file_->HandleCount = 0;
    vcb_->Vpb->ReferenceCount = 0;
    vcb_->OpenFileCount = 0;
}

// The row's name becomes the last part of the test name, as in
// Opens/VolumeLockCaseTest.LocksOnlyAVolumeNothingElseHolds/OwnVolumeHandle, so names must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Opens, VolumeLockCaseTest, ::testing::ValuesIn(LockCases),
                         [](const ::testing::TestParamInfo<LOCK_CASE>& info) { return info.param.Name; });

TEST_F(VolumeLockTest, OnlyTheOwningHandleUnlocks) {
    PFILE_OBJECT owner = OpenVolume();
    PFILE_OBJECT other = OpenVolume();
    // Two file objects exist, but only one is counted: with 2 opens the lock would be refused, as
    // in the AnotherVolumeOpen case.
    SetOpens(1);
    ASSERT_EQ(Lock(owner), STATUS_SUCCESS);
    // The lock doesn't nest: even its owner is refused a second one.
    EXPECT_EQ(Lock(owner), STATUS_ACCESS_DENIED);

    // A handle that isn't the owner gets the same status as if there were no lock, and the lock
    // stays where it was.
    EXPECT_EQ(Unlock(other), STATUS_NOT_LOCKED);
    EXPECT_EQ(vcb_->LockOwner, owner);
    EXPECT_EQ(Unlock(owner), STATUS_SUCCESS);
    EXPECT_EQ(vcb_->Vpb->Flags & (VPB_LOCKED | VPB_DIRECT_WRITES_ALLOWED), 0);
    EXPECT_FALSE(vcb_->VcbState & VCB_STATE_FLAG_LOCKED);
    EXPECT_EQ(Unlock(owner), STATUS_NOT_LOCKED);

    // The owner's cleanup lets go of the lock without asking.
    ASSERT_EQ(Lock(owner), STATUS_SUCCESS);
    RunAsSystemThread([&] { FsClearVolumeLockState(vcb_); });
    EXPECT_FALSE(vcb_->Vpb->Flags & VPB_LOCKED);
    EXPECT_EQ(vcb_->LockOwner, nullptr);
    // Locking again shows that the clearing left the volume fully lockable, not merely without the
    // flag.
    EXPECT_EQ(Lock(owner), STATUS_SUCCESS);
    SetOpens(0);
}

TEST_F(VolumeLockTest, OfManyHandlesLockingAtOnceExactlyOneWins) {
    constexpr ULONG Threads = 8;
    std::vector<PFILE_OBJECT> handles;
    for (ULONG i = 0; i < Threads; i++) handles.push_back(OpenVolume());
    SetOpens(1);  // as each sees it: its own handle alone
    std::atomic<ULONG> winners{0};
    std::atomic<PFILE_OBJECT> winner{nullptr};
    std::vector<std::function<void()>> bodies;
    for (PFILE_OBJECT handle : handles) {
        // The handle is captured by value because the loop variable ends with each iteration. The
        // rest is captured by reference and outlives the threads, which are joined below.
        bodies.push_back([&, handle] {
            if (FsLockVolume(NULL, vcb_, handle) != STATUS_SUCCESS) return;
            winners++;
            winner = handle;
        });
    }
    RunAsSystemThread([&] {
        std::vector<PETHREAD> threads;
        // Each thread gets a pointer into bodies, so the vector must not grow or go away until the
        // joins are done.
        for (std::function<void()>& body : bodies) threads.push_back(StartThread(&body));
        for (PETHREAD thread : threads) Join(thread);
    });
    EXPECT_EQ(winners.load(), 1u);
    // The recorded owner must be the very handle whose call reported success.
    EXPECT_EQ(vcb_->LockOwner, winner.load());
    SetOpens(0);
}

namespace {

// One dismount attempt. CcbFlags applies only to a volume handle; when FileHandle is set it is
// ignored.
struct DISMOUNT_CASE {
    const char* Name;
    BOOLEAN FileHandle;
    ULONG CcbFlags;
    ULONG VolumeState;
    NTSTATUS Expected;
};

// Each refused row differs from AllowedToDismount in one respect. DismountedAlready keeps the
// allowed flag, so its answer can't be mistaken for the STATUS_ACCESS_DENIED of BeforeItIsAllowed.
const DISMOUNT_CASE DismountCases[] = {
    {"AFileHandle", TRUE, CCB_FLAG_MANAGE_VOLUME, VCB_STATE_FLAG_DISMOUNT_ALLOWED, STATUS_INVALID_PARAMETER},
    {"AVolumeHandleWithoutTheManageFlag", FALSE, 0, VCB_STATE_FLAG_DISMOUNT_ALLOWED, STATUS_INVALID_PARAMETER},
    {"BeforeItIsAllowed", FALSE, CCB_FLAG_MANAGE_VOLUME, 0, STATUS_ACCESS_DENIED},
    {"AllowedToDismount", FALSE, CCB_FLAG_MANAGE_VOLUME, VCB_STATE_FLAG_DISMOUNT_ALLOWED, STATUS_SUCCESS},
    {"DismountedAlready", FALSE, CCB_FLAG_MANAGE_VOLUME,
     VCB_STATE_FLAG_DISMOUNT_ALLOWED | VCB_STATE_FLAG_DISMOUNTED, STATUS_VOLUME_DISMOUNTED},
};

class DismountCaseTest : public VolumeLockTest, public ::testing::WithParamInterface<DISMOUNT_CASE> {};

}  // namespace

TEST_P(DismountCaseTest, AnswersByHandleAndVolume) {
    const DISMOUNT_CASE& test = GetParam();
    // Added to the state, not assigned, to keep the bits that mounting set.
    vcb_->VcbState |= test.VolumeState;
    PFILE_OBJECT handle = test.FileHandle ? CreateFileObject(file_->Fcb) : OpenVolume(test.CcbFlags);
    EXPECT_EQ(Dismount(handle), test.Expected);
    // Only the handle that carried out the dismount is marked; one that finds the volume already
    // dismounted is not.
    EXPECT_EQ((((PCCB)handle->FsContext2)->Flags & CCB_FLAG_DISMOUNTED_VOLUME) != 0,
              test.Expected == STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Handles, DismountCaseTest, ::testing::ValuesIn(DismountCases),
                         [](const ::testing::TestParamInfo<DISMOUNT_CASE>& info) { return info.param.Name; });

TEST_F(VolumeLockTest, ADismountedVolumeRefusesEveryRequestAndKeepsOnlyWhatIsInUse) {
    PLINK_OBJECT dir = nullptr;
    PLINK_OBJECT open = nullptr;
    RunAsSystemThread([&] {
        dir = AddRecord(root_, u"dir", VEXO_NTC_DCB);
        AddRecord(dir, u"unused");
        open = AddRecord(dir, u"open");
        // Stands in for an open handle and keeps this link, and the directory above it, through
        // the dismount.
        FsIncrementOpenCounts(open->Fcb, open);
    });
    PFILE_OBJECT volume = OpenVolume();
    vcb_->VcbState |= VCB_STATE_FLAG_DISMOUNT_ALLOWED;

    ASSERT_EQ(Dismount(volume), STATUS_SUCCESS);
    EXPECT_EQ(vcb_->VcbCondition, (ULONG)VcbBad);
    EXPECT_TRUE(vcb_->Vpb->Flags & VPB_DIRECT_WRITES_ALLOWED);
    // Root, the directory and the open file are left: the rest had no use.
    EXPECT_EQ(vcb_->LinkCount, 3u);
    EXPECT_EQ(open->ParentLink, dir);

    // Every other handle's request now fails, whatever its file's own condition.
    RunAsSystemThread([&] {
        EXPECT_EQ(CatchRaised([&] { FsVerifyFcb(NULL, open->Fcb, open); }), STATUS_VOLUME_DISMOUNTED);
        EXPECT_EQ(CatchRaised([&] { FsCheckVcbCondition(NULL, vcb_); }), STATUS_VOLUME_DISMOUNTED);
    });
    // A new handle with the manage flag, on a volume that allows dismounting, is refused as well.
    EXPECT_EQ(Dismount(OpenVolume()), STATUS_VOLUME_DISMOUNTED);

    // Gives back the count taken above, and comes last because the checks still use the link.
    RunAsSystemThread([&] { FsDereferenceLink(open->Fcb, open, TRUE); });
}

namespace {

struct INVALIDATE_CASE {
    const char* Name;
    BOOLEAN LocalSystem;
    ULONG InputLength;
    ULONG Handle;
    NTSTATUS Expected;
};

// The last row has both the privilege and the right length, so only its handle value is left to
// refuse.
const INVALIDATE_CASE InvalidateCases[] = {
    {"AnAdministratorWithoutTheTcbPrivilege", FALSE, sizeof(ULONG), 4, STATUS_PRIVILEGE_NOT_HELD},
    {"AnInputOfTheWrongSize", TRUE, sizeof(USHORT), 4, STATUS_INVALID_PARAMETER},
    {"AHandleTheCallerDoesNotHave", TRUE, sizeof(ULONG), 0x7FFC, STATUS_INVALID_HANDLE},
};

class InvalidateCaseTest : public VolumeLockTest, public ::testing::WithParamInterface<INVALIDATE_CASE> {};

}  // namespace

TEST_P(InvalidateCaseTest, RefusesWhatItCannotTrust) {
    const INVALIDATE_CASE& test = GetParam();
    PLAT_PROCESS_OPTIONS options;
    // Set for every row, so the first one shows that being an administrator isn't enough.
    options.Administrator = TRUE;
    options.LocalSystem = test.LocalSystem;
    PEPROCESS process = CreateProcess(options);
    ASSERT_NE(process, nullptr);
    NTSTATUS status = STATUS_PENDING;
    PlatRunInProcess(process, [&] {
        SENT_IRP sent;
        PIRP irp = BuildIrp(&sent, volume_, IRP_MJ_FILE_SYSTEM_CONTROL, NULL, IRP_MN_USER_FS_REQUEST);
        // Windows privilege checks made for kernel mode succeed without looking at the token, so
        // the request has to count as the program's own.
        irp->RequestorMode = UserMode;
        ULONG handle = test.Handle;
        // Points at a local, which must live until WaitFor returns. In the wrong-size case the
        // buffer still has 4 bytes; only the stated length is 2.
        irp->AssociatedIrp.SystemBuffer = &handle;
        IoGetCurrentIrpStackLocation(irp)->Parameters.FileSystemControl.InputBufferLength = test.InputLength;
        FsInvalidateVolumes(irp);
        status = WaitFor(&sent);
    });
    EXPECT_EQ(status, test.Expected);
    EXPECT_EQ(vcb_->VcbCondition, (ULONG)VcbGood);
}

INSTANTIATE_TEST_SUITE_P(Callers, InvalidateCaseTest, ::testing::ValuesIn(InvalidateCases),
                         [](const ::testing::TestParamInfo<INVALIDATE_CASE>& info) { return info.param.Name; });

namespace {

// Invalidates the volumes of the disk through a handle a LocalSystem program opened on it.
class InvalidateTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        disk_ = CreateDisk();
        // Mounted on the disk's own device, so that a handle to the disk leads to this volume.
        MountVolumeRecord(disk_->Device);
        RunAsSystemThread([&] {
            root_ = AddRecord(NULL, u"\\");
            // The directory's link isn't kept; the tests reach it as file_->ParentLink.
            file_ = AddRecord(AddRecord(root_, u"dir", VEXO_NTC_DCB), u"file");
        });
    }

    NTSTATUS Invalidate() {
        PLAT_PROCESS_OPTIONS options;
        options.LocalSystem = TRUE;
        NTSTATUS status = STATUS_PENDING;
        RunAsProgram(options, [&] {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\Device\\VolumeTestDisk1");
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
            IO_STATUS_BLOCK iosb;
            HANDLE file;
            // A failed assertion leaves only this lambda. The status then stays STATUS_PENDING,
            // and the caller's own assertion stops the test.
            ASSERT_EQ(NtCreateFile(&file, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &iosb, NULL, 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL,
                                   0),
                      STATUS_SUCCESS);
            SENT_IRP sent;
            PIRP irp = BuildIrp(&sent, volume_, IRP_MJ_FILE_SYSTEM_CONTROL, NULL, IRP_MN_USER_FS_REQUEST);
            irp->RequestorMode = UserMode;
            // The request carries the handle as a 32-bit value. It means something only in the
            // process that opened it, so the request is sent from this same program, before
            // NtClose.
            ULONG handle = (ULONG)(ULONG_PTR)file;
            irp->AssociatedIrp.SystemBuffer = &handle;
            IoGetCurrentIrpStackLocation(irp)->Parameters.FileSystemControl.InputBufferLength = sizeof(handle);
            FsInvalidateVolumes(irp);
            status = WaitFor(&sent);
            NtClose(file);
        });
        return status;
    }

    VERIFY_DISK* disk_ = nullptr;
    PLINK_OBJECT root_ = nullptr;
    PLINK_OBJECT file_ = nullptr;
};

}  // namespace

TEST_F(InvalidateTest, AnOpenVolumeGoesBadWithEverythingOnItAndFreesItsDevice) {
    PVPB vpb = vcb_->Vpb;
    // This open keeps the volume alive through the invalidation; without it the volume would be
    // deleted at once, as the next test shows.
    RunAsSystemThread([&] { FsIncrementOpenCounts(file_->Fcb, file_); });

    ASSERT_EQ(Invalidate(), STATUS_SUCCESS);
    EXPECT_FALSE(VolumeDeleted());
    EXPECT_EQ(vcb_->VcbCondition, (ULONG)VcbBad);
    for (PLINK_OBJECT link : {root_, file_->ParentLink, file_}) EXPECT_EQ(link->Fcb->FcbCondition, (ULONG)FcbBad);
    // The device has a fresh VPB for the next mount; the volume keeps the old one.
    EXPECT_NE(disk_->Device->Vpb, vpb);
    EXPECT_EQ(disk_->Device->Vpb->Flags, 0);
    EXPECT_EQ(vcb_->Vpb, vpb);
    RunAsSystemThread([&] {
        // The status differs from the STATUS_VOLUME_DISMOUNTED seen after a dismount, although
        // both leave the volume's condition at VcbBad.
        EXPECT_EQ(CatchRaised([&] { FsVerifyFcb(NULL, file_->Fcb, file_); }), STATUS_FILE_INVALID);
        FsDereferenceLink(file_->Fcb, file_, TRUE);
    });
}

TEST_F(InvalidateTest, AnIdleVolumeIsDeletedAtOnce) {
    ASSERT_EQ(Invalidate(), STATUS_SUCCESS);
    EXPECT_TRUE(VolumeDeleted());
    // The volume is gone by now, so only the disk's device is examined: its VPB must name no
    // mounted volume.
    EXPECT_EQ(disk_->Device->Vpb->DeviceObject, nullptr);
}
