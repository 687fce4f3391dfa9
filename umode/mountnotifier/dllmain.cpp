// The library's entry points: its load, which reads the notifier GUIDs and the drive icon
// mappings, and the class-object request, which starts the notifier first. Only the loaded
// mappings' CLSIDs are served; the shell service object's request only starts the notifier.
#include "kxmntntf.h"

namespace {

// The host program whose path holds this name does not get the library.
constexpr std::u16string_view KxpRefusedHost = u"iexplorer.exe";

BOOL KxpIsRefusedHost() {
    WCHAR path[MAX_PATH];
    DWORD length = GetModuleFileNameW(NULL, path, RTL_NUMBER_OF(path));
    std::u16string lower(path, length);
    for (WCHAR& c : lower) {
        if (c >= u'A' && c <= u'Z') c = (WCHAR)(c + (u'a' - u'A'));
    }
    return lower.find(KxpRefusedHost) != std::u16string::npos;
}

}  // namespace

extern "C" BOOL DllMain(HINSTANCE Instance, DWORD Reason, LPVOID Reserved) {
    if (Reason == DLL_PROCESS_ATTACH) {
        if (KxpIsRefusedHost()) return FALSE;
        KxModule = (HMODULE)Instance;
        // Without the service or its GUIDs the notifier finds no mailslot and no storages;
        // the COM classes still work.
        LoadNotifierGuids();
        LoadDriveIconMappings();
    } else if (Reason == DLL_PROCESS_DETACH) {
        ClearDriveIconMappings();
    }
    return TRUE;
}

extern "C" HRESULT DllGetClassObject(REFCLSID Clsid, REFIID Iid, LPVOID* Object) {
    StartMountNotifier();
    if (Clsid == CLSID_KxMntNtfOverlayIcon) return E_FAIL;
    return KxGetOverlayClassObject(Clsid, Iid, Object);
}
