// DllInstall as an installation calls it, on the library in a package folder: the driver
// service that holds the product gets its NetworkProvider key, with the library's place beside
// the driver. The released library leaves the provider order to the driver; a library of
// version 3.2 puts the service first once, however often it is installed. The uninstallation
// takes the service's item out with its comma unless another product still holds the service,
// and an order too long for the list the library keeps is left as it is.
#include <drvsup.h>
#include <machine_test.h>

#include <filesystem>

namespace {

constexpr char Product[] = "torv6-Test";
constexpr char16_t ProductName[] = u"torv6-Test";
constexpr char16_t OrderKey[] = u"System\\CurrentControlSet\\Control\\NetworkProvider\\Order";
const HRESULT RestartNeeded = HRESULT_FROM_WIN32(ERROR_SUCCESS_REBOOT_REQUIRED);

class ProviderInstallTest : public MachineTest {
protected:
    void PrepareRoot() override {
        RegisterDriverService(u"torv6", TORV6_IMAGE, 3);
        for (auto [from, to] : {std::pair<const char*, const char*>{NETRDR_LIBRARY, "/C/Package"},
                                {NETRDR_OLD_LIBRARY, "/C/Package/old"}}) {
            std::filesystem::create_directories(root_ + to);
            std::filesystem::copy_file(from, root_ + to + "/TorvNetRdr6.dll");
        }
    }
    void SetUp() override {
        MachineTest::SetUp();
        AsAdministrator([] { ASSERT_TRUE(DsSetProductGuidValue(u"torv6", Product)) << GetLastError(); });
    }

    void AsAdministrator(std::function<void()> Body) { RunAsProgram(AdministratorOptions(), std::move(Body)); }

    // DllInstall of the package's library (the older one when asked) for the product.
    HRESULT Install(BOOL Install, BOOL Older = FALSE, const char16_t* Product = ProductName) {
        HRESULT result = E_FAIL;
        AsAdministrator([&] {
            HMODULE module = LoadLibraryW(Older ? u"C:\\Package\\old\\TorvNetRdr6.dll" : u"C:\\Package\\TorvNetRdr6.dll");
            ASSERT_TRUE(module) << GetLastError();
            auto entry = (HRESULT(*)(BOOL, LPCWSTR))GetProcAddress(module, "DllInstall");
            ASSERT_TRUE(entry);
            result = entry(Install, Product);
            FreeLibrary(module);
        });
        return result;
    }

    std::u16string Order() {
        std::u16string order = u"(none)";
        AsAdministrator([&] {
            HKEY key;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, OrderKey, 0, KEY_QUERY_VALUE, &key)) return;
            WCHAR text[4096] = {};
            DWORD size = sizeof(text) - sizeof(WCHAR);
            if (RegQueryValueExW(key, u"ProviderOrder", NULL, NULL, (LPBYTE)text, &size) == ERROR_SUCCESS) order = text;
            RegCloseKey(key);
        });
        return order;
    }
    void SetOrder(const std::u16string& Order) {
        AsAdministrator([&] {
            HKEY key;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, OrderKey, 0, NULL, 0, KEY_SET_VALUE, NULL, &key, NULL), 0);
            ASSERT_EQ(RegSetValueExW(key, u"ProviderOrder", 0, REG_SZ, (const BYTE*)Order.c_str(),
                                     (DWORD)((Order.size() + 1) * sizeof(WCHAR))),
                      0);
            RegCloseKey(key);
        });
    }
    std::u16string ProviderValue(LPCWSTR Name) {
        std::u16string text = u"(none)";
        AsAdministrator([&] {
            HKEY key;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\torv6\\NetworkProvider", 0,
                              KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key)) {
                return;
            }
            WCHAR value[300] = {};
            DWORD size = sizeof(value) - sizeof(WCHAR);
            if (RegQueryValueExW(key, Name, NULL, NULL, (LPBYTE)value, &size) == ERROR_SUCCESS) text = value;
            RegCloseKey(key);
        });
        return text;
    }
};

}  // namespace

