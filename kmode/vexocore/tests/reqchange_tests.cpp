// Request kinds 9, 10, 11, 12, 20 and 22: changes to a file as the serving process receives
// them on the file's queue, answered with a status alone.
#include "filereq_test.h"

namespace {

// The value a sizes request is expected to carry in the field whose pointer the sender passed as
// NULL. SetEndOfFileOnly gives 15 and no allocation size, so its record must read 15 and then this
// value.
constexpr ULONGLONG Unchanged = UMCB_SIZE_UNCHANGED;

const std::u16string NewPath = u"\\Docs\\renamed.txt";

typedef NTSTATUS (*CHANGE_SENDER)(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb);

// The string borrows the characters of Path without a copy, so Path must outlive the request that
// uses it. Both lengths leave out the NUL: NewPath has 17 characters and gives 34 bytes, while the
// serving process is expected to receive 36, with the NUL added by the send.
UNICODE_STRING PathOf(const std::u16string& Path) {
    return {(USHORT)(Path.size() * sizeof(WCHAR)), (USHORT)(Path.size() * sizeof(WCHAR)), (PWSTR)Path.data()};
}

// Each time has its own value, so a sender that mixed up two fields would fail the comparison. The
// test calls this a second time to get the bytes it expects.
FILE_BASIC_INFORMATION SomeBasicInfo() {
    FILE_BASIC_INFORMATION info = {};
    info.CreationTime.QuadPart = 11;
    info.LastAccessTime.QuadPart = 22;
    info.LastWriteTime.QuadPart = 33;
    info.ChangeTime.QuadPart = 44;
    info.FileAttributes = FILE_ATTRIBUTE_HIDDEN;
    return info;
}

struct CHANGE_CASE {
    const char* Name;
    CHANGE_SENDER Sender;
    USHORT Kind;
    // Compared in order with the record's FileContext, HandleContext and the first two Specific
    // values. The valid data length kind puts its length where other kinds have the handle, so its
    // cases list 777 second and the handle third.
    ULONGLONG Fields[4];     // record bytes 8 to 39
    std::u16string Path;     // parameter 0 when the kind carries a path
    BOOLEAN BasicInfo;       // parameter 0 is the basic information
};

const CHANGE_CASE ChangeCases[] = {
    {"SetBasicInfo",
     [](PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb) {
         FILE_BASIC_INFORMATION info = SomeBasicInfo();
         return FsSendSetBasicInfoRequest(IrpContext, Vcb, Fcb, Ccb, &info);
     },
     UMCB_REQ_SET_FILE_ATTRIBUTES, {FileContext, WireHandle, 0, 0}, u"", TRUE},
    {"SetBothSizes",
     [](PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb) {
         LARGE_INTEGER endOfFile = {.QuadPart = 5000}, allocation = {.QuadPart = 8192};
         return FsSendSetFileSizesRequest(IrpContext, Fcb, Ccb, &endOfFile, &allocation);
     },
     UMCB_REQ_SET_FILE_SIZES, {FileContext, WireHandle, 5000, 8192}, u"", FALSE},
    {"SetEndOfFileOnly",
     [](PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb) {
         LARGE_INTEGER endOfFile = {.QuadPart = 15};
         return FsSendSetFileSizesRequest(IrpContext, Fcb, Ccb, &endOfFile, NULL);
     },
     UMCB_REQ_SET_FILE_SIZES, {FileContext, WireHandle, 15, Unchanged}, u"", FALSE},
    {"SetAllocationWithoutHandle",
     [](PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb) {
         LARGE_INTEGER allocation = {.QuadPart = 4096};
         // Without a handle record the request must carry handle context 0, and the missing end of
         // file must arrive as Unchanged, not as 0, which would read as a truncation.
         return FsSendSetFileSizesRequest(IrpContext, Fcb, NULL, NULL, &allocation);
     },
     UMCB_REQ_SET_FILE_SIZES, {FileContext, 0, Unchanged, 4096}, u"", FALSE},
    {"Rename",
     [](PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb) {
         UNICODE_STRING path = PathOf(NewPath);
         return FsSendRenameRequest(IrpContext, Vcb, Fcb, Ccb, &path);
     },
     UMCB_REQ_RENAME_OR_MOVE, {FileContext, WireHandle, 0, 0}, NewPath, FALSE},
    {"CanDelete", FsSendDeleteRequest, UMCB_REQ_CAN_DELETE_FILE, {FileContext, WireHandle, 0, 0}, u"", FALSE},
    {"SetValidDataLength",
     [](PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb) {
         return FsSendSetValidDataLengthRequest(IrpContext, Fcb, Ccb, 777);
     },
     UMCB_REQ_SET_VALID_DATA_LENGTH, {FileContext, 777, WireHandle, 0}, u"", FALSE},
    {"SetValidDataLengthWithoutHandle",
     [](PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb) {
         return FsSendSetValidDataLengthRequest(IrpContext, Fcb, NULL, 777);
     },
     UMCB_REQ_SET_VALID_DATA_LENGTH, {FileContext, 777, 0, 0}, u"", FALSE},
    {"CreateHardLink",
     [](PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb) {
         UNICODE_STRING path = PathOf(NewPath);
         return FsSendCreateLinkRequest(IrpContext, Vcb, Fcb, Ccb, &path);
     },
     UMCB_REQ_CREATE_HARD_LINK, {FileContext, WireHandle, 0, 0}, NewPath, FALSE},
};

class ChangeRequestTest : public FileRequestTest, public ::testing::WithParamInterface<CHANGE_CASE> {
protected:
    void SetUp() override {
        FileRequestTest::SetUp();
        // A fatal failure in the base's SetUp ends only that function, so it has to be checked
        // here before the volume is used.
        if (HasFatalFailure()) return;
        PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\Docs\\a.txt", FileContext);
        file_ = link->Fcb;
        fileObject_ = Open(file_, link, HandleContext);
        serving_->StartExchange();
    }

