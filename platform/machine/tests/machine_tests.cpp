// The machine: its root, the lock against a second process, and the service loader driving
// a real driver image (testdrv.sys).
#include <machine_test.h>
#include <ntos.h>
#include <windows.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>

#include "run_tool.h"

namespace {

// The status is checked with EXPECT_EQ because the fatal ASSERT macros of GoogleTest can only be
// used in functions that return void. After a failure the caller gets whatever names were
// collected.
std::vector<std::u16string> DirectoryNames(PCWSTR Directory) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Directory);
    std::vector<std::u16string> names;
    EXPECT_EQ(ObpEnumerateDirectory(&name, [&](const OBP_DIRECTORY_ENTRY& entry) { names.push_back(entry.Name); }),
              STATUS_SUCCESS);
    return names;
}

// The comparison ignores case, as object names are looked up without regard to it in these tests.
BOOLEAN Contains(const std::vector<std::u16string>& Names, const std::u16string& Name) {
    for (const std::u16string& candidate : Names) {
        if (RtlWcsICmp(candidate.c_str(), Name.c_str()) == 0) return TRUE;
    }
    return FALSE;
}

class MachineRootTest : public MachineTest {
protected:
    // A bare machine: only the drivers the test brings are loaded.
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.StartMountPointManager = FALSE, .StartMailslotFileSystem = FALSE, .StartNamedPipeFileSystem = FALSE, .StartUncProvider = FALSE}; }
    // The first test below reads these values back twice: from the root's stored configuration
    // and, after the boot, from the system calls that report version and memory size.
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.MajorVersion = 6;
        config.MinorVersion = 1;
        config.BuildNumber = 7601;
        config.Is64Bit = TRUE;
        config.SystemSize = MmSmallSystem;
        return config;
    }
};

TEST_F(MachineRootTest, TheRootHoldsItsConfigurationAndTheBootFollowsIt) {
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/C/Windows/System32/drivers"));
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/C/Windows/SysWOW64"));
    // The fixture has laid out this root already, so a second creation has to collide instead of
    // writing over it.
    EXPECT_EQ(MachineCreateRoot(root_, Config()), STATUS_OBJECT_NAME_COLLISION);
    MACHINE_CONFIG config;
    ASSERT_EQ(MachineReadConfig(root_, &config), STATUS_SUCCESS);
    EXPECT_EQ(config.BuildNumber, 7601u);
    EXPECT_TRUE(config.Is64Bit);
    EXPECT_EQ(config.SystemSize, MmSmallSystem);
    // The first member is the structure's own size, which the caller of RtlGetVersion fills in;
    // the other members start at zero.
    RTL_OSVERSIONINFOW version = {sizeof(version)};
    ASSERT_EQ(RtlGetVersion(&version), STATUS_SUCCESS);
    EXPECT_EQ(version.dwMajorVersion, 6u);
    EXPECT_EQ(version.dwBuildNumber, 7601u);
    EXPECT_EQ(MmQuerySystemSize(), MmSmallSystem);
    EXPECT_TRUE(MachineIsBooted());
    // This process has a machine up, so another boot is turned down even though the root is the
    // same one.
    EXPECT_EQ(MachineBoot(root_, {}), STATUS_INVALID_DEVICE_STATE);
}

// Event sources register under the key of their log; a fresh machine has the keys of both.
TEST_F(MachineRootTest, AFreshMachineHasTheKeysOfItsEventLogs) {
    for (const char16_t* path : {u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System",
                                 u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application"}) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        HANDLE key;
        // Length counts bytes, so half of it is the number of UTF-16 units. The paths are plain
        // ASCII, which lets the message narrow them unit by unit.
        ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS) << std::string(path, path + name.Length / 2);
        ZwClose(key);
    }
}

