// The security of files on C: as programs meet it: NtQuerySecurityObject and
// NtSetSecurityObject on file handles (the rights each part needs of the handle, a buffer too
// small told the length it needs), and the access checks of opens and creates against the
// stored descriptors of the file and its directory, for a standard user, an administrator
// (with and without backup intent), LocalSystem and the kernel.
#include "cfiletest.h"
#include "../../se/sep.h"

#include <functional>
#include <vector>

namespace {

// S-1-5-32-545, the group of every ordinary user.
std::vector<UCHAR> UsersSid() {
    // A SID takes 8 bytes and 4 more for each sub-authority, so 16 here.
    std::vector<UCHAR> sid(RtlLengthRequiredSid(2));
    SID_IDENTIFIER_AUTHORITY nt = {{0, 0, 0, 0, 0, 5}};
    // Fills in the revision, the authority and the count of sub-authorities, but not their values,
    // which have to be stored afterwards.
    RtlInitializeSid(sid.data(), &nt, 2);
    *RtlSubAuthoritySid(sid.data(), 0) = 32;
    *RtlSubAuthoritySid(sid.data(), 1) = 545;
    return sid;
}

// Sid is only borrowed: it must stay valid until Descriptor has copied it into the ACL.
struct ACE_SPEC {
    BOOLEAN Allow;
    ACCESS_MASK Mask;
    PSID Sid;
};

// A self-relative descriptor owned by the administrators, with a DACL of the ACEs in order.
std::vector<UCHAR> Descriptor(const std::vector<ACE_SPEC>& Aces) {
    // The whole list has to fit in these 512 bytes. The header takes 8, and an ACE takes 8 plus
    // its SID, 24 for the users' group.
    std::vector<UCHAR> acl(512);
    RtlCreateAcl((PACL)acl.data(), (ULONG)acl.size(), ACL_REVISION);
    // Each ACE goes to the end of the list. An access check reads the list from the front, so a
    // denial has to be listed before the grant it is to override.
    for (const ACE_SPEC& ace : Aces) {
        if (ace.Allow) RtlAddAccessAllowedAce((PACL)acl.data(), ACL_REVISION, ace.Mask, ace.Sid);
        else RtlAddAccessDeniedAce((PACL)acl.data(), ACL_REVISION, ace.Mask, ace.Sid);
    }
    SECURITY_DESCRIPTOR absolute;
    RtlCreateSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
    // The absolute form only points at the owner and the ACL, so acl must live until the
    // conversion below has copied both.
    RtlSetOwnerSecurityDescriptor(&absolute, SeAliasAdminsSid, FALSE);
    RtlSetDaclSecurityDescriptor(&absolute, TRUE, (PACL)acl.data(), FALSE);
    ULONG length = 0;
    // With no buffer this call only reports the length needed; the second one packs header, owner
    // and ACL into a single block.
    RtlAbsoluteToSelfRelativeSD(&absolute, NULL, &length);
    std::vector<UCHAR> relative(length);
    EXPECT_EQ(RtlAbsoluteToSelfRelativeSD(&absolute, relative.data(), &length), STATUS_SUCCESS);
    return relative;
}

// Access and disposition replace the defaults of CFILE_OPEN, while the options are added to those
// already there.
NTSTATUS OpenWith(std::u16string_view Path, ACCESS_MASK Access, ULONG Disposition, ULONG Options, HANDLE* Handle) {
    CFILE_OPEN open;
    open.Access = Access;
    open.Disposition = Disposition;
    open.Options |= Options;
    return CFileOpen(Path, open, Handle);
}

// For opens that a test needs to succeed. A failure is recorded but the test goes on, and by
// default a missing file is created.
HANDLE OpenAs(std::u16string_view Path, ACCESS_MASK Access, ULONG Disposition = FILE_OPEN_IF, ULONG Options = 0) {
    HANDLE handle = NULL;
    EXPECT_EQ(OpenWith(Path, Access, Disposition, Options, &handle), STATUS_SUCCESS) << "opening";
    return handle;
}

// For opens whose status is the result under test. The default is FILE_OPEN, so a missing file
// shows as an error and is not created. The handle has a value only on success and is closed only
// then; whatever a creating disposition made stays on the disk.
NTSTATUS TryOpen(std::u16string_view Path, ACCESS_MASK Access, ULONG Disposition = FILE_OPEN, ULONG Options = 0) {
    HANDLE handle;
    NTSTATUS status = OpenWith(Path, Access, Disposition, Options, &handle);
    if (NT_SUCCESS(status)) NtClose(handle);
    return status;
}

// The DACL of the file (or directory) replaced through a handle that may write it.
VOID SetDacl(std::u16string_view Path, const std::vector<ACE_SPEC>& Aces, ULONG Options = 0) {
    // WRITE_DAC is the one right asked for, so this works only while the present DACL still grants
    // it. A DACL that leaves it out shuts the same caller out of a second call.
    HANDLE file = OpenAs(Path, WRITE_DAC, FILE_OPEN_IF, Options);
    auto descriptor = Descriptor(Aces);
    // The call is made as a program would make it, so the descriptor has to lie in user memory;
    // the table below has a kernel address refused.
    UserBuffer<UCHAR> user(descriptor.data(), descriptor.size());
    // Only the DACL is named, so the owner that Descriptor also puts in is left unused.
    EXPECT_EQ(NtSetSecurityObject(file, DACL_SECURITY_INFORMATION, user), STATUS_SUCCESS);
    NtClose(file);
}

}  // namespace

