// Installed icons: InstallIcon copies an icon file to a private temporary copy that Explorer
// is shown and records a drive icon mapping for its id; UninstallIcon removes both. After
// either the table is reloaded and this service's overlay identifiers are written again for
// the mappings left. Both are for administrators only.
#include <drvsup.h>

#include "kxmntntf.h"

namespace {

constexpr DWORD KxpCopyChunk = 0x10000;
const HRESULT KxpNotAdministrator = HRESULT_FROM_WIN32(ERROR_PRIVILEGE_NOT_HELD);

// Copies the open source into the open target until a chunk comes back short.
BOOL KxpCopyContents(HANDLE Source, HANDLE Target) {
    PBYTE chunk = (PBYTE)HeapAlloc(GetProcessHeap(), 0, KxpCopyChunk);
    if (!chunk) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    BOOL copied = FALSE;
    for (;;) {
        DWORD read = 0, written = 0;
        if (!ReadFile(Source, chunk, KxpCopyChunk, &read, NULL)) break;
        if (!WriteFile(Target, chunk, read, &written, NULL) || written != read) break;
        if (read < KxpCopyChunk) {
            copied = TRUE;
            break;
        }
    }
    DS_KEEP_ERROR keep;
    HeapFree(GetProcessHeap(), 0, chunk);
    return copied;
}

// The private copy of the icon file in the temporary folder, "icon<n>.TMP". A copy that
// fails is deleted again.
BOOL KxpCopyToTemporaryFile(LPCWSTR IconFile, std::u16string* Copy) {
    HANDLE source = CreateFileW(IconFile, GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (source == INVALID_HANDLE_VALUE) return FALSE;
    WCHAR folder[MAX_PATH], name[MAX_PATH];
    DWORD folderLength = GetTempPathW(RTL_NUMBER_OF(folder), folder);
    BOOL named = folderLength && folderLength < RTL_NUMBER_OF(folder) && GetTempFileNameW(folder, u"icon", 0, name);
    HANDLE target = named ? CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, NULL)
                          : INVALID_HANDLE_VALUE;
    BOOL copied = target != INVALID_HANDLE_VALUE && KxpCopyContents(source, target);
    DS_KEEP_ERROR keep;
    if (target != INVALID_HANDLE_VALUE) CloseHandle(target);
    CloseHandle(source);
    if (!copied && named) DeleteFileW(name);
    if (copied) *Copy = name;
    return copied;
}

// A subkey name no mapping has: the count of mappings walked, or the next free number above.
std::u16string KxpFreeSubKeyName(HKEY Mappings, DWORD Count) {
    for (DWORD number = Count;; number++) {
        std::u16string name;
        for (char digit : std::to_string(number)) name += (WCHAR)digit;
        HKEY existing;
        if (RegOpenKeyExW(Mappings, name.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &existing) != ERROR_SUCCESS) {
            return name;
        }
        RegCloseKey(existing);
    }
}

VOID WriteDriveIconMapping(LPCWSTR IconFile, const std::u16string& Copy, LPCWSTR IconId) {
    HKEY mappings;
    if (KxOpenDriveIconMappings(KEY_READ | KEY_WRITE, FALSE, &mappings) != ERROR_SUCCESS) return;
    std::u16string subKey;
    DWORD count = 0;
    if (FindDriveIconMapping(mappings, IconId, &subKey, &count)) {
        UninstallIcon(IconId);
        FindDriveIconMapping(mappings, IconId, &subKey, &count);
    }
    HKEY key;
    std::u16string clsid;
    if (KxNewGuidText(&clsid) &&
        RegCreateKeyExW(mappings, KxpFreeSubKeyName(mappings, count).c_str(), 0, NULL, 0,
                        KEY_WRITE | KEY_WOW64_64KEY, NULL, &key, NULL) == ERROR_SUCCESS) {
        DWORD index = 0, storageType = 7;
        KxSetString(key, u"CLSID", clsid);
        KxSetString(key, u"IconPath", IconFile);
        KxSetString(key, u"TmpIconPath", Copy);
        KxSetString(key, u"IconId", IconId);
        RegSetValueExW(key, u"IconIndex", 0, REG_DWORD, (const BYTE*)&index, sizeof(index));
        RegSetValueExW(key, u"StorageType", 0, REG_DWORD, (const BYTE*)&storageType, sizeof(storageType));
        RegCloseKey(key);
    }
    RegCloseKey(mappings);
}

VOID KxpReloadAndRegister() {
    if (LoadDriveIconMappings() > 0) RegisterOverlayIdentifiers();
}

// Deletes the registry's mapping of the icon id and its temporary copy; ERROR_SUCCESS when
// there was none. A mapping whose copy cannot be named stays.
DWORD KxpDeleteMapping(LPCWSTR IconId, BOOL* Kept) {
    *Kept = FALSE;
    HKEY mappings;
    if (KxOpenDriveIconMappings(KEY_READ | KEY_WRITE | DELETE, FALSE, &mappings) != ERROR_SUCCESS) return ERROR_SUCCESS;
    std::u16string subKey, copy;
    DWORD error = ERROR_SUCCESS;
    if (FindDriveIconMapping(mappings, IconId, &subKey, NULL)) {
        HKEY key;
        if (RegOpenKeyExW(mappings, subKey.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
            copy = KxReadMappingText(key, u"TmpIconPath");
            RegCloseKey(key);
        }
        if (copy.empty()) {
            *Kept = TRUE;
            error = ERROR_FILE_NOT_FOUND;
        } else {
            if (!DeleteFileW(copy.c_str())) error = GetLastError();
            LSTATUS deleted = RegDeleteTreeW(mappings, subKey.c_str());
            if (deleted != ERROR_SUCCESS) error = deleted;
        }
    }
    RegCloseKey(mappings);
    return error;
}

}  // namespace

extern "C" DWORD UninstallIcon(LPCWSTR IconId) {
    if (!DsIsAdministrator()) return KxpNotAdministrator;
    RemoveAllOverlayIdentifiers();
    BOOL kept;
    DWORD error = KxpDeleteMapping(IconId, &kept);
    if (!kept) KxpReloadAndRegister();
    return KxHresultOfError(error);
}

extern "C" DWORD InstallIcon(LPCWSTR IconFile, LPCWSTR IconId) {
    if (!DsIsAdministrator()) return KxpNotAdministrator;
    std::u16string copy;
    if (!KxpCopyToTemporaryFile(IconFile, &copy)) return KxHresultOfError(GetLastError());
    WriteDriveIconMapping(IconFile, copy, IconId);
    KxpReloadAndRegister();
    return S_OK;
}

extern "C" BOOL IconInstalled(LPCWSTR IconId) {
    HKEY mappings;
    if (KxOpenDriveIconMappings(KEY_READ, FALSE, &mappings) != ERROR_SUCCESS) return FALSE;
    std::u16string subKey;
    BOOL installed = FindDriveIconMapping(mappings, IconId, &subKey, NULL);
    RegCloseKey(mappings);
    return installed;
}
