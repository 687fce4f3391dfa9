// Token helpers: the caller's token, the administrator test, privileges held and enabled, and
// the shutdown they allow.
#include "dsp.h"

namespace {

// Opens the caller's token and answers from it whether the caller is an administrator or has a
// privilege enabled, and enables privileges where needed. Token data is fetched by asking for its
// size first and then filling a heap buffer. The driver-loading and shutdown calls share one path
// that opens the token, tests the privilege and enables it only if it is not yet enabled. The
// shutdown request depends on that path having succeeded.
typedef BOOL (*DSP_ALLOCATE_SID)(PSID_IDENTIFIER_AUTHORITY, BYTE, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                                 DWORD, PSID*);
typedef PVOID (*DSP_FREE_SID)(PSID);

// The token's information of one class in a buffer of the size it needs.
BOOL DspQueryToken(HANDLE Token, TOKEN_INFORMATION_CLASS Class, DSP_HEAP_BUFFER* Buffer) {
    DSP_HEAP_BUFFER needed(sizeof(DWORD));
    if (!needed.Data()) return DspFail(ERROR_NOT_ENOUGH_MEMORY);
    // The first call has no buffer and is expected to fail, leaving the size in needed. Another
    // error than ERROR_INSUFFICIENT_BUFFER is passed on to the caller.
    GetTokenInformation(Token, Class, NULL, 0, (PDWORD)needed.Data());
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return FALSE;
    if (!Buffer->Resize(*(PDWORD)needed.Data())) return DspFail(ERROR_NOT_ENOUGH_MEMORY);
    return GetTokenInformation(Token, Class, Buffer->Data(), Buffer->Size(), (PDWORD)needed.Data());
}

BOOL DspLookupPrivilege(LPCWSTR Name, PLUID Luid) { return LookupPrivilegeValueW(NULL, Name, Luid); }

// TRUE when already enabled, else enables it; in the caller's own token.
BOOL DspEnableOwnPrivilege(LPCWSTR Name) {
    HANDLE token;
    if (!DsOpenToken(TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, &token)) return FALSE;
    BOOL done = DsHasPrivilege(token, Name) || DsEnablePrivilege(token, Name);
    // The error left by the test or the enabling must survive CloseHandle, as callers read it
    // after a FALSE.
    DS_KEEP_ERROR keep;
    CloseHandle(token);
    return done;
}

}  // namespace

// A thread that impersonates has its own token, and that one is used. The process token is the
// fallback only when the thread has none; another failure, such as denied access, is not hidden by
// it. The caller closes the token.
BOOL DsOpenToken(DWORD Access, PHANDLE Token) {
    if (OpenThreadToken(GetCurrentThread(), Access, TRUE, Token)) return TRUE;
    if (GetLastError() != ERROR_NO_TOKEN) return FALSE;
    return OpenProcessToken(GetCurrentProcess(), Access, Token);
}

BOOL DsIsAdministrator() {
    // Both routines are looked up once, at the first call, and a lookup that fails stays NULL for
    // later calls.
    static DSP_ALLOCATE_SID allocate = (DSP_ALLOCATE_SID)DspBindRoutine(u"Advapi32.dll", "AllocateAndInitializeSid");
    static DSP_FREE_SID free = (DSP_FREE_SID)DspBindRoutine(u"Advapi32.dll", "FreeSid");
    if (!allocate || !free) return DspFail(ERROR_PROC_NOT_FOUND);
    HANDLE token;
    if (!DsOpenToken(TOKEN_QUERY, &token)) return FALSE;
    DSP_HEAP_BUFFER buffer;
    BOOL queried = DspQueryToken(token, TokenGroups, &buffer);
    {
        DS_KEEP_ERROR keep;
        CloseHandle(token);
    }
    if (!queried) return FALSE;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators;
    if (!allocate(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators)) {
        return FALSE;
    }
    PTOKEN_GROUPS groups = (PTOKEN_GROUPS)buffer.Data();
    BOOL enabled = FALSE, found = FALSE;
    for (DWORD i = 0; i < groups->GroupCount && !found; i++) {
        found = EqualSid(groups->Groups[i].Sid, administrators);
        // Membership alone is not enough: a token can carry the Administrators group for denial
        // only, as under User Account Control, and then the group is not enabled and the answer is
        // FALSE.
        enabled = found && (groups->Groups[i].Attributes & SE_GROUP_ENABLED);
    }
    free(administrators);
    // Clears the last error so that a caller can tell "not an administrator" from a FALSE that
    // reports a failure.
    SetLastError(ERROR_SUCCESS);
    return enabled;
}

// FALSE covers a privilege that is absent, one that is held but disabled, and a query that failed.
// DspEnableOwnPrivilege tries to enable it in each of these cases.
BOOL DsHasPrivilege(HANDLE Token, LPCWSTR PrivilegeName) {
    LUID luid;
    DSP_HEAP_BUFFER buffer;
    if (!DspLookupPrivilege(PrivilegeName, &luid) || !DspQueryToken(Token, TokenPrivileges, &buffer)) return FALSE;
    PTOKEN_PRIVILEGES privileges = (PTOKEN_PRIVILEGES)buffer.Data();
    for (DWORD i = 0; i < privileges->PrivilegeCount; i++) {
        LUID_AND_ATTRIBUTES& held = privileges->Privileges[i];
        if (held.Luid.LowPart == luid.LowPart && held.Luid.HighPart == luid.HighPart) {
            return (held.Attributes & SE_PRIVILEGE_ENABLED) != 0;
        }
    }
    return FALSE;
}

// A privilege the token does not hold fails with ERROR_NOT_ALL_ASSIGNED.
BOOL DsEnablePrivilege(HANDLE Token, LPCWSTR PrivilegeName) {
    DSP_HEAP_BUFFER buffer(sizeof(TOKEN_PRIVILEGES));
    PTOKEN_PRIVILEGES privileges = (PTOKEN_PRIVILEGES)buffer.Data();
    if (!privileges) return DspFail(ERROR_NOT_ENOUGH_MEMORY);
    // TOKEN_PRIVILEGES has room for exactly one entry, so the count must stay 1 with this buffer
    // size.
    privileges->PrivilegeCount = 1;
    if (!DspLookupPrivilege(PrivilegeName, &privileges->Privileges[0].Luid)) return FALSE;
    privileges->Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!AdjustTokenPrivileges(Token, FALSE, privileges, 0, NULL, NULL)) return FALSE;
    // AdjustTokenPrivileges returns TRUE even when it could not assign the privilege; only the
    // last error shows that.
    return GetLastError() == ERROR_SUCCESS;
}

BOOL DsEnableLoadDriverPrivilege() { return DspEnableOwnPrivilege(SE_LOAD_DRIVER_NAME); }

BOOL DsEnableShutdownPrivilege() { return DspEnableOwnPrivilege(SE_SHUTDOWN_NAME); }

// Timeout is in seconds. The NULL arguments mean this computer and no message.
BOOL DsShutdownSystem(DWORD Timeout, BOOL ForceAppsClosed, BOOL Reboot) {
    if (!DsEnableShutdownPrivilege()) return FALSE;
    return InitiateSystemShutdownW(NULL, NULL, Timeout, ForceAppsClosed, Reboot);
}
