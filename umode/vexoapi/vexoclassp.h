// What the class layer's storage and media files share: how a failure of the function layer
// becomes EVEXOError (one that left no error code is still a failure, thrown as
// ERROR_INTERNAL_ERROR), and the hold of the object's storage lock.
#pragma once

#include <windows.h>

#include <mutex>

#include "vexoerror.h"

[[noreturn]] inline void VexoThrowError(DWORD Error) {
    throw EVEXOError((LONG)(Error == NO_ERROR ? ERROR_INTERNAL_ERROR : Error));
}

[[noreturn]] inline void VexoThrowLastError() { VexoThrowError(GetLastError()); }

// The object's storage lock, held for a scope; it is recursive, as the owner's delete unmounts
// under it and an ejection handler may call the object again.
typedef std::lock_guard<std::recursive_mutex> VexoStorageLockGuard;
