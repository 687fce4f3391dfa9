// The version of Windows a program is told: the machine's own, as ntdll reports it.
#include "basep.h"

BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
    DWORD size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    NTSTATUS status = RtlGetVersion(lpVersionInformation);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}
