// Shutting down the local computer: the request goes to the machine, which checks the caller's
// privilege and records it for its host.
#include <platform/usermode.h>

#include "advp.h"

BOOL InitiateSystemShutdownExW(LPWSTR lpMachineName, LPWSTR lpMessage, DWORD dwTimeout, BOOL bForceAppsClosed,
                               BOOL bRebootAfterShutdown, DWORD dwReason) {
    (void)lpMessage;  // no one is logged on to be shown it
    if (lpMachineName && lpMachineName[0]) {
        SetLastError(ERROR_BAD_NETPATH);
        return FALSE;
    }
    NTSTATUS status = MachineUserRequestShutdown(dwTimeout, bForceAppsClosed != FALSE, bRebootAfterShutdown != FALSE, dwReason);
    return NT_SUCCESS(status) ? TRUE : AdvpSetLastNtError(status);
}

BOOL InitiateSystemShutdownW(LPWSTR lpMachineName, LPWSTR lpMessage, DWORD dwTimeout, BOOL bForceAppsClosed,
                             BOOL bRebootAfterShutdown) {
    return InitiateSystemShutdownExW(lpMachineName, lpMessage, dwTimeout, bForceAppsClosed, bRebootAfterShutdown, 0);
}
