// Request kind 8: a file's information by its name in a directory, as the serving process
// receives the request and as the core keeps its answer; and the emptiness of a directory.
#include "filereq_test.h"

namespace {

constexpr ULONGLONG DirectoryContext = 0x80001234;  // travels sign-extended
constexpr ULONG DirectoryAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN;

// The result borrows Text's storage, so the string must outlive every use of it. Both lengths are
// in bytes and equal: "report.txt" gives 20 and 20.
UNICODE_STRING Counted(const std::u16string& Text) {
    // No room for a NUL: the request carries one all the same.
    return {(USHORT)(Text.size() * sizeof(WCHAR)), (USHORT)(Text.size() * sizeof(WCHAR)), (PWSTR)Text.data()};
}

class FileInfoTest : public FileRequestTest {
protected:
    // The directory is opened through its own link, and its attributes are set before any request
    // goes out because the request reports them. The serving thread is left waiting for a call, so
    // each test can begin with Ask or Send.
    void SetUp() override {
        FileRequestTest::SetUp();
        if (HasFatalFailure()) return;
        directoryLink_ = CreateFile(VEXO_NTC_DCB, u"\\Docs", DirectoryContext);
        directory_ = directoryLink_->Fcb;
        directory_->Attributes = DirectoryAttributes;
        directoryObject_ = Open(directory_, directoryLink_, 7);
        serving_->StartExchange();
    }

    // Asks for the file by name, with name buffers of the given capacities (0: none).
    std::unique_ptr<SENDER> Ask(const std::u16string* Name, USHORT ShortCapacity, USHORT StoredCapacity) {
        // The two lengths go both ways: the capacity in bytes on the way in, the length of the
        // returned name after a success. They are set again on each call because an earlier answer
        // may have changed them.
        shortLength_ = ShortCapacity;
        storedLength_ = StoredCapacity;
        info_ = {};
        // The lambda copies the pointer Name, not the string, so the caller's string has to live
        // until the sender has finished. The counted string is built inside the lambda and lasts
        // for the whole send.
        return Send(&status_, directoryObject_, [=, this](PIRP_CONTEXT IrpContext) {
            UNICODE_STRING name = Counted(*Name);
            return FsSendGetFileInfoRequest(IrpContext, NULL, NULL, NULL, directoryLink_, &name, &info_,
                                            ShortCapacity ? shortName_ : NULL, &shortLength_,
                                            StoredCapacity ? storedName_ : NULL, &storedLength_);
        });
    }

    // Answers the request the serving thread holds with an information block.
    VOID Answer(ULONG ReplyStatus, const UMCB_FILE_INFORMATION& Info) {
        // Parameters[0].Length is left as it arrived, so a test that wants a shorter block sets it
        // first. StartExchange gives the request back, so names and lengths must be in place
        // before Answer is called.
        RtlCopyMemory(serving_->ParameterData(0), &Info, sizeof(Info));
        serving_->Block->ReplyStatus = ReplyStatus;
        serving_->StartExchange();
    }

    // Answers a returned name in parameter Index, its length in the reply field at Field.
    VOID ReturnName(ULONG Index, ULONG Field, const std::u16string& Name, USHORT ClaimedLength) {
        // Two lengths describe a returned name: the parameter's says how many bytes came back, the
        // reply field's how long the name claims to be. They are written independently so that a
        // case can make them disagree.
        UMCB_REQUEST_RECORD& request = serving_->Request();
        RtlCopyMemory(serving_->ParameterData(Index), Name.data(), Name.size() * sizeof(WCHAR));
        request.Parameters[Index].Length = (ULONG)(Name.size() * sizeof(WCHAR));
        // The reply fields begin 8 bytes into the record; the short name's length is at offset 0
        // from there and the stored name's at offset 2.
        RtlCopyMemory((PUCHAR)&request + 8 + Field, &ClaimedLength, sizeof(USHORT));
    }

