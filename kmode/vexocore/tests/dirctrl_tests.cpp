// Directory control on a volume: listings sent by a kernel caller through the I/O manager to
// the volume, answered by a serving thread that writes entries into the caller's buffer as
// kind 5 asks, and checked by the driver before the caller sees them; change notification
// waiting on the volume's notify list.
#include <platform/fault.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "directory_watch.h"
#include "transfer_test.h"

namespace {

// Sends directory queries and change notifications to the volume and plays the serving process on
// the test's own thread. A test builds an answer with Listing, sends a query through the fixture's
// Query, waits for the request to arrive, inspects it, answers, and only then joins the query to
// read its status and the caller's buffer. The fixture holds one buffer and one pattern string, so
// one query is under way at a time. An exchange must be started before a request can arrive; SetUp
// starts the first and Answer the next.
constexpr ULONG DirectoryContext = 0x71;
constexpr ULONG DirectoryHandle = 0x72;
constexpr ULONG ListingLength = 1024;

// One entry as the serving process writes it, in any class: the fixed part zeroed but for
// the chain, the name length and what Fill sets.
struct WRITTEN {
    // Goes into the answer at its full length whatever NameLength says, so a test can make the
    // stated length disagree with the bytes that follow it.
    std::u16string Name;
    LONGLONG EndOfFile = 0;
    LONGLONG AllocationSize = 0;
    LONGLONG LastWriteTime = 0;
    LONGLONG ChangeTime = 0;
    ULONGLONG FileId = 0;
    ULONG Attributes = FILE_ATTRIBUTE_ARCHIVE;
    ULONG NameLength = MAXULONG;  // the name's own length unless set
    // MAXULONG stands for unset because 0 is a value a test may want: it ends the chain.
    ULONG Next = MAXULONG;        // the entry's own size unless set; 0 on the last
};

// The offset of the name is where the fixed part ends, which is not always sizeof or a multiple of
// 8: 64 for FileDirectoryInformation, 94 for FileBothDirectoryInformation, 12 for
// FileNamesInformation, 104 for FileIdBothDirectoryInformation. Any class not named here gets the
// 80 of FileIdFullDirectoryInformation, so a new class needs its own case.
ULONG FixedSize(FILE_INFORMATION_CLASS Class) {
    switch (Class) {
    case FileDirectoryInformation: return FIELD_OFFSET(FILE_DIRECTORY_INFORMATION, FileName);
    case FileBothDirectoryInformation: return FIELD_OFFSET(FILE_BOTH_DIR_INFORMATION, FileName);
    case FileNamesInformation: return FIELD_OFFSET(FILE_NAMES_INFORMATION, FileName);
    case FileIdBothDirectoryInformation: return FIELD_OFFSET(FILE_ID_BOTH_DIR_INFORMATION, FileName);
    default: return FIELD_OFFSET(FILE_ID_FULL_DIR_INFORMATION, FileName);
    }
}

// Rounds up to the next multiple of 8, the alignment entries need for their 64-bit fields: 98
// becomes 104, and 96 stays 96.
ULONG Rounded(ULONG Size) { return (Size + 7) & ~7u; }

// The entries one after the other; the answer's length ends at the last name.
std::vector<UCHAR> Listing(FILE_INFORMATION_CLASS Class, const std::vector<WRITTEN>& Entries) {
    std::vector<UCHAR> listing;
    ULONG fixed = FixedSize(Class);
    for (size_t i = 0; i < Entries.size(); i++) {
        const WRITTEN& each = Entries[i];
        // Starts on a multiple of 8, since every entry before this one was added at its rounded
        // size.
        ULONG at = (ULONG)listing.size();
        ULONG nameBytes = (ULONG)(each.Name.size() * sizeof(WCHAR));
        listing.resize(at + Rounded(fixed + nameBytes), 0);
        PUCHAR entry = listing.data() + at;
        // A Next set by the test wins even on the last entry. Otherwise the last gets 0 and the
        // others their own rounded size: in FileBothDirectoryInformation the name "a" gives 94 + 2
        // = 96.
        ULONG next = each.Next != MAXULONG ? each.Next : i + 1 == Entries.size() ? 0 : Rounded(fixed + nameBytes);
        ULONG nameLength = each.NameLength != MAXULONG ? each.NameLength : nameBytes;
        RtlCopyMemory(entry, &next, 4);
        if (Class == FileNamesInformation) {
            RtlCopyMemory(entry + FIELD_OFFSET(FILE_NAMES_INFORMATION, FileNameLength), &nameLength, 4);
        } else {
            // The classes other than FileNamesInformation share the layout of
            // FILE_DIRECTORY_INFORMATION up to the name length, so one cast serves them all. Only
            // the file id and the name lie at offsets of their own.
            auto details = (PFILE_DIRECTORY_INFORMATION)entry;
            details->EndOfFile.QuadPart = each.EndOfFile;
            details->AllocationSize.QuadPart = each.AllocationSize;
            details->LastWriteTime.QuadPart = each.LastWriteTime;
            details->ChangeTime.QuadPart = each.ChangeTime;
            details->FileAttributes = each.Attributes;
            details->FileNameLength = nameLength;
        }
        if (Class == FileIdBothDirectoryInformation)
            ((PFILE_ID_BOTH_DIR_INFORMATION)entry)->FileId.QuadPart = each.FileId;
        if (Class == FileIdFullDirectoryInformation)
            ((PFILE_ID_FULL_DIR_INFORMATION)entry)->FileId.QuadPart = each.FileId;
        RtlCopyMemory(entry + fixed, each.Name.data(), nameBytes);
        // Cuts the padding off the last entry again: "a" and "bb" in FileBothDirectoryInformation
        // give 96 + 98 = 194 bytes, not 200.
        if (i + 1 == Entries.size()) listing.resize(at + fixed + nameBytes);
    }
    return listing;
}

struct QUERY {
    FILE_INFORMATION_CLASS Class = FileDirectoryInformation;
    UCHAR Flags = 0;  // SL_*
    const char16_t* Pattern = nullptr;
    ULONG Length = ListingLength;
    ULONG FileIndex = 0;
    // Lets a test state a length the string does not have; 3 over "ab" makes a pattern of odd
    // length.
    USHORT PatternBytes = MAXUSHORT;  // the pattern's own length unless set
};

class DirectoryControlTest : public FileRequestTest {
protected:
    // A failed assertion in the base SetUp returns only from that function, hence the check before
    // its volume is used. The times 111 and 333 are values no listing here carries, so a test can
    // tell the directory's own data from what was served.
    void SetUp() override {
        FileRequestTest::SetUp();
        if (HasFatalFailure()) return;
        directoryLink_ = CreateFile(VEXO_NTC_DCB, u"\\Docs", DirectoryContext);
        directory_ = directoryLink_->Fcb;
        directory_->CreationTime.QuadPart = 111;
        directory_->LastWriteTime.QuadPart = 333;
        directory_->Attributes = FILE_ATTRIBUTE_DIRECTORY;
        directoryObject_ = Open(directory_, directoryLink_, DirectoryHandle);
        RunAsSystemThread([&] { ownSync_ = EnsureNotifySync(vcb_); });
        serving_->StartExchange();
    }

