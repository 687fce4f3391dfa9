// Enumerating a key's subkeys and values by index, and deleting a key that has no subkeys.
// The kernel writes the names into blocks of the process's own memory; the caller's buffers
// get copies.
#include <string.h>

#include "advp.h"

namespace {

// Reads one subkey or value per call, chosen by index, and deletes keys. The enumerators open the
// key if it is a predefined one, let the kernel fill a temporary block with room for a name of
// 16384 characters, then copy the parts the caller asked for. A caller counts the index up from 0
// until a call fails with the error for no more items.
constexpr ULONG AdvpMaxNameBytes = 16384 * sizeof(WCHAR);

// The name into the caller's buffer of *Length characters; *Length: the characters written,
// without the NUL. ERROR_MORE_DATA when it does not fit with its NUL.
LSTATUS AdvpReturnName(PCWSTR Name, ULONG NameBytes, LPWSTR Buffer, LPDWORD Length) {
    DWORD characters = NameBytes / sizeof(WCHAR);
    // The length given must leave room for the NUL: "Run" is 6 bytes, so 3 characters, and needs a
    // length of at least 4. On failure neither the buffer nor *Length is changed.
    if (*Length <= characters) return ERROR_MORE_DATA;
    memcpy(Buffer, Name, NameBytes);
    Buffer[characters] = 0;
    *Length = characters;
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    // A predefined key is opened for this call and closed again when it returns; another handle is
    // used as it is and must already carry the right to enumerate.
    ADVP_OPEN_KEY key(hKey, KEY_ENUMERATE_SUB_KEYS);
    if (key.Error() != ERROR_SUCCESS) return key.Error();
    USER_BYTES buffer(FIELD_OFFSET(KEY_BASIC_INFORMATION, Name) + AdvpMaxNameBytes);
    ULONG length = 0;
    NTSTATUS status =
        NtEnumerateKey(key.Handle(), dwIndex, KeyBasicInformation, buffer.data(), (ULONG)buffer.size(), &length);
    if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
    PKEY_BASIC_INFORMATION information = (PKEY_BASIC_INFORMATION)buffer.data();
    // The class is reported as empty for every key, as KeyBasicInformation does not carry one.
    if (lpcchClass) *lpcchClass = 0;
    if (lpClass && lpcchClass) lpClass[0] = 0;
    // The time is written before the name is checked, so it is set even when the call ends in
    // ERROR_MORE_DATA.
    if (lpftLastWriteTime) memcpy(lpftLastWriteTime, &information->LastWriteTime, sizeof(FILETIME));
    return AdvpReturnName(information->Name, information->NameLength, lpName, lpcchName);
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    ADVP_OPEN_KEY key(hKey, KEY_QUERY_VALUE);
    if (key.Error() != ERROR_SUCCESS) return key.Error();
    ULONG capacity = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) + AdvpMaxNameBytes + (lpData ? *lpcbData : 0);
    USER_BYTES buffer(capacity);
    ULONG length = 0;
    NTSTATUS status =
        NtEnumerateValueKey(key.Handle(), dwIndex, KeyValueFullInformation, buffer.data(), capacity, &length);
    PKEY_VALUE_FULL_INFORMATION information = (PKEY_VALUE_FULL_INFORMATION)buffer.data();
    if (status == STATUS_BUFFER_OVERFLOW && lpData) {
        if (lpcbData) *lpcbData = information->DataLength;
        return ERROR_MORE_DATA;
    }
    // Without lpData an overflow is no failure: the caller wants the name, type or size, not the
    // data that did not fit.
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) return RtlNtStatusToDosError(status);
    // A name that does not fit ends the call here, with type, data and data size left unwritten.
    LSTATUS error = AdvpReturnName(information->Name, information->NameLength, lpValueName, lpcchValueName);
    if (error != ERROR_SUCCESS) return error;
    if (lpType) *lpType = information->Type;
    if (lpData) memcpy(lpData, buffer.data() + information->DataOffset, information->DataLength);
    if (lpcbData) *lpcbData = information->DataLength;
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    HKEY key;
    LSTATUS error = RegOpenKeyExW(hKey, lpSubKey, 0, DELETE | KEY_ENUMERATE_SUB_KEYS, &key);
    if (error != ERROR_SUCCESS) return error;
    // The kernel deletes by handle, hence the open above. The status is kept while the handle is
    // closed through RegCloseKey, which also drops the name remembered for it.
    NTSTATUS status = NtDeleteKey(key);
    RegCloseKey(key);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : RtlNtStatusToDosError(status);
}
