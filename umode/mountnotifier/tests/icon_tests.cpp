// Drive icon overlays as Explorer and an administrator's program meet them: an installed icon
// gets a mapping, a private copy and overlay identifiers in both registry views; Explorer's
// overlay identifier of that mapping answers for the drive roots of storages whose icon
// record names it; a reinstallation or removal keeps the registry to one mapping per icon.
#include <drvsup.h>
#include <objbase.h>
#include <shlobj.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "notifier_test.h"
#include "registry_view.h"

namespace {

constexpr char16_t IconFile[] = u"C:\\icons\\drive.ico";

// These types are laid over exports looked up by name, so the compiler cannot check them against
// the library; a changed signature there has to be repeated here. Both DWORD functions return 0 on
// success and an error code otherwise.
typedef DWORD (*INSTALL_ICON)(LPCWSTR, LPCWSTR);
typedef DWORD (*UNINSTALL_ICON)(LPCWSTR);
typedef BOOL (*ICON_INSTALLED)(LPCWSTR);
typedef BOOL (*SET_ICON)(StorageId, LPCWSTR);
typedef BOOL (*RESET_ICON)(StorageId);
typedef HRESULT (*GET_CLASS_OBJECT)(REFCLSID, REFIID, LPVOID*);

// Gives each test an icon file, an empty mappings key and the three icon exports. Tests needing
// further exports look them up themselves.
class IconOverlayTest : public MountNotifierTest {
protected:
    void SetUp() override {
        MountNotifierTest::SetUp();
        std::filesystem::create_directories(root_ + "/C/icons");
        // The installation test compares the private copy with exactly this text.
        std::ofstream(root_ + "/C/icons/drive.ico") << "an icon's bytes";
        // DllInstall makes the mappings key; these tests install icons on their own.
        InHost([] {
            HKEY key;
            ASSERT_TRUE(DsCreateServiceParameterKey(u"torv6", u"DriveIconMappings", &key)) << GetLastError();
            RegCloseKey(key);
        });
        install_ = HostExport<INSTALL_ICON>("InstallIcon");
        uninstall_ = HostExport<UNINSTALL_ICON>("UninstallIcon");
        installed_ = HostExport<ICON_INSTALLED>("IconInstalled");
        // A fatal failure in SetUp keeps the test body from running, so the tests call these
        // pointers without checking them.
        ASSERT_TRUE(install_ && uninstall_ && installed_);
    }

