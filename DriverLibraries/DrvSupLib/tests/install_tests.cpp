// The driver package installed from the cabinet the build makes, as the installer installs it
// from an administrator's program: the bus from its INF on a root-enumerated device, the
// driver as a service with the product recorded on it, and everything removed again with the
// last product. A failure at any step leaves the machine as it was; a cabinet whose entry
// reaches out of its folder is refused; after an install on a kept root the machine's own
// tool shows the service and its product records. With a package library added to the
// cabinet: its DllInstall runs on its copy in the run's folder, which other users cannot
// open while the install runs and whose deletion never follows a junction planted in it, and
// an install folder of the installer's choosing is made for Administrators alone.
#include <drvsup.h>
#include <machine_test.h>
#include <mount_point.h>
#include <platform/fault.h>
#include <storlibum.h>

#include "../../../platform/machine/tests/run_tool.h"
#include "test_cabinet.h"

#include <filesystem>
#include <functional>
#include <map>

// What the package library's DllInstall does, set by the test that installs it.
std::function<HRESULT(BOOL Install, const std::u16string& Product, const std::string& HostFile)> DsTestDllInstallHook;

extern "C" __attribute__((visibility("default"))) HRESULT DsTestDllInstall(BOOL Install, LPCWSTR ProductInstanceName,
                                                                            const char* HostFile) {
    return DsTestDllInstallHook ? DsTestDllInstallHook(Install, ProductInstanceName, HostFile) : E_FAIL;
}

namespace {

const char DefaultProduct[] = "torv6-" DS_DEFAULT_PRODUCT_GUID;
const char OtherProduct[] = "torv6-{0B3C1E2A-5F4D-4E6B-9A7C-8D9E0F1A2B3C}";
const char16_t InstallList[] = u"vpnpbus.inf\0torv6.sys\0";
const char16_t UninstallList[] = u"torv6.sys\0vpnpbus.inf\0";
const char16_t LibraryInstallList[] = u"vpnpbus.inf\0torv6.sys\0testpkg.dll\0";
const char16_t LibraryUninstallList[] = u"testpkg.dll\0torv6.sys\0vpnpbus.inf\0";

// The folder two levels above a file: the run folder of "<run>\x64\testpkg.dll".
std::u16string RunFolderOf(const std::u16string& File) {
    std::u16string folder = File.substr(0, File.find_last_of(u'\\'));
    return folder.substr(0, folder.find_last_of(u'\\'));
}

// Makes Folder a junction to Target, as an administrator's program does.
BOOL MakeJunction(const std::u16string& Folder, const std::u16string& Target) {
    if (!CreateDirectoryW(Folder.c_str(), NULL)) return FALSE;
    HANDLE folder = CreateFileW(Folder.c_str(), GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (folder == INVALID_HANDLE_VALUE) return FALSE;
    std::vector<UCHAR> record = MountPointRecord(u"\\??\\" + Target);
    UserBuffer<UCHAR> data(record.data(), record.size());
    DWORD returned;
    BOOL set = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, data, data.Bytes(), NULL, 0, &returned, NULL);
    CloseHandle(folder);
    return set;
}

class DsInstallTest : public MachineTest {
protected:
    void PrepareRoot() override {
        std::filesystem::create_directories(root_ + "/C/Package");
        std::filesystem::copy_file(TORV_CAB, root_ + "/C/Package/torv.cab");
    }

