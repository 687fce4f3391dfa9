// Renames and links on C: to a full name or one relative to a directory handle, as
// NtSetInformationFile makes them: the I/O manager opens the target's directory for the file
// system (checked as the caller, on the same volume), and the file system moves the name.
#include "cfiletest.h"
#include "iotest.h"

#include <vector>

namespace {

// A rename or link record of the name in the program's memory.
UserBuffer<UCHAR> RenameRecord(std::u16string_view Name, HANDLE Root = NULL, BOOLEAN Replace = FALSE) {
    // The record ends with the name's last character and has no terminator: u"x.txt" takes 10
    // bytes after the FileName offset. FILE_LINK_INFORMATION has the same layout, so the record
    // also serves FileLinkInformation.
    ULONG length = FIELD_OFFSET(FILE_RENAME_INFORMATION, FileName) + (ULONG)(Name.size() * sizeof(WCHAR));
    UserBuffer<UCHAR> record(length);
    auto rename = (PFILE_RENAME_INFORMATION)record.get();
    rename->ReplaceIfExists = Replace;
    rename->RootDirectory = Root;
    rename->FileNameLength = (ULONG)(Name.size() * sizeof(WCHAR));
    memcpy(rename->FileName, Name.data(), rename->FileNameLength);
    return record;
}

// Returns the status of the call itself. Passing FileLinkInformation as Class adds a second name
// instead of moving the first.
NTSTATUS Rename(HANDLE File, std::u16string_view Name, HANDLE Root = NULL, BOOLEAN Replace = FALSE,
                FILE_INFORMATION_CLASS Class = FileRenameInformation) {
    UserBuffer<UCHAR> record = RenameRecord(Name, Root, Replace);
    CFileCall call;
    return NtSetInformationFile(File, call.IoStatus(), record, record.Bytes(), Class);
}

// DELETE is the right that a rename needs on the source handle. The expectation is non-fatal
// because gtest's fatal assertions work only in functions returning void, so after a failed open
// the caller still carries on with the handle.
HANDLE OpenWithDelete(std::u16string_view Path) {
    CFILE_OPEN open;
    open.Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;
    HANDLE handle = NULL;
    EXPECT_EQ(CFileOpen(Path, open, &handle), STATUS_SUCCESS);
    return handle;
}

// FILE_OPEN keeps the probe from creating the name it looks for, and an attributes-only open takes
// no part in sharing conflicts. Every failure counts as absence, not just a missing name.
BOOLEAN Exists(std::u16string_view Path) {
    CFILE_OPEN open;
    open.Access = FILE_READ_ATTRIBUTES;
    open.Disposition = FILE_OPEN;
    HANDLE handle;
    if (!NT_SUCCESS(CFileOpen(Path, open, &handle))) return FALSE;
    NtClose(handle);
    return TRUE;
}

}  // namespace

using RenameTargetTest = CFileTest;

