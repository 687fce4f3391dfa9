// The memory drive's events as the mount's workers reach them, through the function layer's
// trampolines, for what the driver does not send programs' calls for yet: names kept in
// their case and found in any case, listings and their masks, renames over a target, hard
// links and names by file id, sizes, attributes and times, directory emptiness, 255-character
// names and the volume's label and size.
#include <machine_test.h>
#include <memdrivefs.h>
#include <trampolines.h>

#include <string.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

ULONG Bytes(const std::u16string& Text) { return (ULONG)(Text.size() * sizeof(WCHAR)); }

struct OPEN {
    VexoFileInfo* File = nullptr;
    VexoHandleInfo* Handle = nullptr;
};

class MemDriveEventsTest : public MachineTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.StartServices = FALSE}; }
    void SetUp() override {
        MachineTest::SetUp();
        drive_ = std::make_unique<MemDriveFileSystem>();
        MountTrampoline(&context_, drive_.get());
    }
    void TearDown() override {
        for (OPEN& open : opens_) {
            if (open.File) CloseFileTrampoline(&context_, &open.File, &open.Handle, 1, FALSE);
        }
        UnmountTrampoline(&context_);
        drive_.reset();
        MachineTest::TearDown();
    }

    // An open kept until Close or the test's end; its slots stay where they are.
    OPEN& Slot() { return opens_.emplace_back(); }
    DWORD Create(const std::u16string& Name, ULONG Attributes = FILE_ATTRIBUTE_NORMAL, OPEN** Open = nullptr) {
        OPEN& open = Slot();
        if (Open) *Open = &open;
        return CreateFileTrampoline(&context_, &open.File, &open.Handle, Name.c_str(), Bytes(Name),
                                    GENERIC_READ | GENERIC_WRITE, Attributes, 0);
    }
    DWORD Open(const std::u16string& Name, OPEN** Open) {
        OPEN& open = Slot();
        *Open = &open;
        return OpenFileTrampoline(&context_, &open.File, &open.Handle, 0, Name.c_str(), Bytes(Name), GENERIC_READ,
                                  0, FILE_SHARE_READ, FILE_OPEN);
    }
    void Close(OPEN* Open, BOOL Delete = FALSE) {
        CloseFileTrampoline(&context_, &Open->File, &Open->Handle, 1, Delete);
        *Open = {};
    }
    DWORD MakeFile(const std::u16string& Name, const std::string& Data = "") {
        OPEN* open = nullptr;
        DWORD error = Create(Name, FILE_ATTRIBUTE_NORMAL, &open);
        ULONG written = 0;
        if (error == NO_ERROR && !Data.empty())
            error = WriteFileTrampoline(&context_, &open->File, Data.data(), 0, (ULONG)Data.size(), &written);
        if (open->File) Close(open);
        return error;
    }
    void Delete(const std::u16string& Name) {
        OPEN* open = nullptr;
        ASSERT_EQ(Open(Name, &open), (DWORD)NO_ERROR) << std::string(Name.begin(), Name.end());
        Close(open, TRUE);
    }
    // The information of a name; its stored name when StoredName is given.
    DWORD Info(const std::u16string& Name, VEXO_FILE_INFORMATION* Information, std::u16string* StoredName = nullptr) {
        WCHAR stored[300] = {};
        USHORT storedLength = 0;
        DWORD error = GetFileInfoTrampoline(&context_, Name.c_str(), Bytes(Name), Information, NULL, NULL,
                                            StoredName ? stored : NULL, StoredName ? &storedLength : NULL);
        if (StoredName) *StoredName = std::u16string(stored, storedLength / sizeof(WCHAR));
        return error;
    }
    std::string Read(OPEN* Open, ULONG Length) {
        std::string data(Length, '\0');
        ULONG read = 0;
        EXPECT_EQ(ReadFileTrampoline(&context_, &Open->File, data.data(), 0, Length, &read), (DWORD)NO_ERROR);
        data.resize(read);
        return data;
    }
    // Every name a scan of Directory with Mask gives, or "error N" for its ending error other
    // than ERROR_NO_MORE_FILES and ERROR_FILE_NOT_FOUND.
    std::vector<std::u16string> List(OPEN* Directory, const std::u16string& Mask) {
        std::vector<std::u16string> names;
        for (ULONG flags = VEXO_ENTRY_NEW_SCAN;; flags = 0) {
            WCHAR name[300];
            ULONG nameLength = 0;
            VEXO_DIRECTORY_ENTRY entry = {};
            DWORD error = EnumerateDirectoryTrampoline(&context_, &Directory->File, &Directory->Handle, Mask.c_str(),
                                                       Bytes(Mask), flags | VEXO_ENTRY_NAME | VEXO_ENTRY_ATTRIBUTES, 0,
                                                       sizeof(name), name, &nameLength, NULL, NULL, &entry);
            if (error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND) return names;
            if (error != NO_ERROR) {
                std::string text = "error " + std::to_string(error);
                return {std::u16string(text.begin(), text.end())};
            }
            names.emplace_back(name, nameLength / sizeof(WCHAR));
        }
    }

    std::unique_ptr<MemDriveFileSystem> drive_;  // made on the booted machine
    PVOID context_ = nullptr;