// A drive letter becomes an upper-case folder under the root, and \SystemRoot stands for
// /C/Windows in either case. A ".." never climbs above the drive's folder: from
// \SystemRoot\..\..\..\..\x the first step leaves Windows, the other three stay at /C, and the
// result is /C/x. The prefix must end at a separator, so \SystemRootX is no match, and a path
// without a drive gives an empty string.
TEST_F(MachineRootTest, HostPaths) {
    const struct {
        const char16_t* Windows;
        std::string Host;
    } cases[] = {
        {u"C:\\Windows\\System32\\drivers\\torv6.sys", root_ + "/C/Windows/System32/drivers/torv6.sys"},
        {u"\\SystemRoot\\System32\\x.dll", root_ + "/C/Windows/System32/x.dll"},
        {u"\\systemroot", root_ + "/C/Windows"},
        {u"\\??\\c:\\Data\\f.txt", root_ + "/C/Data/f.txt"},
        {u"d:\\x", root_ + "/D/x"},
        {u"C:\\Windows\\.\\System32\\..\\x.dll", root_ + "/C/Windows/x.dll"},
        {u"C:\\..\\..\\etc\\passwd", root_ + "/C/etc/passwd"},
        {u"\\SystemRoot\\..\\..\\..\\x", root_ + "/C/x"},
        {u"C:", root_ + "/C"},
        {u"C:\\a/../../../etc", root_ + "/C/etc"},
        {u"\\SystemRootX\\a", ""},
        {u"\\Device\\HarddiskVolume1\\a", ""},
        {u"relative\\path", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MachineHostPath(c.Windows), c.Host);
}

TEST_F(MachineRootTest, ASecondProcessCannotBootTheSameRoot) {
    std::string output;
    EXPECT_NE(RunTool({root_, "boot"}, &output), 0);
    // The tool names the holder of the root, which is this test's own process.
    EXPECT_NE(output.find("already booted by process " + std::to_string(getpid())), std::string::npos) << output;
    EXPECT_NE(output.find("STATUS_SHARING_VIOLATION"), std::string::npos) << output;
    // Once this process shuts down, another one boots the root.
    Shutdown();
    output.clear();
    EXPECT_EQ(RunTool({root_, "boot"}, &output), 0) << output;
    // This boot succeeds only if the tool's process gave the root up again when it ended.
    Boot();
}

// With every driver unloaded, pool still outstanding at shutdown is a leak.
TEST_F(MachineRootTest, PoolLeftAtShutdownIsAFinding) {
    // The fixture loads no drivers, so this block is the one thing that shutdown can find. The
    // finding gives the tag in reading order, then the number of blocks and their total size: 1
    // block, 24 bytes.
    ASSERT_NE(ExAllocatePoolWithTag(PagedPool, 24, TORV_POOL_TAG('L', 'e', 'a', 'k')), nullptr);
    // Called directly because the findings are its return value.
    std::vector<std::string> findings = MachineShutdown();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0], "pool leak: Leak: 1 block, 24 bytes");
}

