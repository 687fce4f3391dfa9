// The API's install routines called from programs with the build's cabinet: the Plug and Play
// bus installed with the driver told once to watch the bus, a failed telling answered as a
// needed restart; the refusals (a standard user, a product name too long) install nothing; a
// 32-bit process on a 64-bit Windows installs through the package's 64-bit program; and the
// device path's buffer rules.
#include <drvsup.h>
#include <machine_test.h>
#include <vexoapi.h>
#include <vexoerror.h>
#include <vexofs.h>
#include <vexoinstall.h>

#include "test_cabinet.h"

#include <filesystem>

namespace {

const char ProductName[] = "E53409E7-61ED-4ACC-A833-7132AAC4EC06";
const char Product[] = "torv6-E53409E7-61ED-4ACC-A833-7132AAC4EC06";
const char16_t Cabinet[] = u"C:\\Package\\torv.cab";

class ApiInstallTest : public MachineTest {
protected:
    void PrepareRoot() override {
        std::filesystem::create_directories(root_ + "/C/Package");
        std::filesystem::copy_file(TORV_CAB, root_ + "/C/Package/torv.cab");
    }

    static std::u16string DriverService() {
        WCHAR service[VEXO_SERVICE_NAME_LENGTH] = {};
        DWORD needed = 0;
        return DsFindServiceByProductGuid(u"torv6", Product, 0, service, VEXO_SERVICE_NAME_LENGTH, &needed)
                   ? service
                   : std::u16string();
    }

    // The error VexoFileSystem::Install throws, 0 when it returns.
    static LONG InstallError(BOOL PnpBus, DWORD Modules, PDWORD Reboot) {
        try {
            VexoFileSystem::Install(Cabinet, ProductName, NULL, PnpBus, Modules, Reboot);
        } catch (const EVEXOError& error) {
            return error.ErrorCode();
        }
        return 0;
    }
};

TEST_F(ApiInstallTest, TheDriverIsToldOfTheBusOnceAndAFailedTellingAsksForARestart) {
    RunAsProgram(AdministratorOptions(), [&] {
        DWORD reboot = 0xFFFFFFFF;
        ASSERT_EQ(InstallError(TRUE, VEXO_MODULE_MOUNT_NOTIFIER, &reboot), 0);
        EXPECT_EQ(reboot & VEXO_REBOOT_DRIVER, 0u) << reboot;
        std::u16string service = DriverService();
        ASSERT_FALSE(service.empty());
        DWORD told = 0, type = 0, size = sizeof(told);
        ASSERT_TRUE(DsQueryServiceParameter(service.c_str(), u"InfDeviceInstalled", &type, (LPBYTE)&told, &size));
        EXPECT_EQ(type, (DWORD)REG_DWORD);
        EXPECT_EQ(told, 1u);

        // A driver prepared for its unload has no control device left to tell.
        ASSERT_TRUE(PrepareDriverStop(service.c_str())) << GetLastError();
        struct ROW {
            BOOL Forget;  // InfDeviceInstalled deleted first
            DWORD Driver; // the driver's restart flag answered
        } rows[] = {
            {FALSE, 0},
            {TRUE, VEXO_REBOOT_DRIVER},
        };
        for (const ROW& row : rows) {
            if (row.Forget) {
                DWORD zero = 0;
                ASSERT_TRUE(DsSetServiceParameter(service.c_str(), u"InfDeviceInstalled", REG_DWORD, (LPBYTE)&zero,
                                                  sizeof(zero)));
            }
            ASSERT_EQ(InstallError(TRUE, VEXO_MODULE_MOUNT_NOTIFIER, &reboot), 0) << row.Forget;
            EXPECT_EQ(reboot & VEXO_REBOOT_DRIVER, row.Driver) << row.Forget;
        }
    });
}

TEST_F(ApiInstallTest, RefusedCallersInstallNothing) {
    std::string longName(194, 'A');
    struct CASE {
        BOOL Administrator;
        const char* Name;
        DWORD Error;
    } cases[] = {
        {FALSE, ProductName, ERROR_ACCESS_DENIED},
        {TRUE, longName.c_str(), ERROR_INVALID_PARAMETER},
    };
    for (const CASE& c : cases) {
        PLAT_PROCESS_OPTIONS options;
        options.Administrator = c.Administrator;
        RunAsProgram(options, [&] {
            DWORD reboot = 0xFFFFFFFF;
            EXPECT_FALSE(VexoApiInstall(Cabinet, c.Name, NULL, TRUE, FALSE, 0x30000, &reboot));
            EXPECT_EQ(GetLastError(), c.Error);
            EXPECT_EQ(reboot, 0u);
            reboot = 0xFFFFFFFF;
            EXPECT_FALSE(VexoApiUninstall(Cabinet, c.Name, NULL, &reboot));
            EXPECT_EQ(GetLastError(), c.Error);
            EXPECT_EQ(reboot, 0u);
            try {
                VexoFileSystem::Uninstall(Cabinet, c.Name, NULL, &reboot);
                ADD_FAILURE() << "no error thrown";
            } catch (const EVEXOError& error) {
                EXPECT_EQ(error.ErrorCode(), (LONG)c.Error);
            }
        });
    }
    RunAsProgram(AdministratorOptions(), [&] { EXPECT_TRUE(DriverService().empty()); });
}

// A 32-bit process on a 64-bit Windows hands the work to the package's 64-bit program from the
// cabinet, which installs as 64-bit code does and carries its errors back: a cabinet without
// the network provider fails in the 64-bit program, which finds the library missing.
class Wow64InstallTest : public ApiInstallTest {
protected:
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.Is64Bit = TRUE;
        return config;
    }

