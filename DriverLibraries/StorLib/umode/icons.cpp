// Forwarders to the mount notifier library's icon exports: the library is loaded by its full
// path and stays loaded; each export is found by its own name.
#include "storlibup.h"

namespace {

FARPROC StorLibpIconExport(LPCWSTR LibraryPath, LPCSTR Export) {
    HMODULE library = LoadLibraryW(LibraryPath);
    return library ? GetProcAddress(library, Export) : NULL;
}

// An export's result of 0 is success; any other is the error.
BOOL StorLibpIconResult(DWORD Result, PBOOL Done) {
    if (Result != 0) return StorLibpFail(Result);
    *Done = TRUE;
    return TRUE;
}

}  // namespace

BOOL StorLibInstallIcon(LPCWSTR LibraryPath, LPCWSTR IconFile, LPCWSTR IconId, PBOOL Installed) {
    auto install = (DWORD(*)(LPCWSTR, LPCWSTR))StorLibpIconExport(LibraryPath, "InstallIcon");
    if (!install) return FALSE;
    return StorLibpIconResult(install(IconFile, IconId), Installed);
}

BOOL StorLibUninstallIcon(LPCWSTR LibraryPath, LPCWSTR IconId, PBOOL Uninstalled) {
    auto uninstall = (DWORD(*)(LPCWSTR))StorLibpIconExport(LibraryPath, "UninstallIcon");
    if (!uninstall) return FALSE;
    return StorLibpIconResult(uninstall(IconId), Uninstalled);
}

BOOL StorLibSetIcon(LPCWSTR LibraryPath, StorageId Id, LPCWSTR IconId) {
    auto set = (BOOL(*)(StorageId, LPCWSTR))StorLibpIconExport(LibraryPath, "SetIcon");
    return set ? set(Id, IconId) : FALSE;
}

BOOL StorLibResetIcon(LPCWSTR LibraryPath, StorageId Id) {
    auto reset = (BOOL(*)(StorageId))StorLibpIconExport(LibraryPath, "ResetIcon");
    return reset ? reset(Id) : FALSE;
}

BOOL StorLibIconInstalled(LPCWSTR LibraryPath, LPCWSTR IconId) {
    auto installed = (BOOL(*)(LPCWSTR))StorLibpIconExport(LibraryPath, "IconInstalled");
    return installed ? installed(IconId) : FALSE;
}
