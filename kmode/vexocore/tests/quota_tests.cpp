// IRP_MJ_QUERY_QUOTA and IRP_MJ_SET_QUOTA through the I/O manager to a mounted volume, served
// by a test thread of the serving process: the query block kind 24 carries, the lists the
// driver refuses before the serving process is asked, and the answers it refuses after.
#include <umcbquota.h>

#include "transfer_test.h"

#include <cstring>
#include <vector>

namespace {

// SetUp stores this as the handle context of the volume open, and the tests expect to find it in
// the FileContext field of the requests that reach the serving process.
constexpr ULONGLONG QuotaHandle = 0x66;
// The fixed fields before the SID take 40 bytes and the SID 8 + 2 * 4 = 16, together 56. That is a
// multiple of 8, so entries chained by this size keep their 64-bit fields aligned.
constexpr ULONG EntrySize = 56;  // FILE_QUOTA_INFORMATION with a SID of two sub-authorities

// FILE_QUOTA_INFORMATION entries of these SIDs, each chained by its size, the last by 0.
std::vector<UCHAR> QuotaEntries(std::initializer_list<ULONG> Rids) {
    // Zero-filled because the tests compare whole entries with memcmp, and the usage, threshold
    // and change time are not set below.
    std::vector<UCHAR> list(EntrySize * Rids.size(), 0);
    ULONG at = 0;
    for (ULONG rid : Rids) {
        auto entry = (PFILE_QUOTA_INFORMATION)(list.data() + at);
        // For two entries the list is 112 bytes long: at 0 the sum 56 is below 112, so the link is
        // 56; at 56 the sum reaches 112 and the link is 0, which ends the chain.
        entry->NextEntryOffset = at + EntrySize < list.size() ? EntrySize : 0;
        entry->SidLength = 16;
        entry->QuotaLimit.QuadPart = rid * 100;
        std::memcpy(&entry->Sid, BuiltinSid(rid).data(), 16);
        at += EntrySize;
    }
    return list;
}

// FILE_GET_QUOTA_INFORMATION of one SID.
std::vector<UCHAR> SidListOf(ULONG Rid) {
    // Eight bytes of link and SID length, then the 16 bytes of the SID. The link stays 0, so this
    // entry is also the last.
    std::vector<UCHAR> list(24, 0);
    ((PFILE_GET_QUOTA_INFORMATION)list.data())->SidLength = 16;
    std::memcpy(list.data() + 8, BuiltinSid(Rid).data(), 16);
    return list;
}

// What a query asks for; the defaults make a plain query with a 256-byte buffer. An empty SidList
// or StartSid is passed to the driver as a NULL pointer, and SidListLength is kept apart from the
// vector's size so that a case can announce fewer bytes than the list holds.
struct QUOTA_QUERY {
    ULONG Length = 256;
    ULONG Flags = 0;  // SL_RESTART_SCAN, SL_RETURN_SINGLE_ENTRY
    std::vector<UCHAR> SidList;
    ULONG SidListLength = 0;  // of SidList, unless the list says otherwise
    std::vector<UCHAR> StartSid;
};

// The fixture works on an open of the volume itself, not of a file. A test sends with Query or
// Set, looks at the request after WaitCall, answers it and only then joins the transfer; the IRP
// stays pending until the answer, so joining first would block.
class QuotaTest : public FileRequestTest {
protected:
    void SetUp() override {
        FileRequestTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the lines below would run on a half-built fixture.
        if (HasFatalFailure()) return;
        RunAsSystemThread([&] { MountVolumeRecord(); });
        vcb_->VcbOptions |= VCB_OPTION_QUOTAS;
        volumeOpen_ = CreateFileObject(vcb_);
        CcbOf(volumeOpen_)->HandleContext = QuotaHandle;
        // One exchange is opened in advance, so a test only has to send and call WaitCall. The
        // answer of each request opens the exchange for the next.
        serving_->StartExchange();
    }

