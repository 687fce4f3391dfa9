// The installer as an administrator runs it: TorvInstall.exe started by a program of a fresh
// machine with the cabinet beside it installs the driver service (started), registers the
// network provider and the mount notifier and answers the restarts in its exit code; a second
// run keeps it; the
// uninstallation asks the driver to prepare before it stops it and takes everything away.
// A standard user is refused with the administrator message and a failing exit code, and a
// cabinet that is missing, damaged or lacks a package file fails with its message and leaves
// nothing installed. An uninstallation held past its 10 seconds (of a fast machine clock) is
// abandoned with exit code 1, and its thread ends once it is let go. On a 64-bit Windows the
// 32-bit installer hands the work to wow64sup.exe from the cabinet over pipes: the record
// written whole, the answer taken as the RebootFlags, a program that is missing or answers
// nothing failing the installation, the extracted folder removed.
#include <drvsup.h>
#include <machine_test.h>
#include <platform/fault.h>
#include <platform/machine.h>
#include <platform/msgbox.h>
#include <vexoerror.h>
#include <vexofs.h>
#include <vexoinstall.h>

#include "test_cabinet.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

const char Product[] = "torv6-E53409E7-61ED-4ACC-A833-7132AAC4EC06";
const char16_t DelayLoadKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ShellServiceObjectDelayLoad";

enum CABINET_KIND { CabinetAsBuilt, CabinetWithoutProvider, CabinetDamaged, CabinetMissing };

class InstallerTest : public MachineTest {
protected:
    void PrepareRoot() override {
        std::filesystem::create_directories(root_ + "/C/Package");
        std::filesystem::copy_file(TORVINSTALL_IMAGE, root_ + "/C/Package/TorvInstall.exe");
        PlaceCabinet(CabinetAsBuilt);
    }

    // The cabinet beside the program: the build's, or the build's without the network
    // provider library, or cut short, or none.
    void PlaceCabinet(CABINET_KIND Kind) {
        std::string cabinet = root_ + "/C/Package/torv.cab";
        std::filesystem::remove(cabinet);
        std::vector<TEST_CABINET_ENTRY> entries = TestReadCabinet(TORV_CAB);
        ASSERT_FALSE(entries.empty());
        switch (Kind) {
        case CabinetAsBuilt:
            std::filesystem::copy_file(TORV_CAB, cabinet);
            return;
        case CabinetWithoutProvider: {
            SIZE_T before = entries.size();
            std::erase_if(entries, [](const TEST_CABINET_ENTRY& Entry) {
                return Entry.Name.ends_with("\\torvNetRdr6.dll");
            });
            ASSERT_EQ(entries.size(), before - 2) << "the build's cabinet has one provider library an architecture";
            ASSERT_TRUE(TestWriteCabinet(cabinet, entries));
            return;
        }
        case CabinetDamaged: {
            std::string bytes = TestReadHostFile(TORV_CAB);
            std::ofstream(cabinet, std::ios::binary).write(bytes.data(), bytes.size() / 3);
            return;
        }
        case CabinetMissing:
            return;
        }
    }

    // TorvInstall.exe started with the arguments by a program of the options; its exit code.
    DWORD RunInstaller(const PLAT_PROCESS_OPTIONS& Options, const std::u16string& Arguments) {
        DWORD code = 0xFFFFFFFF;
        RunAsProgram(Options, [&] {
            UserBuffer<WCHAR> line = UserString(u"C:\\Package\\TorvInstall.exe " + Arguments);
            PROCESS_INFORMATION started = {};
            ASSERT_TRUE(CreateProcessW(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, NULL, &started)) << GetLastError();
            EXPECT_EQ(WaitForSingleObject(started.hProcess, INFINITE), WAIT_OBJECT_0);
            EXPECT_TRUE(GetExitCodeProcess(started.hProcess, &code));
            CloseHandle(started.hThread);
            CloseHandle(started.hProcess);
        });
        return code;
    }