    // The subkey of the mappings key and a value of it.
    static std::u16string Mapping(const std::u16string& SubKey, LPCWSTR Value) {
        return RegistryText(HKEY_LOCAL_MACHINE, TEST_SERVICE_PARAMETERS u"\\DriveIconMappings\\" + SubKey, Value);
    }
    // A file that cannot be opened reads as an empty string, so a comparison with the expected
    // bytes fails instead of stopping the test.
    static std::string HostFile(const std::string& Path) {
        std::ifstream file(Path);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
    // Drops the drive prefix and turns the separators round: "C:\icons\drive.ico" becomes root_ +
    // "/C/icons/drive.ico". It holds only for ASCII paths on drive C.
    std::string HostPath(const std::u16string& WindowsPath) {
        std::string path = root_ + "/C";
        for (char16_t c : WindowsPath.substr(2)) path += c == u'\\' ? '/' : (char)c;
        return path;
    }

    INSTALL_ICON install_ = nullptr;
    UNINSTALL_ICON uninstall_ = nullptr;
    ICON_INSTALLED installed_ = nullptr;
};

// Sets up one storage that names the icon, one without a record and one with a malformed record,
// then goes the way Explorer does: class id from the registry, class factory, identifier, and
// questions about paths.
TEST_F(IconOverlayTest, OverlayIdentifierAnswersForTheDriveRootsOfStoragesNamingItsIcon) {
    StorageId marked = 0, plain = 0, malformed = 0;
    AsMounter([&] {
        marked = CreateStorage({u"R:"});
        plain = CreateStorage({u"S:"});
        malformed = CreateStorage({u"T:"});
        // The icon id "Disk" with two bytes more than a record of its text has.
        BYTE record[] = {8, 0, 0, 0, 10, 0, 0, 0, 'D', 0, 'i', 0, 's', 0, 'k', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        PBYTE copy = (PBYTE)HeapAlloc(GetProcessHeap(), 0, sizeof(record));
        memcpy(copy, record, sizeof(record));
        // The raw record is stored directly, because SetIcon takes only an icon id and could not
        // be given these bytes.
        ASSERT_TRUE(StorLibSetStorageIcon(malformed, copy, sizeof(record))) << GetLastError();
        HeapFree(GetProcessHeap(), 0, copy);
    });
    auto setIcon = HostExport<SET_ICON>("SetIcon");
    auto resetIcon = HostExport<RESET_ICON>("ResetIcon");
    auto getClassObject = HostExport<GET_CLASS_OBJECT>("DllGetClassObject");
    InHost([&] {
        ASSERT_EQ(install_(IconFile, u"Disk"), 0u);
        // The case differs from the installed "Disk" on purpose: the S_OK rows below hold only if
        // icon ids are compared without regard to case.
        ASSERT_TRUE(setIcon(marked, u"dISK")) << GetLastError();
        CLSID clsid;
        // Each installation makes a new class id, so the test has to read it back from the
        // mapping.
        ASSERT_EQ(CLSIDFromString(Mapping(u"0", u"CLSID").c_str(), &clsid), S_OK);
        IClassFactory* factory = NULL;
        ASSERT_EQ(getClassObject(clsid, IID_IClassFactory, (LPVOID*)&factory), S_OK);
        // Any non-null pointer serves as the outer object, since the factory refuses aggregation
        // before using it. The refusal also leaves overlay NULL.
        IUnknown* outer = factory;
        IShellIconOverlayIdentifier* overlay = NULL;
        EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, (LPVOID*)&overlay), CLASS_E_NOAGGREGATION);
        ASSERT_EQ(factory->CreateInstance(NULL, IID_IShellIconOverlayIdentifier, (LPVOID*)&overlay), S_OK);
        // The identifier copied its mapping when it was created and does not need the factory any
        // longer.
        factory->Release();

        // Only a bare drive root in the form "R:\" can be a member, in either case of the letter;
        // a folder below it or a missing backslash is not. Drives without a usable record, and a
        // character that is no drive letter, give S_FALSE and not an error.
        struct CASE {
            const char16_t* Path;
            HRESULT Member;
        } cases[] = {
            {u"R:\\", S_OK},          {u"r:\\", S_OK},        {u"D:\\", S_OK},  // the storage's other letter
            {u"R:\\folder", S_FALSE}, {u"R:", S_FALSE},       {u"S:\\", S_FALSE},
            {u"T:\\", S_FALSE},       {u"C:\\", S_FALSE},     {u"Q:\\", S_FALSE},
            {u"1:\\", S_FALSE},
        };
        for (const CASE& row : cases) {
            EXPECT_EQ(overlay->IsMemberOf(row.Path, 0), row.Member) << "row " << (&row - cases);
        }

        WCHAR file[MAX_PATH];
        // Starting at -1 makes the later check for 0 prove that the call wrote the index.
        int index = -1;
        DWORD flags = 0;
        ASSERT_EQ(overlay->GetOverlayInfo(file, MAX_PATH, &index, &flags), S_OK);
        // Explorer is given the private copy's path, not the path the icon was installed from.
        EXPECT_EQ(std::u16string(file), Mapping(u"0", u"TmpIconPath"));
        EXPECT_EQ(index, 0);
        EXPECT_EQ(flags, (DWORD)(ISIOI_ICONFILE | ISIOI_ICONINDEX));
        // Six characters leave room for five and the NUL, so a longer path is cut and the call
        // still succeeds. Without the NUL, building the string from the buffer would read past its
        // end.
        WCHAR cut[6];
        ASSERT_EQ(overlay->GetOverlayInfo(cut, 6, &index, &flags), S_OK);
        EXPECT_EQ(std::u16string(cut), std::u16string(file).substr(0, 5));
        int priority = 0;
        EXPECT_EQ(overlay->GetPriority(&priority), S_OK);
        EXPECT_EQ(priority, 1);

        // A record cleared, or naming an icon that has no mapping, shows no overlay.
        ASSERT_TRUE(resetIcon(marked)) << GetLastError();
        // The same identifier object now answers differently, because it copied only the icon id
        // and looks at the storage's record at each question.
        EXPECT_EQ(overlay->IsMemberOf(u"R:\\", 0), S_FALSE);
        ASSERT_TRUE(setIcon(marked, u"Other")) << GetLastError();
        EXPECT_EQ(overlay->IsMemberOf(u"R:\\", 0), S_FALSE);
        overlay->Release();

        // The object map's own class is never served.
        const CLSID own = {0x23B0511C, 0xA88D, 0x420E, {0x94, 0xB5, 0xE3, 0xE7, 0x62, 0x2F, 0x89, 0x5A}};
        EXPECT_EQ(getClassObject(own, IID_IClassFactory, (LPVOID*)&factory), E_FAIL);
    });
}

// Installs the same icon twice under ids that differ only in case, then removes it under a third
// spelling. The second installation has to take over subkey 0 with a new class id and a new copy,
// and the removal has to clear both views.
TEST_F(IconOverlayTest, InstallationKeepsOneMappingPerIconWithItsCopyAndIdentifiersInBothViews) {
    InHost([&] {
        ASSERT_EQ(install_(IconFile, u"Disk"), 0u);
        std::u16string firstClsid = Mapping(u"0", u"CLSID"), firstCopy = Mapping(u"0", u"TmpIconPath");
        ASSERT_EQ(install_(IconFile, u"disk"), 0u);
        std::u16string clsid = Mapping(u"0", u"CLSID"), copy = Mapping(u"0", u"TmpIconPath");
        EXPECT_NE(clsid, firstClsid);
        EXPECT_EQ(Mapping(u"1", u"CLSID"), u"<none>");
        // The replaced mapping's copy must go as well, or each reinstallation would leave a file
        // behind.
        EXPECT_FALSE(std::filesystem::exists(HostPath(firstCopy)));
        EXPECT_EQ(HostFile(HostPath(copy)), "an icon's bytes");
        EXPECT_EQ(Mapping(u"0", u"IconPath"), IconFile);
        EXPECT_EQ(Mapping(u"0", u"IconId"), u"disk");
        EXPECT_TRUE(installed_(u"DISK"));

        // Identifiers count from 1 in table order while the mapping subkeys start at 0, so subkey
        // 0 belongs to identifier 1.
        const std::u16string identifier = TEST_OVERLAY_IDENTIFIERS u"1QuillonIconOverlay-torv6";
        struct VIEW {
            REGSAM View;
            const char16_t* Server;
        } views[] = {{KEY_WOW64_64KEY, u"C:\\Windows\\System32\\torvMntNtf6.dll"},
                     {KEY_WOW64_32KEY, u"C:\\Windows\\SysWOW64\\torvMntNtf6.dll"}};
        for (const VIEW& view : views) {
            EXPECT_EQ(RegistryText(HKEY_LOCAL_MACHINE, identifier, NULL, view.View), clsid);
            EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid, NULL, view.View),
                      u"1QuillonIconOverlay-torv6");
            EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid + u"\\InProcServer32", NULL, view.View),
                      view.Server);
        }

        ASSERT_EQ(uninstall_(u"DISK"), 0u);
        EXPECT_FALSE(installed_(u"disk"));
        EXPECT_FALSE(std::filesystem::exists(HostPath(copy)));
        for (const VIEW& view : views) {
            EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, identifier, view.View));
            // The class key goes together with its identifier, because the removal follows the
            // class id stored in the identifier.
            EXPECT_FALSE(RegistryKeyExists(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid, view.View));
        }
    });
}

