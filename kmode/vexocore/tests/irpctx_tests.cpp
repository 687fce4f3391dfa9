// Request contexts: what a new one records, the control devices' gate, completion, the kinds
// of open a file object decodes to, the closed-file rule and the acquire routines.
#include "volume_test.h"

#include <string>

namespace {

// Exercises the driver's request-context routines on IRPs built by hand, with two tests going
// through the driver's own read entry. The usual path is BuildIrp, FsCreateIrpContext, the routine
// under test, FsCompleteRequest and then WaitFor on the SENT_IRP, which must stay alive until the
// request has completed. CatchRaised turns a raised status into a value that can be compared, with
// STATUS_SUCCESS standing for no raise. Tables of cases drive the gate, closed-file and acquire
// tests. Code that takes a resource runs inside a critical region, and a test that changes the
// thread's top-level IRP clears it again.
struct GATE_CASE {
    const char* Name;
    UCHAR MajorFunction;
    BOOLEAN Allowed;
};

class ControlDeviceGateTest : public VolumeTest, public ::testing::WithParamInterface<GATE_CASE> {};

}  // namespace

// Every case runs four times: on both control devices, each with a handle and without a file
// object. The gate applies only to requests that carry a file object.
TEST_P(ControlDeviceGateTest, AdmitsOnlyOpeningClosingAndControlOnAHandle) {
    const GATE_CASE& c = GetParam();
    RunAsSystemThread([&] {
        FILE_OBJECT handle = {};
        for (PDEVICE_OBJECT control : {FsData.DiskFileSystemDeviceObject, FsData.CdromFileSystemDeviceObject}) {
            for (PFILE_OBJECT fileObject : {&handle, (PFILE_OBJECT)NULL}) {
                SENT_IRP sent;
                PIRP irp = BuildIrp(&sent, control, c.MajorFunction, fileObject);
                // Stays NULL when the creation raises, because the assignment in the lambda is
                // then never reached.
                PIRP_CONTEXT irpContext = NULL;
                NTSTATUS raised = CatchRaised([&] { irpContext = FsCreateIrpContext(irp, TRUE); });
                // A read with a handle is refused, while the same read without a file object is
                // admitted.
                BOOLEAN allowed = c.Allowed || fileObject == NULL;
                EXPECT_EQ(raised, allowed ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST);
                // In the refused cases the context is NULL, and the IRP must still be completed.
                // STATUS_CANCELLED is neither of the gate's results, so seeing it proves that the
                // status passed in is the one delivered.
                EXPECT_EQ(FsCompleteRequest(irpContext, irp, STATUS_CANCELLED), STATUS_CANCELLED);
                EXPECT_EQ(WaitFor(&sent), STATUS_CANCELLED);
            }
        }
    });
}

// The names become test name suffixes, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Majors, ControlDeviceGateTest,
    ::testing::Values(GATE_CASE{"Create", IRP_MJ_CREATE, TRUE}, GATE_CASE{"Close", IRP_MJ_CLOSE, TRUE},
                      GATE_CASE{"FileSystemControl", IRP_MJ_FILE_SYSTEM_CONTROL, TRUE},
                      GATE_CASE{"DeviceControl", IRP_MJ_DEVICE_CONTROL, TRUE}, GATE_CASE{"Cleanup", IRP_MJ_CLEANUP, TRUE},
                      GATE_CASE{"Read", IRP_MJ_READ, FALSE}, GATE_CASE{"Write", IRP_MJ_WRITE, FALSE},
                      GATE_CASE{"QueryInformation", IRP_MJ_QUERY_INFORMATION, FALSE},
                      GATE_CASE{"DirectoryControl", IRP_MJ_DIRECTORY_CONTROL, FALSE},
                      GATE_CASE{"InternalDeviceControl", IRP_MJ_INTERNAL_DEVICE_CONTROL, FALSE},
                      GATE_CASE{"LockControl", IRP_MJ_LOCK_CONTROL, FALSE}, GATE_CASE{"Pnp", IRP_MJ_PNP, FALSE}),
    [](const ::testing::TestParamInfo<GATE_CASE>& info) { return std::string(info.param.Name); });