    // The product's driver service, empty when none holds it; whether it runs.
    std::u16string DriverService(BOOL* Running) {
        std::u16string name;
        *Running = FALSE;
        RunAsProgram(AdministratorOptions(), [&] {
            WCHAR service[60] = {};
            DWORD needed = 0;
            if (!DsFindServiceByProductGuid(u"torv6", Product, 0, service, 60, &needed)) return;
            name = service;
            BOOL exists = FALSE;
            SERVICE_STATUS status = {};
            ASSERT_TRUE(DsQueryService(service, &exists, &status));
            *Running = exists && status.dwCurrentState == SERVICE_RUNNING;
        });
        return name;
    }

    // The network provider's library path the service's NetworkProvider key names, as its
    // DllInstall registers it; empty when there is none.
    std::u16string ProviderPath(const std::u16string& Service) {
        std::u16string path;
        std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\" + Service + u"\\NetworkProvider";
        RunAsProgram(AdministratorOptions(), [&] {
            HKEY provider;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &provider)) return;
            WCHAR value[MAX_PATH] = {};
            DWORD size = sizeof(value) - sizeof(WCHAR);
            if (RegQueryValueExW(provider, u"ProviderPath", NULL, NULL, (LPBYTE)value, &size) == ERROR_SUCCESS) path = value;
            RegCloseKey(provider);
        });
        return path;
    }

    // The notifier's delayed load for the driver service, as its DllInstall registers it.
    BOOL NotifierRegistered(const std::u16string& Service) {
        BOOL registered = FALSE;
        std::u16string value = u"QuillonMountNotificator-" + Service;
        RunAsProgram(AdministratorOptions(), [&] {
            HKEY key;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, DelayLoadKey, 0, KEY_READ | KEY_WOW64_64KEY, &key)) return;
            registered = RegQueryValueExW(key, value.c_str(), NULL, NULL, NULL, NULL) == ERROR_SUCCESS;
            RegCloseKey(key);
        });
        return registered;
    }

    BOOL SystemFileExists(const char* Name) {
        return std::filesystem::exists(root_ + "/C/Windows/System32/" + Name);
    }

    BOOL DebugSays(const char* Line) { return MachineDebugOutput().find(Line) != std::string::npos; }

    // The product's driver service after an installation: running, the notifier registered,
    // both libraries in the system folder.
    std::u16string ExpectInstalled() {
        BOOL running = FALSE;
        std::u16string service = DriverService(&running);
        EXPECT_FALSE(service.empty());
        EXPECT_TRUE(running);
        EXPECT_TRUE(NotifierRegistered(service));
        EXPECT_TRUE(SystemFileExists("torvMntNtf6.dll"));
        EXPECT_TRUE(SystemFileExists("torvNetRdr6.dll"));
        return service;
    }
};

TEST_F(InstallerTest, AnInstallationStartsTheDriverRegistersTheNotifierAndASecondOneKeepsThem) {
    DWORD first = RunInstaller(AdministratorOptions(), u"");
    // The notifier's first registration asks for a restart; the driver started without one.
    EXPECT_EQ(first, (DWORD)VEXO_REBOOT_MOUNT_NOTIFIER);
    EXPECT_TRUE(DebugSays("[Pelk] Successfully installed"));
    std::u16string service = ExpectInstalled();
    ASSERT_FALSE(service.empty());
    EXPECT_EQ(ProviderPath(service), u"C:\\Windows\\System32\\torvNetRdr6.dll");

    EXPECT_EQ(RunInstaller(AdministratorOptions(), u"--install"), 0u);
    EXPECT_EQ(ExpectInstalled(), service);
    EXPECT_TRUE(MachineMessageBoxes().empty());
}

