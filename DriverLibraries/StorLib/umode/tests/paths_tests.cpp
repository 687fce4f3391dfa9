// Paths as the client turns them into NT names and into the storage they lie on: a storage's
// link and drive letter lead to it, a device of another kind is no storage, and a network
// path needs the redirector the driver does not have. The redirector's own listings answer
// the same way, and the NT name of a file needs a native routine the platform lacks.
#include "client_test.h"

#include <storlibnr.h>

namespace {

struct NT_PATH_CASE {
    const char* Name;
    const char16_t* Path;
    const char16_t* NtPath;  // NULL: ERROR_INVALID_PARAMETER
};

class NtPathTest : public MachineTest, public ::testing::WithParamInterface<NT_PATH_CASE> {};

std::string CaseName(const ::testing::TestParamInfo<NT_PATH_CASE>& Info) { return Info.param.Name; }

}  // namespace

TEST_P(NtPathTest, TurnsThePathIntoItsNtForm) {
    const NT_PATH_CASE& each = GetParam();
    LPWSTR ntPath = NULL;
    BOOL done = StorLibToNtPath(each.Path, &ntPath);
    if (!each.NtPath) {
        EXPECT_FALSE(done);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        return;
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(std::u16string(ntPath), each.NtPath);
    LocalFree(ntPath);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NtPathTest,
    ::testing::Values(NT_PATH_CASE{"DriveDevice", u"\\\\.\\X:", u"\\??\\X:"},
                      NT_PATH_CASE{"LongPath", u"\\\\?\\C:\\dir", u"\\??\\C:\\dir"},
                      NT_PATH_CASE{"DosPath", u"C:\\dir\\file", u"\\??\\C:\\dir\\file"},
                      NT_PATH_CASE{"Unc", u"\\\\server\\share\\dir", u"\\Device\\Mup\\server\\share\\dir"},
                      NT_PATH_CASE{"UncBehindThePrefix", u"\\\\.\\\\\\server\\share", u"\\Device\\Mup\\server\\share"},
                      NT_PATH_CASE{"NtName", u"\\Device\\Null", u"\\Device\\Null"},
                      NT_PATH_CASE{"OnlyThePrefix", u"\\\\.\\", NULL},
                      NT_PATH_CASE{"Empty", u"", NULL}),
    CaseName);

TEST_F(StorLibClientTest, APathLeadsToTheStorageItLiesOn) {
    AsProgram([&] {
        StorageId first = CreateStorage();
        StorageId id = CreateStorage();
        ASSERT_NE(first, id);
        ASSERT_TRUE(StorLibAddLinkMountPoint(id, u"X:", FALSE, TRUE, NULL));
        for (LPCWSTR path : {u"X:", u"\\\\.\\X:", u"\\\\?\\x:"}) {
            StorageId found = 0xFFFF;
            EXPECT_TRUE(StorLibGetStorageForPath(path, &found)) << GetLastError();
            EXPECT_EQ(found, id);
        }
        // Without a bus GUID of its own the client takes the storage's bus number too.
        GUID bus = StorLibBusGuid;
        StorLibBusGuid = {};
        StorageId found = 0xFFFF;
        EXPECT_TRUE(StorLibGetStorageForPath(u"X:", &found)) << GetLastError();
        EXPECT_EQ(found, id);
        StorLibBusGuid = bus;

        // The driver's control device is no storage.
        EXPECT_FALSE(StorLibGetStorageForPath(u"\\\\.\\torv6", &found));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        // A network path needs a redirector behind \Device\Mup that claims its server.
        EXPECT_FALSE(StorLibGetStorageForPath(u"\\\\NTMACHINE\\data", &found));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_NETPATH);
    });
}

TEST_F(MachineTest, TheRedirectorsNamesComeFromThePrefixAndItsListingsNeedTheRedirector) {
    PLAT_PROCESS_OPTIONS options;
    RunAsProgram(options, [] {
        StorLibNrPrefix[0] = 0;
        EXPECT_EQ(StorLibNrGetDeviceName(), (LPCWSTR)NULL);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_STATE);
        EXPECT_EQ(StorLibNrBeginEnum(u"\\\\"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_STATE);

        memcpy(StorLibNrPrefix, u"torv6", sizeof(u"torv6"));
        ASSERT_TRUE(StorLibNrInitNames());
        EXPECT_EQ(std::u16string(StorLibNrGetDeviceName()), u"\\Device\\torv6Nr");
        EXPECT_EQ(std::u16string(StorLibNrGetIoctlDeviceName()), u"\\\\.\\torv6NrIoctl");
        // The driver creates no redirector devices: there is nothing to list.
        EXPECT_EQ(StorLibNrBeginEnum(u"\\\\"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        ULONG flags = 0;
        EXPECT_FALSE(StorLibNrCheckRemoteName(u"\\\\server\\share", &flags));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        for (LPCWSTR unparsed : {u"\\\\", u"\\\\\\share", u"\\\\server\\", u"server\\share", u"\\x"}) {
            EXPECT_FALSE(StorLibNrCheckRemoteName(unparsed, &flags));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_DATA);
        }
        StorLibNrPrefix[0] = 0;
    });
}

TEST_F(MachineTest, TheNtNameOfAFileIsItsDevicesNameAndItsPath) {
    PLAT_PROCESS_OPTIONS options;
    RunAsProgram(options, [] {
        HANDLE file = CreateFileW(u"C:\\tool.exe", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        CloseHandle(file);
        WCHAR name[260];
        ULONG length = sizeof(name);
        ASSERT_TRUE(StorLibGetNtFileName(u"C:\\tool.exe", name, &length)) << GetLastError();
        EXPECT_EQ(std::u16string(name), u"\\Device\\HarddiskVolume1\\tool.exe");
        EXPECT_TRUE(DeleteFileW(u"C:\\tool.exe"));
    });
}