using FileSecurityTest = CFileTest;

TEST_F(FileSecurityTest, AQueryTellsABufferTooSmallTheLengthItNeedsAndEachPartNeedsItsRight) {
    RunAsUser([&] {
        HANDLE file = OpenAs(u"secured.dat", READ_CONTROL);
        UserBuffer<ULONG> needed;
        // Too small for anything: the header of a self-relative descriptor alone takes 20 bytes.
        UserBuffer<UCHAR> small(8);
        EXPECT_EQ(NtQuerySecurityObject(file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, small, 8, needed),
                  STATUS_BUFFER_TOO_SMALL);
        // Kept apart, because the next call writes to needed again.
        ULONG length = *needed;
        ASSERT_GT(length, 8u);
        UserBuffer<UCHAR> whole(length);
        EXPECT_EQ(
            NtQuerySecurityObject(file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, whole, length, needed),
            STATUS_SUCCESS);
        EXPECT_EQ(*needed, length);
        EXPECT_TRUE(RtlValidSecurityDescriptor(whole.get()));
        EXPECT_TRUE(RtlEqualSid(SepOwner(whole.get()), SeAliasAdminsSid)) << "a new file takes the root's descriptor";
        NtClose(file);

        // Grants everything to everyone, so that once the row that may set it has done so, the
        // rows after it can still open the file.
        auto descriptor = Descriptor({{TRUE, FILE_ALL_ACCESS, SeWorldSid}});
        UserBuffer<UCHAR> user(descriptor.data(), descriptor.size());
        // The loop opens the file with just the row's Access and hands that handle to Call. The
        // lambdas share the buffers above by reference.
        struct CASE {
            const char* Name;
            ACCESS_MASK Access;
            std::function<NTSTATUS(HANDLE)> Call;
            NTSTATUS Expected;
        } cases[] = {
            {"query the DACL without READ_CONTROL", FILE_READ_DATA,
             [&](HANDLE h) { return NtQuerySecurityObject(h, DACL_SECURITY_INFORMATION, whole, length, needed); },
             STATUS_ACCESS_DENIED},
            {"query the SACL with READ_CONTROL", READ_CONTROL,
             [&](HANDLE h) { return NtQuerySecurityObject(h, SACL_SECURITY_INFORMATION, whole, length, needed); },
             STATUS_ACCESS_DENIED},
            {"set the DACL without WRITE_DAC", READ_CONTROL | WRITE_OWNER,
             [&](HANDLE h) { return NtSetSecurityObject(h, DACL_SECURITY_INFORMATION, user); }, STATUS_ACCESS_DENIED},
            {"set the owner without WRITE_OWNER", WRITE_DAC,
             [&](HANDLE h) { return NtSetSecurityObject(h, OWNER_SECURITY_INFORMATION, user); }, STATUS_ACCESS_DENIED},
            {"set the DACL with WRITE_DAC", WRITE_DAC,
             [&](HANDLE h) { return NtSetSecurityObject(h, DACL_SECURITY_INFORMATION, user); }, STATUS_SUCCESS},
            {"set a descriptor in kernel memory", WRITE_DAC,
             [&](HANDLE h) { return NtSetSecurityObject(h, DACL_SECURITY_INFORMATION, PsGetCurrentProcess()); },
             STATUS_ACCESS_VIOLATION},
        };
        for (const CASE& c : cases) {
            // This open must succeed in each row, so that a refusal comes from what the handle was
            // granted and not from the file's descriptor.
            HANDLE handle = OpenAs(u"secured.dat", c.Access);
            EXPECT_EQ(c.Call(handle), c.Expected) << c.Name;
            NtClose(handle);
        }
        HANDLE event = CFileCreateEvent();
        EXPECT_EQ(NtQuerySecurityObject(event, DACL_SECURITY_INFORMATION, whole, length, needed),
                  STATUS_NOT_IMPLEMENTED)
            << "only files are served so far";
        NtClose(event);
    });
}