TEST_F(RenameTargetTest, ATargetNamedInFullOrFromADirectoryIsOpenedForTheFileSystem) {
    RunAsUser([&] {
        // Stays open until the end because the relative row passes it as RootDirectory.
        HANDLE to = CFileOpenDirectory(u"to");
        // Creates the name that the two taken.txt rows collide with, and closes it at once so that
        // no open handle stands in the way of replacing it.
        NtClose(OpenWithDelete(u"to\\taken.txt"));
        struct CASE {
            const char* Name;
            std::u16string Target;
            BOOLEAN FromDirectory;
            BOOLEAN Replace;
            FILE_INFORMATION_CLASS Class;
            NTSTATUS Expected;
            std::u16string Lands;  // where the name is afterwards, from C:'s root
        } cases[] = {
            {"a full name in another directory", u"\\??\\C:\\to\\full.txt", FALSE, FALSE, FileRenameInformation,
             STATUS_SUCCESS, u"to\\full.txt"},
            {"a name relative to a directory handle", u"relative.txt", TRUE, FALSE, FileRenameInformation,
             STATUS_SUCCESS, u"to\\relative.txt"},
            {"a name in the file's own directory", u"beside.txt", FALSE, FALSE, FileRenameInformation, STATUS_SUCCESS,
             u"beside.txt"},
            {"an existing name without replacing", u"\\??\\C:\\to\\taken.txt", FALSE, FALSE, FileRenameInformation,
             STATUS_OBJECT_NAME_COLLISION, u""},
            {"an existing name replacing it", u"\\??\\C:\\to\\taken.txt", FALSE, TRUE, FileRenameInformation,
             STATUS_SUCCESS, u"to\\taken.txt"},
            {"a link by full name", u"\\??\\C:\\to\\linked.txt", FALSE, FALSE, FileLinkInformation, STATUS_SUCCESS,
             u"to\\linked.txt"},
            {"a directory that is not there", u"\\??\\C:\\nowhere\\x.txt", FALSE, FALSE, FileRenameInformation,
             STATUS_OBJECT_PATH_NOT_FOUND, u""},
        };
        // Gives each row its own source file, sourcea.txt to sourceg.txt, because refused and
        // linked rows leave theirs behind.
        int made = 0;
        for (const CASE& c : cases) {
            std::u16string source = u"source" + std::u16string(1, (char16_t)(u'a' + made++)) + u".txt";
            HANDLE file = OpenWithDelete(source);
            EXPECT_EQ(Rename(file, c.Target, c.FromDirectory ? to : NULL, c.Replace, c.Class), c.Expected) << c.Name;
            NtClose(file);
            // Refused rows have an empty Lands, as there is no new place to look.
            if (!c.Lands.empty()) {
                EXPECT_TRUE(Exists(c.Lands)) << c.Name;
            }
            // The source survives a refusal or a link. The link row succeeds and still expects its
            // source, while the full-name row expects it gone.
            EXPECT_EQ(Exists(source), !NT_SUCCESS(c.Expected) || c.Class == FileLinkInformation) << c.Name;
        }
        // A valid handle of the wrong object type, so the refusal is about the type and not about
        // a bad handle.
        HANDLE event = CFileCreateEvent();
        HANDLE file = OpenWithDelete(u"refused.txt");
        EXPECT_EQ(Rename(file, u"x.txt", event), STATUS_OBJECT_TYPE_MISMATCH) << "a root that is not a file";
        NtClose(file);
        NtClose(event);
        NtClose(to);
    });
}

// The name's length is checked against the record before any open: whole characters, inside
// the record, and at least one.
TEST_F(RenameTargetTest, ANameOutsideItsRecordIsRefusedBeforeAnyOpen) {
    RunAsUser([&] {
        const struct {
            const char* Name;
            // The real name has 12 characters, or 24 bytes. So 0 leaves no character, 3 cuts one
            // in half, and 64 runs past the end of the record.
            ULONG ClaimedLength;
        } rows[] = {{"empty", 0}, {"odd", 3}, {"past the record", 64}};
        for (FILE_INFORMATION_CLASS infoClass : {FileRenameInformation, FileLinkInformation}) {
            for (const auto& row : rows) {
                HANDLE file = OpenWithDelete(u"measured.txt");
                UserBuffer<UCHAR> record = RenameRecord(u"\\??\\C:\\x.txt");
                ((PFILE_RENAME_INFORMATION)record.get())->FileNameLength = row.ClaimedLength;
                CFileCall call;
                EXPECT_EQ(NtSetInformationFile(file, call.IoStatus(), record, record.Bytes(), infoClass),
                          STATUS_INVALID_PARAMETER)
                    << row.Name;
                NtClose(file);
            }
        }
        // Had a claimed length been ignored, the full name still present in the record would have
        // created x.txt in the root.
        EXPECT_FALSE(Exists(u"x.txt"));
    });
}