    void PrepareRoot() override {
        ApiInstallTest::PrepareRoot();
        std::vector<TEST_CABINET_ENTRY> entries = TestReadCabinet(TORV_CAB);
        std::erase_if(entries, [](const TEST_CABINET_ENTRY& Entry) {
            return Entry.Name.find("torvNetRdr6.dll") != std::string::npos;
        });
        ASSERT_TRUE(TestWriteCabinet(root_ + "/C/Package/noprov.cab", entries));
    }
};

TEST_F(Wow64InstallTest, TheSixtyFourBitProgramInstallsAndCarriesItsErrorBack) {
    RunAsProgram(AdministratorOptions(), [&] {
        DWORD reboot = 0xFFFFFFFF;
        EXPECT_FALSE(VexoApiInstall(u"C:\\Package\\noprov.cab", ProductName, NULL, FALSE, FALSE, 0x30000, &reboot));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        EXPECT_TRUE(DriverService().empty());
        EXPECT_EQ(InstallError(FALSE, 0x30000, &reboot), 0);
        EXPECT_EQ(reboot, (DWORD)VEXO_REBOOT_MOUNT_NOTIFIER);
        EXPECT_FALSE(DriverService().empty());
        EXPECT_TRUE(VexoApiUninstall(Cabinet, ProductName, NULL, &reboot)) << GetLastError();
        EXPECT_EQ(reboot, 0u);
        EXPECT_TRUE(DriverService().empty());
    });
}

TEST_F(ApiInstallTest, ADevicePathNeedsRoomForThePrefixTheNameAndItsNul) {
    struct CASE {
        DWORD Length;
        BOOL Made;
    } cases[] = {
        {10, TRUE},
        {9, FALSE},
        {0, FALSE},
    };
    RunAsProgram({}, [&] {
        for (const CASE& c : cases) {
            WCHAR path[16] = {};
            DWORD needed = 0;
            SetLastError(0);
            EXPECT_EQ(MakeDevicePath(u"torv6", path, c.Length, &needed), c.Made) << c.Length;
            EXPECT_EQ(needed, 10u);
            if (c.Made) {
                EXPECT_EQ(std::u16string(path), u"\\\\.\\torv6");
            } else {
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
                EXPECT_EQ(path[0], 0);
            }
        }
    });
}

}  // namespace
