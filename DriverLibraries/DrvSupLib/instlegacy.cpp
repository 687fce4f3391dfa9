// The driver image of the package as a kernel-driver service: created or brought up to the
// package's version (an image in use is replaced at the next restart), the product recorded
// on it, and removed when no product holds it any more.
#include "dsinstp.h"

namespace {

constexpr DWORD DspKernelDriver = 1, DspSystemStart = 1, DspNormalErrors = 1;
constexpr SIZE_T DspMaxBase = 39;

// Cuts at the last separator of either kind and then at the last dot, so C:\d/my.drv.sys gives
// my.drv.
std::u16string DspBaseName(LPCWSTR ImagePath) {
    std::u16string_view image = ImagePath;
    SIZE_T slash = image.find_last_of(u"\\/");
    std::u16string_view file = slash == image.npos ? image : image.substr(slash + 1);
    SIZE_T dot = file.find_last_of(u'.');
    return std::u16string(dot == file.npos ? file : file.substr(0, dot));
}

BOOL DspServiceKeyExists(const std::u16string& Name) {
    HKEY key;
    std::u16string path = std::u16string(DS_REGKEY_SERVICES_ROOT u"\\") + Name;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return FALSE;
    RegCloseKey(key);
    return TRUE;
}

// Stops a running service through the callback; *Stopped when it did.
VOID DspStopForUpdate(LPCWSTR Service, DS_PREPARE_FOR_STOP PrepareForStop, PBOOL Stopped, PBOOL Reboot) {
    BOOL exists;
    SERVICE_STATUS status{};
    // A service that is missing, already stopped or cannot be queried leaves both flags as they
    // were.
    if (!DsQueryService(Service, &exists, &status) || !exists || status.dwCurrentState == SERVICE_STOPPED) return;
    if (DsStopService(Service, PrepareForStop))
        *Stopped = TRUE;
    else
        *Reboot = TRUE;
}

// Copies the new image over the old one; in use, through "<old>.tmp" or at the next restart.
BOOL DspReplaceImage(LPCWSTR NewImage, const std::u16string& OldImage, PBOOL Reboot) {
    // The attempts go from best to worst: overwrite in place, move the old image aside and copy
    // under its name, and last, leave the swap to the restart. From the second on, a restart is
    // needed even when the attempt works.
    if (DsCopyFile(NewImage, OldImage.c_str(), FALSE, TRUE)) return TRUE;
    *Reboot = TRUE;
    std::u16string temporary = OldImage + u".tmp";
    // Windows lets a loaded image be renamed though not overwritten, so this can free the name
    // while the driver is still in memory.
    if (DsMoveFile(OldImage.c_str(), temporary.c_str(), MOVEFILE_REPLACE_EXISTING, TRUE)) {
        if (DsCopyFile(NewImage, OldImage.c_str(), FALSE, TRUE) &&
            MoveFileExW(temporary.c_str(), NULL, MOVEFILE_DELAY_UNTIL_REBOOT))
            return TRUE;
        // Puts the old image back under its name, so the service is not left without one if the
        // last attempt fails too.
        DsMoveFile(temporary.c_str(), OldImage.c_str(), MOVEFILE_REPLACE_EXISTING, TRUE);
    }
    // Here the temporary file holds the new image, not the old one, and replaces the old image at
    // the restart.
    return DsCopyFile(NewImage, temporary.c_str(), FALSE, TRUE) &&
           MoveFileExW(temporary.c_str(), OldImage.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT);
}

// A service that Windows marked for deletion is taken back: no DeleteFlag, the start type wanted.
VOID DspRepairDeleteFlag(LPCWSTR Service, DWORD StartType) {
    HKEY key;
    std::u16string path = std::u16string(DS_REGKEY_SERVICES_ROOT u"\\") + Service;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
        return;
    DWORD type, flag = 0, start = StartType, size = sizeof(flag);
    if (RegQueryValueExW(key, u"DeleteFlag", NULL, &type, (LPBYTE)&flag, &size) == ERROR_SUCCESS && flag) {
        RegDeleteValueW(key, u"DeleteFlag");
        // The query for DeleteFlag has overwritten size, so it is set again before the next one.
        size = sizeof(start);
        if (RegQueryValueExW(key, u"Start", NULL, &type, (LPBYTE)&start, &size) != ERROR_SUCCESS || start != StartType)
            RegSetValueExW(key, u"Start", 0, REG_DWORD, (const BYTE*)&StartType, sizeof(StartType));
    }
    RegCloseKey(key);
}

// A service that cannot be created takes back the image copy it made.
BOOL DspCreateService(LPCWSTR Service, LPCWSTR ImagePath, DSP_INSTALL_RUN* Run, PBOOL Reboot) {
    LPCWSTR folder = Run->InstallFolder.empty() ? NULL : Run->InstallFolder.c_str();
    std::u16string_view image = ImagePath;
    // This path serves the rollback below. Without a backslash find_last_of gives npos, and npos +
    // 1 wraps to 0, so the whole string is taken as the file name.
    std::u16string target = (folder ? std::u16string(folder) : DspSystemFolder() + u"\\drivers") + u"\\" +
                            std::u16string(image.substr(image.find_last_of(u'\\') + 1));
    // Noted before the service is created: a file that was there beforehand is not this call's
    // copy and must survive a failure.
    BOOL existed = DsFileExists(target.c_str(), TRUE);
    if (!DsCreateDriverService(Service, Service, DspKernelDriver, DspSystemStart, DspNormalErrors, ImagePath, folder,
                               NULL)) {
        DS_KEEP_ERROR keep;
        if (!existed) DsDeleteFile(target.c_str(), TRUE);
        return FALSE;
    }
    // A driver that does not start now is no failure; with its system start type Windows loads it
    // at the next boot.
    if (!DsStartService(Service)) *Reboot = TRUE;
    return TRUE;
}

BOOL DspUpdateExistingService(LPCWSTR Service, LPCWSTR ImagePath, DSP_INSTALL_RUN* Run, PBOOL Stopped, PBOOL Reboot) {
    LPWSTR oldImage = NULL;
    if (!DsGetServiceImagePath(Service, &oldImage)) {
        if (GetLastError() == ERROR_NOT_ENOUGH_MEMORY) return FALSE;
        *Reboot = TRUE;
        return DspCreateService(Service, ImagePath, Run, Reboot);  // fails while the service is there
    }
    std::u16string old = oldImage;
    LocalFree(oldImage);
    INT newer = 0;
    // An image of the same or a newer version stays, and the service is not even stopped.
    if (DsFileExists(old.c_str(), TRUE) && DsCompareFileVersions(old.c_str(), ImagePath, &newer) && newer >= 0)
        return TRUE;
    DspStopForUpdate(Service, Run->PrepareForStop, Stopped, Reboot);
    if (!DspReplaceImage(ImagePath, old, Reboot)) return FALSE;
    // The stop or the copy has to wait for a restart. *Stopped keeps its value, so if the service
    // was stopped, DspInstallLegacyDriver starts it again.
    if (*Reboot) return TRUE;
    BOOL exists;
    SERVICE_STATUS status{};
    // A successful start is not enough, the service must also report that it runs. Only then is
    // *Stopped cleared, which spares the caller a second start.
    if (!DsStartService(Service) || !DsQueryService(Service, &exists, &status) || status.dwCurrentState != SERVICE_RUNNING)
        *Reboot = TRUE;
    else
        *Stopped = FALSE;
    return TRUE;
}

// The default product raises a counter on each installation, and CounterRaised notes that this run
// did so. Other products are recorded by name, so installing one again changes nothing.
BOOL DspRecordProduct(LPCWSTR Service, DSP_INSTALL_RUN* Run) {
    if (DspIsDefaultProduct(Run->Product)) {
        if (!DsIncrementInstallationCounter(Service)) return FALSE;
        Run->CounterRaised = TRUE;
        return TRUE;
    }
    if (DsHasProductGuidValue(Service, Run->Product, FALSE)) return TRUE;
    return DsSetProductGuidValue(Service, Run->Product);
}

BOOL DspInstallLegacyDriver(LPCWSTR Service, LPCWSTR ImagePath, DSP_INSTALL_RUN* Run, PBOOL Reboot) {
    if (!DsFileExists(ImagePath, TRUE)) return DspFail(ERROR_FILE_NOT_FOUND);
    BOOL exists = FALSE, stopped = FALSE, result;
    if (!DsQueryService(Service, &exists, NULL) && GetLastError() == ERROR_NOT_ENOUGH_MEMORY) return FALSE;
    if (!exists) {
        result = DspCreateService(Service, ImagePath, Run, Reboot);
    } else {
        result = DspUpdateExistingService(Service, ImagePath, Run, &stopped, Reboot);
        // Only a service that was there before can carry a deletion mark, so a newly created one
        // skips this.
        if (result) DspRepairDeleteFlag(Service, DspSystemStart);
    }
    // The product is recorded last, so a failed creation or update does not leave it as a holder
    // of the service.
    if (result) result = DspRecordProduct(Service, Run);
    DS_KEEP_ERROR keep;
    // A service stopped for the update is started again even when the update failed, with the
    // error of that failure kept for the caller.
    if (stopped && !DsStartService(Service)) *Reboot = TRUE;
    return result;
}

}  // namespace

