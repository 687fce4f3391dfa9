// The registry through advapi32: the 32- and 64-bit views of a 64-bit machine, value queries
// and their errors, the predefined keys.
#include <machine_test.h>
#include <user_buffer.h>
#include <windows.h>

#include <string>

namespace {

// Runs registry calls as simulated programs on a machine built from Config, and checks the keys,
// values and error codes that come back. Test bodies reach that machine through RunAs or
// RunAsProgram, which set the process's bitness and account. The view tests work by markers: a
// DWORD is written under one name and view, then read under another, so the number found shows
// which key the name reached. The remaining tests walk a single key through creation, queries,
// deletion and reopening, where later expectations depend on earlier calls.
class RegistryTest : public MachineTest {
protected:
    // Reads Machine64 when called, so the answer is right only after the fixture's constructors
    // have run: a derived fixture sets the flag in its constructor body.
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.Is64Bit = Machine64;
        return config;
    }
    // Bodies capture locals by reference, and one call checks what an earlier one wrote, so the
    // tests rely on Body having finished when this returns. Administrator is set for both
    // bitnesses because the bodies create keys under HKEY_LOCAL_MACHINE.
    void RunAs(BOOLEAN Process32, std::function<void()> Body) {
        PLAT_PROCESS_OPTIONS options;
        options.Is32Bit = Process32;
        options.Administrator = TRUE;
        RunAsProgram(options, std::move(Body));
    }
    BOOLEAN Machine64 = TRUE;
};

class RegistryOn32BitMachineTest : public RegistryTest {
protected:
    // The base's initializer has already set TRUE by the time this body runs, so the assignment
    // here is the value Config sees.
    RegistryOn32BitMachineTest() { Machine64 = FALSE; }
};

// Writes Marker under HKLM\<Path> as the process would, with the view bits given.
void WriteMarker(LPCWSTR Path, REGSAM View, DWORD Marker) {
    HKEY key;
    // A View of 0 leaves the choice of view to the process's own bitness. ASSERT_EQ returns from
    // this helper alone, which therefore has to stay void; the calling test carries on to its own
    // checks.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, Path, 0, NULL, 0, KEY_WRITE | View, NULL, &key, NULL),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, UserString(u"Marker"), 0, REG_DWORD, (const BYTE*)&Marker, sizeof(Marker)), ERROR_SUCCESS);
    RegCloseKey(key);
}

// The marker at HKLM\<Path> as the 64-bit view has it, or 0.
DWORD ReadMarker64(LPCWSTR Path) {
    HKEY key;
    // Returning 0 for a key that cannot be opened works because the tests write nonzero markers,
    // so a missing key cannot pass for a match.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Path, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return 0;
    DWORD value = 0, size = sizeof(value);
    // The result is not checked: if the query delivers nothing, value is still 0 and the caller's
    // comparison fails.
    RegQueryValueExW(key, UserString(u"Marker"), NULL, NULL, (LPBYTE)&value, &size);
    RegCloseKey(key);
    return value;
}

