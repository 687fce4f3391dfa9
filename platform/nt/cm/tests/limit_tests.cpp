// Windows' limits on keys and values, as kernel code, a program's Nt calls and its Win32 calls
// meet them, and the hive that holds what was accepted loading again at the next boot.
#include <windows.h>

#include "cm_test.h"

namespace {

// SOFTWARE is level 1 of its hive: Deep and 510 keys below it reach level 512, the deepest.
constexpr ULONG DeepestLevels = 512;

// Tries names and depths at a limit and one step past it, through kernel calls, a program's Nt
// calls and its Win32 calls. PrepareRoot builds the long chain of keys that the depth rows start
// from, and Chain spells the path to a given level of it. NtRow and Win32Row carry out one table
// row each, creating the key and, where the row names one, setting a value. A reboot then shows
// which keys and values the hive kept.
std::u16string Chain(ULONG Levels) {
    std::u16string path = u"SOFTWARE\\Deep";
    // SOFTWARE and Deep are levels 1 and 2, so the steps start at 3: Chain(4) is
    // SOFTWARE\Deep\k\k.
    for (ULONG level = 3; level <= Levels; level++) path += u"\\k";
    return path;
}

class CmLimitTest : public MachineTest {
protected:
    void PrepareRoot() override {
        HANDLE parent;
        ASSERT_EQ(CmTestCreateKey(u"\\Registry\\Machine\\SOFTWARE\\Deep", &parent), STATUS_SUCCESS);
        // Stops at level 511, which leaves the deepest level for the test to create. Creation
        // makes one component at a time, so each key is made relative to the one before, whose
        // handle is closed as soon as its child is open.
        for (ULONG level = 3; level < DeepestLevels; level++) {
            HANDLE key;
            ASSERT_EQ(CmTestCreateKey(u"k", &key, NULL, parent), STATUS_SUCCESS) << "level " << level;
            ZwClose(parent);
            parent = key;
        }
        ZwClose(parent);
    }
};

enum CM_CALLER { KernelZw, ProgramNt, ProgramWin32 };

// One row is run by three callers in turn, so the second and third meet a key that may already
// exist. A row's expected result has to hold for both a create and an open.
struct LIMIT_CASE {
    const char* What;
    std::u16string Parent;  // below HKLM
    std::u16string KeyName;
    std::u16string ValueName;  // set on the new key when not empty
    NTSTATUS Status;
    LONG Error;  // what the Win32 calls answer
};

// Serves both the kernel and the program caller, since the services take the mode from the calling
// thread. The status is that of the first step that fails.
NTSTATUS NtRow(const LIMIT_CASE& Row) {
    UserBuffer<WCHAR> path = UserString(u"\\Registry\\Machine\\" + Row.Parent + u"\\" + Row.KeyName);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    HANDLE key;
    NTSTATUS status = NtCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, NULL);
    if (!NT_SUCCESS(status) || Row.ValueName.empty()) {
        // A row without a value name ends here, and a key that was opened still has to be closed.
        if (NT_SUCCESS(status)) NtClose(key);
        return status;
    }
    UserBuffer<WCHAR> text = UserString(Row.ValueName);
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, text);
    ULONG data = 7;
    status = NtSetValueKey(key, &valueName, 0, REG_DWORD, &data, sizeof(data));
    NtClose(key);
    return status;
}

// The same steps as NtRow through the Win32 calls, which take the path relative to
// HKEY_LOCAL_MACHINE and answer with an error code instead of a status.
LONG Win32Row(const LIMIT_CASE& Row) {
    HKEY key;
    UserBuffer<WCHAR> path = UserString(Row.Parent + u"\\" + Row.KeyName);
    LONG error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL);
    if (error != ERROR_SUCCESS || Row.ValueName.empty()) {
        if (error == ERROR_SUCCESS) RegCloseKey(key);
        return error;
    }
    DWORD data = 7;
    UserBuffer<WCHAR> valueName = UserString(Row.ValueName);
    error = RegSetValueExW(key, valueName, 0, REG_DWORD, (const BYTE*)&data, sizeof(data));
    RegCloseKey(key);
    return error;
}

