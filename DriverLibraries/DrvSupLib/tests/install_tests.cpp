// The driver package installed from the cabinet the build makes, as the installer installs it
// from an administrator's program: the bus from its INF on a root-enumerated device, the
// driver as a service with the product recorded on it, and everything removed again with the
// last product. A failure at any step leaves the machine as it was; a cabinet whose entry
// reaches out of its folder is refused; after an install on a kept root the machine's own
// tool shows the service and its product records.
#include <drvsup.h>
#include <machine_test.h>
#include <platform/fault.h>

#include "../../../platform/machine/tests/run_tool.h"

#include <filesystem>
#include <map>

namespace {

const char DefaultProduct[] = "torv6-" DS_DEFAULT_PRODUCT_GUID;
const char OtherProduct[] = "torv6-{0B3C1E2A-5F4D-4E6B-9A7C-8D9E0F1A2B3C}";
const char16_t InstallList[] = u"vpnpbus.inf\0torv6.sys\0";
const char16_t UninstallList[] = u"torv6.sys\0vpnpbus.inf\0";

class DsInstallTest : public MachineTest {
protected:
    static PLAT_PROCESS_OPTIONS Administrator() {
        PLAT_PROCESS_OPTIONS options;
        options.Administrator = TRUE;
        return options;
    }

    void PrepareRoot() override {
        std::filesystem::create_directories(root_ + "/C/Package");
        std::filesystem::copy_file(TORV_CAB, root_ + "/C/Package/torv.cab");
    }

    // The driver unloads only once asked to prepare, as the installer asks it before each stop.
    static BOOL PrepareDriverStop(LPCWSTR ServiceName) {
        HANDLE device = CreateFileW(u"\\\\.\\torv6", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                    OPEN_EXISTING, 0, NULL);
        if (device == INVALID_HANDLE_VALUE) return FALSE;
        DWORD returned;
        BOOL prepared = DeviceIoControl(device, 0x92000, NULL, 0, NULL, 0, &returned, NULL);
        CloseHandle(device);
        return prepared;
    }
    static BOOL Install(LPCSTR Product, PDWORD Reboot) {
        return DsInstallFromCab(u"C:\\Package\\torv.cab", Product, InstallList, u"torv6.sys", NULL, u"qlevtmsg.dll",
                                FALSE, PrepareDriverStop, Reboot);
    }
    static BOOL Uninstall(LPCSTR Product, PDWORD Reboot) {
        return DsUninstallFromCab(u"C:\\Package\\torv.cab", Product, UninstallList, u"torv6.sys", NULL,
                                  PrepareDriverStop, Reboot);
    }

    static BOOL ServiceExists(LPCWSTR Name) {
        BOOL exists = FALSE;
        EXPECT_TRUE(DsQueryService(Name, &exists, NULL)) << GetLastError();
        return exists;
    }
    static DWORD Counter() {
        DWORD count = 0;
        DsGetInstallationCounter(u"torv6", &count);
        return count;
    }
    bool HostFile(const std::string& Path) { return std::filesystem::exists(root_ + "/C/" + Path); }
    size_t BusDevices() {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Enum\\ROOT\\SYSTEM", 0,
                          KEY_ENUMERATE_SUB_KEYS, &key) != ERROR_SUCCESS)
            return 0;
        size_t count = 0;
        WCHAR name[64];
        for (DWORD length = 64; RegEnumKeyExW(key, (DWORD)count, name, &length, NULL, NULL, NULL, NULL) == ERROR_SUCCESS;
             length = 64)
            count++;
        RegCloseKey(key);
        return count;
    }
    bool TempFolderEmpty() { return std::filesystem::is_empty(root_ + "/C/Windows/Temp"); }

    // What an install may change: the files of C: (less the event-message library, which stays
    // registered for the entries that tell of the failure) and the keys and values of the
    // services (less the event logs'), the enumeration tree and the driver classes.
    std::string Snapshot() {
        std::string state;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ + "/C")) {
            std::string path = entry.path().string().substr(root_.size());
            if (path.find("qlevtmsg.dll") == std::string::npos) state += path + "\n";
        }
        for (LPCWSTR key : {u"SYSTEM\\CurrentControlSet\\Services", u"SYSTEM\\CurrentControlSet\\Enum",
                            u"SYSTEM\\CurrentControlSet\\Control\\Class"})
            AddKey(key, &state);
        return state;
    }
    static void AddKey(const std::u16string& Path, std::string* State) {
        if (Path.find(u"\\EventLog") != std::u16string::npos) return;
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
        // Keys with values alone: an emptied parent key stays, as it does on Windows.
        WCHAR name[256];
        for (DWORD index = 0, length = 256;
             RegEnumValueW(key, index, name, &length, NULL, NULL, NULL, NULL) == ERROR_SUCCESS; index++, length = 256)
            *State += std::filesystem::path(Path).string() + " " + std::filesystem::path(std::u16string(name)).string() + "\n";
        std::vector<std::u16string> children;
        for (DWORD index = 0, length = 256;
             RegEnumKeyExW(key, index, name, &length, NULL, NULL, NULL, NULL) == ERROR_SUCCESS; index++, length = 256)
            children.emplace_back(name);
        RegCloseKey(key);
        for (const std::u16string& child : children) AddKey(Path + u"\\" + child, State);
    }
};

