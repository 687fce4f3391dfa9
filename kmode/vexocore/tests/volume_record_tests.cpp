// Volume records: the conditions that let a request go on, the verification and marking of
// files, the deferred dereferences of the volume's thread, the test that deletes an idle
// volume, and an initialisation that fails on a device that is no storage.
#include <ntddcdrm.h>
#include <ntdddisk.h>

#include "volume_test.h"

namespace {

// The cases call the volume routines directly on vcb_, with no program or mounted file system in
// between. Records and conditions are written by hand, so each check starts from an exact state
// and a failure points at one routine.
class VolumeRecordTest : public VolumeTest {
protected:
    // A request context for a request of this kind on the volume; Finish completes both.
    PIRP_CONTEXT NewContext(SENT_IRP* Sent, UCHAR Major, UCHAR Minor = 0, ULONG FsControlCode = 0) {
        PIRP irp = BuildIrp(Sent, volume_, Major, NULL, Minor);
        // Parameters is a union, so for a read, write or create this store lands on that request's
        // own parameters. The default of 0 leaves them zero there; the file system control cases
        // are the ones that pass a code.
        IoGetCurrentIrpStackLocation(irp)->Parameters.FileSystemControl.FsControlCode = FsControlCode;
        return FsCreateIrpContext(irp, TRUE);
    }
    static VOID Finish(PIRP_CONTEXT IrpContext) {
        FsCompleteRequest(IrpContext, IrpContext->OriginatingIrp, STATUS_SUCCESS);
    }
    // Runs Body in a fresh context and answers what it raised, and the device it named.
    NTSTATUS Raised(std::function<void(PIRP_CONTEXT)> Body, PDEVICE_OBJECT* Named = nullptr, UCHAR Major = IRP_MJ_READ,
                    UCHAR Minor = 0, ULONG FsControlCode = 0) {
        // No case expects STATUS_PENDING, so a body that never ran cannot pass for one that raised
        // nothing.
        NTSTATUS status = STATUS_PENDING;
        RunAsSystemThread([&] {
            SENT_IRP sent;
            PIRP_CONTEXT irpContext = NewContext(&sent, Major, Minor, FsControlCode);
            // The device to verify is a field of the thread, not of the request. It is cleared
            // first so that what is read after Body can only come from Body, and cleared again
            // afterwards so that nothing stays on the thread.
            IoSetDeviceToVerify(PsGetCurrentThread(), NULL);
            status = CatchRaised([&] { Body(irpContext); });
            if (Named) *Named = IoGetDeviceToVerify(PsGetCurrentThread());
            IoSetDeviceToVerify(PsGetCurrentThread(), NULL);
            // The context is completed whether Body raised or not, and always with STATUS_SUCCESS,
            // since the answer under test is the caught status. It must happen inside this lambda,
            // while the stack variable sent still exists.
            Finish(irpContext);
        });
        return status;
    }
};

struct CONDITION_CASE {
    const char* Name;
    ULONG Condition;
    // Flags added to the volume's VcbState, on top of those it already carries.
    ULONG State;
    BOOLEAN DeviceVerify;
    UCHAR Major;
    UCHAR Minor;
    ULONG FsControlCode;
    NTSTATUS Expected;
    // Whether the raise must also leave the real device as the thread's device to verify. The
    // write protection and verify-required cases do; a volume that is bad or needs a verify names
    // none.
    BOOLEAN NamesDevice;
};

// Neighbouring rows differ in one value to pin down what decides. With write protection set, a
// control request is refused for FSCTL_MARK_VOLUME_DIRTY and passes for FSCTL_GET_VOLUME_BITMAP; a
// VcbBad volume answers STATUS_FILE_INVALID, or STATUS_VOLUME_DISMOUNTED once the dismounted flag
// is there too.
const CONDITION_CASE ConditionCases[] = {
    {"GoodReads", VcbGood, 0, FALSE, IRP_MJ_READ, 0, 0, STATUS_SUCCESS, FALSE},
    {"WriteProtectedReads", VcbGood, VCB_STATE_FLAG_WRITE_PROTECTED, FALSE, IRP_MJ_READ, 0, 0, STATUS_SUCCESS, FALSE},
    {"WriteProtectedRefusesWrite", VcbGood, VCB_STATE_FLAG_WRITE_PROTECTED, FALSE, IRP_MJ_WRITE, 0, 0,
     STATUS_MEDIA_WRITE_PROTECTED, TRUE},
    {"WriteProtectedRefusesFlush", VcbGood, VCB_STATE_FLAG_WRITE_PROTECTED, FALSE, IRP_MJ_FLUSH_BUFFERS, 0, 0,
     STATUS_MEDIA_WRITE_PROTECTED, TRUE},
    {"WriteProtectedRefusesMarkingDirty", VcbGood, VCB_STATE_FLAG_WRITE_PROTECTED, FALSE, IRP_MJ_FILE_SYSTEM_CONTROL,
     IRP_MN_USER_FS_REQUEST, FSCTL_MARK_VOLUME_DIRTY, STATUS_MEDIA_WRITE_PROTECTED, TRUE},
    {"WriteProtectedTakesOtherControlCodes", VcbGood, VCB_STATE_FLAG_WRITE_PROTECTED, FALSE,
     IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_USER_FS_REQUEST, FSCTL_GET_VOLUME_BITMAP, STATUS_SUCCESS, FALSE},
    {"NeedsVerify", VcbNeedsVerify, 0, FALSE, IRP_MJ_READ, 0, 0, STATUS_WRONG_VOLUME, FALSE},
    {"Invalidated", VcbBad, 0, FALSE, IRP_MJ_READ, 0, 0, STATUS_FILE_INVALID, FALSE},
    {"Dismounted", VcbBad, VCB_STATE_FLAG_DISMOUNTED, FALSE, IRP_MJ_READ, 0, 0, STATUS_VOLUME_DISMOUNTED, FALSE},
    {"DeviceAsksForVerify", VcbGood, 0, TRUE, IRP_MJ_READ, 0, 0, STATUS_VERIFY_REQUIRED, TRUE},
};

class VolumeConditionTest : public VolumeRecordTest, public ::testing::WithParamInterface<CONDITION_CASE> {};

}  // namespace