TEST_F(InstallerTest, AnUninstallationPreparesTheDriverStopsItAndTakesThePackageAway) {
    ASSERT_EQ(RunInstaller(AdministratorOptions(), u""), (DWORD)VEXO_REBOOT_MOUNT_NOTIFIER);
    BOOL running = FALSE;
    std::u16string service = DriverService(&running);
    ASSERT_TRUE(running);
    DWORD code = RunInstaller(AdministratorOptions(), u"--uninstall now");
    // Nothing needs a restart: the driver unloads only when asked to prepare, and a stop
    // without it would have answered 0x2.
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(DebugSays("[Pelk] Successfully uninstalled"));
    EXPECT_TRUE(DriverService(&running).empty());
    EXPECT_FALSE(NotifierRegistered(service));
    EXPECT_FALSE(SystemFileExists("torvMntNtf6.dll"));
    EXPECT_FALSE(SystemFileExists("torv6.sys") || SystemFileExists("drivers/torv6.sys"));
}

TEST_F(InstallerTest, OnlyTheExactSwitchUninstalls) {
    struct CASE {
        const char16_t* Arguments;
        BOOL Uninstalls;
    } cases[] = {
        {u"-uninstall", FALSE},
        {u"--uninstal", FALSE},
        {u"--uninstallx", TRUE},
    };
    for (const CASE& c : cases) {
        ASSERT_NE(RunInstaller(AdministratorOptions(), u""), 1u);
        RunInstaller(AdministratorOptions(), c.Arguments);
        BOOL running = FALSE;
        EXPECT_EQ(DriverService(&running).empty(), (bool)c.Uninstalls) << std::u16string(c.Arguments).size();
    }
}

TEST_F(InstallerTest, AStandardUserIsToldToRunAsAdministratorAndNothingIsInstalled) {
    // The failure is in the exit code too: a standard user's 0 would read as success.
    EXPECT_EQ(RunInstaller({}, u""), 1u);
    std::vector<MACHINE_MESSAGE_BOX> boxes = MachineMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, u"Installation requires administrator rights. Run the app as administrator.");
    EXPECT_EQ(boxes[0].Caption, u"Pelk Install");
    EXPECT_EQ(boxes[0].Type, (ULONG)MB_ICONERROR);
    BOOL running;
    EXPECT_TRUE(DriverService(&running).empty());
    // The uninstallation's refusal is only its thread's message, and exit code 1.
    EXPECT_EQ(RunInstaller({}, u"--uninstall"), 1u);
    EXPECT_FALSE(DebugSays("[Pelk] Successfully uninstalled"));
}

TEST_F(InstallerTest, ABadCabinetFailsWithItsMessageAndLeavesNothingInstalled) {
    struct CASE {
        CABINET_KIND Kind;
        DWORD Error;  // whose message the box shows
    } cases[] = {
        {CabinetMissing, 0},
        {CabinetDamaged, 0},
        // A package file the installer lists is not in the cabinet.
        {CabinetWithoutProvider, ERROR_FILE_NOT_FOUND},
    };
    for (const CASE& c : cases) {
        PlaceCabinet(c.Kind);
        SIZE_T before = MachineMessageBoxes().size();
        EXPECT_EQ(RunInstaller(AdministratorOptions(), u"") & 1, 1u) << c.Kind;
        std::vector<MACHINE_MESSAGE_BOX> boxes = MachineMessageBoxes();
        ASSERT_EQ(boxes.size(), before + 1) << c.Kind;
        EXPECT_EQ(boxes.back().Caption, u"Pelk Install");
        EXPECT_FALSE(boxes.back().Text.empty());
        if (c.Error) {
            EXPECT_EQ(boxes.back().Text, std::u16string(EVEXOError((LONG)c.Error).Message()));
        }
        BOOL running;
        EXPECT_TRUE(DriverService(&running).empty()) << c.Kind;
        EXPECT_FALSE(NotifierRegistered(u"torv6")) << c.Kind;
        EXPECT_FALSE(SystemFileExists("torvMntNtf6.dll")) << c.Kind;
    }
    EXPECT_FALSE(DebugSays("[Pelk] Successfully installed"));
}

// Ten seconds of the machine pass in half a second of the host's.
class FastInstallerTest : public InstallerTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override {
        MACHINE_BOOT_OPTIONS options;
        options.ClockScale = 20;
        return options;
    }
};

