// The library's COM registration as an administrator's program runs it: the handler under
// every file's and folder's context menu handlers and its class with this module as its
// apartment-threaded server; a registration again replaces the class key; an unregistration
// removes what the registration wrote and leaves the parents and other handlers.
#include "ctxmenu_test.h"
#include "registry_view.h"

namespace {

typedef HRESULT (*REGISTRATION)();

// The same GUID as CLSID_SkarvelDriveCtxMenuExt in the test's header, written as registry text.
// ClassKey, ClassText and that constant must change together.
constexpr char16_t ClassKey[] = u"CLSID\\{44C16A17-EC72-4AD9-A32E-9D6F0FB64087}";
constexpr char16_t ClassText[] = u"{44C16A17-EC72-4AD9-A32E-9D6F0FB64087}";
const std::u16string Handlers[] = {u"*\\ShellEx\\ContextMenuHandlers", u"Directory\\ShellEx\\ContextMenuHandlers"};

TEST_F(ContextMenuTest, RegistrationWritesTheHandlersAndTheClassAndUnregistrationTakesThemAway) {
    PLAT_PROCESS_OPTIONS administrator = AdministratorOptions();
    // A 64-bit library loads only into a 64-bit process, and a 32-bit one would also see a
    // redirected view of the CLSID keys.
    administrator.Is32Bit = FALSE;
    RunAsProgram(administrator, [&] {
        HMODULE library = LoadLibraryW(LibraryPath);
        ASSERT_TRUE(library);
        auto registerServer = (REGISTRATION)GetProcAddress(library, "DllRegisterServer");
        auto unregisterServer = (REGISTRATION)GetProcAddress(library, "DllUnregisterServer");
        ASSERT_TRUE(registerServer && unregisterServer);
        HKEY key;
        // A neighbour that the library did not write. Creating it also creates its missing parent
        // keys, and it must still be there after the unregistration.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (Handlers[0] + u"\\Other").c_str(), 0, NULL, 0, KEY_WRITE, NULL,
                                  &key, NULL),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        ASSERT_EQ(registerServer(), S_OK);
        // Planted inside the class key between two registrations: it survives if the second one
        // only overwrites values, and disappears if the key is replaced as a whole.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (std::u16string(ClassKey) + u"\\Stale").c_str(), 0, NULL, 0,
                                  KEY_WRITE, NULL, &key, NULL),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        ASSERT_EQ(registerServer(), S_OK);
        for (const std::u16string& handlers : Handlers) {
            // A null value name reads the key's default value, which for a context menu handler
            // holds the class id as text.
            EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, handlers + u"\\SkarvelDriveCtxMenuExt", NULL), ClassText);
        }
        EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, ClassKey, NULL), u"SkarvelDriveCtxMenuExt Class");
        std::u16string server = std::u16string(ClassKey) + u"\\InprocServer32";
        // COM loads the server from this path, so it must be the full path of the module that
        // registered itself.
        EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, server, NULL), LibraryPath);
        EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, server, u"ThreadingModel"), u"Apartment");
        EXPECT_FALSE(RegistryKeyExists(HKEY_CLASSES_ROOT, std::u16string(ClassKey) + u"\\Stale"));

        EXPECT_EQ(unregisterServer(), S_OK);
        // With nothing left to delete, the missing keys must not turn into an error, so that an
        // uninstall can be repeated.
        EXPECT_EQ(unregisterServer(), S_OK) << "what is gone counts as removed";
        for (const std::u16string& handlers : Handlers) {
            EXPECT_FALSE(RegistryKeyExists(HKEY_CLASSES_ROOT, handlers + u"\\SkarvelDriveCtxMenuExt"));
            // The parent stays for both entries, even under Directory, where the test planted no
            // other handler.
            EXPECT_TRUE(RegistryKeyExists(HKEY_CLASSES_ROOT, handlers));
        }
        EXPECT_TRUE(RegistryKeyExists(HKEY_CLASSES_ROOT, Handlers[0] + u"\\Other"));
        EXPECT_FALSE(RegistryKeyExists(HKEY_CLASSES_ROOT, ClassKey));
        FreeLibrary(library);
    });
}

}  // namespace