    PFCB directory_ = nullptr;
    PLINK_OBJECT directoryLink_ = nullptr;
    PFILE_OBJECT directoryObject_ = nullptr;
    NTSTATUS status_ = STATUS_PENDING;
    UMCB_FILE_INFORMATION info_ = {};
    WCHAR shortName_[12] = {};
    WCHAR storedName_[32] = {};
    USHORT shortLength_ = 0;
    USHORT storedLength_ = 0;
};

// A plain answer that needs no adjustment: it has an attribute other than NORMAL, one link, an id
// of its own and an allocation above its size. Tests change only the field they are about.
UMCB_FILE_INFORMATION SomeFile() {
    UMCB_FILE_INFORMATION info = {};
    info.CreationTime = 1;
    info.LastAccessTime = 2;
    info.LastWriteTime = 3;
    info.ChangeTime = 4;
    info.EndOfFile = 5000;
    info.AllocationSize = 8192;
    info.FileId = 0x1234;
    info.FileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    info.NumberOfLinks = 1;
    return info;
}

}  // namespace

// Four rounds cover no name buffer, either one alone, and both. Three parameters are always sent:
// the information block, the file's name and the directory's path. Buffers that were asked for
// follow without a gap, so the count runs from 3 to 5.
TEST_F(FileInfoTest, TheRequestNamesTheFileInItsDirectoryWithTheBuffersPacked) {
    struct BUFFERS {
        USHORT ShortCapacity;
        USHORT StoredCapacity;
        USHORT Flags;
        ULONG Count;
    };
    const std::u16string name = u"report.txt";
    for (const BUFFERS& each : {BUFFERS{0, 0, 0, 3}, BUFFERS{24, 0, UMCB_FILE_INFO_SHORT_NAME, 4},
                                BUFFERS{0, 64, UMCB_FILE_INFO_STORED_NAME, 4},
                                BUFFERS{24, 64, UMCB_FILE_INFO_SHORT_NAME | UMCB_FILE_INFO_STORED_NAME, 5}}) {
        SCOPED_TRACE(each.Flags);
        auto sender = Ask(&name, each.ShortCapacity, each.StoredCapacity);
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        const UMCB_REQUEST_RECORD& request = serving_->Request();
        EXPECT_EQ(request.Kind, UMCB_REQ_GET_FILE_INFO);
        EXPECT_EQ(request.SubKind, 0);
        ASSERT_EQ(request.ParameterCount, each.Count);
        // Bit 31 of 0x80001234 is set, so widening it to 64 bits with its sign fills the upper
        // half with ones.
        EXPECT_EQ(request.FileContext, 0xFFFFFFFF80001234ull);
        // This request carries the directory's attributes in the handle context, not the 7 the
        // directory was opened with.
        EXPECT_EQ(request.HandleContext, (ULONGLONG)DirectoryAttributes);
        // The low 16 bits hold the name's length in bytes without its NUL, the high 16 bits the
        // flags. For "report.txt" the low half is 20, while the parameter below is 22 bytes long
        // because it includes the NUL.
        EXPECT_EQ(request.Specific.Ulong[0], (ULONG)name.size() * 2 | (ULONG)each.Flags << 16);
        EXPECT_EQ(request.Specific.Ulong[1] | request.Specific.Ulonglong[1], 0u);
        EXPECT_EQ(request.Parameters[0].Length, sizeof(UMCB_FILE_INFORMATION));
        EXPECT_EQ(request.Parameters[1].Length, name.size() * 2 + 2);
        EXPECT_EQ(Text(serving_->ParameterData(1), request.Parameters[1].Length), name + u'\0');
        EXPECT_EQ(request.Parameters[2].Length, 12u);
        EXPECT_EQ(Text(serving_->ParameterData(2), request.Parameters[2].Length), std::u16string(u"\\Docs") + u'\0');
        // The index moves on only when a short name buffer was sent, so the stored name's buffer
        // is parameter 4 after a short one and parameter 3 without.
        ULONG next = 3;
        if (each.ShortCapacity) {
            EXPECT_EQ(request.Parameters[next++].Length, each.ShortCapacity);
        }
        if (each.StoredCapacity) {
            EXPECT_EQ(request.Parameters[next].Length, each.StoredCapacity);
        }

        // The queue's lists are looked at under the channel's lock, and while the serving thread
        // still holds the request, since that is when it counts as in service.
        ChannelLock(channel_);
        EXPECT_FALSE(IsListEmpty(&directory_->Queue->InServiceList)) << "on the directory's queue";
        ChannelUnlock(channel_);
        EXPECT_FALSE(sender->Wait(20)) << "the sender waits for the answer";
        if (each.ShortCapacity) ReturnName(3, 0, u"REPORT~1.TXT", 24);
        // The stored name's buffer is the last parameter whether or not a short one precedes it,
        // so Count - 1 finds it at 3 or 4.
        if (each.StoredCapacity) ReturnName(each.Count - 1, 2, u"Report.txt", 20);
        Answer(0, SomeFile());
        ASSERT_TRUE(sender->Wait());
        sender.reset();
        ASSERT_EQ(status_, STATUS_SUCCESS);
        EXPECT_EQ(info_.EndOfFile, 5000);
        EXPECT_EQ(info_.FileId, 0x1234u);
        if (each.ShortCapacity) {
            EXPECT_EQ(shortLength_, 24);
            EXPECT_EQ(Text((PUCHAR)shortName_, shortLength_), u"REPORT~1.TXT");
        }
        if (each.StoredCapacity) {
            EXPECT_EQ(storedLength_, 20);
            EXPECT_EQ(Text((PUCHAR)storedName_, storedLength_), u"Report.txt");
        }
    }
}

