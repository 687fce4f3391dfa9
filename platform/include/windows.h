// The Win32 API of the emulated Windows for user-mode code: base types (ntdef.h, ntstatus.h,
// winnt.h), error codes, kernel32 and advapi32, the registry, the service control manager, user32,
// file versions.
#pragma once

#include "winnt.h"
#include "winerror.h"
#include "winbase.h"
#include "wincon.h"
#include "fileapi.h"
#include "winreg.h"
#include "winsvc.h"
#include "wingdi.h"
#include "winuser.h"
#include "winver.h"
