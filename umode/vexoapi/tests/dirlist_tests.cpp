// Directory listings as the driver asks for them: entries of a directory from a handler that
// walks a list, through the real trampoline, packed into the caller's buffer.
#include <machine_test.h>

#include <memory>
#include <string>
#include <vector>

#include <umcbfile.h>

#include "mountrecords.h"
#include "testfs.h"

namespace {

std::vector<std::u16string> Entries;  // the directory the handler lists
// One word for each handler call, "restart" or "next". Comparing it with the entries listed shows
// which of them came from the cache and not from the handler.
std::vector<std::string> HandlerCalls;
// The mask of the latest handler call, as it looks after the trampoline's translation.
std::u16string SeenMask;

// Lists Entries one per call. The position is an index kept as a pointer in the enumeration's user
// context, null standing for entry 0: after "alpha" the context holds 1, so the next call gives
// "beta".
VOID ListEntries(VexoFileSystem*, VexoFileInfo*, VexoHandleInfo*, VexoDirectoryEnumerationInfo* Enumeration,
                 PCWSTR Mask, ULONG, BOOL Restart, PBOOL Found, PWSTR Name, PULONG NameLength, PWSTR ShortName,
                 PULONG ShortNameLength, PULONGLONG CreationTime, PULONGLONG, PULONGLONG, PULONGLONG,
                 PLONGLONG EndOfFile, PLONGLONG, PLONGLONG FileId, PULONG FileAttributes) {
    SeenMask = (const char16_t*)Mask;
    if (Restart) Enumeration->SetUserContext(nullptr);
    size_t next = (size_t)Enumeration->GetUserContext();
    // Noted before the end is checked, so the call that finds nothing left is counted too: three
    // entries read to the end make four calls.
    HandlerCalls.push_back(Restart ? "restart" : "next");
    *Found = next < Entries.size();
    if (!*Found) return;
    const std::u16string& name = Entries[next];
    // The name goes in without a NUL, and its length is answered in characters, not bytes.
    memcpy(Name, name.data(), name.size() * sizeof(WCHAR));
    *NameLength = (ULONG)name.size();
    // A caller that wants no short name passes a null pointer, and then neither the name nor its
    // length may be written.
    if (ShortName) {
        // Seven characters of two bytes, without a NUL.
        memcpy(ShortName, u"SHORT~1", 14);
        *ShortNameLength = 7;
    }
    *CreationTime = 1000 + next;
    *EndOfFile = 10 * (LONGLONG)(next + 1);
    *FileId = 500 + next;
    *FileAttributes = 0x20;
    // Moves on once the entry is filled in. The values above follow from the index: "beta", at 1,
    // has size 20 and file id 501.
    Enumeration->SetUserContext((PVOID)(next + 1));
}

// What Walk reads of an entry. Attributes and EndOfFile stay 0 for a layout whose name length is
// not at offset 60.
struct ENTRY {
    std::u16string Name;
    ULONG Attributes;
    LONGLONG EndOfFile;
};

// The entries a buffer holds, by their chain.
std::vector<ENTRY> Walk(const UCHAR* Buffer, ULONG Used, ULONG FixedSize, ULONG NameLengthOffset = 60) {
    std::vector<ENTRY> entries;
    for (ULONG offset = 0; offset < Used;) {
        const UCHAR* entry = Buffer + offset;
        ULONG next, nameLength;
        memcpy(&next, entry, 4);
        memcpy(&nameLength, entry + NameLengthOffset, 4);
        // The length in the buffer is in bytes: 10 for "alpha" makes five characters.
        ENTRY found = {std::u16string((const char16_t*)(entry + FixedSize), nameLength / 2), 0, 0};
        // The layouts with the name length at 60 share these two places; the short one, with its
        // name length at 8, has neither field.
        if (NameLengthOffset == 60) {
            memcpy(&found.Attributes, entry + 56, 4);
            memcpy(&found.EndOfFile, entry + 40, 8);
        }
        entries.push_back(found);
        // A next offset of 0 marks the last entry. Without this exit the offset would stay where
        // it is and the loop would never end.
        if (!next) break;
        offset += next;
    }
    return entries;
}

std::vector<std::u16string> Names(const std::vector<ENTRY>& Listed) {
    std::vector<std::u16string> names;
    for (const ENTRY& entry : Listed) names.push_back(entry.Name);
    return names;
}

// The mount, the directory and the buffer exist while InProgram runs its Body, so List and Listed
// can be used there and nowhere else.
class DirectoryListingTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // A test that needs other entries assigns them before it calls InProgram.
        Entries = {u"alpha", u"beta", u"gamma"};
        HandlerCalls.clear();
    }

    // A mount with the real trampolines over a file system that lists Entries, and an open
    // directory.
    void InProgram(std::function<void()> Body, BOOLEAN Root = FALSE, ULONG Options = 0) {
        RunAsProgram({}, [&] {
            TestFileSystem fileSystem;
            fileSystem.SetOnEnumerateDirectory(ListEntries);
            fileSystem.SetOnCloseDirectoryEnumeration(
                [](VexoFileSystem*, VexoFileInfo*, VexoDirectoryEnumerationInfo*) {});
            // A copy of the template, so the options set for one program do not reach the next.
            VexoCallbackRecord slots = VexoCallbackTemplate;
            slots.Options = Options;
            mount_ = MountContextCreate(&slots);
            ASSERT_NE(mount_, nullptr);
            // Hands the file system to the mount's public context, from which the trampolines
            // reach its handlers. The file system is declared first and so outlives the mount.
            ASSERT_EQ(mount_->Callbacks.Mount(&mount_->PublicContext, &fileSystem), (DWORD)NO_ERROR);
            buffer_ = std::make_unique<ServerBuffer>();
            directory_ = OpenRecord(mount_, NULL, Root ? u"\\" : u"\\dir", 0x10);
            // A directory marked as the root is listed without "." and "..".
            if (Root) directory_->File->Flags |= FILE_RECORD_ROOT;
            Body();
            // Records belong to the mount, so they are closed before its reference goes; the
            // buffer goes last.
            CloseAllRecords(mount_);
            MountContextDereference(mount_);
            buffer_.reset();
        });
    }

    // One listing request: the answer's code, with what the buffer holds after it.
    DWORD List(ULONG Class, ULONG Flags, ULONG BufferLength, PCWSTR Mask = u"*", ULONG FileIndex = 0) {
        UMCB_ENUMERATE_DIRECTORY_REQUEST fields = {};
        fields.Kind = UMCB_REQ_ENUMERATE_DIRECTORY;
        fields.HandleContext = (ULONGLONG)(ULONG_PTR)directory_;
        fields.FileIndex = FileIndex;
        fields.InformationClass = Class;
        // The tests use 0x1 to start a new scan, 0x2 for a single entry and 0x4 to resume after
        // the name passed as the mask.
        fields.Flags = Flags;
        UMCB_REQUEST_RECORD request = {};
        memcpy(&request, &fields, sizeof(fields));
        // Fills the listing's area so that entries of an earlier request cannot be taken for new
        // ones. The mask lies behind it, at 0x8000.
        memset(buffer_->Data(), 0xCC, 0x8000);
        SetParameter(&request, 0, buffer_->Address(), BufferLength);
        if (Mask) {
            // The mask is passed without a NUL and with its length in bytes, 2 for "*".
            ULONG length = (ULONG)(std::char_traits<WCHAR>::length(Mask) * sizeof(WCHAR));
            memcpy(buffer_->Data() + 0x8000, Mask, length);
            SetParameter(&request, 1, buffer_->Address(0x8000), length);
        }
        HandleEnumerateDirectoryRequest(mount_, &request);
        // The length goes both ways: it carries the buffer's size in and the bytes used out.
        used_ = request.Parameters[0].Length;
        return GetLastError();
    }

    // The default of 64 is the fixed part of class 1; the other classes need their own size.
    std::vector<std::u16string> Listed(ULONG FixedSize = 64) { return Names(Walk(buffer_->Data(), used_, FixedSize)); }

    PMOUNT_CONTEXT mount_ = nullptr;
    PHANDLE_RECORD directory_ = nullptr;
    std::unique_ptr<ServerBuffer> buffer_;
    ULONG used_ = 0;
};

