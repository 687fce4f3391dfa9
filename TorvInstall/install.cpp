// The program's two runs over the API's install routines, with the cabinet beside the program
// and the system directory as the install folder. An installation's failure is shown in a
// message box; an uninstallation runs on a thread of its own that is abandoned after its wait.
#include <vexoerror.h>
#include <vexofs.h>
#include <vexoinstall.h>

#include <memory>
#include <string>

#include "tinst.h"

namespace {

constexpr WCHAR Caption[] = u"Pelk Install";
constexpr WCHAR AdministratorText[] = u"Installation requires administrator rights. Run the app as administrator.";

// The program's own folder, its last backslash kept, and the cabinet's name.
std::u16string TinstCabinetPath() {
    WCHAR module[MAX_PATH] = {};
    GetModuleFileNameW(NULL, module, MAX_PATH);
    std::u16string path = module;
    SIZE_T slash = path.find_last_of(u'\\');
    path.resize(slash == path.npos ? 0 : slash + 1);
    return path + u"torv.cab";
}

std::u16string TinstSystemDirectory() {
    WCHAR folder[MAX_PATH] = {};
    GetSystemDirectoryW(folder, MAX_PATH);
    return folder;
}

// One uninstallation's result, shared by the waiting thread and the uninstalling one: the
// program's images are shared by every run of it in the host, so nothing of a run is static,
// and an abandoned thread still writes into memory of its own.
struct TINST_UNINSTALL_RUN {
    DWORD Result = 1;  // written by the uninstall thread, read after the wait saw it end
};
using TINST_UNINSTALL_REF = std::shared_ptr<TINST_UNINSTALL_RUN>;

DWORD TinstUninstallThread(LPVOID Parameter) {
    std::unique_ptr<TINST_UNINSTALL_REF> run((TINST_UNINSTALL_REF*)Parameter);
    std::u16string folder = TinstSystemDirectory();
    std::u16string cabinet = TinstCabinetPath();
    DWORD reboot = 0;
    try {
        VexoFileSystem::Uninstall(cabinet.c_str(), TINST_PRODUCT_ID, folder.c_str(), &reboot);
    } catch (const EVEXOError& error) {
        OutputDebugStringW(error.Message());
        return (*run)->Result = 1;
    }
    OutputDebugStringW(u"[Pelk] Successfully uninstalled");
    return (*run)->Result = reboot;
}

}  // namespace

DWORD TinstInstall() {
    std::u16string folder = TinstSystemDirectory();
    std::u16string cabinet = TinstCabinetPath();
    DWORD reboot = 0;
    try {
        VexoFileSystem::Install(cabinet.c_str(), TINST_PRODUCT_ID, folder.c_str(), FALSE,
                                VEXO_MODULE_NETWORK_PROVIDER | VEXO_MODULE_MOUNT_NOTIFIER, &reboot);
    } catch (const EVEXOError& error) {
        LPCWSTR text = error.ErrorCode() == ERROR_ACCESS_DENIED ? AdministratorText : error.Message();
        MessageBoxW(NULL, text, Caption, MB_ICONERROR);
        return reboot | TINST_INSTALL_FAILED;
    }
    OutputDebugStringW(u"[Pelk] Successfully installed");
    return reboot;
}

DWORD TinstUninstall() {
    TINST_UNINSTALL_REF run = std::make_shared<TINST_UNINSTALL_RUN>();
    auto* threadRef = new TINST_UNINSTALL_REF(run);
    HANDLE thread = CreateThread(NULL, 0, TinstUninstallThread, threadRef, 0, NULL);
    if (!thread) {
        delete threadRef;
        return 1;
    }
    DWORD waited = WaitForSingleObject(thread, TINST_UNINSTALL_WAIT_MS);
    CloseHandle(thread);
    if (waited == WAIT_OBJECT_0) return run->Result;
    OutputDebugStringW(u"[Pelk] Uninstall failed (timeout)");
    return 1;
}
