// The driver update of newdev.dll.
#pragma once

#include "setupapi.h"

#define INSTALLFLAG_FORCE 0x00000001

NT_EXTERN_C_BEGIN

// Installs the INF's driver for the hardware id on every registered device whose hardware ids
// hold it (none: ERROR_NO_SUCH_DEVINST; an INF without a model for the id: ERROR_LINE_NOT_FOUND).
// FullInfPath is a full Win32 path; the INF's files lie beside it as its SourceDisksNames and
// SourceDisksFiles say. *bRebootRequired: the driver did not start now.
BOOL UpdateDriverForPlugAndPlayDevicesW(HWND hwndParent, LPCWSTR HardwareId, LPCWSTR FullInfPath, DWORD InstallFlags,
                                        PBOOL bRebootRequired);

NT_EXTERN_C_END
