// Installing and removing the driver package from its cabinet: the worker that runs every
// entry of a package file list in order, and the entry points. An installation that fails is
// undone by the reverse uninstallation, except that an installation of the same product that
// was in place before the run stays: only the record this run added goes again.
#include <evtlog.h>
#include <setupapi.h>

#include <algorithm>

#include "dsinstp.h"

namespace {

// Unpacks the cabinet into a temporary folder and runs each entry of the package file list, in
// order, through the step its file extension selects. Install and uninstall share this worker,
// which gathers the reboot flags and deletes the folder at the end. Before an installation the
// state of the product is recorded, because it decides what a failure undoes: an upgrade gives
// back only its count, while a first installation is followed by an uninstallation over the
// reversed list.
enum DSP_ENTRY_KIND { DspBusInf, DspDriverImage, DspLibrary };

// The extension after the last dot decides, in either case. Another extension, or none, is an
// error and ends the run at that entry.
BOOL DspEntryKind(std::u16string_view Name, DSP_ENTRY_KIND* Kind) {
    SIZE_T dot = Name.find_last_of(u'.');
    std::u16string_view extension = dot == Name.npos ? std::u16string_view() : Name.substr(dot);
    if (DspSameText(extension, u".inf"))
        *Kind = DspBusInf;
    else if (DspSameText(extension, u".sys"))
        *Kind = DspDriverImage;
    else if (DspSameText(extension, u".dll"))
        *Kind = DspLibrary;
    else
        return DspFail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

// The list is a run of NUL-terminated names closed by an empty one: "a.inf", "b.sys" and an empty
// name give two entries. Each step skips the name and its NUL. A NULL list gives no entries.
std::vector<std::u16string> DspSplitList(LPCWSTR List) {
    std::vector<std::u16string> names;
    for (LPCWSTR name = List; name && *name; name += names.back().size() + 1) names.emplace_back(name);
    return names;
}

std::u16string DspJoinList(const std::vector<std::u16string>& Names) {
    std::u16string list;
    for (const std::u16string& name : Names) list.append(name).push_back(0);
    // The closing empty name; DspSplitList stops at it.
    list.push_back(0);
    return list;
}

// The two directions treat failure differently. A failed install step returns FALSE and stops the
// run, whereas a failed removal mostly asks for a reboot and returns TRUE, so that the remaining
// entries are still removed.
BOOL DspRunEntry(BOOL Install, DSP_INSTALL_RUN* Run, const std::u16string& Name, PBOOL Reboot) {
    DSP_ENTRY_KIND kind = DspBusInf;
    if (!DspEntryKind(Name, &kind)) return FALSE;
    std::u16string variant = Run->ArchFolder + (Run->UseSha1 ? u"\\SHA1\\" : u"\\") + Name;
    switch (kind) {
    case DspBusInf: {
        // The INF is taken from the top of the unpacked package, except in a SHA1 run, where it
        // comes from the SHA1 folder of the architecture.
        std::u16string inf = Run->UseSha1 ? variant : Run->TempFolder + u"\\" + Name;
        if (Install) return DspInstallPnpDriver(inf.c_str(), Run->Product, Reboot);
        if (DspUninstallPnpDriver(inf.c_str(), Run->Product, Reboot)) return TRUE;
        // This is the one removal error of an INF that ends the run instead of asking for a
        // reboot.
        if (GetLastError() == ERROR_IN_WOW64) return FALSE;
        *Reboot = TRUE;
        return TRUE;
    }
    case DspDriverImage: {
        if (DspLegacyDriverEntry(Install, Run, variant.c_str(), Reboot)) return TRUE;
        if (Install) {
            DSP_LOG_FAILURE();
            return FALSE;
        }
        // A service that does not exist leaves nothing to remove, so it needs no reboot.
        if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) *Reboot = TRUE;
        return TRUE;
    }
    case DspLibrary: {
        std::u16string library = Run->ArchFolder + u"\\" + Name;
        std::u16string twin = Run->TempFolder + u"\\i386\\" + Name;
        // A 32-bit process on 64-bit Windows handles two libraries, the x64 one from ArchFolder
        // and the i386 twin; elsewhere there is no twin.
        LPCWSTR twinPath = DsIsWow64Process() ? twin.c_str() : NULL;
        // The library is removed only while the main driver's service is still found and
        // DsHasProductGuidValue is FALSE for it. Otherwise it stays and the entry counts as done.
        if (!Install) {
            std::u16string service;
            if (!DspFindProductService(Run->MainDriver, Run->Product, Run->InstallFolder, &service)) return TRUE;
            if (DsHasProductGuidValue(service.c_str(), Run->Product, TRUE)) return TRUE;
        }
        if (DspInstallHelperDll(Install, Run->Product, library.c_str(), twinPath, Run->InstallFolder, Reboot)) return TRUE;
        if (Install) {
            // The caller should see the error of the library step and not one left by the logging.
            DS_KEEP_ERROR keep;
            EvtLogWrite(EVENTLOG_ERROR_TYPE, __DATE__, __FILE__, __LINE__,
                        EvtLogFormat(u"%ws, %d", library.c_str(), GetLastError()), TRUE);
            return FALSE;
        }
        *Reboot = TRUE;
        return TRUE;
    }
    }
    return DspFail(ERROR_INVALID_PARAMETER);
}

// The order matters: the folder must exist before the cabinet is extracted, and the SHA1 test and
// the message library need the extracted files.
BOOL DspPrepareRun(DSP_INSTALL_RUN* Run, LPCWSTR CabinetPath, LPCWSTR MessageLibrary, LPCWSTR InstallFolder) {
    if (!DsCreateRunFolder(Run->Product, &Run->TempFolder)) return FALSE;
    if (!DsExtractCabinet(CabinetPath, Run->TempFolder)) return FALSE;
    Run->ArchFolder = Run->TempFolder + (DsIsWow64Process() ? u"\\x64" : u"\\i386");
    // The SHA1 set is chosen only before Windows 8 and only when the package has one. The i386
    // folder is probed even for an x64 run.
    Run->UseSha1 = DsDirectoryExists((Run->TempFolder + u"\\i386\\SHA1").c_str(), TRUE) && !DsIsWindows8OrLater();
    // Uninstallations pass NULL here and so neither copy the library nor register the event
    // source.
    if (MessageLibrary) {
        std::u16string from = Run->TempFolder + u"\\" + MessageLibrary;
        std::u16string to = DspSystemFolder() + u"\\" + MessageLibrary;
        DsCopyFile(from.c_str(), to.c_str(), FALSE, TRUE);
        if (!EvtLogRegisterSource(MessageLibrary)) return FALSE;
    }
    Run->InstallFolder = DspChosenInstallFolder(InstallFolder);
    // An empty folder means that none has to be created, which counts as success.
    return Run->InstallFolder.empty() || DspCreateInstallFolder(Run->InstallFolder);
}

BOOL DspProcessPackageFiles(BOOL Install, LPCWSTR CabinetPath, DSP_INSTALL_RUN* Run, LPCWSTR PackageFileList,
                            LPCWSTR InstallFolder, LPCWSTR MessageLibrary, PDWORD RebootFlags) {
    *RebootFlags = 0;
    if (!DsIsAdministrator()) return DspFail(ERROR_ACCESS_DENIED);
    BOOL result = DspPrepareRun(Run, CabinetPath, MessageLibrary, InstallFolder);
    std::vector<std::u16string> names = DspSplitList(PackageFileList);
    // Stops at the first entry that fails, and also runs nothing when the preparation failed.
    for (SIZE_T i = 0; result && i < names.size(); i++) {
        BOOL reboot = FALSE;
        result = DspRunEntry(Install, Run, names[i], &reboot);
        // Bit i belongs to entry i of the list, so flags of 5 mean that entries 0 and 2 want a
        // reboot. The bound keeps the shift within the 32 bits.
        if (reboot && i < 32) *RebootFlags |= 1u << i;
    }
    if (!result) DSP_LOG_FAILURE();
    // The folder is deleted after success and failure alike, while the run's error is kept for the
    // caller. An empty name means there is no folder to delete.
    DS_KEEP_ERROR keep;
    if (!Run->TempFolder.empty()) DsDeleteTree(Run->TempFolder);
    return result;
}

BOOL DspValidProduct(LPCSTR ProductInstanceName) {
    return ProductInstanceName && *ProductInstanceName && strlen(ProductInstanceName) <= 199;
}

// The product holds the main driver's service before the run: an upgrade of it.
BOOLEAN DspProductInstalled(LPCWSTR MainDriver, LPCSTR Product, const std::u16string& InstallFolder) {
    std::u16string service;
    if (!DspFindProductService(MainDriver, Product, InstallFolder, &service)) return FALSE;
    // For the default product the service alone proves nothing; its installation counter must also
    // be above zero. For another product, finding the service is enough.
    if (!DspIsDefaultProduct(Product)) return TRUE;
    DWORD count = 0;
    return DsGetInstallationCounter(service.c_str(), &count) && count > 0;
}

}  // namespace

