// Requests that may not wait where they would have to: posted with their buffer locked to
// the volume's posting worker, run there in order with their real result; and the read that
// finds little stack left, run on the stack-overflow thread.
#include "volume_test.h"

#include <vector>

TEST_F(VolumeTest, ANonWaitingReadMeetingABusyFileIsPostedAndRunsInOrderOnTheWorker) {
    constexpr ULONG Reads = 8;
    RunAsSystemThread([&] {
        // Two files: reads past the end of the first find its end, reads of the second find it
        // deleted; both are held by another thread when the reads come.
        PFCB ended = CreateFcb(VEXO_NTC_FCB, 100);
        PFCB deleted = CreateFcb(VEXO_NTC_FCB, 100);
        // The flag is set before any read is sent. The odd reads, at offsets 101 to 107, also lie
        // past the 100 bytes, so their STATUS_SUCCESS with no bytes shows that deletion is
        // answered ahead of end of file.
        deleted->FcbState |= FCB_STATE_DELETED;
        PFILE_OBJECT endedFile = CreateFileObject(ended);
        PFILE_OBJECT deletedFile = CreateFileObject(deleted);
        // Both resources must be held before the first read is sent and until LetGo, or a read
        // could finish at once instead of returning STATUS_PENDING.
        RESOURCE_HOLDER holder({ended->Header.Resource, deleted->Header.Resource});

        std::vector<SENT_IRP> sent(Reads);
        std::vector<CHAR> buffers[Reads];
        for (ULONG i = 0; i < Reads; i++) {
            // Each buffer gets its own size, 16 to 23 bytes, so the MDL checks below also catch an
            // IRP that carries another read's buffer.
            buffers[i].resize(16 + i);
            PFILE_OBJECT fileObject = (i % 2 == 0) ? endedFile : deletedFile;
            SendRead(&sent[i], fileObject, 100 + i, (ULONG)buffers[i].size(), buffers[i].data());
            EXPECT_EQ(sent[i].Returned, STATUS_PENDING) << "read " << i;
        }
        // The worker waits for the first file; every posted IRP carries its buffer locked.
        for (ULONG i = 0; i < Reads; i++) {
            // The MDL is looked at while the busy files still hold the reads up; after completion
            // the IRP may no longer be there to inspect, which is why the later check uses a value
            // recorded in SENT_IRP.
            PMDL mdl = sent[i].Irp->MdlAddress;
            ASSERT_NE(mdl, nullptr) << "read " << i;
            EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
            EXPECT_TRUE(mdl->MdlFlags & MDL_WRITE_OPERATION) << "a read writes into its buffer";
            EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffers[i].data());
            EXPECT_EQ(MmGetMdlByteCount(mdl), buffers[i].size());
            EXPECT_EQ(KeReadStateEvent(&sent[i].Done), 0);
        }
        holder.LetGo();

        for (ULONG i = 0; i < Reads; i++) {
            EXPECT_EQ(WaitFor(&sent[i]), (i % 2 == 0) ? STATUS_END_OF_FILE : STATUS_SUCCESS) << "read " << i;
            EXPECT_EQ(sent[i].IoStatus.Information, 0u);
            EXPECT_EQ(sent[i].CompletingThread, vcb_->PostingWorker->Thread);
            // The orders must be consecutive across both files: if the first read completed as
            // number 5, read 3 must be number 8. Reads of the deleted file may not overtake those
            // of the other.
            EXPECT_EQ(sent[i].CompletionOrder, sent[0].CompletionOrder + i) << "posted requests run in order";
            EXPECT_TRUE(sent[i].MdlLockedAtCompletion);
        }
    });
}