TEST_P(VolumeConditionTest, DecidesWhetherTheRequestGoesOn) {
    const CONDITION_CASE& test = GetParam();
    vcb_->VcbCondition = test.Condition;
    vcb_->VcbState |= test.State;
    // This flag sits on the device, not on the volume, which stays VcbGood: the check has to look
    // at both. It is taken off again once the results are compared.
    if (test.DeviceVerify) realDevice_->Flags |= DO_VERIFY_VOLUME;
    PDEVICE_OBJECT named = nullptr;
    EXPECT_EQ(Raised([&](PIRP_CONTEXT irpContext) { FsCheckVcbCondition(irpContext, vcb_); }, &named, test.Major,
                     test.Minor, test.FsControlCode),
              test.Expected);
    EXPECT_EQ(named, test.NamesDevice ? realDevice_ : nullptr);
    realDevice_->Flags &= ~DO_VERIFY_VOLUME;
}

INSTANTIATE_TEST_SUITE_P(Conditions, VolumeConditionTest, ::testing::ValuesIn(ConditionCases),
                         [](const ::testing::TestParamInfo<CONDITION_CASE>& info) { return info.param.Name; });

TEST_F(VolumeRecordTest, AVolumeOfUnknownConditionStopsTheSystem) {
    vcb_->VcbCondition = 7;
    // EXPECT_DEATH runs the statement in a child process, so the stop ends the child and the test
    // goes on. The text is matched against what the child wrote to its error output.
    EXPECT_DEATH(Raised([&](PIRP_CONTEXT irpContext) { FsCheckVcbCondition(irpContext, vcb_); }), "0x00000022");
}

TEST_F(VolumeRecordTest, AFileVerifiedGoodVouchesForTheDirectoriesAboveThatNeededIt) {
    MountVolumeRecord();
    RunAsSystemThread([&] {
        PLINK_OBJECT root = AddRecord(NULL, u"\\");
        PLINK_OBJECT outer = AddRecord(root, u"outer", VEXO_NTC_DCB);
        PLINK_OBJECT inner = AddRecord(outer, u"inner", VEXO_NTC_DCB);
        PLINK_OBJECT file = AddRecord(inner, u"file");
        // The good directory in the middle is the point of this setup. Going up from the file,
        // inner is repaired, outer is found good and ends the walk, and root keeps its
        // FcbNeedsVerify as the witness that nothing went further.
        root->Fcb->FcbCondition = FcbNeedsVerify;
        outer->Fcb->FcbCondition = FcbGood;
        inner->Fcb->FcbCondition = FcbNeedsVerify;
        file->Fcb->FcbCondition = FcbNeedsVerify;

        EXPECT_EQ(CatchRaised([&] { FsVerifyFcb(NULL, file->Fcb, file); }), STATUS_SUCCESS);
        EXPECT_EQ(file->Fcb->FcbCondition, (ULONG)FcbGood);
        EXPECT_EQ(inner->Fcb->FcbCondition, (ULONG)FcbGood);
        // The walk ends at the first directory that was good already.
        EXPECT_EQ(root->Fcb->FcbCondition, (ULONG)FcbNeedsVerify);
    });
}