// What the serving process answers, followed by what the core should keep of it. EndOfFile has no
// expected twin because it must come through unchanged.
struct ADJUST_CASE {
    const char* Name;
    ULONG VcbOptions;
    ULONG Attributes;
    ULONG Links;
    LONGLONG EndOfFile;
    LONGLONG AllocationSize;
    ULONG ExpectedAttributes;
    ULONG ExpectedLinks;
    LONGLONG ExpectedAllocationSize;
};

class FileInfoAdjustTest : public FileInfoTest, public ::testing::WithParamInterface<ADJUST_CASE> {};

TEST_P(FileInfoAdjustTest, TheAnswerIsKeptByTheVolumesRules) {
    const ADJUST_CASE& each = GetParam();
    // The options are set before the request is sent, so they are in force when the answer is
    // processed.
    vcb_->VcbOptions = each.VcbOptions;
    const std::u16string name = u"a";
    auto sender = Ask(&name, 0, 0);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    UMCB_FILE_INFORMATION info = SomeFile();
    info.FileAttributes = each.Attributes;
    info.NumberOfLinks = each.Links;
    info.EndOfFile = each.EndOfFile;
    info.AllocationSize = each.AllocationSize;
    Answer(0, info);
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    ASSERT_EQ(status_, STATUS_SUCCESS);
    EXPECT_EQ(info_.FileAttributes, each.ExpectedAttributes);
    EXPECT_EQ(info_.NumberOfLinks, each.ExpectedLinks);
    EXPECT_EQ(info_.EndOfFile, each.EndOfFile);
    EXPECT_EQ(info_.AllocationSize, each.ExpectedAllocationSize);
}

// A size beyond 32 bits: if only the low half were kept, 5 GiB would shrink to 1 GiB and the
// comparison would fail.
constexpr LONGLONG FiveGiB = 5LL << 30;

// NORMAL is kept only when it stands alone, and it replaces an empty set of attributes. A link
// count survives only for a file on a volume with hard links, and 0 becomes 1. With the
// follow-size option the allocation is raised to the file's size when it is lower, as 0 becomes 5
// GiB, but 4096 for a 10-byte file stays.
INSTANTIATE_TEST_SUITE_P(
    Answers, FileInfoAdjustTest,
    ::testing::Values(
        ADJUST_CASE{"NoAttributesAreNormal", 0, 0, 1, 10, 10, FILE_ATTRIBUTE_NORMAL, 1, 10},
        ADJUST_CASE{"NormalGoesWithOthers", 0, FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_HIDDEN, 1, 10, 10,
                    FILE_ATTRIBUTE_HIDDEN, 1, 10},
        ADJUST_CASE{"LinksWithoutHardLinks", 0, FILE_ATTRIBUTE_ARCHIVE, 3, 10, 10, FILE_ATTRIBUTE_ARCHIVE, 1, 10},
        ADJUST_CASE{"LinksWithHardLinks", VCB_OPTION_HARD_LINKS, FILE_ATTRIBUTE_ARCHIVE, 3, 10, 10,
                    FILE_ATTRIBUTE_ARCHIVE, 3, 10},
        ADJUST_CASE{"NoLinksIsOne", VCB_OPTION_HARD_LINKS, FILE_ATTRIBUTE_ARCHIVE, 0, 10, 10, FILE_ATTRIBUTE_ARCHIVE,
                    1, 10},
        ADJUST_CASE{"ADirectoryHasOneLink", VCB_OPTION_HARD_LINKS, FILE_ATTRIBUTE_DIRECTORY, 3, 0, 0,
                    FILE_ATTRIBUTE_DIRECTORY, 1, 0},
        ADJUST_CASE{"AllocationFollowsTheSize", VCB_OPTION_ALLOCATION_FOLLOWS_SIZE, FILE_ATTRIBUTE_ARCHIVE, 1, FiveGiB,
                    0, FILE_ATTRIBUTE_ARCHIVE, 1, FiveGiB},
        ADJUST_CASE{"AllocationAboveTheSizeStays", VCB_OPTION_ALLOCATION_FOLLOWS_SIZE, FILE_ATTRIBUTE_ARCHIVE, 1, 10,
                    4096, FILE_ATTRIBUTE_ARCHIVE, 1, 4096},
        ADJUST_CASE{"AllocationAsAnswered", 0, FILE_ATTRIBUTE_ARCHIVE, 1, FiveGiB, 0, FILE_ATTRIBUTE_ARCHIVE, 1, 0}),
    [](const ::testing::TestParamInfo<ADJUST_CASE>& info) { return std::string(info.param.Name); });

