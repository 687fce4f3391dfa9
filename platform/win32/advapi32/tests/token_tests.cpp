// The administrator check the system makes: membership of the administrators' group in the
// caller's token; privileges looked up, turned on and off; elevation.
#include <machine_test.h>
#include <user_buffer.h>
#include <windows.h>

namespace {

// Runs token calls inside test programs and checks what each one sees, once with an
// administrator's token and once with a standard user's where the two should differ. Group
// membership is asked through CheckTokenMembership, privileges are looked up by name, adjusted and
// read back from the token, and elevation is read as a token record. The privilege and elevation
// tests share a fixture that can run one body for both kinds of caller and passes the kind in, so
// that expected values are computed from it. Expected failures are checked by their last error as
// well as their return value.
BOOL IsAdministrator() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = NULL;
    EXPECT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                         0, &administrators));
    // Neither TRUE nor FALSE, so a result the call left unwritten would match neither expected
    // value.
    BOOL member = -1;
    EXPECT_TRUE(CheckTokenMembership(NULL, administrators, &member));
    FreeSid(administrators);
    return member;
}

TEST_F(MachineTest, OnlyAnAdministratorsTokenHasTheAdministratorsGroup) {
    for (BOOLEAN administrator : {TRUE, FALSE}) {
        PLAT_PROCESS_OPTIONS options;
        options.Administrator = administrator;
        RunAsProgram(options, [&] { EXPECT_EQ(IsAdministrator(), (BOOL)administrator); });
    }
}

TEST_F(MachineTest, APrimaryTokenIsQueriedButNotTestedForMembership) {
    RunAsProgram({}, [] {
        HANDLE token;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        DWORD needed = 0;
        // A call with no buffer fails but still reports the size, which the second call then uses
        // for a user record and its variable-length SID.
        EXPECT_FALSE(GetTokenInformation(token, TokenUser, NULL, 0, &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        UserBuffer<BYTE> buffer(needed);
        EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, needed, &needed));
        // The SID lies inside buffer, so buffer must stay alive for both membership calls below.
        PSID user = ((PTOKEN_USER)buffer.get())->User.Sid;
        BOOL member = -1;
        // OpenProcessToken gives a primary token, which is refused whatever the SID; NULL below
        // makes the call pick the caller's own token, where the user's SID counts as a membership.
        EXPECT_FALSE(CheckTokenMembership(token, user, &member));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_IMPERSONATION_TOKEN);
        EXPECT_TRUE(CheckTokenMembership(NULL, user, &member));
        EXPECT_TRUE(member);
        CloseHandle(token);
    });
}

}  // namespace

namespace {

class TokenTest : public MachineTest {
protected:
    // Body runs as a program of an administrator, then of a standard user.
    void AsAdministratorAndUser(std::function<void(BOOLEAN)> Body) {
        for (BOOLEAN administrator : {TRUE, FALSE}) {
            PLAT_PROCESS_OPTIONS options;
            options.Administrator = administrator;
            RunAsProgram(options, [&] { Body(administrator); });
        }
    }
};

// A privilege missing from the token gives {FALSE, FALSE}; one present but switched off gives
// {TRUE, FALSE}.
struct PRIVILEGE_STATE {
    BOOL Held;
    BOOL Enabled;
};

PRIVILEGE_STATE QueryPrivilege(HANDLE Token, LUID Privilege) {
    // Room for 85 privileges: a 4-byte count and 12 bytes an entry, 4 + 85 * 12 = 1024. A longer
    // list would fail the expectation below.
    UserBuffer<BYTE> buffer(1024);
    DWORD needed = 0;
    EXPECT_TRUE(GetTokenInformation(Token, TokenPrivileges, buffer, buffer.Bytes(), &needed));
    PTOKEN_PRIVILEGES privileges = (PTOKEN_PRIVILEGES)buffer.get();
    for (DWORD i = 0; i < privileges->PrivilegeCount; i++) {
        if (privileges->Privileges[i].Luid.LowPart == Privilege.LowPart) {
            return {TRUE, (privileges->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0};
        }
    }
    return {FALSE, FALSE};
}

// Administrators hold the load-driver privilege switched off, as on Windows; a program turns it
// on and back off with the previous state AdjustTokenPrivileges handed back. A standard user
// does not hold it: the call succeeds with ERROR_NOT_ALL_ASSIGNED and changes nothing.
TEST_F(TokenTest, APrivilegeIsTurnedOnAndBackOffWhereItIsHeld) {
    AsAdministratorAndUser([&](BOOLEAN administrator) {
            LUID loadDriver;
            ASSERT_TRUE(LookupPrivilegeValueW(NULL, SE_LOAD_DRIVER_NAME, &loadDriver));
            EXPECT_EQ(loadDriver.LowPart, (DWORD)SE_LOAD_DRIVER_PRIVILEGE);
            HANDLE token;
            ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
            EXPECT_EQ(QueryPrivilege(token, loadDriver).Held, (BOOL)administrator);
            EXPECT_FALSE(QueryPrivilege(token, loadDriver).Enabled);

            UserBuffer<TOKEN_PRIVILEGES> enable, previous;
            enable->PrivilegeCount = 1;
            enable->Privileges[0] = {loadDriver, SE_PRIVILEGE_ENABLED};
            UserBuffer<DWORD> returned;
            // A value the call must overwrite: without it, a zero left from an earlier call could
            // pass for the ERROR_SUCCESS expected of an administrator.
            SetLastError(ERROR_INVALID_FUNCTION);
            ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, enable, previous.Bytes(), previous, returned));
            EXPECT_EQ(GetLastError(), administrator ? (DWORD)ERROR_SUCCESS : (DWORD)ERROR_NOT_ALL_ASSIGNED);
            EXPECT_EQ(QueryPrivilege(token, loadDriver).Enabled, (BOOL)administrator);
            // The previous state lists just the privileges that changed, so it is empty for a
            // standard user and the restoring call below then has nothing to do.
            EXPECT_EQ(previous->PrivilegeCount, administrator ? 1u : 0u);

            ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, previous, 0, NULL, NULL));
            EXPECT_FALSE(QueryPrivilege(token, loadDriver).Enabled);
            CloseHandle(token);
    });
}

