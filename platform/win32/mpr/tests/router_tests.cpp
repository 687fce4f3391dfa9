// The router with no provider to ask: a provider order that names services without a
// NetworkProvider key, or with a library that is not there. Each call answers as Windows'
// router does when no provider takes the name, and the top of the global network is empty.
#include <machine_test.h>
#include <winnetwk.h>

namespace {

// Prepares an order of two services that both fail to load, then checks what the public calls
// answer. SetUp writes the registry with administrator options and makes no router call, so the
// test's own first call reads the finished order. "nokey" fails for want of a ProviderPath, "gone"
// because its library cannot be loaded. With the list empty, no provider is asked and each routed
// call returns its own fallback error.
class RouterTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        RunAsProgram(AdministratorOptions(), [] {
            HKEY key;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                      u"SYSTEM\\CurrentControlSet\\Services\\gone\\NetworkProvider", 0, NULL, 0,
                                      KEY_SET_VALUE, NULL, &key, NULL),
                      0);
            const char16_t path[] = u"C:\\Windows\\System32\\gone.dll";
            // The registry takes the size in bytes, and sizeof counts the terminator a REG_SZ
            // value should carry.
            ASSERT_EQ(RegSetValueExW(key, u"ProviderPath", 0, REG_SZ, (const BYTE*)path, sizeof(path)), 0);
            RegCloseKey(key);
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\NetworkProvider\\Order",
                                      0, NULL, 0, KEY_SET_VALUE, NULL, &key, NULL),
                      0);
            // The space after the comma also puts the trimming in MprpOrder to use.
            const char16_t order[] = u"nokey, gone";
            ASSERT_EQ(RegSetValueExW(key, u"ProviderOrder", 0, REG_SZ, (const BYTE*)order, sizeof(order)), 0);
            RegCloseKey(key);
        });
    }
};

}  // namespace

TEST_F(RouterTest, NoProviderTakesAnyName) {
    RunAsProgram({}, [] {
        UserBuffer<WCHAR> remote(UserString(u"\\\\srv\\docs")), local(UserString(u"X:"));
        UserBuffer<NETRESOURCEW> resource;
        resource->dwType = RESOURCETYPE_DISK;
        resource->lpRemoteName = remote;
        resource->lpLocalName = local;
        UserBuffer<BYTE> buffer(512);
        UserBuffer<DWORD> size, count;
        UserBuffer<LPWSTR> system;
        *size = 512;
        // The calls run in row order while the table is initialised, and the answers are compared
        // afterwards. The row with no handle passes the buffer's own address, which is not among
        // the open handles and so is refused.
        struct ROW {
            const char* Call;
            DWORD Answer;
            DWORD Expected;
        } rows[] = {
            {"WNetAddConnection2W", WNetAddConnection2W(resource, NULL, NULL, 0), ERROR_NO_NETWORK},
            {"WNetCancelConnection2W", WNetCancelConnection2W(u"X:", 0, FALSE), ERROR_NOT_CONNECTED},
            {"WNetGetConnectionW", WNetGetConnectionW(u"X:", (LPWSTR)buffer.get(), size), ERROR_NOT_CONNECTED},
            {"WNetGetUniversalNameW", WNetGetUniversalNameW(u"X:\\a", UNIVERSAL_NAME_INFO_LEVEL, buffer, size),
             ERROR_NOT_CONNECTED},
            {"WNetGetUniversalNameW level 3", WNetGetUniversalNameW(u"X:\\a", 3, buffer, size), ERROR_INVALID_LEVEL},
            {"WNetGetResourceParentW", WNetGetResourceParentW(resource, buffer, size), ERROR_BAD_NET_NAME},
            {"WNetGetResourceInformationW", WNetGetResourceInformationW(resource, buffer, size, system),
             ERROR_BAD_NET_NAME},
            {"WNetOpenEnumW of a container", WNetOpenEnumW(RESOURCE_GLOBALNET, 0, 0, resource, (LPHANDLE)buffer.get()),
             ERROR_NO_NETWORK},
            {"WNetEnumResourceW of no handle", WNetEnumResourceW((HANDLE)buffer.get(), count, buffer, size),
             ERROR_INVALID_HANDLE},
            {"WNetCloseEnum of no handle", WNetCloseEnum(NULL), ERROR_INVALID_HANDLE},
        };
        for (const ROW& row : rows) EXPECT_EQ(row.Answer, row.Expected) << row.Call;

        HANDLE top = NULL;
        // A global scope without a resource lists the providers themselves, so opening succeeds
        // with none loaded, unlike the container row above.
        ASSERT_EQ(WNetOpenEnumW(RESOURCE_GLOBALNET, 0, 0, NULL, &top), (DWORD)ERROR_SUCCESS);
        *count = 0xFFFFFFFF;
        *size = 512;
        // The count asks for as many entries as fit, but position 0 is already the end of an empty
        // list.
        EXPECT_EQ(WNetEnumResourceW(top, count, buffer, size), (DWORD)ERROR_NO_MORE_ITEMS);
        // Reaching the end does not close the handle, so this close still finds it.
        EXPECT_EQ(WNetCloseEnum(top), (DWORD)ERROR_SUCCESS);
    });
}
