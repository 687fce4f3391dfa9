// Process status: the names of a process's modules.
#pragma once

#include "windows.h"

// The base name of the process's main module (hModule NULL), cut to nSize characters; the
// number of characters copied, 0 with the last error on failure. The handle must grant
// PROCESS_QUERY_INFORMATION and PROCESS_VM_READ.
DWORD GetModuleBaseNameW(HANDLE hProcess, HMODULE hModule, LPWSTR lpBaseName, DWORD nSize);
