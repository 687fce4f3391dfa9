// GetVersionExW: the machine's configured version in either record, and nothing for a record
// of another size.
#include <user_buffer.h>

#include "k32test.h"

namespace {

// Pins GetVersionExW to a machine configured as 6.1 build 7601: the fixture supplies those numbers
// through Config, and the test body, run through RunAsUser, expects them back for both record
// sizes and a refusal for the others.
class Kernel32VersionTest : public Kernel32Test {
protected:
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.MajorVersion = 6;
        config.MinorVersion = 1;
        config.BuildNumber = 7601;
        return config;
    }
};

TEST_F(Kernel32VersionTest, TheMachinesVersionComesInEitherRecordOnly) {
    RunAsUser([] {
        UserBuffer<OSVERSIONINFOEXW> info;
        // The record is cleared on each pass, so what the larger size is checked for cannot be
        // left over from the smaller one.
        for (DWORD size : {(DWORD)sizeof(OSVERSIONINFOW), (DWORD)sizeof(OSVERSIONINFOEXW)}) {
            *info = {};
            info->dwOSVersionInfoSize = size;
            ASSERT_TRUE(GetVersionExW((LPOSVERSIONINFOW)(OSVERSIONINFOEXW*)info));
            EXPECT_EQ(info->dwMajorVersion, 6u);
            EXPECT_EQ(info->dwMinorVersion, 1u);
            EXPECT_EQ(info->dwBuildNumber, 7601u);
            EXPECT_EQ(info->dwPlatformId, 2u);  // VER_PLATFORM_WIN32_NT
        }
        EXPECT_EQ(info->wProductType, 1);  // a workstation
        // Zero, one byte short of the small record and four bytes past the large one: being large
        // enough is not accepted.
        for (DWORD size : {(DWORD)0, (DWORD)sizeof(OSVERSIONINFOW) - 1, (DWORD)sizeof(OSVERSIONINFOEXW) + 4}) {
            info->dwOSVersionInfoSize = size;
            EXPECT_FALSE(GetVersionExW((LPOSVERSIONINFOW)(OSVERSIONINFOEXW*)info));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        }
    });
}

}  // namespace