// A read that may wait takes the busy file in the caller's thread instead.
TEST_F(VolumeTest, AWaitingReadWaitsForTheBusyFileInItsOwnThread) {
    RunAsSystemThread([&] {
        PFCB fcb = CreateFcb(VEXO_NTC_FCB, 100);
        PFILE_OBJECT fileObject = CreateFileObject(fcb, TRUE, FO_SYNCHRONOUS_IO);
        RESOURCE_HOLDER holder({fcb->Header.Resource});
        SENT_IRP sent;
        CHAR buffer[4];
        // Written by the reader thread and polled by this one while both run, hence atomic.
        std::atomic<bool> returned{false};
        std::function<void()> reader = [&] {
            SendRead(&sent, fileObject, 120, sizeof(buffer), buffer);
            returned = true;
        };
        // The thread gets a pointer to the function object, which refers to locals here, so all of
        // them must outlive the Join below.
        PETHREAD readerThread = StartThread(&reader);
        LARGE_INTEGER delay;
        // A negative due time is relative and counts 100 ns units: -1,000,000 makes 100 ms.
        delay.QuadPart = -100 * 10000LL;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        EXPECT_FALSE(returned.load()) << "the read did not wait for the file";
        holder.LetGo();
        // The reader thread fills in sent.Returned, so it is compared only after the thread has
        // ended.
        Join(readerThread);
        EXPECT_EQ(sent.Returned, STATUS_END_OF_FILE);
        EXPECT_EQ(WaitFor(&sent), STATUS_END_OF_FILE);
        EXPECT_EQ(sent.CompletingThread, readerThread);
        // The read fails at the end of the file, yet the position becomes 120 + 0 bytes read =
        // 120.
        EXPECT_EQ(fileObject->CurrentByteOffset.QuadPart, 120) << "a synchronous read moves the file position";
    });
}

TEST_F(VolumeTest, AReadWithLittleStackLeftRunsOnTheStackOverflowThread) {
    RunAsSystemThread([&] {
        PFCB fcb = CreateFcb(VEXO_NTC_FCB, 100);
        PFILE_OBJECT fileObject = CreateFileObject(fcb, TRUE, FO_SYNCHRONOUS_IO);
        CHAR buffer[32];
        // One byte below the 0xE00 threshold tried further down, so the two reads pin the exact
        // boundary: 0xDFF is handed off, 0xE00 is not.
        IopSetRemainingStackSizeForTest(0xDFF);
        SENT_IRP sent;
        SendRead(&sent, fileObject, 150, sizeof(buffer), buffer, IRP_SYNCHRONOUS_API);
        // Even a synchronous file object gets STATUS_PENDING here, because another thread finishes
        // the read; WaitFor then yields the real status.
        EXPECT_EQ(sent.Returned, STATUS_PENDING);
        EXPECT_EQ(WaitFor(&sent), STATUS_END_OF_FILE);
        EXPECT_EQ(sent.CompletingThread, FsRtlpStackOverflowThread());
        EXPECT_TRUE(sent.MdlLockedAtCompletion) << "the buffer was locked for the other thread";
        EXPECT_EQ(fileObject->CurrentByteOffset.QuadPart, 150);

        // With the stack left at the threshold the read stays on the caller's thread.
        IopSetRemainingStackSizeForTest(0xE00);
        SendRead(&sent, fileObject, 160, sizeof(buffer), buffer, IRP_SYNCHRONOUS_API);
        EXPECT_EQ(sent.Returned, STATUS_END_OF_FILE);
        EXPECT_EQ(sent.CompletingThread, PsGetCurrentThread());
        IopSetRemainingStackSizeForTest(0);

        // Executive resources must be acquired with normal kernel APCs disabled, so that the owner
        // cannot be suspended while holding one.
        KeEnterCriticalRegion();
        // With Wait FALSE, a hold left behind by the stack-overflow thread, shared or exclusive,
        // makes this return FALSE rather than hang the test.
        EXPECT_TRUE(ExAcquireResourceExclusiveLite(fcb->Header.Resource, FALSE)) << "the hand-off left it held";
        ExReleaseResourceLite(fcb->Header.Resource);
        KeLeaveCriticalRegion();
    });
}

namespace {

struct READ_CASE {
    // Becomes the suffix of the generated test's name, so it must be unique and contain only
    // characters googletest accepts there.
    const char* Name;
    BOOLEAN Directory;
    BOOLEAN WithCcb;
    // Passed on as the read length, so it must not exceed the 8-byte buffer in the test body.
    ULONG Length;
    NTSTATUS Expected;
};

class ReadKindTest : public VolumeTest, public ::testing::WithParamInterface<READ_CASE> {};

}  // namespace