private:
    std::deque<OPEN> opens_;  // its elements stay where they are as it grows
};

// A name is found in any case and keeps, listed and stored, the case it was created with.
TEST_F(MemDriveEventsTest, NamesKeepTheirCaseAndAreFoundInAnyCase) {
    ASSERT_EQ(MakeFile(u"\\Read Me.TXT", "x"), (DWORD)NO_ERROR);
    for (const char16_t* name : {u"\\Read Me.TXT", u"\\READ ME.txt", u"\\read me.txt"}) {
        VEXO_FILE_INFORMATION info;
        std::u16string stored;
        EXPECT_EQ(Info(name, &info, &stored), (DWORD)NO_ERROR);
        EXPECT_TRUE(stored == u"Read Me.TXT");
    }
    EXPECT_EQ(MakeFile(u"\\READ ME.TXT"), (DWORD)ERROR_FILE_EXISTS);
    OPEN* root = nullptr;
    ASSERT_EQ(Open(u"\\", &root), (DWORD)NO_ERROR);
    EXPECT_TRUE(List(root, u"*") == std::vector<std::u16string>{u"Read Me.TXT"});
}

// Masks: "*" lists all, a plain name its one entry in any case, wildcards as Windows matches
// them in any case.
TEST_F(MemDriveEventsTest, ListingMasks) {
    for (const char16_t* name : {u"\\b.TXT", u"\\a.txt", u"\\c.doc"}) ASSERT_EQ(MakeFile(name), (DWORD)NO_ERROR);
    OPEN* directory = nullptr;
    ASSERT_EQ(Create(u"\\dir", FILE_ATTRIBUTE_DIRECTORY, &directory), (DWORD)NO_ERROR);
    OPEN* root = nullptr;
    ASSERT_EQ(Open(u"\\", &root), (DWORD)NO_ERROR);
    const struct {
        const char16_t* Mask;
        std::vector<std::u16string> Names;
    } rows[] = {
        {u"*", {u"a.txt", u"b.TXT", u"c.doc", u"dir"}},
        {u"B.txt", {u"b.TXT"}},
        {u"none", {}},
        {u"*.txt", {u"a.txt", u"b.TXT"}},
        {u"?.DOC", {u"c.doc"}},
        {u"?", {}},
    };
    for (const auto& row : rows) {
        EXPECT_TRUE(List(root, row.Mask) == row.Names) << std::string(row.Mask, row.Mask + 5);
    }
    EXPECT_TRUE(List(directory, u"*").empty());
}

// A scan goes on after the last name it gave: names made and removed meanwhile never make it
// give a name twice or stop.
TEST_F(MemDriveEventsTest, AScanSurvivesChangesOfItsDirectory) {
    for (const char16_t* name : {u"\\a", u"\\b", u"\\c"}) ASSERT_EQ(MakeFile(name), (DWORD)NO_ERROR);
    OPEN* root = nullptr;
    ASSERT_EQ(Open(u"\\", &root), (DWORD)NO_ERROR);
    WCHAR name[300];
    ULONG length = 0;
    VEXO_DIRECTORY_ENTRY entry = {};
    auto next = [&](ULONG Flags) {
        DWORD error = EnumerateDirectoryTrampoline(&context_, &root->File, &root->Handle, u"*", 2,
                                                   Flags | VEXO_ENTRY_NAME, 0, sizeof(name), name, &length, NULL,
                                                   NULL, &entry);
        return error == NO_ERROR ? std::u16string(name, length / sizeof(WCHAR)) : u"";
    };
    EXPECT_TRUE(next(VEXO_ENTRY_NEW_SCAN) == u"a");
    Delete(u"\\b");
    ASSERT_EQ(MakeFile(u"\\ab"), (DWORD)NO_ERROR);
    EXPECT_TRUE(next(0) == u"ab");
    EXPECT_TRUE(next(0) == u"c");
    EXPECT_TRUE(next(0).empty());
}

