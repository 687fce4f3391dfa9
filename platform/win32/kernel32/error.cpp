// The last error, set from Win32 errors and from the statuses of the system services.
#include <platform/fault.h>

#include "basep.h"

DWORD GetLastError(void) { return RtlGetLastWin32Error(); }

VOID SetLastError(DWORD dwErrCode) { RtlSetLastWin32Error(dwErrCode); }

BOOL BaseSetLastNtError(NTSTATUS Status) {
    SetLastError(RtlNtStatusToDosError(Status));
    return FALSE;
}

BOOL BaseFaultCheck(PCSTR Routine) {
    NTSTATUS status = PlatFaultCheck(Routine);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}
