// The Win32 file API on C: as a program meets it, each row with the result Windows documents:
// dispositions on existing and missing files, the share-mode matrix, delete on close with
// other handles open, renames, reads and writes (synchronous and overlapped), positions and
// sizes, attributes and times, copies and hard links, a delayed rename's record, the
// descriptor a new file is given, and opens by file id and relative to a directory.
#include "k32test.h"

#include <user_buffer.h>
#include <winternl.h>

#include <string>
#include <vector>

namespace {

class FileApiTest : public Kernel32Test {
protected:
    void SetUp() override {
        Kernel32Test::SetUp();
        // A fatal assertion in the base class returns from the base's SetUp alone, so without this
        // check the directory would be made on a machine that was not set up.
        if (HasFatalFailure()) return;
        RunAsUser([] { ASSERT_TRUE(CreateDirectoryW(u"C:\\conf", NULL)) << GetLastError(); });
    }
};

// Turns a name into a path inside the directory that SetUp makes. An empty name gives the
// directory itself with a trailing backslash.
std::u16string In(const std::u16string& Name) { return u"C:\\conf\\" + Name; }

// Creates the file or empties an existing one, then writes Content. The handle shares nothing and
// is closed before returning, so a test can open the file with whatever share mode it likes. The
// extra byte allocated keeps the request above zero when Content is empty.
void MakeFile(const std::u16string& Path, const std::string& Content) {
    HANDLE file = CreateFileW((LPCWSTR)Path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    // The data goes from the program's own heap: a large string lives in the host's.
    auto data = (PCHAR)HeapAlloc(GetProcessHeap(), 0, Content.size() + 1);
    memcpy(data, Content.data(), Content.size());
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, data, (DWORD)Content.size(), &written, NULL));
    EXPECT_EQ(written, Content.size());
    HeapFree(GetProcessHeap(), 0, data);
    CloseHandle(file);
}

// The tables in these tests expect the text "<missing>" from it when the file does not exist, so
// absence can be compared like any other content.
std::string ReadAll(const std::u16string& Path) { return K32TestReadFile(Path); }

// Joins the two halves into one number that can be compared. The high half is widened before the
// shift, as a 32-bit value cannot be shifted by 32: 0x01d00000 and 0x11112222 give
// 0x01d0000011112222.
ULONGLONG TimeOf(const FILETIME& Time) { return ((ULONGLONG)Time.dwHighDateTime << 32) | Time.dwLowDateTime; }