TEST_F(RegistryTest, SoftwareHasTwoViewsAndEverythingElseOne) {
    struct CASE {
        const char* Name;
        BOOLEAN Process32;
        REGSAM View;
        LPCWSTR Written;
        LPCWSTR Lands;
    };
    // Lands is spelled as the 64-bit view names the key. The lower-case row shows that the
    // redirected name is matched without regard to case, the Wow6432Node row that a name already
    // in the node is not redirected a second time, and the SOFTWARE2 row that a whole path
    // component must match, not a prefix.
    const CASE cases[] = {
        {"32-bit process", TRUE, 0, u"SOFTWARE\\Vendor\\A", u"SOFTWARE\\Wow6432Node\\Vendor\\A"},
        {"32-bit process asking for the 64-bit view", TRUE, KEY_WOW64_64KEY, u"SOFTWARE\\Vendor\\B",
         u"SOFTWARE\\Vendor\\B"},
        {"32-bit process asking for the 32-bit view", TRUE, KEY_WOW64_32KEY, u"software\\Vendor\\C",
         u"SOFTWARE\\Wow6432Node\\Vendor\\C"},
        {"64-bit process", FALSE, 0, u"SOFTWARE\\Vendor\\D", u"SOFTWARE\\Vendor\\D"},
        {"64-bit process asking for the 32-bit view", FALSE, KEY_WOW64_32KEY, u"SOFTWARE\\Vendor\\E",
         u"SOFTWARE\\Wow6432Node\\Vendor\\E"},
        {"32-bit process naming the node itself", TRUE, 0, u"SOFTWARE\\Wow6432Node\\Vendor\\F",
         u"SOFTWARE\\Wow6432Node\\Vendor\\F"},
        {"32-bit process outside SOFTWARE", TRUE, 0, u"SYSTEM\\Vendor\\G", u"SYSTEM\\Vendor\\G"},
        {"a key named like SOFTWARE", TRUE, 0, u"SOFTWARE2\\H", u"SOFTWARE2\\H"},
    };
    DWORD marker = 100;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each row gets its own number, 101 for the first and 108 for the last, so a value left by
        // an earlier row cannot satisfy a later one.
        marker++;
        RunAs(c.Process32, [&] { WriteMarker(c.Written, c.View, marker); });
        RunAs(FALSE, [&] { EXPECT_EQ(ReadMarker64(c.Lands), marker); });
    }
}

// Subkeys named below an open key are in that key's view unless the call asks for another.
TEST_F(RegistryTest, NamesBelowAnOpenKeyStayInItsView) {
    // Both keys are written from a 64-bit process with their full names, so the setup does not
    // depend on the redirection under test. The marker tells the view: 32 in the node, 64 outside
    // it.
    RunAs(FALSE, [] {
        WriteMarker(u"SOFTWARE\\Wow6432Node\\Vendor\\Sub", KEY_WOW64_64KEY, 32);
        WriteMarker(u"SOFTWARE\\Vendor\\Sub", KEY_WOW64_64KEY, 64);
    });
    struct CASE {
        const char* Name;
        REGSAM ParentView;
        REGSAM ChildView;
        DWORD Marker;
    };
    // With no flags the 32-bit process lands in the node and reads 32. A parent opened with
    // KEY_WOW64_64KEY passes its view to a child opened with 0, giving 64, while KEY_WOW64_32KEY
    // on the child overrides the parent and gives 32 again.
    const CASE cases[] = {
        {"the process's own view", 0, 0, 32},
        {"the parent's 64-bit view", KEY_WOW64_64KEY, 0, 64},
        {"the child's 32-bit view below a 64-bit parent", KEY_WOW64_64KEY, KEY_WOW64_32KEY, 32},
    };
    RunAs(TRUE, [&] {
        for (const CASE& c : cases) {
            SCOPED_TRACE(c.Name);
            HKEY software, sub;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ | c.ParentView, &software),
                      ERROR_SUCCESS);
            ASSERT_EQ(RegOpenKeyExW(software, u"Vendor\\Sub", 0, KEY_READ | c.ChildView, &sub), ERROR_SUCCESS);
            DWORD value = 0, size = sizeof(value);
            EXPECT_EQ(RegQueryValueExW(sub, UserString(u"Marker"), NULL, NULL, (LPBYTE)&value, &size), ERROR_SUCCESS);
            EXPECT_EQ(value, c.Marker);
            RegCloseKey(sub);
            RegCloseKey(software);
        }
    });
}

TEST_F(RegistryOn32BitMachineTest, AThirtyTwoBitMachineHasOneView) {
    RunAs(TRUE, [] {
        // Written with the 32-bit flag and read with the 64-bit one, the same 9 must come back, so
        // both flags reach one key. The node must not exist afterwards either, as it would if the
        // write had been redirected.
        WriteMarker(u"SOFTWARE\\Vendor\\Only", KEY_WOW64_32KEY, 9);
        EXPECT_EQ(ReadMarker64(u"SOFTWARE\\Vendor\\Only"), 9u);
        HKEY key;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node", 0, KEY_READ, &key),
                  ERROR_FILE_NOT_FOUND);
    });
}

