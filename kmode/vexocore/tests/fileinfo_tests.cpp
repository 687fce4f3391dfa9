// IRP_MJ_QUERY_INFORMATION as the I/O manager sends it to a volume: each class answered from
// the file's record into a buffer it never writes past, the stale record refreshed from the
// serving process (kind 8) with the resource let go and taken exclusively, or answered fresh
// and not stored when the caller held it shared already, the root's fixed times in the
// machine's time zone, and the classes the serving process answers each time.
#include <algorithm>
#include <cstring>
#include <vector>

#include "transfer_test.h"

namespace {

// Plays both ends of a file-information query: the caller, whose IRP goes through the driver's
// router, and the serving process, whose replies are written by hand. SetUp fills a file's record
// with known values; Query fills buffer_ with a guard pattern and sends the request on a thread of
// its own. If the record is stale, the test takes the request with WaitCall, writes a reply and
// lets it go with StartExchange before it joins the query. The result is read with Answer, and the
// stale bits in FcbState show whether the reply was stored.
constexpr ULONGLONG FileContext = 0x61;
constexpr ULONGLONG HandleContext = 0x62;
constexpr LONGLONG Created = 132000000000000000LL;
// The times lie ten ticks apart, so that one answered from the wrong field shows.
constexpr LONGLONG Accessed = Created + 10;
constexpr LONGLONG Written = Created + 20;
constexpr LONGLONG Changed = Created + 30;
constexpr ULONGLONG OwnFileId = 0x1234;
// 1980-01-01 00:00:00 as a system time.
constexpr LONGLONG DosEpoch = 119600064000000000LL;
// 60 seconds of 10,000,000 ticks, each 100 ns long.
constexpr LONGLONG TicksPerMinute = 600000000LL;
constexpr UCHAR Untouched = 0xCC;

// Holds one file, its directory and the root, each with an open file object, on a mounted volume
// with a serving thread. Tests change the record's fields directly and clear the stale bits that
// would otherwise remain.
class QueryInformationTest : public FileRequestTest {
protected:
    void SetUp() override {
        FileRequestTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so going on without
        // this check would use a volume that may not be there.
        if (HasFatalFailure()) return;
        RunAsSystemThread([&] { MountVolumeRecord(); });
        vcb_->BytesPerSector = vcb_->SectorSize = 512;
        // Without this bit the change time is answered as 0.
        vcb_->VcbState |= VCB_STATE_FLAG_CHANGE_TIMES;
        fileLink_ = CreateFile(VEXO_NTC_FCB, u"\\dir\\a.txt", FileContext, 5000);
        file_ = fileLink_->Fcb;
        file_->Header.AllocationSize.QuadPart = 8192;
        // Kept apart from the header's 8192 so that a test can tell which one is answered: 6144,
        // unless the volume derives the allocation from the size.
        file_->ReportedAllocationSize.QuadPart = 6144;
        file_->CreationTime.QuadPart = Created;
        file_->LastAccessTime.QuadPart = Accessed;
        file_->LastWriteTime.QuadPart = Written;
        file_->ChangeTime.QuadPart = Changed;
        file_->Attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN;
        file_->FileId = OwnFileId;
        file_->LinkCount = 2;
        fileObject_ = Open(file_, fileLink_, HandleContext);
        fileObject_->CurrentByteOffset.QuadPart = 77;
        directoryLink_ = fileLink_->ParentLink;
        // The context a refresh of the file must carry, since the serving process is asked for a
        // name within this directory.
        directoryLink_->Fcb->FileContext = 0x71;
        directoryLink_->Fcb->Attributes = FILE_ATTRIBUTE_DIRECTORY;
        directoryObject_ = Open(directoryLink_->Fcb, directoryLink_, 0x72);
        root_->FileId = FS_ROOT_FILE_ID;
        root_->Attributes = FILE_ATTRIBUTE_DIRECTORY;
        rootObject_ = Open(root_, rootLink_, 0x73);
        serving_->StartExchange();
    }

    // A query as the I/O manager builds it, through the driver's router on the calling thread;
    // without Wait the request may be posted.
    VOID SendQuery(SENT_IRP* Sent, PFILE_OBJECT FileObject, FILE_INFORMATION_CLASS Class, PVOID Buffer, ULONG Length,
                   BOOLEAN Wait = TRUE) {
        PIRP irp = BuildIrp(Sent, volume_, IRP_MJ_QUERY_INFORMATION, FileObject);
        // The request's system buffer is the test's own, so a write past Length shows in the guard
        // bytes.
        irp->AssociatedIrp.SystemBuffer = Buffer;
        // Without IRP_SYNCHRONOUS_API the request may not block the calling thread, so one that
        // has to ask the serving process is posted.
        irp->Flags = Wait ? IRP_SYNCHRONOUS_API : 0;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        stack->Parameters.QueryFile.Length = Length;
        stack->Parameters.QueryFile.FileInformationClass = Class;
        // Kept apart from the final status: a posted request has STATUS_PENDING here and its
        // result in IoStatus.
        Sent->Returned = DriverDispatchRouter(volume_, irp);
    }

