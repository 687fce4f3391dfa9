// The service helpers on services an installer made: the service a library belongs to found
// by its image folder (at a path boundary, System32 standing for the Windows folder), image
// paths and folders as Win32 paths, and a driver started, stopped and deleted.
#include <drvsup.h>
#include <machine_test.h>

#include <filesystem>
#include <fstream>

namespace {

// Drives the service helpers against a simulated machine, with services registered directly
// through the service manager so that the image path under test is exactly the text given. Most
// bodies run as an administrator, because creating and changing services needs that right. Tables
// of cases pair a service with the path, folder or name expected of it, and error codes are
// compared along with the results. Two tests also place driver files under root_ before the
// program starts, where the program sees them on its C: drive.
class DsServiceTest : public MachineTest {
protected:
    // Static, so the bodies passed to RunAsProgram can call it without capturing the fixture.
    // ImagePath is registered as it stands and needs no file behind it, which lets the path tests
    // name images that don't exist.
    static void CreateDriverService(LPCWSTR Name, LPCWSTR ImagePath) {
        SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CREATE_SERVICE);
        SC_HANDLE service = CreateServiceW(manager, Name, NULL, SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, ImagePath, NULL, NULL, NULL,
                                           NULL, NULL);
        EXPECT_TRUE(service) << GetLastError();
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
};

TEST_F(DsServiceTest, TheServiceOfALibraryIsFoundByItsImageFolder) {
    RunAsProgram(AdministratorOptions(), [] {
        CreateDriverService(u"torv6", u"\\??\\C:\\Drv\\torv6.sys");
        CreateDriverService(u"torv6-12", u"\\??\\C:\\Drv2\\torv6.sys");
        CreateDriverService(u"torv6-3", u"\\SystemRoot\\System32\\drivers\\torv6.sys");
        // None of these names is the base name alone or the base name with a dash and a number:
        // one lacks the number, one has a letter after it, one lacks the dash. They share C:\Bad,
        // so a module there would be found only if one of them were wrongly accepted.
        for (LPCWSTR bad : {u"torv6-", u"torv6-1a", u"torv6x", u"other"}) CreateDriverService(bad, u"C:\\Bad\\torv6.sys");
        // Case is ignored and subfolders count, as with c:\drv\sub. A module must lie below the
        // folder, so C:\Drv itself finds nothing. The driver in System32\drivers stands for the
        // whole of C:\Windows, hence torv6-3 for a library directly in it.
        struct {
            LPCWSTR Module;
            LPCWSTR Service;  // NULL: none
        } cases[] = {
            {u"C:\\Drv\\TorvNetRdr6.dll", u"torv6"},
            {u"c:\\drv\\sub\\TorvNetRdr6.dll", u"torv6"},
            {u"C:\\Drv2\\TorvNetRdr6.dll", u"torv6-12"},  // "C:\Drv" does not hold "C:\Drv2\..."
            {u"C:\\Windows\\System32\\x\\y.dll", u"torv6-3"},
            {u"C:\\Windows\\other.dll", u"torv6-3"},
            {u"C:\\Bad\\torv6.dll", NULL},
            {u"C:\\Drv", NULL},
        };
        for (const auto& c : cases) {
            // Cleared for each case so that a name left by the case before can't pass for a
            // result.
            WCHAR name[64] = {};
            BOOL found = DsFindServiceByImageFolder(u"torv6", c.Module, name);
            std::string module(std::filesystem::path(c.Module).string());
            if (!c.Service) {
                EXPECT_FALSE(found) << module;
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND) << module;
                continue;
            }
            EXPECT_TRUE(found) << module;
            EXPECT_EQ(std::u16string(name), c.Service) << module;
        }
    });
}