// A braced list used in a macro has to stand in parentheses, as in (NAMES{...}), or its commas
// would split the macro's arguments.
typedef std::vector<std::u16string> NAMES;

}  // namespace

TEST_F(DirectoryListingTest, AStarListingStartsWithTheDotsOutsideTheRoot) {
    InProgram([&] {
        EXPECT_EQ(List(1, 0x1, 0x1000), (DWORD)NO_ERROR);
        std::vector<ENTRY> entries = Walk(buffer_->Data(), used_, 64);
        EXPECT_EQ(Names(entries), (NAMES{u".", u"..", u"alpha", u"beta", u"gamma"}));
        EXPECT_EQ(entries[0].Attributes, 0x10u);
        EXPECT_EQ(entries[3].EndOfFile, 20);
        // The fixed part of 64 plus the name: "." takes 66 and ".." 68, both rounded to 72,
        // "alpha" 74 rounded to 80, "beta" exactly 72, and "gamma" 74 as it is.
        EXPECT_EQ(used_, 72 + 72 + 80 + 72 + 74u) << "entries at 8-byte steps, the last one unrounded";
        // Without the new-scan flag the request goes on from where the first one stopped, which is
        // the end.
        EXPECT_EQ(List(1, 0, 0x1000), (DWORD)ERROR_NO_MORE_FILES);
    });
    InProgram(
        [&] {
            EXPECT_EQ(List(1, 0x1, 0x1000), (DWORD)NO_ERROR);
            EXPECT_EQ(Listed(), (NAMES{u"alpha", u"beta", u"gamma"}));
        },
        TRUE);
}