TEST_F(TokenTest, PrivilegeAdjustmentsRefuseWhatTheyCannotDo) {
    RunAsProgram({u"program.exe", TRUE}, [] {
        LUID loadDriver, shutdown;
        // Privilege names are matched without regard to case.
        ASSERT_TRUE(LookupPrivilegeValueW(NULL, u"seloaddriverprivilege", &loadDriver));
        ASSERT_TRUE(LookupPrivilegeValueW(NULL, SE_SHUTDOWN_NAME, &shutdown));
        LUID luid;
        EXPECT_FALSE(LookupPrivilegeValueW(NULL, u"SeNoSuchPrivilege", &luid));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_SUCH_PRIVILEGE);

        // TOKEN_PRIVILEGES declares one entry, so one more is added for the two-entry request
        // later: 16 + 12 = 28 bytes.
        UserBuffer<BYTE> request(sizeof(TOKEN_PRIVILEGES) + sizeof(LUID_AND_ATTRIBUTES));
        PTOKEN_PRIVILEGES enable = (PTOKEN_PRIVILEGES)request.get();
        enable->PrivilegeCount = 1;
        enable->Privileges[0] = {loadDriver, SE_PRIVILEGE_ENABLED};
        HANDLE queryOnly;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &queryOnly));
        EXPECT_FALSE(AdjustTokenPrivileges(queryOnly, FALSE, enable, 0, NULL, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        CloseHandle(queryOnly);

        HANDLE token;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
        // Two changes do not fit a previous state with room for one: nothing changes.
        enable->PrivilegeCount = 2;
        enable->Privileges[1] = {shutdown, 0};
        UserBuffer<TOKEN_PRIVILEGES> previous;
        UserBuffer<DWORD> needed;
        EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, enable, previous.Bytes(), previous, needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        // The size for both entries, 4 + 2 * 12 = 28 bytes, against the 16 that previous has.
        EXPECT_EQ(*needed, (DWORD)(sizeof(ULONG) + 2 * sizeof(LUID_AND_ATTRIBUTES)));
        // The request asked for both to flip, so the old states show that not even the first entry
        // was applied.
        EXPECT_FALSE(QueryPrivilege(token, loadDriver).Enabled);
        EXPECT_TRUE(QueryPrivilege(token, shutdown).Enabled);
        // Removal is not offered.
        enable->PrivilegeCount = 1;
        enable->Privileges[0].Attributes = SE_PRIVILEGE_REMOVED;
        EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, enable, 0, NULL, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        CloseHandle(token);

        HANDLE threadToken;
        // The thread is not impersonating, so it has no token of its own to open.
        EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_TOKEN);
    });
}

TEST_F(TokenTest, OnlyAnAdministratorsTokenIsElevated) {
    AsAdministratorAndUser([&](BOOLEAN administrator) {
            HANDLE token;
            ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
            UserBuffer<TOKEN_ELEVATION> elevation;
            UserBuffer<DWORD> needed;
            ASSERT_TRUE(GetTokenInformation(token, TokenElevation, elevation, elevation.Bytes(), needed));
            EXPECT_EQ(elevation->TokenIsElevated, (DWORD)administrator);
            CloseHandle(token);
    });
}

}  // namespace