TEST_F(FileSecurityTest, AnOpenIsCheckedAgainstTheFilesDescriptorForEachKindOfCaller) {
    RunAsUser([&] {
        // The file has to be created before its DACL shuts out the user who makes it. The
        // administrators own it, so that user has no owner's rights to fall back on.
        HANDLE file = OpenAs(u"system-only.dat", FILE_GENERIC_WRITE | WRITE_DAC);
        NtClose(file);
        SetDacl(u"system-only.dat", {{TRUE, FILE_ALL_ACCESS, SeLocalSystemSid}});
    });
    // The DACL has one ACE, for LocalSystem. An administrator therefore gets in only by backup
    // intent together with the privileges in the token, and the standard user shows that the
    // intent alone is worth nothing. Owning the file does not help the administrator either: an
    // owner is given READ_CONTROL and WRITE_DAC, not the data.
    struct CASE {
        const char* Name;
        PLAT_PROCESS_OPTIONS Program;
        ULONG Options;
        ACCESS_MASK Access;
        NTSTATUS Expected;
    } cases[] = {
        {"a standard user", {}, 0, FILE_GENERIC_READ, STATUS_ACCESS_DENIED},
        {"an administrator", {u"admin.exe", TRUE}, 0, FILE_GENERIC_READ, STATUS_ACCESS_DENIED},
        {"an administrator reading for backup", {u"admin.exe", TRUE}, FILE_OPEN_FOR_BACKUP_INTENT, FILE_GENERIC_READ,
         STATUS_SUCCESS},
        {"an administrator writing for restore", {u"admin.exe", TRUE}, FILE_OPEN_FOR_BACKUP_INTENT,
         FILE_GENERIC_WRITE, STATUS_SUCCESS},
        {"a standard user reading for backup", {}, FILE_OPEN_FOR_BACKUP_INTENT, FILE_GENERIC_READ,
         STATUS_ACCESS_DENIED},
        {"LocalSystem", {u"service.exe", FALSE, TRUE}, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE, STATUS_SUCCESS},
    };
    for (const CASE& c : cases) {
        // Each row runs as a program of its own, since the token that the open is checked with
        // belongs to the process.
        RunAsProgram(c.Program,
                     [&] { EXPECT_EQ(TryOpen(u"system-only.dat", c.Access, FILE_OPEN, c.Options), c.Expected) << c.Name; });
    }
    RunAsSystemThread([&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\??\\C:\\system-only.dat");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        HANDLE handle;
        IO_STATUS_BLOCK ioStatus;
        EXPECT_EQ(ZwCreateFile(&handle, FILE_GENERIC_READ, &attributes, &ioStatus, NULL, 0, FILE_SHARE_READ, FILE_OPEN,
                               0, NULL, 0),
                  STATUS_SUCCESS)
            << "the kernel is not checked";
        ZwClose(handle);
        // The same attributes serve the second open; without this flag a kernel caller's open
        // skips the check.
        attributes.Attributes |= OBJ_FORCE_ACCESS_CHECK;
        EXPECT_EQ(ZwCreateFile(&handle, FILE_GENERIC_READ, &attributes, &ioStatus, NULL, 0, FILE_SHARE_READ, FILE_OPEN,
                               0, NULL, 0),
                  STATUS_SUCCESS)
            << "forced, the System process's own token is checked: it is LocalSystem";
        if (NT_SUCCESS(ioStatus.Status)) ZwClose(handle);
    });
}

