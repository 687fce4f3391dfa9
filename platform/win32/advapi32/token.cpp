// Tokens: opening a process's token, querying it, and the membership test the system's
// administrator checks use.
#include "advp.h"

namespace {

// The token a membership test without a token asks about: the thread's impersonation token,
// else its process's primary token.
NTSTATUS AdvpOpenEffectiveToken(PHANDLE Token) {
    NTSTATUS status = NtOpenThreadToken(NtCurrentThread(), TOKEN_QUERY, TRUE, Token);
    // Only a missing thread token leads to the process's token. Another failure is returned, so
    // that a thread whose impersonation token cannot be opened is not judged by its process's
    // rights.
    if (status != STATUS_NO_TOKEN) return status;
    return NtOpenProcessToken(NtCurrentProcess(), TOKEN_QUERY, Token);
}

// The token's information of one class, in a buffer of the size it needs.
NTSTATUS AdvpQueryToken(HANDLE Token, TOKEN_INFORMATION_CLASS Class, USER_BYTES* Buffer) {
    ULONG needed = 0;
    NTSTATUS status = NtQueryInformationToken(Token, Class, NULL, 0, &needed);
    // The sizing call is expected to fail for want of room; a success here would leave no size to
    // go by, so it becomes an error.
    if (status != STATUS_BUFFER_TOO_SMALL) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    Buffer->resize(needed);
    return NtQueryInformationToken(Token, Class, Buffer->data(), needed, &needed);
}

// Compares the SID with the token's user first and with its groups only after that. A SID found in
// neither is still STATUS_SUCCESS, with *IsMember FALSE; a failure status means that the token
// could not be read.
NTSTATUS AdvpIsMember(HANDLE Token, PSID Sid, PBOOL IsMember) {
    USER_BYTES buffer;
    NTSTATUS status = AdvpQueryToken(Token, TokenUser, &buffer);
    if (!NT_SUCCESS(status)) return status;
    *IsMember = RtlEqualSid(((PTOKEN_USER)buffer.data())->User.Sid, Sid);
    if (*IsMember) return STATUS_SUCCESS;
    status = AdvpQueryToken(Token, TokenGroups, &buffer);
    if (!NT_SUCCESS(status)) return status;
    PTOKEN_GROUPS groups = (PTOKEN_GROUPS)buffer.data();
    for (ULONG i = 0; i < groups->GroupCount; i++) {
        ULONG attributes = groups->Groups[i].Attributes;
        // A group counts while it is enabled and not deny-only: a filtered token can list the
        // administrators' group just to match deny entries, and that must not pass as membership.
        BOOLEAN counts = (attributes & SE_GROUP_ENABLED) && !(attributes & SE_GROUP_USE_FOR_DENY_ONLY);
        if (counts && RtlEqualSid(groups->Groups[i].Sid, Sid)) {
            *IsMember = TRUE;
            break;
        }
    }
    return STATUS_SUCCESS;
}

// A token handed in must be an impersonation token, as Windows requires.
NTSTATUS AdvpCheckImpersonationToken(HANDLE Token) {
    USER_BYTES buffer;
    NTSTATUS status = AdvpQueryToken(Token, TokenStatistics, &buffer);
    if (!NT_SUCCESS(status)) return status;
    // TokenType follows two LUIDs and the expiration time in TOKEN_STATISTICS, so it is read at
    // offset 2 * 8 + 8 = 24.
    TOKEN_TYPE type = *(TOKEN_TYPE*)(buffer.data() + 2 * sizeof(LUID) + sizeof(LARGE_INTEGER));
    return type == TokenImpersonation ? STATUS_SUCCESS : STATUS_NO_IMPERSONATION_TOKEN;
}

// S-1-5-32-544 and S-1-5-18, built once.
struct ADVP_WELL_KNOWN_SID {
    // SID declares one sub-authority, and More directly follows it in memory at offset 12, where
    // RtlEqualSid reads the second when the count is 2.
    SID Sid;
    DWORD More;  // the second sub-authority where there is one
};
const ADVP_WELL_KNOWN_SID AdvpAdministratorsSid = {
    {SID_REVISION, 2, SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID}}, DOMAIN_ALIAS_RID_ADMINS};
const ADVP_WELL_KNOWN_SID AdvpLocalSystemSid = {{SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}}, 0};

}  // namespace

// Answers FALSE when the token cannot be opened, and takes a failed query as no match. The local
// system account is accepted as well as the administrators' group, and the first match ends the
// queries.
BOOLEAN AdvpCallerIsAdministrator() {
    HANDLE token;
    if (!NT_SUCCESS(AdvpOpenEffectiveToken(&token))) return FALSE;
    BOOL member = FALSE;
    for (const ADVP_WELL_KNOWN_SID* sid : {&AdvpAdministratorsSid, &AdvpLocalSystemSid}) {
        if (!member && !NT_SUCCESS(AdvpIsMember(token, (PSID)&sid->Sid, &member))) member = FALSE;
    }
    NtClose(token);
    return member;
}

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
    NTSTATUS status = NtOpenProcessToken(ProcessHandle, DesiredAccess, TokenHandle);
    return NT_SUCCESS(status) ? TRUE : AdvpSetLastNtError(status);
}

BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle) {
    NTSTATUS status = NtOpenThreadToken(ThreadHandle, DesiredAccess, (BOOLEAN)OpenAsSelf, TokenHandle);
    return NT_SUCCESS(status) ? TRUE : AdvpSetLastNtError(status);
}

BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass, LPVOID TokenInformation,
                         DWORD TokenInformationLength, PDWORD ReturnLength) {
    NTSTATUS status = NtQueryInformationToken(TokenHandle, TokenInformationClass, TokenInformation,
                                              TokenInformationLength, ReturnLength);
    return NT_SUCCESS(status) ? TRUE : AdvpSetLastNtError(status);
}

BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember) {
    *IsMember = FALSE;
    HANDLE token = TokenHandle;
    NTSTATUS status = token ? AdvpCheckImpersonationToken(token) : AdvpOpenEffectiveToken(&token);
    if (NT_SUCCESS(status)) status = AdvpIsMember(token, SidToCheck, IsMember);
    // Closes the token opened here; a handle the caller passed in stays the caller's.
    if (!TokenHandle && token) NtClose(token);
    return NT_SUCCESS(status) ? TRUE : AdvpSetLastNtError(status);
}
