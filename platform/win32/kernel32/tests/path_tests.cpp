// The DOS path forms as programs use them: full paths from relative, drive-relative, rooted,
// "\\?\", "\\.\" and UNC forms; their NT names; each process's current directory; names that
// would lead out of C: refused, and a host symbolic link inside C: never followed.
#include "k32test.h"

#include <winternl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Drives the path calls of kernel32 and the Rtl path routines from inside programs started by
// RunAsUser, over the folders C:\work and C:\work\sub that SetUp makes. Three tests walk tables of
// a path with its expected answer and print the path when a row fails. Relative rows depend on the
// current directory set earlier in the same program, because a new program starts in the system
// directory again. The last two tests also look from the host side, where C: is the folder C under
// root_, to see that nothing was created beside it.
class Win32PathTest : public Kernel32Test {
protected:
    void SetUp() override {
        Kernel32Test::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here, or a program would be started on a half-built fixture.
        if (HasFatalFailure()) return;
        RunAsUser([] {
            // The parent comes first: CreateDirectoryW makes only the last component of its path.
            ASSERT_TRUE(CreateDirectoryW(u"C:\\work", NULL));
            ASSERT_TRUE(CreateDirectoryW(u"C:\\work\\sub", NULL));
        });
    }
};

std::u16string FullPath(const char16_t* Path, std::u16string* FilePart = NULL) {
    WCHAR buffer[MAX_PATH];
    LPWSTR filePart = NULL;
    DWORD length = GetFullPathNameW(Path, MAX_PATH, buffer, &filePart);
    // On success the call returns the length without the NUL; for a short buffer it returns the
    // size needed, and the buffer then holds no result to read.
    if (!length || length >= MAX_PATH) return u"<failed>";
    if (FilePart) *FilePart = filePart ? std::u16string(filePart) : u"<none>";
    // Built from the returned length and not up to the NUL, so a wrong length shows up as a wrong
    // string.
    return std::u16string(buffer, length);
}

// Cuts each UTF-16 unit to one char so that gtest can print it. This loses nothing for the ASCII
// paths used here, but two different non-ASCII names could compare equal.
std::string Narrow(const std::u16string& Text) { return std::string(Text.begin(), Text.end()); }

}  // namespace