BOOL DsInstallFromCab(LPCWSTR CabinetPath, LPCSTR ProductInstanceName, LPCWSTR PackageFileList,
                      LPCWSTR MainDriverFileName, LPCWSTR InstallFolder, LPCWSTR MessageLibraryFileName,
                      BOOL ExtraFlag, DS_PREPARE_FOR_STOP PrepareForStop, PDWORD RebootFlags) {
    if (!CabinetPath || !DspValidProduct(ProductInstanceName) || !MainDriverFileName || !RebootFlags)
        return DspFail(ERROR_INVALID_PARAMETER);
    std::u16string folder = DspChosenInstallFolder(InstallFolder);
    // Has to be asked before the run, which may create the very service it looks for.
    BOOLEAN upgrade = DspProductInstalled(MainDriverFileName, ProductInstanceName, folder);
    DSP_INSTALL_RUN run{};
    run.Product = ProductInstanceName;
    run.MainDriver = MainDriverFileName;
    run.PrepareForStop = PrepareForStop;
    if (DspProcessPackageFiles(TRUE, CabinetPath, &run, PackageFileList, InstallFolder, MessageLibraryFileName,
                               RebootFlags))
        return TRUE;
    // The undo steps below set errors of their own; the caller is to get the one that made the
    // installation fail.
    DS_KEEP_ERROR keep;
    if (upgrade) {
        // The installation that was there works on; only the count this run raised goes.
        std::u16string service;
        if (run.CounterRaised && DspFindProductService(MainDriverFileName, ProductInstanceName, folder, &service))
            DsDecrementInstallationCounter(service.c_str());
        return FALSE;
    }
    std::vector<std::u16string> names = DspSplitList(PackageFileList);
    // Undoing goes backwards: a list of INF, driver and library is removed as library, driver and
    // INF.
    std::reverse(names.begin(), names.end());
    std::u16string reversed = DspJoinList(names);
    // A fresh run is needed because the first one's temporary folder is already deleted; the
    // cabinet is extracted again.
    DSP_INSTALL_RUN undo{};
    undo.Product = ProductInstanceName;
    undo.MainDriver = MainDriverFileName;
    undo.PrepareForStop = PrepareForStop;
    // The undo's reboot flags go here, so RebootFlags keeps what the failed installation reported.
    DWORD dropped;
    DspProcessPackageFiles(FALSE, CabinetPath, &undo, reversed.c_str(), InstallFolder, NULL, &dropped);
    return FALSE;
}

BOOL DsUninstallFromCab(LPCWSTR CabinetPath, LPCSTR ProductInstanceName, LPCWSTR PackageFileList,
                        LPCWSTR MainDriverFileName, LPCWSTR InstallFolder, DS_PREPARE_FOR_STOP PrepareForStop,
                        PDWORD RebootFlags) {
    if (!CabinetPath || !DspValidProduct(ProductInstanceName) || !MainDriverFileName || !RebootFlags)
        return DspFail(ERROR_INVALID_PARAMETER);
    DSP_INSTALL_RUN run{};
    run.Product = ProductInstanceName;
    run.MainDriver = MainDriverFileName;
    run.PrepareForStop = PrepareForStop;
    // The list runs in the order given and is not reversed here, so the caller chooses the order
    // of removal.
    return DspProcessPackageFiles(FALSE, CabinetPath, &run, PackageFileList, InstallFolder, NULL, RebootFlags);
}
