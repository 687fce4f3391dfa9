// The administrator check the system makes: membership of the administrators' group in the
// caller's token.
#include <machine_test.h>
#include <windows.h>

namespace {

BOOL IsAdministrator() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = NULL;
    EXPECT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                         0, &administrators));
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
        EXPECT_FALSE(GetTokenInformation(token, TokenUser, NULL, 0, &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        UserBuffer<BYTE> buffer(needed);
        EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, needed, &needed));
        PSID user = ((PTOKEN_USER)buffer.get())->User.Sid;
        BOOL member = -1;
        EXPECT_FALSE(CheckTokenMembership(token, user, &member));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_IMPERSONATION_TOKEN);
        EXPECT_TRUE(CheckTokenMembership(NULL, user, &member));
        EXPECT_TRUE(member);
        CloseHandle(token);
    });
}

}  // namespace
