// The icon forwarders: each loads the mount notifier library by its path and calls the export
// of its name; install and uninstall turn an answer of 0 into TRUE and any other into the last
// error, and a library or export that cannot be found gives the loader's error.
#include <machine_test.h>
#include <storlibum.h>

#include <filesystem>

TEST_F(MachineTest, TheIconForwardersCallTheNotifiersExportsByName) {
    std::filesystem::create_directories(root_ + "/C/Drv");
    std::filesystem::copy_file(ICON_STUB_LIBRARY, root_ + "/C/Drv/TorvMntNtf6.dll");
    RunAsProgram({}, [] {
        LPCWSTR library = u"C:\\Drv\\TorvMntNtf6.dll";
        BOOL done = FALSE;
        EXPECT_TRUE(StorLibInstallIcon(library, u"C:\\icon.ico", u"known", &done));
        EXPECT_TRUE(done);
        done = FALSE;
        EXPECT_FALSE(StorLibInstallIcon(library, u"C:\\icon.ico", u"other", &done));
        EXPECT_EQ(GetLastError(), 0x80070522u);
        EXPECT_FALSE(done);
        EXPECT_TRUE(StorLibUninstallIcon(library, u"known", &done));
        EXPECT_TRUE(done);
        done = FALSE;
        EXPECT_FALSE(StorLibUninstallIcon(library, u"other", &done));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        EXPECT_FALSE(done);
        EXPECT_TRUE(StorLibSetIcon(library, 3, u"known"));
        EXPECT_FALSE(StorLibSetIcon(library, 4, u"known"));
        EXPECT_TRUE(StorLibResetIcon(library, 3));
        EXPECT_TRUE(StorLibIconInstalled(library, u"known"));
        EXPECT_FALSE(StorLibIconInstalled(library, u"other"));

        EXPECT_FALSE(StorLibIconInstalled(u"C:\\Drv\\Missing.dll", u"known"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
        // A library without the exports: user32 has none of them.
        EXPECT_FALSE(StorLibInstallIcon(u"user32.dll", u"C:\\icon.ico", u"known", &done));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
    });
}