TEST_F(DsServiceTest, ImagePathsAndFoldersReadAsWin32Paths) {
    RunAsProgram(AdministratorOptions(), [] {
        // A path without a drive is taken relative to the Windows folder, and a trailing drivers
        // folder is dropped from an image in System32, so a.sys there yields C:\Windows\System32.
        struct {
            LPCWSTR Service;
            LPCWSTR ImagePath;
            // NULL where only the folder is checked, as for the path that holds an environment
            // variable.
            LPCWSTR Win32Path;
            LPCWSTR Folder;
        } cases[] = {
            {u"inroot", u"\\SystemRoot\\System32\\drivers\\a.sys", u"C:\\Windows\\System32\\drivers\\a.sys",
             u"C:\\Windows\\System32"},
            {u"dosdevice", u"\\??\\C:\\Drv\\a.sys", u"C:\\Drv\\a.sys", u"C:\\Drv"},
            {u"drive", u"D:\\Drv\\a.sys", u"D:\\Drv\\a.sys", u"D:\\Drv"},
            {u"relative", u"System32\\drivers\\a.sys", u"C:\\Windows\\System32\\drivers\\a.sys",
             u"C:\\Windows\\System32"},
            {u"expanded", u"%SystemRoot%\\System32\\drivers\\a.sys", NULL, u"C:\\Windows\\System32"},
        };
        for (const auto& c : cases) {
            std::string service(std::filesystem::path(c.Service).string());
            CreateDriverService(c.Service, c.ImagePath);
            LPWSTR path = NULL;
            ASSERT_TRUE(DsGetServiceImagePath(c.Service, &path)) << service;
            if (c.Win32Path) {
                EXPECT_EQ(std::u16string(path), c.Win32Path) << service;
            }
            // The path comes back in memory the caller owns and must release with LocalFree.
            LocalFree(path);
            WCHAR folder[64];
            // Length is in characters and goes both ways: the capacity on entry, the length
            // without the terminator on success.
            DWORD length = 64;
            ASSERT_TRUE(DsResolveServiceImagePath(c.Service, folder, &length)) << service;
            EXPECT_EQ(std::u16string(folder), c.Folder) << service;
            EXPECT_EQ(length, std::u16string(c.Folder).size());
            // Three characters are too few even for C:\Drv. On this failure length receives the
            // size needed including the terminator, 7 for that folder, so a caller can allocate
            // and call again.
            length = 3;
            EXPECT_FALSE(DsResolveServiceImagePath(c.Service, folder, &length));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
            EXPECT_EQ(length, std::u16string(c.Folder).size() + 1);
        }
    });
}

TEST_F(DsServiceTest, TwinFoldersAndParametersOfAService) {
    RunAsProgram(AdministratorOptions(), [] {
        CreateDriverService(u"torv6", u"\\??\\C:\\Drv\\torv6.sys");
        CreateDriverService(u"torv6-2", u"\\SystemRoot\\System32\\drivers\\torv6.sys");
        struct {
            LPCWSTR Service;
            // TRUE asks for the folder of the other bitness: SysWOW64 beside System32, but a WOW64
            // subfolder for an image kept elsewhere.
            BOOL Twin;
            LPCWSTR Folder;
        } cases[] = {
            {u"torv6", FALSE, u"C:\\Drv"},
            {u"torv6", TRUE, u"C:\\Drv\\WOW64"},
            {u"torv6-2", FALSE, u"C:\\Windows\\System32"},
            {u"torv6-2", TRUE, u"C:\\Windows\\SysWOW64"},
        };
        for (const auto& c : cases) {
            WCHAR folder[64];
            // Set again for each case, since the call may overwrite it with the length of the
            // folder.
            DWORD length = 64;
            ASSERT_TRUE(DsGetServiceImageFolder(c.Service, c.Twin, folder, &length));
            EXPECT_EQ(std::u16string(folder), c.Folder);
        }

        const WCHAR guid[] = u"{4A17BF37-88C4-4570-A220-04D0DDA70550}";
        DWORD type = 0, size = sizeof(guid);
        WCHAR read[64];
        // Nothing has been stored yet, so the query reports a missing value rather than an empty
        // one.
        EXPECT_FALSE(DsQueryServiceParameter(u"torv6", u"StorLibBusGuid", &type, (LPBYTE)read, &size));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        // The size is in bytes and includes the terminator, 39 characters or 78 bytes. The value
        // read back is then terminated, which the comparison below relies on.
        ASSERT_TRUE(DsSetServiceParameter(u"torv6", u"StorLibBusGuid", REG_SZ, (const BYTE*)guid, sizeof(guid)));
        // Size is both input and output, so it is set to the whole buffer again after the failed
        // query.
        size = sizeof(read);
        ASSERT_TRUE(DsQueryServiceParameter(u"torv6", u"StorLibBusGuid", &type, (LPBYTE)read, &size));
        EXPECT_EQ(type, (DWORD)REG_SZ);
        EXPECT_EQ(std::u16string(read), guid);
        HKEY key;
        ASSERT_TRUE(DsCreateServiceParameterKey(u"torv6", u"Products", &key));
        RegCloseKey(key);
        // Opening the key by its full registry path shows where the helper put it: under
        // Parameters of the service's own key.
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\torv6\\Parameters\\Products", 0,
                                KEY_READ, &key),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        // A service name of 240 characters is refused as invalid before anything is stored, rather
        // than cut short into the name of another key.
        std::u16string tooLong(240, u'x');
        EXPECT_FALSE(DsSetServiceParameter(tooLong.c_str(), u"v", REG_SZ, (const BYTE*)guid, sizeof(guid)));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
    });
}

