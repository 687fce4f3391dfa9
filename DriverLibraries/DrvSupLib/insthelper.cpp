// The package libraries: copied to their place (and their 32-bit twins under WOW64), then
// registered by their own DllInstall, which is called on the copy in the run's protected
// temporary folder; removed after their DllInstall undid the registration.
#include <evtlog.h>

#include "dsinstp.h"

namespace {

typedef HRESULT (*DSP_DLL_INSTALL)(BOOL Install, LPCWSTR ProductInstanceName);
constexpr SIZE_T DspMaxWideProduct = 255;

std::u16string DspFileName(LPCWSTR Path) {
    std::u16string_view path = Path;
    SIZE_T slash = path.find_last_of(u'\\');
    return std::u16string(slash == path.npos ? path : path.substr(slash + 1));
}

// A target of the same or a newer version stays; a copy that fails goes in at the restart.
BOOL DspPlaceLibrary(LPCWSTR Source, const std::u16string& Target, PBOOL Reboot) {
    // The early return needs an existing target and a version comparison that worked; otherwise
    // the copy goes ahead.
    INT compared = -1;
    if (DsFileExists(Target.c_str(), TRUE) && DsCompareFileVersions(Target.c_str(), Source, &compared) && compared >= 0)
        return TRUE;
    if (DsCopyFile(Source, Target.c_str(), FALSE, TRUE)) return TRUE;
    // Swaps the four characters of the extension, so C:\P\a.dll is staged as C:\P\a.tmp. Staying
    // in the same folder keeps both names on one volume, which a move delayed to the restart
    // requires.
    std::u16string temporary = Target.substr(0, Target.size() >= 4 ? Target.size() - 4 : 0) + u".tmp";
    if (!DsCopyFile(Source, temporary.c_str(), FALSE, TRUE) ||
        !MoveFileExW(temporary.c_str(), Target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT))
        return FALSE;
    *Reboot = TRUE;
    return TRUE;
}

// The twin has the same file name as the main library, so under an install folder it needs a
// subfolder of its own.
std::u16string DspTwinFolder(const std::u16string& InstallFolder) {
    return InstallFolder.empty() ? DspWindowsFolder() + u"\\SysWOW64" : InstallFolder + u"\\WOW64";
}

}  // namespace

// On install the files are placed before DllInstall runs, so a failed copy registers nothing; on
// removal the registration is undone before the files go.
BOOL DspInstallHelperDll(BOOL Install, LPCSTR Product, LPCWSTR LibraryPath, LPCWSTR TwinPath,
                         const std::u16string& InstallFolder, PBOOL Reboot) {
    std::u16string name = DspFileName(LibraryPath);
    std::u16string target = (InstallFolder.empty() ? DspSystemFolder() : InstallFolder) + u"\\" + name;
    std::u16string twinTarget = DspTwinFolder(InstallFolder) + u"\\" + name;
    if (Install) {
        if (!DspPlaceLibrary(LibraryPath, target, Reboot)) return FALSE;
        if (TwinPath) {
            if (!InstallFolder.empty() && !DspCreateInstallFolder(DspTwinFolder(InstallFolder))) return FALSE;
            if (!DspPlaceLibrary(TwinPath, twinTarget, Reboot)) return FALSE;
        }
    }
    // DsCallDllInstall clears its flag on entry, so it gets a local one; passing Reboot would lose
    // a restart that DspPlaceLibrary has asked for.
    BOOL restart = FALSE;
    if (!DsCallDllInstall(Install, LibraryPath, Product, &restart)) {
        // A failed registration fails the install, but a failed undo only asks for a restart and
        // the files are still removed.
        if (Install) return FALSE;
        restart = TRUE;
    }
    if (restart) *Reboot = TRUE;
    if (Install) return TRUE;
    DspDeleteOrDefer(target, Reboot);
    if (TwinPath) DspDeleteOrDefer(twinTarget, Reboot);
    return TRUE;
}

BOOL DsCallDllInstall(BOOL Install, LPCWSTR LibraryPath, LPCSTR ProductInstanceName, PBOOL Reboot) {
    *Reboot = FALSE;
    if (!DsIsAdministrator()) return DspFail(ERROR_ACCESS_DENIED);
    WCHAR product[DspMaxWideProduct + 1];
    if (!ProductInstanceName || !DspWidenAnsi(ProductInstanceName, product, DspMaxWideProduct + 1)) return FALSE;
    HMODULE module = LoadLibraryW(LibraryPath);
    if (!module) {
        DSP_LOG_FAILURE();
        return FALSE;
    }
    DSP_DLL_INSTALL install = (DSP_DLL_INSTALL)GetProcAddress(module, "DllInstall");
    if (!install) {
        DSP_LOG_FAILURE();
        // The error of GetProcAddress has to survive FreeLibrary, as the caller reads it after the
        // FALSE.
        DS_KEEP_ERROR keep;
        FreeLibrary(module);
        return FALSE;
    }
    HRESULT result = install(Install, product);
    FreeLibrary(module);
    // Takes the Win32 code out of an HRESULT of the Win32 facility: 0x80070BC2 gives 0x0BC2, which
    // is 3010, ERROR_SUCCESS_REBOOT_REQUIRED, and so counts as success with a restart. Other
    // results are kept whole.
    DWORD error = (result & 0xFFFF0000) == 0x80070000 ? (DWORD)(result & 0xFFFF) : (DWORD)result;
    if (error == ERROR_SUCCESS_REBOOT_REQUIRED) {
        *Reboot = TRUE;
        error = ERROR_SUCCESS;
    }
    if (error == ERROR_SUCCESS) return TRUE;
    SetLastError(error);
    DSP_LOG_FAILURE();
    return FALSE;
}

VOID DsPostInstallResult(HRESULT Result) {
    DS_KEEP_ERROR keep;
    HANDLE mailslot = CreateFileW(DS_INSTALL_RESULT_MAILSLOT, GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
    // The mailslot opens only while some process has created it; with no listener the result is
    // dropped silently.
    if (mailslot == INVALID_HANDLE_VALUE) return;
    DWORD written;
    WriteFile(mailslot, &Result, sizeof(Result), &written, NULL);
    CloseHandle(mailslot);
}
