// Opening, creating and closing keys. RegCreateKeyExW makes the missing keys of the path one
// by one, as Windows does.
#include "advp.h"

namespace {

// The view bits choose the name; the kernel is asked for the rights alone.
ACCESS_MASK AdvpKeyRights(REGSAM Access) { return Access & ~KEY_WOW64_RES; }

// Creates or opens the key named by the first Length characters of the path. AdvpKeyAttributes
// rebuilds the attributes inside Name each time, so the ones from an earlier call are no longer
// valid.
NTSTATUS AdvpCreateKeyAt(ADVP_KEY_NAME* Name, SIZE_T Length, ACCESS_MASK Access, DWORD Options, PHANDLE Key,
                         PULONG Disposition) {
    return NtCreateKey(Key, Access, AdvpKeyAttributes(Name, Length), 0, NULL, Options, Disposition);
}

// Creates each key of the path below the part known to exist, then the last one.
NTSTATUS AdvpCreateKeyPath(ADVP_KEY_NAME* Name, ACCESS_MASK Access, DWORD Options, PHANDLE Key, PULONG Disposition) {
    // The whole path is tried first, which is enough when only the last key is missing or none is.
    // Just the two "not found" answers lead to the walk below.
    NTSTATUS status = AdvpCreateKeyAt(Name, Name->Path.size(), Access, Options, Key, Disposition);
    if (status != STATUS_OBJECT_NAME_NOT_FOUND && status != STATUS_OBJECT_PATH_NOT_FOUND) return status;
    // For \Registry\Machine\A\B\C with KnownLength 17, the search starts at 18, past the
    // separator, and stops at 19 and 21: \A and \A\B are made here and C after the loop.
    for (SIZE_T end = Name->Path.find(u'\\', Name->KnownLength + 1); end != std::u16string::npos;
         end = Name->Path.find(u'\\', end + 1)) {
        HANDLE intermediate;
        // A key that exists is simply opened, so the walk passes over it. The right to create
        // subkeys is all that is asked for, and keys already made stay if a later one fails.
        status = AdvpCreateKeyAt(Name, end, KEY_CREATE_SUB_KEY, Options, &intermediate, NULL);
        if (!NT_SUCCESS(status)) return status;
        NtClose(intermediate);
    }
    return AdvpCreateKeyAt(Name, Name->Path.size(), Access, Options, Key, Disposition);
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    ADVP_KEY_NAME name;
    LSTATUS error = AdvpResolveKey(hKey, lpSubKey, samDesired, &name);
    if (error != ERROR_SUCCESS) return error;
    HANDLE key;
    NTSTATUS status = NtOpenKey(&key, AdvpKeyRights(samDesired), AdvpKeyAttributes(&name, name.Path.size()));
    if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
    // Remembering the path and view lets later calls resolve subkeys of this handle by full name.
    // Otherwise AdvpResolveKey would treat it as a key opened elsewhere, without a registry view.
    AdvpRememberKey((HKEY)key, name);
    *phkResult = (HKEY)key;
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    LSTATUS error = AdvpFaultError("RegCreateKeyExW");
    if (error != ERROR_SUCCESS) return error;
    ADVP_KEY_NAME name;
    error = AdvpResolveKey(hKey, lpSubKey, samDesired, &name);
    if (error != ERROR_SUCCESS) return error;
    HANDLE key;
    ULONG disposition = 0;
    NTSTATUS status = AdvpCreateKeyPath(&name, AdvpKeyRights(samDesired), dwOptions, &key, &disposition);
    if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
    AdvpRememberKey((HKEY)key, name);
    *phkResult = (HKEY)key;
    if (lpdwDisposition) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
    // Predefined keys are constants, not kernel handles, so there is nothing to close.
    if (AdvpIsPredefinedKey(hKey)) return ERROR_SUCCESS;
    // Forgotten before the close: once closed, the same handle value can be given to another
    // thread's new key, and its entry would be the one erased.
    AdvpForgetKey(hKey);
    NTSTATUS status = NtClose(hKey);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : RtlNtStatusToDosError(status);
}

// Lets a function take either kind of key: a real handle is borrowed and Access is not applied to
// it, while a predefined key is opened with Access and marked as owned, so that the destructor
// closes it. Callers check Error() before using Handle().
ADVP_OPEN_KEY::ADVP_OPEN_KEY(HKEY Key, ACCESS_MASK Access) {
    if (!AdvpIsPredefinedKey(Key)) {
        Handle_ = Key;
        return;
    }
    HKEY opened;
    Error_ = RegOpenKeyExW(Key, NULL, 0, Access, &opened);
    Handle_ = opened;
    Owned_ = Error_ == ERROR_SUCCESS;
}

ADVP_OPEN_KEY::~ADVP_OPEN_KEY() {
    if (Owned_) RegCloseKey((HKEY)Handle_);
}

// Needs a real handle with the right to enumerate, as a predefined key is not opened here. The
// list ends at the first index the kernel refuses, whatever the reason, so an error gives a
// shorter or empty list.
std::vector<std::u16string> AdvpSubKeyNames(HANDLE Key) {
    std::vector<std::u16string> names;
    UCHAR buffer[sizeof(KEY_BASIC_INFORMATION) + 512 * sizeof(WCHAR)];
    ULONG length;
    for (ULONG index = 0;
         NT_SUCCESS(NtEnumerateKey(Key, index, KeyBasicInformation, buffer, sizeof(buffer), &length)); index++) {
        PKEY_BASIC_INFORMATION information = (PKEY_BASIC_INFORMATION)buffer;
        // NameLength is in bytes and the name has no NUL, so the length is passed explicitly: 6
        // bytes make 3 characters.
        names.emplace_back(information->Name, information->NameLength / sizeof(WCHAR));
    }
    return names;
}
