// The token, WOW64, version and text helpers as the libraries call them.
#include <drvsup.h>
#include <machine_test.h>

#include <filesystem>

namespace {

// Exercises the DrvSupLib helpers from inside programs that RunAsProgram starts on the fixture's
// machine, so tokens, bitness and last errors belong to the program under test. Process options
// choose the administrator and 32-bit variants, while a Config override chooses the machine. Files
// a program is to see are put under root_ first, where root_/C serves as its C: drive. Failure
// checks pair the returned FALSE with the last error, because callers depend on both.
class DsSupportTest : public MachineTest {};

TEST_F(DsSupportTest, AdministratorsAreToldApartAndTurnOnTheLoadDriverPrivilege) {
    for (BOOLEAN administrator : {TRUE, FALSE}) {
        PLAT_PROCESS_OPTIONS options;
        options.Administrator = administrator;
        RunAsProgram(options, [&] {
            // Seeds a wrong last error, so the ERROR_SUCCESS check below shows that the helper
            // sets it itself. That matters for the FALSE answer, which then reads as "not an
            // administrator" and not as a failed query.
            SetLastError(ERROR_INVALID_FUNCTION);
            EXPECT_EQ(DsIsAdministrator(), (BOOL)administrator);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
            EXPECT_EQ(DsEnableLoadDriverPrivilege(), (BOOL)administrator);
            // AdjustTokenPrivileges returns TRUE even when the token lacks the privilege and tells
            // of it only through ERROR_NOT_ALL_ASSIGNED. The helper has to turn that into FALSE
            // and leave the code for its caller.
            if (!administrator) {
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ALL_ASSIGNED);
            }
            HANDLE token;
            ASSERT_TRUE(DsOpenToken(TOKEN_QUERY, &token));
            // TOKEN_QUERY is enough here: the check only reads the token and adjusts nothing.
            EXPECT_EQ(DsHasPrivilege(token, SE_LOAD_DRIVER_NAME), (BOOL)administrator);
            EXPECT_TRUE(DsHasPrivilege(token, SE_SHUTDOWN_NAME));
            EXPECT_TRUE(DsEnableShutdownPrivilege());  // already on
            CloseHandle(token);
        });
    }
}

class DsWow64Test : public MachineTest, public ::testing::WithParamInterface<BOOLEAN> {
protected:
    // The test parameter is the machine's bitness; the process's bitness is varied inside the
    // test, which gives four combinations.
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.Is64Bit = GetParam();
        return config;
    }
};