// An answered id of 0 means the file has none. The same name is asked for twice, and the second id
// must be higher than the first: the driver's numbers come from a counter and are not derived from
// the name.
TEST_F(FileInfoTest, FilesWithoutAnIdGetTheDriversOwn) {
    ULONGLONG ids[2] = {};
    const std::u16string name = u"a";
    for (ULONGLONG& id : ids) {
        auto sender = Ask(&name, 0, 0);
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        UMCB_FILE_INFORMATION info = SomeFile();
        info.FileId = 0;
        Answer(0, info);
        ASSERT_TRUE(sender->Wait());
        sender.reset();
        ASSERT_EQ(status_, STATUS_SUCCESS);
        id = info_.FileId;
    }
    EXPECT_GT(ids[0], (ULONGLONG)FS_FIRST_FILE_ID_COUNTER);
    EXPECT_GT(ids[1], ids[0]);
}

// Each case is a whole answer with at most one thing wrong, so the expected status can be traced
// to that one field.
struct FAILURE_CASE {
    const char* Name;
    ULONG ReplyStatus;
    const char16_t* ShortName;  // as answered in its parameter; the buffer holds 24 bytes
    USHORT ShortLength;         // claimed in the reply field
    ULONG InfoLength;    // of the answered block
    NTSTATUS Status;
};

class FileInfoFailureTest : public FileInfoTest, public ::testing::WithParamInterface<FAILURE_CASE> {};

TEST_P(FileInfoFailureTest, AFailedOrMalformedAnswerFailsTheRequest) {
    const FAILURE_CASE& each = GetParam();
    const std::u16string name = u"missing";
    auto sender = Ask(&name, 24, 0);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    // The name and the block's length are written first, because Answer hands the request back at
    // its end.
    ReturnName(3, 0, each.ShortName, each.ShortLength);
    serving_->Request().Parameters[0].Length = each.InfoLength;
    Answer(each.ReplyStatus, SomeFile());
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(status_, each.Status);
    // The caller's 24 is still the buffer's capacity after a failure; it is replaced by a name
    // length only when the answer was accepted.
    EXPECT_EQ(shortLength_, NT_SUCCESS(each.Status) ? each.ShortLength : 24) << "lengths change only on success";
}

