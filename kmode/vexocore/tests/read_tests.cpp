// Reads of a file past the Windows cache as the serving process receives them: kind 6 on
// the file's queue for the part before valid data, zeros after it, and only an answer of
// exactly the length asked taken; a channel closing under it, a time-out and a carrier that
// cannot be had fail the read with nothing held, and a failed MDL read lends nothing; a read
// on the stack-overflow thread shares the file its entering thread holds for it.
#include <platform/fault.h>

#include <cstring>

#include "transfer_test.h"

namespace {

class ReadTest : public FileRequestTest {
protected:
    void SetUp() override {
        FileRequestTest::SetUp();
        if (HasFatalFailure()) return;
        PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\a.txt", FileContext, 12);
        file_ = link->Fcb;
        fileObject_ = Open(file_, link, HandleContext);
        fileObject_->Flags |= FO_SYNCHRONOUS_IO;
    }

    std::unique_ptr<TRANSFER> Read(LONGLONG Offset, ULONG Length, ULONG Flags = IRP_NOCACHE) {
        return Read([=, this](SENT_IRP* Sent) {
            SendRead(Sent, fileObject_, Offset, Length, buffer_, Flags | IRP_SYNCHRONOUS_API);
        });
    }

    std::unique_ptr<TRANSFER> Read(std::function<VOID(SENT_IRP*)> Send) {
        return std::make_unique<TRANSFER>([=](SENT_IRP* Sent) {
            Send(Sent);
            WaitFor(Sent);
        });
    }

    // Answers the read the serving thread holds with Bytes of the pattern and Error.
    VOID Answer(ULONG Bytes, ULONG Error = 0) {
        UMCB_REQUEST_RECORD& request = serving_->Request();
        std::memset(serving_->ParameterData(0), 'd', request.Parameters[0].Length);
        request.Parameters[0].Length = Bytes;
        serving_->Block->ReplyStatus = Error;
        serving_->StartExchange();
    }

    BOOLEAN FileResourceFree() { return ResourceFree(file_->Header.Resource); }

    PFCB file_ = nullptr;
    PFILE_OBJECT fileObject_ = nullptr;
    UCHAR buffer_[64] = {};
};

struct ASKED_CASE {
    const char* Name;
    LONGLONG ValidDataLength;
    LONGLONG Offset;
    ULONG Length;
    ULONG Asked;    // the length the serving process is asked for
    ULONG Answered;
    ULONG Error;
    NTSTATUS Status;
    ULONG Information;
};

// The file is 12 bytes long.
const ASKED_CASE AskedCases[] = {
    {"CutAtTheEndOfFile", 12, 5, 10, 7, 7, 0, STATUS_SUCCESS, 7},
    {"Whole", 12, 0, 12, 12, 12, 0, STATUS_SUCCESS, 12},
    {"StraddlesValidData", 8, 4, 8, 4, 4, 0, STATUS_SUCCESS, 8},
    {"ShortAnswer", 12, 0, 12, 12, 11, 0, STATUS_UNSUCCESSFUL, 0},
    {"EmptyAnswer", 12, 0, 12, 12, 0, 0, STATUS_UNSUCCESSFUL, 0},
    {"Refused", 12, 0, 4, 4, 4, 5, STATUS_ACCESS_DENIED, 0},
};

class AskedReadTest : public ReadTest, public ::testing::WithParamInterface<ASKED_CASE> {};

struct UNASKED_CASE {
    const char* Name;
    LONGLONG ValidDataLength;
    LONGLONG Offset;
    ULONG Length;
    BOOLEAN Deleted;
    NTSTATUS Status;
    ULONG Information;  // zeros read
};

const UNASKED_CASE UnaskedCases[] = {
    {"AtTheEndOfFile", 12, 12, 4, FALSE, STATUS_END_OF_FILE, 0},
    {"PastTheEndOfFile", 12, 40, 4, FALSE, STATUS_END_OF_FILE, 0},
    {"TheEndOfFileMarker", 12, -1, 4, FALSE, STATUS_END_OF_FILE, 0},
    {"BelowZero", 12, -5, 4, FALSE, STATUS_INVALID_PARAMETER, 0},
    {"PastValidData", 4, 6, 10, FALSE, STATUS_SUCCESS, 6},
    {"AtValidData", 4, 4, 2, FALSE, STATUS_SUCCESS, 2},
    {"DeletedFile", 12, 0, 4, TRUE, STATUS_SUCCESS, 0},
};

class UnaskedReadTest : public ReadTest, public ::testing::WithParamInterface<UNASKED_CASE> {};

}  // namespace