TEST_P(ReadKindTest, AnswersByTheKindOfOpen) {
    const READ_CASE& c = GetParam();
    RunAsSystemThread([&] {
        PFCB fcb = CreateFcb(c.Directory ? VEXO_NTC_DCB : VEXO_NTC_FCB, 100);
        PFILE_OBJECT fileObject = CreateFileObject(fcb, c.WithCcb, FO_SYNCHRONOUS_IO);
        CHAR buffer[8];
        SENT_IRP sent;
        SendRead(&sent, fileObject, 0, c.Length, buffer, IRP_SYNCHRONOUS_API);
        // The status is checked twice, as returned to the caller and as stored on completion,
        // since the two must agree for a read that is answered at once.
        EXPECT_EQ(sent.Returned, c.Expected);
        EXPECT_EQ(WaitFor(&sent), c.Expected);
    });
}

// Only the zero-length read on a file opened with a CCB succeeds. The other rows ask for 8 bytes
// and are refused for being a directory, for having no CCB, or for both.
INSTANTIATE_TEST_SUITE_P(
    Opens, ReadKindTest,
    ::testing::Values(READ_CASE{"NothingToRead", FALSE, TRUE, 0, STATUS_SUCCESS},
                      READ_CASE{"Directory", TRUE, TRUE, 8, STATUS_INVALID_PARAMETER},
                      READ_CASE{"DirectoryStream", TRUE, FALSE, 8, STATUS_INVALID_PARAMETER},
                      READ_CASE{"FileStream", FALSE, FALSE, 8, STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<READ_CASE>& info) { return std::string(info.param.Name); });

// The oplock package hands a request back: a failed one completes, a good one runs on the
// posting worker.
TEST_F(VolumeTest, AnOplockCompletionPostsOrCompletesTheRequest) {
    RunAsSystemThread([&] {
        PFCB fcb = CreateFcb(VEXO_NTC_FCB, 100);
        PFILE_OBJECT fileObject = CreateFileObject(fcb);
        for (NTSTATUS oplockStatus : {STATUS_CANCELLED, STATUS_SUCCESS}) {
            CHAR buffer[8];
            SENT_IRP sent;
            PIRP irp = BuildIrp(&sent, volume_, IRP_MJ_READ, fileObject);
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            // Offset 300 lies past the 100 bytes, so a read that really runs ends with
            // STATUS_END_OF_FILE, a status neither loop value can be mistaken for.
            stack->Parameters.Read.ByteOffset.QuadPart = 300;
            stack->Parameters.Read.Length = sizeof(buffer);
            irp->UserBuffer = buffer;
            PIRP_CONTEXT irpContext = FsCreateIrpContext(irp, FALSE);
            FsPrePostIrp(irpContext, irp);
            // The oplock result travels in the IRP itself, so it must be set before
            // FsOplockComplete, which picks its path by it.
            irp->IoStatus.Status = oplockStatus;
            FsOplockComplete(irpContext, irp);
            if (oplockStatus == STATUS_CANCELLED) {
                EXPECT_EQ(WaitFor(&sent), STATUS_CANCELLED);
                EXPECT_EQ(sent.CompletingThread, PsGetCurrentThread());
            } else {
                // The STATUS_SUCCESS put in above has been replaced by the read's own result,
                // which proves the request was run and not merely completed.
                EXPECT_EQ(WaitFor(&sent), STATUS_END_OF_FILE);
                EXPECT_EQ(sent.CompletingThread, vcb_->PostingWorker->Thread);
            }
        }
    });
}

TEST_F(VolumeTest, APostingWorkerThatCannotStartLeavesNothingBehind) {
    RunAsSystemThread([&] {
        // A separate VCB keeps the fixture's own running worker out of the test.
        VCB other = {};
        // Taken before the failing start, so that equality afterwards means every pool allocation
        // made under this tag was given back.
        SIZE_T before = PlatPoolOutstandingBytes(VEXO_POOL_TAG);
        PlatFaultInject("PsCreateSystemThread", 1, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(FsStartPostingWorker(&other), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(other.PostingWorker, nullptr);
        EXPECT_EQ(PlatPoolOutstandingBytes(VEXO_POOL_TAG), before);
        // Starting again on the same VCB shows that the failure left it usable and that the
        // injected fault is spent.
        EXPECT_EQ(FsStartPostingWorker(&other), STATUS_SUCCESS);
        // The VCB lives on this stack, so its worker has to be stopped before the lambda returns.
        FsStopPostingWorker(&other);
        EXPECT_EQ(other.PostingWorker, nullptr);
    });
}
