// What becomes of a request that raised: the stop for broken invariants, the table of
// exception statuses and their outcomes (completion, posting, verification, hard errors),
// and the volume's dirty flag.
#include "volume_test.h"

#include <string>

namespace {

// Raises statuses by hand and checks how the driver finishes the request that raised them. The
// table-driven tests put the thread, the volume and the request into a given state, call
// FsExceptionFilter and then FsProcessException with the same context and status, and compare the
// status returned at once with the one the request completes with. Hard errors gather outside the
// fixtures until IopTakeHardErrors hands them over, so tests that count them empty the list first
// and read it at the end. Setup bits combine with |; 0 means a context, a top-level request and a
// good volume.
enum EXCEPTION_SETUP : ULONG {
    NoContext = 0x001,
    NotTopLevel = 0x002,
    CacheTopLevel = 0x004,   // the cache manager's marker is the thread's top-level IRP
    DeviceToVerify = 0x008,  // the driver below named the real device for verification
    NoPopups = 0x010,
    AllApcsDisabled = 0x020,  // raised inside a guarded region
    NoRealDevice = 0x040,
    VolumeBad = 0x080,
    Create = 0x100,  // an open of the volume itself, not a read
    EarlierStatus = 0x200,  // the context already holds STATUS_DISK_FULL
};

// Cases may leave off OnWorker and HardError, which aggregate initialisation then makes FALSE; a
// case that expects a hard error must therefore spell out OnWorker before it.
struct EXCEPTION_CASE {
    const char* Name;
    NTSTATUS Raised;
    ULONG Setup;
    NTSTATUS Returned;   // FsProcessException's answer
    // Differs from Returned where that is STATUS_PENDING: the request then ends later, on the
    // worker or through a hard error.
    NTSTATUS Completed;  // the request's final status
    BOOLEAN OnWorker;    // completed on the volume's posting worker
    // TRUE expects exactly one hard error, FALSE none.
    BOOLEAN HardError;
};

class ExceptionTest : public VolumeTest, public ::testing::WithParamInterface<EXCEPTION_CASE> {};

}  // namespace