// Callback for DsStopService that vetoes the stop. The error it sets must still be the last error
// when DsStopService returns.
BOOL RefuseStop(LPCWSTR) {
    SetLastError(ERROR_DEVICE_IN_USE);
    return FALSE;
}

TEST_F(DsServiceTest, ADriverIsStartedStoppedAndDeleted) {
    // The image has to be in place before the service starts; registering the service alone
    // wouldn't need it.
    std::filesystem::copy_file(TESTDRV_IMAGE, root_ + "/C/Windows/System32/drivers/testdrv.sys");
    RunAsProgram(AdministratorOptions(), [] {
        // Starts as TRUE so that the FALSE below must have been written by the call. A service
        // that doesn't exist is an answer, not a failure: the query returns TRUE and reports it
        // through exists.
        BOOL exists = TRUE;
        EXPECT_TRUE(DsQueryService(u"testsvc", &exists, NULL));
        EXPECT_FALSE(exists);
        CreateDriverService(u"testsvc", u"\\SystemRoot\\System32\\drivers\\testdrv.sys");
        ASSERT_TRUE(DsStartService(u"testsvc")) << GetLastError();
        // Starting is idempotent: a service that already runs counts as success, so callers
        // needn't query first.
        EXPECT_TRUE(DsStartService(u"testsvc"));  // already running
        SERVICE_STATUS status{};
        EXPECT_TRUE(DsQueryService(u"testsvc", &exists, &status));
        EXPECT_TRUE(exists);
        EXPECT_EQ(status.dwCurrentState, (DWORD)SERVICE_RUNNING);
        // The callback's refusal makes the stop fail with the callback's own error. The next call
        // passes NULL and so stops the driver without asking.
        EXPECT_FALSE(DsStopService(u"testsvc", RefuseStop));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_DEVICE_IN_USE);
        EXPECT_TRUE(DsStopService(u"testsvc", NULL));
        EXPECT_TRUE(DsQueryService(u"testsvc", &exists, &status));
        EXPECT_EQ(status.dwCurrentState, (DWORD)SERVICE_STOPPED);
        // Deleted only after it has stopped, since the service manager keeps a running service
        // registered until it stops.
        EXPECT_TRUE(DsDeleteService(u"testsvc"));
        EXPECT_TRUE(DsQueryService(u"testsvc", &exists, NULL));
        EXPECT_FALSE(exists);
        EXPECT_FALSE(DsStartService(u"testsvc"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
        // Left registered on purpose: the next program runs without administrator rights and needs
        // a service it may see but not change.
        CreateDriverService(u"kept", u"\\SystemRoot\\System32\\drivers\\testdrv.sys");
    });
    RunAsProgram({}, [] {
        // Both helpers share one signature, so a single loop checks that each passes on the access
        // error.
        for (BOOL (*change)(LPCWSTR) : {DsStartService, DsDeleteService}) {
            EXPECT_FALSE(change(u"kept"));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        }
        // Starts as FALSE, so the TRUE below shows both that the query works without administrator
        // rights and that the refused delete left the service in place.
        BOOL exists = FALSE;
        EXPECT_TRUE(DsQueryService(u"kept", &exists, NULL));
        EXPECT_TRUE(exists);
    });
}

// The image is copied from the package folder over an older copy, and the service runs the
// copy: the default folder System32\drivers, or the folder given.
TEST_F(DsServiceTest, ADriverServiceIsCreatedOnACopyOfItsImage) {
    std::filesystem::create_directories(root_ + "/C/Pkg");
    std::filesystem::create_directories(root_ + "/C/Drv");
    std::filesystem::copy_file(TESTDRV_IMAGE, root_ + "/C/Pkg/testdrv.sys");
    // A short text stands in the default folder in place of a driver. It differs in size from the
    // real image, so the size check at the end shows whether it was replaced.
    std::ofstream(root_ + "/C/Windows/System32/drivers/testdrv.sys") << "an older image";
    RunAsProgram(AdministratorOptions(), [] {
        struct {
            LPCWSTR Service;
            // NULL selects the default folder, System32\drivers. The file name is taken from the
            // source image in either case.
            LPCWSTR Folder;
            LPCWSTR Image;
        } cases[] = {
            {u"testsvc", NULL, u"C:\\Windows\\System32\\drivers\\testdrv.sys"},
            {u"testsvc-2", u"C:\\Drv", u"C:\\Drv\\testdrv.sys"},
        };
        for (const auto& c : cases) {
            std::string service(std::filesystem::path(c.Service).string());
            ASSERT_TRUE(DsCreateDriverService(c.Service, u"Test driver", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                              SERVICE_ERROR_NORMAL, u"C:\\Pkg\\testdrv.sys", c.Folder, NULL))
                << service << " " << GetLastError();
            LPWSTR path = NULL;
            // The registered path must name the copy, not the file in C:\Pkg, which may be gone
            // once installation is over.
            ASSERT_TRUE(DsGetServiceImagePath(c.Service, &path));
            EXPECT_EQ(std::u16string(path), c.Image) << service;
            LocalFree(path);
        }
        // Starting the service needs a real driver image, which the older text was not, so this
        // also tests the copy.
        EXPECT_TRUE(DsStartService(u"testsvc")) << GetLastError();
        EXPECT_TRUE(DsStopService(u"testsvc", NULL));
        // The name is still registered, since stopping a service doesn't delete it, and creating
        // it a second time fails instead of changing the existing one.
        EXPECT_FALSE(DsCreateDriverService(u"testsvc", NULL, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                           SERVICE_ERROR_NORMAL, u"C:\\Pkg\\testdrv.sys", NULL, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_EXISTS);
        EXPECT_FALSE(DsCreateDriverService(u"nosvc", NULL, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                           SERVICE_ERROR_NORMAL, u"C:\\Pkg\\missing.sys", NULL, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        // A creation that fails for want of its source image must leave no service behind.
        BOOL exists = TRUE;
        EXPECT_TRUE(DsQueryService(u"nosvc", &exists, NULL));
        EXPECT_FALSE(exists);
    });
    // Checked from outside the program, on the files below root_ that the program knew as C:, for
    // both the given folder and the default one.
    EXPECT_EQ(std::filesystem::file_size(root_ + "/C/Drv/testdrv.sys"), std::filesystem::file_size(TESTDRV_IMAGE));
    EXPECT_EQ(std::filesystem::file_size(root_ + "/C/Windows/System32/drivers/testdrv.sys"),
              std::filesystem::file_size(TESTDRV_IMAGE));
}

}  // namespace
