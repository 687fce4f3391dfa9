// A standard user's program reads a file's and a volume's information on the memory drive M:
// through Win32 while another process serves it: attributes, times and sizes by name and by
// handle, the root's fixed times, the label, serial number and flags, the free space, and a
// new label set through the volume.
#include "memdrive_test.h"
#include "program_io.h"

namespace {

// Checks what Win32 metadata queries return against values known beforehand: a fixed serial number
// and capacity, the root's fixed time, and sizes the test has just written. Each test makes its
// calls in a lambda handed to RunProgram, and FILETIMEs go through Ticks so that they compare as
// single 64-bit numbers. A query reports what the calls before it left on the drive, so the order
// inside a lambda matters. The label test also looks beyond the program's view, reading CountOf
// once RunProgram has returned.
constexpr DWORD DriveSerial = 0x4D454D44;
// 2^23 sectors of 2^9 bytes make 2^32 = 4294967296 bytes, one more than a DWORD can hold; the ULL
// suffix keeps the product in 64 bits.
constexpr ULONGLONG DriveBytes = 8388608ULL * 512;
// 1980-01-01 00:00:00 as a FILETIME, the root's times on a machine in UTC.
constexpr ULONGLONG DosEpoch = 119600064000000000ULL;

// The high half is widened before the shift, since shifting a 32-bit DWORD by 32 is undefined.
// High 1 and low 5 give 4294967301.
ULONGLONG Ticks(const FILETIME& Time) { return ((ULONGLONG)Time.dwHighDateTime << 32) | Time.dwLowDateTime; }

ULONGLONG Now() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return Ticks(now);
}

class MemDriveInfoTest : public MemDriveBothMountsTest {};