namespace {

// A new directory whose DACL grants everyone only Access.
VOID MakeDirectoryGranting(std::u16string_view Path, ACCESS_MASK Access) {
    // The first open creates the directory. It is then opened again with WRITE_DAC, the right
    // needed to replace its DACL.
    NtClose(CFileOpenDirectory(Path));
    CFILE_OPEN open;
    open.Access = WRITE_DAC;
    open.Options = FILE_DIRECTORY_FILE;
    HANDLE directory;
    // A fatal failure here returns only from this helper, and the calling test runs on.
    ASSERT_EQ(CFileOpen(Path, open, &directory), STATUS_SUCCESS);
    // Ample room: the ACL header takes 8 bytes and the single entry 20, of which 12 are the SID,
    // so 28 are used.
    std::vector<UCHAR> acl(128);
    RtlCreateAcl((PACL)acl.data(), (ULONG)acl.size(), ACL_REVISION);
    RtlAddAccessAllowedAce((PACL)acl.data(), ACL_REVISION, Access, SeWorldSid);
    SECURITY_DESCRIPTOR absolute;
    RtlCreateSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
    // The absolute descriptor only points at the list, so acl must stay alive until the conversion
    // below has copied it.
    RtlSetDaclSecurityDescriptor(&absolute, TRUE, (PACL)acl.data(), FALSE);
    ULONG length = 0;
    // With no buffer and a zero length this call fails but reports the size needed, which is why
    // its status is not checked.
    RtlAbsoluteToSelfRelativeSD(&absolute, NULL, &length);
    std::vector<UCHAR> relative(length);
    ASSERT_EQ(RtlAbsoluteToSelfRelativeSD(&absolute, relative.data(), &length), STATUS_SUCCESS);
    // The self-relative form holds offsets instead of pointers, so it can be copied as one block
    // into the program's memory.
    UserBuffer<UCHAR> descriptor(relative.data(), relative.size());
    ASSERT_EQ(NtSetSecurityObject(directory, DACL_SECURITY_INFORMATION, descriptor), STATUS_SUCCESS);
    NtClose(directory);
}

// Lets a caller walk through and list the directory, but contains neither FILE_ADD_FILE nor
// FILE_ADD_SUBDIRECTORY.
constexpr ACCESS_MASK ListOnly = FILE_LIST_DIRECTORY | FILE_TRAVERSE | READ_CONTROL | SYNCHRONIZE;

}  // namespace

TEST_F(RenameTargetTest, TheTargetDirectoryIsCheckedAsTheCaller) {
    RunAsUser([&] {
        // Everyone may list the directory, no one may add to it.
        MakeDirectoryGranting(u"closed", ListOnly);
        // The source opens with DELETE, so a lack of rights on the file itself cannot explain the
        // refusal.
        HANDLE file = OpenWithDelete(u"kept.txt");
        EXPECT_EQ(Rename(file, u"\\??\\C:\\closed\\kept.txt"), STATUS_ACCESS_DENIED);
        NtClose(file);
        EXPECT_TRUE(Exists(u"kept.txt"));
    });
}

// A directory moves only where the caller may add subdirectories, a file where it may add
// files.
TEST_F(RenameTargetTest, ADirectoryNeedsTheRightToAddASubdirectory) {
    RunAsUser([&] {
        // FILE_ADD_FILE without FILE_ADD_SUBDIRECTORY, so the same directory must accept a file
        // and refuse a directory.
        MakeDirectoryGranting(u"filesonly", ListOnly | FILE_ADD_FILE);
        NtClose(CFileOpenDirectory(u"moving"));
        CFILE_OPEN open;
        open.Access = DELETE | SYNCHRONIZE;
        open.Options = FILE_DIRECTORY_FILE;
        HANDLE directory;
        ASSERT_EQ(CFileOpen(u"moving", open, &directory), STATUS_SUCCESS);
        EXPECT_EQ(Rename(directory, u"\\??\\C:\\filesonly\\moving"), STATUS_ACCESS_DENIED);
        NtClose(directory);
        EXPECT_TRUE(Exists(u"moving"));
        // The counterpart to the refusal above: this success shows that the DACL does let names
        // in, and that only the kind of object made the difference.
        HANDLE file = OpenWithDelete(u"movingfile.txt");
        EXPECT_EQ(Rename(file, u"\\??\\C:\\filesonly\\movingfile.txt"), STATUS_SUCCESS);
        NtClose(file);
    });
}

using RenameDeviceTest = IoTest;

TEST_F(RenameDeviceTest, ATargetOnAnotherDeviceIsRefused) {
    RunAsUser([&] {
        HANDLE file = OpenWithDelete(u"stays.txt");
        // Taken after the source is open, so that only creates caused by the rename are counted.
        LONG creates = IoTestState.Creates;
        // The devices can be compared only once the target's directory is open, so the other
        // device sees one create before the rename is refused.
        EXPECT_EQ(Rename(file, u"\\Device\\IoTest\\moved.txt"), STATUS_NOT_SAME_DEVICE);
        EXPECT_EQ(IoTestState.Creates, creates + 1) << "the target's directory was opened on its device";
        EXPECT_EQ(IoTestState.LastCreateFlags & SL_OPEN_TARGET_DIRECTORY, SL_OPEN_TARGET_DIRECTORY);
        NtClose(file);
        EXPECT_TRUE(Exists(u"stays.txt"));
    });
}