    void TearDown() override {
        // Also runs after a SetUp that stopped early: without a volume there is nothing to
        // release, and ownSync_ stays FALSE unless the lock was made here. It must come before the
        // base TearDown, while the volume is still there to use.
        if (vcb_) RunAsSystemThread([&] { ReleaseNotifySync(vcb_, ownSync_); });
        FileRequestTest::TearDown();
    }

    // A query of the directory from a kernel caller, through the volume's dispatch.
    std::unique_ptr<TRANSFER> Query(const QUERY& Query, PFILE_OBJECT FileObject = nullptr) {
        // The fill is not zero, so bytes the driver never wrote cannot pass for an ended chain or
        // an empty field.
        buffer_.assign(Query.Length, 0xCC);
        if (Query.Pattern) {
            // The sending code reads the pattern and the buffer through the fixture after this
            // method has returned, so both are members, not locals. The QUERY itself is captured
            // by value. A second query before the first is joined would overwrite both under it.
            pattern_ = Query.Pattern;
            USHORT bytes = Query.PatternBytes != MAXUSHORT ? Query.PatternBytes : (USHORT)(pattern_.size() * 2);
            patternString_ = {bytes, (USHORT)(pattern_.size() * 2), pattern_.data()};
        }
        FileObject = FileObject ? FileObject : directoryObject_;
        return std::make_unique<TRANSFER>([=, this](SENT_IRP* Sent) {
            PIRP irp = AllocateRecordedIrp(Sent, volume_->StackSize);
            irp->UserBuffer = buffer_.data();
            irp->Flags = IRP_SYNCHRONOUS_API;
            PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
            stack->MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
            stack->MinorFunction = IRP_MN_QUERY_DIRECTORY;
            stack->Flags = Query.Flags;
            stack->FileObject = FileObject;
            stack->Parameters.QueryDirectory.Length = Query.Length;
            // A null Pattern sends no string at all, while an empty one sends a string of length
            // zero; the pattern test uses both.
            stack->Parameters.QueryDirectory.FileName = Query.Pattern ? &patternString_ : NULL;
            stack->Parameters.QueryDirectory.FileInformationClass = Query.Class;
            stack->Parameters.QueryDirectory.FileIndex = Query.FileIndex;
            Sent->Returned = IoCallDriver(volume_, irp);
            // Keeps the sender waiting until the request completes, even if the driver returned
            // with it pending, so Join yields the final status.
            WaitFor(Sent);
        });
    }