TEST_P(ExceptionTest, ProcessesTheRaisedStatus) {
    const EXCEPTION_CASE& c = GetParam();
    // Drops what earlier work left behind, so the count at the end is this request's alone.
    IopTakeHardErrors();
    RunAsSystemThread([&] {
        PFCB fcb = CreateFcb(VEXO_NTC_FCB, 100);
        PFILE_OBJECT fileObject = CreateFileObject(fcb);
        // The file is open, so a verify that finds the volume gone leaves the volume standing.
        PLINK_OBJECT link = CONTAINING_RECORD(fcb->LinkList.Flink, LINK_OBJECT, FcbLinks);
        link->HandleCount++;
        // With both links gone nothing leads to a real device: the verify then expects
        // STATUS_DRIVER_INTERNAL_ERROR, and the write-protect error is completed without a hard
        // error.
        if (c.Setup & NoRealDevice) {
            fileObject->DeviceObject = NULL;
            vcb_->Vpb = NULL;
        }
        if (c.Setup & VolumeBad) vcb_->VcbCondition = VcbBad;
        SENT_IRP sent;
        PIRP irp = BuildIrp(&sent, volume_, (c.Setup & Create) ? IRP_MJ_CREATE : IRP_MJ_READ, fileObject);
        // A read past the end of the file: what a posted read finds when it runs again.
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (!(c.Setup & Create)) {
            // Offset 200 lies beyond the size of 100 given above, so a read that really runs ends
            // with STATUS_END_OF_FILE. That status in a case's Completed shows the request was
            // carried out again, not just completed with the raised status.
            stack->Parameters.Read.ByteOffset.QuadPart = 200;
            stack->Parameters.Read.Length = 10;
            irp->UserBuffer = &sent;
        }

        KeEnterCriticalRegion();
        // The marker is in place before the context is created, so creation and processing see the
        // same top-level IRP. With NotTopLevel neither line sets one.
        if (c.Setup & CacheTopLevel) IoSetTopLevelIrp((PIRP)FSRTL_CACHE_TOP_LEVEL_IRP);
        if (!(c.Setup & (NotTopLevel | CacheTopLevel))) IoSetTopLevelIrp(irp);
        PIRP_CONTEXT irpContext = (c.Setup & NoContext) ? NULL : FsCreateIrpContext(irp, FALSE);
        if (irpContext != NULL && (c.Setup & NoPopups)) irpContext->Flags |= IRP_CONTEXT_FLAG_DISABLE_POPUPS;
        if (irpContext != NULL && (c.Setup & EarlierStatus)) irpContext->ExceptionStatus = STATUS_DISK_FULL;
        if (c.Setup & DeviceToVerify) IoSetDeviceToVerify(PsGetCurrentThread(), realDevice_);
        // A guarded region turns off special kernel APCs too, which the critical region above
        // leaves on. It is entered last, so the set-up runs outside it.
        if (c.Setup & AllApcsDisabled) KeEnterGuardedRegion();

        // The filter runs first, as it would in an __except clause. Its result is not checked, but
        // a status it does not expect stops the system, as the death tests below show, so reaching
        // the next line means it was accepted.
        FsExceptionFilter(irpContext, c.Raised);
        EXPECT_EQ(FsProcessException(irpContext, irp, c.Raised), c.Returned);

        // Both regions are left before the wait because they hold back APCs to this thread, and a
        // hard-error case that returned STATUS_PENDING is still expected to complete on this
        // thread.
        if (c.Setup & AllApcsDisabled) KeLeaveGuardedRegion();
        IoSetTopLevelIrp(NULL);
        KeLeaveCriticalRegion();
        EXPECT_EQ(WaitFor(&sent), c.Completed);
        // IO_REMOUNT is how the I/O manager knows that STATUS_REPARSE asks for the same name to be
        // parsed again after a remount, not for a new name.
        if (c.Completed == STATUS_REPARSE) {
            EXPECT_EQ(sent.IoStatus.Information, (ULONG_PTR)IO_REMOUNT);
        }
        if (c.OnWorker) {
            EXPECT_EQ(sent.CompletingThread, vcb_->PostingWorker->Thread);
        } else {
            EXPECT_EQ(sent.CompletingThread, PsGetCurrentThread());
        }
        // Expected in each case, also where the set-up named a device: one left on the thread
        // could be picked up by a later verify.
        EXPECT_EQ(IoGetDeviceToVerify(PsGetCurrentThread()), nullptr);
        // Put back after the wait, since a posted request still uses the volume until it
        // completes.
        vcb_->Vpb = &vpb_;
        vcb_->VcbCondition = VcbGood;
        link->HandleCount--;
    });
    std::vector<IOP_HARD_ERROR> hardErrors = IopTakeHardErrors();
    ASSERT_EQ(hardErrors.size(), c.HardError ? 1u : 0u);
    if (c.HardError) {
        // Compared with the final status, not the raised one: VerifyOfAVolumeGoneBad raises
        // STATUS_VERIFY_REQUIRED, but its hard error carries STATUS_WRONG_VOLUME.
        EXPECT_EQ(hardErrors[0].Status, c.Completed);
        EXPECT_EQ(hardErrors[0].Vpb, &vpb_);
        EXPECT_EQ(hardErrors[0].RealDevice, realDevice_);
    }
}