TEST_F(VolumeRecordTest, AFileVerifiesByItsOwnAndItsVolumesCondition) {
    MountVolumeRecord();
    RunAsSystemThread([&] {
        PLINK_OBJECT root = AddRecord(NULL, u"\\");
        PLINK_OBJECT file = AddRecord(root, u"file");

        file->Fcb->FcbCondition = FcbBad;
        EXPECT_EQ(CatchRaised([&] { FsVerifyFcb(NULL, file->Fcb, file); }), STATUS_FILE_INVALID);

        // An unopened link that needs no verify passes even a bad file on a bad volume; open,
        // it is verified as any other.
        vcb_->VcbCondition = VcbBad;
        file->Flags |= LINK_FLAG_NO_VERIFY;
        EXPECT_EQ(CatchRaised([&] { FsVerifyFcb(NULL, file->Fcb, file); }), STATUS_SUCCESS);
        // The count is set by hand with no open behind it, to show that the exemption needs both
        // the flag and a count of zero. It goes back to 0 before the later checks, which rely on
        // an unopened link.
        file->OpenCount = 1;
        EXPECT_EQ(CatchRaised([&] { FsVerifyFcb(NULL, file->Fcb, file); }), STATUS_FILE_INVALID);
        file->OpenCount = 0;

        // The thread verifying the volume reads its files whatever the volume's condition.
        file->Flags &= ~LINK_FLAG_NO_VERIFY;
        // With the flag gone and the file good, the volume's VcbBad is the one thing left that
        // could fail the check, so the success that follows is owed to VerifyThread alone.
        file->Fcb->FcbCondition = FcbGood;
        vcb_->VerifyThread = KeGetCurrentThread();
        EXPECT_EQ(CatchRaised([&] { FsVerifyFcb(NULL, file->Fcb, file); }), STATUS_SUCCESS);
        vcb_->VerifyThread = NULL;

        // Once dismounted, nothing passes.
        vcb_->VcbState |= VCB_STATE_FLAG_DISMOUNTED;
        // This restores the very state that passed above, an unopened link with the flag set. The
        // dismount must therefore be tested ahead of that exemption.
        file->Flags |= LINK_FLAG_NO_VERIFY;
        EXPECT_EQ(CatchRaised([&] { FsVerifyFcb(NULL, file->Fcb, file); }), STATUS_VOLUME_DISMOUNTED);
    });
}

TEST_F(VolumeRecordTest, MarkingADirectoryBadReachesEveryRecordBelowIt) {
    MountVolumeRecord();
    RunAsSystemThread([&] {
        PLINK_OBJECT root = AddRecord(NULL, u"\\");
        PLINK_OBJECT dir = AddRecord(root, u"dir", VEXO_NTC_DCB);
        // The record lies two levels below the marked directory, so marking just the direct
        // children would not reach it.
        PLINK_OBJECT deep = AddRecord(AddRecord(dir, u"sub", VEXO_NTC_DCB), u"deep");
        PLINK_OBJECT sibling = AddRecord(dir, u"sibling");
        PLINK_OBJECT outside = AddRecord(root, u"outside");

        // The last argument asks for the whole subtree. The condition and the fast I/O state
        // change together, and neither spreads upwards to root nor sideways to outside.
        FsMarkFcbCondition(NULL, dir->Fcb, FcbBad, TRUE);
        for (PLINK_OBJECT link : {dir, deep, sibling}) EXPECT_EQ(link->Fcb->FcbCondition, (ULONG)FcbBad);
        EXPECT_EQ(deep->Fcb->Header.IsFastIoPossible, FastIoIsNotPossible);
        EXPECT_EQ(outside->Fcb->FcbCondition, (ULONG)FcbGood);
        EXPECT_EQ(outside->Fcb->Header.IsFastIoPossible, FastIoIsPossible);
        EXPECT_EQ(root->Fcb->FcbCondition, (ULONG)FcbGood);
    });
}