// The damaged file is kept aside, never overwritten; the next boot starts with a new registry.
TEST_F(MachineRootTest, ADamagedHiveFailsTheBootIsKeptAsideAndReleasesTheRoot) {
    // The hive is replaced while no machine is up, so that the boot below is the first to read the
    // damaged contents.
    Shutdown();
    std::string hive = root_ + "/registry.hive";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // boot opens the file.
    std::ofstream(hive, std::ios::binary) << "not a hive";
    EXPECT_EQ(MachineBoot(root_, {}), STATUS_REGISTRY_CORRUPT);
    EXPECT_FALSE(MachineIsBooted());
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
        // A match at position 0 makes this a prefix test. The rest of the name is left open, and
        // the count below insists on one such file.
        if (entry.path().filename().string().rfind("registry.hive.damaged-", 0) == 0) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream kept(aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a hive");
    // Succeeds only if the failed boot let go of the root and left no damaged hive in the way.
    Boot();
}

// Services made of copies of testdrv.sys, each its own image.
class MachineServiceTest : public MachineTest {
protected:
    // A bare machine: only the drivers the test brings are loaded.
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.StartMountPointManager = FALSE, .StartMailslotFileSystem = FALSE, .StartNamedPipeFileSystem = FALSE, .StartUncProvider = FALSE}; }
    // The last two arguments are the start type (0 boot, 1 system, 2 automatic, 3 demand) and the
    // service type (1 kernel driver, 2 file system driver). The names are registered out of
    // alphabetical order, so a sorted result cannot come from the order of registration. BetaDrv
    // is set up to fail with a chosen status, ZetaDrv to have no unload routine, and GammaDrv
    // loses its image after registration, so its start finds no file.
    void PrepareRoot() override {
        Register(u"GammaDrv", "gamma.sys", 1, 2);
        Register(u"AlphaDrv", "alpha.sys", 2, 2);
        Register(u"BetaDrv", "beta.sys", 0, 1);
        Register(u"DeltaDrv", "delta.sys", 3, 1);
        Register(u"EpsilonDrv", "epsilon.sys", 1, 1);
        Register(u"ZetaDrv", "zeta.sys", 1, 1);
        SetDword(u"BetaDrv", u"FailStatus", (ULONG)STATUS_INSUFFICIENT_RESOURCES);
        SetDword(u"ZetaDrv", u"NoUnload", 1);
        std::filesystem::remove(root_ + "/C/Windows/System32/drivers/gamma.sys");
    }

    // The copy is staged under its own file name first, because the service's image in
    // System32\drivers takes that name. Once the service is registered the staged file is no
    // longer needed and is removed, leaving the root's top folder as it was.
    void Register(const std::u16string& Name, const std::string& File, ULONG Start, ULONG Type) {
        std::string staged = root_ + "/" + File;
        std::filesystem::copy_file(TESTDRV_IMAGE, staged, std::filesystem::copy_options::overwrite_existing);
        RegisterDriverService(Name, staged, Start, Type);
        std::filesystem::remove(staged);
    }

    // The service's key is opened, not created, so Register has to come first for the same name.
    // The driver finds the value under its own service key.
    void SetDword(const std::u16string& Service, PCWSTR Name, ULONG Value) {
        std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + Service;
        UNICODE_STRING keyName, valueName;
        RtlInitUnicodeString(&keyName, path.c_str());
        RtlInitUnicodeString(&valueName, Name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        HANDLE key;
        ASSERT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
        EXPECT_EQ(ZwSetValueKey(key, &valueName, 0, REG_DWORD, &Value, sizeof(Value)), STATUS_SUCCESS);
        ZwClose(key);
    }
};