TEST_F(FastInstallerTest, AnUninstallationHeldPastItsWaitIsAbandonedAndItsThreadEndsWhenLetGo) {
    ASSERT_EQ(RunInstaller(AdministratorOptions(), u""), (DWORD)VEXO_REBOOT_MOUNT_NOTIFIER);
    // The uninstallation's thread is held where it reads the cabinet.
    std::mutex lock;
    std::condition_variable changed;
    PETHREAD held = NULL;
    BOOL release = FALSE;
    PlatFaultInjectAction("SetupIterateCabinetW", 0, [&] {
        std::unique_lock<std::mutex> guard(lock);
        if (held) return;
        held = PsGetCurrentThread();
        ObReferenceObject(held);
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
    });
    EXPECT_EQ(RunInstaller(AdministratorOptions(), u"--uninstall"), 1u);
    EXPECT_TRUE(DebugSays("[Pelk] Uninstall failed (timeout)"));
    EXPECT_FALSE(DebugSays("[Pelk] Successfully uninstalled"));
    BOOL running = FALSE;
    EXPECT_FALSE(DriverService(&running).empty()) << "the held uninstallation removed nothing yet";
    EXPECT_TRUE(running);
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_TRUE(held);
        release = TRUE;
        changed.notify_all();
    }
    RunAsSystemThread([&] {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -600LL * 10000000;  // of the machine's clock: 30 s of the host's
        EXPECT_EQ(KeWaitForSingleObject(held, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
        ObDereferenceObject(held);
    });
    PlatFaultClearAll();
    EXPECT_FALSE(DebugSays("[Pelk] Successfully uninstalled"));
}

}  // namespace

namespace {

// A 32-bit installer on a 64-bit Windows hands the work to wow64sup.exe from the cabinet: the
// build's, or a stand-in that records the request and answers, or one that answers nothing.
class Wow64InstallerTest : public InstallerTest {
protected:
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.Is64Bit = TRUE;
        return config;
    }

    // The cabinet with the network provider, its wow64sup.exe replaced by the image, or without
    // one (NULL).
    void PlaceHelper(const char* Image) {
        std::string cabinet = root_ + "/C/Package/torv.cab";
        std::vector<TEST_CABINET_ENTRY> entries = TestReadCabinet(cabinet);
        ASSERT_FALSE(entries.empty());
        std::erase_if(entries, [](const TEST_CABINET_ENTRY& Entry) { return Entry.Name == "wow64sup.exe"; });
        if (Image) entries.push_back({"wow64sup.exe", TestReadHostFile(Image)});
        std::filesystem::remove(cabinet);
        ASSERT_TRUE(TestWriteCabinet(cabinet, entries));
    }

    // The folders the hand-over extracted the cabinet into that are still there.
    SIZE_T RunFoldersLeft() {
        SIZE_T left = 0;
        for (const auto& entry : std::filesystem::directory_iterator(root_ + "/C/Windows/Temp"))
            left += entry.path().filename().string().rfind("vxo-", 0) == 0;
        return left;
    }

    std::string RecordedRequest() { return TestReadHostFile((root_ + "/C/Package/request.bin").c_str()); }
};

TEST_F(Wow64InstallerTest, TheSixtyFourBitProgramInstallsAndUninstallsForTheInstaller) {
    EXPECT_EQ(RunInstaller(AdministratorOptions(), u""), (DWORD)VEXO_REBOOT_MOUNT_NOTIFIER);
    EXPECT_TRUE(DebugSays("[Pelk] Successfully installed"));
    std::u16string service = ExpectInstalled();
    ASSERT_FALSE(service.empty());
    EXPECT_TRUE(MachineMessageBoxes().empty());

    EXPECT_EQ(RunInstaller(AdministratorOptions(), u"--uninstall"), 0u);
    EXPECT_TRUE(DebugSays("[Pelk] Successfully uninstalled"));
    BOOL running = FALSE;
    EXPECT_TRUE(DriverService(&running).empty());
    EXPECT_FALSE(NotifierRegistered(service));
    EXPECT_FALSE(SystemFileExists("torvMntNtf6.dll"));
    EXPECT_EQ(RunFoldersLeft(), 0u);
}