// Through the device, as a program's handle sends it: the read entry's context is refused.
TEST_F(VolumeTest, AReadOnAControlDeviceHandleIsAnInvalidRequest) {
    RunAsSystemThread([&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\torv6");
        PFILE_OBJECT handle;
        PDEVICE_OBJECT control;
        // The call returns a referenced file object and takes no separate reference on the device,
        // so the control device pointer is good only until the handle is dereferenced at the end.
        ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &handle, &control), STATUS_SUCCESS);
        CHAR buffer[16];
        SENT_IRP sent;
        PIRP irp = BuildIrp(&sent, control, IRP_MJ_READ, handle);
        // BuildIrp has already made its stack location the current one. Skipping it makes that
        // location the next one again, and IoCallDriver then steps down onto it, so the major
        // function and file object filled in before still apply.
        IoSkipCurrentIrpStackLocation(irp);  // sent afresh, through IoCallDriver
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->Parameters.Read.Length = sizeof(buffer);
        irp->UserBuffer = buffer;
        EXPECT_EQ(IoCallDriver(control, irp), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(WaitFor(&sent), STATUS_INVALID_DEVICE_REQUEST);
        ObDereferenceObject(handle);
    });
}

TEST_F(VolumeTest, ANewContextRecordsItsRequest) {
    RunAsSystemThread([&] {
        PFCB fcb = CreateFcb();
        PFILE_OBJECT fileObject = CreateFileObject(fcb, TRUE, FO_WRITE_THROUGH);
        SENT_IRP sent;
        PIRP irp = BuildIrp(&sent, volume_, IRP_MJ_READ, fileObject, IRP_MN_DPC);
        // Taken before the context exists: creating the context must add exactly one reference to
        // the thread, and deleting it must give that one back.
        LONG_PTR threadReferences = ObGetObjectPointerCount(PsGetCurrentThread());

        // With this very IRP as the top-level one, the context must not be marked as not top
        // level.
        IoSetTopLevelIrp(irp);
        PIRP_CONTEXT irpContext = FsCreateIrpContext(irp, TRUE);
        EXPECT_EQ(irpContext->NodeTypeCode, VEXO_NTC_IRP_CONTEXT);
        EXPECT_EQ(irpContext->NodeByteSize, sizeof(IRP_CONTEXT));
        EXPECT_EQ(irpContext->OriginatingIrp, irp);
        EXPECT_EQ(irpContext->MajorFunction, IRP_MJ_READ);
        EXPECT_EQ(irpContext->MinorFunction, IRP_MN_DPC);
        EXPECT_EQ(irpContext->RealDevice, realDevice_);
        EXPECT_EQ(irpContext->Vcb, vcb_);
        // The wait flag comes from the TRUE argument and write-through from the file object's
        // FO_WRITE_THROUGH. Equality also rules out any further flag.
        EXPECT_EQ(irpContext->Flags, (ULONG)(IRP_CONTEXT_FLAG_WAIT | IRP_CONTEXT_FLAG_WRITE_THROUGH));
        EXPECT_EQ(irpContext->OriginatingThread, PsGetCurrentThread());
        EXPECT_EQ(ObGetObjectPointerCount(PsGetCurrentThread()), threadReferences + 1);
        // Deleting the context leaves the IRP uncompleted, which is why a second context can be
        // made from it below.
        FsDeleteIrpContext(irpContext);
        EXPECT_EQ(ObGetObjectPointerCount(PsGetCurrentThread()), threadReferences);

        // Another IRP is top level: the context says so.
        IoSetTopLevelIrp((PIRP)FSRTL_CACHE_TOP_LEVEL_IRP);
        // FALSE leaves out the wait flag, while write-through is found again because the file
        // object is the same.
        irpContext = FsCreateIrpContext(irp, FALSE);
        EXPECT_EQ(irpContext->Flags, (ULONG)(IRP_CONTEXT_FLAG_NOT_TOP_LEVEL | IRP_CONTEXT_FLAG_WRITE_THROUGH));
        // The top-level value belongs to the thread, not to the IRP, so it would otherwise outlast
        // this request.
        IoSetTopLevelIrp(NULL);

        // Its completion signals the waiter first, and a failed input operation returns
        // nothing.
        KEVENT freed;
        KeInitializeEvent(&freed, NotificationEvent, FALSE);
        irpContext->CompletionEvent = &freed;
        irp->Flags |= IRP_INPUT_OPERATION;
        // A nonzero count is planted so that its clearing can be seen: STATUS_END_OF_FILE is an
        // error and the IRP is marked as an input operation, so 12 must become 0.
        irp->IoStatus.Information = 12;
        EXPECT_EQ(FsCompleteRequest(irpContext, irp, STATUS_END_OF_FILE), STATUS_END_OF_FILE);
        EXPECT_EQ(KeReadStateEvent(&freed), 1);
        EXPECT_EQ(WaitFor(&sent), STATUS_END_OF_FILE);
        EXPECT_EQ(sent.IoStatus.Information, 0u);
    });
}