TEST_F(RegistryTest, QueriesReportSizesAndErrorsAsWindowsDoes) {
    RunAs(FALSE, [] {
        HKEY key;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\Values", 0, NULL, 0,
                                  KEY_READ | KEY_WRITE, NULL, &key, &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, (DWORD)REG_CREATED_NEW_KEY);
        // Nine characters and the terminator make sizeof(text) 20 bytes, the size the queries
        // below must report.
        const WCHAR text[] = u"some text";
        ASSERT_EQ(RegSetValueExW(key, UserString(u"Text"), 0, REG_SZ, (const BYTE*)text, sizeof(text)), ERROR_SUCCESS);

        DWORD type = 0, size = 0;
        // With no data buffer the query succeeds and reports type and size, even though size went
        // in as 0.
        EXPECT_EQ(RegQueryValueExW(key, UserString(u"Text"), NULL, &type, NULL, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, (DWORD)REG_SZ);
        EXPECT_EQ(size, sizeof(text));
        BYTE small[4];
        size = sizeof(small);
        // A buffer that is present but too short is an error, unlike the NULL one above: 4 bytes
        // are offered, and size comes back as the 20 needed.
        EXPECT_EQ(RegQueryValueExW(key, UserString(u"Text"), NULL, &type, small, &size), ERROR_MORE_DATA);
        EXPECT_EQ(size, sizeof(text));
        WCHAR read[32] = {};
        // The previous call overwrote size, so it must be set to the buffer's capacity again
        // before the next query.
        size = sizeof(read);
        EXPECT_EQ(RegQueryValueExW(key, UserString(u"Text"), NULL, &type, (LPBYTE)read, &size), ERROR_SUCCESS);
        EXPECT_EQ(std::u16string(read), u"some text");
        EXPECT_EQ(RegQueryValueExW(key, UserString(u"Missing"), NULL, &type, NULL, &size), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(RegDeleteValueW(key, UserString(u"Text")), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteValueW(key, UserString(u"Text")), ERROR_FILE_NOT_FOUND);
        RegCloseKey(key);

        // The key already exists, so the create call merely opens it and the disposition changes;
        // this depends on the first half of the test having created it.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\Values", 0, NULL, 0, KEY_READ, NULL, &key,
                                  &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, (DWORD)REG_OPENED_EXISTING_KEY);
        RegCloseKey(key);
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\NoSuchVendor", 0, KEY_READ, &key),
                  ERROR_FILE_NOT_FOUND);
        // Closing a predefined key reports success, although no call here opened it.
        EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    });
}

TEST_F(RegistryTest, TheCurrentUsersKeyIsTheUsersOwn) {
    PLAT_PROCESS_OPTIONS localSystem;
    localSystem.LocalSystem = TRUE;
    RunAsProgram(localSystem, [] {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Vendor", 0, NULL, 0, KEY_WRITE, NULL, &key, NULL),
                  ERROR_SUCCESS);
        DWORD one = 1;
        EXPECT_EQ(RegSetValueExW(key, UserString(u"Mine"), 0, REG_DWORD, (const BYTE*)&one, sizeof(one)), ERROR_SUCCESS);
        RegCloseKey(key);
        DWORD value = 0, size = sizeof(value);
        // The value was set in Software\Vendor, so asking the root of the user's key for it must
        // fail; a hit would mean the subkey had been confused with its root.
        EXPECT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, UserString(u"Mine"), NULL, NULL, (LPBYTE)&value, &size),
                  ERROR_FILE_NOT_FOUND);
        // The first handle was opened with KEY_WRITE, which does not include the right to query
        // values, so the key is opened again for reading.
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Vendor", 0, KEY_READ, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegQueryValueExW(key, UserString(u"Mine"), NULL, NULL, (LPBYTE)&value, &size), ERROR_SUCCESS);
        EXPECT_EQ(value, 1u);
        RegCloseKey(key);
        // S-1-5-18 is the well-known SID of LocalSystem, the account this body runs as, so the
        // same key must also be reachable by that name under HKEY_USERS.
        EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"S-1-5-18\\Software\\Vendor", 0, KEY_READ, &key), ERROR_SUCCESS);
        RegCloseKey(key);
    });
}

}  // namespace