BOOL DspFindProductService(LPCWSTR MainDriver, LPCSTR Product, const std::u16string& InstallFolder,
                           std::u16string* Service) {
    std::u16string base = DspBaseName(MainDriver);
    WCHAR name[64];
    if (DspIsDefaultProduct(Product)) {
        // The default product is counted, not named: its service is the one whose image lies
        // where this installation puts the driver.
        std::u16string_view driver = MainDriver;
        std::u16string image = (InstallFolder.empty() ? DspSystemFolder() + u"\\drivers" : InstallFolder) + u"\\" +
                               std::u16string(driver.substr(driver.find_last_of(u'\\') + 1));
        if (!DsFindServiceByImageFolder(base.c_str(), image.c_str(), name)) return FALSE;
        *Service = name;
        return TRUE;
    }
    DWORD needed;
    if (!DsFindServiceByProductGuid(base.c_str(), Product, 0, name, 64, &needed)) return FALSE;
    *Service = name;
    return TRUE;
}

// An installation that finds no service of its product picks a name: the base name for the system
// folder, otherwise the first of base-0, base-1 and so on without a service key. This lets copies
// in different folders have services of their own.
BOOL DspLegacyDriverEntry(BOOL Install, DSP_INSTALL_RUN* Run, LPCWSTR ImagePath, PBOOL Reboot) {
    std::u16string base = DspBaseName(ImagePath), service;
    if (!DspFindProductService(ImagePath, Run->Product, Run->InstallFolder, &service)) {
        if (Run->InstallFolder.empty()) {
            service = base;
        } else {
            if (base.size() >= DspMaxBase) return DspFail(ERROR_BUFFER_OVERFLOW);
            for (UINT n = 0; service.empty(); n++) {
                std::string number = std::to_string(n);
                std::u16string candidate = base + u"-" + std::u16string(number.begin(), number.end());
                if (!DspServiceKeyExists(candidate)) service = candidate;
            }
        }
    }
    if (Install) return DspInstallLegacyDriver(service.c_str(), ImagePath, Run, Reboot);
    return DspRemoveLegacyDriver(service.c_str(), Run->Product, Run->PrepareForStop, Reboot);
}

