// The version record a built image carries, read as an installer reads it (size, block, the
// fixed record under "\"), and the answers for files that carry none or are no image.
#include <machine_test.h>
#include <user_buffer.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

namespace {

// Lays out a folder of images on the machine's C drive and reads their version records from inside
// a program, through the size, block and query calls in that order. SetUp copies three built
// images and makes two broken files, one of plain text and one cut short. The reading function
// returns the error of the first call that fails, so it serves both the images with a record and
// the files that must be refused.
class VersionTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // What lies under C in this folder is what programs open as C:\Images.
        std::string folder = root_ + "/C/Images/";
        std::filesystem::create_directories(folder);
        for (auto [from, to] : {std::pair{OLDER_IMAGE, "older.dll"}, {NEWER_IMAGE, "newer.sys"}, {PLAIN_IMAGE, "plain.dll"}}) {
            std::filesystem::copy_file(from, folder + to);
        }
        std::ofstream(folder + "text.dll") << "not an image at all, but long enough to be read as a header......";
        std::filesystem::copy_file(NEWER_IMAGE, folder + "cut.dll");
        // Leaves the start of a real image without the rest.
        std::filesystem::resize_file(folder + "cut.dll", 200);
    }
};

// The fixed record of an image, or the error of the first call that failed.
DWORD FixedInfo(LPCWSTR Path, VS_FIXEDFILEINFO* Info) {
    // Starts at 1 so that the check below proves the call wrote 0.
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeW(Path, &handle);
    if (!size) return GetLastError();
    EXPECT_EQ(handle, 0u);
    UserBuffer<BYTE> block(size);
    if (!GetFileVersionInfoW(Path, 0, size, block)) return GetLastError();
    LPVOID value = NULL;
    UINT length = 0;
    if (!VerQueryValueW(block, u"\\", &value, &length)) return GetLastError();
    // value points into block, so the record is copied out before the block goes.
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    *Info = *(VS_FIXEDFILEINFO*)value;
    LPVOID other;
    EXPECT_FALSE(VerQueryValueW(block, u"\\StringFileInfo\\040904b0\\FileVersion", &other, &length));
    // One byte less than the reported size must be refused.
    EXPECT_FALSE(GetFileVersionInfoW(Path, 0, size - 1, block));
    return ERROR_SUCCESS;
}

TEST_F(VersionTest, BuiltImagesCarryTheVersionTheBuildGaveThem) {
    RunAsProgram({}, [] {
        VS_FIXEDFILEINFO older{}, newer{};
        ASSERT_EQ(FixedInfo(u"C:\\Images\\older.dll", &older), (DWORD)ERROR_SUCCESS);
        ASSERT_EQ(FixedInfo(u"C:\\Images\\newer.sys", &newer), (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(older.dwSignature, (DWORD)VS_FFI_SIGNATURE);
        // Each half holds two 16-bit parts: 0x00010009 is 1.9 and 0xFFFF0007 is 65535.7. The newer
        // image's 0x0001000A is 1.10, which as a number is above 1.9.
        EXPECT_EQ(older.dwFileVersionMS, 0x00010009u);
        EXPECT_EQ(older.dwFileVersionLS, 0xFFFF0007u);
        EXPECT_EQ(older.dwProductVersionMS, older.dwFileVersionMS);
        EXPECT_EQ(older.dwFileType, (DWORD)VFT_DLL);
        EXPECT_EQ(newer.dwFileVersionMS, 0x0001000Au);
        EXPECT_EQ(newer.dwFileVersionLS, 0u);
        EXPECT_EQ(newer.dwFileType, (DWORD)VFT_DRV);
    });
}

TEST_F(VersionTest, FilesWithoutARecordSayWhy) {
    RunAsProgram({}, [] {
        struct {
            LPCWSTR Path;
            DWORD Error;
        } cases[] = {
            {u"C:\\Images\\plain.dll", ERROR_RESOURCE_TYPE_NOT_FOUND},
            {u"C:\\Images\\text.dll", ERROR_BAD_FORMAT},
            {u"C:\\Images\\cut.dll", ERROR_BAD_FORMAT},
            {u"C:\\Images\\missing.dll", ERROR_FILE_NOT_FOUND},
        };
        for (const auto& c : cases) {
            // Stays unset in these cases, as FixedInfo fills it only on success.
            VS_FIXEDFILEINFO info;
            EXPECT_EQ(FixedInfo(c.Path, &info), c.Error) << std::filesystem::path(c.Path).string();
        }
    });
}

}  // namespace