TEST_F(VolumeTest, AMountRequestsRealDeviceIsTheOneItsParameterBlockNames) {
    RunAsSystemThread([&] {
        SENT_IRP sent;
        // A mount request goes to the control device without a file object, so the gate lets it
        // through.
        PIRP irp = BuildIrp(&sent, FsData.DiskFileSystemDeviceObject, IRP_MJ_FILE_SYSTEM_CONTROL, NULL,
                            IRP_MN_MOUNT_VOLUME);
        // Must be set before the context is created, since that is when the real device is read
        // from the parameter block.
        IoGetCurrentIrpStackLocation(irp)->Parameters.MountVolume.Vpb = &vpb_;
        PIRP_CONTEXT irpContext = FsCreateIrpContext(irp, TRUE);
        EXPECT_EQ(irpContext->RealDevice, realDevice_);
        // The request was sent to a control device and not to a volume, so there is no volume
        // record to note.
        EXPECT_EQ(irpContext->Vcb, nullptr);
        FsCompleteRequest(irpContext, irp, STATUS_UNRECOGNIZED_VOLUME);
        EXPECT_EQ(WaitFor(&sent), STATUS_UNRECOGNIZED_VOLUME);
    });
}

TEST_F(VolumeTest, OnlyTheFirstEntryMakesItsIrpTopLevel) {
    RunAsSystemThread([&] {
        // Made-up addresses serve as identities here; they are stored and compared, and must never
        // be dereferenced.
        PIRP first = (PIRP)0x1000, second = (PIRP)0x2000;
        EXPECT_TRUE(FsIsIrpTopLevel(first));
        // The first call has claimed the empty slot, so the second finds it taken and must leave
        // it unchanged.
        EXPECT_FALSE(FsIsIrpTopLevel(second));
        EXPECT_EQ(IoGetTopLevelIrp(), first);
        // Otherwise the thread would keep a top-level pointer to an IRP that does not exist.
        IoSetTopLevelIrp(NULL);
    });
}