// "MISSING" is 14 bytes, so a claim of 16 reaches past what came back, and 26 reaches past both
// the 24 bytes returned and the buffer. A block of 64 bytes is complete and one of 56 is refused.
// Errors 2 and 18 both mean that the name was not found, while 3 blames the path.
INSTANTIATE_TEST_SUITE_P(
    Answers, FileInfoFailureTest,
    ::testing::Values(FAILURE_CASE{"Found", 0, u"MISSING", 14, 64, STATUS_SUCCESS},
                      FAILURE_CASE{"NameFillsItsBuffer", 0, u"MISSIN~1.TXT", 24, 64, STATUS_SUCCESS},
                      FAILURE_CASE{"NameBeyondWhatCameBack", 0, u"MISSING", 16, 64, STATUS_UNSUCCESSFUL},
                      FAILURE_CASE{"NameBeyondItsBuffer", 0, u"MISSIN~1.TXT", 26, 64, STATUS_UNSUCCESSFUL},
                      FAILURE_CASE{"ShortInformation", 0, u"MISSING", 14, 56, STATUS_UNSUCCESSFUL},
                      FAILURE_CASE{"NoSuchFile", 2, u"MISSING", 14, 64, STATUS_OBJECT_NAME_NOT_FOUND},
                      FAILURE_CASE{"NoMoreFiles", 18, u"MISSING", 14, 64, STATUS_OBJECT_NAME_NOT_FOUND},
                      FAILURE_CASE{"NoSuchPath", 3, u"MISSING", 14, 64, STATUS_OBJECT_PATH_NOT_FOUND},
                      FAILURE_CASE{"AccessDenied", 5, u"MISSING", 14, 64, STATUS_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<FAILURE_CASE>& info) { return std::string(info.param.Name); });

// The serving process answers the missing-file error when the directory is empty (the
// user-mode API answers ERROR_FILE_NOT_FOUND) and success when it has children; any other
// failure is the answer, not a verdict on the directory.
TEST_F(FileInfoTest, TheEmptinessOfADirectoryIsAskedWithAStar) {
    struct EMPTY_CASE {
        ULONG ReplyStatus;
        NTSTATUS Status;
    };
    // Error 2 is turned round into success and success into "not empty". 145 is the Win32 error
    // for a directory that is not empty, so it gives the same verdict as children found. 5 and
    // 1237 keep their own meaning, as access denied and retry.
    for (const EMPTY_CASE& each : {EMPTY_CASE{2, STATUS_SUCCESS}, EMPTY_CASE{0, STATUS_DIRECTORY_NOT_EMPTY},
                                   EMPTY_CASE{145, STATUS_DIRECTORY_NOT_EMPTY}, EMPTY_CASE{5, STATUS_ACCESS_DENIED},
                                   EMPTY_CASE{1237, STATUS_RETRY}}) {
        SCOPED_TRACE(each.ReplyStatus);
        auto sender = Send(&status_, directoryObject_, [this](PIRP_CONTEXT IrpContext) {
            return FsSendDirectoryEmptyQuery(IrpContext, directory_, CcbOf(directoryObject_));
        });
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        UMCB_REQUEST_RECORD& request = serving_->Request();
        EXPECT_EQ(request.Kind, UMCB_REQ_GET_FILE_INFO);
        EXPECT_EQ(request.ParameterCount, 3u);
        EXPECT_EQ(request.FileContext, 0xFFFFFFFF80001234ull);
        EXPECT_EQ(request.Specific.Ulong[0], 2u) << "a name of one character, no name buffers";
        EXPECT_EQ(Text(serving_->ParameterData(1), request.Parameters[1].Length), std::u16string(u"*") + u'\0');
        EXPECT_EQ(Text(serving_->ParameterData(2), request.Parameters[2].Length), std::u16string(u"\\Docs") + u'\0');
        // As the user-mode API answers an empty directory: no information.
        if (each.ReplyStatus == 2) request.Parameters[0].Length = 0;
        // SomeFile is copied in even for the empty directory, but with the parameter's length at 0
        // it does not count as returned.
        Answer(each.ReplyStatus, SomeFile());
        ASSERT_TRUE(sender->Wait());
        sender.reset();
        EXPECT_EQ(status_, each.Status);
    }
}

// A question the serving process never answers times out as a retry, not as "not empty".
TEST_F(FileInfoTest, AnUnansweredEmptinessQueryIsARetry) {
    // The volume sends through a second channel here, one that gives up after 10000 milliseconds,
    // and this local thread serves it in place of serving_.
    auto serving = ServeThroughChannelTimingOut(10000);
    ASSERT_NE(serving, nullptr);
    auto sender = Send(&status_, directoryObject_, [this](PIRP_CONTEXT IrpContext) {
        return FsSendDirectoryEmptyQuery(IrpContext, directory_, CcbOf(directoryObject_));
    });
    // The request is taken but deliberately never answered, so what ends the sender's wait is the
    // time-out and not a lack of anyone to serve it.
    ASSERT_EQ(serving->WaitCall(), STATUS_SUCCESS);
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(status_, STATUS_RETRY);
    // The volume gets the fixture's channel back before the local serving thread goes out of
    // scope.
    vcb_->Channel = channel_;
}
