// A purge closes a name down with the handles opened through it: each of them sends its
// cleanup notice (unless it went) and its close notice at the purge, once, the last close
// waited for with the record free; the handles' own cleanup and close later send neither
// again and still balance every count. A purge racing a handle's cleanup on another thread
// still sends each notice once, the cleanup first; a purged handle's cleanup asks the serving
// process nothing (no deletion, no times) while another name keeps the record good.
#include "close_test.h"

#include <string>

namespace {

class PurgeCloseTest : public CloseTest {
protected:
    void SetUp() override {
        CloseTest::SetUp();
        if (HasFatalFailure()) return;
        vcb_->VcbState |= VCB_STATE_FLAG_CLEANUP_REQUESTS;
    }

    // The purge as its callers make it: the volume held; every name of the record when Link is
    // none.
    VOID PurgeHoldingVolume(PFCB Fcb, PLINK_OBJECT Link) {
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
        FsPurgeLinks(NULL, Fcb, Link);
        ExReleaseResourceLite(&vcb_->Resource);
        KeLeaveCriticalRegion();
    }
    VOID Purge(PFCB Fcb, PLINK_OBJECT Link = NULL) {
        RunAsSystemThread([&] { PurgeHoldingVolume(Fcb, Link); });
    }

    // The notices the serving process received for a handle, in order: "cleanup" or "close".
    std::vector<std::string> Notices(ULONGLONG HandleContext) {
        std::vector<std::string> notices;
        for (const RECEIVED& received : server->Received()) {
            if (received.Record.HandleContext != HandleContext) continue;
            if (received.Record.Kind == UMCB_REQ_CLEANUP_FILE) notices.push_back("cleanup");
            if (received.Record.Kind == UMCB_REQ_CLOSE_FILE) notices.push_back("close");
        }
        return notices;
    }
    const std::vector<std::string> BothNotices{"cleanup", "close"};
};

// Handles open, cleaned up already, or opened through the record's other name: the purge of
// one name sends what each handle of that name still owes, and waits for it; the other name's
// handle hears nothing until its own name goes. Without cleanup notices only the closes go.
TEST_F(PurgeCloseTest, APurgeSendsWhatEachHandleOfTheNameStillOwesOnce) {
    struct CASE {
        const char* Name;
        BOOLEAN CleanupNotices;
    } cases[] = {{"CleanupNotices", TRUE}, {"ClosesOnly", FALSE}};
    ULONG n = 0;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.CleanupNotices) vcb_->VcbState &= ~VCB_STATE_FLAG_CLEANUP_REQUESTS;
        std::u16string suffix(1, u'a' + n++);
        PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\held" + suffix, FileContext);
        PFCB fcb = link->Fcb;
        PLINK_OBJECT other = AddName(fcb, u"\\other" + suffix);
        ULONGLONG base = 0x100 * n;
        TEST_OPEN first = OpenHandle(link, base + 1);
        TEST_OPEN cleaned = OpenHandle(link, base + 2);
        TEST_OPEN second = OpenHandle(link, base + 3);
        TEST_OPEN elsewhere = OpenHandle(other, base + 4);
        CloseHandle(cleaned);
        std::vector<std::string> cleanupOnly = c.CleanupNotices ? std::vector<std::string>{"cleanup"}
                                                                : std::vector<std::string>{};
        std::vector<std::string> owed = c.CleanupNotices ? BothNotices : std::vector<std::string>{"close"};
        ASSERT_TRUE(Eventually([&] { return Notices(base + 2) == cleanupOnly; }));

        Purge(fcb, link);
        // The last close was waited for: every notice is in already.
        EXPECT_EQ(Notices(base + 1), owed);
        EXPECT_EQ(Notices(base + 2), owed);
        EXPECT_EQ(Notices(base + 3), owed);
        EXPECT_TRUE(Notices(base + 4).empty());
        EXPECT_FALSE(link->Flags & LINK_FLAG_IN_USE);
        EXPECT_EQ(fcb->FcbCondition, (ULONG)FcbGood) << "its other name is still indexed";

        Purge(fcb);
        EXPECT_EQ(Notices(base + 4), owed);
        EXPECT_EQ(fcb->FcbCondition, (ULONG)FcbBad);
        EXPECT_EQ(fcb->FileContext, 0u) << "the serving process heard its last open close";

        for (const TEST_OPEN& open : {first, second, elsewhere}) CloseHandle(open);
        for (const TEST_OPEN& open : {first, cleaned, second, elsewhere}) DropObjectAsProgram(open);
        for (ULONGLONG handle = base + 1; handle <= base + 4; handle++) EXPECT_EQ(Notices(handle), owed) << handle;
        EXPECT_EQ(vcb_->OpenFileCount, 0u);
    }
}