// Renames: within a directory and into another, in case only, over a target the driver chose
// to replace (its data gone), and never of a directory below itself.
TEST_F(MemDriveEventsTest, RenamesAndTheirTargets) {
    ASSERT_EQ(MakeFile(u"\\old", "old data"), (DWORD)NO_ERROR);
    ASSERT_EQ(MakeFile(u"\\target", "target data"), (DWORD)NO_ERROR);
    OPEN* directory = nullptr;
    ASSERT_EQ(Create(u"\\dir", FILE_ATTRIBUTE_DIRECTORY, &directory), (DWORD)NO_ERROR);
    Close(directory);
    const struct {
        const char16_t* From;
        const char16_t* To;
        DWORD Error;
        const char16_t* Stored;  // the new name's stored name
    } rows[] = {
        {u"\\old", u"\\Old", NO_ERROR, u"Old"},
        {u"\\old", u"\\target", NO_ERROR, u"target"},
        {u"\\target", u"\\dir\\moved", NO_ERROR, u"moved"},
        {u"\\dir", u"\\dir\\below", ERROR_INVALID_PARAMETER, nullptr},
        {u"\\dir", u"\\nowhere\\dir", ERROR_PATH_NOT_FOUND, nullptr},
        {u"\\dir", u"\\Directory", NO_ERROR, u"Directory"},
    };
    for (const auto& row : rows) {
        OPEN* open = nullptr;
        ASSERT_EQ(Open(row.From, &open), (DWORD)NO_ERROR);
        std::u16string to = row.To;
        EXPECT_EQ(RenameOrMoveFileTrampoline(&context_, &open->File, &open->Handle, to.c_str(), Bytes(to)), row.Error);
        Close(open);
        if (!row.Stored) continue;
        VEXO_FILE_INFORMATION info;
        std::u16string stored;
        EXPECT_EQ(Info(row.To, &info, &stored), (DWORD)NO_ERROR);
        EXPECT_TRUE(stored == row.Stored);
    }
    VEXO_FILE_INFORMATION info;
    EXPECT_EQ(Info(u"\\old", &info), (DWORD)ERROR_FILE_NOT_FOUND);
    OPEN* moved = nullptr;
    ASSERT_EQ(Open(u"\\Directory\\moved", &moved), (DWORD)NO_ERROR);
    EXPECT_EQ(Read(moved, 8), "old data");
}

// A hard link is the same file under another name: one id, the link count, the data shared,
// each name listed with its directory's id, the file found by its id, and what stays when one
// name goes.
TEST_F(MemDriveEventsTest, HardLinksShareTheFile) {
    OPEN* directory = nullptr;
    ASSERT_EQ(Create(u"\\dir", FILE_ATTRIBUTE_DIRECTORY, &directory), (DWORD)NO_ERROR);
    OPEN* file = nullptr;
    ASSERT_EQ(Create(u"\\dir\\first", FILE_ATTRIBUTE_NORMAL, &file), (DWORD)NO_ERROR);
    std::u16string second = u"\\second";
    EXPECT_EQ(CreateHardLinkTrampoline(&context_, &file->File, &file->Handle, second.c_str(), Bytes(second)),
              (DWORD)NO_ERROR);
    ULONG written = 0;
    EXPECT_EQ(WriteFileTrampoline(&context_, &file->File, "shared", 0, 6, &written), (DWORD)NO_ERROR);
    EXPECT_EQ(CreateHardLinkTrampoline(&context_, &directory->File, &directory->Handle, u"\\dirlink", 16),
              (DWORD)ERROR_ACCESS_DENIED);

    VEXO_FILE_INFORMATION first = {}, other = {}, parent = {}, root = {};
    ASSERT_EQ(Info(u"\\dir\\first", &first), (DWORD)NO_ERROR);
    ASSERT_EQ(Info(u"\\second", &other), (DWORD)NO_ERROR);
    ASSERT_EQ(Info(u"\\dir", &parent), (DWORD)NO_ERROR);
    ASSERT_EQ(Info(u"\\", &root), (DWORD)NO_ERROR);
    EXPECT_EQ(first.FileId, other.FileId);
    EXPECT_EQ(first.NumberOfLinks, 2u);
    EXPECT_EQ(other.EndOfFile, 6);

    UCHAR scratch[512] = {};
    ULONG needed = 0;
    EXPECT_EQ(EnumerateHardLinksTrampoline(&context_, &file->File, &file->Handle, scratch, sizeof(scratch), &needed),
              (DWORD)NO_ERROR);
    // Each link: its directory's u64 id, its name with a NUL.
    LONGLONG firstParent, secondParent;
    memcpy(&firstParent, scratch, 8);
    EXPECT_TRUE(std::u16string((PCWSTR)(scratch + 8)) == u"first");
    memcpy(&secondParent, scratch + 8 + 12, 8);
    EXPECT_TRUE(std::u16string((PCWSTR)(scratch + 28)) == u"second");
    EXPECT_EQ(firstParent, parent.FileId);
    EXPECT_EQ(secondParent, root.FileId);
    EXPECT_EQ(needed, 2u * 8 + 12 + 14);

    WCHAR path[300];
    ULONG pathLength = 0;
    EXPECT_EQ(GetFileNameByFileIdTrampoline(&context_, first.FileId, path, &pathLength), (DWORD)NO_ERROR);
    EXPECT_TRUE(std::u16string(path, pathLength / sizeof(WCHAR)) == u"\\dir\\first");
    EXPECT_EQ(GetFileNameByFileIdTrampoline(&context_, 999999, path, &pathLength), (DWORD)ERROR_FILE_NOT_FOUND);

    Close(file);
    Delete(u"\\dir\\first");
    ASSERT_EQ(Info(u"\\second", &other), (DWORD)NO_ERROR);
    EXPECT_EQ(other.NumberOfLinks, 1u);
    EXPECT_EQ(GetFileNameByFileIdTrampoline(&context_, first.FileId, path, &pathLength), (DWORD)NO_ERROR);
    EXPECT_TRUE(std::u16string(path, pathLength / sizeof(WCHAR)) == u"\\second");
    OPEN* left = nullptr;
    ASSERT_EQ(Open(u"\\second", &left), (DWORD)NO_ERROR);
    EXPECT_EQ(Read(left, 6), "shared");
}