    // Takes a copy of the request as it stands now, so call it between WaitCall and Answer;
    // afterwards the block belongs to the next exchange.
    UMCB_ENUMERATE_DIRECTORY_REQUEST Asked() {
        UMCB_ENUMERATE_DIRECTORY_REQUEST fields;
        RtlCopyMemory(&fields, &serving_->Request(), sizeof(fields));
        return fields;
    }

    std::u16string AskedPattern() {
        UMCB_REQUEST_RECORD& request = serving_->Request();
        // Slot 0 is the listing buffer and the pattern comes after it, so fewer than two
        // parameters mean no pattern was sent. The marker text keeps that apart from a pattern
        // that is empty.
        if (request.ParameterCount < 2) return u"(none)";
        return Text(serving_->ParameterData(UMCB_ENUMERATE_SLOT_PATTERN),
                    request.Parameters[UMCB_ENUMERATE_SLOT_PATTERN].Length);
    }

    // Plays the serving process's reply: the entries go into slot 0, its length becomes the
    // answered length, and ReplyStatus is a Win32 error code, not an NTSTATUS. All of it must be
    // in place before StartExchange, which hands the reply over and opens the next exchange.
    // Length, when given, replaces the size of Written, so an answer can claim more or less than
    // was written.
    VOID Answer(ULONG ReplyStatus, const std::vector<UCHAR>& Written, ULONG Length = MAXULONG) {
        UMCB_REQUEST_RECORD& request = serving_->Request();
        if (!Written.empty()) RtlCopyMemory(serving_->ParameterData(0), Written.data(), Written.size());
        request.Parameters[0].Length = Length != MAXULONG ? Length : (ULONG)Written.size();
        serving_->Block->ReplyStatus = ReplyStatus;
        serving_->StartExchange();
    }

    // A query answered with the listing: the caller's status block.
    IO_STATUS_BLOCK Listed(const QUERY& Asked, ULONG ReplyStatus, const std::vector<UCHAR>& Written,
                           ULONG Length = MAXULONG) {
        // The order matters: joining before the answer would wait for a reply that this same
        // thread has yet to give.
        auto query = Query(Asked);
        EXPECT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        Answer(ReplyStatus, Written, Length);
        return query->Join();
    }

    // TRUE once nobody holds the directory's resource, which shows that a finished or refused
    // query gave it back.
    BOOLEAN DirectoryFree() { return ResourceFree(directory_->Header.Resource); }

    // Offset counts from the start of the buffer, while NextEntryOffset counts from its own entry,
    // so a walk has to add them up. The fields before the name read correctly for every class but
    // FileNamesInformation; FileName itself only for FileDirectoryInformation.
    PFILE_DIRECTORY_INFORMATION Entry(ULONG Offset = 0) { return (PFILE_DIRECTORY_INFORMATION)(buffer_.data() + Offset); }

    PLINK_OBJECT directoryLink_ = nullptr;
    PFCB directory_ = nullptr;
    PFILE_OBJECT directoryObject_ = nullptr;
    std::vector<UCHAR> buffer_;
    std::u16string pattern_;
    UNICODE_STRING patternString_ = {};
    BOOLEAN ownSync_ = FALSE;
};

}  // namespace

