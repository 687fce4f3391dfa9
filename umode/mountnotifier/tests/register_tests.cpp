// The registration through DllInstall, as the package installation calls it with a product
// instance name: the class ids made once and kept, the module's and the overlay class's COM
// registration with the driver folder's path, the delayed shell service object, the restart
// answer of a first installation, and an uninstallation that takes the registration away but
// keeps the class ids.
#include <drvsup.h>

#include <filesystem>

#include "notifier_test.h"
#include "registry_view.h"

namespace {

typedef HRESULT (*DLL_INSTALL)(BOOL, LPCWSTR);
typedef HRESULT (*DLL_SERVER)();

constexpr char16_t Library[] = u"C:\\Windows\\System32\\torvMntNtf6.dll";
const std::u16string Explorer = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\";
const std::u16string DelayLoad = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ShellServiceObjectDelayLoad";
const std::u16string Approved = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

class RegistrationTest : public MountNotifierTest {
protected:
    // Ties the service torv6 to the product instance name "torv6-Test", by which DllInstall finds
    // it. Without this step install_ would answer as it does for an unknown product.
    void SetUp() override {
        MountNotifierTest::SetUp();
        InHost([] { ASSERT_TRUE(DsSetProductGuidValue(u"torv6", "torv6-Test")) << GetLastError(); });
        install_ = HostExport<DLL_INSTALL>("DllInstall");
        ASSERT_TRUE(install_);
    }

    static std::u16string Parameter(LPCWSTR Value) {
        return RegistryText(HKEY_LOCAL_MACHINE, TEST_SERVICE_PARAMETERS, Value);
    }
    // The query's result is not checked. The number starts at 0, so a value that was never read
    // cannot pass for the expected 1.
    static DWORD Version() {
        DWORD version = 0, type = 0, size = sizeof(version);
        DsQueryServiceParameter(u"torv6", u"Version", &type, (LPBYTE)&version, &size);
        return version;
    }

    // An address taken from the library as loaded in the host, so the tests call it only within
    // InHost.
    DLL_INSTALL install_ = nullptr;
};

TEST_F(RegistrationTest, AFirstInstallationRegistersAndAsksForARestartAndALaterOneKeepsTheClassIds) {
    InHost([&] {
        // The installing program hears each answer through its result mailslot.
        HANDLE results = CreateMailslotW(DS_INSTALL_RESULT_MAILSLOT, 0, 0, NULL);
        ASSERT_NE(results, INVALID_HANDLE_VALUE) << GetLastError();
        // 0x80070BC2 is the Win32 code 3010, ERROR_SUCCESS_REBOOT_REQUIRED, as an HRESULT. Its
        // failure bit is set although the installation succeeded, so it is compared whole and not
        // tested with SUCCEEDED.
        EXPECT_EQ(install_(TRUE, u"torv6-Test"), (HRESULT)0x80070BC2);
        UserBuffer<HRESULT> posted;
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(results, posted, sizeof(HRESULT), &read, NULL)) << GetLastError();
        EXPECT_EQ(*posted, (HRESULT)0x80070BC2);
        CloseHandle(results);
        std::u16string service = Parameter(u"ServiceCLSID"), icon = Parameter(u"IconCLSID");
        // A braced GUID in text: 32 hex digits, 4 hyphens and 2 braces make 38 characters, the NUL
        // not counted.
        EXPECT_EQ(service.size(), 38u);
        EXPECT_EQ(icon.size(), 38u);
        EXPECT_NE(service, icon);
        EXPECT_EQ(Version(), 1u);

        // One row for each value the installation must write. The paths are built from the class
        // ids just read, as these are made by the installation and are not known beforehand.
        struct VALUE {
            HKEY Root;
            std::u16string Path;
            std::u16string Name;  // empty: the default value
            std::u16string Text;
        } values[] = {
            {HKEY_CLASSES_ROOT, u"CLSID\\" + service, u"", u"Kexmoor Mount Notification"},
            {HKEY_CLASSES_ROOT, u"CLSID\\" + service + u"\\InprocServer32", u"", Library},
            {HKEY_CLASSES_ROOT, u"CLSID\\" + service + u"\\InprocServer32", u"ThreadingModel", u"Apartment"},
            {HKEY_LOCAL_MACHINE, Explorer + u"ShellServiceObjects\\" + service, u"AutoStart", u""},
            {HKEY_LOCAL_MACHINE, Explorer + u"SharedTaskScheduler", service, u"Kexmoor Mount Notification"},
            {HKEY_LOCAL_MACHINE, Approved, service, u"Kexmoor Mount Notification"},
            {HKEY_LOCAL_MACHINE, DelayLoad, u"QuillonMountNotificator-torv6", service},
            {HKEY_CLASSES_ROOT, u"CLSID\\" + icon, u"", u"KxMntNtfOverlayIcon Class"},
            {HKEY_CLASSES_ROOT, u"CLSID\\" + icon + u"\\InprocServer32", u"", Library},
            {HKEY_LOCAL_MACHINE, TEST_OVERLAY_IDENTIFIERS u"QuillonIconOverlay-torv6", u"", icon},
        };
        for (const VALUE& value : values) {
            EXPECT_EQ(RegistryText(value.Root, value.Path, value.Name.empty() ? NULL : value.Name.c_str()), value.Text)
                << "row " << (&value - values);
        }
        // These two keys are checked for presence only.
        EXPECT_TRUE(RegistryKeyExists(HKEY_CLASSES_ROOT, u"CLSID\\" + service + u"\\Programmable"));
        EXPECT_TRUE(RegistryKeyExists(HKEY_LOCAL_MACHINE, TEST_SERVICE_PARAMETERS u"\\DriveIconMappings"));

        // The same call again now answers S_OK with no restart asked for, and both ids must equal
        // those read after the first call.
        EXPECT_EQ(install_(TRUE, u"torv6-Test"), S_OK);
        EXPECT_EQ(Parameter(u"ServiceCLSID"), service);
        EXPECT_EQ(Parameter(u"IconCLSID"), icon);
    });
}