TEST_F(Wow64InstallerTest, AProgramThatCannotStartOrEndsWithoutAnsweringFailsTheInstallation) {
    struct CASE {
        const char* Case;
        const char* Image;
        DWORD Error;  // whose message the box shows
    } cases[] = {
        {"no wow64sup.exe in the cabinet", NULL, ERROR_FILE_NOT_FOUND},
        {"one that ends with 0 and no answer", HELPERSTUB_SILENT_IMAGE, ERROR_BROKEN_PIPE},
    };
    for (const CASE& c : cases) {
        PlaceCabinet(CabinetAsBuilt);
        PlaceHelper(c.Image);
        SIZE_T before = MachineMessageBoxes().size();
        EXPECT_EQ(RunInstaller(AdministratorOptions(), u"") & 1, 1u) << c.Case;
        std::vector<MACHINE_MESSAGE_BOX> boxes = MachineMessageBoxes();
        ASSERT_EQ(boxes.size(), before + 1) << c.Case;
        EXPECT_EQ(boxes.back().Text, std::u16string(EVEXOError((LONG)c.Error).Message())) << c.Case;
        BOOL running;
        EXPECT_TRUE(DriverService(&running).empty()) << c.Case;
        EXPECT_EQ(RunFoldersLeft(), 0u) << c.Case;
    }
    EXPECT_FALSE(DebugSays("[Pelk] Successfully installed"));
}

// The record as the program reads it: the header's lengths, the texts with their NULs, two
// zero bytes closing a record without an install folder; the program's 4 bytes are the
// RebootFlags.
TEST_F(Wow64InstallerTest, TheRequestIsWrittenWholeAndTheAnswerIsTheRebootFlags) {
    PlaceHelper(HELPERSTUB_ANSWERING_IMAGE);
    const std::u16string cabinet = u"C:\\Package\\torv.cab";
    const std::u16string folder = u"C:\\Tools";
    auto text = [](const std::u16string& Text) {
        return std::string((const char*)Text.c_str(), (Text.size() + 1) * sizeof(char16_t));
    };
    auto header = [](USHORT Operation, SIZE_T Cabinet, SIZE_T Folder, SIZE_T Name, USHORT PnpBus, DWORD Modules) {
        WOW64_HELPER_REQUEST record = {Operation, (USHORT)Cabinet, (USHORT)Folder, (USHORT)Name, PnpBus, 0, Modules};
        return std::string((const char*)&record, sizeof(record));
    };
    std::string name(Product, sizeof(Product));
    RunAsProgram(AdministratorOptions(), [&] {
        DWORD reboot = 0;
        ASSERT_TRUE(VexoApiUninstall((LPCWSTR)cabinet.c_str(), Product + 6, NULL, &reboot)) << GetLastError();
        EXPECT_EQ(reboot, 0x20002u);
    });
    std::string expected =
        header(WOW64_HELPER_UNINSTALL, text(cabinet).size(), 0, name.size(), 0, 0) + text(cabinet) + name;
    expected.append(2, '\0');
    EXPECT_EQ(expected.size(), 21 + 2 * cabinet.size() + strlen(Product));
    EXPECT_TRUE(RecordedRequest() == expected);

    RunAsProgram(AdministratorOptions(), [&] {
        DWORD reboot = 0;
        ASSERT_TRUE(VexoApiInstall((LPCWSTR)cabinet.c_str(), Product + 6, (LPCWSTR)folder.c_str(), TRUE, FALSE,
                                   0x30000, &reboot))
            << GetLastError();
        EXPECT_EQ(reboot, 0x20002u);
    });
    expected = header(WOW64_HELPER_INSTALL, text(cabinet).size(), text(folder).size(), name.size(), 1, 0x30000) +
               text(cabinet) + text(folder) + name;
    EXPECT_EQ(expected.size(), 21 + 2 * (cabinet.size() + folder.size()) + strlen(Product));
    EXPECT_TRUE(RecordedRequest() == expected);
    EXPECT_EQ(RunFoldersLeft(), 0u);
}

}  // namespace