namespace {

struct FAST_IO_CASE {
    const char* Name;
    FCB_CONDITION Condition;
    ULONG VolumeState;
    LONG OutstandingWrites;
    // One of three states, not a yes or no: FastIoIsQuestionable leaves the fast path open but has
    // the driver asked for each read or write whether it may be used.
    UCHAR Expected;
};

// Turning fast I/O off altogether takes a file that is not good, or both cache flags at once:
// VCB_STATE_FLAG_BYPASS_CACHE by itself still gives FastIoIsPossible. Write protection or writes
// under way, here 2, merely make it questionable.
const FAST_IO_CASE FastIoCases[] = {
    {"Good", FcbGood, 0, 0, FastIoIsPossible},
    {"NeedsVerify", FcbNeedsVerify, 0, 0, FastIoIsNotPossible},
    {"WriteProtected", FcbGood, VCB_STATE_FLAG_WRITE_PROTECTED, 0, FastIoIsQuestionable},
    {"WritesOutstanding", FcbGood, 0, 2, FastIoIsQuestionable},
    {"BypassingBothCaches", FcbGood, VCB_STATE_FLAG_BYPASS_CACHE | VCB_STATE_FLAG_BLOCK_CACHE_UNUSED, 0,
     FastIoIsNotPossible},
    {"BypassingTheWindowsCacheOnly", FcbGood, VCB_STATE_FLAG_BYPASS_CACHE, 0, FastIoIsPossible},
};

class FastIoStateTest : public VolumeRecordTest, public ::testing::WithParamInterface<FAST_IO_CASE> {};

}  // namespace

TEST_P(FastIoStateTest, FollowsTheFileAndItsVolume) {
    const FAST_IO_CASE& test = GetParam();
    MountVolumeRecord();
    RunAsSystemThread([&] {
        PLINK_OBJECT file = AddRecord(AddRecord(NULL, u"\\"), u"file");
        vcb_->VcbState |= test.VolumeState;
        file->Fcb->NonPaged->OutstandingAsyncWrites = test.OutstandingWrites;
        // Marking works the fast I/O state out anew even where the condition does not change, as
        // in the rows that mark a good file good. That is how the volume flags and the write count
        // set just before take effect.
        FsMarkFcbCondition(NULL, file->Fcb, test.Condition, FALSE);
        EXPECT_EQ(file->Fcb->Header.IsFastIoPossible, test.Expected);
        // No write stands behind the count, so it is returned to zero before the record is torn
        // down.
        file->Fcb->NonPaged->OutstandingAsyncWrites = 0;
    });
}

INSTANTIATE_TEST_SUITE_P(States, FastIoStateTest, ::testing::ValuesIn(FastIoCases),
                         [](const ::testing::TestParamInfo<FAST_IO_CASE>& info) { return info.param.Name; });

TEST_F(VolumeRecordTest, OnlyTheDeviceCarryingTheVolumeIsMarkedForVerify) {
    MountVolumeRecord();
    RunAsSystemThread([&] {
        EXPECT_TRUE(FsSetVerifyOnRealDevice(vcb_));
        EXPECT_TRUE(realDevice_->Flags & DO_VERIFY_VOLUME);
        realDevice_->Flags &= ~DO_VERIFY_VOLUME;

        // Forced off the device, the volume leaves the device alone and remembers why.
        KIRQL irql;
        // The device's VPB pointer and the VPB flags are changed under this lock. It raises the
        // processor to DISPATCH_LEVEL, where the swap cannot wait for memory, so it uses a spare
        // VPB set aside beforehand.
        IoAcquireVpbSpinLock(&irql);
        vcb_->Vpb->Flags |= VPB_REMOVE_PENDING;
        EXPECT_TRUE(FsSwapVpb(NULL, vcb_));
        IoReleaseVpbSpinLock(irql);
        EXPECT_NE(realDevice_->Vpb, vcb_->Vpb);
        // The comparison is for equality: the new VPB takes over the pending removal and no other
        // flag, so the device no longer counts as mounted.
        EXPECT_EQ(realDevice_->Vpb->Flags, VPB_REMOVE_PENDING);
        EXPECT_EQ(realDevice_->Vpb->RealDevice, realDevice_);
        EXPECT_EQ(vcb_->VcbCondition, (ULONG)VcbBad);

        EXPECT_FALSE(FsSetVerifyOnRealDevice(vcb_));
        EXPECT_FALSE(realDevice_->Flags & DO_VERIFY_VOLUME);
        EXPECT_TRUE(vcb_->VcbState & VCB_STATE_FLAG_VERIFY_NOT_SET);
        // A second swap has no spare left to give.
        IoAcquireVpbSpinLock(&irql);
        EXPECT_FALSE(FsSwapVpb(NULL, vcb_));
        IoReleaseVpbSpinLock(irql);
    });
}

