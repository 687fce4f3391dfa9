// The cleanup and close notices, kinds 19 and 2, as the serving process receives them: each
// on the handle's preallocated carrier, on the file's queue (the volume's for a volume
// handle), with its contexts sign-extended; the close notice's count of the file's answered
// opens, its open reference, its event, and answers that always count as success.
#include "close_test.h"

namespace {

class NoticeTest : public CloseTest {
protected:
    void SetUp() override {
        CloseTest::SetUp();
        if (HasFatalFailure()) return;
        vcb_->VcbState |= VCB_STATE_FLAG_CLEANUP_REQUESTS;
        link_ = CreateFile(VEXO_NTC_FCB, u"\\Docs\\a.txt", FileContext);
    }
    // The opens' records go as their close would take them, the object with them.
    void TearDown() override {
        for (TEST_OPEN& open : opens_) {
            RunAsSystemThread([&] {
                ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
                PCCB ccb = open.Ccb;
                RemoveEntryList(&ccb->CcbLinks);
                vcb_->OpenFileCount--;
                if (ccb->Link != NULL) {
                    ccb->Link->OpenCount--;
                    ccb->Link->HandleCount--;
                    ccb->Link->Fcb->OpenCount--;
                    ccb->Link->Fcb->HandleCount--;
                }
                FsSetFileObject(open.FileObject, UnopenedFileObject, NULL, NULL);
                FsDeleteCcb(NULL, ccb);
                ExReleaseResourceLite(&vcb_->Resource);
                ZwClose(open.Handle);
                ObDereferenceObject(open.FileObject);
            });
        }
        CloseTest::TearDown();
    }
    TEST_OPEN Keep(const TEST_OPEN& Open) {
        opens_.push_back(Open);
        return Open;
    }

    PLINK_OBJECT link_ = nullptr;
    std::vector<TEST_OPEN> opens_;
};

}  // namespace

TEST_F(NoticeTest, TheCleanupNoticeCarriesTheContextsOnTheFilesOrTheVolumesQueue) {
    struct CASE {
        BOOLEAN Volume;
        USHORT SubKind;
        ULONGLONG FileContext;
    } cases[] = {{FALSE, UMCB_SUBKIND_FILE, FileContext}, {TRUE, UMCB_SUBKIND_VOLUME, 0}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.Volume);
        server->Hold(TRUE);
        TEST_OPEN open = Keep(OpenHandle(c.Volume ? NULL : link_, HandleContext));
        ULONG before = server->Count(UMCB_REQ_CLEANUP_FILE);
        RunAsSystemThread([&] {
            FsSendCleanupRequest(vcb_, c.Volume ? NULL : link_->Fcb, open.Ccb, PsGetCurrentThread());
            EXPECT_EQ(open.Ccb->CleanupIrp, nullptr) << "the carrier is the notice's";
            EXPECT_EQ(open.Ccb->CleanupRequest, nullptr);
            // A second send has no carrier left and sends nothing.
            FsSendCleanupRequest(vcb_, c.Volume ? NULL : link_->Fcb, open.Ccb, PsGetCurrentThread());
        });
        ASSERT_TRUE(server->WaitForCount(UMCB_REQ_CLEANUP_FILE, before + 1));
        const UMCB_REQUEST_RECORD record = server->Received().back().Record;
        EXPECT_EQ(record.SubKind, c.SubKind);
        EXPECT_EQ(record.ParameterCount, 0u);
        EXPECT_EQ(record.FileContext, c.FileContext);
        EXPECT_EQ(record.HandleContext, WireHandle);
        ChannelLock(channel_);
        PUMCB_WAIT_BLOCK queue = c.Volume ? channel_->DefaultQueue : link_->Fcb->Queue;
        EXPECT_FALSE(IsListEmpty(&queue->InServiceList));
        ChannelUnlock(channel_);
        server->Hold(FALSE);
        ChannelWaitForEmptyQueue(queue);
        EXPECT_EQ(server->Count(UMCB_REQ_CLEANUP_FILE), before + 1);
    }
}