// Nothing is redirected on this machine: a 32-bit process on 64-bit Windows is under WOW64,
// but there is nothing to turn off, and the revert of "nothing" does nothing.
TEST_P(DsWow64Test, RedirectionHasNothingToTurnOff) {
    for (BOOLEAN is32Bit : {TRUE, FALSE}) {
        PLAT_PROCESS_OPTIONS options;
        options.Is32Bit = is32Bit;
        RunAsProgram(options, [&] {
            // Only a 32-bit process on a 64-bit machine gives TRUE; the other three combinations
            // give FALSE.
            EXPECT_EQ(DsIsWow64Process(), (BOOL)(GetParam() && is32Bit));
            PVOID old = DsDisableWow64FsRedirection();
            // The LONG_PTR cast widens -1 to pointer size, so the marker has all bits set in a
            // 64-bit build too.
            EXPECT_EQ(old, (PVOID)(LONG_PTR)-1);
            DsRevertWow64FsRedirection(old);
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, DsWow64Test, ::testing::Values(TRUE, FALSE));

TEST_F(DsSupportTest, FileVersionsCompareHighHalfFirst) {
    // The images must be in place before the program starts using them: root_/C/Images/older.dll
    // is what it opens as C:\Images\older.dll.
    std::filesystem::create_directories(root_ + "/C/Images");
    std::filesystem::copy_file(OLDER_IMAGE, root_ + "/C/Images/older.dll");
    std::filesystem::copy_file(NEWER_IMAGE, root_ + "/C/Images/newer.sys");
    RunAsProgram({}, [] {
        DWORD ms = 0, ls = 0;
        ASSERT_TRUE(DsGetFileVersion(u"C:\\Images\\older.dll", &ms, &ls));
        // Two 16-bit parts are packed in each DWORD, the more significant one on top: 0x00010009
        // is 1.9 and 0xFFFF0007 is 65535.7.
        EXPECT_EQ(ms, 0x00010009u);
        EXPECT_EQ(ls, 0xFFFF0007u);
        // 1.9.65535.7 against 1.10.0.0: the high half decides, though the low half is larger.
        INT result = 2;
        // The result starts at 2, which is no valid answer, so a helper that returned TRUE without
        // storing anything would fail the next check.
        ASSERT_TRUE(DsCompareFileVersions(u"C:\\Images\\older.dll", u"C:\\Images\\newer.sys", &result));
        EXPECT_EQ(result, -1);
        ASSERT_TRUE(DsCompareFileVersions(u"C:\\Images\\newer.sys", u"C:\\Images\\older.dll", &result));
        EXPECT_EQ(result, 1);
        ASSERT_TRUE(DsCompareFileVersions(u"C:\\Images\\older.dll", u"C:\\Images\\older.dll", &result));
        EXPECT_EQ(result, 0);
        // The first file is readable and the second is missing, so the failure has to come through
        // from the second lookup with its own error code.
        EXPECT_FALSE(DsCompareFileVersions(u"C:\\Images\\older.dll", u"C:\\Images\\missing.dll", &result));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    });
}

TEST_F(DsSupportTest, GuidsTokensAndPatterns) {
    RunAsProgram({}, [] {
        GUID guid;
        // Upper and lower case hex digits are mixed on purpose; both must parse.
        EXPECT_TRUE(DsStringToGuid(u"{4A17BF37-88c4-4570-A220-04D0DDA70550}", &guid));
        EXPECT_EQ(guid.Data1, 0x4A17BF37u);
        EXPECT_EQ(guid.Data3, 0x4570);
        EXPECT_EQ(guid.Data4[7], 0x50);
        // The strings break one rule at a time: no braces, one digit short, a plus sign where a
        // dash belongs, a G among the hex digits, and no text.
        for (LPCWSTR bad : {u"4A17BF37-88C4-4570-A220-04D0DDA70550", u"{4A17BF37-88C4-4570-A220-04D0DDA7055}",
                            u"{4A17BF37-88C4-4570-A220+04D0DDA70550}", u"{4A17BF37-88C4-4570-A220-04D0DDA7055G}", u""}) {
            EXPECT_FALSE(DsStringToGuid(bad, &guid));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        }

        EXPECT_TRUE(DsNarrowStringToGuid("{4A17BF37-88c4-4570-A220-04D0DDA70550}", &guid));
        EXPECT_EQ(guid.Data1, 0x4A17BF37u);
        EXPECT_FALSE(DsNarrowStringToGuid("{4A17BF37-88C4-4570-A220-04D0DDA7055}", &guid));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        // 101 characters are too long for the narrow variant. It reports the length and not the
        // syntax, though the text is no GUID either.
        std::string tooLong(101, '{');
        EXPECT_FALSE(DsNarrowStringToGuid(tooLong.c_str(), &guid));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_BUFFER_OVERFLOW);

        struct {
            LPCWSTR Name1;
            LPCWSTR Name2;
            SIZE_T Length;
            int Sign;
        } names[] = {
            {u"TORV6.SYS", u"torv6.sys", 9, 0}, {u"torv6-12", u"TORV6-13", 7, 0}, {u"torv6-12", u"TORV6-13", 8, -1},
            {u"torv6", u"torv6-2", 100, -1},    {u"b", u"A", 1, 1},             {u"abc", u"xyz", 0, 0},
        };
        // Only the sign of the result is compared, since its size is not part of the contract.
        // With length 7 "torv6-12" and "TORV6-13" agree on "torv6-1"; with length 8 the 2 sorts
        // before the 3. A length of 100 stops at the end of the shorter name, and a length of 0
        // makes any two names equal.
        for (const auto& n : names) {
            LONG result = DsCompareNames(n.Name1, n.Name2, n.Length);
            EXPECT_EQ((result > 0) - (result < 0), n.Sign) << std::filesystem::path(n.Name1).string() << " " << n.Length;
        }

        LPCWSTR list = u"torv6a,torv6,other";
        // The result points into the list itself: "torv6a," takes 7 characters, so the whole token
        // torv6 starts at offset 7. The earlier torv6a must be passed over although it begins with
        // the same text.
        EXPECT_EQ(DsFindToken(list, u"torv6", u","), list + 7);
        EXPECT_EQ(DsFindToken(list, u"other", u","), list + 13);
        // Neither the start of a token (torv) nor its tail (6a) counts as a match.
        EXPECT_EQ(DsFindToken(list, u"torv", u","), nullptr);
        EXPECT_EQ(DsFindToken(list, u"6a", u","), nullptr);

        // A dot at the end of the pattern, alone or before a star, also matches a name without an
        // extension, so "readme" fits "readme." but "readme.txt" does not. The row of many a's has
        // no c to find, which makes a matcher that retries every split of the stars do a great
        // deal of work.
        struct {
            LPCWSTR Name;
            LPCWSTR Pattern;
            BOOL ExactCase;
            BOOL Matches;
        } patterns[] = {
            {u"TorvNetRdr6.dll", u"torv*.DLL", FALSE, TRUE}, {u"TorvNetRdr6.dll", u"torv*.DLL", TRUE, FALSE},
            {u"a.b", u"?.?", FALSE, TRUE},                   {u"ab.b", u"?.?", FALSE, FALSE},
            {u"readme", u"readme.*", FALSE, TRUE},           {u"readme", u"readme.", FALSE, TRUE},
            {u"readme.txt", u"readme.", FALSE, FALSE},       {u"aaaaaaaaaaaaaaaaaaaaaaaab", u"*a*a*a*a*a*a*a*c", FALSE, FALSE},
            {u"", u"*", FALSE, TRUE},                        {u"x", u"", FALSE, FALSE},
        };
        for (const auto& p : patterns) {
            EXPECT_EQ(DsMatchWildcard(p.Name, p.Pattern, p.ExactCase), p.Matches)
                << std::filesystem::path(p.Name).string() << " " << std::filesystem::path(p.Pattern).string();
        }
    });
}

}  // namespace