    // The query on a thread of its own, for answers the serving process must give.
    std::unique_ptr<TRANSFER> Query(PFILE_OBJECT FileObject, FILE_INFORMATION_CLASS Class, ULONG Length,
                                    BOOLEAN Wait = TRUE) {
        // 16 guard bytes follow the Length the driver is told. Queries made through here share
        // buffer_, so one must be joined before the next is started.
        buffer_.assign(Length + 16, Untouched);
        return std::make_unique<TRANSFER>([=, this](SENT_IRP* Sent) {
            SendQuery(Sent, FileObject, Class, buffer_.data(), Length, Wait);
            WaitFor(Sent);
        });
    }

    // A query the record answers alone.
    IO_STATUS_BLOCK QueryNow(PFILE_OBJECT FileObject, FILE_INFORMATION_CLASS Class, ULONG Length) {
        // Nothing here replies for the serving process, so this suits queries that are answered or
        // refused without asking it.
        auto query = Query(FileObject, Class, Length);
        return query->Join();
    }

    template <typename RECORD>
    RECORD Answer() const {
        RECORD record = {};
        // Copies no more than the buffer has and leaves the rest of the record zero. The 16 guard
        // bytes count as part of the buffer, so fields past the answered length can hold
        // Untouched: look just at those the answer covers.
        std::memcpy(&record, buffer_.data(), std::min(sizeof(record), buffer_.size()));
        return record;
    }

    // Answers the kind-8 request the serving thread holds with Info.
    VOID AnswerInformation(const UMCB_FILE_INFORMATION& Info, ULONG Error = 0) {
        // Data and status must be in place before StartExchange, which hands the reply over. Error
        // is a Win32 code: 5 reaches the query as STATUS_ACCESS_DENIED.
        std::memcpy(serving_->ParameterData(0), &Info, sizeof(Info));
        serving_->Block->ReplyStatus = Error;
        serving_->StartExchange();
    }

    // No thread holds the file's resource: another takes it exclusively at once.
    VOID ExpectRecordFree() {
        // Tries from a thread of its own, because an ERESOURCE lets its exclusive owner acquire it
        // again, which would hide a hold left by the caller.
        RunAsSystemThread([&] {
            KeEnterCriticalRegion();
            EXPECT_TRUE(ExAcquireResourceExclusiveLite(file_->Header.Resource, FALSE)) << "the record is left held";
            ExReleaseResourceLite(file_->Header.Resource);
            KeLeaveCriticalRegion();
        });
    }

    // Differs from the record SetUp makes in everything but the size, so that stored and answered
    // values can be told from the old ones.
    UMCB_FILE_INFORMATION Fresh() const {
        UMCB_FILE_INFORMATION info = {};
        info.CreationTime = Created + 1000;
        info.LastAccessTime = Created + 1001;
        info.LastWriteTime = Created + 1002;
        info.ChangeTime = 0;
        info.EndOfFile = 5000;
        info.AllocationSize = 12288;
        info.FileId = 0x5555;
        info.FileAttributes = FILE_ATTRIBUTE_READONLY;
        info.NumberOfLinks = 1;
        return info;
    }

