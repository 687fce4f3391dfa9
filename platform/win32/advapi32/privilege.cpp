// Privileges: their names' values on the local system, and turning them on and off in a token.
#include <string_view>

#include "advp.h"

namespace {

// Translates privilege names into the numbers tokens use, and passes changes of a token's
// privileges to the kernel. LookupPrivilegeValueW searches a fixed table and touches no token; a
// caller usually puts the LUID it returns into the TOKEN_PRIVILEGES it then gives to
// AdjustTokenPrivileges. Both report failure through the last error, and the second also uses it
// to qualify a success.
struct ADVP_PRIVILEGE_NAME {
    std::u16string_view Name;
    LONG Value;
};

// The values are those of every Windows (SE_*_PRIVILEGE).
const ADVP_PRIVILEGE_NAME AdvpPrivilegeNames[] = {
    {u"SeCreateTokenPrivilege", 2},     {u"SeAssignPrimaryTokenPrivilege", 3}, {u"SeLockMemoryPrivilege", 4},
    {u"SeIncreaseQuotaPrivilege", 5},   {u"SeMachineAccountPrivilege", 6},     {u"SeTcbPrivilege", 7},
    {u"SeSecurityPrivilege", 8},        {u"SeTakeOwnershipPrivilege", 9},      {u"SeLoadDriverPrivilege", 10},
    {u"SeSystemProfilePrivilege", 11},  {u"SeSystemtimePrivilege", 12},        {u"SeProfileSingleProcessPrivilege", 13},
    {u"SeIncreaseBasePriorityPrivilege", 14}, {u"SeCreatePagefilePrivilege", 15}, {u"SeCreatePermanentPrivilege", 16},
    {u"SeBackupPrivilege", 17},         {u"SeRestorePrivilege", 18},           {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},          {u"SeAuditPrivilege", 21},             {u"SeSystemEnvironmentPrivilege", 22},
    {u"SeChangeNotifyPrivilege", 23},   {u"SeRemoteShutdownPrivilege", 24},    {u"SeUndockPrivilege", 25},
    {u"SeSyncAgentPrivilege", 26},      {u"SeEnableDelegationPrivilege", 27},  {u"SeManageVolumePrivilege", 28},
    {u"SeImpersonatePrivilege", 29},    {u"SeCreateGlobalPrivilege", 30},
};

// Compares character by character after upcasing. The lengths must be equal first, because the
// loop indexes both names by the length of the first.
BOOLEAN AdvpSameNameIgnoringCase(std::u16string_view Name1, std::u16string_view Name2) {
    if (Name1.size() != Name2.size()) return FALSE;
    for (SIZE_T i = 0; i < Name1.size(); i++) {
        if (RtlUpcaseUnicodeChar(Name1[i]) != RtlUpcaseUnicodeChar(Name2[i])) return FALSE;
    }
    return TRUE;
}

}  // namespace

BOOL LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid) {
    // Only the local system is served: a null or empty system name means this one, and any other
    // name fails, even the machine's own.
    if (lpSystemName && *lpSystemName) {
        SetLastError(ERROR_BAD_NETPATH);
        return FALSE;
    }
    if (!lpName || !lpLuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (const ADVP_PRIVILEGE_NAME& privilege : AdvpPrivilegeNames) {
        // Case does not matter: "sedebugprivilege" finds SeDebugPrivilege and gives LowPart 20,
        // HighPart 0.
        if (!AdvpSameNameIgnoringCase(privilege.Name, lpName)) continue;
        lpLuid->LowPart = (ULONG)privilege.Value;
        lpLuid->HighPart = 0;
        return TRUE;
    }
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
}

BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                           DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
    if (!AdvpFaultCheck("AdjustTokenPrivileges")) return FALSE;
    NTSTATUS status = NtAdjustPrivilegesToken(TokenHandle, (BOOLEAN)DisableAllPrivileges, NewState, BufferLength,
                                              PreviousState, (PULONG)ReturnLength);
    if (!NT_SUCCESS(status)) return AdvpSetLastNtError(status);
    // STATUS_NOT_ALL_ASSIGNED counts as a success status, so the call returns TRUE even when the
    // token lacks some of the privileges asked for. The last error is the caller's only sign of
    // that, and it is cleared on full success so that an older error is not taken for it.
    SetLastError(status == STATUS_NOT_ALL_ASSIGNED ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return TRUE;
}
