// GetComputerNameW: the name the registry gives the computer, or the machine's own name when
// it gives none, and the size a short buffer needs.
#include <winternl.h>

#include "k32test.h"

namespace {

constexpr const char16_t* ComputerNameKey = u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";

}  // namespace

TEST_F(Kernel32Test, TheComputersNameComesFromTheRegistryOrIsTheMachines) {
    auto expectName = [this](const std::u16string& Expected) {
        RunAsProgram({}, [&] {
            UserBuffer<WCHAR> name(MAX_COMPUTERNAME_LENGTH + 1);
            UserBuffer<DWORD> size;
            *size = MAX_COMPUTERNAME_LENGTH + 1;
            ASSERT_TRUE(GetComputerNameW(name, size)) << GetLastError();
            EXPECT_EQ(std::u16string(name.get()), Expected);
            EXPECT_EQ(*size, Expected.size());
            // A buffer one character short learns the size with the NUL.
            *size = (DWORD)Expected.size();
            EXPECT_FALSE(GetComputerNameW(name, size));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_BUFFER_OVERFLOW);
            EXPECT_EQ(*size, Expected.size() + 1);
        });
    };
    expectName(u"NTMACHINE");
    PLAT_PROCESS_OPTIONS administrator;
    administrator.Administrator = TRUE;
    RunAsProgram(administrator, [] {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ComputerNameKey, 0, NULL, 0, KEY_SET_VALUE, NULL, &key, NULL),
                  ERROR_SUCCESS);
        const char16_t name[] = u"BUILDHOST";
        ASSERT_EQ(RegSetValueExW(key, u"ComputerName", 0, REG_SZ, (const BYTE*)name, sizeof(name)), ERROR_SUCCESS);
        RegCloseKey(key);
    });
    expectName(u"BUILDHOST");
}