TEST_F(VolumeRecordTest, DeferredDereferencesWaitForTheVolumeAndThenDeleteWhatLostItsLastUse) {
    MountVolumeRecord();
    PLINK_OBJECT root = nullptr;
    PLINK_OBJECT kept = nullptr;
    PLINK_OBJECT dropped = nullptr;
    RunAsSystemThread([&] {
        root = AddRecord(NULL, u"\\");
        kept = AddRecord(root, u"kept");
        dropped = AddRecord(root, u"dropped");
        // Each link open also counts on the volume: one for kept and two for dropped make 3, and
        // the volume's own open below makes 4.
        for (PLINK_OBJECT link : {kept, dropped, dropped}) FsIncrementOpenCounts(link->Fcb, link);
        FsIncrementOpenCounts(vcb_, NULL);

        // Deferring takes no volume lock: it happens while the volume is held elsewhere.
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
        FsDereferenceLink(dropped->Fcb, dropped, FALSE);
        FsDereferenceLink(dropped->Fcb, dropped, FALSE);
        FsDereferenceLink(vcb_, NULL, FALSE);
        // Still 4 although three dereferences were made: they are queued, and the volume's thread
        // cannot apply them while this thread holds the resource.
        EXPECT_EQ(vcb_->OpenFileCount, 4u);
        ExReleaseResourceLite(&vcb_->Resource);
        KeLeaveCriticalRegion();
    });
    // Another thread applies the queue, so the result is polled for. 4 less 3 leaves the open of
    // kept; of the three links root, kept and dropped, the last goes once its second reference is
    // gone, leaving 2.
    EXPECT_TRUE(Eventually([&] { return vcb_->OpenFileCount == 1; }));
    EXPECT_TRUE(Eventually([&] { return vcb_->LinkCount == 2; }));
    RunAsSystemThread([&] {
        ExAcquireResourceSharedLite(&vcb_->Resource, TRUE);
        EXPECT_EQ(kept->ReferenceCount, 1u);
        // Both ends of the list point at the same record, so kept is alone on it. The root, which
        // has no open of its own, is the one counted as unreferenced.
        EXPECT_EQ(vcb_->FcbList.Flink, &kept->Fcb->FcbLinks);
        EXPECT_EQ(vcb_->FcbList.Blink, &kept->Fcb->FcbLinks);
        EXPECT_EQ(vcb_->UnreferencedFcbCount, 1u);
        ExReleaseResourceLite(&vcb_->Resource);
        // Dropped at once, the counts fall under the caller's own hold.
        FsDereferenceLink(kept->Fcb, kept, TRUE);
        EXPECT_EQ(vcb_->OpenFileCount, 0u);
    });
}

TEST_F(VolumeRecordTest, DereferencesDeferredFromManyThreadsAreAllApplied) {
    MountVolumeRecord();
    constexpr ULONG Threads = 4;
    constexpr ULONG PerThread = 200;
    PLINK_OBJECT file = nullptr;
    RunAsSystemThread([&] {
        file = AddRecord(AddRecord(NULL, u"\\"), u"file");
        // One reference of the test's own keeps the record.
        for (ULONG i = 0; i < Threads * PerThread + 1; i++) FsIncrementOpenCounts(file->Fcb, file);
    });
    // The threads receive a pointer to this function object, so it must outlive them; the joins
    // below see to that.
    std::function<void()> body = [&] {
        for (ULONG i = 0; i < PerThread; i++) FsDereferenceLink(file->Fcb, file, FALSE);
    };
    RunAsSystemThread([&] {
        std::vector<PETHREAD> threads;
        for (ULONG i = 0; i < Threads; i++) threads.push_back(StartThread(&body));
        for (PETHREAD thread : threads) Join(thread);
    });
    // Joining the threads proves that the calls returned, not that their work was applied. 4 times
    // 200 deferred dereferences against 801 references must leave exactly 1; a lost one would
    // leave more, a doubled one fewer.
    EXPECT_TRUE(Eventually([&] { return vcb_->OpenFileCount == 1; }));
    RunAsSystemThread([&] {
        // Holding the volume exclusively keeps its thread from changing the counts between these
        // checks.
        ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
        EXPECT_EQ(file->ReferenceCount, 1u);
        EXPECT_EQ(file->DeferredDereferenceCount, 0u);
        FsDereferenceLink(file->Fcb, file, TRUE);
        ExReleaseResourceLite(&vcb_->Resource);
    });
}

