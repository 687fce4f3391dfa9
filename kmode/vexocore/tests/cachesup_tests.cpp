// The cache manager's callbacks and the allocation-size helpers: the callbacks mark only the
// thread that calls them, on many threads at once; growing or setting a file's allocation
// reaches the serving process as a size change (kind 10) unless a backing file serves the
// file, stops at the volume's maximum file size, and a refusal changes nothing.
#include "filereq_test.h"

#include <atomic>

namespace {

// Shared ground for the callback and allocation tests: one file, its file object and a serving
// thread that is already waiting. A test runs a helper through SendHelper and meanwhile plays the
// serving process through AnswerSizeRequest.
class CacheCallbackTest : public FileRequestTest {
protected:
    void SetUp() override {
        FileRequestTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for before the volume is used.
        if (HasFatalFailure()) return;
        PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\sized.bin", FileContext, 100);
        file_ = link->Fcb;
        // The case tables start from this 4096; the 100 given at creation is the file size that
        // growing must leave alone.
        file_->Header.AllocationSize.QuadPart = 4096;
        fileObject_ = Open(file_, link, HandleContext);
        serving_->StartExchange();
    }

    // Runs the helper in a request context and answers what it raised.
    std::unique_ptr<SENDER> SendHelper(NTSTATUS* Status, NTSTATUS* IrpStatus, std::function<void(PIRP_CONTEXT)> Helper) {
        // Captures by value, so the two result pointers and the helper outlive this function's
        // return. What they refer to belongs to the test, which waits for the sender before it
        // reads the results.
        return Send(Status, fileObject_, [=](PIRP_CONTEXT IrpContext) {
            // Preset to success, so a failure found in IrpStatus was written by the helper and not
            // left over.
            IrpContext->OriginatingIrp->IoStatus.Status = STATUS_SUCCESS;
            NTSTATUS raised = CatchRaised([&] { Helper(IrpContext); });
            *IrpStatus = IrpContext->OriginatingIrp->IoStatus.Status;
            return raised;
        });
    }

    // The helper's size request, answered with the reply; FALSE when none came.
    BOOLEAN AnswerSizeRequest(ULONG Reply, ULONGLONG* EndOfFile, ULONGLONG* Allocation) {
        // Some cases expect no request, so silence for this time is a result and not an error. The
        // exchange then stays outstanding and the outputs keep the caller's values.
        if (serving_->WaitCall(100) == STATUS_TIMEOUT) return FALSE;
        const UMCB_REQUEST_RECORD& request = serving_->Request();
        EXPECT_EQ(request.Kind, UMCB_REQ_SET_FILE_SIZES);
        EXPECT_EQ(request.FileContext, FileContext);
        EXPECT_EQ(request.HandleContext, WireHandle);
        *EndOfFile = request.Specific.Ulonglong[0];
        *Allocation = request.Specific.Ulonglong[1];
        serving_->Block->ReplyStatus = Reply;
        // The reply travels with the next exchange, so ReplyStatus has to be set before it; until
        // it starts, the helper's request stays unanswered.
        serving_->StartExchange();
        return TRUE;
    }

    // The file is served by a backing file of that name.
    VOID GiveBackingName() {
        UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"\\??\\C:\\backing"), name = RTL_CONSTANT_STRING(u"sized.bin");
        ASSERT_EQ(FsBuildName(file_, &prefix, &name, 0), STATUS_SUCCESS);
    }

    PFCB file_ = nullptr;
    PFILE_OBJECT fileObject_ = nullptr;
};