TEST_F(VolumeTest, FileObjectsDecodeToTheirKindOfOpen) {
    RunAsSystemThread([&] {
        PFCB file = CreateFcb(VEXO_NTC_FCB);
        PFCB directory = CreateFcb(VEXO_NTC_DCB);
        PFCB root = CreateFcb(VEXO_NTC_ROOT_DCB);
        // One CCB serves every row that needs one and the temporary file further down, so it is
        // freed only at the end.
        PCCB ccb = FsAllocateCcb();
        struct DECODE_CASE {
            PVOID Record;
            BOOLEAN WithCcb;
            TYPE_OF_OPEN Expected;
            PFCB Fcb;
        };
        // Rows come in pairs on the same record: with a CCB it is a user's open, without one an
        // internal open. The root decodes like any other directory, and a volume yields no FCB.
        DECODE_CASE cases[] = {
            {file, TRUE, UserFileOpen, file},          {file, FALSE, FileStreamFile, file},
            {directory, TRUE, UserDirectoryOpen, directory}, {directory, FALSE, DirectoryStreamFile, directory},
            {root, TRUE, UserDirectoryOpen, root},     {root, FALSE, DirectoryStreamFile, root},
            {vcb_, TRUE, UserVolumeOpen, NULL},        {vcb_, FALSE, VolumeOpen, NULL},
        };
        for (const DECODE_CASE& c : cases) {
            // Starts zeroed, so the Vpb and everything decoded below must have come from
            // FsSetFileObject.
            FILE_OBJECT fileObject = {};
            FsSetFileObject(&fileObject, c.Expected, c.Record, c.WithCcb ? ccb : NULL);
            EXPECT_EQ(fileObject.Vpb, &vpb_);
            PVCB vcb;
            PFCB fcb;
            PCCB decodedCcb;
            EXPECT_EQ(FsDecodeFileObject(&fileObject, &vcb, &fcb, &decodedCcb), c.Expected);
            EXPECT_EQ(vcb, vcb_);
            EXPECT_EQ(fcb, c.Fcb);
            EXPECT_EQ(decodedCcb, c.WithCcb ? ccb : NULL);
        }
        // This has the same record and the same lack of a CCB as the VolumeOpen row. The volume's
        // StreamFileObject is pointed at it before decoding, and the answer must then be
        // VolumeStreamFile.
        FILE_OBJECT stream = {};
        FsSetFileObject(&stream, VolumeStreamFile, vcb_, NULL);
        vcb_->StreamFileObject = &stream;
        PVCB vcb;
        PFCB fcb;
        PCCB decodedCcb;
        EXPECT_EQ(FsDecodeFileObject(&stream, &vcb, &fcb, &decodedCcb), VolumeStreamFile);
        // The stream is a local object, so the volume record must not keep its address.
        vcb_->StreamFileObject = NULL;
        // A zeroed file object has no record behind it. The volume pointer still holds the
        // previous answer, so finding it null shows that decoding overwrote it.
        FILE_OBJECT unopened = {};
        EXPECT_EQ(FsDecodeFileObject(&unopened, &vcb, &fcb, &decodedCcb), UnopenedFileObject);
        EXPECT_EQ(vcb, nullptr);

        // A temporary file marks its file objects.
        file->FcbState |= FCB_STATE_TEMPORARY;
        FILE_OBJECT temporary = {};
        FsSetFileObject(&temporary, UserFileOpen, file, ccb);
        EXPECT_TRUE(temporary.Flags & FO_TEMPORARY_FILE);
        FsFreeCcb(ccb);
    });
}

TEST_F(VolumeTest, AFileObjectOfAnotherRecordKindStopsTheSystem) {
    // The statement runs in a child process, so the stop ends only that child. The pattern breaks
    // off inside the first parameter, leaving its last digits free to vary.
    EXPECT_DEATH(
        {
            RunAsSystemThread([&] {
                // A well-formed header whose type is none of those a file object may refer to, so
                // it is the type that is rejected and not a damaged record.
                NODE_HEADER stranger = {VEXO_NTC_LINK_OBJECT, sizeof(NODE_HEADER)};
                FILE_OBJECT fileObject = {};
                fileObject.FsContext = &stranger;
                PVCB vcb;
                PFCB fcb;
                PCCB ccb;
                FsDecodeFileObject(&fileObject, &vcb, &fcb, &ccb);
            });
        },
        "STOP: 0x00000022 \\(0x00000000002200");
}

namespace {

// One request and the outcome of FsCheckFileObjectClosed: an error status must be raised, while
// STATUS_SUCCESS means the check returns normally.
struct CLOSED_CASE {
    const char* Name;
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    ULONG IrpFlags;
    BOOLEAN CleanedUp;
    NTSTATUS Expected;
};

class FileClosedTest : public VolumeTest, public ::testing::WithParamInterface<CLOSED_CASE> {};

}  // namespace

TEST_P(FileClosedTest, RefusesRequestsOnACleanedUpFileObject) {
    const CLOSED_CASE& c = GetParam();
    RunAsSystemThread([&] {
        PFCB fcb = CreateFcb();
        PFILE_OBJECT fileObject = CreateFileObject(fcb, TRUE, c.CleanedUp ? FO_CLEANUP_COMPLETE : 0);
        SENT_IRP sent;
        PIRP irp = BuildIrp(&sent, volume_, c.MajorFunction, fileObject, c.MinorFunction);
        // Set before the context is made and the check runs; this is how the paging case differs
        // from the plain read.
        irp->Flags |= c.IrpFlags;
        PIRP_CONTEXT irpContext = FsCreateIrpContext(irp, TRUE);
        EXPECT_EQ(CatchRaised([&] { FsCheckFileObjectClosed(irpContext); }), c.Expected);
        // The check neither completes the IRP nor frees the context, even when it raises, so both
        // outcomes end here.
        FsCompleteRequest(irpContext, irp, STATUS_SUCCESS);
        WaitFor(&sent);
    });
}