// STATUS_CANT_WAIT is posted at top level and handed back below another request. A read's
// STATUS_VERIFY_REQUIRED ends in a rerun on the worker unless the device is missing, the volume is
// bad or the cache manager is on top; an open is sent back as a reparse. Device errors raise a
// hard error unless popups are off, no real device is known or the request is not top level.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ExceptionTest,
    ::testing::Values(
        EXCEPTION_CASE{"NoContext", STATUS_ACCESS_DENIED, NoContext, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
        EXCEPTION_CASE{"Ordinary", STATUS_ACCESS_DENIED, 0, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
        EXCEPTION_CASE{"FirstStatusWins", STATUS_ACCESS_DENIED, EarlierStatus, STATUS_DISK_FULL, STATUS_DISK_FULL},
        EXCEPTION_CASE{"CantWaitIsPosted", STATUS_CANT_WAIT, 0, STATUS_PENDING, STATUS_END_OF_FILE, TRUE},
        EXCEPTION_CASE{"CantWaitBelowAnotherRequest", STATUS_CANT_WAIT, NotTopLevel, STATUS_CANT_WAIT,
                       STATUS_CANT_WAIT},
        EXCEPTION_CASE{"VerifyWithAllApcsDisabledIsPosted", STATUS_VERIFY_REQUIRED, AllApcsDisabled, STATUS_PENDING,
                       STATUS_END_OF_FILE, TRUE},
        EXCEPTION_CASE{"VerifyOfTheNamedDeviceRunsTheRequestAgain", STATUS_VERIFY_REQUIRED, DeviceToVerify,
                       STATUS_PENDING, STATUS_END_OF_FILE, TRUE},
        EXCEPTION_CASE{"VerifyOfTheVolumesDevice", STATUS_VERIFY_REQUIRED, 0, STATUS_PENDING, STATUS_END_OF_FILE,
                       TRUE},
        EXCEPTION_CASE{"VerifyWithoutADevice", STATUS_VERIFY_REQUIRED, NoRealDevice, STATUS_DRIVER_INTERNAL_ERROR,
                       STATUS_DRIVER_INTERNAL_ERROR},
        EXCEPTION_CASE{"VerifyOfAnOpenIsParsedAgain", STATUS_VERIFY_REQUIRED, Create | DeviceToVerify,
                       STATUS_REPARSE, STATUS_REPARSE},
        EXCEPTION_CASE{"VerifyOfAVolumeGoneBad", STATUS_VERIFY_REQUIRED, VolumeBad, STATUS_PENDING,
                       STATUS_WRONG_VOLUME, FALSE, TRUE},
        EXCEPTION_CASE{"VerifyUnderTheCacheManager", STATUS_VERIFY_REQUIRED, CacheTopLevel,
                       STATUS_FILE_LOCK_CONFLICT, STATUS_FILE_LOCK_CONFLICT},
        EXCEPTION_CASE{"HardError", STATUS_DEVICE_NOT_READY, 0, STATUS_PENDING, STATUS_DEVICE_NOT_READY, FALSE,
                       TRUE},
        EXCEPTION_CASE{"HardErrorWithoutPopups", STATUS_NO_MEDIA_IN_DEVICE, NoPopups, STATUS_NO_MEDIA_IN_DEVICE,
                       STATUS_NO_MEDIA_IN_DEVICE},
        EXCEPTION_CASE{"HardErrorWithoutARealDevice", STATUS_MEDIA_WRITE_PROTECTED, NoRealDevice,
                       STATUS_MEDIA_WRITE_PROTECTED, STATUS_MEDIA_WRITE_PROTECTED},
        EXCEPTION_CASE{"HardErrorBelowAnotherRequest", STATUS_IO_TIMEOUT, NotTopLevel, STATUS_IO_TIMEOUT,
                       STATUS_IO_TIMEOUT}),
    [](const ::testing::TestParamInfo<EXCEPTION_CASE>& info) { return std::string(info.param.Name); });

// EXPECT_DEATH runs the statement in a child process, so the stop does not end the test run. The
// exception is raised inside FsRunRequest and reaches the filter through the driver's own
// handling. The second stop parameter is the raised status, here STATUS_ACCESS_VIOLATION; the
// pattern leaves the low four digits of the first open.
TEST_F(VolumeTest, AnUnexpectedExceptionInARequestStopsTheSystem) {
    EXPECT_DEATH(
        {
            RunAsSystemThread([&] {
                PFCB fcb = CreateFcb();
                SENT_IRP sent;
                PIRP irp = BuildIrp(&sent, volume_, IRP_MJ_READ, CreateFileObject(fcb));
                FsRunRequest(irp, TRUE, [](PIRP_CONTEXT) -> NTSTATUS { ExRaiseStatus(STATUS_ACCESS_VIOLATION); });
            });
        },
        "STOP: 0x00000022 \\(0x000000000024[0-9A-F]{4}, 0x00000000C0000005");
}

// Calls the filter directly: with no context to look at, it must still report the status.
TEST_F(VolumeTest, AnUnexpectedExceptionWithoutAContextStopsTheSystem) {
    EXPECT_DEATH(RunAsSystemThread([&] { FsExceptionFilter(NULL, STATUS_ILLEGAL_INSTRUCTION); }),
                 "STOP: 0x00000022 \\(0x000000000024[0-9A-F]{4}, 0x00000000C000001D");
}

namespace {

struct DIRTY_CASE {
    const char* Name;
    NTSTATUS Status;
    // Sends the request to FsData.DiskFileSystemDeviceObject instead of the volume; the volume
    // must then stay unmarked even for STATUS_CRC_ERROR.
    BOOLEAN OnControlDevice;
    BOOLEAN NoPopups;
    BOOLEAN Dirty;
};

class DirtyFlagTest : public VolumeTest, public ::testing::WithParamInterface<DIRTY_CASE> {};

}  // namespace

TEST_P(DirtyFlagTest, MediaAndCorruptionErrorsMarkTheVolumeDirty) {
    const DIRTY_CASE& c = GetParam();
    RunAsSystemThread([&] {
        PFCB fcb = CreateFcb();
        PFILE_OBJECT fileObject = CreateFileObject(fcb);
        SENT_IRP sent;
        PDEVICE_OBJECT device = c.OnControlDevice ? FsData.DiskFileSystemDeviceObject : volume_;
        PIRP irp = BuildIrp(&sent, device, IRP_MJ_CLEANUP, fileObject);
        KeEnterCriticalRegion();
        IoSetTopLevelIrp(irp);
        PIRP_CONTEXT irpContext = FsCreateIrpContext(irp, TRUE);
        if (c.NoPopups) irpContext->Flags |= IRP_CONTEXT_FLAG_DISABLE_POPUPS;
        FsExceptionFilter(irpContext, c.Status);
        EXPECT_EQ(FsProcessException(irpContext, irp, c.Status), c.Status);
        IoSetTopLevelIrp(NULL);
        EXPECT_EQ(WaitFor(&sent), c.Status);
        EXPECT_EQ((vcb_->VcbState & VCB_STATE_FLAG_DIRTY) != 0, (bool)c.Dirty);
        EXPECT_TRUE(ExAcquireResourceExclusiveLite(&vcb_->Resource, FALSE)) << "the volume was left held";
        ExReleaseResourceLite(&vcb_->Resource);
        KeLeaveCriticalRegion();
    });
}

// STATUS_CRC_ERROR marks the volume in the plain case and leaves it alone with popups off or on
// the control device, so the mark depends on the request as well as on the status.
INSTANTIATE_TEST_SUITE_P(
    Statuses, DirtyFlagTest,
    ::testing::Values(DIRTY_CASE{"CrcError", STATUS_CRC_ERROR, FALSE, FALSE, TRUE},
                      DIRTY_CASE{"DeviceDataError", STATUS_DEVICE_DATA_ERROR, FALSE, FALSE, TRUE},
                      DIRTY_CASE{"FileCorrupt", STATUS_FILE_CORRUPT_ERROR, FALSE, FALSE, TRUE},
                      DIRTY_CASE{"DiskCorrupt", STATUS_DISK_CORRUPT_ERROR, FALSE, FALSE, TRUE},
                      DIRTY_CASE{"EaCorrupt", STATUS_EA_CORRUPT_ERROR, FALSE, FALSE, TRUE},
                      DIRTY_CASE{"InvalidEaName", STATUS_INVALID_EA_NAME, FALSE, FALSE, TRUE},
                      DIRTY_CASE{"EaListInconsistent", STATUS_EA_LIST_INCONSISTENT, FALSE, FALSE, TRUE},
                      DIRTY_CASE{"NoEasOnFile", STATUS_NO_EAS_ON_FILE, FALSE, FALSE, TRUE},
                      DIRTY_CASE{"AccessDenied", STATUS_ACCESS_DENIED, FALSE, FALSE, FALSE},
                      DIRTY_CASE{"TotalDeviceFailure", STATUS_INSUFFICIENT_RESOURCES, FALSE, FALSE, FALSE},
                      DIRTY_CASE{"CrcErrorWithoutPopups", STATUS_CRC_ERROR, FALSE, TRUE, FALSE},
                      DIRTY_CASE{"FileCorruptWithoutPopups", STATUS_FILE_CORRUPT_ERROR, FALSE, TRUE, FALSE},
                      DIRTY_CASE{"CrcErrorOnAControlDevice", STATUS_CRC_ERROR, TRUE, FALSE, FALSE}),
    [](const ::testing::TestParamInfo<DIRTY_CASE>& info) { return std::string(info.param.Name); });

TEST_F(VolumeTest, ACorruptFileIsNamedToItsRequestersUser) {
    IopTakeHardErrors();
    RunAsSystemThread([&] {
        PFCB file = AddPath(u"\\dir\\damaged.txt")->Fcb;
        PFCB root = CreateFcb(VEXO_NTC_ROOT_DCB);
        // Both records go through the same calls; the single hard error expected below must be the
        // file's.
        for (PFCB fcb : {file, root}) {
            SENT_IRP sent;
            PIRP irp = BuildIrp(&sent, volume_, IRP_MJ_READ, CreateFileObject(fcb));
            PIRP_CONTEXT irpContext = FsCreateIrpContext(irp, TRUE);
            FsPopupFileCorrupt(irpContext, fcb);
            FsCompleteRequest(irpContext, irp, STATUS_FILE_CORRUPT_ERROR);
            // Waits before sent goes out of scope, because the request's final status is written
            // there.
            WaitFor(&sent);
        }
    });
    std::vector<IOP_HARD_ERROR> hardErrors = IopTakeHardErrors();
    ASSERT_EQ(hardErrors.size(), 1u) << "the root directory is never named";
    EXPECT_TRUE(hardErrors[0].Informational);
    EXPECT_EQ(hardErrors[0].Status, STATUS_FILE_CORRUPT_ERROR);
    EXPECT_EQ(hardErrors[0].String, u"\\dir\\damaged.txt");
}

namespace {

// A system without KeAreAllApcsDisabled: the IRQL alone tells whether all APCs are off.
class OlderSystemExceptionTest : public VolumeTest {
protected:
    // Removed before the base class prepares the root, so that a lookup made from there on already
    // finds it missing.
    void PrepareRoot() override {
        PlatRemoveSystemRoutine("KeAreAllApcsDisabled");
        VolumeTest::PrepareRoot();
    }
};

}  // namespace

TEST_F(OlderSystemExceptionTest, AVerifyAtApcLevelIsPostedAndOneBelowItVerifies) {
    IopTakeHardErrors();
    RunAsSystemThread([&] {
        PFCB fcb = CreateFcb(VEXO_NTC_FCB, 100);
        PFILE_OBJECT fileObject = CreateFileObject(fcb);
        // On a volume gone bad a verify fails with WRONG_VOLUME; a posted read runs and finds
        // its file invalid.
        // The file is open, so the volume stays.
        PLINK_OBJECT link = CONTAINING_RECORD(fcb->LinkList.Flink, LINK_OBJECT, FcbLinks);
        link->HandleCount++;
        vcb_->VcbCondition = VcbBad;
        // Both rounds return STATUS_PENDING, so the final status has to tell them apart. At
        // APC_LEVEL the verify is posted and the rerun read ends with STATUS_FILE_INVALID. A
        // guarded region leaves the IRQL at PASSIVE_LEVEL, so this system does not notice it, the
        // verify runs at once and ends with STATUS_WRONG_VOLUME. ExceptionTest expects the same
        // region to cause posting where the routine exists.
        for (BOOLEAN apcLevel : {TRUE, FALSE}) {
            SENT_IRP sent;
            PIRP irp = BuildIrp(&sent, volume_, IRP_MJ_READ, fileObject);
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            stack->Parameters.Read.ByteOffset.QuadPart = 200;
            stack->Parameters.Read.Length = 4;
            irp->UserBuffer = &sent;
            KeEnterCriticalRegion();
            IoSetTopLevelIrp(irp);
            PIRP_CONTEXT irpContext = FsCreateIrpContext(irp, FALSE);
            KIRQL irql = PASSIVE_LEVEL;
            if (apcLevel) {
                KeRaiseIrql(APC_LEVEL, &irql);
            } else {
                KeEnterGuardedRegion();
            }
            FsExceptionFilter(irpContext, STATUS_VERIFY_REQUIRED);
            NTSTATUS returned = FsProcessException(irpContext, irp, STATUS_VERIFY_REQUIRED);
            if (apcLevel) {
                KeLowerIrql(irql);
            } else {
                KeLeaveGuardedRegion();
            }
            IoSetTopLevelIrp(NULL);
            KeLeaveCriticalRegion();
            EXPECT_EQ(returned, STATUS_PENDING);
            EXPECT_EQ(WaitFor(&sent), apcLevel ? STATUS_FILE_INVALID : STATUS_WRONG_VOLUME);
        }
        vcb_->VcbCondition = VcbGood;
        link->HandleCount--;
    });
    // One for the two rounds: it belongs to the verify that ran, as in VerifyOfAVolumeGoneBad.
    EXPECT_EQ(IopTakeHardErrors().size(), 1u);
}
