// Request kind 17: a file's path by its id, as the serving process receives the request and
// as the core takes the answer: only a path from the volume root, in whole characters, that
// fits the buffer of the volume's longest path.
#include "filereq_test.h"

namespace {

// Sixteen bytes hold eight UTF-16 characters, so "\d\f.txt" fills the buffer exactly and
// "\abcdefgh", at nine characters, needs 18 bytes and is too long.
constexpr USHORT MaxPath = 16;  // bytes
constexpr ULONGLONG FileId = 0x123456789AB;

class FileNameByIdTest : public FileRequestTest {
protected:
    // A fatal assertion in the base SetUp only returns from that function, so it is checked here
    // before vcb_ and serving_ are used. StartExchange comes last: it sets the serving thread
    // waiting, so that a test need only send.
    void SetUp() override {
        FileRequestTest::SetUp();
        if (HasFatalFailure()) return;
        vcb_->MaxPathLength = MaxPath;
        carrier_ = Open(root_, rootLink_, 0);
        serving_->StartExchange();
    }

    std::unique_ptr<SENDER> Ask(NTSTATUS* Status) {
        // A starting value that no case expects back shows that the call writes the length itself,
        // to zero when it fails.
        length_ = 0xFFFF;
        return Send(Status, carrier_, [this](PIRP_CONTEXT IrpContext) {
            return FsSendGetFileNameByIdRequest(IrpContext, vcb_, NULL, FileId, name_, &length_);
        });
    }

    PFILE_OBJECT carrier_ = nullptr;
    WCHAR name_[MaxPath / sizeof(WCHAR)] = {};
    USHORT length_ = 0;
};

}  // namespace

TEST_F(FileNameByIdTest, TheServingProcessFillsABufferOfTheLongestPath) {
    NTSTATUS status;
    auto sender = Ask(&status);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    UMCB_REQUEST_RECORD& request = serving_->Request();
    EXPECT_EQ(request.Kind, UMCB_REQ_GET_FILE_NAME_BY_ID);
    EXPECT_EQ(request.ParameterCount, 1u);
    EXPECT_EQ(((const UMCB_FILE_NAME_BY_ID_REQUEST*)&request)->FileId, FileId);
    // On arrival the parameter's length is the room offered; the serving process overwrites the
    // same field with the number of bytes it wrote.
    EXPECT_EQ(request.Parameters[0].Length, (ULONG)MaxPath);
    std::u16string path = u"\\d\\f.txt";
    RtlCopyMemory(serving_->ParameterData(0), path.data(), path.size() * sizeof(WCHAR));
    request.Parameters[0].Length = (ULONG)(path.size() * sizeof(WCHAR));
    serving_->StartExchange();
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(length_, MaxPath) << "exactly the longest path";
    EXPECT_EQ(std::u16string(name_, length_ / sizeof(WCHAR)), path);
}

struct NAME_ANSWER_CASE {
    const char* Name;
    const char16_t* Path;
    // Kept apart from Path so that a case can claim a length its text does not have: 3 bytes of
    // "\a" end in the middle of the second character.
    ULONG Length;  // bytes answered
    ULONG Error;
    NTSTATUS Status;
};

class NameAnswerTest : public FileNameByIdTest, public ::testing::WithParamInterface<NAME_ANSWER_CASE> {};

TEST_P(NameAnswerTest, OnlyAPathFromTheRootIsTaken) {
    const NAME_ANSWER_CASE& each = GetParam();
    NTSTATUS status;
    auto sender = Ask(&status);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    std::u16string path = each.Path;
    RtlCopyMemory(serving_->ParameterData(0), path.data(), path.size() * sizeof(WCHAR));
    serving_->Request().Parameters[0].Length = each.Length;
    // The reply carries a Win32 error, which the core turns into an NTSTATUS; for this request 2
    // becomes STATUS_NO_SUCH_FILE, whereas a file information request turns it into
    // STATUS_OBJECT_NAME_NOT_FOUND.
    serving_->Block->ReplyStatus = each.Error;
    serving_->StartExchange();
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(status, each.Status);
    EXPECT_EQ(length_, NT_SUCCESS(each.Status) ? each.Length : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NameAnswerTest,
    ::testing::Values(NAME_ANSWER_CASE{"TheRoot", u"\\", 2, 0, STATUS_SUCCESS},
                      NAME_ANSWER_CASE{"Empty", u"", 0, 0, STATUS_UNSUCCESSFUL},
                      NAME_ANSWER_CASE{"HalfACharacter", u"\\a", 3, 0, STATUS_UNSUCCESSFUL},
                      NAME_ANSWER_CASE{"NotFromTheRoot", u"a\\b", 6, 0, STATUS_UNSUCCESSFUL},
                      // The channel refuses an answer longer than the buffer it was given.
                      NAME_ANSWER_CASE{"LongerThanTheLongestPath", u"\\abcdefgh", MaxPath + 2, 0,
                                       STATUS_INVALID_USER_BUFFER},
                      NAME_ANSWER_CASE{"NoSuchFile", u"", 0, 2, STATUS_NO_SUCH_FILE}),
    [](const ::testing::TestParamInfo<NAME_ANSWER_CASE>& info) { return std::string(info.param.Name); });