// After "first" is removed, only subkey 1 is left. A new number taken from the count of mappings,
// 1, would overwrite "second"; the new mapping has to land in subkey 2.
TEST_F(IconOverlayTest, AMappingInstalledAfterARemovalTakesAFreeNumber) {
    InHost([&] {
        ASSERT_EQ(install_(IconFile, u"first"), 0u);
        ASSERT_EQ(install_(IconFile, u"second"), 0u);
        ASSERT_EQ(uninstall_(u"first"), 0u);
        // Removing an icon that has no mapping still writes the identifiers of those left.
        ASSERT_EQ(uninstall_(u"none"), 0u);
        // The identifier's number is the position in the table and not the subkey's name: "second"
        // is now the first mapping, so identifier 1 carries the class id of subkey 1.
        EXPECT_EQ(RegistryText(HKEY_LOCAL_MACHINE, TEST_OVERLAY_IDENTIFIERS u"1QuillonIconOverlay-torv6", NULL),
                  Mapping(u"1", u"CLSID"));
        ASSERT_EQ(install_(IconFile, u"third"), 0u);
        EXPECT_EQ(Mapping(u"1", u"IconId"), u"second");
        EXPECT_EQ(Mapping(u"2", u"IconId"), u"third");
        EXPECT_TRUE(installed_(u"second"));
        EXPECT_TRUE(installed_(u"third"));
        EXPECT_EQ(RegistryText(HKEY_LOCAL_MACHINE, TEST_OVERLAY_IDENTIFIERS u"2QuillonIconOverlay-torv6", NULL),
                  Mapping(u"2", u"CLSID"));
        ASSERT_EQ(uninstall_(u"second"), 0u);
        ASSERT_EQ(uninstall_(u"third"), 0u);
    });
}

