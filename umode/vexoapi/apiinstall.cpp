// Installing and removing the product's driver package: the package file list of each
// direction, the driver support library's position bits turned into the API's reboot flags,
// and the driver's control device asked to prepare for its stop and to watch the bus. A
// 32-bit process on a 64-bit Windows hands the work to the package's 64-bit installation
// program (apiwow64).
#include <drvsup.h>
#include <evtlog.h>

#include <string>
#include <vector>

#include "vexoapi.h"
#include "vexoinstall.h"
#include "vexolog.h"

namespace {

constexpr WCHAR MainDriverFile[] = u"torv6.sys";
constexpr WCHAR MessageLibraryFile[] = u"qlevtmsg.dll";
constexpr DWORD DevicePathLength = MAX_PATH;

// A package file and the reboot flag its list position's bit becomes.
struct PACKAGE_FILE {
    LPCWSTR Name;
    DWORD RebootFlag;
};

constexpr PACKAGE_FILE BusInf = {u"vpnpbus.inf", VEXO_REBOOT_BUS};
constexpr PACKAGE_FILE Driver = {MainDriverFile, VEXO_REBOOT_DRIVER};
constexpr PACKAGE_FILE NetworkProvider = {u"torvNetRdr6.dll", VEXO_REBOOT_NETWORK_PROVIDER};
constexpr PACKAGE_FILE MountNotifier = {u"torvMntNtf6.dll", VEXO_REBOOT_MOUNT_NOTIFIER};

// A file's place in this list decides its position bit, and the places shift with the options.
// With the bus the driver is bit 1, without it bit 0, so the positions must be read against the
// very list that was sent.
std::vector<PACKAGE_FILE> InstallFiles(BOOL PnpBus, DWORD InstallModules) {
    std::vector<PACKAGE_FILE> files;
    if (PnpBus) files.push_back(BusInf);
    files.push_back(Driver);
    if (InstallModules & VEXO_MODULE_NETWORK_PROVIDER) files.push_back(NetworkProvider);
    if (InstallModules & VEXO_MODULE_MOUNT_NOTIFIER) files.push_back(MountNotifier);
    return files;
}

// Names all four files, whichever modules were installed, in the reverse of the installation
// order. Here the mount notifier is bit 0 and the bus file bit 3.
const std::vector<PACKAGE_FILE> UninstallFiles = {MountNotifier, NetworkProvider, Driver, BusInf};

// Each name gets its own NUL and the list one more, so the driver and the mount notifier give
// "torv6.sys", NUL, "torvMntNtf6.dll", NUL, NUL. The NULs inside are part of the string, and
// c_str() hands over the whole list.
std::u16string MultiString(const std::vector<PACKAGE_FILE>& Files) {
    std::u16string list;
    for (const PACKAGE_FILE& file : Files) list.append(file.Name).push_back(0);
    list.push_back(0);
    return list;
}

// For the files bus, driver and network provider, the positions 6 (bits 1 and 2) give
// VEXO_REBOOT_DRIVER and VEXO_REBOOT_NETWORK_PROVIDER. Bits past the end of the list are ignored.
DWORD RebootFlagsOfPositions(const std::vector<PACKAGE_FILE>& Files, DWORD Positions) {
    DWORD flags = 0;
    for (SIZE_T i = 0; i < Files.size(); i++)
        if (Positions & (1u << i)) flags |= Files[i].RebootFlag;
    return flags;
}

// The administrator check and the product's instance name, both directions' first steps.
BOOL PrepareProduct(LPCSTR ProductId, LPSTR InstanceName) {
    // InstanceName must have room for VEXO_PRODUCT_ID_SIZE characters. The product "Test" becomes
    // "torv6-Test", and a name that is too long fails with ERROR_INVALID_PARAMETER.
    if (!DsIsAdministrator()) return VEXO_FAIL(ERROR_ACCESS_DENIED);
    return VexoApiMakeProductId(ProductId, InstanceName);
}

// Must be called straight after the failure, as it takes the last error first. Writing the log may
// change that error, so it is put back for the caller.
BOOL LogInstallFailure(DWORD InstallModules) {
    DWORD error = GetLastError();
    EvtLogWrite(EVENTLOG_ERROR_TYPE, __DATE__, __FILE__, __LINE__, EvtLogFormat(u"%x, %d", InstallModules, error),
                TRUE);
    SetLastError(error);
    return FALSE;
}

// Opens the device named after the service, sends one request without data and closes it again.
// FALSE may mean that the device could not be opened, for instance because the driver is not
// running.
BOOL SendToDriver(LPCWSTR ServiceName, DWORD Code) {
    WCHAR path[DevicePathLength];
    DWORD needed = 0;
    if (!MakeDevicePath(ServiceName, path, DevicePathLength, &needed)) return FALSE;
    HANDLE device = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, 0, NULL);
    if (device == INVALID_HANDLE_VALUE) return FALSE;
    DWORD returned = 0;
    BOOL sent = DeviceIoControl(device, Code, NULL, 0, NULL, 0, &returned, NULL);
    // Stands between the request and CloseHandle, because the error callers should see is the
    // request's own.
    DS_KEEP_ERROR keep;
    CloseHandle(device);
    return sent;
}

