// The class layer's install and uninstall of the product's driver package.
#include "vexoclassp.h"
#include "vexofs.h"
#include "vexoinstall.h"

void VexoFileSystem::Install(LPCWSTR CabinetPath, LPCSTR ProductName, LPCWSTR InstallFolder, BOOL PnpBus,
                             DWORD InstallModules, PDWORD RebootFlags) {
    // ExtraFlag is fixed at FALSE, so callers of the class cannot set it. The throw follows at
    // once, before another call can replace the last error.
    if (!VexoApiInstall(CabinetPath, ProductName, InstallFolder, PnpBus, FALSE, InstallModules, RebootFlags))
        VexoThrowLastError();
}

// Takes no module selection, unlike Install, because removal covers every package file.
void VexoFileSystem::Uninstall(LPCWSTR CabinetPath, LPCSTR ProductName, LPCWSTR InstallFolder, PDWORD RebootFlags) {
    if (!VexoApiUninstall(CabinetPath, ProductName, InstallFolder, RebootFlags)) VexoThrowLastError();
}
