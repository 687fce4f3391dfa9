// A key deleted with everything below it, deepest first. The key is opened in the view its
// parent or the access bits ask for, so a 32-bit view's tree is the one that goes.
#include "advp.h"

namespace {

// Deletes every subkey of the open key, each with its own subkeys.
LSTATUS AdvpDeleteSubKeys(HKEY Key) {
    for (;;) {
        WCHAR name[256];
        DWORD length = RTL_NUMBER_OF(name);
        LSTATUS error = RegEnumKeyExW(Key, 0, name, &length, NULL, NULL, NULL, NULL);
        if (error == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (error != ERROR_SUCCESS) return error;
        error = RegDeleteTreeW(Key, name);
        if (error != ERROR_SUCCESS) return error;
    }
}

}  // namespace

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    HKEY key;
    LSTATUS error = RegOpenKeyExW(hKey, lpSubKey, 0, DELETE | KEY_ENUMERATE_SUB_KEYS, &key);
    if (error != ERROR_SUCCESS) return error;
    error = AdvpDeleteSubKeys(key);
    // The key itself goes only when it was named; RegDeleteTreeW(key, NULL) empties it.
    if (error == ERROR_SUCCESS && lpSubKey && *lpSubKey) {
        NTSTATUS status = NtDeleteKey(key);
        if (!NT_SUCCESS(status)) error = RtlNtStatusToDosError(status);
    }
    RegCloseKey(key);
    return error;
}
