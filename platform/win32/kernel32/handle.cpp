// Handles: closing and duplicating. The pseudo-handles of the current process and thread
// are not in the handle table, and closing one does nothing.
#include "basep.h"

namespace {

BOOLEAN BaseIsPseudoHandle(HANDLE Handle) { return Handle == NtCurrentProcess() || Handle == NtCurrentThread(); }

}  // namespace

BOOL CloseHandle(HANDLE hObject) {
    if (BaseIsPseudoHandle(hObject)) return TRUE;
    NTSTATUS status = NtClose(hObject);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions) {
    NTSTATUS status = NtDuplicateObject(hSourceProcessHandle, hSourceHandle, hTargetProcessHandle, lpTargetHandle,
                                        dwDesiredAccess, bInheritHandle ? OBJ_INHERIT : 0, dwOptions);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}
