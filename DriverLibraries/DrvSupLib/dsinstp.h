// The install part's internals: the product records' names, the package's folders and the
// steps each entry of a package file list runs.
#pragma once

#include "dsp.h"

// "Guid-<product instance name>".
std::u16string DspProductValueName(LPCSTR ProductInstanceName);
// "torv6-" and the default product GUID, in any case.
BOOLEAN DspIsDefaultProduct(LPCSTR ProductInstanceName);

// A cabinet entry name that stays below its folder: no "..", drive, ':' or leading '\'.
BOOLEAN DspIsSafeEntryName(std::u16string_view Name);
// Creates every missing level of the install folder, each new one for Administrators alone.
BOOL DspCreateInstallFolder(const std::u16string& Folder);
// Security attributes whose descriptor grants full access to the SIDs alone (S-1-5-32-544,
// and S-1-5-18 when asked), not inherited from the parent.
class DSP_PROTECTED_ATTRIBUTES {
public:
    explicit DSP_PROTECTED_ATTRIBUTES(BOOL LocalSystemToo);
    ~DSP_PROTECTED_ATTRIBUTES();
    DSP_PROTECTED_ATTRIBUTES(const DSP_PROTECTED_ATTRIBUTES&) = delete;
    DSP_PROTECTED_ATTRIBUTES& operator=(const DSP_PROTECTED_ATTRIBUTES&) = delete;
    LPSECURITY_ATTRIBUTES Get() { return Valid_ ? &Attributes_ : NULL; }

private:
    PSID Administrators_ = NULL;
    PSID LocalSystem_ = NULL;
    BYTE Acl_[128] = {};
    SECURITY_DESCRIPTOR Descriptor_ = {};
    SECURITY_ATTRIBUTES Attributes_ = {};
    BOOL Valid_ = FALSE;
};

// One run of the worker: the package's folders and what this run changed that an undo must
// know.
struct DSP_INSTALL_RUN {
    std::u16string TempFolder;
    std::u16string ArchFolder;  // "<temp>\x64" or "<temp>\i386"
    BOOLEAN UseSha1;
    std::u16string InstallFolder;  // empty: the system's folders
    LPCSTR Product;
    LPCWSTR MainDriver;
    DS_PREPARE_FOR_STOP PrepareForStop;
    BOOLEAN CounterRaised;  // the default product's InstallationCounter went up in this run
};

// The steps of the entries; each sets *Reboot when its change waits for a restart.
BOOL DspInstallPnpDriver(LPCWSTR InfPath, LPCSTR Product, PBOOL Reboot);
BOOL DspUninstallPnpDriver(LPCWSTR InfPath, LPCSTR Product, PBOOL Reboot);
BOOL DspLegacyDriverEntry(BOOL Install, DSP_INSTALL_RUN* Run, LPCWSTR ImagePath, PBOOL Reboot);
// Removes the service unless a product still holds it; Product NULL removes it outright.
BOOL DspRemoveLegacyDriver(LPCWSTR ServiceName, LPCSTR Product, DS_PREPARE_FOR_STOP PrepareForStop, PBOOL Reboot);
BOOL DspInstallHelperDll(BOOL Install, LPCSTR Product, LPCWSTR LibraryPath, LPCWSTR TwinPath,
                         const std::u16string& InstallFolder, PBOOL Reboot);
// The product's driver service, named by the main driver file's name without extension: the
// one holding the product's record, or for the default product the one whose image lies in
// the install folder (none: the system's drivers folder).
BOOL DspFindProductService(LPCWSTR MainDriver, LPCSTR Product, const std::u16string& InstallFolder,
                           std::u16string* Service);
// An empty folder or one under the Windows folder counts as none (empty); no trailing '\'.
std::u16string DspChosenInstallFolder(LPCWSTR Folder);
// Deletes the file; one in use is renamed "<path>_" and deleted at restart, setting *Reboot.
VOID DspDeleteOrDefer(const std::u16string& Path, PBOOL Reboot);
// Writes the last error as "%d" (or the text given) to the event log.
VOID DspLogFailure(LPCSTR SourcePath, DWORD Line);
#define DSP_LOG_FAILURE() DspLogFailure(__FILE__, __LINE__)