// One handle's listing: begun with the pattern, continued without, exhausted until a restart
// or an index sends the pattern again.
TEST_F(DirectoryControlTest, TheEnumerationStatesOfOneHandle) {
    // One entry of 64 + 10 = 74 bytes, the name being five characters; the caller must get exactly
    // that count as Information.
    std::vector<UCHAR> one = Listing(FileDirectoryInformation, {{u"a.txt"}});
    auto query = Query({.Pattern = u"*.txt"});
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    UMCB_ENUMERATE_DIRECTORY_REQUEST asked = Asked();
    EXPECT_EQ(asked.Kind, UMCB_REQ_ENUMERATE_DIRECTORY);
    EXPECT_EQ(asked.HandleContext, DirectoryHandle);
    EXPECT_EQ(asked.InformationClass, (ULONG)FileDirectoryInformation);
    EXPECT_EQ(asked.Flags, 0u);
    EXPECT_EQ(AskedPattern(), u"*.txt");
    EXPECT_EQ(serving_->Request().Parameters[0].Length, ListingLength);
    Answer(0, one);
    IO_STATUS_BLOCK done = query->Join();
    EXPECT_EQ(done.Status, STATUS_SUCCESS);
    EXPECT_EQ(done.Information, one.size());

    // Gives the pattern again on purpose: the handle already has one from the first query, so it
    // must not be sent a second time.
    query = Query({.Pattern = u"*.txt"});
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(AskedPattern(), u"(none)") << "a continued listing sends no pattern";
    Answer(18, {});  // ERROR_NO_MORE_FILES
    done = query->Join();
    EXPECT_EQ(done.Status, STATUS_NO_MORE_FILES);
    EXPECT_EQ(done.Information, 0u);

    done = Query({})->Join();
    EXPECT_EQ(done.Status, STATUS_NO_MORE_FILES);
    // The timed-out wait uses up nothing: the exchange opened by the last Answer is still there
    // for the next query.
    EXPECT_EQ(serving_->WaitCall(20), STATUS_TIMEOUT) << "an exhausted listing asks nothing";

    struct AGAIN {
        UCHAR Flags;
        ULONG FileIndex;
        ULONG Sent;
    };
    // Each round begins with an exhausted handle, the first from the answer 18 above and the
    // second from the 2 at the end of the round before. The query must therefore reach the serving
    // process again because of its flags alone, with its pattern, and with the index 3 in the
    // second round.
    for (const AGAIN& again : {AGAIN{SL_RESTART_SCAN, 0, UMCB_ENUMERATE_RESTART_SCAN},
                               AGAIN{SL_INDEX_SPECIFIED | SL_RETURN_SINGLE_ENTRY, 3,
                                     UMCB_ENUMERATE_INDEX_SPECIFIED | UMCB_ENUMERATE_SINGLE_ENTRY}}) {
        SCOPED_TRACE(again.Flags);
        query = Query({.Flags = again.Flags, .Pattern = u"a.txt", .FileIndex = again.FileIndex});
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        EXPECT_EQ(Asked().Flags, again.Sent);
        EXPECT_EQ(Asked().FileIndex, again.FileIndex);
        EXPECT_EQ(AskedPattern(), u"a.txt");
        Answer(0, one);
        EXPECT_EQ(query->Join().Status, STATUS_SUCCESS);
        // ERROR_FILE_NOT_FOUND exhausts it again.
        EXPECT_EQ(Listed({}, 2, {}).Status, STATUS_NO_SUCH_FILE);
        EXPECT_EQ(Query({})->Join().Status, STATUS_NO_MORE_FILES);
    }
}