// Once per driver service: the driver told to register for the bus's device interface.
BOOL RegisterBusInterface(LPCSTR InstanceName, PDWORD RebootFlags) {
    WCHAR service[VEXO_SERVICE_NAME_LENGTH] = {};
    DWORD needed = 0;
    if (!DsFindServiceByProductGuid(u"torv6", InstanceName, 0, service, VEXO_SERVICE_NAME_LENGTH, &needed))
        return VEXO_FAIL(GetLastError());
    DWORD installed = 0;
    DWORD type = 0;
    DWORD size = sizeof(installed);
    // A value that is missing, unreadable or 0 counts as not yet done.
    if (DsQueryServiceParameter(service, u"InfDeviceInstalled", &type, (LPBYTE)&installed, &size) && installed)
        return TRUE;
    installed = 1;
    if (!DsSetServiceParameter(service, u"InfDeviceInstalled", REG_DWORD, (const BYTE*)&installed, sizeof(installed)))
        return VEXO_FAIL(GetLastError());
    // The mark is stored by now, so the request is sent once per service. If the driver does not
    // take it, the installation still succeeds and a restart is asked for instead.
    if (!SendToDriver(service, FSCTL_VEXO_REGISTER_INTERFACE_NOTIFICATION)) *RebootFlags |= VEXO_REBOOT_DRIVER;
    return TRUE;
}

}  // namespace

BOOL VexoApiInstall(LPCWSTR CabinetPath, LPCSTR ProductId, LPCWSTR InstallFolder, BOOL PnpBus, BOOL ExtraFlag,
                    DWORD InstallModules, PDWORD RebootFlags) {
    *RebootFlags = 0;
    CHAR instance[VEXO_PRODUCT_ID_SIZE];
    if (!PrepareProduct(ProductId, instance)) return FALSE;
    // The helper gets the instance name with its prefix already on, as VexoApiInstallInstance
    // expects. Passing it through VexoApiInstall again would give "torv6-torv6-Test".
    if (DsIsWow64Process())
        return RunWow64Helper(TRUE, CabinetPath, instance, InstallFolder, PnpBus, ExtraFlag, InstallModules,
                              RebootFlags);
    return VexoApiInstallInstance(CabinetPath, instance, InstallFolder, PnpBus, ExtraFlag, InstallModules,
                                  RebootFlags);
}

BOOL VexoApiInstallInstance(LPCWSTR CabinetPath, LPCSTR InstanceName, LPCWSTR InstallFolder, BOOL PnpBus,
                            BOOL ExtraFlag, DWORD InstallModules, PDWORD RebootFlags) {
    *RebootFlags = 0;
    std::vector<PACKAGE_FILE> files = InstallFiles(PnpBus, InstallModules);
    std::u16string list = MultiString(files);
    DWORD positions = 0;
    // The flags are worked out whether or not this succeeds, so a failed installation can still
    // report that a restart is needed.
    BOOL installed = DsInstallFromCab(CabinetPath, InstanceName, list.c_str(), MainDriverFile, InstallFolder,
                                      MessageLibraryFile, ExtraFlag, PrepareDriverStop, &positions);
    *RebootFlags = RebootFlagsOfPositions(files, positions);
    if (!installed) return LogInstallFailure(InstallModules);
    // Without the bus the work ends here. With it, the last step may add VEXO_REBOOT_DRIVER to the
    // flags, and its failure makes the call fail although the package is already installed.
    return !PnpBus || RegisterBusInterface(InstanceName, RebootFlags);
}

BOOL VexoApiUninstall(LPCWSTR CabinetPath, LPCSTR ProductId, LPCWSTR InstallFolder, PDWORD RebootFlags) {
    *RebootFlags = 0;
    CHAR instance[VEXO_PRODUCT_ID_SIZE];
    if (!PrepareProduct(ProductId, instance)) return FALSE;
    // The bus, extra flag and module arguments mean nothing to a removal and go as FALSE and 0.
    if (DsIsWow64Process())
        return RunWow64Helper(FALSE, CabinetPath, instance, InstallFolder, FALSE, FALSE, 0, RebootFlags);
    return VexoApiUninstallInstance(CabinetPath, instance, InstallFolder, RebootFlags);
}

BOOL VexoApiUninstallInstance(LPCWSTR CabinetPath, LPCSTR InstanceName, LPCWSTR InstallFolder, PDWORD RebootFlags) {
    *RebootFlags = 0;
    std::u16string list = MultiString(UninstallFiles);
    DWORD positions = 0;
    BOOL removed = DsUninstallFromCab(CabinetPath, InstanceName, list.c_str(), MainDriverFile, InstallFolder,
                                      PrepareDriverStop, &positions);
    *RebootFlags = RebootFlagsOfPositions(UninstallFiles, positions);
    // As with the installation, the flags are already set when a failure is returned, but no event
    // is logged here.
    return removed || VEXO_FAIL(GetLastError());
}

// Handed to both the installation and the removal as the callback that gets the driver ready to
// stop.
BOOL PrepareDriverStop(LPCWSTR ServiceName) { return SendToDriver(ServiceName, FSCTL_VEXO_PREPARE_UNLOAD); }

// Needed counts characters with the NUL and is set on success too: "torv6" needs 4 + 5 + 1 = 10. A
// buffer of exactly that length is enough, and a shorter one is left untouched.
BOOL MakeDevicePath(LPCWSTR DeviceName, LPWSTR Buffer, DWORD Length, PDWORD Needed) {
    std::u16string path = std::u16string(u"\\\\.\\") + DeviceName;
    *Needed = (DWORD)path.size() + 1;
    if (Length < *Needed) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::char_traits<WCHAR>::copy(Buffer, path.c_str(), path.size() + 1);
    return TRUE;
}