// A mask with other characters than wildcards lists no dots; DOS wildcards reach the handler
// translated.
TEST_F(DirectoryListingTest, MasksDecideTheDotsAndAreTranslated) {
    // The handler ignores the mask and lists three entries each time, so a count of 5 means that
    // the two dots were added and 3 that they were not.
    const struct {
        PCWSTR Mask;
        std::u16string Seen;
        size_t Count;
    } cases[] = {{u"*.txt", u"*.txt", 3}, {u"<\"txt", u"*.txt", 3}, {u"*.*", u"*.*", 5}, {u"?>", u"??", 5}};
    for (const auto& c : cases) {
        InProgram([&] {
            EXPECT_EQ(List(1, 0x1, 0x1000, c.Mask), (DWORD)NO_ERROR);
            EXPECT_EQ(SeenMask, c.Seen);
            EXPECT_EQ(Listed().size(), c.Count);
        });
    }
}

TEST_F(DirectoryListingTest, ASingleEntryRequestReturnsOneEntryPerCall) {
    InProgram([&] {
        NAMES listed;
        DWORD error;
        // Asks for a new scan as long as nothing is listed, flags 0x3, and then goes on with 0x2
        // until the scan answers an error.
        while ((error = List(1, 0x2 | (listed.empty() ? 0x1 : 0), 0x1000)) == NO_ERROR) {
            NAMES one = Listed();
            // Leaves the test before one[0] is read from an empty list.
            ASSERT_EQ(one.size(), 1u);
            listed.push_back(one[0]);
        }
        EXPECT_EQ(error, (DWORD)ERROR_NO_MORE_FILES);
        EXPECT_EQ(listed, (NAMES{u".", u"..", u"alpha", u"beta", u"gamma"}));
    });
}

// The entry that does not fit is served from the trampoline's cache, not asked for again.
TEST_F(DirectoryListingTest, AnEntryThatDoesNotFitComesNextFromTheCache) {
    Entries = {u"aaaa", u"bbbb", u"cccc"};
    InProgram(
        [&] {
            // Each entry takes 64 + 8 = 72 bytes. The second would start at 72 and need 72 more,
            // but 140 leaves 68.
            EXPECT_EQ(List(1, 0x1, 140), (DWORD)NO_ERROR) << "room for one entry and the fixed part of another";
            EXPECT_EQ(Listed(), (NAMES{u"aaaa"}));
            EXPECT_EQ(List(1, 0, 0x1000), (DWORD)NO_ERROR);
            EXPECT_EQ(Listed(), (NAMES{u"bbbb", u"cccc"}));
            EXPECT_EQ(List(1, 0, 0x1000), (DWORD)ERROR_NO_MORE_FILES);
            // "bbbb" was fetched by the first request and held back, so the second asks the
            // handler for "cccc" and for the end. The third request makes no call.
            EXPECT_EQ(HandlerCalls, (std::vector<std::string>{"restart", "next", "next", "next"}));

            // Two entries end at 144, within the 150; the third would start there and finds 6
            // bytes.
            EXPECT_EQ(List(1, 0x1, 150), (DWORD)NO_ERROR) << "room for two whole entries";
            EXPECT_EQ(Listed(), (NAMES{u"aaaa", u"bbbb"}));
            EXPECT_EQ(List(1, 0, 0x1000), (DWORD)NO_ERROR);
            EXPECT_EQ(Listed(), (NAMES{u"cccc"}));
        },
        TRUE);
}