TEST_F(DirectoryControlTest, PatternsReachTheServingProcess) {
    const struct {
        const char16_t* Given;
        // No pattern, an empty one and the wildcard form of eight and three DOS question marks all
        // ask for everything and arrive as a plain star. Other patterns arrive unchanged, with
        // their case and their DOS wildcards.
        std::u16string Sent;
    } cases[] = {{nullptr, u"*"}, {u"", u"*"}, {u"*", u"*"}, {u">>>>>>>>.>>>", u"*"}, {u"*.TXT", u"*.TXT"},
                 {u"<\"txt", u"<\"txt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Sent.begin(), c.Sent.end()));
        // Every round ends with the listing exhausted, so without the restart the second query
        // would be answered by the driver and WaitCall would time out.
        auto query = Query({.Flags = SL_RESTART_SCAN, .Pattern = c.Given});
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        EXPECT_EQ(AskedPattern(), c.Sent);
        Answer(2, {});
        EXPECT_EQ(query->Join().Status, STATUS_NO_SUCH_FILE) << "nothing matched";
    }
}

// What the driver refuses before the serving process writes anything.
TEST_F(DirectoryControlTest, RefusedQueriesLeaveNothingHeld) {
    PLINK_OBJECT fileLink = CreateFile(VEXO_NTC_FCB, u"\\Docs\\a.txt", 0x81);
    PFILE_OBJECT fileObject = Open(fileLink->Fcb, fileLink, 0x82);
    // These three queries are joined without an answer, which works only because the driver
    // completes them itself; the short wait below confirms that no request came out.
    EXPECT_EQ(Query({}, fileObject)->Join().Status, STATUS_INVALID_PARAMETER) << "a file is not listed";
    EXPECT_EQ(Query({.Class = FileBasicInformation})->Join().Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Query({.Pattern = u"ab", .PatternBytes = 3})->Join().Status, STATUS_INVALID_PARAMETER)
        << "a pattern of odd length";
    EXPECT_EQ(serving_->WaitCall(20), STATUS_TIMEOUT);

    struct FAILURE {
        PCSTR Routine;
        NTSTATUS Status;
    };
    for (const FAILURE& failure : {FAILURE{"IoAllocateMdl", STATUS_INSUFFICIENT_RESOURCES},
                                   FAILURE{"MmMapLockedPagesSpecifyCache", STATUS_INSUFFICIENT_RESOURCES}}) {
        SCOPED_TRACE(failure.Routine);
        // Fails the first call of the routine from here on. The query is joined before the faults
        // are cleared, so the failure falls into it and not into a later round.
        PlatFaultInject(failure.Routine, 1, failure.Status);
        IO_STATUS_BLOCK done = Query({})->Join();
        PlatFaultClearAll();
        EXPECT_EQ(done.Status, failure.Status);
        EXPECT_EQ(done.Information, 0u);
        // The failure comes partway through the query, so this checks that its way out releases
        // the directory as well.
        EXPECT_TRUE(DirectoryFree());
    }
    EXPECT_TRUE(DirectoryFree());
}

// Callers walk NextEntryOffset: an answer whose chain, lengths or names do not hold together
// reaches no caller.
TEST_F(DirectoryControlTest, MalformedAnswersFailTheQuery) {
    const ULONG fixed = FixedSize(FileBothDirectoryInformation);
    // Sizes here start from the fixed part of 94: "a" makes 96 bytes, "ab" or "bb" 98, "abc" 100.
    // The odd name is answered with 98 - 1 = 97 bytes, exactly 94 + 3, so its oddness is the only
    // fault. The chain one short points to 88, inside its own entry. An answer of 96 + 1024 = 1120
    // exceeds the buffer and has a status of its own. For "abc" a change of -6 leaves 94, the
    // fixed part alone, accepted only with reply 234, ERROR_MORE_DATA.
    const struct {
        const char* Name;
        UCHAR Flags;
        ULONG ReplyStatus;
        std::vector<WRITTEN> Entries;
        LONG LengthChange;  // of the answered length against the listing's
        NTSTATUS Status;
    } cases[] = {
        {"two whole entries", 0, 0, {{u"a"}, {u"bb"}}, 0, STATUS_SUCCESS},
        {"padding after the last", 0, 0, {{u"a"}, {u"bb"}}, (LONG)(Rounded(fixed + 4) - fixed - 4), STATUS_SUCCESS},
        {"a chain one short", 0, 0, {{.Name = u"a", .Next = Rounded(fixed + 2) - 8}, {u"bb"}}, 0, STATUS_UNSUCCESSFUL},
        {"a chain too long", 0, 0, {{.Name = u"a", .Next = Rounded(fixed + 2) + 8}, {u"bb"}, {u"c"}}, 0,
         STATUS_UNSUCCESSFUL},
        {"an odd name length", 0, 0, {{.Name = u"ab", .NameLength = 3}}, -1, STATUS_UNSUCCESSFUL},
        {"no name", 0, 0, {{.Name = u"", .NameLength = 0}}, 0, STATUS_UNSUCCESSFUL},
        {"the list ends before the answer", 0, 0, {{u"a"}}, 16, STATUS_UNSUCCESSFUL},
        {"a next entry on the last", 0, 0, {{.Name = u"a", .Next = Rounded(fixed + 2)}}, 0, STATUS_UNSUCCESSFUL},
        {"a name past the answer", 0, 0, {{u"abc"}}, -2, STATUS_UNSUCCESSFUL},
        {"more than the buffer", 0, 0, {{u"a"}}, (LONG)ListingLength, STATUS_INVALID_USER_BUFFER},
        {"nothing", 0, 0, {}, 0, STATUS_UNSUCCESSFUL},
        {"two entries for one", SL_RETURN_SINGLE_ENTRY, 0, {{u"a"}, {u"bb"}}, 0, STATUS_UNSUCCESSFUL},
        {"one entry for one", SL_RETURN_SINGLE_ENTRY, 0, {{u"a"}}, 0, STATUS_SUCCESS},
        {"the fixed part of an overflow", SL_RETURN_SINGLE_ENTRY, 234, {{u"abc"}}, -6, STATUS_BUFFER_OVERFLOW},
        {"the fixed part without an overflow", SL_RETURN_SINGLE_ENTRY, 0, {{u"abc"}}, -6, STATUS_UNSUCCESSFUL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<UCHAR> written = Listing(FileBothDirectoryInformation, c.Entries);
        ULONG length = (ULONG)((LONG)written.size() + c.LengthChange);
        // An answer longer than its listing is filled up with zeros. A shorter one keeps all its
        // bytes and only the reported length is cut.
        written.resize(std::max<size_t>(written.size(), length), 0);
        IO_STATUS_BLOCK done =
            Listed({.Class = FileBothDirectoryInformation, .Flags = (UCHAR)(c.Flags | SL_RESTART_SCAN)}, c.ReplyStatus,
                   written, length);
        EXPECT_EQ(done.Status, c.Status);
        // STATUS_BUFFER_OVERFLOW is a warning, not an error, so NT_ERROR is false for it and the
        // caller is still told the 94 bytes it received.
        EXPECT_EQ(done.Information, NT_ERROR(c.Status) ? 0u : length);
        EXPECT_TRUE(DirectoryFree());
    }
}

// What only the driver knows: ids it gives, allocation that follows the size, change times
// as the volume keeps them, and the directory's own data for its dots.
TEST_F(DirectoryControlTest, EntriesAreCompletedByTheVolumesRules) {
    vcb_->VcbOptions |= VCB_OPTION_ALLOCATION_FOLLOWS_SIZE;
    vcb_->BytesPerSector = 4096;
    // Lies beyond 32 bits, so a size cut to a ULONG on the way would show. One byte more rounds up
    // to the next 4096, giving fiveGiB + 4096, while the listing itself says 0 for the allocation.
    const LONGLONG fiveGiB = 5LL << 30;
    for (FILE_INFORMATION_CLASS each :
         {FileBothDirectoryInformation, FileIdBothDirectoryInformation, FileIdFullDirectoryInformation}) {
        SCOPED_TRACE(each);
        IO_STATUS_BLOCK done =
            Listed({.Class = each, .Flags = SL_RESTART_SCAN}, 0,
                   Listing(each, {{.Name = u"..", .LastWriteTime = 9},
                                  {.Name = u"big", .EndOfFile = fiveGiB + 1, .LastWriteTime = 7, .ChangeTime = 0}}));
        ASSERT_EQ(done.Status, STATUS_SUCCESS);
        // The entry was served with last write 9 and the archive attribute; all three values
        // checked here come from the directory's record instead.
        PFILE_DIRECTORY_INFORMATION dots = Entry();
        EXPECT_EQ(dots->CreationTime.QuadPart, 111);
        EXPECT_EQ(dots->LastWriteTime.QuadPart, 333) << "the directory's own";
        EXPECT_EQ(dots->FileAttributes, (ULONG)FILE_ATTRIBUTE_DIRECTORY);
        PFILE_DIRECTORY_INFORMATION big = Entry(dots->NextEntryOffset);
        EXPECT_EQ(big->AllocationSize.QuadPart, fiveGiB + 4096);
        EXPECT_EQ(big->ChangeTime.QuadPart, 0) << "the volume keeps no change times";
        ULONGLONG id = 0;
        if (each == FileIdBothDirectoryInformation) id = ((PFILE_ID_BOTH_DIR_INFORMATION)big)->FileId.QuadPart;
        if (each == FileIdFullDirectoryInformation) id = ((PFILE_ID_FULL_DIR_INFORMATION)big)->FileId.QuadPart;
        // FileBothDirectoryInformation has no id field. In the other two classes the served id is
        // 0, so a value above the counter's start must have been given by the driver.
        if (each != FileBothDirectoryInformation) {
            EXPECT_GT(id, (ULONGLONG)FS_FIRST_FILE_ID_COUNTER);
        }
    }
    // The same unknown change time of 0 is now filled in, since the flag says that the volume
    // keeps change times.
    vcb_->VcbState |= VCB_STATE_FLAG_CHANGE_TIMES;
    ASSERT_EQ(Listed({.Flags = SL_RESTART_SCAN}, 0,
                     Listing(FileDirectoryInformation, {{.Name = u"f", .LastWriteTime = 7}}))
                  .Status,
              STATUS_SUCCESS);
    EXPECT_EQ(Entry()->ChangeTime.QuadPart, 7) << "an unknown change time is the last write";
}

// A closed file the listing shows with another size has changed behind the driver: it leaves
// the cache. An open one, and one whose size agrees, take the listed information.
TEST_F(DirectoryControlTest, CachedFilesFollowTheListing) {
    PLINK_OBJECT closed = CreateFile(VEXO_NTC_FCB, u"\\Docs\\closed", 0x81, 100);
    PLINK_OBJECT open = CreateFile(VEXO_NTC_FCB, u"\\Docs\\open", 0x82, 100);
    PLINK_OBJECT same = CreateFile(VEXO_NTC_FCB, u"\\Docs\\same", 0x83, 100);
    // Marks the file as open without a real handle; the count is set back to 0 at the end because
    // no close will lower it.
    open->Fcb->OpenCount = 1;
    open->Fcb->Attributes = FILE_ATTRIBUTE_ARCHIVE;  // written through the open handle
    // The listing leaves this file's id at 0, so the 4242 expected in the caller's buffer can only
    // come from the record.
    same->Fcb->FileId = 4242;
    same->Fcb->Attributes = FILE_ATTRIBUTE_NORMAL;
    IO_STATUS_BLOCK done = Listed(
        {.Class = FileIdBothDirectoryInformation, .Flags = SL_RESTART_SCAN}, 0,
        Listing(FileIdBothDirectoryInformation,
                {{.Name = u"CLOSED", .EndOfFile = 200, .LastWriteTime = 5},
                 {.Name = u"open", .EndOfFile = 300, .LastWriteTime = 6, .Attributes = FILE_ATTRIBUTE_NORMAL},
                 {.Name = u"same", .EndOfFile = 100, .LastWriteTime = 7}}));
    ASSERT_EQ(done.Status, STATUS_SUCCESS);
    // The record's archive bit is kept; normal never stands beside another attribute.
    EXPECT_EQ(Entry(Entry()->NextEntryOffset)->FileAttributes, (ULONG)FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(open->Fcb->Attributes, (ULONG)FILE_ATTRIBUTE_ARCHIVE);
    // The listing shows this file with the archive attribute, the default of WRITTEN, yet the
    // record keeps normal although it takes the listed write time.
    EXPECT_EQ(same->Fcb->Attributes, (ULONG)FILE_ATTRIBUTE_NORMAL);
    RunAsSystemThread([&] {
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"closed");
        // The listing spelled the name in capitals, so the cached file was matched without regard
        // to case. Its size of 200 against the cached 100 is what removed it.
        EXPECT_EQ(FsFindChildByName(NULL, directoryLink_, &name, FALSE), nullptr) << "dropped from the cache";
    });
    EXPECT_EQ(closed->Fcb->FcbCondition, (ULONG)FcbBad);
    EXPECT_EQ(open->Fcb->LastWriteTime.QuadPart, 6);
    EXPECT_EQ(open->Fcb->Header.FileSize.QuadPart, 100) << "sizes are the open file's own";
    EXPECT_EQ(same->Fcb->LastWriteTime.QuadPart, 7);
    // Each offset is relative to its own entry, so the third lies at the sum of the first two: 104
    // + 12 rounded to 120, plus 104 + 8 = 112, makes 232.
    auto third = (PFILE_ID_BOTH_DIR_INFORMATION)(buffer_.data() + Entry()->NextEntryOffset +
                                                  Entry(Entry()->NextEntryOffset)->NextEntryOffset);
    EXPECT_EQ(third->FileId.QuadPart, 4242) << "an unknown id is the cached file's";
    open->Fcb->OpenCount = 0;
}

// A notification waits on the volume's notify list until a change below the directory.
TEST_F(DirectoryControlTest, ANotificationWaitsForAChange) {
    // Static, so the sending lambda below uses this one array; an automatic array would be copied
    // into the lambda and the notice would land in the copy.
    alignas(8) static UCHAR notices[256];
    auto watch = [&](PFILE_OBJECT FileObject, UCHAR Flags) {
        return std::make_unique<TRANSFER>([=, this](SENT_IRP* Sent) {
            PIRP irp = AllocateRecordedIrp(Sent, volume_->StackSize);
            irp->UserBuffer = notices;
            PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
            stack->MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
            stack->MinorFunction = IRP_MN_NOTIFY_CHANGE_DIRECTORY;
            stack->Flags = Flags;
            stack->FileObject = FileObject;
            stack->Parameters.NotifyDirectory.Length = sizeof(notices);
            stack->Parameters.NotifyDirectory.CompletionFilter = FILE_NOTIFY_CHANGE_FILE_NAME;
            Sent->Returned = IoCallDriver(volume_, irp);
            WaitFor(Sent);
        });
    };
    // Polls because the request is sent from another thread. A change reported before the request
    // is on the list would not complete it, and the join would then wait without end.
    auto watching = [&] {
        return Eventually([&] {
            KeEnterCriticalRegion();
            BOOLEAN empty = IsListEmpty(&vcb_->DirNotifyList);
            KeLeaveCriticalRegion();
            return !empty;
        });
    };
    // The notify list knows an open by its context, here the CCB, so the cleanups below must pass
    // the same pointer.
    PVOID context = CcbOf(directoryObject_);
    auto waiting = watch(directoryObject_, SL_WATCH_TREE);
    ASSERT_TRUE(watching());
    PLINK_OBJECT below = CreateFile(VEXO_NTC_FCB, u"\\Docs\\Sub\\new.txt", 0x91);
    RunAsSystemThread([&] { FsReportChange(vcb_, below->Fcb, NULL, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED); });
    IO_STATUS_BLOCK done = waiting->Join();
    EXPECT_EQ(done.Status, STATUS_SUCCESS);
    auto notice = (PFILE_NOTIFY_INFORMATION)notices;
    EXPECT_EQ(notice->Action, (ULONG)FILE_ACTION_ADDED);
    // The name is relative to the watched directory. It lies one level further down, so it is
    // reported only because the watch covers the tree.
    EXPECT_EQ(std::u16string(notice->FileName, notice->FileNameLength / 2), u"Sub\\new.txt");
    // A completed request leaves the open's entry on the notify list. Without this cleanup the
    // later call of watching would find that entry and return before the new request was waiting.
    RunAsSystemThread([&] { FsRtlNotifyCleanup((PNOTIFY_SYNC)vcb_->NotifySync, &vcb_->DirNotifyList, context); });

    PLINK_OBJECT fileLink = CreateFile(VEXO_NTC_FCB, u"\\Docs\\a.txt", 0x81);
    EXPECT_EQ(watch(Open(fileLink->Fcb, fileLink, 0x82), 0)->Join().Status, STATUS_INVALID_PARAMETER);
    // Set by hand and cleared again, so that the last watch on the same directory is accepted.
    directoryLink_->Flags |= LINK_FLAG_DELETE_PENDING;
    EXPECT_EQ(watch(directoryObject_, 0)->Join().Status, STATUS_DELETE_PENDING);
    directoryLink_->Flags &= ~LINK_FLAG_DELETE_PENDING;

    waiting = watch(directoryObject_, 0);
    ASSERT_TRUE(watching());
    RunAsSystemThread([&] { FsRtlNotifyCleanup((PNOTIFY_SYNC)vcb_->NotifySync, &vcb_->DirNotifyList, context); });
    EXPECT_EQ(waiting->Join().Status, STATUS_NOTIFY_CLEANUP) << "the handle's cleanup ends its wait";
}

// The root of a volume with a backing directory lists the backing directory's entries first,
// opened with the caller's rights; once it has nothing more the serving process goes on.
TEST_F(DirectoryControlTest, TheBackingDirectoryListsFirst) {
    // The qualified root_ is the path of the machine's files on the host, where C is the drive the
    // backing name refers to; the plain root_ opened below is the volume's root record.
    std::filesystem::create_directories(MachineTest::root_ + "/C/backing");
    std::ofstream(MachineTest::root_ + "/C/backing/onC.txt") << "x";
    UNICODE_STRING backing = RTL_CONSTANT_STRING(u"\\??\\C:\\backing");
    ASSERT_EQ(FsCopyCountedString(&backing, FALSE, &vcb_->BackingDirectoryName), STATUS_SUCCESS);
    vcb_->VcbOptions |= VCB_OPTION_BACKING_DIRECTORY;
    PFILE_OBJECT rootObject = Open(root_, rootLink_, 0x11);

    // Joined with no answer given, so the entries must have come from the backing directory.
    IO_STATUS_BLOCK done = Query({.Pattern = u"*"}, rootObject)->Join();
    ASSERT_EQ(done.Status, STATUS_SUCCESS);
    std::vector<std::u16string> names;
    // Walks the whole chain, since the backing directory may list other entries, such as its dots,
    // before the file.
    for (ULONG offset = 0;;) {
        PFILE_DIRECTORY_INFORMATION entry = Entry(offset);
        names.emplace_back(entry->FileName, entry->FileNameLength / 2);
        if (entry->NextEntryOffset == 0) break;
        offset += entry->NextEntryOffset;
    }
    EXPECT_NE(std::find(names.begin(), names.end(), u"onC.txt"), names.end());
    EXPECT_EQ(serving_->WaitCall(20), STATUS_TIMEOUT) << "the backing directory answered alone";

    auto query = Query({.Pattern = u"*"}, rootObject);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS) << "the backing directory has nothing more";
    // Unlike a continued listing, this query does carry the pattern, because it is the first the
    // serving process sees of this handle.
    EXPECT_EQ(AskedPattern(), u"*");
    Answer(0, Listing(FileDirectoryInformation, {{u"served.txt"}}));
    done = query->Join();
    EXPECT_EQ(done.Status, STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(Entry()->FileName, Entry()->FileNameLength / 2), u"served.txt");

    // Gives back what the open holds on the backing directory, the object reference and the
    // handle, and clears both fields so that nothing later uses them. The name copied above is
    // freed here too.
    RunAsSystemThread([&] {
        PCCB ccb = CcbOf(rootObject);
        ObDereferenceObject(ccb->ExtraObject);
        ZwClose(ccb->ExtraHandle);
        ccb->ExtraObject = ccb->ExtraHandle = NULL;
        FreeCountedStringBuffer(&vcb_->BackingDirectoryName);
    });
}
