// The drive icon mappings: one numbered subkey of the driver service's DriveIconMappings key
// per installed icon, and the process-wide table of those loaded. A reload builds the whole
// table before it replaces the old one under the lock, so no reader sees it half filled.
#include <drvsup.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "kxmntntf.h"

namespace {

// InstallIcon writes this same number, so its mappings pass the filter in KxpReadMapping; a subkey
// with another type is left out of the table.
constexpr DWORD KxpStorageTypeOfMappings = 7;

// Guards KxpMappings. It is not recursive, so code that holds it must not call another function
// here that takes it.
std::mutex KxpMappingsLock;
std::vector<DRIVE_ICON_MAPPING> KxpMappings;

// Default covers a missing value, a wrong type and a wrong size: data longer than four bytes fails
// the query itself, shorter data fails the size test.
DWORD KxpReadDword(HKEY Key, LPCWSTR Value, DWORD Default) {
    DWORD data = 0, type = 0, size = sizeof(data);
    if (RegQueryValueExW(Key, Value, NULL, &type, (LPBYTE)&data, &size) != ERROR_SUCCESS || type != REG_DWORD ||
        size != sizeof(data)) {
        return Default;
    }
    return data;
}

LSTATUS KxpOpenMapping(HKEY Mappings, const std::u16string& SubKey, PHKEY Key) {
    return RegOpenKeyExW(Mappings, SubKey.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, Key);
}

// The mapping of the subkey's open key; FALSE when it is not one to keep.
BOOL KxpReadMapping(HKEY Key, const std::u16string& SubKey, DRIVE_ICON_MAPPING* Mapping) {
    // A missing StorageType reads as 0 and so rejects the subkey.
    if (KxpReadDword(Key, u"StorageType", 0) != KxpStorageTypeOfMappings) return FALSE;
    Mapping->SubKey = SubKey;
    Mapping->IconPath = KxReadMappingText(Key, u"IconPath");
    Mapping->IconIndex = KxpReadDword(Key, u"IconIndex", 0);
    Mapping->TmpIconPath = KxReadMappingText(Key, u"TmpIconPath");
    Mapping->IconId = KxReadMappingText(Key, u"IconId");
    Mapping->Clsid = KxReadMappingText(Key, u"CLSID");
    // Only an absent or unreadable CLSID drops the mapping here. Text that is no valid CLSID stays
    // in the table and is passed over by FindMappingByClsid.
    return !Mapping->Clsid.empty();
}

// The subkey names of the mappings key in enumeration order.
std::vector<std::u16string> KxpSubKeys(HKEY Mappings) {
    std::vector<std::u16string> names;
    for (DWORD index = 0;; index++) {
        WCHAR name[256];
        // The call takes the room with the NUL and gives back the length without it, so this is
        // set again on each pass. Key names have at most 255 characters, so 256 is enough.
        DWORD length = RTL_NUMBER_OF(name);
        if (RegEnumKeyExW(Mappings, index, name, &length, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) return names;
        names.emplace_back(name, length);
    }
}

BOOL KxpSameText(const std::u16string& A, LPCWSTR B) {
    // The lengths must match first, since the comparison covers just A.size() characters and would
    // otherwise accept a longer B by its prefix.
    if (!B || A.size() != std::char_traits<char16_t>::length(B)) return FALSE;
    return DsCompareNames(A.c_str(), B, A.size()) == 0;
}

}  // namespace

LSTATUS KxOpenDriveIconMappings(REGSAM Access, BOOL Create, PHKEY Key) {
    // KxDriverService must be filled before this is called, which is why DllMain runs
    // LoadNotifierGuids ahead of LoadDriveIconMappings.
    std::u16string path = std::u16string(KXMNTNTF_SERVICES_KEY) + KxDriverService + u"\\Parameters\\DriveIconMappings";
    if (Create) {
        return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, NULL, 0, Access | KEY_WOW64_64KEY, NULL, Key, NULL);
    }
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, Access | KEY_WOW64_64KEY, Key);
}

std::u16string KxReadMappingText(HKEY Key, LPCWSTR Value) {
    WCHAR text[KXMNTNTF_MAPPING_TEXT_BYTES / sizeof(WCHAR)];
    DWORD type = 0, size = sizeof(text);
    if (RegQueryValueExW(Key, Value, NULL, &type, (LPBYTE)text, &size) != ERROR_SUCCESS) return {};
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || size < sizeof(WCHAR) || size % sizeof(WCHAR)) return {};
    // The registry does not guarantee a terminator. "ab" stored with its NUL is 6 bytes, so
    // text[2] is checked; stored in 4 bytes, text[1] is 'b' and the result is empty.
    if (text[size / sizeof(WCHAR) - 1] != 0) return {};
    return text;
}