    // The request runs on the sender's thread after this method has returned, so the lambda copies
    // the function pointer. Status is written from that thread as well and must stay valid until
    // the sender is done.
    std::unique_ptr<SENDER> SendChange(NTSTATUS* Status) {
        CHANGE_SENDER sender = GetParam().Sender;
        return Send(Status, fileObject_,
                    [=, this](PIRP_CONTEXT IrpContext) { return sender(IrpContext, vcb_, file_, CcbOf(fileObject_)); });
    }

    PFCB file_ = nullptr;
    PFILE_OBJECT fileObject_ = nullptr;
};

}  // namespace

TEST_P(ChangeRequestTest, TheServingProcessReceivesTheChangeAndAnswersWithAStatus) {
    const CHANGE_CASE& each = GetParam();
    // Both answers go over the same open, so the second round also shows that the file's queue
    // moves on after the first. Reply 0 becomes STATUS_SUCCESS and 5 becomes STATUS_ACCESS_DENIED.
    for (ULONG reply : {0u, 5u}) {
        SCOPED_TRACE(reply);
        NTSTATUS status = STATUS_PENDING;
        auto sender = SendChange(&status);
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        const UMCB_REQUEST_RECORD& request = serving_->Request();
        EXPECT_EQ(request.Kind, each.Kind);
        EXPECT_EQ(request.SubKind, 0);
        EXPECT_EQ(request.FileContext, each.Fields[0]);
        EXPECT_EQ(request.HandleContext, each.Fields[1]);
        EXPECT_EQ(request.Specific.Ulonglong[0], each.Fields[2]);
        EXPECT_EQ(request.Specific.Ulonglong[1], each.Fields[3]);
        if (each.BasicInfo) {
            ASSERT_EQ(request.ParameterCount, 1u);
            ASSERT_EQ(request.Parameters[0].Length, 40u);
            FILE_BASIC_INFORMATION expected = SomeBasicInfo();
            // The structure has four 8-byte times and a 4-byte attribute field, 36 bytes, padded
            // to 40. The length is checked as 40, but only the 36 bytes with a meaning are
            // compared.
            EXPECT_EQ(memcmp(serving_->ParameterData(0), &expected, 36), 0);
        } else if (!each.Path.empty()) {
            ASSERT_EQ(request.ParameterCount, 1u);
            EXPECT_EQ(request.Parameters[0].Length, each.Path.size() * 2 + 2);
            EXPECT_EQ(Text(serving_->ParameterData(0), request.Parameters[0].Length), each.Path + u'\0');
        } else {
            EXPECT_EQ(request.ParameterCount, 0u);
        }
        // The list belongs to the channel's state, so it is looked at under the channel's lock.
        // The request has been handed out and not yet answered, which is the time it must be found
        // in service.
        ChannelLock(channel_);
        EXPECT_FALSE(IsListEmpty(&file_->Queue->InServiceList)) << "on the file's queue";
        ChannelUnlock(channel_);
        EXPECT_FALSE(sender->Wait(20)) << "the sender waits for the answer";

        // The status has to be in the block before the next exchange starts, because that exchange
        // carries the answer to the driver and frees the waiting sender.
        serving_->Block->ReplyStatus = reply;
        serving_->StartExchange();
        ASSERT_TRUE(sender->Wait());
        sender.reset();
        EXPECT_EQ(status, reply ? STATUS_ACCESS_DENIED : STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChangeRequestTest, ::testing::ValuesIn(ChangeCases),
                         [](const ::testing::TestParamInfo<CHANGE_CASE>& info) {
                             return std::string(info.param.Name);
                         });