// DeltaDrv is missing from the table because a demand start is not made at boot, which leaves five
// of the six services. The order is by name across start types: AlphaDrv (2) comes before
// EpsilonDrv (1). Each failure carries its NTSTATUS in the state and the matching Win32 error in
// the log: STATUS_INSUFFICIENT_RESOURCES is 1450 and STATUS_OBJECT_NAME_NOT_FOUND is 2, written as
// %%1450 and %%2.
TEST_F(MachineServiceTest, BootStartsDriverServicesInNameOrderAndRecordsHowEachWent) {
    std::vector<MACHINE_SERVICE_STATE> states = MachineServiceStates();
    const struct {
        const char16_t* Name;
        BOOLEAN Running;
        NTSTATUS Status;
        const char16_t* Image;
        const char16_t* Error;  // in the service control manager's report, when it failed
    } expected[] = {
        {u"AlphaDrv", TRUE, STATUS_SUCCESS, u"alpha.sys", NULL},
        {u"BetaDrv", FALSE, STATUS_INSUFFICIENT_RESOURCES, u"beta.sys", u"%%1450"},
        {u"EpsilonDrv", TRUE, STATUS_SUCCESS, u"epsilon.sys", NULL},
        {u"GammaDrv", FALSE, STATUS_OBJECT_NAME_NOT_FOUND, u"gamma.sys", u"%%2"},
        {u"ZetaDrv", TRUE, STATUS_SUCCESS, u"zeta.sys", NULL},
    };
    ASSERT_EQ(states.size(), ARRAYSIZE(expected));
    std::vector<ELF_RECORD> reports;
    for (const ELF_RECORD& record : ElfReadLog(u"System")) {
        if (record.SourceName == u"Service Control Manager") reports.push_back(record);
    }
    ASSERT_EQ(reports.size(), 2u);
    // Moves on only at rows that expect an error, so report 0 is matched with BetaDrv and report 1
    // with GammaDrv.
    SIZE_T report = 0;
    for (SIZE_T i = 0; i < states.size(); i++) {
        EXPECT_EQ(states[i].Name, expected[i].Name) << i;
        EXPECT_EQ(states[i].Running, expected[i].Running) << i;
        EXPECT_EQ(states[i].StartStatus, expected[i].Status) << i;
        EXPECT_EQ(states[i].ImagePath, std::u16string(u"\\SystemRoot\\System32\\drivers\\") + expected[i].Image) << i;
        if (!expected[i].Error) continue;
        const ELF_RECORD& record = reports[report++];
        // The low word 0x1B58 is 7000, the service control manager's event for a service that
        // failed to start.
        EXPECT_EQ(record.EventId, 0xC0001B58u);
        EXPECT_EQ(record.EventType, 1 /* EVENTLOG_ERROR_TYPE */);
        EXPECT_EQ(record.Strings, (std::vector<std::u16string>{expected[i].Name, expected[i].Error}));
    }
    std::string debug = MachineDebugOutput();
    // The debug output shows the order in which the drivers were really entered, which the sorted
    // list of states alone would not prove.
    SIZE_T alpha = debug.find("DriverEntry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\AlphaDrv");
    SIZE_T beta = debug.find("Services\\BetaDrv");
    SIZE_T epsilon = debug.find("Services\\EpsilonDrv");
    ASSERT_NE(alpha, std::string::npos) << debug;
    EXPECT_LT(alpha, beta);
    EXPECT_LT(beta, epsilon);

    std::vector<std::u16string> devices = DirectoryNames(u"\\Device");
    EXPECT_TRUE(Contains(devices, u"AlphaDrv"));
    EXPECT_TRUE(Contains(devices, u"EpsilonDrv"));
    // BetaDrv failed in its start and DeltaDrv was not started, so neither may have a device.
    EXPECT_FALSE(Contains(devices, u"BetaDrv"));
    EXPECT_FALSE(Contains(devices, u"DeltaDrv"));
    // The service type decides where the driver object goes: AlphaDrv is of type 2 and lands in
    // \FileSystem, EpsilonDrv is of type 1 and lands in \Driver.
    EXPECT_TRUE(Contains(DirectoryNames(u"\\FileSystem"), u"AlphaDrv"));
    EXPECT_TRUE(Contains(DirectoryNames(u"\\Driver"), u"EpsilonDrv"));
}