ULONG LoadDriveIconMappings() {
    std::vector<DRIVE_ICON_MAPPING> table;
    HKEY mappings;
    if (KxOpenDriveIconMappings(KEY_READ, FALSE, &mappings) == ERROR_SUCCESS) {
        for (const std::u16string& name : KxpSubKeys(mappings)) {
            HKEY key;
            // The walk stops at the first subkey that cannot be opened.
            if (KxpOpenMapping(mappings, name, &key) != ERROR_SUCCESS) break;
            DRIVE_ICON_MAPPING mapping;
            if (KxpReadMapping(key, name, &mapping)) table.push_back(std::move(mapping));
            RegCloseKey(key);
        }
        RegCloseKey(mappings);
    }
    // Names sort as text, so "10" comes before "2". This order decides which mapping a search
    // finds first when two share an icon id or CLSID.
    std::sort(table.begin(), table.end(),
              [](const DRIVE_ICON_MAPPING& A, const DRIVE_ICON_MAPPING& B) { return A.SubKey < B.SubKey; });
    // Counted before the move below, which gives the table's contents away.
    ULONG count = (ULONG)table.size();
    std::lock_guard<std::mutex> guard(KxpMappingsLock);
    KxpMappings = std::move(table);
    return count;
}

VOID ClearDriveIconMappings() {
    std::lock_guard<std::mutex> guard(KxpMappingsLock);
    KxpMappings.clear();
}

std::vector<DRIVE_ICON_MAPPING> KxLoadedMappings() {
    std::lock_guard<std::mutex> guard(KxpMappingsLock);
    return KxpMappings;
}

BOOL FindMappingByIconId(LPCWSTR IconId, DRIVE_ICON_MAPPING* Mapping) {
    std::lock_guard<std::mutex> guard(KxpMappingsLock);
    for (const DRIVE_ICON_MAPPING& mapping : KxpMappings) {
        if (!KxpSameText(mapping.IconId, IconId)) continue;
        if (Mapping) *Mapping = mapping;
        return TRUE;
    }
    return FALSE;
}

BOOL FindMappingByClsid(REFCLSID Clsid, DRIVE_ICON_MAPPING* Mapping) {
    std::lock_guard<std::mutex> guard(KxpMappingsLock);
    for (const DRIVE_ICON_MAPPING& mapping : KxpMappings) {
        CLSID clsid;
        // Comparing parsed CLSIDs rather than their text makes the letter case of the stored
        // digits irrelevant.
        if (FAILED(CLSIDFromString(mapping.Clsid.c_str(), &clsid)) || !(clsid == Clsid)) continue;
        if (Mapping) *Mapping = mapping;
        return TRUE;
    }
    return FALSE;
}

BOOL IsMappingClsid(REFCLSID Clsid) { return FindMappingByClsid(Clsid, NULL); }

// Walks the registry, not the loaded table, and ignores StorageType. With subkeys "0", "1" and "2"
// and no match, Count becomes 3, the first number KxpFreeSubKeyName tries; a match on "2" gives 2.
BOOL FindDriveIconMapping(HKEY Mappings, LPCWSTR IconId, std::u16string* SubKey, PDWORD Count) {
    DWORD walked = 0;
    for (const std::u16string& name : KxpSubKeys(Mappings)) {
        HKEY key;
        if (KxpOpenMapping(Mappings, name, &key) != ERROR_SUCCESS) break;
        std::u16string id = KxReadMappingText(key, u"IconId");
        RegCloseKey(key);
        // A subkey without a readable IconId ends the search, so those enumerated after it are
        // neither compared nor counted.
        if (id.empty()) break;
        if (KxpSameText(id, IconId)) {
            *SubKey = name;
            if (Count) *Count = walked;
            return TRUE;
        }
        walked++;
    }
    if (Count) *Count = walked;
    return FALSE;
}

BOOL GetMappingTempIconPath(LPCWSTR IconId, std::u16string* Path) {
    HKEY mappings;
    if (KxOpenDriveIconMappings(KEY_READ, FALSE, &mappings) != ERROR_SUCCESS) return FALSE;
    std::u16string subKey;
    BOOL found = FindDriveIconMapping(mappings, IconId, &subKey, NULL);
    HKEY key;
    if (found && KxpOpenMapping(mappings, subKey, &key) == ERROR_SUCCESS) {
        *Path = KxReadMappingText(key, u"TmpIconPath");
        RegCloseKey(key);
    } else {
        found = FALSE;
    }
    RegCloseKey(mappings);
    // An unreadable TmpIconPath leaves Path empty and counts as not found.
    return found && !Path->empty();
}