TEST_F(NoticeTest, TheCloseNoticeCarriesSizeFlagsAndTimes) {
    constexpr ULONGLONG NoSize = UMCB_SIZE_UNCHANGED;
    struct CASE {
        const char* Name;
        BOOLEAN Volume;
        LONGLONG Size;  // -1: none
        BOOLEAN Delete;
        ULONG Condition;
        USHORT SubKind;
        ULONG ParameterCount;
        ULONGLONG WireSize;
        ULONG Flags;
    } cases[] = {
        {"Volume", TRUE, -1, TRUE, FcbGood, UMCB_SUBKIND_VOLUME, 0, 0, 0},
        {"FileWithoutSize", FALSE, -1, FALSE, FcbGood, UMCB_SUBKIND_FILE, 1, NoSize, 0},
        {"FileWithSize", FALSE, 4096, FALSE, FcbGood, UMCB_SUBKIND_FILE, 1, 4096, 0},
        {"Deleted", FALSE, -1, TRUE, FcbGood, UMCB_SUBKIND_FILE, 1, NoSize, UMCB_CLOSE_DELETED},
        {"DeletedButBad", FALSE, -1, TRUE, FcbBad, UMCB_SUBKIND_FILE, 1, NoSize, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.Name);
        TEST_OPEN open = Keep(OpenHandle(c.Volume ? NULL : link_, HandleContext));
        link_->Fcb->FcbCondition = c.Condition;
        link_->Fcb->FileContext = FileContext;  // the last case's close ended it
        ULONG before = server->Count(UMCB_REQ_CLOSE_FILE);
        RunAsSystemThread([&] {
            KEVENT answered;
            KeInitializeEvent(&answered, NotificationEvent, FALSE);
            LARGE_INTEGER size = {.QuadPart = c.Size};
            EXPECT_EQ(FsSendCloseRequest(vcb_, c.Volume ? NULL : link_->Fcb, open.Ccb, PsGetCurrentThread(),
                                         c.Size < 0 ? NULL : &size, c.Delete, &answered),
                      STATUS_PENDING);
            EXPECT_EQ(open.Ccb->CloseIrp, nullptr);
            EXPECT_EQ(open.Ccb->HandleContext, 0u) << "the serving process forgets it now";
            KeWaitForSingleObject(&answered, Executive, KernelMode, FALSE, NULL);
        });
        link_->Fcb->FcbCondition = FcbGood;
        ASSERT_EQ(server->Count(UMCB_REQ_CLOSE_FILE), before + 1);
        const RECEIVED received = server->Received().back();
        const UMCB_REQUEST_RECORD& record = received.Record;
        EXPECT_EQ(record.SubKind, c.SubKind);
        EXPECT_EQ(record.ParameterCount, c.ParameterCount);
        EXPECT_EQ(record.FileContext, c.Volume ? 0 : FileContext);
        EXPECT_EQ(record.HandleContext, WireHandle);
        if (c.Volume) continue;
        const UMCB_CLOSE_FIELDS* fields = (const UMCB_CLOSE_FIELDS*)record.Specific.Bytes;
        EXPECT_EQ(fields->AllocationSize, c.WireSize);
        EXPECT_EQ(fields->Flags, c.Flags);
        EXPECT_EQ(record.Parameters[0].Length, sizeof(UMCB_CLOSE_TIMES));
        EXPECT_EQ(received.Times.LastAccessTime, 0u);
        EXPECT_EQ(received.Times.LastWriteTime, 0u);
    }
}

// A handle the serving process never answered must not count off an open of another: the
// count would wrap and the file context would live on after the last answered close.
TEST_F(NoticeTest, OnlyAnsweredOpensCountOffTheFileAndTheLastOneEndsItsContext) {
    PFCB fcb = link_->Fcb;
    TEST_OPEN answered1 = Keep(OpenHandle(link_, 11));
    TEST_OPEN unanswered = Keep(OpenHandle(link_, 12, 0, FALSE));
    TEST_OPEN answered2 = Keep(OpenHandle(link_, 13));
    ASSERT_EQ(fcb->UserOpenCount, 2u);
    struct STEP {
        TEST_OPEN Open;
        ULONG Count;
        ULONGLONG Context;
    } steps[] = {{unanswered, 2, FileContext}, {answered1, 1, FileContext}, {answered2, 0, 0}};
    for (const STEP& step : steps) {
        RunAsSystemThread([&] {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
            EXPECT_EQ(FsSendCloseRequest(vcb_, fcb, step.Open.Ccb, PsGetCurrentThread(), NULL, FALSE, &done),
                      STATUS_PENDING);
            EXPECT_EQ(fcb->UserOpenCount, step.Count);
            EXPECT_EQ(fcb->FileContext, step.Context);
            ExReleaseResourceLite(&vcb_->Resource);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        });
    }
    // Each notice still went, with the context the file had when it was sent.
    std::vector<RECEIVED> received = server->Received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].Record.HandleContext, 12u);
    EXPECT_EQ(received[2].Record.FileContext, FileContext);
}

// Without an event the notice keeps the file open until the serving process answered, and
// the volume's dereference thread lets it go; an answer that reports a failure is the same
// as success, and so is a notice the channel refuses.
TEST_F(NoticeTest, AnUnwaitedNoticeHoldsItsOpenUntilAnsweredWhateverTheAnswer) {
    for (ULONG reply : {0u, 5u, 87u}) {
        SCOPED_TRACE(reply);
        server->ReplyStatus = reply;
        server->Hold(TRUE);
        TEST_OPEN open = Keep(OpenHandle(link_, HandleContext));
        ULONG opens = vcb_->OpenFileCount;
        ULONG references = link_->ReferenceCount;
        ULONG before = server->Count(UMCB_REQ_CLOSE_FILE);
        RunAsSystemThread([&] {
            ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
            EXPECT_EQ(FsSendCloseRequest(vcb_, link_->Fcb, open.Ccb, PsGetCurrentThread(), NULL, FALSE, NULL),
                      STATUS_PENDING);
            ExReleaseResourceLite(&vcb_->Resource);
        });
        ASSERT_TRUE(server->WaitForCount(UMCB_REQ_CLOSE_FILE, before + 1));
        EXPECT_EQ(vcb_->OpenFileCount, opens + 1);
        EXPECT_EQ(link_->ReferenceCount, references + 1);
        server->Hold(FALSE);
        EXPECT_TRUE(Eventually([&] { return vcb_->OpenFileCount == opens && link_->ReferenceCount == references; }));
        EXPECT_EQ(link_->Fcb->ReferenceCount, references);
    }
    server->ReplyStatus = 0;

    // A closing channel refuses the notice: its reference goes at once.
    TEST_OPEN open = Keep(OpenHandle(link_, HandleContext));
    ULONG opens = vcb_->OpenFileCount;
    RunAsSystemThread([&] {
        ChannelLock(channel_);
        channel_->Closing = TRUE;
        ChannelUnlock(channel_);
        ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
        EXPECT_EQ(FsSendCloseRequest(vcb_, link_->Fcb, open.Ccb, PsGetCurrentThread(), NULL, FALSE, NULL),
                  STATUS_ACCESS_DENIED);
        EXPECT_EQ(vcb_->OpenFileCount, opens);
        ExReleaseResourceLite(&vcb_->Resource);
        ChannelLock(channel_);
        channel_->Closing = FALSE;
        ChannelUnlock(channel_);
    });
}