TEST_F(VolumeRecordTest, AnIdleVolumeIsDeletedWithItsRecordsAndDevice) {
    MountVolumeRecord();
    RunAsSystemThread([&] {
        PLINK_OBJECT root = AddRecord(NULL, u"\\");
        AddRecord(AddRecord(root, u"dir", VEXO_NTC_DCB), u"file");
        PLINK_OBJECT open = AddRecord(root, u"open");
        // Kept for comparison, because the forced call below replaces the VPB the device points
        // to.
        PVPB vpb = vcb_->Vpb;

        // A good volume stays; a bad one stays while it is open, and forced it gives up its VPB.
        EXPECT_FALSE(FsCheckForDismount(NULL, vcb_, FALSE));
        FsIncrementOpenCounts(open->Fcb, open);
        vcb_->VcbCondition = VcbBad;
        EXPECT_FALSE(FsCheckForDismount(NULL, vcb_, FALSE));
        EXPECT_EQ(realDevice_->Vpb, vpb);
        // The answer is still FALSE, since the file is open: forcing detaches the volume from its
        // device but does not delete it.
        EXPECT_FALSE(FsCheckForDismount(NULL, vcb_, TRUE));
        EXPECT_NE(realDevice_->Vpb, vpb);
        EXPECT_TRUE(vcb_->VcbState & VCB_STATE_FLAG_VPB_SWAPPED);
        // Taken before the last open goes, so that the two holds on the volume end one after the
        // other and each is seen to be enough by itself.
        FsAddVpbReferences(vcb_, 1);
        FsDereferenceLink(open->Fcb, open, TRUE);
        EXPECT_FALSE(FsCheckForDismount(NULL, vcb_, FALSE));  // its VPB is still referenced
        FsAddVpbReferences(vcb_, -1);

        ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
        // TRUE means the volume is gone, and the resource inside it with it. So nothing releases
        // the lock taken above, and vcb_ must not be touched from here on.
        EXPECT_TRUE(FsCheckForDismount(NULL, vcb_, FALSE));
    });
    EXPECT_TRUE(VolumeDeleted());
    EXPECT_TRUE(IsListEmpty(&FsData.VcbQueue));
}

TEST_F(VolumeRecordTest, TheIdleSweepSkipsGoodAndBusyVolumes) {
    MountVolumeRecord();
    vcb_->VcbCondition = VcbBad;
    // Notification events stay signalled once set, so it does not matter whether the waiter or the
    // setter gets there first.
    KEVENT held, release;
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    std::function<void()> holder = [&] {
        KeEnterCriticalRegion();
        // A shared hold is enough to make the volume busy, but it has to belong to another thread,
        // as a thread's own hold would not stand for a competing user.
        ExAcquireResourceSharedLite(&vcb_->Resource, TRUE);
        KeSetEvent(&held, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, NULL);
        ExReleaseResourceLite(&vcb_->Resource);
        KeLeaveCriticalRegion();
    };
    RunAsSystemThread([&] {
        PETHREAD thread = StartThread(&holder);
        KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, NULL);
        // The sweep must skip a held volume and not wait for it: the release is set by this same
        // thread further down, so a waiting sweep would never return.
        FsFreeIdleVolumes(NULL);
        EXPECT_FALSE(VolumeDeleted());
        KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
        // The holder must be gone before the next sweep, so that the volume's good condition is
        // the sole reason left to skip it. The last sweep then finds it both bad and free.
        Join(thread);

        vcb_->VcbCondition = VcbGood;
        FsFreeIdleVolumes(NULL);
        EXPECT_FALSE(VolumeDeleted());
        vcb_->VcbCondition = VcbBad;
        FsFreeIdleVolumes(NULL);
    });
    EXPECT_TRUE(VolumeDeleted());
}

namespace {

struct INITIALISATION_CASE {
    const char* Name;
    BOOLEAN OnTestDisk;        // else on a device of the driver's own, which is no storage
    BOOLEAN AnswersAsStorage;  // a storage of no storage bus: it has no core context
    // Counted from 1; 0 injects no failure and leaves the device itself to make the initialisation
    // fail.
    ULONG FailedAllocation;    // the Nth pool allocation of the initialisation fails
    NTSTATUS Expected;
};

// The numbers follow the order in which FsInitializeVcb allocates. An allocation added or moved
// there shifts them, and the rows would then fail a different step than their names say.
const INITIALISATION_CASE InitialisationCases[] = {
    {"NoMemoryForTheCloseContext", TRUE, TRUE, 1, STATUS_INSUFFICIENT_RESOURCES},
    {"NoMemoryForTheNotifySync", TRUE, TRUE, 2, STATUS_INSUFFICIENT_RESOURCES},
    {"NoMemoryForTheSpareVpb", TRUE, TRUE, 3, STATUS_INSUFFICIENT_RESOURCES},
    {"ADeviceThatIsNoStorage", FALSE, FALSE, 0, STATUS_INVALID_DEVICE_REQUEST},
    {"AStorageWithoutCoreContext", TRUE, TRUE, 0, STATUS_NO_SUCH_DEVICE},
};

class InitialisationFailureTest : public VolumeRecordTest,
                                  public ::testing::WithParamInterface<INITIALISATION_CASE> {};

}  // namespace

