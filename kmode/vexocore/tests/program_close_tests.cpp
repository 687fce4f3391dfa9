// Programs' handles of a mounted volume closed with NtClose: the cleanup and close the I/O
// manager sends reach the serving process as its notices, delete on close deletes the name
// at its last handle once the serving process agreed, and the volume's counts come back.
#include <filereq.h>

#include "create_test.h"

namespace {

constexpr ULONG CleanupRequestsFlag = 0x200;  // mount flag: cleanup notices wanted

struct NOTICE_SEEN {
    USHORT Kind;
    ULONGLONG HandleContext;
    // Filled in for close notices only, and 0 for the other two kinds.
    ULONG CloseFlags;
};

// Wraps the serving side's request handler: close, cleanup and can-delete requests are recorded
// and answered here, and the rest go on to the handler that was there before.
class ProgramCloseTest : public CreateTest {
protected:
    ULONG MountFlags() const override { return CleanupRequestsFlag; }
    void SetUp() override {
        CreateTest::SetUp();
        // A fatal failure in the base setup only returns from that function, so without this check
        // the code below would run on a fixture that is half set up.
        if (HasFatalFailure()) return;
        std::lock_guard<std::mutex> guard(storage_->Lock);
        // Captured by value, so the earlier handler lives on inside the new one after OnRequest is
        // overwritten.
        auto served = storage_->OnRequest;
        storage_->OnRequest = [this, served](SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request,
                                             ULONG* Reply) -> BOOLEAN {
            USHORT kind = Request.Kind;
            if (kind != UMCB_REQ_CLOSE_FILE && kind != UMCB_REQ_CLEANUP_FILE && kind != UMCB_REQ_CAN_DELETE_FILE)
                return served(Serving, Request, Reply);
            // The fields are read as close fields only for a close request, as the layout of
            // Specific depends on the kind.
            ULONG flags = kind == UMCB_REQ_CLOSE_FILE ? ((const UMCB_CLOSE_FIELDS*)Request.Specific.Bytes)->Flags : 0;
            seen_.push_back({kind, Request.HandleContext, flags});
            *Reply = kind == UMCB_REQ_CAN_DELETE_FILE ? deleteAnswer_ : 0;
            return TRUE;
        };
    }

    // The program closes its handle; the test keeps it no more.
    VOID Close(PEPROCESS Program, HANDLE Handle) {
        PlatRunInProcess(Program, [&] { EXPECT_EQ(NtClose(Handle), STATUS_SUCCESS); });
        std::erase(opens_, std::pair<PEPROCESS, HANDLE>{Program, Handle});
    }
    // Returns a copy made under the lock, in order of arrival, so a test can go through it while
    // further requests come in.
    std::vector<NOTICE_SEEN> Seen(USHORT Kind) {
        std::lock_guard<std::mutex> guard(storage_->Lock);
        std::vector<NOTICE_SEEN> seen;
        for (const NOTICE_SEEN& each : seen_)
            if (each.Kind == Kind) seen.push_back(each);
        return seen;
    }

    ULONG deleteAnswer_ = 0;  // under storage_->Lock
    std::vector<NOTICE_SEEN> seen_;
};

}  // namespace

// The same two closes run twice, with the serving process agreeing (0) and refusing (5). The name
// must outlive the first close in both, and the second only if refused.
TEST_F(ProgramCloseTest, DeleteOnCloseWithAnotherHandleOpenGoesAtTheLastClose) {
    struct CASE {
        const char* Name;
        ULONG DeleteAnswer;
        BOOLEAN Deleted;
    } cases[] = {{"Agreed", 0, TRUE}, {"Refused", 5, FALSE}};
    const ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            std::lock_guard<std::mutex> guard(storage_->Lock);
            deleteAnswer_ = c.DeleteAnswer;
            // The counts below are per pass, so notices left from the first case must not remain.
            seen_.clear();
        }
        Serve(u"\\doomed.txt", {});
        OPEN_ANSWER doomed =
            Open(user_, DELETE | FILE_READ_DATA, share, FILE_OPEN, FILE_DELETE_ON_CLOSE, u"\\doomed.txt");
        ASSERT_EQ(doomed.Status, STATUS_SUCCESS);
        OPEN_ANSWER other = Open(user_, FILE_READ_DATA, share, FILE_OPEN, 0, u"\\doomed.txt");
        ASSERT_EQ(other.Status, STATUS_SUCCESS);
        // Both contexts are read while the handles are open, since they are looked up through the
        // handle.
        ULONGLONG doomedContext = CcbOf(user_, doomed.Handle)->HandleContext;
        ULONGLONG otherContext = CcbOf(user_, other.Handle)->HandleContext;
        PLINK_OBJECT link = LinkOf(u"\\doomed.txt");
        ASSERT_NE(link, nullptr);

        Close(user_, doomed.Handle);
        // Checked straight after NtClose returns, so the notices must have been delivered by then.
        EXPECT_EQ(Seen(UMCB_REQ_CAN_DELETE_FILE).size(), 1u);
        EXPECT_EQ(Seen(UMCB_REQ_CLEANUP_FILE).size(), 1u);
        EXPECT_EQ(Seen(UMCB_REQ_CLOSE_FILE).size(), 1u) << "its object closes with the handle, before the deletion";
        // The answer decides the flag: 0 marks the link for deletion and 5 leaves it unmarked. The
        // link can still be read because the other handle holds the file open.
        EXPECT_EQ((link->Flags & LINK_FLAG_DELETE_PENDING) != 0, c.Deleted);

        Close(user_, other.Handle);
        std::vector<NOTICE_SEEN> closes = Seen(UMCB_REQ_CLOSE_FILE);
        ASSERT_EQ(closes.size(), 2u) << "one close notice per handle";
        EXPECT_EQ(closes[0].HandleContext, FsWireContext(doomedContext));
        EXPECT_EQ(closes[1].HandleContext, FsWireContext(otherContext));
        EXPECT_EQ(closes[0].CloseFlags, 0u);
        // The deletion is reported with the last close only. When agreed the flags are 0 and then
        // UMCB_CLOSE_DELETED; when refused both are 0.
        EXPECT_EQ(closes[1].CloseFlags, c.Deleted ? (ULONG)UMCB_CLOSE_DELETED : 0u);
        EXPECT_EQ(Seen(UMCB_REQ_CLEANUP_FILE).size(), 2u);
        EXPECT_EQ(LinkOf(u"\\doomed.txt") != nullptr, !c.Deleted) << "a deleted name leaves the tree";
        EXPECT_EQ(vcb_->OpenFileCount, 0u);
    }
}