    // The buffer is a member that assign refills and may move, so the previous transfer has to be
    // joined before another query starts. A length of 0 still gets one byte, which keeps the
    // pointer valid, and the 0xCC fill makes bytes the driver did not write stand out.
    std::unique_ptr<TRANSFER> Query(const QUOTA_QUERY& Asked) {
        buffer_.assign(Asked.Length ? Asked.Length : 1, 0xCC);
        // The IRP points into the SID list and the start SID, while the argument may be a
        // temporary, as in Query({}). The shared copy lives in the closure, which lasts until the
        // sending routine has waited for the IRP.
        auto asked = std::make_shared<QUOTA_QUERY>(Asked);
        PVOID buffer = buffer_.data();
        return Send(IRP_MJ_QUERY_QUOTA, [=](PIRP Irp, PIO_STACK_LOCATION Next) {
            Irp->UserBuffer = buffer;
            Next->Flags = (UCHAR)asked->Flags;
            Next->Parameters.QueryQuota.Length = asked->Length;
            Next->Parameters.QueryQuota.SidList =
                asked->SidList.empty() ? NULL : (PFILE_GET_QUOTA_INFORMATION)asked->SidList.data();
            Next->Parameters.QueryQuota.SidListLength = asked->SidListLength;
            Next->Parameters.QueryQuota.StartSid = asked->StartSid.empty() ? NULL : (PSID)asked->StartSid.data();
        });
    }

    // Length is passed on its own and not taken from the vector, and an empty vector gives a NULL
    // system buffer. The entries move into shared storage for the same lifetime reason as in
    // Query.
    std::unique_ptr<TRANSFER> Set(std::vector<UCHAR> Entries, ULONG Length) {
        auto entries = std::make_shared<std::vector<UCHAR>>(std::move(Entries));
        return Send(IRP_MJ_SET_QUOTA, [=](PIRP Irp, PIO_STACK_LOCATION Next) {
            Irp->AssociatedIrp.SystemBuffer = entries->empty() ? NULL : entries->data();
            Next->Parameters.SetQuota.Length = Length;
        });
    }

    // The serving thread's answer to kind 24: entries written, their length returned, and
    // whether that length stands for the block's output length (record byte 16) or what
    // the block's offset 12 says.
    VOID AnswerQuery(ULONG Error, const std::vector<UCHAR>& Entries, BOOLEAN LengthReturned, ULONG BlockOutput = 0) {
        // The reply is written in place over the request record. StartExchange has to come last,
        // since it hands the reply over and opens the exchange that the next case waits on.
        UMCB_REQUEST_RECORD& request = serving_->Request();
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!Entries.empty()) std::memcpy(serving_->ParameterData(1), Entries.data(), Entries.size());
        request.Parameters[1].Length = (ULONG)Entries.size();
        request.HandleContext = LengthReturned;
        if (!LengthReturned)
            ((PUMCB_QUOTA_QUERY_BLOCK)serving_->ParameterData(0))->OutputLength = BlockOutput;
        serving_->Block->ReplyStatus = Error;
        serving_->StartExchange();
    }

    PFILE_OBJECT volumeOpen_ = nullptr;
    std::vector<UCHAR> buffer_;

private:
    // Builds and sends the IRP on the transfer's thread. Fill runs there too, after the common
    // fields are set, so it can override them; what it captures must therefore be owned by the
    // closure and not by the caller's stack.
    std::unique_ptr<TRANSFER> Send(UCHAR Major, std::function<VOID(PIRP, PIO_STACK_LOCATION)> Fill) {
        PDEVICE_OBJECT volume = volume_;
        PFILE_OBJECT fileObject = volumeOpen_;
        return std::make_unique<TRANSFER>([=](SENT_IRP* Sent) {
            PIRP irp = BuildIrp(Sent, volume, Major, fileObject);
            // Skipping moves back one stack location, so the next location is the one that was
            // current in BuildIrp, and IoCallDriver presents exactly what Fill writes there.
            IoSkipCurrentIrpStackLocation(irp);
            irp->Flags |= IRP_SYNCHRONOUS_API;
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = Major;
            next->FileObject = fileObject;
            Fill(irp, next);
            Sent->Returned = IoCallDriver(volume, irp);
            WaitFor(Sent);
        });
    }
};