// The purge waits for its last close without holding the record: the handle's own cleanup
// finishes meanwhile and sends no second cleanup; the purge returns once the serving process
// answers.
TEST_F(PurgeCloseTest, ThePurgeWaitsForTheLastCloseWithTheRecordFree) {
    PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\waited.txt", FileContext);
    PFCB fcb = link->Fcb;
    TEST_OPEN open = OpenHandle(link, 0x901);
    server->Hold(TRUE);
    std::atomic<BOOLEAN> purged{FALSE};
    std::thread purger([&] {
        Purge(fcb);
        purged = TRUE;
    });
    ASSERT_TRUE(server->WaitForCount(UMCB_REQ_CLEANUP_FILE, 1));
    server->Allow(1);  // the cleanup notice; the close stays unanswered
    ASSERT_TRUE(server->WaitForCount(UMCB_REQ_CLOSE_FILE, 1));
    EXPECT_FALSE(Eventually([&] { return purged.load(); }, 50)) << "the purge waits for its close";

    std::atomic<BOOLEAN> cleaned{FALSE};
    std::thread cleaner([&] {
        CloseHandle(open);
        cleaned = TRUE;
    });
    EXPECT_TRUE(Eventually([&] { return cleaned.load(); })) << "the record is free during the wait";
    EXPECT_FALSE(purged.load());
    server->Hold(FALSE);
    EXPECT_TRUE(Eventually([&] { return purged.load(); }));
    cleaner.join();
    purger.join();

    DropObjectAsProgram(open);
    EXPECT_EQ(Notices(0x901), BothNotices);
    EXPECT_EQ(vcb_->OpenFileCount, 0u);
}

// A purge and the handle's cleanup on two threads let go at once, with and without delete on
// close: whichever takes the record first, the serving process hears one cleanup and then one
// close of the handle, and the close that follows sends nothing.
TEST_F(PurgeCloseTest, APurgeRacingTheHandlesCleanupSendsEachNoticeOnce) {
    constexpr ULONG Rounds = 24;
    for (ULONG round = 0; round < Rounds; round++) {
        SCOPED_TRACE(round);
        std::u16string name = u"\\race" + std::u16string(1, u'a' + round % 26) + std::u16string(1, u'a' + round / 26);
        PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, name, FileContext + round);
        PFCB fcb = link->Fcb;
        ULONGLONG handle = 0x2000 + round;
        TEST_OPEN open = OpenHandle(link, handle, round % 2 ? CCB_FLAG_DELETE_ON_CLOSE : 0);
        std::atomic<ULONG> ready{0};
        auto gate = [&] {
            ready++;
            while (ready.load() < 2) {
            }
        };
        std::function<void()> cleanup = [&] {
            gate();
            EXPECT_EQ(ZwClose(open.Handle), STATUS_SUCCESS);
        };
        std::function<void()> purge = [&] {
            gate();
            PurgeHoldingVolume(fcb, NULL);
        };
        PETHREAD cleaner = StartThread(&cleanup);
        PETHREAD purger = StartThread(&purge);
        Join(cleaner);
        Join(purger);
        EXPECT_EQ(Notices(handle), BothNotices);
        DropObjectAsProgram(open);
        EXPECT_EQ(Notices(handle), BothNotices);
    }
    EXPECT_EQ(vcb_->OpenFileCount, 0u);
}

// A purged handle whose record another name keeps good: its cleanup asks the serving process
// neither to delete (the flag goes, the name stays as it is) nor to take the times it
// changed, since the serving process heard the handle close.
TEST_F(PurgeCloseTest, APurgedHandlesCleanupAsksTheServingProcessNothing) {
    struct CASE {
        const char* Name;
        ULONG CcbFlags;
        ULONG FileObjectFlags;
        USHORT Kind;
    } cases[] = {
        {"DeleteOnClose", CCB_FLAG_DELETE_ON_CLOSE, 0, UMCB_REQ_CAN_DELETE_FILE},
        {"Written", 0, FO_FILE_MODIFIED, UMCB_REQ_SET_FILE_ATTRIBUTES},
    };
    ULONG n = 0;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.Name);
        std::u16string suffix(1, u'a' + n++);
        PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\asked" + suffix, FileContext);
        PFCB fcb = link->Fcb;
        AddName(fcb, u"\\kept" + suffix);
        TEST_OPEN open = OpenHandle(link, 0x3000 + n, c.CcbFlags);
        open.FileObject->Flags |= c.FileObjectFlags;
        Purge(fcb, link);
        ASSERT_EQ(fcb->FcbCondition, (ULONG)FcbGood);
        ULONG before = server->Count(c.Kind);
        CloseHandle(open);
        EXPECT_EQ(server->Count(c.Kind), before);
        EXPECT_FALSE(open.Ccb->Flags & CCB_FLAG_DELETE_ON_CLOSE);
        EXPECT_FALSE(link->Flags & LINK_FLAG_DELETE_PENDING);
        DropObjectAsProgram(open);
        EXPECT_EQ(Notices(0x3000 + n), BothNotices);
    }
    EXPECT_EQ(vcb_->OpenFileCount, 0u);
}

}  // namespace