// The callbacks are called through the table in FsData, once it is checked to hold the driver's
// own functions. Failures on the threads are counted in wrong and judged after the joins.
TEST_F(CacheCallbackTest, TheCallbacksMarkOnlyTheirOwnThreadAndTheStartGivesTheTable) {
    PCACHE_MANAGER_CALLBACKS callbacks = &FsData.CacheManagerCallbacks;
    ASSERT_EQ(callbacks->AcquireForLazyWrite, &FsAcquireForLazyWrite);
    ASSERT_EQ(callbacks->ReleaseFromLazyWrite, &FsReleaseFromLazyWrite);
    ASSERT_EQ(callbacks->AcquireForReadAhead, &FsAcquireForReadAhead);
    ASSERT_EQ(callbacks->ReleaseFromReadAhead, &FsReleaseFromReadAhead);

    // A lazy writer and read-ahead threads take their marks at once, none waiting for another;
    // a bystander thread sees no mark of theirs.
    std::atomic<int> inside{0}, wrong{0};
    std::function<void()> lazy = [&] {
        for (int i = 0; i < 200; i++) {
            if (!callbacks->AcquireForLazyWrite(file_, FALSE)) wrong++;
            inside++;
            if (IoGetTopLevelIrp() != (PIRP)FSRTL_CACHE_TOP_LEVEL_IRP) wrong++;
            // LazyWriterThread is one field of the file, so this check holds only because a single
            // thread here plays the lazy writer.
            if (file_->LazyWriterThread != PsGetCurrentThread()) wrong++;
            callbacks->ReleaseFromLazyWrite(file_);
            if (IoGetTopLevelIrp() != NULL || file_->LazyWriterThread != NULL) wrong++;
        }
    };
    // Two threads run this on the same file. LazyWriterThread is left unchecked, as the lazy
    // writer sets and clears it meanwhile.
    std::function<void()> readAhead = [&] {
        for (int i = 0; i < 200; i++) {
            if (!callbacks->AcquireForReadAhead(file_, TRUE)) wrong++;
            if (IoGetTopLevelIrp() != (PIRP)FSRTL_CACHE_TOP_LEVEL_IRP) wrong++;
            callbacks->ReleaseFromReadAhead(file_);
            if (IoGetTopLevelIrp() != NULL) wrong++;
        }
    };
    std::function<void()> bystander = [&] {
        for (int i = 0; i < 2000; i++) {
            if (IoGetTopLevelIrp() != NULL) wrong++;
        }
    };
    PETHREAD threads[] = {StartThread(&lazy), StartThread(&readAhead), StartThread(&readAhead), StartThread(&bystander)};
    for (PETHREAD thread : threads) Join(thread);
    EXPECT_EQ(inside.load(), 200);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(file_->LazyWriterThread, nullptr);
}

struct GROW_CASE {
    const char* Name;
    LONGLONG NewSize;
    ULONGLONG MaxFileSize;
    BOOLEAN BackingFile;
    BOOLEAN FollowsSize;     // VCB_OPTION_ALLOCATION_FOLLOWS_SIZE
    ULONG Reply;             // of the size request, when one goes
    BOOLEAN Sent;            // a size request reaches the serving process
    NTSTATUS Raised;
    LONGLONG AllocationAfter;
};

// A MaxFileSize of 0 sets no limit. With a maximum of 8192, a new size of 8192 is sent and taken,
// while 8193 is refused with STATUS_ACCESS_DENIED before a request goes out. Reply 112 comes back
// as STATUS_DISK_FULL.
const GROW_CASE GrowCases[] = {
    {"NotAbove", 4096, 0, FALSE, FALSE, 0, FALSE, STATUS_SUCCESS, 4096},
    {"Below", 10, 0, FALSE, FALSE, 0, FALSE, STATUS_SUCCESS, 4096},
    {"Grows", 8192, 0, FALSE, FALSE, 0, TRUE, STATUS_SUCCESS, 8192},
    {"GrowsReported", 8192, 0, FALSE, TRUE, 0, TRUE, STATUS_SUCCESS, 8192},
    {"AtTheMaximum", 8192, 8192, FALSE, FALSE, 0, TRUE, STATUS_SUCCESS, 8192},
    {"BeyondTheMaximum", 8193, 8192, FALSE, FALSE, 0, FALSE, STATUS_ACCESS_DENIED, 4096},
    {"Refused", 8192, 0, FALSE, TRUE, 112, TRUE, STATUS_DISK_FULL, 4096},
    {"BackingFile", 8192, 0, TRUE, TRUE, 0, FALSE, STATUS_SUCCESS, 8192},
};

class GrowAllocationTest : public CacheCallbackTest, public ::testing::WithParamInterface<GROW_CASE> {};