// A name that still does not fit stays in the cache: the next larger buffer gets it, and
// only a new scan asks the handler again.
TEST_F(DirectoryListingTest, AnEntryTooLongTwiceIsNotLost) {
    InProgram(
        [&] {
            // "alpha" needs 64 + 10 = 74 bytes, so 66 has room for the fixed part but not for the
            // name.
            EXPECT_EQ(List(1, 0x1, 66), (DWORD)ERROR_MORE_DATA);
            EXPECT_EQ(List(1, 0, 68), (DWORD)ERROR_MORE_DATA) << "still too small for \"alpha\"";
            EXPECT_EQ(used_, 64u);
            ULONG nameLength;
            memcpy(&nameLength, buffer_->Data() + 60, 4);
            EXPECT_EQ(nameLength, 10u) << "the same entry again";
            // Both short requests together cost one handler call, since the second was served the
            // cached entry.
            EXPECT_EQ(HandlerCalls, (std::vector<std::string>{"restart"}));
            EXPECT_EQ(List(1, 0, 0x1000), (DWORD)NO_ERROR);
            EXPECT_EQ(Listed(), (NAMES{u"alpha", u"beta", u"gamma"}));

            EXPECT_EQ(List(1, 0x1, 66), (DWORD)ERROR_MORE_DATA);
            EXPECT_EQ(List(1, 0x1, 0x1000), (DWORD)NO_ERROR) << "a new scan drops the cached entry";
            EXPECT_EQ(Listed(), (NAMES{u"alpha", u"beta", u"gamma"}));
            // The first scan makes four calls, the last of them finding the end. The next is cut
            // off after one call, and the scan after it asks for "alpha" again with a new restart.
            EXPECT_EQ(HandlerCalls, (std::vector<std::string>{"restart", "next", "next", "next", "restart", "restart",
                                                              "next", "next", "next"}));
        },
        TRUE);
}

TEST_F(DirectoryListingTest, ABufferTooSmallForTheFirstNameGetsTheFixedPart) {
    InProgram(
        [&] {
            EXPECT_EQ(List(1, 0x1, 66), (DWORD)ERROR_MORE_DATA);
            // Just the fixed part is counted, while its name length still tells the full need, so
            // a caller can work out the 74 bytes to come back with.
            EXPECT_EQ(used_, 64u);
            ULONG nameLength;
            memcpy(&nameLength, buffer_->Data() + 60, 4);
            EXPECT_EQ(nameLength, 10u) << "what \"alpha\" needs";
            EXPECT_EQ(List(1, 0, 0x1000), (DWORD)NO_ERROR);
            EXPECT_EQ(Listed(), (NAMES{u"alpha", u"beta", u"gamma"}));
            EXPECT_EQ(List(1, 0x1, 63), (DWORD)ERROR_INSUFFICIENT_BUFFER) << "not even the fixed part fits";
        },
        TRUE);
}

TEST_F(DirectoryListingTest, AnEmptyDirectoryIsNotFoundThenHasNoMoreFiles) {
    Entries = {};
    // The root has no dots to give, so the first request already finds nothing.
    InProgram([&] { EXPECT_EQ(List(1, 0x1, 0x1000), (DWORD)ERROR_FILE_NOT_FOUND); }, TRUE);
    InProgram([&] {
        // The dots fill this answer, so the end that the handler reported has to wait for the next
        // request.
        EXPECT_EQ(List(1, 0x1, 0x1000), (DWORD)NO_ERROR);
        EXPECT_EQ(Listed(), (NAMES{u".", u".."}));
        EXPECT_EQ(List(1, 0, 0x1000), (DWORD)ERROR_NO_MORE_FILES) << "the deferred end of the scan";
        EXPECT_EQ(List(1, 0, 0x1000), (DWORD)ERROR_NO_MORE_FILES);
    });
}

