// Values: query, set, delete. A query for the size only (no data buffer) succeeds with the
// size; a buffer too small fails with ERROR_MORE_DATA and the size needed. The value's name
// and data reach the kernel as copies in the process's memory, as the key's path does.
#include <string.h>

#include "advp.h"

namespace {

// Reads, writes and removes single registry values by turning each Win32 call into one kernel
// call. Every entry point opens the key through ADVP_OPEN_KEY with just the right it needs,
// returns early when that fails, builds a counted name with AdvpValueName and converts a failing
// status to a Win32 error. The query also needs a scratch buffer, because the kernel puts a header
// before the data.
constexpr ULONG AdvpPartialHeader = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);

// Name only points into Copy's text, so Copy must outlive the kernel call and stay unchanged until
// then. A NULL value name becomes an empty one, which names the key's default value.
VOID AdvpValueName(PUNICODE_STRING Name, LPCWSTR ValueName, USER_U16STRING* Copy) {
    *Copy = ValueName ? ValueName : u"";
    RtlInitUnicodeString(Name, Copy->c_str());
}

}  // namespace

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    ADVP_OPEN_KEY key(hKey, KEY_QUERY_VALUE);
    if (key.Error() != ERROR_SUCCESS) return key.Error();
    USER_U16STRING copy;
    UNICODE_STRING name;
    AdvpValueName(&name, lpValueName, &copy);
    // The header's three ULONGs take 12 bytes, so a caller with a 4-byte buffer gets a capacity of
    // 16. Without lpData the capacity is the header alone, still enough to learn type and length.
    ULONG capacity = AdvpPartialHeader + (lpData ? *lpcbData : 0);
    USER_BYTES buffer(capacity);
    ULONG needed = 0;
    NTSTATUS status =
        NtQueryValueKey(key.Handle(), &name, KeyValuePartialInformation, buffer.data(), capacity, &needed);
    PKEY_VALUE_PARTIAL_INFORMATION information = (PKEY_VALUE_PARTIAL_INFORMATION)buffer.data();
    // On overflow the header is filled in although the data is not complete, so the type and the
    // full length can be reported from it.
    if (status == STATUS_BUFFER_OVERFLOW) {
        if (lpType) *lpType = information->Type;
        if (lpcbData) *lpcbData = information->DataLength;
        return lpData ? ERROR_MORE_DATA : ERROR_SUCCESS;
    }
    if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
    if (lpType) *lpType = information->Type;
    if (lpData) memcpy(lpData, information->Data, information->DataLength);
    if (lpcbData) *lpcbData = information->DataLength;
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    LSTATUS error = AdvpFaultError("RegSetValueExW");
    if (error != ERROR_SUCCESS) return error;
    ADVP_OPEN_KEY key(hKey, KEY_SET_VALUE);
    if (key.Error() != ERROR_SUCCESS) return key.Error();
    USER_U16STRING copy;
    UNICODE_STRING name;
    AdvpValueName(&name, lpValueName, &copy);
    USER_BYTES data(lpData, lpData + (lpData ? cbData : 0));
    NTSTATUS status = NtSetValueKey(key.Handle(), &name, 0, dwType, lpData ? data.data() : NULL, cbData);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : RtlNtStatusToDosError(status);
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    ADVP_OPEN_KEY key(hKey, KEY_SET_VALUE);
    if (key.Error() != ERROR_SUCCESS) return key.Error();
    USER_U16STRING copy;
    UNICODE_STRING name;
    AdvpValueName(&name, lpValueName, &copy);
    NTSTATUS status = NtDeleteValueKey(key.Handle(), &name);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : RtlNtStatusToDosError(status);
}