// From C:\work\sub, "..\b" drops "sub" and gives C:\work\b, while "..\..\.." climbs past the top
// and stays at C:\. The "\\?\" row keeps its ".." untouched; the same path under "\\.\" is folded
// to "\\.\C:\b".
TEST_F(Win32PathTest, FullPathsOfEachFormFromTheCurrentDirectory) {
    struct CASE {
        const char16_t* Path;
        const char16_t* Full;
        const char16_t* FilePart;  // "<none>" when the path ends in a separator
    } cases[] = {
        {u"a.txt", u"C:\\work\\sub\\a.txt", u"a.txt"},
        {u"..\\b", u"C:\\work\\b", u"b"},
        {u".\\.\\c\\", u"C:\\work\\sub\\c\\", u"<none>"},
        {u"\\top\\x", u"C:\\top\\x", u"x"},
        {u"C:rel", u"C:\\work\\sub\\rel", u"rel"},
        {u"c:rel", u"C:\\work\\sub\\rel", u"rel"},  // the current directory as it is
        {u"D:rel", u"D:\\rel", u"rel"},
        {u"C:\\a\\.\\b\\..\\c", u"C:\\a\\c", u"c"},
        {u"C:/a//b/", u"C:\\a\\b\\", u"<none>"},
        {u"C:\\a\\name. . ", u"C:\\a\\name", u"name"},
        {u"C:\\..\\..\\x", u"C:\\x", u"x"},
        {u"C:\\", u"C:\\", u"<none>"},
        {u"..\\..\\..", u"C:\\", u"<none>"},
        {u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\a\\..\\b", u"b"},
        {u"\\\\.\\C:\\a\\..\\b", u"\\\\.\\C:\\b", u"b"},
        {u"\\\\.\\PhysicalDrive0", u"\\\\.\\PhysicalDrive0", u"PhysicalDrive0"},
        {u"\\\\server\\share\\a\\..\\b", u"\\\\server\\share\\b", u"b"},
    };
    RunAsUser([&] {
        ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\work\\sub"));
        for (const CASE& c : cases) {
            std::u16string filePart;
            EXPECT_EQ(Narrow(FullPath(c.Path, &filePart)), Narrow(c.Full)) << Narrow(c.Path);
            EXPECT_EQ(Narrow(filePart), Narrow(c.FilePart)) << Narrow(c.Path);
        }
        // A buffer too small is told the length it needs, with its NUL.
        WCHAR small[4];
        // sizeof of the narrow literal counts characters and the NUL: 17 for the path plus 1 gives
        // 18.
        EXPECT_EQ(GetFullPathNameW(u"a.txt", 4, small, NULL), (DWORD)sizeof("C:\\work\\sub\\a.txt"));
        EXPECT_EQ(GetFullPathNameW(u"", MAX_PATH, small, NULL), 0u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
    });
}

TEST_F(Win32PathTest, NtNamesOfTheDosForms) {
    struct CASE {
        const char16_t* Path;
        NTSTATUS Status;
        const char16_t* NtName;
    } cases[] = {
        {u"C:\\work\\x", STATUS_SUCCESS, u"\\??\\C:\\work\\x"},
        {u"x", STATUS_SUCCESS, u"\\??\\C:\\work\\x"},
        {u"\\\\?\\C:\\a\\..\\b", STATUS_SUCCESS, u"\\??\\C:\\a\\..\\b"},  // as it stands
        {u"\\\\.\\Device1", STATUS_SUCCESS, u"\\??\\Device1"},
        {u"\\\\server\\share\\f", STATUS_SUCCESS, u"\\??\\UNC\\server\\share\\f"},
        {u"", STATUS_OBJECT_NAME_INVALID, u""},
    };
    RunAsUser([&] {
        ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\work\\"));
        for (const CASE& c : cases) {
            UNICODE_STRING name = {};
            PWSTR filePart = NULL;
            EXPECT_EQ(RtlDosPathNameToNtPathName_U_WithStatus(c.Path, &name, &filePart, NULL), c.Status)
                << Narrow(c.Path);
            // A refused path has no name to compare and no buffer to free.
            if (!NT_SUCCESS(c.Status)) continue;
            // Length counts bytes, without a NUL, hence the division.
            EXPECT_EQ(Narrow(std::u16string(name.Buffer, name.Length / sizeof(WCHAR))), Narrow(c.NtName));
            // The caller owns the converted name, and it has to come from the process heap for
            // this free to succeed.
            EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, name.Buffer));
        }
        EXPECT_EQ(RtlDetermineDosPathNameType_U(u"\\\\.\\x"), RtlPathTypeLocalDevice);
        // The bare "\\?" is a type of its own, apart from "\\.\x", which has a name after the
        // prefix. The next row shows that forward slashes count as separators.
        EXPECT_EQ(RtlDetermineDosPathNameType_U(u"\\\\?"), RtlPathTypeRootLocalDevice);
        EXPECT_EQ(RtlDetermineDosPathNameType_U(u"//s/h"), RtlPathTypeUncAbsolute);
        EXPECT_EQ(RtlDetermineDosPathNameType_U(u"C:x"), RtlPathTypeDriveRelative);
    });
}

