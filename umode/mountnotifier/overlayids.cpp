// The Explorer overlay identifiers of the loaded mappings: for mapping d (from 1, in table
// order) the key "<d>QuillonIconOverlay-<service>" under ShellIconOverlayIdentifiers naming
// the mapping's class, and the class's in-process server, the DLL's build for the view: the
// 32-bit twin's folder in the 32-bit view, the driver's image folder in the 64-bit view.
#include <drvsup.h>

#include <vector>

#include "kxmntntf.h"

namespace {

// "<image folder of the view>\torvMntNtf6.dll".
BOOL KxpModuleOfView(BOOL Wow64Twin, std::u16string* Path) {
    WCHAR folder[MAX_PATH];
    DWORD length = RTL_NUMBER_OF(folder);
    // The folder has to fit in MAX_PATH characters. On failure Path is left alone, and
    // RegisterOverlayIdentifiers then writes nothing in either view.
    if (!DsGetServiceImageFolder(KxDriverService, Wow64Twin, folder, &length)) return FALSE;
    *Path = std::u16string(folder) + u"\\" KXMNTNTF_MODULE_NAME;
    return TRUE;
}

// Writes one mapping into one view: number 1 of service torv6 becomes "1QuillonIconOverlay-torv6".
// The identifier's default value is the class id and the class key's default value is the
// identifier's name, so each leads to the other. A failure in the class part returns early and
// leaves the keys already written.
VOID RegisterOverlayIdentifier(ULONG Number, const DRIVE_ICON_MAPPING& Mapping, const std::u16string& Module,
                               REGSAM View) {
    std::u16string name;
    for (char digit : std::to_string(Number)) name += (WCHAR)digit;
    name += KXMNTNTF_OVERLAY_NAME;
    name += KxDriverService;
    KxCreateKeyWithDefault(HKEY_LOCAL_MACHINE, std::u16string(KXMNTNTF_OVERLAY_IDENTIFIERS_KEY) + u"\\" + name, View,
                           Mapping.Clsid, NULL);
    HKEY server;
    std::u16string clsidKey = u"CLSID\\" + Mapping.Clsid;
    if (KxCreateKeyWithDefault(HKEY_CLASSES_ROOT, clsidKey, View, name, NULL) != ERROR_SUCCESS) return;
    // Only this key's handle is asked for, because a second value goes into it; given NULL, the
    // helper closes the key itself.
    if (KxCreateKeyWithDefault(HKEY_CLASSES_ROOT, clsidKey + u"\\InProcServer32", View, Module, &server) !=
        ERROR_SUCCESS) {
        return;
    }
    KxSetString(server, u"ThreadingModel", u"Apartment");
    RegCloseKey(server);
}

// The identifier's name holds "QuillonIconOverlay-" after at least one character, followed
// by this service's name.
BOOL KxpIsOwnIdentifier(const std::u16string& Name) {
    std::u16string_view marker = KXMNTNTF_OVERLAY_NAME;
    // Searching from 1 passes over the unnumbered "QuillonIconOverlay-<service>" key, which the
    // overlay script in register.cpp writes and removes.
    SIZE_T at = Name.find(marker, 1);
    if (at == std::u16string::npos) return FALSE;
    SIZE_T service = std::char_traits<char16_t>::length(KxDriverService);
    std::u16string rest = Name.substr(at + marker.size());
    return rest.size() >= service && DsCompareNames(rest.c_str(), KxDriverService, service) == 0;
}

// Deletes this service's identifiers of one view with their class keys.
VOID RemoveOverlayIdentifiers(REGSAM View) {
    HKEY identifiers;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KXMNTNTF_OVERLAY_IDENTIFIERS_KEY, 0, KEY_READ | KEY_WRITE | DELETE | View,
                      &identifiers) != ERROR_SUCCESS) {
        return;
    }
    // Names are gathered before any deletion, since deleting a subkey during the enumeration would
    // shift the indexes and skip names.
    std::vector<std::u16string> own;
    for (DWORD index = 0;; index++) {
        WCHAR name[256];
        // RegEnumKeyExW overwrites the length with that of the name found, so it is set again each
        // round. A key name has at most 255 characters, which leaves room for the NUL.
        DWORD length = RTL_NUMBER_OF(name);
        if (RegEnumKeyExW(identifiers, index, name, &length, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
        if (KxpIsOwnIdentifier(name)) own.emplace_back(name);
    }
    for (const std::u16string& name : own) {
        HKEY key;
        if (RegOpenKeyExW(identifiers, name.c_str(), 0, KEY_QUERY_VALUE | View, &key) == ERROR_SUCCESS) {
            // The class id must be read before the identifier is deleted, because it is what leads
            // to the class key.
            std::u16string clsid = KxReadMappingText(key, NULL);
            RegCloseKey(key);
            HKEY classes;
            if (!clsid.empty() && RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ | DELETE | View, &classes) ==
                                      ERROR_SUCCESS) {
                // RegDeleteTreeW takes no view flag, so it works below a handle opened in the
                // wanted view.
                RegDeleteTreeW(classes, clsid.c_str());
                RegCloseKey(classes);
            }
        }
        RegDeleteTreeW(identifiers, name.c_str());
    }
    RegCloseKey(identifiers);
}

}  // namespace

// Both module paths are found before the first write, and both loops number the same copy of the
// table, so a mapping has the same number in both views. Nothing is deleted here: after the table
// shrinks, higher numbers stay until RemoveAllOverlayIdentifiers runs.
VOID RegisterOverlayIdentifiers() {
    std::u16string native, twin;
    if (!KxDriverService[0] || !KxpModuleOfView(TRUE, &twin) || !KxpModuleOfView(FALSE, &native)) return;
    std::vector<DRIVE_ICON_MAPPING> mappings = KxLoadedMappings();
    for (ULONG i = 0; i < mappings.size(); i++) RegisterOverlayIdentifier(i + 1, mappings[i], twin, KEY_WOW64_32KEY);
    for (ULONG i = 0; i < mappings.size(); i++) RegisterOverlayIdentifier(i + 1, mappings[i], native, KEY_WOW64_64KEY);
}

VOID RemoveAllOverlayIdentifiers() {
    RemoveOverlayIdentifiers(KEY_WOW64_64KEY);
    RemoveOverlayIdentifiers(KEY_WOW64_32KEY);
}

VOID DeleteEmptyDriveIconMappings() {
    HKEY mappings;
    if (KxOpenDriveIconMappings(KEY_READ, FALSE, &mappings) != ERROR_SUCCESS) return;
    WCHAR name[256];
    DWORD length = RTL_NUMBER_OF(name);
    // Only ERROR_NO_MORE_ITEMS at index 0 proves that no mapping is left; any other failure keeps
    // the key.
    BOOL empty = RegEnumKeyExW(mappings, 0, name, &length, NULL, NULL, NULL, NULL) == ERROR_NO_MORE_ITEMS;
    RegCloseKey(mappings);
    if (!empty) return;
    HKEY parameters;
    std::u16string path = std::u16string(KXMNTNTF_SERVICES_KEY) + KxDriverService + u"\\Parameters";
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | DELETE | KEY_WOW64_64KEY, &parameters) !=
        ERROR_SUCCESS) {
        return;
    }
    // RegDeleteKeyW refuses a key that has subkeys, so a mapping added after the check above is
    // not lost.
    RegDeleteKeyW(parameters, u"DriveIconMappings");
    RegCloseKey(parameters);
}