TEST_F(ProviderInstallTest, TheReleasedLibraryRegistersTheProviderAndLeavesTheOrderToTheDriver) {
    SetOrder(u"A,B");
    EXPECT_EQ(Install(TRUE), S_OK);
    EXPECT_EQ(Install(TRUE), S_OK);
    EXPECT_EQ(Order(), u"A,B");
    EXPECT_EQ(ProviderValue(u"DeviceName"), u"\\Device\\torv6Nr");
    EXPECT_EQ(ProviderValue(u"Name"), u"Virtual Network Shares Torv v6");
    EXPECT_EQ(ProviderValue(u"ProviderPath"), u"C:\\Windows\\System32\\TorvNetRdr6.dll");
}

TEST_F(ProviderInstallTest, AnOlderLibraryPutsTheServiceFirstOnce) {
    struct ROW {
        const char16_t* Before;
        const char16_t* After;
    } rows[] = {{u"A,B", u"torv6,A,B"}, {u"", u"torv6"}, {u"A, TORV6 ,B", u"A, TORV6 ,B"}, {u"torv6x", u"torv6,torv6x"}};
    for (const ROW& row : rows) {
        SetOrder(row.Before);
        BOOL added = std::u16string(row.Before) != row.After;
        EXPECT_EQ(Install(TRUE, TRUE), added ? RestartNeeded : S_OK) << std::u16string(row.Before).size();
        EXPECT_EQ(Install(TRUE, TRUE), S_OK) << std::u16string(row.Before).size();
        EXPECT_EQ(Order(), row.After);
    }
    EXPECT_EQ(ProviderValue(u"ProviderPath"), u"C:\\Windows\\System32\\TorvNetRdr6.dll");
}

TEST_F(ProviderInstallTest, TheUninstallationTakesTheItemWithItsComma) {
    struct ROW {
        const char16_t* Before;
        const char16_t* After;
    } rows[] = {{u"torv6,A,B", u"A,B"}, {u"A,torv6,B", u"A,B"}, {u"A,torv6", u"A"},       {u"torv6", u""},
                {u"A, torv6 ,B", u"A,B"}, {u"torv6x,A", u"torv6x,A"}, {u"A,torv6,B,torv6", u"A,B"}};
    for (const ROW& row : rows) {
        SetOrder(row.Before);
        EXPECT_EQ(Install(FALSE), S_OK);
        EXPECT_EQ(Order(), row.After);
    }
    EXPECT_EQ(ProviderValue(u"Name"), u"(none)") << "nothing was installed";
    // Another product on the service keeps the order as it is.
    AsAdministrator([] { ASSERT_TRUE(DsSetProductGuidValue(u"torv6", "torv6-Other")); });
    SetOrder(u"torv6,A");
    EXPECT_EQ(Install(FALSE), S_OK);
    EXPECT_EQ(Order(), u"torv6,A");
}

TEST_F(ProviderInstallTest, AnOrderTooLongForTheListIsLeftAsItIs) {
    // 2041 characters take the service and its comma and still fit 4096 bytes with the NUL.
    struct ROW {
        SIZE_T Length;
        HRESULT Result;
    } rows[] = {{2041, RestartNeeded}, {2042, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
                {2100, HRESULT_FROM_WIN32(ERROR_MORE_DATA)}};
    for (const ROW& row : rows) {
        std::u16string order(row.Length, u'p');
        SetOrder(order);
        EXPECT_EQ(Install(TRUE, TRUE), row.Result) << row.Length;
        EXPECT_EQ(Order(), row.Result == RestartNeeded ? u"torv6," + order : order) << row.Length;
    }
}

TEST_F(ProviderInstallTest, AProductNoServiceHoldsIsNotInstalled) {
    EXPECT_EQ(Install(TRUE, FALSE, u"torv6-Nobody"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(ProviderValue(u"Name"), u"(none)");
}