BOOL DspRemoveLegacyDriver(LPCWSTR ServiceName, LPCSTR Product, DS_PREPARE_FOR_STOP PrepareForStop, PBOOL Reboot) {
    // The presets count when the query fails: the service is then treated as present and running,
    // and the removal goes on.
    BOOL exists = TRUE;
    SERVICE_STATUS status{};
    status.dwCurrentState = SERVICE_RUNNING;
    if (DsQueryService(ServiceName, &exists, &status) && !exists) return TRUE;
    // A NULL Product skips the holders and removes the service in any case; DspUninstallPnpDriver
    // relies on this.
    if (Product) {
        DWORD count = 0;
        if (DsHasProductGuidValue(ServiceName, Product, FALSE)) {
            DsDeleteProductGuidValue(ServiceName, Product);
        } else if (DspIsDefaultProduct(Product)) {
            // Only the default product is counted; the count never goes below 0.
            DsDecrementInstallationCounter(ServiceName);
        }
        DsGetInstallationCounter(ServiceName, &count);
        // Either a count above 0 or a remaining product value keeps the service, and the call
        // still succeeds.
        if (count || DsHasProductGuidValue(ServiceName, NULL, FALSE)) return TRUE;
    }
    LPWSTR image = NULL;
    std::u16string imagePath;
    // The path is part of the service's configuration, so it has to be read before the service is
    // deleted.
    if (DsGetServiceImagePath(ServiceName, &image)) {
        imagePath = image;
        LocalFree(image);
    }
    if (status.dwCurrentState != SERVICE_STOPPED && !DsStopService(ServiceName, PrepareForStop)) *Reboot = TRUE;
    BOOL deleted = DsDeleteService(ServiceName);
    // The result is that of the service deletion, so its error must outlast the work on the image
    // file.
    DS_KEEP_ERROR keep;
    if (!imagePath.empty()) DspDeleteOrDefer(imagePath, Reboot);
    return deleted;
}