    // The driver unloads only once asked to prepare, as the installer asks it before each stop,
    // on the control device named after its service.
    static BOOL PrepareDriverStop(LPCWSTR ServiceName) {
        HANDLE device = CreateFileW((u"\\\\.\\" + std::u16string(ServiceName)).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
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
    static DWORD Counter(LPCWSTR Service = u"torv6") {
        DWORD count = 0;
        DsGetInstallationCounter(Service, &count);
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

    // C:\Package\<file>: the built package with the entries added.
    void WritePackage(const std::string& File, const std::vector<TEST_CABINET_ENTRY>& Added) {
        std::vector<TEST_CABINET_ENTRY> entries = TestReadCabinet(TORV_CAB);
        ASSERT_FALSE(entries.empty());
        entries.insert(entries.end(), Added.begin(), Added.end());
        ASSERT_TRUE(TestWriteCabinet(root_ + "/C/Package/" + File, entries));
    }
    // The package with the test library in both architectures' folders.
    void WriteLibraryPackage() {
        std::string library = TestReadHostFile(TESTPKG_IMAGE);
        WritePackage("lib.cab", {{"i386\\testpkg.dll", library}, {"x64\\testpkg.dll", library}});
    }
    static BOOL InstallLibraryPackage(LPCWSTR InstallFolder, PDWORD Reboot, LPCSTR Product = DefaultProduct) {
        return DsInstallFromCab(u"C:\\Package\\lib.cab", Product, LibraryInstallList, u"torv6.sys", InstallFolder,
                                u"qlevtmsg.dll", FALSE, PrepareDriverStop, Reboot);
    }
    static BOOL UninstallLibraryPackage(LPCWSTR InstallFolder, PDWORD Reboot, LPCSTR Product = DefaultProduct) {
        return DsUninstallFromCab(u"C:\\Package\\lib.cab", Product, LibraryUninstallList, u"torv6.sys",
                                  InstallFolder, PrepareDriverStop, Reboot);
    }
    // The Windows path of a host file of C:.
    std::u16string WindowsPathOf(const std::string& HostFile) {
        std::string relative = HostFile.substr((root_ + "/C/").size());
        std::u16string path = u"C:\\";
        for (char c : relative) path.push_back(c == '/' ? u'\\' : (char16_t)(unsigned char)c);
        return path;
    }
    // What a standard user's program meets opening each path.
    std::vector<DWORD> StandardUserOpens(const std::vector<std::u16string>& Paths) {
        std::vector<DWORD> errors;
        RunAsProgram({}, [&] {
            for (const std::u16string& path : Paths) errors.push_back(OpenError(path));
        });
        return errors;
    }
    static DWORD OpenError(const std::u16string& Path) {
        HANDLE file = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
        if (file == INVALID_HANDLE_VALUE) return GetLastError();
        CloseHandle(file);
        return NO_ERROR;
    }
    void TearDown() override {
        DsTestDllInstallHook = nullptr;
        StorLibBusGuid = {};
        MachineTest::TearDown();
    }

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
    RunAsProgram(AdministratorOptions(), [this] {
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
    RunAsProgram(AdministratorOptions(), [this] {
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
        RunAsProgram(AdministratorOptions(), [&] { before = Snapshot(); });
        RunAsProgram(AdministratorOptions(), [&] {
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
        RunAsProgram(AdministratorOptions(), [&] { after = Snapshot(); });
        EXPECT_EQ(after, before) << step.Routine;
    }
}

TEST_F(DsInstallTest, AFailedUpgradeKeepsTheInstallationThatWorked) {
    RunAsProgram(AdministratorOptions(), [this] {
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
    RunAsProgram(AdministratorOptions(), [] {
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

TEST_F(DsInstallTest, ACabinetEntryThatLeavesTheRunFolderIsRefusedWithNothingLeftBehind) {
    for (const char* name : {"..\\evil.dll", "x64\\..\\..\\evil.dll", "C:\\evil.dll", "\\evil.dll", "qlevtmsg.dll:evil"}) {
        WritePackage("evil.cab", {{name, "evil"}});
        std::string before;
        RunAsProgram(AdministratorOptions(), [&] { before = Snapshot(); });
        RunAsProgram(AdministratorOptions(), [&] {
            DWORD reboot;
            EXPECT_FALSE(DsInstallFromCab(u"C:\\Package\\evil.cab", DefaultProduct, InstallList, u"torv6.sys", NULL,
                                          u"qlevtmsg.dll", FALSE, PrepareDriverStop, &reboot))
                << name;
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_PATHNAME) << name;
            EXPECT_TRUE(TempFolderEmpty()) << name;
        });
        std::string after;
        RunAsProgram(AdministratorOptions(), [&] { after = Snapshot(); });
        EXPECT_EQ(after, before) << name;
    }
}

// DllInstall runs on the copy in the run's own folder, not on the installed one, with the
// product's name; its answer decides the entry: a restart it asks for is the entry's reboot
// bit, a failure fails the install, which is undone.
TEST_F(DsInstallTest, ThePackageLibraryRegistersFromItsProtectedCopyAndUnregistersAtUninstall) {
    WriteLibraryPackage();
    struct CALL {
        BOOL Install;
        std::u16string Product;
        std::u16string File;
        bool InstalledCopyThere;
    };
    std::vector<CALL> calls;
    HRESULT answer = S_OK;
    DsTestDllInstallHook = [&](BOOL Install, const std::u16string& Product, const std::string& HostFile) {
        calls.push_back({Install, Product, WindowsPathOf(HostFile), this->HostFile("Windows/System32/testpkg.dll")});
        return answer;
    };
    const std::u16string product(DefaultProduct, DefaultProduct + strlen(DefaultProduct));
    const DWORD libraryBit = 1u << 2;
    struct {
        HRESULT Answer;
        BOOL Installs;
        DWORD Reboot;
    } answers[] = {
        {S_OK, TRUE, 0},
        {HRESULT_FROM_WIN32(ERROR_SUCCESS_REBOOT_REQUIRED), TRUE, libraryBit},
        {E_FAIL, FALSE, 0},
    };
    for (const auto& row : answers) {
        calls.clear();
        answer = row.Answer;
        RunAsProgram(AdministratorOptions(), [&] {
            DWORD reboot = 0xFF;
            EXPECT_EQ(InstallLibraryPackage(NULL, &reboot), row.Installs) << std::hex << row.Answer;
            if (row.Installs) {
                EXPECT_EQ(reboot, row.Reboot) << std::hex << row.Answer;
            }
            EXPECT_EQ(HostFile("Windows/System32/testpkg.dll"), (bool)row.Installs);
            answer = S_OK;
            if (row.Installs) {
                ASSERT_TRUE(UninstallLibraryPackage(NULL, &reboot)) << GetLastError();
            }
            EXPECT_FALSE(HostFile("Windows/System32/testpkg.dll"));
            EXPECT_FALSE(ServiceExists(u"torv6"));
            EXPECT_TRUE(TempFolderEmpty());
        });
        // The install's call, then the uninstallation's (or the undoing's), each from a run folder
        // of its own.
        ASSERT_EQ(calls.size(), 2u) << std::hex << row.Answer;
        for (size_t i = 0; i < calls.size(); i++) {
            EXPECT_EQ(calls[i].Install, i == 0);
            EXPECT_EQ(calls[i].Product, product);
            EXPECT_EQ(calls[i].File.rfind(u"C:\\Windows\\Temp\\" + product + u"-", 0), 0u);
            EXPECT_EQ(calls[i].File.substr(calls[i].File.size() - 17), u"\\i386\\testpkg.dll");
        }
        EXPECT_TRUE(calls[0].InstalledCopyThere);
        EXPECT_NE(RunFolderOf(calls[0].File), RunFolderOf(calls[1].File));
    }
}

// While the install runs, neither a standard user's program nor one of another user can
// open the run folder or what is in it, nor add a file to it; LocalSystem can.
TEST_F(DsInstallTest, TheRunFolderIsClosedToOtherUsersWhileTheInstallRuns) {
    WriteLibraryPackage();
    std::vector<DWORD> userErrors, systemErrors;
    DWORD plantError = NO_ERROR;
    DsTestDllInstallHook = [&](BOOL Install, const std::u16string&, const std::string& HostFile) {
        if (!Install) return S_OK;
        std::u16string file = WindowsPathOf(HostFile);
        std::u16string folder = RunFolderOf(file);
        userErrors = StandardUserOpens({folder, folder + u"\\i386", file});
        RunAsProgram({}, [&] {
            HANDLE planted = CreateFileW((folder + u"\\i386\\planted.dll").c_str(), GENERIC_WRITE, 0, NULL,
                                         CREATE_NEW, 0, NULL);
            plantError = planted == INVALID_HANDLE_VALUE ? GetLastError() : NO_ERROR;
            if (planted != INVALID_HANDLE_VALUE) CloseHandle(planted);
        });
        PLAT_PROCESS_OPTIONS system;
        system.LocalSystem = TRUE;
        RunAsProgram(system, [&] { systemErrors = {OpenError(folder), OpenError(file)}; });
        return S_OK;
    };
    RunAsProgram(AdministratorOptions(), [&] {
        DWORD reboot;
        ASSERT_TRUE(InstallLibraryPackage(NULL, &reboot)) << GetLastError();
        ASSERT_TRUE(UninstallLibraryPackage(NULL, &reboot)) << GetLastError();
    });
    EXPECT_EQ(userErrors, std::vector<DWORD>(3, ERROR_ACCESS_DENIED));
    EXPECT_EQ(plantError, (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(systemErrors, std::vector<DWORD>(2, NO_ERROR));
}

// A junction made inside the run folder to a folder outside it goes with the run folder;
// the folder it points at keeps its contents.
TEST_F(DsInstallTest, TheRunFoldersDeletionNeverFollowsAJunctionInIt) {
    WriteLibraryPackage();
    BOOL planted = FALSE, reached = FALSE;
    DsTestDllInstallHook = [&](BOOL Install, const std::u16string&, const std::string& HostFile) {
        if (!Install) return S_OK;
        std::u16string link = RunFolderOf(WindowsPathOf(HostFile)) + u"\\outside";
        planted = MakeJunction(link, u"C:\\Outside");
        reached = GetFileAttributesW((link + u"\\keep.txt").c_str()) != INVALID_FILE_ATTRIBUTES;
        return S_OK;
    };
    RunAsProgram(AdministratorOptions(), [&] {
        ASSERT_TRUE(CreateDirectoryW(u"C:\\Outside", NULL));
        HANDLE keep = CreateFileW(u"C:\\Outside\\keep.txt", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
        ASSERT_NE(keep, INVALID_HANDLE_VALUE);
        CloseHandle(keep);
        DWORD reboot;
        ASSERT_TRUE(InstallLibraryPackage(NULL, &reboot)) << GetLastError();
        EXPECT_TRUE(planted);
        EXPECT_TRUE(reached);
        EXPECT_TRUE(TempFolderEmpty());
        EXPECT_NE(GetFileAttributesW(u"C:\\Outside\\keep.txt"), INVALID_FILE_ATTRIBUTES);
        ASSERT_TRUE(UninstallLibraryPackage(NULL, &reboot)) << GetLastError();
    });
    EXPECT_TRUE(HostFile("Outside/keep.txt"));
}

// Every level of an install folder outside the Windows folder that the install creates is
// for Administrators alone, and the libraries go there.
TEST_F(DsInstallTest, AnInstallFolderOutsideWindowsIsMadeForAdministratorsAlone) {
    WriteLibraryPackage();
    DsTestDllInstallHook = [](BOOL, const std::u16string&, const std::string&) { return S_OK; };
    const std::u16string folder = u"C:\\Tools\\Torv\\Bin";
    RunAsProgram(AdministratorOptions(), [&] {
        DWORD reboot;
        ASSERT_TRUE(InstallLibraryPackage(folder.c_str(), &reboot, OtherProduct)) << GetLastError();
        EXPECT_EQ(OpenError(folder), (DWORD)NO_ERROR);
    });
    EXPECT_TRUE(HostFile("Tools/Torv/Bin/testpkg.dll"));
    EXPECT_FALSE(HostFile("Windows/System32/testpkg.dll"));
    EXPECT_EQ(StandardUserOpens({u"C:\\Tools", u"C:\\Tools\\Torv", folder, folder + u"\\testpkg.dll"}),
              std::vector<DWORD>(4, ERROR_ACCESS_DENIED));
    RunAsProgram(AdministratorOptions(), [&] {
        DWORD reboot;
        ASSERT_TRUE(UninstallLibraryPackage(folder.c_str(), &reboot, OtherProduct)) << GetLastError();
    });
    EXPECT_FALSE(HostFile("Tools/Torv/Bin/testpkg.dll"));
}

// The default product installed into a folder of its own gets a numbered driver service
// there; its uninstallation finds that service by the folder (however the installer spells
// it) and takes away the files, the service, its records and its count.
TEST_F(DsInstallTest, TheDefaultProductInAnInstallFolderUninstallsCompletely) {
    WriteLibraryPackage();
    DsTestDllInstallHook = [](BOOL, const std::u16string&, const std::string&) { return S_OK; };
    struct {
        const char16_t* Installed;
        const char16_t* Uninstalled;
    } spellings[] = {
        {u"C:\\Tools\\Torv", u"C:\\Tools\\Torv"},
        {u"C:\\Tools\\Torv\\", u"c:\\tools\\TORV"},
    };
    for (const auto& row : spellings) {
        std::string before;
        RunAsProgram(AdministratorOptions(), [&] { before = Snapshot(); });
        RunAsProgram(AdministratorOptions(), [&] {
            DWORD reboot;
            ASSERT_TRUE(InstallLibraryPackage(row.Installed, &reboot)) << GetLastError();
            EXPECT_TRUE(ServiceExists(u"torv6-0"));
            EXPECT_FALSE(ServiceExists(u"torv6"));
            EXPECT_EQ(Counter(u"torv6-0"), 1u);
            EXPECT_TRUE(HostFile("Tools/Torv/torv6.sys"));
            EXPECT_TRUE(HostFile("Tools/Torv/testpkg.dll"));

            ASSERT_TRUE(UninstallLibraryPackage(row.Uninstalled, &reboot)) << GetLastError();
            EXPECT_EQ(reboot, 0u);
            EXPECT_FALSE(ServiceExists(u"torv6-0"));
            EXPECT_FALSE(ServiceExists(u"torv6-1"));
            EXPECT_FALSE(ServiceExists(u"vpnpbus"));
            EXPECT_EQ(BusDevices(), 0u);
            EXPECT_FALSE(HostFile("Tools/Torv/torv6.sys"));
            EXPECT_FALSE(HostFile("Tools/Torv/testpkg.dll"));
            EXPECT_TRUE(TempFolderEmpty());
        });
        // The folder itself stays, empty, as the installer made it.
        EXPECT_TRUE(std::filesystem::is_empty(root_ + "/C/Tools/Torv"));
        std::filesystem::remove_all(root_ + "/C/Tools");
        std::string after;
        RunAsProgram(AdministratorOptions(), [&] { after = Snapshot(); });
        EXPECT_EQ(after, before) << std::filesystem::path(row.Installed).string();
    }
}

// Two folders whose names differ only past the shorter one's end hold two installations of
// the default product; uninstalling the shorter one leaves the other whole.
TEST_F(DsInstallTest, TheDefaultProductsInstallationsInTwoFoldersStayApart) {
    WriteLibraryPackage();
    DsTestDllInstallHook = [](BOOL, const std::u16string&, const std::string&) { return S_OK; };
    RunAsProgram(AdministratorOptions(), [&] {
        DWORD reboot;
        ASSERT_TRUE(InstallLibraryPackage(u"C:\\Tools\\Torv2", &reboot)) << GetLastError();
        ASSERT_TRUE(InstallLibraryPackage(u"C:\\Tools\\Torv", &reboot)) << GetLastError();
        EXPECT_TRUE(ServiceExists(u"torv6-0"));
        EXPECT_TRUE(ServiceExists(u"torv6-1"));
        ASSERT_TRUE(UninstallLibraryPackage(u"C:\\Tools\\Torv", &reboot)) << GetLastError();
        EXPECT_FALSE(ServiceExists(u"torv6-1"));
        EXPECT_TRUE(ServiceExists(u"torv6-0"));
        EXPECT_EQ(Counter(u"torv6-0"), 1u);
        EXPECT_FALSE(HostFile("Tools/Torv/torv6.sys"));
        EXPECT_TRUE(HostFile("Tools/Torv2/torv6.sys"));
        EXPECT_TRUE(HostFile("Tools/Torv2/testpkg.dll"));
        ASSERT_TRUE(UninstallLibraryPackage(u"C:\\Tools\\Torv2", &reboot)) << GetLastError();
        EXPECT_FALSE(ServiceExists(u"torv6-0"));
        EXPECT_FALSE(HostFile("Tools/Torv2/torv6.sys"));
    });
}

// After a restart the machine starts the driver of the installed bus device from the device's
// record, as Plug and Play starts a device whose driver is installed: the bus is there again
// with the driver service above it, and a program creates a storage on it.
TEST_F(DsInstallTest, TheInstalledBusComesBackAfterARestartAndTakesAStorage) {
    RunAsProgram(AdministratorOptions(), [] {
        DWORD reboot;
        ASSERT_TRUE(Install(DefaultProduct, &reboot)) << GetLastError();
        // As the installer records a Plug and Play installation: the driver attaches its bus
        // above the package's bus from its next start on.
        DWORD installed = 1;
        ASSERT_TRUE(DsSetServiceParameter(u"torv6", u"InfDeviceInstalled", REG_DWORD, (const BYTE*)&installed,
                                          sizeof(installed)))
            << GetLastError();
    });
    Reboot();
    std::map<std::u16string, BOOLEAN> running;
    for (const MACHINE_SERVICE_STATE& state : MachineServiceStates()) running[state.Name] = state.Running;
    EXPECT_TRUE(running[u"vpnpbus"]);
    EXPECT_TRUE(running[u"torv6"]);
    RunAsProgram(AdministratorOptions(), [this] {
        EXPECT_EQ(BusDevices(), 1u);
        WCHAR text[40] = {};
        DWORD type = 0, size = sizeof(text) - sizeof(WCHAR);
        ASSERT_TRUE(DsQueryServiceParameter(u"torv6", u"StorLibBusGuid", &type, (LPBYTE)text, &size)) << GetLastError();
        ASSERT_TRUE(DsStringToGuid(text, &StorLibBusGuid));
        // A storage for Plug and Play is refused unless the driver's bus sits above the package's,
        // which the driver's own work item sets up once the bus's interface arrives.
        StorageId id = 0xFFFFFFFF;
        BOOL created = Eventually([&] { return StorLibCreateStorage(STORLIB_KIND_PNP_DISK, 0, 512, NULL, NULL, 0, &id); });
        ASSERT_TRUE(created) << GetLastError();
        EXPECT_TRUE(StorLibDestroyStorage(id)) << GetLastError();
        DWORD reboot;
        ASSERT_TRUE(Uninstall(DefaultProduct, &reboot)) << GetLastError();
        EXPECT_FALSE(ServiceExists(u"vpnpbus"));
        EXPECT_EQ(BusDevices(), 0u);
    });
}

}  // namespace