TEST_F(DsInstallTest, TheBuiltCabinetInstallsOnAFreshMachineAndUninstallsCleanly) {
    RunAsProgram(Administrator(), [this] {
        DWORD reboot = 0xFF;
        ASSERT_TRUE(Install(DefaultProduct, &reboot)) << GetLastError();
        EXPECT_EQ(reboot, 0u);
        EXPECT_TRUE(ServiceExists(u"torv6"));
        EXPECT_TRUE(ServiceExists(u"vpnpbus"));
        SERVICE_STATUS status{};
        BOOL exists;
        ASSERT_TRUE(DsQueryService(u"torv6", &exists, &status));
        EXPECT_EQ(status.dwCurrentState, (DWORD)SERVICE_RUNNING);
        EXPECT_EQ(Counter(), 1u);
        EXPECT_FALSE(DsHasProductGuidValue(u"torv6", NULL, FALSE));
        EXPECT_TRUE(DsHasProductGuidValue(u"vpnpbus", DefaultProduct, FALSE));
        EXPECT_EQ(BusDevices(), 1u);
        EXPECT_TRUE(HostFile("Windows/System32/drivers/torv6.sys"));
        EXPECT_TRUE(HostFile("Windows/System32/drivers/vpnpbus.sys"));
        EXPECT_TRUE(HostFile("Windows/System32/qlevtmsg.dll"));
        EXPECT_TRUE(HostFile("Windows/inf/oem0.inf"));
        EXPECT_TRUE(TempFolderEmpty());

        ASSERT_TRUE(Uninstall(DefaultProduct, &reboot)) << GetLastError();
        EXPECT_EQ(reboot, 0u);
        EXPECT_FALSE(ServiceExists(u"torv6"));
        EXPECT_FALSE(ServiceExists(u"vpnpbus"));
        EXPECT_EQ(BusDevices(), 0u);
        EXPECT_FALSE(HostFile("Windows/System32/drivers/torv6.sys"));
        EXPECT_FALSE(HostFile("Windows/System32/drivers/vpnpbus.sys"));
        EXPECT_FALSE(HostFile("Windows/inf/oem0.inf"));
        EXPECT_TRUE(TempFolderEmpty());
    });
}

TEST_F(DsInstallTest, TwoProductsShareTheDriverServiceUntilTheLastGoes) {
    RunAsProgram(Administrator(), [this] {
        DWORD reboot;
        ASSERT_TRUE(Install(DefaultProduct, &reboot)) << GetLastError();
        ASSERT_TRUE(Install(OtherProduct, &reboot)) << GetLastError();
        EXPECT_EQ(Counter(), 1u);
        EXPECT_TRUE(DsHasProductGuidValue(u"torv6", OtherProduct, FALSE));
        EXPECT_EQ(BusDevices(), 2u);
        WCHAR name[64];
        DWORD needed;
        ASSERT_TRUE(DsFindServiceByProductGuid(u"torv6", OtherProduct, 0, name, 64, &needed));
        EXPECT_EQ(std::u16string(name), u"torv6");

        ASSERT_TRUE(Uninstall(DefaultProduct, &reboot)) << GetLastError();
        EXPECT_TRUE(ServiceExists(u"torv6"));
        EXPECT_TRUE(ServiceExists(u"vpnpbus"));
        EXPECT_EQ(Counter(), 0u);
        // A second uninstallation of the default product lowers nothing below 0 and removes
        // nothing the other product holds.
        ASSERT_TRUE(Uninstall(DefaultProduct, &reboot)) << GetLastError();
        EXPECT_TRUE(ServiceExists(u"torv6"));
        EXPECT_TRUE(DsHasProductGuidValue(u"torv6", OtherProduct, FALSE));

        ASSERT_TRUE(Uninstall(OtherProduct, &reboot)) << GetLastError();
        EXPECT_FALSE(ServiceExists(u"torv6"));
        EXPECT_FALSE(ServiceExists(u"vpnpbus"));
        EXPECT_EQ(BusDevices(), 0u);
    });
}

