// The registry as the tests read what the library wrote: a value's text, or "<none>" when the
// key or the value is missing, in the view asked for.
#pragma once

#include <windows.h>

#include <string>

inline std::u16string RegistryText(HKEY Root, const std::u16string& Path, LPCWSTR Value,
                                   REGSAM View = KEY_WOW64_64KEY) {
    HKEY key;
    if (RegOpenKeyExW(Root, Path.c_str(), 0, KEY_QUERY_VALUE | View, &key) != ERROR_SUCCESS) return u"<none>";
    WCHAR text[600] = {};
    DWORD type = 0, size = sizeof(text) - sizeof(WCHAR);
    LSTATUS error = RegQueryValueExW(key, Value, NULL, &type, (LPBYTE)text, &size);
    RegCloseKey(key);
    return error == ERROR_SUCCESS ? std::u16string(text) : u"<none>";
}

inline BOOL RegistryKeyExists(HKEY Root, const std::u16string& Path, REGSAM View = KEY_WOW64_64KEY) {
    HKEY key;
    if (RegOpenKeyExW(Root, Path.c_str(), 0, KEY_QUERY_VALUE | View, &key) != ERROR_SUCCESS) return FALSE;
    RegCloseKey(key);
    return TRUE;
}

#define TEST_SERVICE_PARAMETERS u"SYSTEM\\CurrentControlSet\\Services\\torv6\\Parameters"
#define TEST_OVERLAY_IDENTIFIERS u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers\\"
