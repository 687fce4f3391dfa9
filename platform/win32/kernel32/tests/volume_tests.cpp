// Volumes, drives and DOS device names as programs see them: C:'s volume information and
// label, its free space and drive type, the drive letters, the targets of DOS device names
// and names a program defines and removes, and a volume's unique name.
#include "k32test.h"

#include <string>

namespace {

// Exercises the volume and drive calls on a machine whose C: is a fixed NTFS volume, with each
// test body run through RunAsUser. Steps within a test build on one another: the label set by path
// is read back by path and by handle, and Q: is defined, used and removed in that order. Refused
// calls are mostly checked together with the last error they leave.
class Win32VolumeTest : public Kernel32Test {};

// Copies up to the first NUL, so that comparisons are of text and not of pointers; of a
// multi-string it gives just the first string.
std::u16string Before(const WCHAR* Text) { return std::u16string(Text); }

}  // namespace

TEST_F(Win32VolumeTest, CAnswersItsVolumeInformationAndTakesANewLabel) {
    RunAsUser([&] {
        WCHAR label[MAX_PATH], fileSystem[MAX_PATH];
        DWORD serial = 0, component = 0, flags = 0;
        ASSERT_TRUE(GetVolumeInformationW(u"C:\\", label, MAX_PATH, &serial, &component, &flags, fileSystem, MAX_PATH));
        EXPECT_EQ(Before(fileSystem), u"NTFS");
        EXPECT_EQ(component, 255u);
        EXPECT_TRUE(flags & FILE_CASE_PRESERVED_NAMES);
        EXPECT_TRUE(SetVolumeLabelW(u"C:\\", u"SYSTEM"));
        // Outputs that are not wanted may be NULL, and a NULL name buffer may have size 0.
        ASSERT_TRUE(GetVolumeInformationW(u"C:\\", label, MAX_PATH, NULL, NULL, NULL, NULL, 0));
        EXPECT_EQ(Before(label), u"SYSTEM");
        // Eight characters, refused for the '*'; the error speaks of length all the same.
        EXPECT_FALSE(SetVolumeLabelW(u"C:\\", u"BAD*NAME"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_LABEL_TOO_LONG);
        // "SYSTEM" needs seven characters with its NUL, so a buffer of three fails.
        EXPECT_FALSE(GetVolumeInformationW(u"C:\\", label, 3, NULL, NULL, NULL, NULL, 0));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_LENGTH);
        // Without a closing backslash the name is refused as a root before anything is opened.
        EXPECT_FALSE(GetVolumeInformationW(u"C:\\Windows", label, MAX_PATH, NULL, NULL, NULL, NULL, 0));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
        // By handle, from any file of the volume.
        HANDLE windows = CreateFileW(u"C:\\Windows", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
        DWORD byHandle = 0;
        ASSERT_TRUE(GetVolumeInformationByHandleW(windows, label, MAX_PATH, &byHandle, NULL, NULL, NULL, 0));
        EXPECT_EQ(byHandle, serial);
        EXPECT_EQ(Before(label), u"SYSTEM");
        CloseHandle(windows);
        ULARGE_INTEGER available, total, free;
        // Unlike the volume information call, this one takes a directory below the root.
        ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\Windows\\", &available, &total, &free));
        EXPECT_GT(total.QuadPart, 0u);
        EXPECT_LE(available.QuadPart, total.QuadPart);
        EXPECT_LE(free.QuadPart, total.QuadPart);
    });
}

TEST_F(Win32VolumeTest, DriveTypesAndLettersFollowTheDosDeviceNames) {
    RunAsUser([&] {
        struct CASE {
            const char16_t* Root;
            UINT Type;
        } cases[] = {{u"C:\\", DRIVE_FIXED}, {u"C:", DRIVE_FIXED}, {u"Q:\\", DRIVE_NO_ROOT_DIR},
                     {u"C:\\nowhere\\", DRIVE_NO_ROOT_DIR}};
        // A failure prints the first two characters of the root, which each case has.
        for (const CASE& c : cases) EXPECT_EQ(GetDriveTypeW(c.Root), c.Type) << std::string(c.Root, c.Root + 2);
        EXPECT_EQ(GetDriveTypeW(NULL), (UINT)DRIVE_FIXED);  // the current directory's drive
        DWORD drives = GetLogicalDrives();
        // Bit 0 is A:, so C: is bit 2 and Q: is bit 16.
        EXPECT_TRUE(drives & (1u << 2));
        EXPECT_FALSE(drives & (1u << ('Q' - 'A')));

        WCHAR target[512];
        DWORD length = QueryDosDeviceW(u"C:", target, 512);
        ASSERT_GT(length, 0u);
        EXPECT_EQ(Before(target), u"\\Device\\HarddiskVolume1");
        // The length counts the NUL of the last target and the one that closes the list: a single
        // target of 23 characters gives 25.
        EXPECT_EQ(target[length - 1], 0);
        EXPECT_EQ(target[length - 2], 0);
        EXPECT_EQ(QueryDosDeviceW(u"C:", target, 5), 0u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(QueryDosDeviceW(u"NoSuchName", target, 512), 0u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

        // A drive of the program's own, on a folder of C:.
        ASSERT_TRUE(CreateDirectoryW(u"C:\\subst", NULL));
        ASSERT_TRUE(DefineDosDeviceW(0, u"Q:", u"C:\\subst"));
        ASSERT_GT(QueryDosDeviceW(u"Q:", target, 512), 0u);
        EXPECT_EQ(Before(target), u"\\??\\C:\\subst");
        EXPECT_TRUE(GetLogicalDrives() & (1u << ('Q' - 'A')));
        // Created through Q: and then looked up under C:, which proves that the new name leads to
        // the folder.
        HANDLE file = CreateFileW(u"Q:\\through.txt", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        CloseHandle(file);
        EXPECT_NE(GetFileAttributesW(u"C:\\subst\\through.txt"), INVALID_FILE_ATTRIBUTES);
        // A removal that names another target leaves the name; the exact one removes it.
        EXPECT_FALSE(DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, u"Q:", u"C:\\other"));
        EXPECT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, u"Q:",
                                     u"\\??\\C:\\subst"));
        EXPECT_EQ(QueryDosDeviceW(u"Q:", target, 512), 0u);
        EXPECT_FALSE(GetLogicalDrives() & (1u << ('Q' - 'A')));
        EXPECT_FALSE(DefineDosDeviceW(0, u"Q:", NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

        // Every name: a multi-string with C: among them.
        static WCHAR all[64 * 1024];
        length = QueryDosDeviceW(NULL, all, 64 * 1024);
        ASSERT_GT(length, 2u);
        BOOLEAN found = FALSE;
        // Each step passes one name and its NUL; the empty string at the end stops the walk.
        for (LPCWSTR name = all; *name; name += std::u16string(name).size() + 1) found |= Before(name) == u"C:";
        EXPECT_TRUE(found);
    });
}

TEST_F(Win32VolumeTest, AVolumeNameComesOnlyForAVolumesRootAndNeedsTheMountPointManager) {
    RunAsUser([&] {
        WCHAR name[MAX_PATH];
        struct CASE {
            const char16_t* Point;
            DWORD Error;
        } cases[] = {
            {u"C:", ERROR_INVALID_NAME},
            {u"C:\\Windows\\", ERROR_NOT_A_REPARSE_POINT},
            {u"C:\\", ERROR_FILE_NOT_FOUND},  // this machine runs no Mount Point Manager
        };
        // The first two points are refused from their text alone, with an error that depends on
        // the closing backslash. Only "C:\" gets as far as opening the manager.
        for (const CASE& c : cases) {
            EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(c.Point, name, MAX_PATH));
            EXPECT_EQ(GetLastError(), c.Error) << std::string(c.Point, c.Point + 2);
        }
    });
}