// Walks one demand-start service through stop before start, start, a second start, stop and a
// fresh start, checking the object directories on the way.
TEST_F(MachineServiceTest, DemandStartAndStop) {
    EXPECT_EQ(MachineStopService(u"DeltaDrv"), STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(MachineStartService(u"DeltaDrv"), STATUS_SUCCESS);
    // The lower-case name has to find the same loaded driver, as service names are matched without
    // regard to case.
    EXPECT_EQ(MachineStartService(u"deltadrv"), STATUS_IMAGE_ALREADY_LOADED);
    EXPECT_TRUE(Contains(DirectoryNames(u"\\Device"), u"DeltaDrv"));
    ASSERT_EQ(MachineStopService(u"DeltaDrv"), STATUS_SUCCESS);
    EXPECT_FALSE(Contains(DirectoryNames(u"\\Device"), u"DeltaDrv"));
    EXPECT_FALSE(Contains(DirectoryNames(u"\\Driver"), u"DeltaDrv"));
    // The image loads afresh: its DriverEntry runs again with clean statics.
    ASSERT_EQ(MachineStartService(u"DeltaDrv"), STATUS_SUCCESS);
    EXPECT_NE(MachineDebugOutput().find("testdrv: unload \\Driver\\DeltaDrv"), std::string::npos);
    EXPECT_EQ(MachineStartService(u"NoSuchService"), STATUS_OBJECT_NAME_NOT_FOUND);
}

// A loaded driver's image file is the image's: a program may read and rename it, but not
// write, overwrite or delete it, until the driver has unloaded.
TEST_F(MachineServiceTest, ALoadedDriversImageFileIsNeitherWrittenNorDeletedUntilItUnloads) {
    ASSERT_EQ(MachineStartService(u"DeltaDrv"), STATUS_SUCCESS);
    const std::u16string image = u"C:\\Windows\\System32\\drivers\\delta.sys";
    const std::u16string renamed = u"C:\\Windows\\System32\\drivers\\delta.old";
    // The open shares reading, writing and deletion, so a sharing violation must come from the
    // hold on the image and not from this handle. The error is fetched at once, before another
    // call can replace it.
    auto openError = [](const std::u16string& Path, DWORD Access, DWORD Disposition, DWORD Flags) -> DWORD {
        HANDLE file = CreateFileW(Path.c_str(), Access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                  Disposition, Flags, NULL);
        if (file == INVALID_HANDLE_VALUE) return GetLastError();
        CloseHandle(file);
        return NO_ERROR;
    };
    // Refused writes and refused deletions show up as different errors: a sharing violation for
    // the former, access denied for the latter. "overwrite" asks for read access only, yet
    // CREATE_ALWAYS would truncate the file, so it is refused as a write.
    struct {
        const char* Open;
        DWORD Access;
        DWORD Disposition;
        DWORD Flags;
        DWORD WhileLoaded;
    } opens[] = {
        {"read", GENERIC_READ, OPEN_EXISTING, 0, NO_ERROR},
        {"write", GENERIC_WRITE, OPEN_EXISTING, 0, ERROR_SHARING_VIOLATION},
        {"append", FILE_APPEND_DATA, OPEN_EXISTING, 0, ERROR_SHARING_VIOLATION},
        {"overwrite", GENERIC_READ, CREATE_ALWAYS, 0, ERROR_SHARING_VIOLATION},
        {"delete on close", DELETE, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, ERROR_ACCESS_DENIED},
    };
    RunAsProgram(AdministratorOptions(), [&] {
        for (const auto& open : opens)
            EXPECT_EQ(openError(image, open.Access, open.Disposition, open.Flags), open.WhileLoaded) << open.Open;
        EXPECT_FALSE(DeleteFileW(image.c_str()));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        // FALSE allows the copy to replace an existing file, so the refusal is about the loaded
        // image and not about the name being taken.
        EXPECT_FALSE(CopyFileW(u"C:\\Windows\\System32\\drivers\\alpha.sys", image.c_str(), FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
        // Renamed, it is still the image's.
        ASSERT_TRUE(MoveFileW(image.c_str(), renamed.c_str())) << GetLastError();
        EXPECT_EQ(openError(renamed, GENERIC_WRITE, OPEN_EXISTING, 0), (DWORD)ERROR_SHARING_VIOLATION);
        // The old name is restored because the checks after the stop open the file by it.
        ASSERT_TRUE(MoveFileW(renamed.c_str(), image.c_str())) << GetLastError();
    });
    ASSERT_EQ(MachineStopService(u"DeltaDrv"), STATUS_SUCCESS);
    RunAsProgram(AdministratorOptions(), [&] {
        // The same open that failed while the driver was loaded now succeeds, so the stop alone
        // made the difference.
        EXPECT_EQ(openError(image, GENERIC_WRITE, OPEN_EXISTING, 0), (DWORD)NO_ERROR);
        EXPECT_TRUE(DeleteFileW(image.c_str())) << GetLastError();
    });
}

// A driver still loaded at shut-down lets its image file go before the disk stops (the file
// system's records of the open would be left behind otherwise); the next machine writes the
// file while the driver is not started there, and holds it again once it is.
TEST_F(MachineServiceTest, AnImageLoadedAtShutdownLetsItsFileGoWithTheMachine) {
    ASSERT_EQ(MachineStartService(u"DeltaDrv"), STATUS_SUCCESS);
    Reboot();
    const std::u16string image = u"C:\\Windows\\System32\\drivers\\delta.sys";
    // The error travels out through a captured variable, since the body handed to RunAsProgram
    // returns nothing. NO_ERROR stands if the open succeeds.
    auto writeError = [&] {
        DWORD error = NO_ERROR;
        RunAsProgram(AdministratorOptions(), [&] {
            HANDLE file = CreateFileW(image.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
            if (file == INVALID_HANDLE_VALUE) error = GetLastError();
            else CloseHandle(file);
        });
        return error;
    };
    // DeltaDrv is a demand-start service, so the reboot leaves it stopped and its file free. A
    // hold left over from the previous machine would show here.
    EXPECT_EQ(writeError(), (DWORD)NO_ERROR);
    ASSERT_EQ(MachineStartService(u"DeltaDrv"), STATUS_SUCCESS);
    EXPECT_EQ(writeError(), (DWORD)ERROR_SHARING_VIOLATION);
}

// Without an unload routine a driver cannot be stopped; the machine shuts down under every
// driver, unloading none: their devices are no leftovers of an unload, nor their pool a leak.
TEST_F(MachineServiceTest, ShutdownUnloadsNoDriver) {
    // ZetaDrv was registered with NoUnload set to 1, and the refused stop must leave its device in
    // place.
    EXPECT_EQ(MachineStopService(u"ZetaDrv"), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(Contains(DirectoryNames(u"\\Device"), u"ZetaDrv"));
    std::vector<std::string> findings = MachineShutdown();
    // findings[0] is evaluated only when the expectation fails, that is when the list has an
    // element, so an empty list is not indexed.
    EXPECT_TRUE(findings.empty()) << findings[0];
    std::string debug = MachineDebugOutput();
    EXPECT_EQ(debug.find("testdrv: unload"), std::string::npos) << debug;
    // The outstanding pool is reported in the debug output under the names of the running drivers
    // instead of among the findings. BetaDrv and GammaDrv failed to start and DeltaDrv was not
    // started, so three names remain.
    EXPECT_NE(debug.find("held at shutdown by the drivers still loaded (AlphaDrv, EpsilonDrv, ZetaDrv): "),
              std::string::npos)
        << debug;
    EXPECT_NE(debug.find("TDrv: 1 block, 64 bytes"), std::string::npos) << debug;
}

// A standard user's handle outlives the service's stop: its requests fail from then on, and
// the cleanup and close at the end of the program still reach the driver, whose image stays
// loaded until the device's last file is closed.
TEST_F(MachineServiceTest, AHandleKeepsTheImageOfAStoppedDriverUntilItCloses) {
    ASSERT_EQ(MachineStartService(u"DeltaDrv"), STATUS_SUCCESS);
    PEPROCESS user = CreateProcess();
    HANDLE file = NULL;
    // The handle belongs to the user's process, so this has to run inside PlatRunInProcess for
    // that process. Only the status is checked, not the answer.
    auto isAdministrator = [&] {
        UCHAR answer = 0xFF;
        IO_STATUS_BLOCK iosb;
        return NtFsControlFile(file, NULL, NULL, NULL, &iosb, 0x92000, NULL, 0, &answer, sizeof(answer));
    };
    PlatRunInProcess(user, [&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\??\\DeltaDrv");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
        IO_STATUS_BLOCK iosb;
        HANDLE opened;
        ASSERT_EQ(NtCreateFile(&opened, FILE_READ_DATA | SYNCHRONIZE, &attributes, &iosb, NULL, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0),
                  STATUS_SUCCESS);
        // A failed ASSERT leaves just this lambda, so the outer handle is set only after the open
        // is known to have worked.
        file = opened;
        EXPECT_EQ(isAdministrator(), STATUS_SUCCESS);
    });
    // The stop succeeds with a handle still open: the device's name goes at once, while the
    // driver's image has to stay for the cleanup and close to come.
    ASSERT_EQ(MachineStopService(u"DeltaDrv"), STATUS_SUCCESS);
    EXPECT_FALSE(Contains(DirectoryNames(u"\\Device"), u"DeltaDrv"));
    PlatRunInProcess(user, [&] { EXPECT_EQ(isAdministrator(), STATUS_NO_SUCH_DEVICE); });
    // Read before the process ends, to show that the stop alone sent the driver no cleanup.
    std::string debug = MachineDebugOutput();
    EXPECT_EQ(debug.find("testdrv: cleanup"), std::string::npos) << debug;

    // Ending the process closes its handles, and that brings the cleanup and then the close to the
    // driver.
    PlatTerminateProcess(user, STATUS_SUCCESS);
    debug = MachineDebugOutput();
    size_t unload = debug.find("testdrv: unload \\Driver\\DeltaDrv");
    size_t cleanup = debug.find("testdrv: cleanup \\Driver\\DeltaDrv");
    size_t close = debug.find("testdrv: close \\Driver\\DeltaDrv");
    ASSERT_NE(unload, std::string::npos) << debug;
    EXPECT_GT(cleanup, unload) << debug;
    EXPECT_GT(close, cleanup) << debug;
    // npos is larger than any position, so a missing close would pass the comparison above it;
    // this line catches that. A missing cleanup fails already, as no position is greater than
    // npos.
    EXPECT_NE(close, std::string::npos) << debug;
}

// A device the root bus reports (a key under Enum\\Root naming its service) gets its driver at
// boot whatever the driver's start type, unless the driver is disabled.
TEST_F(MachineServiceTest, TheDriversOfRootDevicesStartAtBootUnlessDisabled) {
    // Start type 4 is disabled. The service is added here and takes part in the reboot below.
    Register(u"ThetaDrv", "theta.sys", 4, 1);
    const struct {
        const char16_t* Device;
        const char16_t* Service;
        BOOLEAN Running;
    } devices[] = {
        {u"SYSTEM\\0000", u"DeltaDrv", TRUE},   // demand start
        {u"SYSTEM\\0001", u"ThetaDrv", FALSE},  // disabled
        {u"UNKNOWN\\0000", u"NoSuchDrv", FALSE},
    };
    RunAsProgram(AdministratorOptions(), [&] {
        for (const auto& device : devices) {
            std::u16string path = std::u16string(u"SYSTEM\\CurrentControlSet\\Enum\\Root\\") + device.Device;
            HKEY key;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, NULL, 0, KEY_SET_VALUE, NULL, &key, NULL),
                      ERROR_SUCCESS);
            // REG_SZ data is sized in bytes with its terminator: "DeltaDrv" gives (8 + 1) * 2 =
            // 18.
            std::u16string service = device.Service;
            EXPECT_EQ(RegSetValueExW(key, u"Service", 0, REG_SZ, (const BYTE*)service.c_str(),
                                     (DWORD)((service.size() + 1) * sizeof(WCHAR))),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        }
    });
    // The device keys are written on a running machine, so a new boot is needed before the root
    // bus can report them.
    Reboot();
    std::map<std::u16string, BOOLEAN> running;
    for (const MACHINE_SERVICE_STATE& state : MachineServiceStates()) running[state.Name] = state.Running;
    // Indexing the map with an unknown name adds a FALSE entry, so a service that has no state at
    // all counts as not running, which is what NoSuchDrv needs.
    for (const auto& device : devices) EXPECT_EQ(running[device.Service], device.Running) << std::filesystem::path(device.Service).string();
}

TEST_F(MachineServiceTest, ServicesStartAgainAfterAReboot) {
    Reboot();
    std::vector<MACHINE_SERVICE_STATE> states = MachineServiceStates();
    // Five of the six services start at boot, DeltaDrv being on demand. They are sorted by name,
    // so states[0] is AlphaDrv.
    ASSERT_EQ(states.size(), 5u);
    EXPECT_TRUE(states[0].Running);
}

}  // namespace