TEST_F(FileSecurityTest, WhatADirectoryGovernsIsCheckedAgainstItsOwnDescriptor) {
    // The ACE lists below point into this vector, so it has to outlive the SetDacl calls.
    std::vector<UCHAR> users = UsersSid();
    // Enough to open, list and pass through a folder, but not to add or delete anything. Each
    // folder gets this and at most one right more, so a row's result hangs on that right.
    constexpr ACCESS_MASK listing = FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE | READ_CONTROL;
    RunAsUser([&] {
        NtClose(CFileOpenDirectory(u"adds-files"));
        NtClose(CFileOpenDirectory(u"adds-folders"));
        NtClose(CFileOpenDirectory(u"deletes"));
        NtClose(CFileOpenDirectory(u"keeps"));
        // The children come before the folders' DACLs: once those are set, neither of these two
        // folders lets the user add a file.
        for (const char16_t* leaf : {u"deletes\\child.dat", u"keeps\\child.dat"}) {
            NtClose(OpenAs(leaf, FILE_GENERIC_WRITE));
            // DELETE is left out, so whether a child can be opened for deletion depends on
            // FILE_DELETE_CHILD in its folder.
            SetDacl(leaf, {{TRUE, FILE_GENERIC_READ, users.data()}});
        }
        SetDacl(u"adds-files", {{TRUE, listing | FILE_ADD_FILE, users.data()}}, FILE_DIRECTORY_FILE);
        SetDacl(u"adds-folders", {{TRUE, listing | FILE_ADD_SUBDIRECTORY, users.data()}}, FILE_DIRECTORY_FILE);
        SetDacl(u"deletes", {{TRUE, listing | FILE_DELETE_CHILD, users.data()}}, FILE_DIRECTORY_FILE);
        SetDacl(u"keeps", {{TRUE, listing, users.data()}}, FILE_DIRECTORY_FILE);
    });
    // A create is checked against the folder, with FILE_DIRECTORY_FILE deciding which of the two
    // add rights is needed. An open is checked against the child, but its folder can supply DELETE
    // and FILE_READ_ATTRIBUTES.
    struct CASE {
        const char* Name;
        const char16_t* Path;
        ACCESS_MASK Access;
        // The disposition can ask for more than Access does: FILE_OVERWRITE_IF is refused with
        // FILE_READ_DATA, which the child grants, because replacing the contents is writing.
        ULONG Disposition;
        ULONG Options;
        NTSTATUS Expected;
    } cases[] = {
        {"a file where files may be added", u"adds-files\\new.dat", FILE_GENERIC_WRITE, FILE_CREATE, 0, STATUS_SUCCESS},
        {"a folder where only files may be added", u"adds-files\\sub", FILE_LIST_DIRECTORY, FILE_CREATE,
         FILE_DIRECTORY_FILE, STATUS_ACCESS_DENIED},
        {"a folder where folders may be added", u"adds-folders\\sub", FILE_LIST_DIRECTORY, FILE_CREATE,
         FILE_DIRECTORY_FILE, STATUS_SUCCESS},
        {"a file where only folders may be added", u"adds-folders\\new.dat", FILE_GENERIC_WRITE, FILE_CREATE, 0,
         STATUS_ACCESS_DENIED},
        {"deleting a child its folder lets go", u"deletes\\child.dat", DELETE, FILE_OPEN, 0, STATUS_SUCCESS},
        {"deleting a child its folder keeps", u"keeps\\child.dat", DELETE, FILE_OPEN, 0, STATUS_ACCESS_DENIED},
        {"reading a child's attributes through its listed folder", u"keeps\\child.dat", FILE_READ_ATTRIBUTES,
         FILE_OPEN, 0, STATUS_SUCCESS},
        {"writing a child granted only reading", u"keeps\\child.dat", FILE_WRITE_DATA, FILE_OPEN, 0,
         STATUS_ACCESS_DENIED},
        {"overwriting a child granted only reading", u"keeps\\child.dat", FILE_READ_DATA, FILE_OVERWRITE_IF, 0,
         STATUS_ACCESS_DENIED},
        {"reading a child granted reading", u"keeps\\child.dat", FILE_GENERIC_READ, FILE_OPEN, 0, STATUS_SUCCESS},
    };
    RunAsUser([&] {
        for (const CASE& c : cases) {
            // Opening with DELETE and closing again deletes nothing, so deletes\child.dat is still
            // there for the open after the loop.
            EXPECT_EQ(TryOpen(c.Path, c.Access, c.Disposition, c.Options), c.Expected) << c.Name;
        }
        // MAXIMUM_ALLOWED is what the descriptors grant: reading, and deleting through the folder.
        HANDLE handle = OpenAs(u"deletes\\child.dat", MAXIMUM_ALLOWED, FILE_OPEN);
        CFileCall call;
        UserBuffer<FILE_ACCESS_INFORMATION> access;
        ASSERT_EQ(NtQueryInformationFile(handle, call.IoStatus(), access, sizeof(FILE_ACCESS_INFORMATION),
                                         FileAccessInformation),
                  STATUS_SUCCESS);
        // Only the bits in question are compared, as the handle may hold others. FILE_GENERIC_READ
        // comes from the child's own DACL and DELETE from the folder's.
        EXPECT_EQ(access->AccessFlags & (FILE_GENERIC_READ | DELETE), FILE_GENERIC_READ | DELETE);
        EXPECT_EQ(access->AccessFlags & FILE_WRITE_DATA, 0u);
        NtClose(handle);
    });
}