// The block is a head of 24 bytes followed by the SID list and then the start SID: 24 + 24 = 48
// with a whole list, 24 + 12 = 36 with the short one, 24 + 16 = 40 with a start SID.
TEST_F(QuotaTest, AQueryCarriesItsBlockAndTheCallersBuffer) {
    const struct {
        const char* Name;
        QUOTA_QUERY Asked;
        UMCB_QUOTA_QUERY_BLOCK Block;
        std::vector<UCHAR> Tail;  // the SID list and the start SID as the block holds them
    } cases[] = {
        {"RestartAndSingle", {256, SL_RESTART_SCAN | SL_RETURN_SINGLE_ENTRY, {}, 0, {}}, {24, 1, 1, 0, 0, 256, 0, 0}, {}},
        {"ASidList", {128, 0, SidListOf(545), 24, {}}, {48, 0, 0, 0, 0, 128, 24, 0}, SidListOf(545)},
        {"AListTooShortForAnEntrySentAsZeros", {128, 0, SidListOf(545), 12, {}}, {36, 0, 0, 0, 0, 128, 12, 0},
         std::vector<UCHAR>(12, 0)},
        {"AStartSid", {64, SL_RESTART_SCAN, {}, 0, BuiltinSid(546)}, {40, 0, 1, 0, 24, 64, 0, 0}, BuiltinSid(546)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto query = Query(c.Asked);
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        const UMCB_REQUEST_RECORD& request = serving_->Request();
        EXPECT_EQ(request.Kind, UMCB_REQ_QUERY_QUOTAS);
        EXPECT_EQ(request.FileContext, QuotaHandle) << "the handle context at record byte 8";
        // The cast compares the low 32 bits only. The same field carries the LengthReturned flag
        // on the way back, in AnswerQuery.
        EXPECT_EQ((ULONG)request.HandleContext, 0u);
        ASSERT_EQ(request.ParameterCount, 2u);
        // Asserted, because the tail below is read up to the expected block size.
        ASSERT_EQ(request.Parameters[0].Length, c.Block.BlockSize);
        EXPECT_EQ(std::memcmp(serving_->ParameterData(0), &c.Block, sizeof(c.Block)), 0);
        std::vector<UCHAR> tail(serving_->ParameterData(0) + sizeof(c.Block),
                                serving_->ParameterData(0) + c.Block.BlockSize);
        EXPECT_EQ(tail, c.Tail);
        EXPECT_EQ(request.Parameters[1].Length, c.Asked.Length);
        // One entry of 56 bytes fits even the smallest buffer among the cases, the 64 bytes of
        // AStartSid. Information must then be 56, the length answered, and not the length of the
        // buffer.
        std::vector<UCHAR> entries = QuotaEntries({545});
        AnswerQuery(0, entries, TRUE);
        IO_STATUS_BLOCK done = query->Join();
        EXPECT_EQ(done.Status, STATUS_SUCCESS);
        EXPECT_EQ(done.Information, entries.size());
        EXPECT_EQ(std::memcmp(buffer_.data(), entries.data(), entries.size()), 0);
    }
}

// Each query uses the default 256-byte buffer. A block length of 4096 is refused although the 112
// bytes written are well formed, and a failed query reports no bytes. Errors 18 and 5 are Win32
// codes that come back as the matching NTSTATUS.
TEST_F(QuotaTest, OnlyAConsistentListOfEntriesAnswersAQuery) {
    std::vector<UCHAR> one = QuotaEntries({545});
    std::vector<UCHAR> two = QuotaEntries({545, 546});
    std::vector<UCHAR> brokenChain = two;
    ((PFILE_QUOTA_INFORMATION)brokenChain.data())->NextEntryOffset = 6;
    // The SID has two sub-authorities and so needs 16 bytes; an entry that says 12 contradicts its
    // own SID.
    std::vector<UCHAR> badSid = QuotaEntries({545});
    ((PFILE_QUOTA_INFORMATION)badSid.data())->SidLength = 12;
    const struct {
        const char* Name;
        ULONG Error;
        std::vector<UCHAR> Entries;
        BOOLEAN LengthReturned;
        ULONG BlockOutput;
        NTSTATUS Status;
        ULONG_PTR Information;
    } cases[] = {
        {"TwoEntries", 0, two, TRUE, 0, STATUS_SUCCESS, 2 * EntrySize},
        {"LengthFromTheBlock", 0, one, FALSE, EntrySize, STATUS_SUCCESS, EntrySize},
        {"ABrokenChain", 0, brokenChain, TRUE, 0, STATUS_QUOTA_LIST_INCONSISTENT, 0},
        {"ASidOfAnotherLength", 0, badSid, TRUE, 0, STATUS_QUOTA_LIST_INCONSISTENT, 0},
        {"ABlockLengthPastTheBuffer", 0, two, FALSE, 4096, STATUS_QUOTA_LIST_INCONSISTENT, 0},
        {"NoMoreEntries", 18, {}, FALSE, 0, STATUS_NO_MORE_FILES, 0},
        {"Refused", 5, {}, FALSE, 0, STATUS_ACCESS_DENIED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto query = Query({});
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        AnswerQuery(c.Error, c.Entries, c.LengthReturned, c.BlockOutput);
        IO_STATUS_BLOCK done = query->Join();
        EXPECT_EQ(done.Status, c.Status);
        EXPECT_EQ(done.Information, c.Information);
    }
}

TEST_F(QuotaTest, ListsTheDriverRefusesNeverReachTheServingProcess) {
    std::vector<UCHAR> inconsistent = QuotaEntries({545, 546});
    ((PFILE_QUOTA_INFORMATION)(inconsistent.data() + EntrySize))->SidLength = 20;
    // The list is a valid one of 24 bytes, but only 6 are announced. The 12 announced in the query
    // test above go out as zeros, whereas 6 are refused.
    QUOTA_QUERY sixBytes;
    sixBytes.SidList = SidListOf(545);
    sixBytes.SidListLength = 6;
    IO_STATUS_BLOCK query = Query(sixBytes)->Join();
    EXPECT_EQ(query.Status, STATUS_INVALID_PARAMETER);
    IO_STATUS_BLOCK set = Set(inconsistent, (ULONG)inconsistent.size())->Join();
    EXPECT_EQ(set.Status, STATUS_QUOTA_LIST_INCONSISTENT);
    // The first entry is consistent, so the offset reported is that of the second, 56.
    EXPECT_EQ(set.Information, EntrySize) << "the offset of the bad entry";
    IO_STATUS_BLOCK empty = Set({}, 0)->Join();
    EXPECT_EQ(empty.Status, STATUS_INVALID_PARAMETER);
    // The exchange opened in SetUp is still waiting, so one time-out after the three joined
    // requests covers them all.
    EXPECT_EQ(serving_->WaitCall(20), STATUS_TIMEOUT) << "nothing was sent";
}

TEST_F(QuotaTest, AChangeSendsTheEntriesAndMarksTheHandle) {
    vcb_->VcbState |= VCB_STATE_FLAG_CHANGE_TIMES;
    std::vector<UCHAR> entries = QuotaEntries({545, 546});
    const struct {
        const char* Name;
        ULONG Error;
        NTSTATUS Status;
        BOOLEAN Marked;
    } cases[] = {
        {"Refused", 5, STATUS_ACCESS_DENIED, FALSE},
        {"Done", 0, STATUS_SUCCESS, TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Cleared for each case, so a mark found afterwards comes from this change and not from an
        // earlier one.
        CcbOf(volumeOpen_)->Flags &= ~CCB_FLAG_SECURITY_CHANGED;
        auto set = Set(entries, (ULONG)entries.size());
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        const UMCB_REQUEST_RECORD& request = serving_->Request();
        EXPECT_EQ(request.Kind, UMCB_REQ_SET_QUOTAS);
        EXPECT_EQ(request.FileContext, QuotaHandle);
        ASSERT_EQ(request.Parameters[0].Length, entries.size());
        EXPECT_EQ(std::memcmp(serving_->ParameterData(0), entries.data(), entries.size()), 0);
        serving_->Block->ReplyStatus = c.Error;
        serving_->StartExchange();
        EXPECT_EQ(set->Join().Status, c.Status);
        EXPECT_EQ((CcbOf(volumeOpen_)->Flags & CCB_FLAG_SECURITY_CHANGED) != 0, c.Marked);
    }
}

TEST_F(QuotaTest, AVolumeWithoutQuotasRefusesBoth) {
    // Takes back the option SetUp gave the volume. The handle and the entries are of the kind
    // accepted above, so the refusal comes from the option alone.
    vcb_->VcbOptions &= ~VCB_OPTION_QUOTAS;
    std::vector<UCHAR> entries = QuotaEntries({545});
    EXPECT_EQ(Query({})->Join().Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Set(entries, (ULONG)entries.size())->Join().Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(serving_->WaitCall(20), STATUS_TIMEOUT) << "nothing was sent";
}

}  // namespace