TEST_P(InitialisationFailureTest, UndoesEveryStepAndLeavesNothing) {
    const INITIALISATION_CASE& test = GetParam();
    PDEVICE_OBJECT device = realDevice_;
    if (test.OnTestDisk) {
        VERIFY_DISK* disk = CreateDisk();
        disk->AnswersAsStorage = test.AnswersAsStorage;
        device = disk->Device;
    }
    RunAsSystemThread([&] {
        PDEVICE_OBJECT volumeDevice = nullptr;
        // The record lives in the device's extension, so creating the device also provides the
        // VCB. It is done before the failure is injected, which keeps its own allocations out of
        // the count.
        ASSERT_EQ(IoCreateDevice(FsData.DriverObject, sizeof(VCB), NULL, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE,
                                 &volumeDevice),
                  STATUS_SUCCESS);
        PVCB vcb = (PVCB)volumeDevice->DeviceExtension;
        LONG_PTR deviceReferences = ObGetObjectPointerCount(device);
        if (test.FailedAllocation != 0)
            PlatFaultInject("ExAllocatePoolWithTag", test.FailedAllocation, STATUS_INSUFFICIENT_RESOURCES);
        NTSTATUS status = CatchRaised([&] { FsInitializeVcb(NULL, vcb, device, device->Vpb, volumeDevice); });
        // Lifted before the checks, so that no later allocation meets the injected failure.
        PlatFaultClear("ExAllocatePoolWithTag");
        EXPECT_EQ(status, test.Expected);
        EXPECT_TRUE(IsListEmpty(&FsData.VcbQueue));
        // Compared with the count taken before the attempt: any reference the initialisation took
        // on the storage must be given back on each of the failing paths.
        EXPECT_EQ(ObGetObjectPointerCount(device), deviceReferences);
        EXPECT_EQ(NodeType(vcb), NTC_UNDEFINED);
        // A failed initialisation leaves the volume device to its caller. The checks on vcb come
        // first, because the record goes with the device.
        IoDeleteDevice(volumeDevice);
    });
    // The driver's unload at teardown finds every pool block of the attempt given back.
}

INSTANTIATE_TEST_SUITE_P(Steps, InitialisationFailureTest, ::testing::ValuesIn(InitialisationCases),
                         [](const ::testing::TestParamInfo<INITIALISATION_CASE>& info) { return info.param.Name; });