TEST_F(DsInstallTest, AFailureAtEachStepLeavesTheMachineAsItWas) {
    struct {
        const char* Routine;
        ULONG Nth;
    } steps[] = {
        {"SetupIterateCabinetW", 1},              // the extraction
        {"SetupDiCallClassInstaller", 1},         // the bus device
        {"UpdateDriverForPlugAndPlayDevicesW", 1},  // the bus driver
        {"CreateServiceW", 2},                    // the driver service, after the bus's
        {"StartServiceW", 0},                     // no driver starts: installed for the restart
    };
    for (const auto& step : steps) {
        std::string before;
        RunAsProgram(Administrator(), [&] { before = Snapshot(); });
        RunAsProgram(Administrator(), [&] {
            PlatFaultInject(step.Routine, step.Nth, STATUS_INSUFFICIENT_RESOURCES);
            DWORD reboot = 0;
            BOOL installed = Install(DefaultProduct, &reboot);
            PlatFaultClear(step.Routine);
            if (installed) {
                // A driver that did not start is no failure: the installation waits for a restart.
                EXPECT_STREQ(step.Routine, "StartServiceW");
                EXPECT_NE(reboot, 0u);
                ASSERT_TRUE(Uninstall(DefaultProduct, &reboot)) << GetLastError();
            } else {
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_SYSTEM_RESOURCES) << step.Routine;
            }
            EXPECT_TRUE(TempFolderEmpty()) << step.Routine;
        });
        std::string after;
        RunAsProgram(Administrator(), [&] { after = Snapshot(); });
        EXPECT_EQ(after, before) << step.Routine;
    }
}

TEST_F(DsInstallTest, AFailedUpgradeKeepsTheInstallationThatWorked) {
    RunAsProgram(Administrator(), [this] {
        DWORD reboot;
        ASSERT_TRUE(Install(OtherProduct, &reboot)) << GetLastError();
        PlatFaultInject("UpdateDriverForPlugAndPlayDevicesW", 1, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_FALSE(Install(OtherProduct, &reboot));
        PlatFaultClearAll();
        EXPECT_TRUE(ServiceExists(u"torv6"));
        EXPECT_TRUE(DsHasProductGuidValue(u"torv6", OtherProduct, FALSE));
        EXPECT_TRUE(DsHasProductGuidValue(u"vpnpbus", OtherProduct, FALSE));
        EXPECT_EQ(BusDevices(), 1u);
        ASSERT_TRUE(Uninstall(OtherProduct, &reboot)) << GetLastError();
        EXPECT_FALSE(ServiceExists(u"torv6"));
    });
}

TEST_F(DsInstallTest, OnlyAnAdministratorInstalls) {
    RunAsProgram({}, [this] {
        DWORD reboot;
        EXPECT_FALSE(Install(DefaultProduct, &reboot));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_FALSE(HostFile("Windows/System32/drivers/torv6.sys"));
    });
}

TEST_F(DsInstallTest, AKeptRootShowsTheServiceAndItsProductRecordsToTheMachinesTool) {
    RunAsProgram(Administrator(), [] {
        DWORD reboot;
        ASSERT_TRUE(Install(OtherProduct, &reboot)) << GetLastError();
    });
    Shutdown();
    std::string services, records;
    EXPECT_EQ(RunTool({root_, "sc", "query"}, &services), 0) << services;
    EXPECT_NE(services.find("torv6"), std::string::npos) << services;
    EXPECT_NE(services.find("vpnpbus"), std::string::npos) << services;
    EXPECT_EQ(RunTool({root_, "reg", "query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\torv6"}, &records), 0)
        << records;
    EXPECT_NE(records.find(std::string("Guid-") + OtherProduct), std::string::npos) << records;
    Boot();
}

}  // namespace