TEST_P(AskedReadTest, TheServingProcessIsAskedForTheValidPartAndMustAnswerItWhole) {
    const ASKED_CASE& c = GetParam();
    file_->Header.ValidDataLength.QuadPart = c.ValidDataLength;
    std::memset(buffer_, 'x', sizeof(buffer_));
    serving_->StartExchange();
    auto reader = Read(c.Offset, c.Length);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    UMCB_TRANSFER_REQUEST fields;
    std::memcpy(&fields, &serving_->Request(), sizeof(fields));
    EXPECT_EQ(fields.Kind, UMCB_REQ_READ_FILE);
    EXPECT_EQ(fields.SubKind, UMCB_SUBKIND_FILE);
    EXPECT_EQ(fields.ParameterCount, 1u);
    EXPECT_EQ(fields.FileContext, FileContext);
    EXPECT_EQ(fields.HandleContext, WireHandle);
    EXPECT_EQ(fields.Offset, (ULONGLONG)c.Offset);
    EXPECT_EQ(fields.Length, c.Asked);
    EXPECT_EQ(serving_->Request().Parameters[0].Length, c.Asked);
    Answer(c.Answered, c.Error);
    IO_STATUS_BLOCK sent = reader->Join();
    EXPECT_EQ(sent.Status, c.Status);
    EXPECT_EQ(sent.Information, c.Information);
    if (NT_SUCCESS(c.Status)) {
        for (ULONG i = 0; i < c.Information; i++)
            EXPECT_EQ(buffer_[i], i < c.Asked ? 'd' : 0) << "byte " << i;
        EXPECT_EQ(buffer_[c.Information], 'x') << "nothing past the read";
    }
    EXPECT_EQ(fileObject_->CurrentByteOffset.QuadPart, c.Offset + (LONGLONG)c.Information);
    EXPECT_TRUE(FileResourceFree());
}

INSTANTIATE_TEST_SUITE_P(Reads, AskedReadTest, ::testing::ValuesIn(AskedCases),
                         [](const ::testing::TestParamInfo<ASKED_CASE>& info) { return std::string(info.param.Name); });

TEST_P(UnaskedReadTest, ReadsThatNeedNoDataAskNothing) {
    const UNASKED_CASE& c = GetParam();
    file_->Header.ValidDataLength.QuadPart = c.ValidDataLength;
    if (c.Deleted) file_->FcbState |= FCB_STATE_DELETED;
    std::memset(buffer_, 'x', sizeof(buffer_));
    serving_->StartExchange();
    IO_STATUS_BLOCK sent = Read(c.Offset, c.Length)->Join();
    EXPECT_EQ(sent.Status, c.Status);
    EXPECT_EQ(sent.Information, c.Information);
    for (ULONG i = 0; i < c.Information; i++) EXPECT_EQ(buffer_[i], 0) << "byte " << i;
    EXPECT_EQ(serving_->WaitCall(50), STATUS_TIMEOUT) << "the serving process was asked";
    if (c.Deleted) file_->FcbState &= ~FCB_STATE_DELETED;
}

INSTANTIATE_TEST_SUITE_P(Reads, UnaskedReadTest, ::testing::ValuesIn(UnaskedCases),
                         [](const ::testing::TestParamInfo<UNASKED_CASE>& info) {
                             return std::string(info.param.Name);
                         });