// Four readers keep asking for the class object of "kept" while another icon is installed and
// removed 20 times. A lookup that met a half-loaded table would fail a reader's assertion.
TEST_F(IconOverlayTest, ClassObjectsOfAnInstalledIconAreServedWhileOtherIconsComeAndGo) {
    auto getClassObject = HostExport<GET_CLASS_OBJECT>("DllGetClassObject");
    CLSID clsid;
    InHost([&] {
        ASSERT_EQ(install_(IconFile, u"kept"), 0u);
        ASSERT_EQ(CLSIDFromString(Mapping(u"0", u"CLSID").c_str(), &clsid), S_OK);
    });
    std::atomic<BOOL> done{FALSE};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; i++) {
        readers.emplace_back([&] {
            InHost([&] {
                // The do loop gives each reader at least one lookup, even if the installations are
                // over before its thread starts.
                do {
                    IClassFactory* factory = NULL;
                    ASSERT_EQ(getClassObject(clsid, IID_IClassFactory, (LPVOID*)&factory), S_OK);
                    factory->Release();
                } while (!done);
            });
        });
    }
    // Each installation and removal reloads the table the readers look the class up in.
    InHost([&] {
        for (int round = 0; round < 20; round++) {
            EXPECT_EQ(install_(IconFile, u"passing"), 0u);
            EXPECT_EQ(uninstall_(u"passing"), 0u);
        }
    });
    // The flag must be set before the joins, since the readers loop until they see it.
    done = TRUE;
    for (std::thread& reader : readers) reader.join();
    // "kept" may go only after the last reader has ended, because a lookup after its removal would
    // fail.
    InHost([&] { EXPECT_EQ(uninstall_(u"kept"), 0u); });
}

// Both calls made from the ordinary user's program must return the same error code. The last check
// runs in the host again and shows that the refused installation left no mapping.
TEST_F(IconOverlayTest, OnlyAdministratorsInstallAndRemoveIcons) {
    PLAT_PROCESS_OPTIONS user;
    user.LogonId = HostSession;
    user.Is32Bit = FALSE;
    RunAsProgram(user, [&] {
        EXPECT_EQ(install_(IconFile, u"Disk"), 0x80070522u);
        EXPECT_EQ(uninstall_(u"Disk"), 0x80070522u);
    });
    InHost([&] { EXPECT_FALSE(installed_(u"Disk")); });
}

}  // namespace
