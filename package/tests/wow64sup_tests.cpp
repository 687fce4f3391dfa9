// The 64-bit installation program stand-in: run from where the package puts it, its entry
// answers that the installation it would carry out is not built on this platform.
#include <machine_test.h>
#include <windows.h>

#include <filesystem>

namespace {

typedef int (*WOW64SUP_MAIN)(int Count, WCHAR** Arguments);

class Wow64SupTest : public MachineTest {
protected:
    void PrepareRoot() override {
        std::filesystem::create_directories(root_ + "/C/Package");
        std::filesystem::copy_file(WOW64SUP_IMAGE, root_ + "/C/Package/wow64sup.exe");
    }
};

TEST_F(Wow64SupTest, ItsEntryAnswersThatItIsNotImplemented) {
    RunAsProgram(AdministratorOptions(), [] {
        HMODULE program = LoadLibraryW(u"C:\\Package\\wow64sup.exe");
        ASSERT_TRUE(program) << GetLastError();
        auto entry = (WOW64SUP_MAIN)GetProcAddress(program, "wmain");
        ASSERT_TRUE(entry) << GetLastError();
        UserBuffer<WCHAR> image = UserString(u"C:\\Package\\wow64sup.exe");
        UserBuffer<WCHAR> install = UserString(u"/install");
        UserBuffer<WCHAR*> arguments(3);
        arguments[0] = image;
        arguments[1] = install;
        arguments[2] = NULL;
        EXPECT_EQ(entry(2, arguments), ERROR_CALL_NOT_IMPLEMENTED);
        EXPECT_TRUE(FreeLibrary(program));
    });
}

}  // namespace