namespace {

struct MEDIA_CASE {
    const char* Name;
    DEVICE_TYPE DeviceType;
    NTSTATUS DeviceStatus;
    ULONG ChangeCount;  // the volume keeps 5
    // The device succeeds without delivering a change count. The volume must then not compare: the
    // row with count 6 against its 5 still passes.
    BOOLEAN ShortAnswer;
    ULONG Condition;
    UCHAR Major;
    NTSTATUS Expected;
    // Whether DO_VERIFY_VOLUME must be set on the device afterwards. This is separate from the
    // status: an open on a volume needing verify raises STATUS_VERIFY_REQUIRED and leaves the
    // device unmarked.
    BOOLEAN DeviceMarked;
};

// The volume's condition decides what an absent medium means: a good volume turns it into a verify
// and marks the device, while one already needing verify hands the device's error on. In the last
// two rows the request alone decides, a create asking for the verify and a read failing with
// STATUS_WRONG_VOLUME.
const MEDIA_CASE MediaCases[] = {
    {"SameMedia", FILE_DEVICE_DISK, STATUS_SUCCESS, 5, FALSE, VcbGood, IRP_MJ_READ, STATUS_SUCCESS, FALSE},
    {"ChangedMedia", FILE_DEVICE_DISK, STATUS_SUCCESS, 6, FALSE, VcbGood, IRP_MJ_READ, STATUS_VERIFY_REQUIRED, TRUE},
    {"NoChangeCountGiven", FILE_DEVICE_DISK, STATUS_SUCCESS, 6, TRUE, VcbGood, IRP_MJ_READ, STATUS_SUCCESS, FALSE},
    {"ChangedCdRom", FILE_DEVICE_CD_ROM, STATUS_SUCCESS, 6, FALSE, VcbGood, IRP_MJ_READ, STATUS_VERIFY_REQUIRED,
     TRUE},
    {"DeviceAsksForVerify", FILE_DEVICE_DISK, STATUS_VERIFY_REQUIRED, 5, FALSE, VcbGood, IRP_MJ_READ,
     STATUS_VERIFY_REQUIRED, TRUE},
    {"MediaGoneFromAGoodVolume", FILE_DEVICE_DISK, STATUS_NO_MEDIA_IN_DEVICE, 5, FALSE, VcbGood, IRP_MJ_READ,
     STATUS_VERIFY_REQUIRED, TRUE},
    {"NotReadyWhileNeedingVerify", FILE_DEVICE_DISK, STATUS_DEVICE_NOT_READY, 5, FALSE, VcbNeedsVerify, IRP_MJ_READ,
     STATUS_DEVICE_NOT_READY, FALSE},
    {"DeviceError", FILE_DEVICE_DISK, STATUS_IO_DEVICE_ERROR, 5, FALSE, VcbGood, IRP_MJ_READ, STATUS_IO_DEVICE_ERROR,
     FALSE},
    {"AnOpenOnAVolumeNeedingVerify", FILE_DEVICE_DISK, STATUS_SUCCESS, 5, FALSE, VcbNeedsVerify, IRP_MJ_CREATE,
     STATUS_VERIFY_REQUIRED, FALSE},
    {"AReadOnAVolumeNeedingVerify", FILE_DEVICE_DISK, STATUS_SUCCESS, 5, FALSE, VcbNeedsVerify, IRP_MJ_READ,
     STATUS_WRONG_VOLUME, FALSE},
};

class MediaCheckTest : public VolumeRecordTest, public ::testing::WithParamInterface<MEDIA_CASE> {};

}  // namespace

TEST_P(MediaCheckTest, TellsWhenTheVolumeMustBeVerified) {
    const MEDIA_CASE& test = GetParam();
    VERIFY_DISK* disk = CreateDisk(test.DeviceType);
    MountVolumeRecord(disk->Device);
    // The disk is given its answers after the record is mounted, so they bear on the check under
    // test and not on the setup.
    disk->Status = test.DeviceStatus;
    disk->ChangeCount = test.ChangeCount;
    disk->ShortAnswer = test.ShortAnswer;
    vcb_->ChangeCount = 5;
    vcb_->VcbCondition = test.Condition;

    PDEVICE_OBJECT named = nullptr;
    EXPECT_EQ(Raised([&](PIRP_CONTEXT irpContext) { FsVerifyVcb(irpContext, vcb_); }, &named, test.Major),
              test.Expected);
    // Exactly one question to the disk, whatever it answers: an error is not retried, and a volume
    // that already needs verify is still asked about.
    EXPECT_EQ(disk->Checks, 1u);
    EXPECT_EQ(disk->LastCode,
              test.DeviceType == FILE_DEVICE_CD_ROM ? (ULONG)IOCTL_CDROM_CHECK_VERIFY : (ULONG)IOCTL_DISK_CHECK_VERIFY);
    EXPECT_EQ((disk->Device->Flags & DO_VERIFY_VOLUME) != 0, test.DeviceMarked);
    // A plain device error names the disk too, even though it does not mark it. Success and
    // STATUS_WRONG_VOLUME are the two outcomes that leave the thread's device empty.
    EXPECT_EQ(named, NT_SUCCESS(test.Expected) || test.Expected == STATUS_WRONG_VOLUME ? nullptr : disk->Device);
}

INSTANTIATE_TEST_SUITE_P(Answers, MediaCheckTest, ::testing::ValuesIn(MediaCases),
                         [](const ::testing::TestParamInfo<MEDIA_CASE>& info) { return info.param.Name; });

TEST_F(VolumeRecordTest, AVolumeNotMountedAtEveryMountIsNotAskedAboutItsMedia) {
    VERIFY_DISK* disk = CreateDisk();
    MountVolumeRecord(disk->Device);
    // The disk would demand a verify if asked, so both the success and the count of 0 show that
    // this flag is tested before any request is sent.
    vcb_->VcbState &= ~VCB_STATE_FLAG_MOUNTED;
    disk->Status = STATUS_VERIFY_REQUIRED;
    EXPECT_EQ(Raised([&](PIRP_CONTEXT irpContext) { FsVerifyVcb(irpContext, vcb_); }), STATUS_SUCCESS);
    EXPECT_EQ(disk->Checks, 0u);
}