// After cleanup, paging I/O must still pass because mapped views can outlive the last handle. So
// must an MDL completion, which ends a transfer begun earlier, and a close, which follows cleanup
// by design. Hence IRP_MN_MDL alone is refused while IRP_MN_COMPLETE_MDL passes. Querying and
// setting information pass as well.
INSTANTIATE_TEST_SUITE_P(
    Requests, FileClosedTest,
    ::testing::Values(
        CLOSED_CASE{"Read", IRP_MJ_READ, IRP_MN_NORMAL, 0, TRUE, STATUS_FILE_CLOSED},
        CLOSED_CASE{"ReadNotCleanedUp", IRP_MJ_READ, IRP_MN_NORMAL, 0, FALSE, STATUS_SUCCESS},
        CLOSED_CASE{"PagingRead", IRP_MJ_READ, IRP_MN_NORMAL, IRP_PAGING_IO, TRUE, STATUS_SUCCESS},
        CLOSED_CASE{"MdlReadCompletion", IRP_MJ_READ, IRP_MN_COMPLETE_MDL, 0, TRUE, STATUS_SUCCESS},
        CLOSED_CASE{"MdlRead", IRP_MJ_READ, IRP_MN_MDL, 0, TRUE, STATUS_FILE_CLOSED},
        CLOSED_CASE{"Write", IRP_MJ_WRITE, IRP_MN_NORMAL, 0, TRUE, STATUS_FILE_CLOSED},
        CLOSED_CASE{"MdlWriteCompletion", IRP_MJ_WRITE, IRP_MN_COMPLETE_MDL, 0, TRUE, STATUS_SUCCESS},
        CLOSED_CASE{"QueryInformation", IRP_MJ_QUERY_INFORMATION, 0, 0, TRUE, STATUS_SUCCESS},
        CLOSED_CASE{"SetInformation", IRP_MJ_SET_INFORMATION, 0, 0, TRUE, STATUS_SUCCESS},
        CLOSED_CASE{"Close", IRP_MJ_CLOSE, 0, 0, TRUE, STATUS_SUCCESS},
        CLOSED_CASE{"Cleanup", IRP_MJ_CLEANUP, 0, 0, TRUE, STATUS_FILE_CLOSED},
        CLOSED_CASE{"DirectoryControl", IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY, 0, TRUE,
                    STATUS_FILE_CLOSED},
        CLOSED_CASE{"FileSystemControl", IRP_MJ_FILE_SYSTEM_CONTROL, 0, 0, TRUE, STATUS_FILE_CLOSED},
        CLOSED_CASE{"Flush", IRP_MJ_FLUSH_BUFFERS, 0, 0, TRUE, STATUS_FILE_CLOSED},
        CLOSED_CASE{"LockControl", IRP_MJ_LOCK_CONTROL, 0, 0, TRUE, STATUS_FILE_CLOSED},
        CLOSED_CASE{"QuerySecurity", IRP_MJ_QUERY_SECURITY, 0, 0, TRUE, STATUS_FILE_CLOSED}),
    [](const ::testing::TestParamInfo<CLOSED_CASE>& info) { return std::string(info.param.Name); });

// Through the read entry: the read fails, and the file's resource is free again.
TEST_F(VolumeTest, AReadAfterCleanupFailsWithFileClosedAndHoldsNothing) {
    RunAsSystemThread([&] {
        PFCB fcb = CreateFcb();
        PFILE_OBJECT fileObject = CreateFileObject(fcb, TRUE, FO_CLEANUP_COMPLETE | FO_SYNCHRONOUS_IO);
        CHAR buffer[8];
        SENT_IRP sent;
        SendRead(&sent, fileObject, 200, sizeof(buffer), buffer);
        // The refusal comes back from the call itself and not as STATUS_PENDING, and the completed
        // IRP must carry the same status.
        EXPECT_EQ(sent.Returned, STATUS_FILE_CLOSED);
        EXPECT_EQ(WaitFor(&sent), STATUS_FILE_CLOSED);
        EXPECT_EQ(sent.IoStatus.Information, 0u);
        // Executive resources may be taken only with normal kernel APCs disabled, or the owning
        // thread could be suspended while holding one.
        KeEnterCriticalRegion();
        // FALSE means do not wait, so a leftover hold shows as a failure and not as a hang. Even a
        // shared hold left by this same thread would make the exclusive attempt fail.
        EXPECT_TRUE(ExAcquireResourceExclusiveLite(fcb->Header.Resource, FALSE)) << "the read left it held";
        ExReleaseResourceLite(fcb->Header.Resource);
        KeLeaveCriticalRegion();
    });
}