// A failed query counts as absent whatever its reason. Callers that care read the last error right
// afterwards.
BOOLEAN Exists(const std::u16string& Path) { return GetFileAttributesW((LPCWSTR)Path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

// Each disposition meets a file that is missing and one that holds "old". The last error is
// checked on success too, because CREATE_ALWAYS and OPEN_ALWAYS report ERROR_ALREADY_EXISTS while
// opening. The rows with 0 and 6 lie just outside the valid range of 1 to 5 and must leave the
// disk as it was.
TEST_F(FileApiTest, EachDispositionOnAnExistingAndAMissingFile) {
    struct CASE {
        DWORD Disposition;
        BOOLEAN Exists;
        BOOLEAN Opens;
        DWORD Error;           // last error after the call
        const char* Content;  // after the call
    } cases[] = {
        {CREATE_NEW, FALSE, TRUE, ERROR_SUCCESS, ""},
        {CREATE_NEW, TRUE, FALSE, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, FALSE, TRUE, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, TRUE, TRUE, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, FALSE, FALSE, ERROR_FILE_NOT_FOUND, "<missing>"},
        {OPEN_EXISTING, TRUE, TRUE, ERROR_SUCCESS, "old"},
        {OPEN_ALWAYS, FALSE, TRUE, ERROR_SUCCESS, ""},
        {OPEN_ALWAYS, TRUE, TRUE, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, FALSE, FALSE, ERROR_FILE_NOT_FOUND, "<missing>"},
        {TRUNCATE_EXISTING, TRUE, TRUE, ERROR_SUCCESS, ""},
        {0, TRUE, FALSE, ERROR_INVALID_PARAMETER, "old"},
        {6, FALSE, FALSE, ERROR_INVALID_PARAMETER, "<missing>"},
    };
    RunAsUser([&] {
        int row = 0;
        for (const CASE& c : cases) {
            // Each row gets its own file, from "dispa" for the first to "displ" for the twelfth,
            // so what one row leaves behind cannot change the next.
            std::u16string path = In(u"disp" + std::u16string(1, u'a' + row++));
            if (c.Exists) MakeFile(path, "old");
            // An error no row expects, so a row with ERROR_SUCCESS passes only if the call itself
            // cleared the last error.
            SetLastError(12345);
            HANDLE file = CreateFileW((LPCWSTR)path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, c.Disposition,
                                      FILE_ATTRIBUTE_NORMAL, NULL);
            // Saved at once, because the calls behind the checks below may change the last error.
            DWORD error = GetLastError();
            EXPECT_EQ(file != INVALID_HANDLE_VALUE, (bool)c.Opens) << c.Disposition << " " << (int)c.Exists;
            EXPECT_EQ(error, c.Error) << c.Disposition << " " << (int)c.Exists;
            // The handle shares nothing, so it has to be closed before ReadAll can open the same
            // file.
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
            EXPECT_EQ(ReadAll(path), c.Content) << c.Disposition << " " << (int)c.Exists;
        }
    });
}

TEST_F(FileApiTest, NamesThatLeadNowhereAndDirectoriesOpenedAsFiles) {
    // Error is compared only for rows that are refused; in the row that opens it is just a filler.
    struct CASE {
        const char16_t* Path;
        DWORD Flags;
        BOOLEAN Opens;
        DWORD Error;
    } cases[] = {
        {u"C:\\conf\\missing\\x.txt", 0, FALSE, ERROR_PATH_NOT_FOUND},
        {u"C:\\conf", 0, FALSE, ERROR_ACCESS_DENIED},  // a directory needs backup semantics
        {u"C:\\conf", FILE_FLAG_BACKUP_SEMANTICS, TRUE, ERROR_SUCCESS},
        {u"", 0, FALSE, ERROR_PATH_NOT_FOUND},
    };
    RunAsUser([&] {
        for (const CASE& c : cases) {
            HANDLE file = CreateFileW(c.Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                      c.Flags, NULL);
            EXPECT_EQ(file != INVALID_HANDLE_VALUE, (bool)c.Opens) << (const char*)std::string(c.Path, c.Path + 3).c_str();
            if (file != INVALID_HANDLE_VALUE) {
                CloseHandle(file);
            } else {
                EXPECT_EQ(GetLastError(), c.Error);
            }
        }
    });
}

TEST_F(FileApiTest, TheShareModeMatrixOfTwoOpens) {
    const DWORD R = GENERIC_READ, W = GENERIC_WRITE, D = DELETE;
    const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
    // Two opens are checked in both directions: the second's access against what the first shares,
    // and the first's access against what the second shares. Either mismatch refuses the second
    // open. In the row W, SR | SW then R, SR the first lets the reader in, but the reader does not
    // share writing with the writer already there.
    struct CASE {
        DWORD FirstAccess, FirstShare, SecondAccess, SecondShare;
        BOOLEAN Opens;
    } cases[] = {
        {R, SR, R, SR, TRUE},
        {R, SR, W, SR | SW, FALSE},        // the first does not share writing
        {W, SR, R, SR | SW, TRUE},
        {W, SR | SW, R, SR, FALSE},        // the second does not let the first's writer in
        {R, 0, R, SR | SW | SD, FALSE},
        {D, SR | SW | SD, R, SR | SW, FALSE},  // the second does not share deleting
        {R, SR | SW | SD, D, SR | SW | SD, TRUE},
        {R, SR, D, SR | SW | SD, FALSE},
        {FILE_READ_ATTRIBUTES, 0, R | W, 0, TRUE},  // attribute opens take no share
        {R | W, 0, FILE_READ_ATTRIBUTES, 0, TRUE},
    };
    RunAsUser([&] {
        MakeFile(In(u"shared"), "x");
        for (const CASE& c : cases) {
            HANDLE first = CreateFileW((LPCWSTR)In(u"shared").c_str(), c.FirstAccess, c.FirstShare, NULL, OPEN_EXISTING,
                                       0, NULL);
            // The first open meets no other handle, since both are closed at the end of each row.
            // If it fails, the row says nothing about sharing and the test stops.
            ASSERT_NE(first, INVALID_HANDLE_VALUE);
            HANDLE second = CreateFileW((LPCWSTR)In(u"shared").c_str(), c.SecondAccess, c.SecondShare, NULL,
                                        OPEN_EXISTING, 0, NULL);
            EXPECT_EQ(second != INVALID_HANDLE_VALUE, (bool)c.Opens)
                << std::hex << c.FirstAccess << "/" << c.FirstShare << " then " << c.SecondAccess << "/" << c.SecondShare;
            if (second != INVALID_HANDLE_VALUE) {
                CloseHandle(second);
            } else {
                // Every refused row must fail for its share mode, so the code is the same for them
                // and the table has no error column.
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
            }
            CloseHandle(first);
        }
    });
}

TEST_F(FileApiTest, DeleteOnCloseWaitsForTheLastHandleAndRefusesNewOpensMeanwhile) {
    RunAsUser([&] {
        MakeFile(In(u"doomed"), "bye");
        const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        // This handle shares deleting because delete on close makes the next open ask for delete
        // access, which would otherwise be a sharing violation.
        HANDLE other = CreateFileW((LPCWSTR)In(u"doomed").c_str(), GENERIC_READ, all, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        HANDLE doomed = CreateFileW((LPCWSTR)In(u"doomed").c_str(), GENERIC_READ, all, NULL, OPEN_EXISTING,
                                    FILE_FLAG_DELETE_ON_CLOSE, NULL);
        ASSERT_NE(doomed, INVALID_HANDLE_VALUE) << GetLastError();
        // Closing the handle that carries the flag marks the file for deletion. The other handle
        // is still open, so the file has to remain usable through it until that one closes as
        // well.
        CloseHandle(doomed);
        // Pending deletion: the name stays while a handle is open, and opens fail.
        EXPECT_EQ(CreateFileW((LPCWSTR)In(u"doomed").c_str(), GENERIC_READ, all, NULL, OPEN_EXISTING, 0, NULL),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        char byte;
        DWORD read = 0;
        // A handle opened before the deletion was requested goes on reading the data, though new
        // opens are now refused.
        EXPECT_TRUE(ReadFile(other, &byte, 1, &read, NULL));
        EXPECT_EQ(read, 1u);
        CloseHandle(other);
        EXPECT_FALSE(Exists(In(u"doomed")));
        // Once the last handle is closed the name is really gone: the error changes from
        // ERROR_ACCESS_DENIED, which a pending deletion gives, to ERROR_FILE_NOT_FOUND.
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

        // A handle that does not share deleting keeps delete on close out; a read-only file
        // cannot be opened for it.
        MakeFile(In(u"kept"), "k");
        HANDLE keeper = CreateFileW((LPCWSTR)In(u"kept").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                                    NULL);
        EXPECT_EQ(CreateFileW((LPCWSTR)In(u"kept").c_str(), GENERIC_READ, all, NULL, OPEN_EXISTING,
                              FILE_FLAG_DELETE_ON_CLOSE, NULL),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
        // The keeper must go before the read-only case. Otherwise the next open would fail over
        // sharing and would not show that the attribute alone refuses it.
        CloseHandle(keeper);
        ASSERT_TRUE(SetFileAttributesW((LPCWSTR)In(u"kept").c_str(), FILE_ATTRIBUTE_READONLY));
        EXPECT_EQ(CreateFileW((LPCWSTR)In(u"kept").c_str(), GENERIC_READ, all, NULL, OPEN_EXISTING,
                              FILE_FLAG_DELETE_ON_CLOSE, NULL),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        // An open that was refused must not have left its delete on close behind, so the file
        // still has its data.
        EXPECT_EQ(ReadAll(In(u"kept")), "k");
    });
}

TEST_F(FileApiTest, DeletesAndDirectoryRemovals) {
    RunAsUser([&] {
        ASSERT_TRUE(CreateDirectoryW((LPCWSTR)In(u"sub").c_str(), NULL));
        EXPECT_FALSE(CreateDirectoryW((LPCWSTR)In(u"sub").c_str(), NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
        // The parent C:\conf\no does not exist, and CreateDirectoryW makes just the last part of a
        // path. The error is therefore about the path and not about the name.
        EXPECT_FALSE(CreateDirectoryW(u"C:\\conf\\no\\such", NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
        MakeFile(In(u"sub\\inner"), "i");
        // The rows run in order on one small tree and depend on each other: "sub" can be removed
        // only after the row that deletes "inner", and the repeated calls after each success
        // expect the name to be gone. Call holds either function, as both take a path and return a
        // BOOL.
        struct CASE {
            BOOL (*Call)(LPCWSTR);
            const char16_t* Name;
            BOOL Result;
            DWORD Error;
        } cases[] = {
            {RemoveDirectoryW, u"sub", FALSE, ERROR_DIR_NOT_EMPTY},
            {DeleteFileW, u"sub", FALSE, ERROR_ACCESS_DENIED},  // a directory is no file
            {RemoveDirectoryW, u"sub\\inner", FALSE, ERROR_DIRECTORY},
            {DeleteFileW, u"sub\\inner", TRUE, ERROR_SUCCESS},
            {DeleteFileW, u"sub\\inner", FALSE, ERROR_FILE_NOT_FOUND},
            {RemoveDirectoryW, u"sub", TRUE, ERROR_SUCCESS},
            {RemoveDirectoryW, u"sub", FALSE, ERROR_FILE_NOT_FOUND},
        };
        for (const CASE& c : cases) {
            SetLastError(ERROR_SUCCESS);
            EXPECT_EQ(c.Call((LPCWSTR)In(c.Name).c_str()), c.Result) << (c.Call == DeleteFileW ? "delete " : "rmdir ")
                                                                     << std::string(c.Name, c.Name + 3);
            if (!c.Result) {
                EXPECT_EQ(GetLastError(), c.Error);
            }
        }
    });
}

TEST_F(FileApiTest, RenamesWithAndWithoutReplaceOntoAnOpenFileAndAcrossDirectories) {
    RunAsUser([&] {
        ASSERT_TRUE(CreateDirectoryW((LPCWSTR)In(u"other").c_str(), NULL));
        MakeFile(In(u"a"), "A");
        MakeFile(In(u"b"), "B");
        ASSERT_TRUE(MoveFileExW((LPCWSTR)In(u"a").c_str(), (LPCWSTR)In(u"a2").c_str(), 0)) << GetLastError();
        ASSERT_EQ(ReadAll(In(u"a2")), "A");
        // The rows share one set of files and follow the content "A": a2 replaces b, b moves to
        // other\b, and then the directory "other" becomes "renamed". A changed order would break
        // the rows after it.
        struct CASE {
            const char16_t* From;
            const char16_t* To;
            DWORD Flags;
            BOOL Result;
            DWORD Error;
        } cases[] = {
            {u"a2", u"b", 0, FALSE, ERROR_ALREADY_EXISTS},
            {u"a2", u"b", MOVEFILE_REPLACE_EXISTING, TRUE, ERROR_SUCCESS},
            {u"b", u"other\\b", 0, TRUE, ERROR_SUCCESS},
            {u"missing", u"x", 0, FALSE, ERROR_FILE_NOT_FOUND},
            {u"other", u"renamed", 0, TRUE, ERROR_SUCCESS},  // a directory too
        };
        for (const CASE& c : cases) {
            EXPECT_EQ(MoveFileExW((LPCWSTR)In(c.From).c_str(), (LPCWSTR)In(c.To).c_str(), c.Flags), c.Result)
                << std::string(c.From, c.From + 2);
            if (!c.Result) {
                EXPECT_EQ(GetLastError(), c.Error);
            }
        }
        // "A" began in the file "a" and arrives here after four successful renames, the last of
        // them of the directory around it. Finding "B" instead would mean that the replacing
        // rename had kept the old target.
        EXPECT_EQ(ReadAll(In(u"renamed\\b")), "A");
        EXPECT_FALSE(Exists(In(u"a2")));
        // An open target is never replaced.
        MakeFile(In(u"c"), "C");
        MakeFile(In(u"d"), "D");
        // The target is opened with delete sharing, so a plain share conflict is not what stops
        // the rename. The refusal is ERROR_ACCESS_DENIED, not a sharing violation.
        HANDLE open = CreateFileW((LPCWSTR)In(u"d").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                                  OPEN_EXISTING, 0, NULL);
        EXPECT_FALSE(MoveFileExW((LPCWSTR)In(u"c").c_str(), (LPCWSTR)In(u"d").c_str(), MOVEFILE_REPLACE_EXISTING));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        CloseHandle(open);
        EXPECT_EQ(ReadAll(In(u"d")), "D");
    });
}

TEST_F(FileApiTest, ADelayedRenameIsRecordedForAdministratorsOnly) {
    RunAsUser([&] {
        MakeFile(In(u"later"), "L");
        // The delayed rename is kept in a machine-wide registry value, which a standard user may
        // not write. The NULL target asks for the file to be deleted.
        EXPECT_FALSE(MoveFileExW((LPCWSTR)In(u"later").c_str(), NULL, MOVEFILE_DELAY_UNTIL_REBOOT));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    });
    PLAT_PROCESS_OPTIONS administrator;
    administrator.Administrator = TRUE;
    RunAsProgram(administrator, [&] {
        // The two flags contradict each other: a copy between volumes cannot be put off until the
        // restart. The call is refused as a bad parameter even for an administrator, and the exact
        // value compared below shows that it recorded nothing.
        EXPECT_FALSE(MoveFileExW((LPCWSTR)In(u"later").c_str(), (LPCWSTR)In(u"x").c_str(),
                                 MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        ASSERT_TRUE(MoveFileExW((LPCWSTR)In(u"later").c_str(), NULL, MOVEFILE_DELAY_UNTIL_REBOOT));
        // Neither name has been created in this test. The call is expected to succeed all the
        // same, because it only records the pair for later.
        ASSERT_TRUE(MoveFileExW(u"C:\\conf\\b", u"C:\\conf\\c", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                                KEY_QUERY_VALUE, &key),
                  ERROR_SUCCESS);
        WCHAR data[512];
        // The size goes in as the bytes available and comes back as the bytes stored, so it is
        // divided by the character size before the comparison.
        DWORD type = 0, size = sizeof(data);
        ASSERT_EQ(RegQueryValueExW(key, u"PendingFileRenameOperations", NULL, &type, (LPBYTE)data, &size),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
        // The value is a list of pairs, source then target. An empty target means delete, and a
        // leading "!" means the target may be replaced. The first call gives "later" and an empty
        // string, the second gives "b" and "!" with "c", and the last empty string ends the list.
        std::u16string expected;
        for (std::u16string part : {u"\\??\\C:\\conf\\later", u"", u"\\??\\C:\\conf\\b", u"!\\??\\C:\\conf\\c", u""})
            expected += part + u'\0';
        // The string is built with an explicit length because it has zeros inside, at which a
        // comparison of C strings would stop.
        EXPECT_EQ(std::u16string(data, size / sizeof(WCHAR)), expected);
        // Nothing moves until the machine restarts.
        EXPECT_EQ(ReadAll(In(u"later")), "L");
    });
}

// A descriptor given at creation is the new file's or folder's own: one that grants
// Administrators alone shuts a standard user out of what is made with it, and of what is
// made inside such a folder without one of its own.
TEST_F(FileApiTest, ADescriptorGivenAtCreationGuardsWhatItMakes) {
    RunAsProgram(AdministratorOptions(), [&] {
        // Authority 5 with the two sub-authorities below makes S-1-5-32-544, the built-in
        // Administrators group.
        SID_IDENTIFIER_AUTHORITY authority = {{0, 0, 0, 0, 0, 5}};
        PSID administrators;
        ASSERT_TRUE(AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                             0, 0, 0, 0, 0, &administrators));
        // The list needs 32 bytes: 8 for its header, 8 for the entry's header and mask, and 16 for
        // a SID with two sub-authorities. The buffer has 64, so adding the entry cannot run out of
        // room.
        BYTE aclBuffer[64];
        PACL acl = (PACL)aclBuffer;
        SECURITY_DESCRIPTOR descriptor;
        ASSERT_TRUE(InitializeAcl(acl, sizeof(aclBuffer), ACL_REVISION));
        ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, administrators));
        ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
        // The descriptor only points at the list, so acl must stay in place until the directory
        // and the file have been made. TRUE says that a list is present; with FALSE the descriptor
        // would have none and would not restrict access by one.
        ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
        SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};
        ASSERT_TRUE(CreateDirectoryW((LPCWSTR)In(u"guarded").c_str(), &attributes)) << GetLastError();
        HANDLE file = CreateFileW((LPCWSTR)In(u"guarded.txt").c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, 0, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        CloseHandle(file);
        MakeFile(In(u"guarded\\inner"), "i");
        // The comparison case: the same administrator makes it without a descriptor, outside the
        // guarded directory, and the standard user must be able to open it. Without it, a user
        // refused everywhere would pass the test.
        MakeFile(In(u"open"), "o");
        FreeSid(administrators);
    });
    RunAsUser([&] {
        struct {
            const char16_t* Name;
            DWORD Error;
        } opens[] = {{u"guarded", ERROR_ACCESS_DENIED},
                     {u"guarded.txt", ERROR_ACCESS_DENIED},
                     {u"guarded\\inner", ERROR_ACCESS_DENIED},
                     {u"open", NO_ERROR}};
        for (const auto& open : opens) {
            // Backup semantics are needed for the row that names a directory. Without them it
            // would be refused with the same ERROR_ACCESS_DENIED and would prove nothing about its
            // descriptor.
            HANDLE file = CreateFileW((LPCWSTR)In(open.Name).c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
            // The last error is read only when the open failed, as a successful open says nothing
            // useful through it. NO_ERROR stands for success on both sides.
            EXPECT_EQ(file == INVALID_HANDLE_VALUE ? GetLastError() : NO_ERROR, open.Error)
                << std::string(open.Name, open.Name + std::char_traits<char16_t>::length(open.Name));
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        }
    });
}

TEST_F(FileApiTest, SynchronousReadsAndWritesMoveThePositionAndTheEndReadsAsNothing) {
    RunAsUser([&] {
        HANDLE file = CreateFileW((LPCWSTR)In(u"rw").c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD done = 0;
        ASSERT_TRUE(WriteFile(file, "hello world", 11, &done, NULL));
        EXPECT_EQ(done, 11u);
        LARGE_INTEGER position;
        // Moving by zero from the current position changes nothing and returns where the handle
        // is. The test uses this wherever it has to read the position.
        ASSERT_TRUE(SetFilePointerEx(file, {}, &position, FILE_CURRENT));
        EXPECT_EQ(position.QuadPart, 11);
        char buffer[16] = {};
        // A value the read must overwrite, so the zero expected next cannot be a leftover.
        done = 99;
        EXPECT_TRUE(ReadFile(file, buffer, sizeof(buffer), &done, NULL));
        EXPECT_EQ(done, 0u);  // at the end: success, nothing read
        // Each row starts where the previous one left the position in an 11-byte file: 6, then 6 -
        // 2 = 4, then 11 - 1 = 10. Going back 11 from there would give -1, so it is refused and
        // the position stays at 10. Then 11 + 100 = 111, which the unknown method 3 leaves alone.
        struct CASE {
            LONGLONG Distance;
            DWORD Method;
            BOOL Result;
            LONGLONG Position;  // after the call
            DWORD Error;
        } cases[] = {
            {6, FILE_BEGIN, TRUE, 6, 0},
            {-2, FILE_CURRENT, TRUE, 4, 0},
            {-1, FILE_END, TRUE, 10, 0},
            {-11, FILE_CURRENT, FALSE, 10, ERROR_NEGATIVE_SEEK},
            {100, FILE_END, TRUE, 111, 0},  // past the end is allowed
            {0, 3, FALSE, 111, ERROR_INVALID_PARAMETER},
        };
        for (const CASE& c : cases) {
            LARGE_INTEGER distance;
            distance.QuadPart = c.Distance;
            EXPECT_EQ(SetFilePointerEx(file, distance, NULL, c.Method), c.Result) << c.Distance << " " << c.Method;
            if (!c.Result) {
                EXPECT_EQ(GetLastError(), c.Error);
            }
            // The position is read again after refused moves too, since a failed call must not
            // have moved it.
            ASSERT_TRUE(SetFilePointerEx(file, {}, &position, FILE_CURRENT));
            EXPECT_EQ(position.QuadPart, c.Position) << c.Distance << " " << c.Method;
        }
        // The 32-bit form: the low part returned, the high part through its pointer.
        LONG high = 1;
        // The target is 1 * 2^32 + 5, far beyond the end, and the low half comes back as 5. The
        // last error is checked as well, because a low half can legitimately equal
        // INVALID_SET_FILE_POINTER and only the error tells the two apart.
        EXPECT_EQ(SetFilePointer(file, 5, &high, FILE_BEGIN), 5u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(SetFilePointer(file, 3, NULL, FILE_BEGIN), 3u);
        // From 3, going back 4 would land at -1. The refusal leaves the position at 3, so the next
        // read starts at the fourth character of "hello world" and returns "lo wo".
        EXPECT_EQ(SetFilePointer(file, -4, NULL, FILE_CURRENT), INVALID_SET_FILE_POINTER);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NEGATIVE_SEEK);
        ASSERT_TRUE(ReadFile(file, buffer, 5, &done, NULL));
        EXPECT_EQ(std::string(buffer, done), "lo wo");
        // The end follows the position; the size reads back in both forms.
        ASSERT_EQ(SetFilePointer(file, 4, NULL, FILE_BEGIN), 4u);
        // Cuts the file at the position just set, so 11 bytes become 4 and "hell" is what remains.
        ASSERT_TRUE(SetEndOfFile(file));
        LARGE_INTEGER size;
        ASSERT_TRUE(GetFileSizeEx(file, &size));
        EXPECT_EQ(size.QuadPart, 4);
        // Starts as 7 to show that the call writes the high half even when it is zero.
        DWORD sizeHigh = 7;
        EXPECT_EQ(GetFileSize(file, &sizeHigh), 4u);
        EXPECT_EQ(sizeHigh, 0u);
        EXPECT_TRUE(FlushFileBuffers(file));
        CloseHandle(file);
        EXPECT_EQ(ReadAll(In(u"rw")), "hell");
        // A handle that may only read can neither write nor flush.
        HANDLE reader = CreateFileW((LPCWSTR)In(u"rw").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                                    NULL);
        EXPECT_FALSE(WriteFile(reader, "x", 1, &done, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        // Flushing needs write access just as writing does, so a reader is refused although it has
        // nothing to flush.
        EXPECT_FALSE(FlushFileBuffers(reader));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        CloseHandle(reader);
    });
}

TEST_F(FileApiTest, OverlappedReadsAndWritesKeepTheirStateInTheOverlapped) {
    RunAsUser([&] {
        HANDLE file = CreateFileW((LPCWSTR)In(u"ov").c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_NEW,
                                  FILE_FLAG_OVERLAPPED, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
        OVERLAPPED overlapped = {};
        overlapped.hEvent = event;
        // An overlapped request takes its place in the file from Offset. Writing 4 bytes at 4 into
        // an empty file makes it 8 bytes long, with zeros in the first four.
        overlapped.Offset = 4;
        DWORD done = 0;
        BOOL wrote = WriteFile(file, "data", 4, &done, &overlapped);
        // The write may finish at once or stay pending, and both are fine. When the call returns
        // FALSE, ERROR_IO_PENDING is the one acceptable reason; GetOverlappedResult then waits and
        // gives the count in either case.
        if (!wrote) {
            ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        }
        ASSERT_TRUE(GetOverlappedResult(file, &overlapped, &done, TRUE));
        EXPECT_EQ(done, 4u);
        // The event is manual-reset, so waiting for the result has not cleared it and it still
        // shows the completion.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        char buffer[8] = {};
        // The structure is cleared before it is used again, because it still holds the previous
        // request's status and count. That also clears the event, which has to be put back.
        overlapped = {};
        overlapped.hEvent = event;
        overlapped.Offset = 2;
        BOOL read = ReadFile(file, buffer, 8, &done, &overlapped);
        if (!read) {
            ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        }
        ASSERT_TRUE(GetOverlappedResult(file, &overlapped, &done, TRUE));
        // Eight bytes are asked for at offset 2 of an 8-byte file, so six come back: two zeros
        // from the gap and "data". The expected string is given its length because it begins with
        // zeros.
        EXPECT_EQ(std::string(buffer, done), std::string("\0\0data", 6));
        // At the end an overlapped read fails with ERROR_HANDLE_EOF.
        overlapped = {};
        overlapped.hEvent = event;
        overlapped.Offset = 100;
        // Offset 100 lies beyond the 8 bytes. A synchronous read at the end succeeds with nothing
        // read, as the test above expects, while an overlapped one reports the end as an error.
        EXPECT_FALSE(ReadFile(file, buffer, 8, &done, &overlapped));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_HANDLE_EOF);
        // Without an offset an overlapped handle has no position to use.
        EXPECT_FALSE(ReadFile(file, buffer, 8, &done, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        // A request still pending answers ERROR_IO_INCOMPLETE when not waited for.
        overlapped.Internal = (ULONG_PTR)STATUS_PENDING;
        // No request is running here: the status was set to pending by hand. With the wait
        // argument FALSE the call just looks at that status, so it returns without waiting for
        // anything.
        EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &done, FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE);
        CloseHandle(event);
        CloseHandle(file);
    });
}

TEST_F(FileApiTest, AttributesAndTimesRoundTrip) {
    RunAsUser([&] {
        MakeFile(In(u"attr"), "12345");
        const DWORD cases[] = {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
                               FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_NORMAL};
        // Each call replaces the whole set of attributes, so the exact comparison also shows that
        // the previous row's bits are gone. FILE_ATTRIBUTE_NORMAL stands for no attribute at all
        // and reads back as such.
        for (DWORD attributes : cases) {
            ASSERT_TRUE(SetFileAttributesW((LPCWSTR)In(u"attr").c_str(), attributes)) << attributes;
            EXPECT_EQ(GetFileAttributesW((LPCWSTR)In(u"attr").c_str()), attributes);
        }
        EXPECT_EQ(GetFileAttributesW((LPCWSTR)In(u"nothing").c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(GetFileAttributesW(u"C:\\conf\\nothing\\x"), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
        EXPECT_TRUE(GetFileAttributesW(u"C:\\conf") & FILE_ATTRIBUTE_DIRECTORY);

        // FILE_WRITE_ATTRIBUTES is the right SetFileTime needs; write access to the data is not
        // required.
        HANDLE file = CreateFileW((LPCWSTR)In(u"attr").c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, NULL,
                                  OPEN_EXISTING, 0, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        // Three clearly different times, so that a mix-up between them would show. The access time
        // is set and fetched but not compared.
        const FILETIME creation = {0x11112222, 0x01d00000}, access = {0x33334444, 0x01d10000},
                       write = {0x55556666, 0x01d20000};
        ASSERT_TRUE(SetFileTime(file, &creation, &access, &write));
        FILETIME times[3];
        ASSERT_TRUE(GetFileTime(file, &times[0], &times[1], &times[2]));
        EXPECT_EQ(TimeOf(times[0]), TimeOf(creation));
        EXPECT_EQ(TimeOf(times[2]), TimeOf(write));
        // A time not given stays as it was.
        const FILETIME later = {0, 0x01d30000};
        // NULL means leave this time alone. The creation time set earlier must therefore survive
        // while the write time changes.
        ASSERT_TRUE(SetFileTime(file, NULL, NULL, &later));
        ASSERT_TRUE(GetFileTime(file, &times[0], NULL, &times[2]));
        EXPECT_EQ(TimeOf(times[0]), TimeOf(creation));
        EXPECT_EQ(TimeOf(times[2]), TimeOf(later));
        BY_HANDLE_FILE_INFORMATION information;
        ASSERT_TRUE(GetFileInformationByHandle(file, &information));
        EXPECT_EQ(information.nFileSizeLow, 5u);
        EXPECT_EQ(information.nNumberOfLinks, 1u);
        EXPECT_EQ(TimeOf(information.ftLastWriteTime), TimeOf(later));
        // The serial number is asked for by volume path and has to match the one reported through
        // the file's handle.
        DWORD serial = 0;
        ASSERT_TRUE(GetVolumeInformationW(u"C:\\", NULL, 0, &serial, NULL, NULL, NULL, 0));
        EXPECT_EQ(information.dwVolumeSerialNumber, serial);
        FILE_STANDARD_INFO standard;
        ASSERT_TRUE(GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof(standard)));
        EXPECT_EQ(standard.EndOfFile.QuadPart, 5);
        EXPECT_FALSE(standard.Directory);
        // FileRenameInfo can be set but not queried, so it is refused as a class, though the
        // buffer belongs to another one.
        EXPECT_FALSE(GetFileInformationByHandleEx(file, FileRenameInfo, &standard, sizeof(standard)));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        CloseHandle(file);
        WIN32_FILE_ATTRIBUTE_DATA data;
        // The query by path must agree with what was set through the handle, now that the handle
        // is closed.
        ASSERT_TRUE(GetFileAttributesExW((LPCWSTR)In(u"attr").c_str(), GetFileExInfoStandard, &data));
        EXPECT_EQ(TimeOf(data.ftCreationTime), TimeOf(creation));
        EXPECT_EQ(data.nFileSizeLow, 5u);
    });
}

TEST_F(FileApiTest, InformationByHandleSetsTheEndTheDispositionAndTheTimes) {
    RunAsUser([&] {
        MakeFile(In(u"byhandle"), "0123456789");
        // Each right serves a step below: GENERIC_WRITE for moving the end and setting the times,
        // DELETE for the disposition, and GENERIC_READ for reading the basic information.
        HANDLE file = CreateFileW((LPCWSTR)In(u"byhandle").c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, NULL,
                                  OPEN_EXISTING, 0, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        FILE_END_OF_FILE_INFO end = {};
        end.EndOfFile.QuadPart = 3;
        ASSERT_TRUE(SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof(end)));
        FILE_BASIC_INFO basic;
        // The structure carries all the times and the attributes together. It is filled from the
        // file first so that changing the one field does not send uninitialised values for the
        // others.
        ASSERT_TRUE(GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic)));
        basic.LastWriteTime.QuadPart = 0x01d4000000000000;
        ASSERT_TRUE(SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic)));
        FILE_BASIC_INFO again;
        ASSERT_TRUE(GetFileInformationByHandleEx(file, FileBasicInfo, &again, sizeof(again)));
        EXPECT_EQ(again.LastWriteTime.QuadPart, basic.LastWriteTime.QuadPart);
        FILE_DISPOSITION_INFO disposition = {TRUE};
        // Only marks the file. It stays usable through this handle, which the next call relies on,
        // and disappears when the handle is closed.
        ASSERT_TRUE(SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition)));
        // FileStandardInfo can be queried but not set, the reverse of the FileRenameInfo query in
        // the test above.
        EXPECT_FALSE(SetFileInformationByHandle(file, FileStandardInfo, &disposition, sizeof(disposition)));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        CloseHandle(file);
        EXPECT_FALSE(Exists(In(u"byhandle")));
    });
}

TEST_F(FileApiTest, CopiesKeepTheDataAndRefuseOrReplaceAnExistingFile) {
    RunAsUser([&] {
        std::string big(200 * 1024 + 17, 'x');
        // The pattern repeats every 23 bytes, which does not divide 65536. A 64 KiB chunk that is
        // lost, repeated or written in the wrong place therefore changes the letters and fails the
        // comparison.
        for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 23);
        MakeFile(In(u"src"), big);
        ASSERT_TRUE(SetFileAttributesW((LPCWSTR)In(u"src").c_str(), FILE_ATTRIBUTE_HIDDEN));
        ASSERT_TRUE(CopyFileW((LPCWSTR)In(u"src").c_str(), (LPCWSTR)In(u"dst").c_str(), TRUE));
        // Compared inside EXPECT_TRUE so that a failure does not print both 200 KiB strings.
        EXPECT_TRUE(ReadAll(In(u"dst")) == big);
        // The copy takes the source's attributes; a new file is archived.
        EXPECT_EQ(GetFileAttributesW((LPCWSTR)In(u"dst").c_str()), (DWORD)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
        // TRUE as the last argument means fail if the target exists. The copy made just before is
        // now in the way.
        EXPECT_FALSE(CopyFileW((LPCWSTR)In(u"src").c_str(), (LPCWSTR)In(u"dst").c_str(), TRUE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
        MakeFile(In(u"small"), "s");
        // Replacing a hidden file takes a hidden source, as CREATE_ALWAYS does.
        EXPECT_FALSE(CopyFileW((LPCWSTR)In(u"small").c_str(), (LPCWSTR)In(u"dst").c_str(), FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        // The refused copy must not have emptied the target first.
        EXPECT_TRUE(ReadAll(In(u"dst")) == big);
        MakeFile(In(u"plain"), "old");
        EXPECT_TRUE(CopyFileW((LPCWSTR)In(u"small").c_str(), (LPCWSTR)In(u"plain").c_str(), FALSE));
        EXPECT_EQ(ReadAll(In(u"plain")), "s");
        EXPECT_FALSE(CopyFileW((LPCWSTR)In(u"none").c_str(), (LPCWSTR)In(u"dst2").c_str(), FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

        // A progress routine sees the stream, then each chunk, and a cancel leaves no copy.
        struct PROGRESS {
            std::vector<DWORD> Reasons;
            // What the routine returns once bytes have been copied: PROGRESS_CONTINUE in the first
            // run and PROGRESS_CANCEL in the second.
            DWORD Answer;
        } progress = {{}, PROGRESS_CONTINUE};
        auto routine = [](LARGE_INTEGER, LARGE_INTEGER done, LARGE_INTEGER, LARGE_INTEGER, DWORD, DWORD reason, HANDLE,
                          HANDLE, LPVOID data) -> DWORD {
            auto p = (PROGRESS*)data;
            p->Reasons.push_back(reason);
            // The stream's start is reported with nothing copied yet and is always let through, so
            // a cancel takes effect at a chunk, after the target has received data. That makes the
            // check for a removed copy meaningful.
            return done.QuadPart > 0 ? p->Answer : PROGRESS_CONTINUE;
        };
        ASSERT_TRUE(CopyFileExW((LPCWSTR)In(u"src").c_str(), (LPCWSTR)In(u"dst3").c_str(), routine, &progress, NULL, 0));
        ASSERT_EQ(progress.Reasons.size(), 5u);  // the stream, then four chunks of 64 KiB or less
        EXPECT_EQ(progress.Reasons[0], (DWORD)CALLBACK_STREAM_SWITCH);
        // The source has 204817 bytes: three chunks of 65536 make 196608, and the fourth carries
        // the remaining 8209. With the stream's start that makes five calls, the last at index 4.
        EXPECT_EQ(progress.Reasons[4], (DWORD)CALLBACK_CHUNK_FINISHED);
        progress = {{}, PROGRESS_CANCEL};
        EXPECT_FALSE(CopyFileExW((LPCWSTR)In(u"src").c_str(), (LPCWSTR)In(u"dst4").c_str(), routine, &progress, NULL, 0));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_REQUEST_ABORTED);
        // The target existed while the copy ran, so its absence shows that the cancelled copy was
        // deleted.
        EXPECT_FALSE(Exists(In(u"dst4")));
    });
}

// Reads a file's or directory's id through a handle opened with no access rights, which is enough
// for querying information. The two 32-bit halves become one 64-bit number. Failure is reported
// with EXPECT because a fatal assertion cannot be used in a function that returns a value.
LARGE_INTEGER FileIdOf(const std::u16string& Path) {
    HANDLE file = CreateFileW((LPCWSTR)Path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, NULL);
    BY_HANDLE_FILE_INFORMATION information = {};
    EXPECT_TRUE(GetFileInformationByHandle(file, &information));
    CloseHandle(file);
    LARGE_INTEGER id;
    id.QuadPart = ((LONGLONG)information.nFileIndexHigh << 32) | information.nFileIndexLow;
    return id;
}

TEST_F(FileApiTest, OpenFileByIdFindsTheFileOrDirectoryWithTheIdOnTheHintsVolume) {
    RunAsUser([&] {
        ASSERT_TRUE(CreateDirectoryW((LPCWSTR)In(u"deep").c_str(), NULL));
        MakeFile(In(u"deep\\byid.txt"), "found by id");
        // The hint only says which volume to search, so a handle to the root with no access rights
        // will do for files at any depth.
        HANDLE hint = CreateFileW(u"C:\\", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, NULL);
        ASSERT_NE(hint, INVALID_HANDLE_VALUE) << GetLastError();
        LARGE_INTEGER missing;
        // An id chosen very high so that no file on the volume has it.
        missing.QuadPart = 0x7FFFFFFFFFFFFFF0LL;
        struct CASE {
            const char* Name;
            FILE_ID_TYPE Type;
            // Filled in while the table is built, so the directory and the file must exist before
            // it.
            LARGE_INTEGER Id;
            DWORD Error;                // 0: opens
            const char16_t* Expected;  // the path the handle's file has, ending so
        } cases[] = {
            {"a file", FileIdType, FileIdOf(In(u"deep\\byid.txt")), 0, u"\\conf\\deep\\byid.txt"},
            {"a directory", FileIdType, FileIdOf(In(u"deep")), 0, u"\\conf\\deep"},
            {"an id no file has", FileIdType, missing, ERROR_INVALID_PARAMETER, NULL},
            {"an object id", ObjectIdType, missing, ERROR_INVALID_PARAMETER, NULL},
        };
        UserBuffer<UCHAR> record(1024);
        UserBuffer<IO_STATUS_BLOCK> ioStatus;
        for (const CASE& c : cases) {
            UserBuffer<FILE_ID_DESCRIPTOR> descriptor;
            descriptor->dwSize = sizeof(FILE_ID_DESCRIPTOR);
            descriptor->Type = c.Type;
            descriptor->FileId = c.Id;
            // The flags are 0 for the directory as well and it is still expected to open, unlike
            // with CreateFileW, which asks for backup semantics.
            HANDLE file = OpenFileById(hint, descriptor, GENERIC_READ, FILE_SHARE_READ, NULL, 0);
            if (c.Error) {
                EXPECT_EQ(file, INVALID_HANDLE_VALUE) << c.Name;
                EXPECT_EQ(GetLastError(), c.Error) << c.Name;
                continue;
            }
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << c.Name << " " << GetLastError();
            // The test asks the handle for its name to prove that the right file was opened, as
            // the open itself was given no name. The answer is a path from the volume's root
            // without the drive letter, and its length is in bytes.
            ASSERT_EQ(NtQueryInformationFile(file, ioStatus, record, 1024, FileNameInformation), STATUS_SUCCESS);
            auto name = (PFILE_NAME_INFORMATION)(PUCHAR)record;
            EXPECT_EQ(std::u16string(name->FileName, name->FileNameLength / sizeof(WCHAR)), c.Expected) << c.Name;
            CloseHandle(file);
        }
        // Reading the file by its path after the loop also shows that opening by id left it in
        // place and unchanged.
        EXPECT_EQ(ReadAll(In(u"deep\\byid.txt")), "found by id");
        CloseHandle(hint);
    });
}

TEST_F(FileApiTest, NtCreateFileOpensANameRelativeToADirectoryHandle) {
    RunAsUser([&] {
        MakeFile(In(u"relative.txt"), "beside");
        HANDLE directory = CreateFileW((LPCWSTR)In(u"").c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
        ASSERT_NE(directory, INVALID_HANDLE_VALUE) << GetLastError();
        struct CASE {
            const char16_t* Name;
            NTSTATUS Expected;
        } cases[] = {
            {u"relative.txt", STATUS_SUCCESS},
            {u"RELATIVE.TXT", STATUS_SUCCESS},
            {u"missing.txt", STATUS_OBJECT_NAME_NOT_FOUND},
            {u"\\relative.txt", STATUS_OBJECT_NAME_INVALID},  // the file system's to refuse
        };
        for (const CASE& c : cases) {
            // RtlInitUnicodeString does not copy the characters; the string it fills points at
            // this buffer. The buffer has to live until the open has returned, just as the string
            // and the attributes do.
            UserBuffer<WCHAR> text = UserString(c.Name);
            UserBuffer<UNICODE_STRING> name;
            RtlInitUnicodeString(name, text);
            UserBuffer<OBJECT_ATTRIBUTES> attributes;
            // With a root directory in the attributes, the name is looked up from there and must
            // not begin with a backslash. OBJ_CASE_INSENSITIVE is what lets "RELATIVE.TXT" find
            // "relative.txt".
            InitializeObjectAttributes(attributes.get(), name.get(), OBJ_CASE_INSENSITIVE, directory, NULL);
            UserBuffer<IO_STATUS_BLOCK> ioStatus;
            UserBuffer<HANDLE> file;
            // SYNCHRONIZE goes together with FILE_SYNCHRONOUS_IO_NONALERT: a synchronous open
            // without that right is refused as an invalid parameter, which would hide the result
            // each row is about.
            EXPECT_EQ(NtOpenFile(file, FILE_READ_DATA | SYNCHRONIZE, attributes, ioStatus, FILE_SHARE_READ,
                                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE),
                      c.Expected)
                << std::string(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name));
            // Rows that expect a failure get no handle, so there is nothing to close for them.
            if (NT_SUCCESS(c.Expected)) NtClose(*file);
        }
        CloseHandle(directory);
    });
}

TEST_F(FileApiTest, AHardLinkIsASecondNameOfTheSameFile) {
    RunAsUser([&] {
        MakeFile(In(u"first"), "shared");
        ASSERT_TRUE(CreateHardLinkW((LPCWSTR)In(u"second").c_str(), (LPCWSTR)In(u"first").c_str(), NULL))
            << GetLastError();
        EXPECT_EQ(ReadAll(In(u"second")), "shared");
        HANDLE file = CreateFileW((LPCWSTR)In(u"second").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                                  NULL);
        BY_HANDLE_FILE_INFORMATION information;
        ASSERT_TRUE(GetFileInformationByHandle(file, &information));
        // The count belongs to the file and not to a name, so it reads 2 through either one. A
        // copy would have the same content but a count of 1.
        EXPECT_EQ(information.nNumberOfLinks, 2u);
        CloseHandle(file);
        // The new name is already taken by the first link, and a link never replaces an existing
        // name.
        EXPECT_FALSE(CreateHardLinkW((LPCWSTR)In(u"second").c_str(), (LPCWSTR)In(u"first").c_str(), NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    });
}

TEST_F(FileApiTest, CreateFlagsBecomeTheOpensModeAndAnUnbufferedOpenMovesWholeSectors) {
    // CreateFileW makes an open synchronous unless FILE_FLAG_OVERLAPPED is given, so that mode bit
    // is in every row but the overlapped one, whose mode is 0. The last row's flags leave no trace
    // in the mode and read back like no flags at all.
    struct CASE {
        DWORD Flags;
        ULONG Mode;  // FileModeInformation of the open
    } cases[] = {
        {0, FILE_SYNCHRONOUS_IO_NONALERT},
        {FILE_FLAG_WRITE_THROUGH, FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH},
        {FILE_FLAG_SEQUENTIAL_SCAN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_SEQUENTIAL_ONLY},
        {FILE_FLAG_NO_BUFFERING, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING},
        {FILE_FLAG_OVERLAPPED, 0},
        {FILE_FLAG_RANDOM_ACCESS | FILE_FLAG_OPEN_REPARSE_POINT, FILE_SYNCHRONOUS_IO_NONALERT},
    };
    RunAsUser([&] {
        MakeFile(In(u"flags"), std::string(2048, 'f'));
        // One block from the program's heap serves the whole test: the status block comes first,
        // the mode right after it, and an aligned part further on takes the unbuffered reads.
        auto records = (PUCHAR)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 4096);
        auto ioStatus = (PIO_STATUS_BLOCK)records;
        auto mode = (PFILE_MODE_INFORMATION)(records + sizeof(IO_STATUS_BLOCK));
        for (const CASE& c : cases) {
            HANDLE file = CreateFileW((LPCWSTR)In(u"flags").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                      c.Flags, NULL);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << std::hex << c.Flags;
            ASSERT_EQ(NtQueryInformationFile(file, ioStatus, mode, sizeof(*mode), FileModeInformation), STATUS_SUCCESS);
            EXPECT_EQ(mode->Mode, c.Mode) << std::hex << c.Flags;
            CloseHandle(file);
        }
        // Unbuffered: whole sectors from an aligned buffer, nothing else.
        HANDLE file = CreateFileW((LPCWSTR)In(u"flags").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                  FILE_FLAG_NO_BUFFERING, NULL);
        // Rounds to a multiple of 512 that lies 512 to 1023 bytes into the block. A block at
        // 0x1010 gives 0x140F, cut down to 0x1400. That is past the status block and the mode, and
        // the 1024 bytes read there end well inside the 4096.
        PUCHAR aligned = (PUCHAR)(((ULONG_PTR)records + 1023) & ~(ULONG_PTR)511);
        DWORD read = 0;
        // 100 is not a multiple of the sector size, so the read is refused although the buffer is
        // aligned and the file has enough data.
        EXPECT_FALSE(ReadFile(file, aligned, 100, &read, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        // Two whole sectors of 512 bytes into the same buffer, so the length is the one thing that
        // differs from the refused read.
        EXPECT_TRUE(ReadFile(file, aligned, 1024, &read, NULL));
        EXPECT_EQ(read, 1024u);
        CloseHandle(file);
        // The block is freed by the address the heap returned; aligned points into its middle and
        // must not be passed here.
        HeapFree(GetProcessHeap(), 0, records);
    });
}
