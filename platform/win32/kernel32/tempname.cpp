// Temporary file names "<path>\<up to 3 prefix characters><hex number>.TMP". Asked for a
// number of its own (uUnique 0), it tries numbers from the clock until it creates a file that
// did not exist, so two callers never get the same name.
#include <stdio.h>

#include <string>

#include "basep.h"

namespace {

std::u16string BaseTempFileName(LPCWSTR Path, LPCWSTR Prefix, UINT Unique) {
    std::u16string name = Path;
    if (!name.empty() && name.back() != u'\\') name += u'\\';
    for (int i = 0; i < 3 && Prefix && Prefix[i]; i++) name += Prefix[i];
    char digits[9];
    snprintf(digits, sizeof(digits), "%X", Unique & 0xFFFF);
    for (const char* digit = digits; *digit; digit++) name += (WCHAR)*digit;
    return name + u".TMP";
}

}  // namespace

UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName) {
    if (!lpPathName || !lpTempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    UINT unique = uUnique;
    std::u16string name;
    if (uUnique) {
        name = BaseTempFileName(lpPathName, lpPrefixString, uUnique);
    } else {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        UINT start = (now.dwLowDateTime / 10000) & 0xFFFF;
        for (UINT attempt = 0;; attempt++) {
            if (attempt == 0x10000) {
                SetLastError(ERROR_FILE_EXISTS);
                return 0;
            }
            unique = ((start + attempt) & 0xFFFF) ? (start + attempt) & 0xFFFF : 1;
            name = BaseTempFileName(lpPathName, lpPrefixString, unique);
            HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
            if (file != INVALID_HANDLE_VALUE) {
                CloseHandle(file);
                break;
            }
            if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return 0;
        }
    }
    if (name.size() >= MAX_PATH) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    memcpy(lpTempFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return unique;
}