TEST_F(Win32PathTest, EachProcessHasItsOwnCurrentDirectoryAndOnlyAnExistingDirectoryBecomesIt) {
    RunAsUser([&] {
        WCHAR buffer[MAX_PATH];
        ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\work\\sub\\"));
        // The call is an argument of the string's constructor, so buffer is filled before the
        // constructor reads it. The trailing separator given above is gone from the answer.
        EXPECT_EQ(std::u16string(buffer, GetCurrentDirectoryW(MAX_PATH, buffer)), u"C:\\work\\sub");
        // Three characters are too few, so the answer is the size needed: 11 characters and the
        // NUL, 12.
        EXPECT_EQ(GetCurrentDirectoryW(3, buffer), (DWORD)sizeof("C:\\work\\sub"));
        EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\work\\none"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        // CREATE_NEW under a relative name, then a lookup by the absolute one, shows which
        // directory the name was resolved against.
        HANDLE file = CreateFileW(u"f.txt", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);  // relative
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        CloseHandle(file);
        EXPECT_NE(GetFileAttributesW(u"C:\\work\\sub\\f.txt"), INVALID_FILE_ATTRIBUTES);
        // The name exists but is a file, which gives a different error from the missing name
        // above.
        EXPECT_FALSE(SetCurrentDirectoryW(u"f.txt"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIRECTORY);
        // Also proves that the two refused changes left the directory alone: ".." gives C:\work
        // only if C:\work\sub is still current.
        ASSERT_TRUE(SetCurrentDirectoryW(u".."));
        EXPECT_EQ(std::u16string(buffer, GetCurrentDirectoryW(MAX_PATH, buffer)), u"C:\\work");
        ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\"));
        // The root keeps its separator, unlike C:\work\sub, since "C:" alone would be
        // drive-relative.
        EXPECT_EQ(std::u16string(buffer, GetCurrentDirectoryW(MAX_PATH, buffer)), u"C:\\");
    });
    // Another program starts in the system directory, whatever the first one chose.
    RunAsUser([&] {
        WCHAR buffer[MAX_PATH];
        EXPECT_EQ(std::u16string(buffer, GetCurrentDirectoryW(MAX_PATH, buffer)), u"C:\\Windows\\System32");
    });
}

// The "\\?\" prefix skips the usual folding, so dots, slashes and reserved characters reach the
// name check as written and must be refused there.
TEST_F(Win32PathTest, NamesThatWouldLeaveCAreRefusedAndUnclaimedNetworkPathsAreNotFound) {
    struct CASE {
        const char16_t* Path;
        DWORD Error;
    } cases[] = {
        {u"\\\\?\\C:\\..\\hostfs\\x", ERROR_INVALID_NAME},
        {u"\\\\?\\C:\\work\\..\\..\\x", ERROR_INVALID_NAME},
        {u"\\\\?\\C:\\work\\.\\x", ERROR_INVALID_NAME},
        {u"\\\\?\\C:\\work\\a<b", ERROR_INVALID_NAME},
        {u"\\\\?\\C:\\work\\a>b", ERROR_INVALID_NAME},
        {u"\\\\?\\C:\\work\\a|b", ERROR_INVALID_NAME},
        {u"\\\\?\\C:\\work\\a\"b", ERROR_INVALID_NAME},
        {u"\\\\?\\C:\\work\\a?b", ERROR_INVALID_NAME},
        {u"\\\\?\\C:\\work\\a*b", ERROR_INVALID_NAME},
        {u"\\\\?\\C:\\work\\a\x01" u"b", ERROR_INVALID_NAME},
        {u"\\\\?\\C:\\work\\a/b", ERROR_INVALID_NAME},
        {u"\\\\?\\C:\\work\\trailing.", ERROR_INVALID_NAME},
        {u"\\\\server\\share\\f", ERROR_BAD_NETPATH},  // no redirector claims the server
    };
    RunAsUser([&] {
        for (const CASE& c : cases) {
            // CREATE_ALWAYS would make the file if a name were accepted, leaving something for the
            // host-side checks below to find.
            HANDLE file = CreateFileW(c.Path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
            EXPECT_EQ(file, INVALID_HANDLE_VALUE) << Narrow(c.Path);
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
            EXPECT_EQ(GetLastError(), c.Error) << Narrow(c.Path);
        }
    });
    // Nothing was made outside C:.
    struct stat st;
    // Where C:\..\hostfs\x would land if the host resolved the "..": root_/C/../hostfs/x. The next
    // check does the same for C:\work\..\..\x, which would be root_/x.
    EXPECT_NE(stat((root_ + "/hostfs/x").c_str(), &st), 0);
    EXPECT_NE(stat((root_ + "/x").c_str(), &st), 0);
}

TEST_F(Win32PathTest, AHostSymbolicLinkInsideCIsNeitherFollowedNorListed) {
    std::string outside = root_ + "/outside";
    // The target folder really exists, so a followed link would succeed in creating new.txt and
    // not fail for want of a directory.
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root_ + "/C/work/link").c_str()), 0);
    // The target file does not exist yet; following this link with CREATE_ALWAYS would create it
    // outside C:.
    ASSERT_EQ(symlink((outside + "/file").c_str(), (root_ + "/C/work/filelink").c_str()), 0);
    RunAsUser([&] {
        // A link in the middle of a path, a link to a file as the last component, and a link to a
        // directory as the last component.
        const char16_t* names[] = {u"C:\\work\\link\\new.txt", u"C:\\work\\filelink", u"C:\\work\\link"};
        for (const char16_t* name : names) {
            HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, NULL);
            EXPECT_EQ(file, INVALID_HANDLE_VALUE) << Narrow(name);
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        }
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(u"C:\\work\\*", &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        // FindFirstFileW has already filled data with the first entry, so the body runs before the
        // first FindNextFileW.
        do {
            EXPECT_NE(std::u16string(data.cFileName), u"link");
            EXPECT_NE(std::u16string(data.cFileName), u"filelink");
        } while (FindNextFileW(find, &data));
        FindClose(find);
    });
    struct stat st;
    EXPECT_NE(stat((outside + "/new.txt").c_str(), &st), 0);
    EXPECT_NE(stat((outside + "/file").c_str(), &st), 0);
    // unlink removes the link itself, not its target. rmdir takes only an empty directory, which
    // this one is when no link was followed.
    unlink((root_ + "/C/work/link").c_str());
    unlink((root_ + "/C/work/filelink").c_str());
    rmdir(outside.c_str());
}