TEST_F(CmLimitTest, NamesAndDepthBeyondWindowsLimitsAreRefusedByEveryCaller) {
    // The order of rows matters: the level 513 row needs the key "Last" that the level 512 row
    // creates. Without it the parent would be missing and the call would fail for that reason
    // instead of the depth.
    const LIMIT_CASE cases[] = {
        {"a key name of 255 characters", u"SOFTWARE", std::u16string(255, u'n'), {}, STATUS_SUCCESS, ERROR_SUCCESS},
        {"a key name of 256 characters", u"SOFTWARE", std::u16string(256, u'n'), {}, STATUS_INVALID_PARAMETER,
         ERROR_INVALID_PARAMETER},
        {"a key at level 512", Chain(DeepestLevels - 1), u"Last", {}, STATUS_SUCCESS, ERROR_SUCCESS},
        {"a key at level 513", Chain(DeepestLevels - 1) + u"\\Last", u"TooDeep", {}, STATUS_INVALID_PARAMETER,
         ERROR_INVALID_PARAMETER},
        {"a value name of 16383 characters", u"SOFTWARE", u"Values", std::u16string(16383, u'v'), STATUS_SUCCESS,
         ERROR_SUCCESS},
        {"a value name of 16384 characters", u"SOFTWARE", u"Values", std::u16string(16384, u'v'),
         STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    };
    PLAT_PROCESS_OPTIONS administrator;
    administrator.Administrator = TRUE;
    for (const LIMIT_CASE& row : cases) {
        SCOPED_TRACE(row.What);
        for (CM_CALLER caller : {KernelZw, ProgramNt, ProgramWin32}) {
            if (caller == KernelZw) {
                // Lasts until the end of this block, so the program callers after it do not run
                // under it.
                KI_KERNEL_MODE_CALL kernel;
                EXPECT_EQ(NtRow(row), row.Status) << "through the Zw services";
                continue;
            }
            RunAsProgram(administrator, [&] {
                if (caller == ProgramNt) EXPECT_EQ(NtRow(row), row.Status) << "through the Nt services";
                else EXPECT_EQ(Win32Row(row), row.Error) << "through the Reg calls";
            });
        }
    }

    // What was accepted comes back after a reboot, and nothing that was refused.
    Reboot();
    // The key beyond the depth limit must be absent after loading, which is a different status
    // from the one its creation got.
    const struct {
        std::u16string Path;
        NTSTATUS Status;
    } kept[] = {
        {u"SOFTWARE\\" + std::u16string(255, u'n'), STATUS_SUCCESS},
        {Chain(DeepestLevels - 1) + u"\\Last", STATUS_SUCCESS},
        {Chain(DeepestLevels - 1) + u"\\Last\\TooDeep", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const auto& k : kept) {
        HANDLE key;
        EXPECT_EQ(CmTestOpenKey(u"\\Registry\\Machine\\" + k.Path, &key), k.Status);
        if (k.Status == STATUS_SUCCESS) ZwClose(key);
    }
    HANDLE values;
    ASSERT_EQ(CmTestOpenKey(u"\\Registry\\Machine\\SOFTWARE\\Values", &values), STATUS_SUCCESS);
    std::u16string longest(16383, u'v');
    EXPECT_EQ(CmTestQueryDword(values, longest.c_str()), 7u);
    UCHAR buffer[64];
    ULONG length;
    // Index 1 is past the end, so the key holds a single value: the longer name was refused
    // without leaving anything behind.
    EXPECT_EQ(ZwEnumerateValueKey(values, 1, KeyValueBasicInformation, buffer, sizeof(buffer), &length),
              STATUS_NO_MORE_ENTRIES);
    ZwClose(values);
}

}  // namespace