namespace {

// Volume chooses between the volume's resource and the file's, Exclusive the mode; the four
// combinations reach four different acquire routines.
struct ACQUIRE_CASE {
    const char* Name;
    BOOLEAN Volume;
    BOOLEAN Exclusive;
};

class AcquireTest : public VolumeTest, public ::testing::WithParamInterface<ACQUIRE_CASE> {
protected:
    // SkipClosedCheck is passed on only for the exclusive volume case. The other three routines
    // have no such parameter, so TRUE would be ignored there.
    BOOLEAN Acquire(PIRP_CONTEXT IrpContext, PFCB Fcb, BOOLEAN SkipClosedCheck = FALSE) {
        const ACQUIRE_CASE& c = GetParam();
        if (c.Volume) {
            return c.Exclusive ? FsAcquireExclusiveVcb(IrpContext, vcb_, SkipClosedCheck)
                               : FsAcquireSharedVcb(IrpContext, vcb_);
        }
        return c.Exclusive ? FsAcquireExclusiveFcb(IrpContext, Fcb) : FsAcquireSharedFcb(IrpContext, Fcb);
    }
    // Gives the resource that Acquire takes for the same case, so the test can hold it and inspect
    // it directly.
    PERESOURCE Resource(PFCB Fcb) { return GetParam().Volume ? &vcb_->Resource : Fcb->Header.Resource; }
};

}  // namespace

TEST_P(AcquireTest, WaitsOnlyWhenItMayAndReleasesBeforeRefusingAClosedFile) {
    RunAsSystemThread([&] {
        PFCB fcb = CreateFcb();
        PFILE_OBJECT fileObject = CreateFileObject(fcb);
        SENT_IRP sent;
        PIRP irp = BuildIrp(&sent, volume_, IRP_MJ_READ, fileObject);
        KeEnterCriticalRegion();
        PIRP_CONTEXT irpContext = FsCreateIrpContext(irp, FALSE);

        // Held exclusively by another thread: a context that may not wait gets FALSE.
        KEVENT held, release;
        // Notification events stay signalled once set, so neither thread misses a signal that came
        // before it began to wait.
        KeInitializeEvent(&held, NotificationEvent, FALSE);
        KeInitializeEvent(&release, NotificationEvent, FALSE);
        PERESOURCE resource = Resource(fcb);
        // The holder must be another thread, because a resource's exclusive owner can acquire it
        // again without blocking. It also has to release the resource itself, since ownership
        // belongs to the thread.
        std::function<void()> holder = [&] {
            KeEnterCriticalRegion();
            ExAcquireResourceExclusiveLite(resource, TRUE);
            KeSetEvent(&held, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, NULL);
            ExReleaseResourceLite(resource);
            KeLeaveCriticalRegion();
        };
        PETHREAD holderThread = StartThread(&holder);
        // Without this wait the attempt below could run before the holder owns the resource, and
        // succeed.
        KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, NULL);
        EXPECT_FALSE(Acquire(irpContext, fcb));
        // Must come before the acquire that may wait; otherwise that acquire and the holder would
        // wait for each other forever.
        KeSetEvent(&release, IO_NO_INCREMENT, FALSE);

        // Allowed to wait, it gets the resource once the holder lets go.
        irpContext->Flags |= IRP_CONTEXT_FLAG_WAIT;
        EXPECT_TRUE(Acquire(irpContext, fcb));
        // This query is nonzero for an exclusive owner as well as a shared one, so the one check
        // fits all four cases.
        EXPECT_TRUE(ExIsResourceAcquiredSharedLite(resource) != 0);
        ExReleaseResourceLite(resource);

        // After cleanup the request is refused, and nothing stays held.
        fileObject->Flags |= FO_CLEANUP_COMPLETE;
        // The context may still wait and the resource is free, so the raise can only come from the
        // closed-file check.
        EXPECT_EQ(CatchRaised([&] { Acquire(irpContext, fcb); }), STATUS_FILE_CLOSED);
        EXPECT_EQ(ExIsResourceAcquiredSharedLite(resource), 0u);
        if (GetParam().Volume && GetParam().Exclusive) {
            EXPECT_TRUE(Acquire(irpContext, fcb, TRUE)) << "the exclusive volume caller may skip the check";
            ExReleaseResourceLite(resource);
        }
        FsCompleteRequest(irpContext, irp, STATUS_SUCCESS);
        KeLeaveCriticalRegion();
        WaitFor(&sent);
        // The thread uses the events and the lambda on this stack frame, so it must have ended
        // before the frame goes.
        Join(holderThread);
    });
}