// The read waits for the channel alone: its closing and a time-out end it.
TEST_F(ReadTest, AChannelClosedUnderAReadCancelsIt) {
    serving_->StartExchange();
    auto reader = Read(0, 4);
    // The serving process holds the read when its channel closes.
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    RunAsSystemThread([&] { EXPECT_EQ(ChannelClose(channel_, TRUE), STATUS_SUCCESS); });
    channel_ = nullptr;
    IO_STATUS_BLOCK sent = reader->Join();
    EXPECT_EQ(sent.Status, STATUS_CANCELLED);
    EXPECT_EQ(sent.Information, 0u);
    EXPECT_TRUE(FileResourceFree());
}

TEST_F(ReadTest, AReadTheServingProcessNeverAnswersTimesOut) {
    PEPROCESS server = nullptr;
    HANDLE handle = NULL;
    PUMCB_CHANNEL timed = CreateChannel(60000, &server, &handle);
    ASSERT_NE(timed, nullptr);
    vcb_->Channel = timed;
    SERVING_THREAD serving(server, handle);
    serving.StartExchange();
    auto reader = Read(0, 4);
    ASSERT_EQ(serving.WaitCall(), STATUS_SUCCESS);
    IO_STATUS_BLOCK sent = reader->Join();
    EXPECT_EQ(sent.Status, STATUS_RETRY);
    EXPECT_TRUE(FileResourceFree());
    vcb_->Channel = channel_;
}

TEST_F(ReadTest, ACarrierThatCannotBeHadFailsTheRead) {
    // The read's own IRP is the first, the carrier the second.
    PlatFaultInject("IoAllocateIrp", 2, STATUS_INSUFFICIENT_RESOURCES);
    IO_STATUS_BLOCK sent = Read(0, 4)->Join();
    PlatFaultClearAll();
    EXPECT_EQ(sent.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(FileResourceFree());
}

// An MDL read past the cache that the serving process answers short fails, and the buffer it
// would have lent goes with it.
TEST_F(ReadTest, AFailedMdlReadPastTheCacheLendsNothing) {
    vcb_->VcbState |= VCB_STATE_FLAG_BYPASS_CACHE;
    file_->Header.ValidDataLength.QuadPart = 12;
    serving_->StartExchange();
    auto reader =
        Read([&](SENT_IRP* Sent) { SendRead(Sent, fileObject_, 0, 8, buffer_, IRP_NOCACHE | IRP_SYNCHRONOUS_API, IRP_MN_MDL); });
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(serving_->Request().Kind, UMCB_REQ_READ_FILE);
    Answer(5);
    IO_STATUS_BLOCK sent = reader->Join();
    EXPECT_EQ(sent.Status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(IsListEmpty(&file_->MdlTransferList));
    EXPECT_TRUE(FileResourceFree());
    vcb_->VcbState &= ~VCB_STATE_FLAG_BYPASS_CACHE;
}

// With little stack left the read runs on the stack-overflow thread while the entering thread
// holds the file shared for it. An exclusive waiter that arrives between them waits for the
// entering thread, so the read must share past it.
TEST_F(ReadTest, AReadOnTheStackOverflowThreadSharesPastAnExclusiveWaiter) {
    std::function<void()> waiter = [&] {
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(file_->Header.Resource, TRUE);
        ExReleaseResourceLite(file_->Header.Resource);
        KeLeaveCriticalRegion();
    };
    PETHREAD waiterThread = nullptr;
    // The entering thread locks the buffer for the post once it holds the file.
    PlatFaultInjectAction("IoAllocateMdl", 1, [&] {
        waiterThread = StartThread(&waiter);
        EXPECT_TRUE(Eventually([&] { return ExGetExclusiveWaiterCount(file_->Header.Resource) != 0; }));
    });
    IopSetRemainingStackSizeForTest(0xDFF);
    serving_->StartExchange();
    auto reader = Read(0, 4);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS) << "the read never reached the serving process";
    IopSetRemainingStackSizeForTest(0);
    PlatFaultClearAll();
    EXPECT_EQ(serving_->Request().Kind, UMCB_REQ_READ_FILE);
    Answer(4);
    IO_STATUS_BLOCK sent = reader->Join();
    EXPECT_EQ(sent.Status, STATUS_SUCCESS);
    EXPECT_EQ(sent.Information, 4u);
    ASSERT_NE(waiterThread, nullptr);
    Join(waiterThread);
}