// A resume after the last entry given goes on; after another one the scan starts anew and
// passes that entry first.
TEST_F(DirectoryListingTest, AResumeNameContinuesOrRestarts) {
    InProgram(
        [&] {
            EXPECT_EQ(List(1, 0x1 | 0x2, 0x1000), (DWORD)NO_ERROR);
            EXPECT_EQ(List(1, 0x2, 0x1000), (DWORD)NO_ERROR);
            EXPECT_EQ(Listed(), (NAMES{u"beta"}));
            // "beta" was the last entry given, so the scan goes on to "gamma" from where it
            // stands.
            EXPECT_EQ(List(1, 0x4 | 0x2, 0x1000, u"beta"), (DWORD)NO_ERROR);
            EXPECT_EQ(Listed(), (NAMES{u"gamma"}));
            EXPECT_EQ(HandlerCalls.back(), "next");

            // The last entry given is now "gamma", so resuming after "alpha" means going back: the
            // scan restarts and passes "alpha".
            EXPECT_EQ(List(1, 0x4, 0x1000, u"alpha"), (DWORD)NO_ERROR);
            EXPECT_EQ(Listed(), (NAMES{u"beta", u"gamma"}));
            // The mask parameter carried the resume name here, yet the handler still gets the
            // pattern with which the scan was started.
            EXPECT_EQ(SeenMask, u"*") << "the scan keeps its mask";
            // The index of 1 passes one more entry after "alpha", namely "beta".
            EXPECT_EQ(List(1, 0x4, 0x1000, u"alpha", 1), (DWORD)NO_ERROR);
            EXPECT_EQ(Listed(), (NAMES{u"gamma"})) << "and skips the file index more";
        },
        TRUE);
}

TEST_F(DirectoryListingTest, EachClassHasItsLayout) {
    InProgram(
        [&] {
            EXPECT_EQ(List(37, 0x1 | 0x2, 0x1000), (DWORD)NO_ERROR);
            EXPECT_EQ(Listed(104), (NAMES{u"alpha"}));
            LONGLONG fileId;
            memcpy(&fileId, buffer_->Data() + 96, 8);
            EXPECT_EQ(fileId, 500);
            EXPECT_EQ(buffer_->Data()[68], 14) << "the short name's length in bytes";
            EXPECT_EQ(memcmp(buffer_->Data() + 70, u"SHORT~1", 14), 0);

            // Another class in the middle of a scan changes the layout but not the position, so
            // the listing goes on after "alpha". This layout has 12 fixed bytes with the name
            // length at 8.
            EXPECT_EQ(List(12, 0, 0x1000), (DWORD)NO_ERROR);
            EXPECT_EQ(Names(Walk(buffer_->Data(), used_, 12, 8)), (NAMES{u"beta", u"gamma"}));
            EXPECT_EQ(List(38, 0x1 | 0x2, 0x1000), (DWORD)NO_ERROR);
            memcpy(&fileId, buffer_->Data() + 72, 8);
            EXPECT_EQ(fileId, 500);
            EXPECT_EQ(Listed(80), (NAMES{u"alpha"}));
            EXPECT_EQ(List(3, 0x1 | 0x2, 0x1000), (DWORD)NO_ERROR);
            EXPECT_EQ(Listed(94), (NAMES{u"alpha"}));
            // A class without a layout is refused, not answered with an empty list.
            EXPECT_EQ(List(99, 0x1, 0x1000), (DWORD)ERROR_INVALID_PARAMETER);
        },
        TRUE, 0x2);
    InProgram(
        [&] {
            // The same class as above in a mount without option 0x2: the entry keeps its layout
            // and the short name's length is 0.
            EXPECT_EQ(List(3, 0x1 | 0x2, 0x1000), (DWORD)NO_ERROR);
            EXPECT_EQ(buffer_->Data()[68], 0) << "no short names without the option";
        },
        TRUE);
}