    PLINK_OBJECT fileLink_ = nullptr;
    PFCB file_ = nullptr;
    PFILE_OBJECT fileObject_ = nullptr;
    PLINK_OBJECT directoryLink_ = nullptr;
    PFILE_OBJECT directoryObject_ = nullptr;
    PFILE_OBJECT rootObject_ = nullptr;
    std::vector<UCHAR> buffer_;
};

struct CLASS_CASE {
    const char* Name;
    FILE_INFORMATION_CLASS Class;
    NTSTATUS Status;
    // Bytes the answer counts, which is also where the untouched part of the buffer must begin.
    ULONG Information;
};

// Answers with a name add it to a fixed part: the path is 10 characters, 20 bytes, after a 4-byte
// length, so All is 96 + 4 + 20 = 120. The hard-link answer is an 8-byte header, 20 bytes of entry
// and the 10 bytes of the file's own name, 38 in total. Refused classes expect 0 and a wholly
// untouched buffer.
const CLASS_CASE ClassCases[] = {
    {"Basic", FileBasicInformation, STATUS_SUCCESS, 40},
    {"Standard", FileStandardInformation, STATUS_SUCCESS, 24},
    {"Internal", FileInternalInformation, STATUS_SUCCESS, 8},
    {"Ea", FileEaInformation, STATUS_SUCCESS, 4},
    {"Name", FileNameInformation, STATUS_SUCCESS, 4 + 20},  // "\dir\a.txt"
    {"Position", FilePositionInformation, STATUS_SUCCESS, 8},
    {"All", FileAllInformation, STATUS_SUCCESS, 96 + 4 + 20},
    {"NetworkOpen", FileNetworkOpenInformation, STATUS_SUCCESS, 56},
    {"AttributeTag", FileAttributeTagInformation, STATUS_SUCCESS, 8},
    {"HardLinkOfItsOwnName", FileHardLinkInformation, STATUS_SUCCESS, 28 + 10},
    {"NetworkPhysicalName", FileNetworkPhysicalNameInformation, STATUS_SUCCESS, 4},
    {"AlternateNameWithoutShortNames", FileAlternateNameInformation, STATUS_NOT_SUPPORTED, 0},
    {"Compression", FileCompressionInformation, STATUS_INVALID_PARAMETER, 0},
    {"DirectoryListing", FileDirectoryInformation, STATUS_INVALID_PARAMETER, 0},
    {"AccessIsTheIoManagers", FileAccessInformation, STATUS_INVALID_PARAMETER, 0},
    {"Unknown", (FILE_INFORMATION_CLASS)75, STATUS_INVALID_PARAMETER, 0},
};

class QueryClassTest : public QueryInformationTest, public ::testing::WithParamInterface<CLASS_CASE> {};

// What each class of a file answers with room to spare, and that nothing past the answer is
// written.
TEST_P(QueryClassTest, EachClassAnswersItsRecordAndNoMore) {
    const CLASS_CASE& c = GetParam();
    // 200 is more than the longest answer, 120, so no class overflows here.
    IO_STATUS_BLOCK done = QueryNow(fileObject_, c.Class, 200);
    EXPECT_EQ(done.Status, c.Status);
    EXPECT_EQ(done.Information, c.Information);
    for (size_t i = c.Information; i < buffer_.size(); i++) ASSERT_EQ(buffer_[i], Untouched) << "byte " << i;
    EXPECT_EQ(serving_->WaitCall(20), STATUS_TIMEOUT) << "a fresh record asks nothing";
}

INSTANTIATE_TEST_SUITE_P(Classes, QueryClassTest, ::testing::ValuesIn(ClassCases),
                         [](const ::testing::TestParamInfo<CLASS_CASE>& info) { return std::string(info.param.Name); });

TEST_F(QueryInformationTest, AllInformationIsTheRecordsByteForByte) {
    IO_STATUS_BLOCK done = QueryNow(fileObject_, FileAllInformation, 200);
    ASSERT_EQ(done.Status, STATUS_SUCCESS);
    // The buffer starts out filled with 0xCC, so the zeros expected between the fields, such as
    // the padding at 36 and the access field at 76, have to be written by the driver.
    std::vector<UCHAR> expected(120, 0);
    // Copies as many bytes as the type of Value has, which is why the calls below cast.
    auto put = [&](ULONG Offset, auto Value) { std::memcpy(expected.data() + Offset, &Value, sizeof(Value)); };
    put(0, Created);
    put(8, Accessed);
    put(16, Written);
    put(24, Changed);
    put(32, (ULONG)(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN));
    put(40, (LONGLONG)6144);  // the allocation the serving process reported
    put(48, (LONGLONG)5000);
    put(56, (ULONG)2);  // links; not delete pending, not a directory
    put(64, (LONGLONG)OwnFileId);
    put(72, (ULONG)0);      // EA size; access at 76 left to the I/O manager
    put(80, (LONGLONG)77);  // position; mode and alignment at 88 and 92 left too
    put(96, (ULONG)20);
    std::memcpy(expected.data() + 100, u"\\dir\\a.txt", 20);
    EXPECT_EQ(std::vector<UCHAR>(buffer_.begin(), buffer_.begin() + 120), expected);
}

struct SHORT_CASE {
    const char* Name;
    FILE_INFORMATION_CLASS Class;
    ULONG Length;
};

// The lengths cut at telling places: 100 ends All right after the name's length, 50 ends it inside
// the standard part's second field, and 0 leaves room for nothing yet must still overflow.
const SHORT_CASE ShortCases[] = {
    {"BasicInTen", FileBasicInformation, 10},
    {"StandardInThree", FileStandardInformation, 3},
    {"NetworkOpenInForty", FileNetworkOpenInformation, 40},
    {"AllWithoutTheName", FileAllInformation, 100},
    {"AllCutInTheStandardPart", FileAllInformation, 50},
    {"NameInTen", FileNameInformation, 10},
    {"InternalInNone", FileInternalInformation, 0},
};

class ShortBufferTest : public QueryInformationTest, public ::testing::WithParamInterface<SHORT_CASE> {};

// A kernel caller meets no minimum length: what fits is written, the answer overflows and
// counts the whole buffer, and nothing past it is touched.
TEST_P(ShortBufferTest, WhatFitsIsWrittenAndNothingPastTheBuffer) {
    const SHORT_CASE& c = GetParam();
    // The full answer is the yardstick for the cut one. Its first bytes are copied out before the
    // second query refills buffer_.
    IO_STATUS_BLOCK whole = QueryNow(fileObject_, c.Class, 200);
    ASSERT_EQ(whole.Status, STATUS_SUCCESS);
    std::vector<UCHAR> full(buffer_.begin(), buffer_.begin() + c.Length);
    IO_STATUS_BLOCK done = QueryNow(fileObject_, c.Class, c.Length);
    EXPECT_EQ(done.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(done.Information, c.Length);
    EXPECT_EQ(std::vector<UCHAR>(buffer_.begin(), buffer_.begin() + c.Length), full);
    for (size_t i = c.Length; i < buffer_.size(); i++) ASSERT_EQ(buffer_[i], Untouched) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Buffers, ShortBufferTest, ::testing::ValuesIn(ShortCases),
                         [](const ::testing::TestParamInfo<SHORT_CASE>& info) { return std::string(info.param.Name); });

// Ten bytes hold the 4-byte length and three characters. The length still says 20, so a caller can
// see how much room the name needs.
TEST_F(QueryInformationTest, ANameCutShortKeepsItsWholeLength) {
    IO_STATUS_BLOCK done = QueryNow(fileObject_, FileNameInformation, 10);
    EXPECT_EQ(done.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(done.Information, 10u);
    auto name = Answer<ULONG>();
    EXPECT_EQ(name, 20u);
    EXPECT_EQ(Text(buffer_.data() + 4, 6), u"\\di");
}

TEST_F(QueryInformationTest, OnlyFilesAndDirectoriesAreServed) {
    PFILE_OBJECT volumeObject = CreateFileObject(vcb_);
    EXPECT_EQ(QueryNow(volumeObject, FileBasicInformation, 40).Status, STATUS_INVALID_PARAMETER);
    IO_STATUS_BLOCK directory = QueryNow(directoryObject_, FileStandardInformation, 24);
    EXPECT_EQ(directory.Status, STATUS_SUCCESS);
    auto standard = Answer<FILE_STANDARD_INFORMATION>();
    EXPECT_TRUE(standard.Directory);
    EXPECT_EQ(standard.EndOfFile.QuadPart, 0);
    EXPECT_EQ(standard.AllocationSize.QuadPart, 0);
}

// A volume that keeps no change time answers none; nothing set makes FILE_ATTRIBUTE_NORMAL, a
// temporary file says so.
TEST_F(QueryInformationTest, TimesAndAttributesFollowTheVolumeAndTheOpen) {
    vcb_->VcbState &= ~VCB_STATE_FLAG_CHANGE_TIMES;
    file_->Attributes = 0;
    ASSERT_EQ(QueryNow(fileObject_, FileBasicInformation, 40).Status, STATUS_SUCCESS);
    EXPECT_EQ(Answer<FILE_BASIC_INFORMATION>().ChangeTime.QuadPart, 0);
    EXPECT_EQ(Answer<FILE_BASIC_INFORMATION>().FileAttributes, (ULONG)FILE_ATTRIBUTE_NORMAL);
    // The temporary mark lives in FcbState, not in Attributes, and is merged into the answer; with
    // it set, FILE_ATTRIBUTE_NORMAL no longer appears.
    file_->FcbState |= FCB_STATE_TEMPORARY;
    ASSERT_EQ(QueryNow(fileObject_, FileAttributeTagInformation, 8).Status, STATUS_SUCCESS);
    EXPECT_EQ(Answer<FILE_ATTRIBUTE_TAG_INFORMATION>().FileAttributes, (ULONG)FILE_ATTRIBUTE_TEMPORARY);
    file_->FcbState &= ~FCB_STATE_TEMPORARY;
}

// The allocation a volume derives from the size is rounded to its unit, and goes past 4 GiB.
TEST_F(QueryInformationTest, AnAllocationThatFollowsTheSizeIsRoundedToTheUnit) {
    vcb_->VcbOptions |= VCB_OPTION_ALLOCATION_FOLLOWS_SIZE;
    file_->Header.FileSize.QuadPart = 5LL * 1024 * 1024 * 1024 + 1;
    file_->Header.AllocationSize = file_->Header.FileSize;
    ASSERT_EQ(QueryNow(fileObject_, FileStandardInformation, 24).Status, STATUS_SUCCESS);
    auto standard = Answer<FILE_STANDARD_INFORMATION>();
    // One byte over 5 GiB goes up to the next multiple of the 512 set in SetUp, while the end of
    // file stays exact.
    EXPECT_EQ(standard.AllocationSize.QuadPart, 5LL * 1024 * 1024 * 1024 + 512);
    EXPECT_EQ(standard.EndOfFile.QuadPart, 5LL * 1024 * 1024 * 1024 + 1);
}

// A named stream answers its file's times, attributes and id; a directory's stream is not a
// directory.
TEST_F(QueryInformationTest, ANamedStreamAnswersItsFilesAttributes) {
    PLINK_OBJECT stream = nullptr;
    RunAsSystemThread([&] { stream = AddRecord(directoryLink_, u":s", VEXO_NTC_FCB, 3); });
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(stream->Fcb->FcbState & FCB_STATE_NAMED_STREAM);
    // Given to the directory, not to the stream. The stream must answer FILE_ATTRIBUTE_SYSTEM from
    // here with the directory bit taken out.
    directoryLink_->Fcb->Attributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM;
    directoryLink_->Fcb->FileId = 0x4444;
    PFILE_OBJECT streamObject = Open(stream->Fcb, stream, 0x81);
    ASSERT_EQ(QueryNow(streamObject, FileAttributeTagInformation, 8).Status, STATUS_SUCCESS);
    EXPECT_EQ(Answer<FILE_ATTRIBUTE_TAG_INFORMATION>().FileAttributes, (ULONG)FILE_ATTRIBUTE_SYSTEM);
    ASSERT_EQ(QueryNow(streamObject, FileInternalInformation, 8).Status, STATUS_SUCCESS);
    EXPECT_EQ(Answer<FILE_INTERNAL_INFORMATION>().IndexNumber.QuadPart, 0x4444);
    // Refused as an invalid class for a stream, unlike the plain file, which gets
    // STATUS_NOT_SUPPORTED on a volume without short names.
    EXPECT_EQ(QueryNow(streamObject, FileAlternateNameInformation, 100).Status, STATUS_INVALID_PARAMETER);
}

struct LINK_CASE {
    const char* Name;
    ULONG Length;
    NTSTATUS Status;
    ULONG Information;
    ULONG Entries;
};

// An entry is written whole or not at all: at 37, one byte under the 38 needed, the answer is the
// 8-byte header, the same as at 8.
const LINK_CASE LinkCases[] = {
    {"BelowTheHeader", 4, STATUS_INFO_LENGTH_MISMATCH, 0, 0},
    {"HeaderAlone", 8, STATUS_BUFFER_OVERFLOW, 8, 0},
    {"OneByteShort", 37, STATUS_BUFFER_OVERFLOW, 8, 0},
    {"Whole", 38, STATUS_SUCCESS, 38, 1},
};

class OwnLinkTest : public QueryInformationTest, public ::testing::WithParamInterface<LINK_CASE> {};

// Without hard links on the volume the file's one name is its link list.
TEST_P(OwnLinkTest, TheFilesOwnNameIsItsOneLink) {
    const LINK_CASE& c = GetParam();
    IO_STATUS_BLOCK done = QueryNow(fileObject_, FileHardLinkInformation, c.Length);
    EXPECT_EQ(done.Status, c.Status);
    EXPECT_EQ(done.Information, c.Information);
    // STATUS_INFO_LENGTH_MISMATCH answers no bytes, so there is no header to look at.
    if (c.Information == 0) return;
    auto links = Answer<FILE_LINKS_INFORMATION>();
    // The full need is told even when no entry fits, so that the caller can come back with 38
    // bytes.
    EXPECT_EQ(links.BytesNeeded, 38u);
    EXPECT_EQ(links.EntriesReturned, c.Entries);
    if (c.Entries == 0) return;
    EXPECT_EQ(links.Entry.NextEntryOffset, 0u);
    EXPECT_EQ(links.Entry.ParentFileId, (LONGLONG)directoryLink_->Fcb->FileId);
    // Counted in characters, while the text check below takes the same name as 10 bytes.
    EXPECT_EQ(links.Entry.FileNameLength, 5u);
    EXPECT_EQ(Text(buffer_.data() + 28, 10), u"a.txt");
}

INSTANTIATE_TEST_SUITE_P(Links, OwnLinkTest, ::testing::ValuesIn(LinkCases),
                         [](const ::testing::TestParamInfo<LINK_CASE>& info) { return std::string(info.param.Name); });

// With hard links the serving process lists them into the caller's buffer (kind 21).
TEST_F(QueryInformationTest, HardLinksComeFromTheServingProcess) {
    vcb_->VcbOptions |= VCB_OPTION_HARD_LINKS;
    auto query = Query(fileObject_, FileHardLinkInformation, 8);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(serving_->Request().Kind, UMCB_REQ_ENUMERATE_HARD_LINKS);
    ULONG answer[2] = {60, 0};  // more needed than the buffer holds
    std::memcpy(serving_->ParameterData(0), answer, sizeof(answer));
    // The reply's two ULONGs fill the caller's 8 bytes; the 60 bytes it says are needed turn the
    // answer into STATUS_BUFFER_OVERFLOW.
    serving_->Request().Parameters[0].Length = 8;
    serving_->StartExchange();
    IO_STATUS_BLOCK done = query->Join();
    EXPECT_EQ(done.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(done.Information, 8u);
    EXPECT_EQ(Answer<FILE_LINKS_INFORMATION>().BytesNeeded, 60u);
}

class RootTimeTest : public QueryInformationTest, public ::testing::WithParamInterface<LONG> {
protected:
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.TimeZoneBias = GetParam();
        return config;
    }
};

// The root's times are 1980-01-01 00:00:00 on the machine's clock face, whatever its zone.
TEST_P(RootTimeTest, TheRootIsFromNewYear1980LocalTime) {
    // The bias is the minutes to add to local time to get UTC: with -60 the root's times are 23:00
    // UTC on 31 December 1979, with 300 they are 05:00 UTC on 1 January 1980.
    LONGLONG expected = DosEpoch + GetParam() * TicksPerMinute;
    ASSERT_EQ(QueryNow(rootObject_, FileBasicInformation, 40).Status, STATUS_SUCCESS);
    auto basic = Answer<FILE_BASIC_INFORMATION>();
    EXPECT_EQ(basic.CreationTime.QuadPart, expected);
    EXPECT_EQ(basic.LastAccessTime.QuadPart, expected);
    EXPECT_EQ(basic.LastWriteTime.QuadPart, expected);
    EXPECT_EQ(basic.FileAttributes, (ULONG)FILE_ATTRIBUTE_DIRECTORY);
    ASSERT_EQ(QueryNow(rootObject_, FileNetworkOpenInformation, 56).Status, STATUS_SUCCESS);
    EXPECT_EQ(Answer<FILE_NETWORK_OPEN_INFORMATION>().CreationTime.QuadPart, expected);
    // Stale bits that make a file's query ask the serving process must have no effect on the root,
    // whose id and times are fixed.
    root_->FcbState |= FCB_STATE_STALE_FILE_ID | FCB_STATE_STALE_TIMES;
    ASSERT_EQ(QueryNow(rootObject_, FileInternalInformation, 8).Status, STATUS_SUCCESS);
    EXPECT_EQ((ULONGLONG)Answer<FILE_INTERNAL_INFORMATION>().IndexNumber.QuadPart, FS_ROOT_FILE_ID);
    EXPECT_EQ(serving_->WaitCall(20), STATUS_TIMEOUT) << "the root is never asked for";
    root_->FcbState &= ~FCB_STATE_STALE_INFORMATION;
}

INSTANTIATE_TEST_SUITE_P(Zones, RootTimeTest, ::testing::Values(0, -60, 300),
                         [](const ::testing::TestParamInfo<LONG>& info) {
                             // Test names may not hold a minus sign, so the sign becomes a word:
                             // -60 gives Bias60East, 300 gives Bias300West and 0 gives Bias0West.
                             return "Bias" + std::to_string(info.param < 0 ? -info.param : info.param) +
                                    (info.param < 0 ? "East" : "West");
                         });

// A stale record is asked for under its name in its directory and stored; the change time 0
// becomes the last write, and the archive bit stays the record's while only the times were
// stale.
TEST_F(QueryInformationTest, AStaleRecordIsRefreshedAndStored) {
    file_->FcbState |= FCB_STATE_STALE_TIMES;
    auto query = Query(fileObject_, FileBasicInformation, 40);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    const UMCB_REQUEST_RECORD& request = serving_->Request();
    EXPECT_EQ(request.Kind, UMCB_REQ_GET_FILE_INFO);
    EXPECT_EQ(request.FileContext, 0x71u) << "the directory's";
    EXPECT_EQ(Text(serving_->ParameterData(1), 10), u"a.txt");
    EXPECT_EQ(Text(serving_->ParameterData(2), 8), u"\\dir");
    // The record is held exclusively while the serving process answers.
    PERESOURCE resource = file_->Header.Resource;
    RunAsSystemThread([&] {
        KeEnterCriticalRegion();
        // A shared try from another thread would succeed if the query held the resource shared, so
        // its refusal proves the hold is exclusive.
        EXPECT_FALSE(ExAcquireResourceSharedLite(resource, FALSE));
        KeLeaveCriticalRegion();
    });
    AnswerInformation(Fresh());
    IO_STATUS_BLOCK done = query->Join();
    ASSERT_EQ(done.Status, STATUS_SUCCESS);
    auto basic = Answer<FILE_BASIC_INFORMATION>();
    EXPECT_EQ(basic.CreationTime.QuadPart, Created + 1000);
    EXPECT_EQ(basic.ChangeTime.QuadPart, Created + 1002);
    // READONLY comes from the reply and ARCHIVE from the old record. The old HIDDEN bit is gone,
    // so the other attributes are replaced, not merged.
    EXPECT_EQ(basic.FileAttributes, (ULONG)(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(file_->CreationTime.QuadPart, Created + 1000);
    // Just the times were marked stale, yet the file id and the allocation of the reply are stored
    // as well.
    EXPECT_EQ(file_->FileId, 0x5555u);
    EXPECT_EQ(file_->ReportedAllocationSize.QuadPart, 12288);
    EXPECT_EQ(file_->FcbState & FCB_STATE_STALE_INFORMATION, 0u);
    ExpectRecordFree();
    EXPECT_EQ(QueryNow(fileObject_, FileBasicInformation, 40).Status, STATUS_SUCCESS);
    EXPECT_EQ(serving_->WaitCall(20), STATUS_TIMEOUT) << "a refreshed record is not asked for again";
}

// A caller that holds the record shared already gets fresh values, which are not stored: the
// resource cannot be converted up under it.
TEST_F(QueryInformationTest, ARecordHeldSharedBeforeIsAnsweredFreshNotStored) {
    file_->FcbState |= FCB_STATE_STALE_TIMES | FCB_STATE_STALE_ATTRIBUTES;
    SENT_IRP sent = {};
    std::function<void()> body = [&] {
        KeEnterCriticalRegion();
        // The query is sent on the thread that holds the resource shared. Waiting there for
        // exclusive access would mean waiting for its own hold to go away, a deadlock, hence the
        // answer without storing.
        ExAcquireResourceSharedLite(file_->Header.Resource, TRUE);
        buffer_.assign(56, Untouched);
        SendQuery(&sent, fileObject_, FileNetworkOpenInformation, buffer_.data(), 56);
        WaitFor(&sent);
        ExReleaseResourceLite(file_->Header.Resource);
        KeLeaveCriticalRegion();
    };
    // The thread is given the address of body, which captures sent by reference, so both must live
    // until Join.
    PETHREAD thread = StartThread(&body);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    AnswerInformation(Fresh());
    Join(thread);
    ASSERT_EQ(sent.IoStatus.Status, STATUS_SUCCESS);
    auto open = Answer<FILE_NETWORK_OPEN_INFORMATION>();
    EXPECT_EQ(open.LastWriteTime.QuadPart, Created + 1002);
    EXPECT_EQ(open.FileAttributes, (ULONG)FILE_ATTRIBUTE_READONLY) << "stale attributes keep no archive bit";
    EXPECT_EQ(file_->LastWriteTime.QuadPart, Written) << "the record is as it was";
    EXPECT_EQ(file_->FcbState & (FCB_STATE_STALE_TIMES | FCB_STATE_STALE_ATTRIBUTES),
              (ULONG)(FCB_STATE_STALE_TIMES | FCB_STATE_STALE_ATTRIBUTES));
    file_->FcbState &= ~FCB_STATE_STALE_INFORMATION;
}

// A refused refresh is the query's answer, the record stays stale and nothing stays held.
TEST_F(QueryInformationTest, ARefusedRefreshFailsTheQuery) {
    file_->FcbState |= FCB_STATE_STALE_FILE_ID;
    auto query = Query(fileObject_, FileInternalInformation, 8);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    AnswerInformation(Fresh(), 5);  // ERROR_ACCESS_DENIED
    EXPECT_EQ(query->Join().Status, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(file_->FcbState & FCB_STATE_STALE_FILE_ID);
    // The reply carried 0x5555 along with the error; the record must not take it.
    EXPECT_EQ(file_->FileId, OwnFileId);
    ExpectRecordFree();
    file_->FcbState &= ~FCB_STATE_STALE_INFORMATION;
}

// Queries that all found the record stale queue for it exclusively; the first refreshes it,
// and the others find it fresh once they hold it and ask nothing more.
TEST_F(QueryInformationTest, ConcurrentQueriesOfAStaleRecordAskOnce) {
    constexpr int Queries = 6;
    file_->FcbState |= FCB_STATE_STALE_TIMES | FCB_STATE_STALE_ATTRIBUTES;
    // Each thread needs a result of its own, since buffer_ is shared.
    struct QUERY_THREAD {
        SENT_IRP Sent = {};
        FILE_BASIC_INFORMATION Basic = {};
    } queries[Queries];
    std::vector<std::unique_ptr<TRANSFER>> threads;
    for (QUERY_THREAD& query : queries) {
        // The SENT_IRP that TRANSFER passes in is left unused; each query sends with its own,
        // which the test reads after the join.
        threads.push_back(std::make_unique<TRANSFER>([&, this](SENT_IRP*) {
            SendQuery(&query.Sent, fileObject_, FileBasicInformation, &query.Basic, sizeof(query.Basic));
            WaitFor(&query.Sent);
        }));
    }
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(serving_->Request().Kind, UMCB_REQ_GET_FILE_INFO);
    // This single reply has to serve all six queries, because the loop below joins them without
    // answering anything more.
    AnswerInformation(Fresh());
    for (auto& thread : threads) thread->Join();
    EXPECT_EQ(serving_->WaitCall(100), STATUS_TIMEOUT) << "a second refresh";
    for (QUERY_THREAD& query : queries) {
        EXPECT_EQ(query.Sent.IoStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(query.Basic.CreationTime.QuadPart, Created + 1000) << "every query answers the fresh record";
    }
    EXPECT_EQ(file_->FcbState & FCB_STATE_STALE_INFORMATION, 0u);
}

// A refresh the serving process never answers ends with the channel's time-out: the query
// fails with STATUS_RETRY, the record stays stale and nothing stays held.
TEST_F(QueryInformationTest, AnUnansweredRefreshTimesOut) {
    // The volume is served through another channel from here on, which is why channel_ is put back
    // at the end.
    auto serving = ServeThroughChannelTimingOut(10000);
    ASSERT_NE(serving, nullptr);
    file_->FcbState |= FCB_STATE_STALE_TIMES;
    auto query = Query(fileObject_, FileNetworkOpenInformation, 56);
    ASSERT_EQ(serving->WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(query->Join().Status, STATUS_RETRY);
    EXPECT_TRUE(file_->FcbState & FCB_STATE_STALE_TIMES);
    ExpectRecordFree();
    file_->FcbState &= ~FCB_STATE_STALE_INFORMATION;
    vcb_->Channel = channel_;
}

// An asynchronous query that must ask is posted, and completes on the volume's worker.
TEST_F(QueryInformationTest, AnAsynchronousRefreshIsPosted) {
    file_->FcbState |= FCB_STATE_STALE_ALLOCATION;
    SENT_IRP sent = {};
    buffer_.assign(24, Untouched);
    // The request can outlast the thread that sends it, so sent and buffer_ belong to the test and
    // not to that thread.
    RunAsSystemThread([&] { SendQuery(&sent, fileObject_, FileStandardInformation, buffer_.data(), 24, FALSE); });
    EXPECT_EQ(sent.Returned, STATUS_PENDING);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    AnswerInformation(Fresh());
    RunAsSystemThread([&] { WaitFor(&sent); });
    EXPECT_EQ(sent.IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(Answer<FILE_STANDARD_INFORMATION>().AllocationSize.QuadPart, 12288);
}

class ShortNameTest : public QueryInformationTest {
protected:
    void SetUp() override {
        QueryInformationTest::SetUp();
        // With this bit the serving process is asked for the short name; without it the class
        // table expects STATUS_NOT_SUPPORTED.
        vcb_->VcbState |= VCB_STATE_FLAG_MOUNT_0010;
    }
    VOID AnswerShortName(const std::u16string& Name) {
        UMCB_FILE_INFORMATION info = Fresh();
        std::memcpy(serving_->ParameterData(0), &info, sizeof(info));
        std::memcpy(serving_->ParameterData(3), Name.data(), Name.size() * 2);
        USHORT length = (USHORT)(Name.size() * 2);
        // In the reply the first two bytes of FileContext carry the name's length in bytes, 14 for
        // a name of seven characters.
        std::memcpy(&serving_->Request().FileContext, &length, sizeof(length));
        serving_->Request().Parameters[3].Length = length;
        serving_->StartExchange();
    }
};

TEST_F(ShortNameTest, TheShortNameIsAskedEachTime) {
    file_->FcbState |= FCB_STATE_STALE_TIMES;
    auto query = Query(fileObject_, FileAlternateNameInformation, 100);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(serving_->Request().Kind, UMCB_REQ_GET_FILE_INFO);
    ASSERT_EQ(serving_->Request().ParameterCount, 4u);
    // Room for 12 characters, the longest 8.3 name with its dot.
    EXPECT_EQ(serving_->Request().Parameters[3].Length, 24u);
    AnswerShortName(u"A~1.TXT");
    IO_STATUS_BLOCK done = query->Join();
    EXPECT_EQ(done.Status, STATUS_SUCCESS);
    EXPECT_EQ(done.Information, 4u + 14);
    EXPECT_EQ(Answer<ULONG>(), 14u);
    EXPECT_EQ(Text(buffer_.data() + 4, 14), u"A~1.TXT");
    EXPECT_EQ(file_->CreationTime.QuadPart, Created + 1000) << "the stale times came with it";
    EXPECT_EQ(file_->FcbState & FCB_STATE_STALE_TIMES, 0u);
}

TEST_F(ShortNameTest, NoShortNameIsNotFoundAndACutOneOverflows) {
    // The record is fresh here and both queries still reach the serving process, so the short name
    // is not answered from the record. An empty name gives length 0, which is answered as not
    // found.
    auto none = Query(fileObject_, FileAlternateNameInformation, 100);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    AnswerShortName(u"");
    EXPECT_EQ(none->Join().Status, STATUS_OBJECT_NAME_NOT_FOUND);
    // 8 bytes hold the length and two characters. The length answered is still the full 14, and
    // byte 8, the first guard byte, stays as it was.
    auto cut = Query(fileObject_, FileAlternateNameInformation, 8);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    AnswerShortName(u"A~1.TXT");
    IO_STATUS_BLOCK done = cut->Join();
    EXPECT_EQ(done.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(done.Information, 8u);
    EXPECT_EQ(Answer<ULONG>(), 14u);
    EXPECT_EQ(buffer_[8], Untouched);
}

}  // namespace
