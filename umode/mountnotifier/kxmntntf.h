// The mount notifier library's own state and routines: the driver service it belongs to and
// its notifier GUIDs (read at load), the notifier thread, the drive icon mappings with their
// overlay identifiers, the overlay COM classes and the registration.
#pragma once

#include <objbase.h>
#include <shlobj.h>
#include <windows.h>

#include <storlibum.h>

#include <string.h>

#include <string>
#include <vector>

#define KXMNTNTF_DRIVER_BASE_NAME u"torv6"
#define KXMNTNTF_MODULE_NAME u"torvMntNtf6.dll"
#define KXMNTNTF_OVERLAY_NAME u"QuillonIconOverlay-"
#define KXMNTNTF_SERVICES_KEY u"SYSTEM\\CurrentControlSet\\Services\\"
#define KXMNTNTF_OVERLAY_IDENTIFIERS_KEY \
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers"
// A service name holds at most 59 characters.
#define KXMNTNTF_SERVICE_NAME_CHARS 60
// Texts of a mapping are read up to 520 bytes with their NUL.
#define KXMNTNTF_MAPPING_TEXT_BYTES 520

// {23B0511C-A88D-420E-94B5-E3E7622F895A}: the overlay class of the object map, never served.
inline constexpr CLSID CLSID_KxMntNtfOverlayIcon = {
    0x23B0511C, 0xA88D, 0x420E, {0x94, 0xB5, 0xE3, 0xE7, 0x62, 0x2F, 0x89, 0x5A}};

//
// The module (ntfguids.cpp).
//
// This image's handle, from DllMain.
extern HMODULE KxModule;
// This image's path.
BOOL KxGetModulePath(std::u16string* Path);
// The driver service whose image folder holds this image, found at load; empty when none.
extern WCHAR KxDriverService[KXMNTNTF_SERVICE_NAME_CHARS];
// The mailslot GUID from the service's Parameters; KxMailslotGuidKnown when it was read.
extern GUID KxMailslotGuid;
extern BOOL KxMailslotGuidKnown;
// Reads the service and its GUIDs; the bus GUID goes to the storage bus client.
BOOL LoadNotifierGuids();

//
// The notifier (notifier.cpp).
//
// Starts the notifier thread once per process; a failed start is tried again next time.
VOID StartMountNotifier();
// A to Z or a to z.
BOOL KxIsDriveLetter(WCHAR Char);
// WM_DEVICECHANGE for a letter A to Z or a to z; any other character does nothing.
VOID BroadcastVolumeChange(WCHAR Letter, BOOL Arrival);

//
// The drive icon mappings (iconmaps.cpp). The table is guarded by one lock; readers copy
// what they need out of it.
//
struct DRIVE_ICON_MAPPING {
    std::u16string SubKey;
    ULONG IconIndex = 0;
    std::u16string IconPath;
    std::u16string TmpIconPath;
    std::u16string IconId;
    std::u16string Clsid;
};
// HKLM ...\Services\<service>\Parameters\DriveIconMappings in the 64-bit view.
LSTATUS KxOpenDriveIconMappings(REGSAM Access, BOOL Create, PHKEY Key);
// Rebuilds the table from the registry; the number of mappings kept.
ULONG LoadDriveIconMappings();
VOID ClearDriveIconMappings();
// Copies of the loaded mappings, in table order.
BOOL FindMappingByIconId(LPCWSTR IconId, DRIVE_ICON_MAPPING* Mapping);
BOOL FindMappingByClsid(REFCLSID Clsid, DRIVE_ICON_MAPPING* Mapping);
BOOL IsMappingClsid(REFCLSID Clsid);
std::vector<DRIVE_ICON_MAPPING> KxLoadedMappings();
// The registry's mapping of the icon id: its subkey name; without one, FALSE and in *Count
// the subkeys walked.
BOOL FindDriveIconMapping(HKEY Mappings, LPCWSTR IconId, std::u16string* SubKey, PDWORD Count);
// A REG_SZ or REG_EXPAND_SZ value of at most 520 bytes that ends with its NUL; else empty.
std::u16string KxReadMappingText(HKEY Key, LPCWSTR Value);
// The TmpIconPath of the registry's mapping of the icon id.
BOOL GetMappingTempIconPath(LPCWSTR IconId, std::u16string* Path);

//
// Overlay identifiers (overlayids.cpp).
//
VOID RegisterOverlayIdentifiers();
// Every identifier of this driver service in both views, with its class key.
VOID RemoveAllOverlayIdentifiers();
// Deletes the DriveIconMappings key when no mapping is left in it.
VOID DeleteEmptyDriveIconMappings();

//
// Storage icon records (iconrec.cpp).
//
// S_OK when Path is the root "X:\" of a drive whose storage's record names IconId and a
// loaded mapping has that id; else S_FALSE.
HRESULT IsDriveOfIcon(LPCWSTR Path, LPCWSTR IconId);

//
// COM (overlay.cpp): a class factory for the loaded mapping of Clsid.
//
HRESULT KxGetOverlayClassObject(REFCLSID Clsid, REFIID Iid, void** Object);

//
// Registry helpers (regsup.cpp).
//
// A string value with its terminating NUL.
LSTATUS KxSetString(HKEY Key, LPCWSTR Value, const std::u16string& Text);
// Creates Path below Root in the view of Access and sets its default value.
LSTATUS KxCreateKeyWithDefault(HKEY Root, const std::u16string& Path, REGSAM View, const std::u16string& Default,
                               PHKEY Key);
// The text of a new GUID.
BOOL KxNewGuidText(std::u16string* Text);
// The HRESULT of a Windows error; 0 stays success.
HRESULT KxHresultOfError(DWORD Error);

//
// The exports.
//
extern "C" {
DWORD InstallIcon(LPCWSTR IconFile, LPCWSTR IconId);
DWORD UninstallIcon(LPCWSTR IconId);
BOOL SetIcon(StorageId Id, LPCWSTR IconId);
BOOL ResetIcon(StorageId Id);
BOOL IconInstalled(LPCWSTR IconId);
HRESULT DllGetClassObject(REFCLSID Clsid, REFIID Iid, LPVOID* Object);
HRESULT DllInstall(BOOL Install, LPCWSTR CommandLine);
HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();
}
