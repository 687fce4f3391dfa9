// The common send of the file requests: whose request the serving process sees, how the
// channel's time-out and its closing end a sender's wait, and which requests of one file
// the serving process may hold at once.
#include "filereq_test.h"

namespace {

class CommonSendTest : public FileRequestTest {
protected:
    void SetUp() override {
        FileRequestTest::SetUp();
        if (HasFatalFailure()) return;
        link_ = CreateFile(VEXO_NTC_FCB, u"\\a.txt", 0x31);
        file_ = link_->Fcb;
        fileObject_ = Open(file_, link_, 0x32);
    }

    std::unique_ptr<SENDER> SendDelete(NTSTATUS* Status) {
        return Send(Status, fileObject_, [this](PIRP_CONTEXT IrpContext) {
            return FsSendDeleteRequest(IrpContext, vcb_, file_, CcbOf(fileObject_));
        });
    }

    std::unique_ptr<SENDER> SendLinks(NTSTATUS* Status, UCHAR (*Buffer)[64]) {
        return Send(Status, fileObject_, [=, this](PIRP_CONTEXT IrpContext) {
            ULONG information;
            return FsSendHardLinksRequest(IrpContext, vcb_, file_, CcbOf(fileObject_), *Buffer, sizeof(*Buffer),
                                          &information);
        });
    }

    std::unique_ptr<SENDER> SendInfo(NTSTATUS* Status, UMCB_FILE_INFORMATION* Info) {
        return Send(Status, fileObject_, [=, this](PIRP_CONTEXT IrpContext) {
            UNICODE_STRING name = {2, 2, (PWSTR)u"b"};
            return FsSendGetFileInfoRequest(IrpContext, NULL, NULL, NULL, rootLink_, &name, Info, NULL, NULL, NULL,
                                            NULL);
        });
    }

    // Whether a second serving thread is handed a request while the first holds one.
    BOOLEAN SecondIsHandedOut(SERVING_THREAD* Second) { return Second->WaitCall(50) != STATUS_TIMEOUT; }

    PFCB file_ = nullptr;
    PLINK_OBJECT link_ = nullptr;
    PFILE_OBJECT fileObject_ = nullptr;
};

}  // namespace

TEST_F(CommonSendTest, TheRequestIsTheOriginatingThreadsOfTheContext) {
    serving_->StartExchange();
    NTSTATUS status;
    HANDLE sendingThread = NULL;
    auto sender = Send(&status, fileObject_, [&](PIRP_CONTEXT IrpContext) {
        sendingThread = PsGetThreadId(IrpContext->OriginatingThread);
        return FsSendDeleteRequest(IrpContext, vcb_, file_, CcbOf(fileObject_));
    });
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    serving_->Run([&](HANDLE ThreadHandle) {
        ULONG originator = 0;
        EXPECT_EQ(UmcbControl(ThreadHandle, UMCB_IOCTL_GET_ORIGINATOR_THREAD_ID, NULL, 0, &originator,
                              sizeof(originator)),
                  STATUS_SUCCESS);
        EXPECT_EQ((HANDLE)(ULONG_PTR)originator, sendingThread);
    });
    serving_->StartExchange();
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(status, STATUS_SUCCESS);
}

TEST_F(CommonSendTest, AnUnansweredRequestFailsWithTheChannelsRetryStatus) {
    auto serving = ServeThroughChannelTimingOut(10000);
    ASSERT_NE(serving, nullptr);
    NTSTATUS status;
    LONGLONG start = MachineMilliseconds();
    auto sender = SendDelete(&status);
    ASSERT_EQ(serving->WaitCall(), STATUS_SUCCESS);
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(status, STATUS_RETRY);
    EXPECT_GE(MachineMilliseconds() - start, 10000);
    vcb_->Channel = channel_;
}

TEST_F(CommonSendTest, AClosingChannelRefusesTheRequest) {
    ASSERT_EQ(ChannelClose(channel_, TRUE), STATUS_SUCCESS);
    channel_ = nullptr;
    NTSTATUS status;
    auto sender = SendDelete(&status);
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
}

struct CONCURRENCY_CASE {
    const char* Name;
    BOOLEAN ParallelVolume;
    int Kind;  // 0 delete, 1 hard links, 2 file information
    BOOLEAN Together;
};

class ConcurrencyTest : public CommonSendTest, public ::testing::WithParamInterface<CONCURRENCY_CASE> {};

// Changes of one file reach the serving process one at a time; link lists may go together,
// and file information does on volumes that serve requests in parallel.
TEST_P(ConcurrencyTest, OnlyConcurrentRequestsOfOneQueueAreServedTogether) {
    const CONCURRENCY_CASE& each = GetParam();
    if (each.ParallelVolume) vcb_->VcbState |= VCB_STATE_FLAG_MOUNT_0100;
    SERVING_THREAD second(server_, channelHandle_);
    ASSERT_EQ(second.AttachStatus(), STATUS_SUCCESS);
    NTSTATUS statuses[2];
    UCHAR buffers[2][64];
    UMCB_FILE_INFORMATION infos[2];
    std::unique_ptr<SENDER> senders[2];
    for (int i = 0; i < 2; i++) {
        senders[i] = each.Kind == 0   ? SendDelete(&statuses[i])
                     : each.Kind == 1 ? SendLinks(&statuses[i], &buffers[i])
                                      : SendInfo(&statuses[i], &infos[i]);
    }
    serving_->StartExchange();
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    second.StartExchange();
    EXPECT_EQ(SecondIsHandedOut(&second), each.Together);

    // Both answered with a failure: only the queueing is of interest here. A request that
    // had to wait goes to whichever thread asks first once the first is answered.
    serving_->Block->ReplyStatus = 5;
    serving_->StartExchange();
    if (!each.Together) {
        ASSERT_TRUE(Eventually(
            [&] { return serving_->WaitCall(0) != STATUS_TIMEOUT || second.WaitCall(0) != STATUS_TIMEOUT; }));
    }
    SERVING_THREAD& holder = each.Together || second.WaitCall(0) != STATUS_TIMEOUT ? second : *serving_;
    ASSERT_EQ(holder.WaitCall(), STATUS_SUCCESS);
    holder.Block->ReplyStatus = 5;
    holder.StartExchange();
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(senders[i]->Wait());
        senders[i].reset();
        EXPECT_EQ(statuses[i], STATUS_ACCESS_DENIED);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConcurrencyTest,
                         ::testing::Values(CONCURRENCY_CASE{"Deletes", TRUE, 0, FALSE},
                                           CONCURRENCY_CASE{"HardLinks", FALSE, 1, TRUE},
                                           CONCURRENCY_CASE{"FileInfo", FALSE, 2, FALSE},
                                           CONCURRENCY_CASE{"FileInfoInParallel", TRUE, 2, TRUE}),
                         [](const ::testing::TestParamInfo<CONCURRENCY_CASE>& info) {
                             return std::string(info.param.Name);
                         });