TEST_P(GrowAllocationTest, GrowsThroughTheServingProcessUnlessABackingFileServesTheFile) {
    const GROW_CASE& each = GetParam();
    vcb_->MaxFileSize = each.MaxFileSize;
    if (each.FollowsSize) vcb_->VcbOptions |= VCB_OPTION_ALLOCATION_FOLLOWS_SIZE;
    if (each.BackingFile) GiveBackingName();
    file_->ReportedAllocationSize.QuadPart = 4096;
    // STATUS_PENDING is no outcome in the table, so a status that was never written fails the
    // comparison.
    NTSTATUS status = STATUS_PENDING, irpStatus = STATUS_PENDING;
    auto sender = SendHelper(&status, &irpStatus, [&](PIRP_CONTEXT IrpContext) {
        FsGrowAllocationSize(IrpContext, file_, fileObject_, NULL, each.NewSize);
    });
    ULONGLONG endOfFile = 0, allocation = 0;
    // Has to come before the Wait below: in the sent cases the helper stays blocked until its
    // request is answered.
    EXPECT_EQ(AnswerSizeRequest(each.Reply, &endOfFile, &allocation), each.Sent);
    if (each.Sent) {
        EXPECT_EQ(endOfFile, UMCB_SIZE_UNCHANGED);
        EXPECT_EQ(allocation, (ULONGLONG)each.NewSize);
    }
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(status, each.Raised);
    EXPECT_EQ(irpStatus, each.Raised) << "a failure is the IRP's status too";
    EXPECT_EQ(file_->Header.AllocationSize.QuadPart, each.AllocationAfter);
    // Without the option the reported size keeps its 4096 even when the allocation grows to 8192.
    // With it, GrowsReported and BackingFile end at 8192 and Refused stays at 4096.
    EXPECT_EQ(file_->ReportedAllocationSize.QuadPart, each.FollowsSize ? each.AllocationAfter : 4096);
    EXPECT_EQ(file_->Header.FileSize.QuadPart, 100);
}

INSTANTIATE_TEST_SUITE_P(Cases, GrowAllocationTest, ::testing::ValuesIn(GrowCases),
                         [](const ::testing::TestParamInfo<GROW_CASE>& info) { return std::string(info.param.Name); });

struct SET_CASE {
    const char* Name;
    LONGLONG NewSize;
    BOOLEAN AlsoFileSize;
    BOOLEAN BackingFile;
    ULONG Reply;
    BOOLEAN Sent;
    NTSTATUS Raised;
    LONGLONG AllocationAfter;
};

// Unlike growing, setting also goes below the current 4096: 512 is sent and taken. Setting 4096
// again sends nothing, even with AlsoFileSize, and reply 5 raises STATUS_ACCESS_DENIED with the
// allocation kept.
const SET_CASE SetCases[] = {
    {"Unchanged", 4096, TRUE, FALSE, 0, FALSE, STATUS_SUCCESS, 4096},
    {"Shrinks", 512, FALSE, FALSE, 0, TRUE, STATUS_SUCCESS, 512},
    {"WithTheFileSize", 512, TRUE, FALSE, 0, TRUE, STATUS_SUCCESS, 512},
    {"Refused", 512, TRUE, FALSE, 5, TRUE, STATUS_ACCESS_DENIED, 4096},
    {"BackingFile", 512, TRUE, TRUE, 0, FALSE, STATUS_SUCCESS, 512},
};

class SetAllocationTest : public CacheCallbackTest, public ::testing::WithParamInterface<SET_CASE> {};

TEST_P(SetAllocationTest, SetsThroughTheServingProcessUnlessABackingFileServesTheFile) {
    const SET_CASE& each = GetParam();
    if (each.BackingFile) GiveBackingName();
    NTSTATUS status = STATUS_PENDING, irpStatus = STATUS_PENDING;
    auto sender = SendHelper(&status, &irpStatus, [&](PIRP_CONTEXT IrpContext) {
        FsSetAllocationSize(IrpContext, file_, fileObject_, each.NewSize, each.AlsoFileSize);
    });
    ULONGLONG endOfFile = 0, allocation = 0;
    EXPECT_EQ(AnswerSizeRequest(each.Reply, &endOfFile, &allocation), each.Sent);
    if (each.Sent) {
        // With AlsoFileSize the request names 512 as both sizes; without it the end of file is
        // marked as unchanged.
        EXPECT_EQ(endOfFile, each.AlsoFileSize ? (ULONGLONG)each.NewSize : UMCB_SIZE_UNCHANGED);
        EXPECT_EQ(allocation, (ULONGLONG)each.NewSize);
    }
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(status, each.Raised);
    EXPECT_EQ(irpStatus, each.Raised);
    EXPECT_EQ(file_->Header.AllocationSize.QuadPart, each.AllocationAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetAllocationTest, ::testing::ValuesIn(SetCases),
                         [](const ::testing::TestParamInfo<SET_CASE>& info) { return std::string(info.param.Name); });

}  // namespace
