// WOW64 file system redirection: this machine's file system redirects no process's
// System32, so every process answers as a 64-bit process does: there is nothing to turn off.
#include "basep.h"

BOOL Wow64DisableWow64FsRedirection(PVOID* OldValue) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}

BOOL Wow64RevertWow64FsRedirection(PVOID OldValue) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}