TEST_P(MemDriveInfoTest, AFileAnswersTheSameTimesAndSizesByNameAndByHandle) {
    RunProgram([] {
        // The two clock readings bracket the creation. A creation time rounded down to a coarser
        // unit could fall below the first one and fail the check.
        ULONGLONG before = Now();
        ASSERT_TRUE(ProgramMakeFile(u"M:\\a.txt", ProgramPattern(5000, 1))) << GetLastError();
        ASSERT_TRUE(CreateDirectoryW(u"M:\\dir", NULL)) << GetLastError();
        ULONGLONG after = Now();

        WIN32_FILE_ATTRIBUTE_DATA byName;
        ASSERT_TRUE(GetFileAttributesExW(u"M:\\a.txt", GetFileExInfoStandard, &byName)) << GetLastError();
        EXPECT_EQ(byName.nFileSizeLow, 5000u);
        EXPECT_EQ(byName.nFileSizeHigh, 0u);
        EXPECT_FALSE(byName.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        EXPECT_GE(Ticks(byName.ftCreationTime), before);
        EXPECT_LE(Ticks(byName.ftCreationTime), after);
        EXPECT_GE(Ticks(byName.ftLastWriteTime), Ticks(byName.ftCreationTime));

        HANDLE file = ProgramOpen(u"M:\\a.txt", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        BY_HANDLE_FILE_INFORMATION byHandle;
        ASSERT_TRUE(GetFileInformationByHandle(file, &byHandle)) << GetLastError();
        // Opening the file for writing, without writing yet, must change neither the attributes
        // nor the times, or these comparisons with the answer by name fail.
        EXPECT_EQ(byHandle.dwFileAttributes, byName.dwFileAttributes);
        EXPECT_EQ(Ticks(byHandle.ftCreationTime), Ticks(byName.ftCreationTime));
        EXPECT_EQ(Ticks(byHandle.ftLastWriteTime), Ticks(byName.ftLastWriteTime));
        EXPECT_EQ(byHandle.nFileSizeLow, 5000u);
        EXPECT_EQ(byHandle.nNumberOfLinks, 1u);
        EXPECT_EQ(byHandle.dwVolumeSerialNumber, DriveSerial);
        // The file index is one 64-bit number split in two, so either half alone may be zero.
        EXPECT_TRUE(byHandle.nFileIndexLow != 0 || byHandle.nFileIndexHigh != 0);

        // A size grown through the handle is what both answer next.
        SetFilePointer(file, 0, NULL, FILE_END);
        // The write starts at the end of the file, giving 5000 + 70000 = 75000 bytes; from offset
        // 0 it would have given only 70000.
        ASSERT_TRUE(ProgramWrite(file, ProgramPattern(70000, 2)));
        ASSERT_TRUE(GetFileInformationByHandle(file, &byHandle));
        EXPECT_EQ(byHandle.nFileSizeLow, 75000u);
        FILE_STANDARD_INFO standard;
        ASSERT_TRUE(GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof(standard)));
        EXPECT_EQ(standard.EndOfFile.QuadPart, 75000);
        // Allocation is counted in whole units and may exceed the file's size, so only a lower
        // bound is checked.
        EXPECT_GE(standard.AllocationSize.QuadPart, 75000);
        EXPECT_FALSE(standard.Directory);
        EXPECT_TRUE(CloseHandle(file));
        ASSERT_TRUE(GetFileAttributesExW(u"M:\\a.txt", GetFileExInfoStandard, &byName));
        EXPECT_EQ(byName.nFileSizeLow, 75000u);

        // Equality, not a bit test: the directory may carry no other attribute.
        EXPECT_EQ(GetFileAttributesW(u"M:\\dir"), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
        EXPECT_EQ(GetFileAttributesW(u"M:\\missing.txt"), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        // Here the parent is missing, which must give a different error from a missing last
        // component in an existing directory.
        EXPECT_EQ(GetFileAttributesW(u"M:\\nodir\\a.txt"), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    });
}

TEST_P(MemDriveInfoTest, TheRootIsFromNewYear1980) {
    RunProgram([] {
        WIN32_FILE_ATTRIBUTE_DATA root;
        ASSERT_TRUE(GetFileAttributesExW(u"M:\\", GetFileExInfoStandard, &root)) << GetLastError();
        EXPECT_TRUE(root.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        EXPECT_EQ(Ticks(root.ftCreationTime), DosEpoch);
        EXPECT_EQ(Ticks(root.ftLastWriteTime), DosEpoch);
    });
}

TEST_P(MemDriveInfoTest, TheVolumeAnswersItsLabelSerialFlagsAndFreeSpace) {
    RunProgram([] {
        WCHAR label[MAX_PATH], fileSystem[MAX_PATH];
        DWORD serial = 0, component = 0, flags = 0;
        ASSERT_TRUE(GetVolumeInformationW(u"M:\\", label, MAX_PATH, &serial, &component, &flags, fileSystem, MAX_PATH))
            << GetLastError();
        EXPECT_EQ(std::u16string(label), u"MEMDRIVE");
        EXPECT_EQ(serial, DriveSerial);
        // Comparing with the mask itself demands all three of its bits; a plain nonzero test would
        // pass with one. Other flags may be set too.
        EXPECT_EQ(flags & 0x86u, 0x86u);
        EXPECT_TRUE(flags & FILE_SUPPORTS_HARD_LINKS);
        EXPECT_GT(component, 0u);
        EXPECT_FALSE(std::u16string(fileSystem).empty());

        ULARGE_INTEGER available, total, free;
        ASSERT_TRUE(GetDiskFreeSpaceExW(u"M:\\", &available, &total, &free)) << GetLastError();
        EXPECT_EQ(total.QuadPart, DriveBytes);
        EXPECT_EQ(available.QuadPart, free.QuadPart);
        ASSERT_TRUE(ProgramMakeFile(u"M:\\big.bin", ProgramPattern(1 << 20, 3)));
        ULARGE_INTEGER freeAfter;
        ASSERT_TRUE(GetDiskFreeSpaceExW(u"M:\\", NULL, NULL, &freeAfter));
        // The file takes at least its 1048576 bytes; the inequality leaves room for rounding and
        // bookkeeping.
        EXPECT_LE(freeAfter.QuadPart + (1 << 20), free.QuadPart);
    });
}

TEST_P(MemDriveInfoTest, ANewLabelIsSetThroughTheVolume) {
    RunProgram([] {
        ASSERT_TRUE(SetVolumeLabelW(u"M:\\", u"RENAMED")) << GetLastError();
        WCHAR label[MAX_PATH];
        ASSERT_TRUE(GetVolumeInformationW(u"M:\\", label, MAX_PATH, NULL, NULL, NULL, NULL, 0));
        EXPECT_EQ(std::u16string(label), u"RENAMED");
        EXPECT_FALSE(SetVolumeLabelW(u"M:\\", u"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF"));  // 32 characters
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_LABEL_TOO_LONG);
        // Read again to show that the refused call left the earlier label in place.
        ASSERT_TRUE(GetVolumeInformationW(u"M:\\", label, MAX_PATH, NULL, NULL, NULL, NULL, 0));
        EXPECT_EQ(std::u16string(label), u"RENAMED");
    });
    // Two labels were tried but one call is counted, so the 32-character one was refused before it
    // reached the serving process.
    EXPECT_EQ(CountOf("OnSetVolumeLabel"), 1u);
}

INSTANTIATE_TEST_SUITE_P(BothMounts, MemDriveInfoTest, MEMDRIVE_BOTH_MOUNTS);

}  // namespace
