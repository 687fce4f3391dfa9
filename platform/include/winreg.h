// The registry functions of advapi32. Keys are opened relative to a predefined key or an open
// key. On 64-bit Windows a 32-bit process sees HKLM\SOFTWARE through the 32-bit view
// (HKLM\SOFTWARE\Wow6432Node) unless it asks for KEY_WOW64_64KEY; KEY_WOW64_32KEY asks for the
// 32-bit view from any process. The functions return the Win32 error; they leave the thread's
// last error alone.
#pragma once

#include "winbase.h"

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))
// HKEY_CLASSES_ROOT is the machine's HKLM\SOFTWARE\Classes; a 32-bit view of it is below
// HKLM\SOFTWARE\Wow6432Node\Classes.

NT_EXTERN_C_BEGIN

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// By index from 0; ERROR_NO_MORE_ITEMS past the last, ERROR_MORE_DATA when the name (with its
// NUL) or the data does not fit. *lpcchName: the buffer's characters in, the name's out.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// A key with subkeys is not deleted (ERROR_ACCESS_DENIED).
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// The key and all its subkeys; lpSubKey NULL or empty: only what is below hKey.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS RegCloseKey(HKEY hKey);

// A shutdown of the local computer (lpMachineName NULL; any other: ERROR_BAD_NETPATH), which
// the caller's enabled SeShutdownPrivilege allows (else ERROR_PRIVILEGE_NOT_HELD). The machine
// records it for its host to carry out; a second one meanwhile: ERROR_SHUTDOWN_IN_PROGRESS.
BOOL InitiateSystemShutdownExW(LPWSTR lpMachineName, LPWSTR lpMessage, DWORD dwTimeout, BOOL bForceAppsClosed,
                               BOOL bRebootAfterShutdown, DWORD dwReason);
BOOL InitiateSystemShutdownW(LPWSTR lpMachineName, LPWSTR lpMessage, DWORD dwTimeout, BOOL bForceAppsClosed,
                             BOOL bRebootAfterShutdown);

NT_EXTERN_C_END