// Sizes from the end-of-file and allocation events, read back whole; attributes and times as
// set; a read-only file refuses its deletion.
TEST_F(MemDriveEventsTest, SizesAttributesAndTimes) {
    OPEN* file = nullptr;
    ASSERT_EQ(Create(u"\\sized", FILE_ATTRIBUTE_NORMAL, &file), (DWORD)NO_ERROR);
    ULONG written = 0;
    ASSERT_EQ(WriteFileTrampoline(&context_, &file->File, "0123456789", 0, 10, &written), (DWORD)NO_ERROR);
    const struct {
        LONGLONG AllocationSize;  // -1: not set
        LONGLONG EndOfFile;       // -1: not set
        std::string Data;
    } sizes[] = {
        {-1, 4, "0123"},
        {-1, 6, std::string("0123\0\0", 6)},
        {3, -1, "012"},
        {8192, 8192, "012" + std::string(8189, '\0')},
        {-1, 0, ""},
    };
    for (const auto& row : sizes) {
        EXPECT_EQ(SetFileSizesTrampoline(&context_, &file->File, &file->Handle,
                                         row.AllocationSize < 0 ? NULL : &row.AllocationSize,
                                         row.EndOfFile < 0 ? NULL : &row.EndOfFile),
                  (DWORD)NO_ERROR);
        VEXO_FILE_INFORMATION info;
        ASSERT_EQ(Info(u"\\sized", &info), (DWORD)NO_ERROR);
        EXPECT_EQ(info.EndOfFile, (LONGLONG)row.Data.size());
        EXPECT_GE(info.AllocationSize, info.EndOfFile);
        EXPECT_EQ(Read(file, (ULONG)row.Data.size()), row.Data);
    }

    const ULONGLONG creation = 0x01D0000000000000, written_ = 0x01D1000000000000;
    const struct {
        ULONGLONG Creation, LastWrite;
        ULONG Attributes;  // 0: unchanged
        ULONG Reported;
    } changes[] = {
        {creation, 0, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
        {0, written_, 0, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
        {0, 0, FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
        {0, 0, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_READONLY},
    };
    for (const auto& row : changes) {
        EXPECT_EQ(SetFileAttributesTrampoline(&context_, &file->File, &file->Handle,
                                              row.Creation ? &row.Creation : NULL, NULL,
                                              row.LastWrite ? &row.LastWrite : NULL, NULL, row.Attributes),
                  (DWORD)NO_ERROR);
        VEXO_FILE_INFORMATION info;
        ASSERT_EQ(Info(u"\\sized", &info), (DWORD)NO_ERROR);
        EXPECT_EQ(info.FileAttributes, row.Reported);
        EXPECT_EQ(info.CreationTime, creation);
        if (row.LastWrite) {
            EXPECT_EQ(info.LastWriteTime, written_);
        }
    }
    EXPECT_EQ(CanFileBeDeletedTrampoline(&context_, &file->File, &file->Handle), (DWORD)ERROR_ACCESS_DENIED);
}

// A directory is empty until something is made in it, and again once that is gone.
TEST_F(MemDriveEventsTest, DirectoryEmptiness) {
    OPEN* directory = nullptr;
    ASSERT_EQ(Create(u"\\dir", FILE_ATTRIBUTE_DIRECTORY, &directory), (DWORD)NO_ERROR);
    EXPECT_EQ(IsDirectoryEmptyTrampoline(&context_, &directory->File), (DWORD)NO_ERROR);
    ASSERT_EQ(MakeFile(u"\\dir\\child"), (DWORD)NO_ERROR);
    EXPECT_EQ(IsDirectoryEmptyTrampoline(&context_, &directory->File), (DWORD)ERROR_DIR_NOT_EMPTY);
    Delete(u"\\dir\\child");
    EXPECT_EQ(IsDirectoryEmptyTrampoline(&context_, &directory->File), (DWORD)NO_ERROR);
}

// A name of 255 characters is made, listed and renamed; one of 256 is refused.
TEST_F(MemDriveEventsTest, NamesOf255CharactersButNotMore) {
    std::u16string longest(255, u'n'), tooLong(256, u'n'), renamed(255, u'r');
    EXPECT_EQ(MakeFile(u"\\" + longest), (DWORD)NO_ERROR);
    EXPECT_EQ(MakeFile(u"\\" + tooLong), (DWORD)ERROR_INVALID_NAME);
    OPEN* root = nullptr;
    ASSERT_EQ(Open(u"\\", &root), (DWORD)NO_ERROR);
    EXPECT_TRUE(List(root, u"*") == std::vector<std::u16string>{longest});
    OPEN* file = nullptr;
    ASSERT_EQ(Open(u"\\" + longest, &file), (DWORD)NO_ERROR);
    std::u16string to = u"\\" + tooLong;
    EXPECT_EQ(RenameOrMoveFileTrampoline(&context_, &file->File, &file->Handle, to.c_str(), Bytes(to)),
              (DWORD)ERROR_INVALID_NAME);
    to = u"\\" + renamed;
    EXPECT_EQ(RenameOrMoveFileTrampoline(&context_, &file->File, &file->Handle, to.c_str(), Bytes(to)),
              (DWORD)NO_ERROR);
    EXPECT_TRUE(List(root, u"*") == std::vector<std::u16string>{renamed});
}

// The label as set, at most 32 characters; the free space shrinks with what files hold.
TEST_F(MemDriveEventsTest, VolumeLabelAndSize) {
    WCHAR label[40];
    ULONG length = 0;
    EXPECT_EQ(GetVolumeLabelTrampoline(&context_, label, &length), (DWORD)NO_ERROR);
    EXPECT_TRUE(std::u16string(label, length / sizeof(WCHAR)) == u"MEMDRIVE");
    std::u16string longest(32, u'L'), tooLong(33, u'L');
    EXPECT_EQ(SetVolumeLabelTrampoline(&context_, NULL, tooLong.c_str(), Bytes(tooLong)), (DWORD)ERROR_INVALID_NAME);
    EXPECT_EQ(SetVolumeLabelTrampoline(&context_, NULL, longest.c_str(), Bytes(longest)), (DWORD)NO_ERROR);
    EXPECT_EQ(GetVolumeLabelTrampoline(&context_, label, &length), (DWORD)NO_ERROR);
    EXPECT_TRUE(std::u16string(label, length / sizeof(WCHAR)) == longest);

    LONGLONG total = 0, freeBefore = 0, freeAfter = 0;
    EXPECT_EQ(GetVolumeSizeTrampoline(&context_, &total, &freeBefore), (DWORD)NO_ERROR);
    ASSERT_EQ(MakeFile(u"\\big", std::string(1024 * 1024, 'b')), (DWORD)NO_ERROR);
    EXPECT_EQ(GetVolumeSizeTrampoline(&context_, &total, &freeAfter), (DWORD)NO_ERROR);
    EXPECT_EQ(freeBefore - freeAfter, 2048);
    EXPECT_EQ(total, freeBefore);
}

}  // namespace