TEST_F(RegistrationTest, UninstallingRemovesTheRegistrationButKeepsTheClassIds) {
    InHost([&] {
        ASSERT_EQ(install_(TRUE, u"torv6-Test"), (HRESULT)0x80070BC2);
        // Read while the registration stands, to build the paths that must be gone and to compare
        // with the ids left after the uninstallation.
        std::u16string service = Parameter(u"ServiceCLSID"), icon = Parameter(u"IconCLSID");
        EXPECT_EQ(install_(FALSE, u"torv6-Test"), S_OK);
        // These three keys are lists shared with other shell extensions, so the library's own
        // value is looked for and not the key. The keys made for this product alone are checked
        // below as missing altogether.
        EXPECT_EQ(RegistryText(HKEY_LOCAL_MACHINE, DelayLoad, u"QuillonMountNotificator-torv6"), u"<none>");
        EXPECT_EQ(RegistryText(HKEY_LOCAL_MACHINE, Explorer + u"SharedTaskScheduler", service.c_str()), u"<none>");
        EXPECT_EQ(RegistryText(HKEY_LOCAL_MACHINE, Approved, service.c_str()), u"<none>");
        // A subkey cannot outlive its parent, so a missing class key shows that its InprocServer32
        // is gone as well.
        for (const std::u16string& key : {u"CLSID\\" + service, u"CLSID\\" + icon}) {
            EXPECT_FALSE(RegistryKeyExists(HKEY_CLASSES_ROOT, key));
        }
        EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, Explorer + u"ShellServiceObjects\\" + service));
        EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, TEST_OVERLAY_IDENTIFIERS u"QuillonIconOverlay-torv6"));
        EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, TEST_SERVICE_PARAMETERS u"\\DriveIconMappings"));
        EXPECT_EQ(Parameter(u"ServiceCLSID"), service);
        EXPECT_EQ(Parameter(u"IconCLSID"), icon);
        EXPECT_EQ(Version(), 1u);
    });
}

// SetUp gives torv6 the name "torv6-Test" only, so "torv6-Other" matches no service. The failed
// call must not leave class ids with the service that is there.
TEST_F(RegistrationTest, AProductThatNoDriverServiceHoldsIsNotFound) {
    InHost([&] {
        EXPECT_EQ(install_(TRUE, u"torv6-Other"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(Parameter(u"ServiceCLSID"), u"<none>");
    });
}

TEST_F(RegistrationTest, TheServersPathIsTheDriverFolderOfTheProductAsItStands) {
    // Made through the root folder that the machine sees as its C: drive. The name carries a space
    // and an apostrophe, which must reach the registry unchanged.
    std::filesystem::create_directories(root_ + "/C/Program Files/O'Neil");
    InHost([&] {
        // The driver's image lies in System32\drivers while the folder given is O'Neil, so the
        // expected path below shows which of the two the server's path is built from.
        ASSERT_TRUE(DsCreateDriverService(u"torv6-2", u"torv6-2", SERVICE_FILE_SYSTEM_DRIVER, SERVICE_DISABLED,
                                          SERVICE_ERROR_NORMAL, u"C:\\Windows\\System32\\drivers\\torv6.sys",
                                          u"C:\\Program Files\\O'Neil", NULL))
            << GetLastError();
        ASSERT_TRUE(DsSetProductGuidValue(u"torv6-2", "torv6-Quote")) << GetLastError();
        EXPECT_EQ(install_(TRUE, u"torv6-Quote"), (HRESULT)0x80070BC2);
        std::u16string service =
            RegistryText(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\torv6-2\\Parameters", u"ServiceCLSID");
        EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, u"CLSID\\" + service + u"\\InprocServer32", NULL),
                  u"C:\\Program Files\\O'Neil\\torvMntNtf6.dll");
        // The value's name ends in the service's name, torv6-2, and not in the product's,
        // torv6-Quote. The last check shows that torv6 got no class ids from this installation.
        EXPECT_EQ(RegistryText(HKEY_LOCAL_MACHINE, DelayLoad, u"QuillonMountNotificator-torv6-2"), service);
        EXPECT_EQ(Parameter(u"ServiceCLSID"), u"<none>");
    });
}

// These exports take no product name and rely on the class ids an installation has stored. Before
// one, both answer that nothing was found. After one, unregistering removes the class key but
// leaves the ids, so registering again restores the same key under the same id.
TEST_F(RegistrationTest, ARegistrationOnItsOwnNeedsTheClassIdsOfAnInstallation) {
    auto registerServer = HostExport<DLL_SERVER>("DllRegisterServer");
    auto unregisterServer = HostExport<DLL_SERVER>("DllUnregisterServer");
    ASSERT_TRUE(registerServer && unregisterServer);
    InHost([&] {
        EXPECT_EQ(registerServer(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(unregisterServer(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        ASSERT_EQ(install_(TRUE, u"torv6-Test"), (HRESULT)0x80070BC2);
        std::u16string service = Parameter(u"ServiceCLSID");
        EXPECT_EQ(unregisterServer(), S_OK);
        EXPECT_FALSE(RegistryKeyExists(HKEY_CLASSES_ROOT, u"CLSID\\" + service));
        EXPECT_EQ(registerServer(), S_OK);
        EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, u"CLSID\\" + service + u"\\InprocServer32", NULL), Library);
    });
}

}  // namespace