INSTANTIATE_TEST_SUITE_P(Resources, AcquireTest,
                         ::testing::Values(ACQUIRE_CASE{"ExclusiveVcb", TRUE, TRUE},
                                           ACQUIRE_CASE{"SharedVcb", TRUE, FALSE},
                                           ACQUIRE_CASE{"ExclusiveFcb", FALSE, TRUE},
                                           ACQUIRE_CASE{"SharedFcb", FALSE, FALSE}),
                         [](const ::testing::TestParamInfo<ACQUIRE_CASE>& info) {
                             return std::string(info.param.Name);
                         });

// A file with asynchronous non-cached writes outstanding: readers wait for them to drain, a
// non-cached write nobody else waits for goes on beside them.
TEST_F(VolumeTest, FileAcquisitionHoldsOffWhileAsynchronousWritesAreOutstanding) {
    RunAsSystemThread([&] {
        PFCB fcb = CreateFcb();
        PFILE_OBJECT fileObject = CreateFileObject(fcb);
        PKEVENT drained = &fcb->NonPaged->OutstandingAsyncEvent;
        // Cleared event and a count of one together imitate a write in flight; no real
        // asynchronous write is issued.
        KeClearEvent(drained);
        fcb->NonPaged->OutstandingAsyncWrites = 1;
        KeEnterCriticalRegion();

        SENT_IRP writeSent;
        PIRP write = BuildIrp(&writeSent, volume_, IRP_MJ_WRITE, fileObject);
        write->Flags |= IRP_NOCACHE;
        PIRP_CONTEXT writeContext = FsCreateIrpContext(write, TRUE);
        // The count is still 1 and the thread that will lower it has not been started, so if this
        // acquire waited for the drain, the test would never finish.
        EXPECT_TRUE(FsAcquireExclusiveFcb(writeContext, fcb));
        // Released at once, so that the reader below is held up only by the outstanding write and
        // not by this resource.
        ExReleaseResourceLite(fcb->Header.Resource);
        FsCompleteRequest(writeContext, write, STATUS_SUCCESS);
        WaitFor(&writeSent);

        // Atomic because this thread sets it while the draining thread reads it.
        std::atomic<bool> acquired{false};
        SENT_IRP readSent;
        PIRP read = BuildIrp(&readSent, volume_, IRP_MJ_READ, fileObject);
        PIRP_CONTEXT readContext = FsCreateIrpContext(read, TRUE);
        std::function<void()> drain = [&] {
            LARGE_INTEGER delay;
            // A negative time is relative, in units of 100 ns: 100 * 10000 units make 100 ms, long
            // enough for a reader that does not wait to be caught.
            delay.QuadPart = -100 * 10000LL;
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            EXPECT_FALSE(acquired.load()) << "the read went ahead of the outstanding write";
            // The count drops before the event is set, so a reader woken by the event finds it at
            // 0, as checked after the acquire.
            InterlockedDecrement(&fcb->NonPaged->OutstandingAsyncWrites);
            KeSetEvent(drained, IO_NO_INCREMENT, FALSE);
        };
        PETHREAD drainer = StartThread(&drain);
        // Blocks until the other thread has drained the write, so that thread has to be started
        // first.
        EXPECT_TRUE(FsAcquireSharedFcb(readContext, fcb));
        acquired = true;
        EXPECT_EQ(fcb->NonPaged->OutstandingAsyncWrites, 0);
        ExReleaseResourceLite(fcb->Header.Resource);
        FsCompleteRequest(readContext, read, STATUS_SUCCESS);
        KeLeaveCriticalRegion();
        WaitFor(&readSent);
        Join(drainer);
    });
}
