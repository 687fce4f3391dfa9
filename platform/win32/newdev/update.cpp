// UpdateDriverForPlugAndPlayDevicesW: the driver of an INF installed on every device whose
// hardware ids hold the id. The INF's model for the id names its install section, whose
// files are copied, whose function service is created (or reconfigured), and the INF itself
// is kept in "<Windows>\inf" as "oem<n>.inf"; each device gets its driver's software key,
// and the service is started as Plug and Play starts a device's driver.
#include <newdev.h>
#include <platform/fault.h>
#include <stdio.h>
#include <string.h>

#include "../setupapi/setupp.h"

namespace {

constexpr DWORD NewdevAssociatedService = 0x00000002;  // SPSVCINST_ASSOCSERVICE

std::u16string NewdevField(PINFCONTEXT Context, DWORD Index) {
    WCHAR buffer[MAX_PATH];
    DWORD needed;
    return SetupGetStringFieldW(Context, Index, buffer, MAX_PATH, &needed) ? std::u16string(buffer) : std::u16string();
}

std::u16string NewdevValue(HINF Inf, PCWSTR Section, PCWSTR Key) {
    INFCONTEXT context;
    return SetupFindFirstLineW(Inf, Section, Key, &context) ? NewdevField(&context, 1) : std::u16string();
}

class NEWDEV_INF {
public:
    explicit NEWDEV_INF(PCWSTR Path) : Handle(SetupOpenInfFileW(Path, NULL, INF_STYLE_WIN4, NULL)) {}
    ~NEWDEV_INF() {
        if (Handle != INVALID_HANDLE_VALUE) SetupCloseInfFile(Handle);
    }
    NEWDEV_INF(const NEWDEV_INF&) = delete;
    NEWDEV_INF& operator=(const NEWDEV_INF&) = delete;
    HINF Handle;
};

// The model line whose hardware id (field 2) is the id: its install section and description.
BOOLEAN NewdevFindModel(HINF Inf, PCWSTR HardwareId, std::u16string* Install, std::u16string* Description) {
    INFCONTEXT manufacturer;
    for (BOOL more = SetupFindFirstLineW(Inf, u"Manufacturer", NULL, &manufacturer); more;
         more = SetupFindNextLine(&manufacturer, &manufacturer)) {
        std::u16string models = NewdevField(&manufacturer, 1);
        INFCONTEXT model;
        for (BOOL line = SetupFindFirstLineW(Inf, models.c_str(), NULL, &model); line;
             line = SetupFindNextLine(&model, &model)) {
            if (!SetupapipSameText(NewdevField(&model, 2), HardwareId)) continue;
            *Install = NewdevField(&model, 1);
            *Description = NewdevField(&model, 0);
            return !Install->empty();
        }
    }
    return FALSE;
}

std::u16string NewdevWindowsFolder() {
    WCHAR folder[MAX_PATH];
    UINT length = GetWindowsDirectoryW(folder, MAX_PATH);
    return std::u16string(folder, length < MAX_PATH ? length : 0);
}

// A destination directory id as a Win32 folder; empty for one this installer does not know.
std::u16string NewdevDirectory(const std::u16string& DirId) {
    if (DirId == u"10") return NewdevWindowsFolder();
    if (DirId == u"11") return NewdevWindowsFolder() + u"\\System32";
    if (DirId == u"12") return NewdevWindowsFolder() + u"\\System32\\drivers";
    return {};
}

// "%12%\x.sys" as the service key keeps an image path.
std::u16string NewdevImagePath(const std::u16string& ServiceBinary) {
    static const struct {
        std::u16string_view DirId;
        std::u16string_view Path;
    } roots[] = {{u"%12%", u"\\SystemRoot\\System32\\drivers"}, {u"%11%", u"\\SystemRoot\\System32"}, {u"%10%", u"\\SystemRoot"}};
    for (const auto& root : roots) {
        if (ServiceBinary.compare(0, root.DirId.size(), root.DirId) == 0)
            return std::u16string(root.Path) + ServiceBinary.substr(root.DirId.size());
    }
    return ServiceBinary;
}

// A file name of a copy list: a plain name below its folders, never a path out of them.
BOOLEAN NewdevPlainName(const std::u16string& Name) {
    return !Name.empty() && Name.find_first_of(u"\\/:") == Name.npos && Name != u"." && Name != u"..";
}

// Where the file lies beside the INF: its disk's path and its own subfolder.
std::u16string NewdevSourcePath(HINF Inf, const std::u16string& InfFolder, const std::u16string& File) {
    INFCONTEXT context;
    std::u16string disk, subfolder;
    if (SetupFindFirstLineW(Inf, u"SourceDisksFiles", File.c_str(), &context)) {
        disk = NewdevField(&context, 1);
        subfolder = NewdevField(&context, 2);
    }
    std::u16string folder = InfFolder;
    if (!disk.empty() && SetupFindFirstLineW(Inf, u"SourceDisksNames", disk.c_str(), &context)) {
        std::u16string path = NewdevField(&context, 4);
        if (!path.empty() && path.find(u"..") == path.npos) folder += (path[0] == u'\\' ? u"" : u"\\") + path;
    }
    if (!subfolder.empty() && subfolder.find(u"..") == subfolder.npos) folder += u"\\" + subfolder;
    return folder + u"\\" + File;
}

std::vector<BYTE> NewdevReadBytes(const std::u16string& Path) {
    std::vector<UCHAR> data;
    return SetupapipReadFile(Path.c_str(), &data) == ERROR_SUCCESS ? data : std::vector<UCHAR>();
}

BOOLEAN NewdevSameBytes(const std::u16string& Path1, const std::u16string& Path2) {
    if (GetFileAttributesW(Path2.c_str()) == INVALID_FILE_ATTRIBUTES) return FALSE;
    std::vector<BYTE> bytes = NewdevReadBytes(Path1);
    return !bytes.empty() && bytes == NewdevReadBytes(Path2);
}

// The CopyFiles lists of the install section, each file to its list's destination.
DWORD NewdevCopyFiles(HINF Inf, const std::u16string& Install, const std::u16string& InfFolder) {
    INFCONTEXT directive;
    for (BOOL more = SetupFindFirstLineW(Inf, Install.c_str(), u"CopyFiles", &directive); more;
         more = SetupFindNextMatchLineW(&directive, u"CopyFiles", &directive)) {
        for (DWORD field = 1; field <= SetupGetFieldCount(&directive); field++) {
            std::u16string list = NewdevField(&directive, field);
            std::u16string dirId = NewdevValue(Inf, u"DestinationDirs", list.c_str());
            if (dirId.empty()) dirId = NewdevValue(Inf, u"DestinationDirs", u"DefaultDestDir");
            std::u16string target = NewdevDirectory(dirId);
            if (target.empty()) return ERROR_DI_BAD_PATH;
            INFCONTEXT file;
            for (BOOL line = SetupFindFirstLineW(Inf, list.c_str(), NULL, &file); line; line = SetupFindNextLine(&file, &file)) {
                std::u16string name = NewdevField(&file, 0);
                if (!NewdevPlainName(name)) return ERROR_DI_BAD_PATH;
                std::u16string source = NewdevSourcePath(Inf, InfFolder, name);
                std::u16string destination = target + u"\\" + name;
                // As Windows does, a file in place with the same bytes is not written again: one in
                // use (the image of a running driver) could not be.
                if (NewdevSameBytes(source, destination)) continue;
                if (!CopyFileW(source.c_str(), destination.c_str(), FALSE)) return GetLastError();
            }
        }
    }
    return ERROR_SUCCESS;
}

// The INF's copy in the INF folder: an "oem<n>.inf" with the same bytes, else the first free one.
DWORD NewdevKeepInf(PCWSTR InfPath, std::u16string* OemName) {
    std::vector<BYTE> bytes = NewdevReadBytes(InfPath);
    if (bytes.empty()) return ERROR_FILE_NOT_FOUND;
    for (UINT number = 0; number < 10000; number++) {
        char name[16];
        snprintf(name, sizeof(name), "oem%u.inf", number);
        *OemName = std::u16string(name, name + strlen(name));
        std::u16string path = SetupapipOemInfPath(*OemName);
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
            if (NewdevReadBytes(path) == bytes) return ERROR_SUCCESS;
            continue;
        }
        return SetupapipWriteFile(path.c_str(), bytes.data(), bytes.size());
    }
    return ERROR_FILE_EXISTS;
}

// Creates the service of an AddService line, or gives an existing one the INF's configuration.
DWORD NewdevAddService(HINF Inf, const std::u16string& Name, const std::u16string& Section) {
    INFCONTEXT context;
    INT type = 0, start = 0, errorControl = 0;
    if (!SetupFindFirstLineW(Inf, Section.c_str(), u"ServiceType", &context) || !SetupGetIntField(&context, 1, &type) ||
        !SetupFindFirstLineW(Inf, Section.c_str(), u"StartType", &context) || !SetupGetIntField(&context, 1, &start) ||
        !SetupFindFirstLineW(Inf, Section.c_str(), u"ErrorControl", &context) ||
        !SetupGetIntField(&context, 1, &errorControl))
        return ERROR_SECTION_NOT_FOUND;
    std::u16string image = NewdevImagePath(NewdevValue(Inf, Section.c_str(), u"ServiceBinary"));
    if (image.empty()) return ERROR_SECTION_NOT_FOUND;
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CREATE_SERVICE);
    if (!manager) return GetLastError();
    DWORD error = ERROR_SUCCESS;
    SC_HANDLE service = CreateServiceW(manager, Name.c_str(), Name.c_str(), SERVICE_ALL_ACCESS, type, start, errorControl,
                                       image.c_str(), NULL, NULL, NULL, NULL, NULL);
    if (!service && GetLastError() == ERROR_SERVICE_EXISTS) {
        service = OpenServiceW(manager, Name.c_str(), SERVICE_CHANGE_CONFIG);
        if (service && !ChangeServiceConfigW(service, type, start, errorControl, image.c_str(), NULL, NULL, NULL, NULL,
                                             NULL, NULL))
            error = GetLastError();
    }
    if (!service) error = GetLastError();
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return error;
}

// The install section's services; the one marked as the devices' function driver is named.
DWORD NewdevAddServices(HINF Inf, const std::u16string& Install, std::u16string* FunctionService) {
    std::u16string section = Install + u".Services";
    INFCONTEXT line;
    for (BOOL more = SetupFindFirstLineW(Inf, section.c_str(), u"AddService", &line); more;
         more = SetupFindNextMatchLineW(&line, u"AddService", &line)) {
        INT flags = 0;
        std::u16string name = NewdevField(&line, 1);
        SetupGetIntField(&line, 2, &flags);
        DWORD error = NewdevAddService(Inf, name, NewdevField(&line, 3));
        if (error != ERROR_SUCCESS) return error;
        if (flags & NewdevAssociatedService) *FunctionService = name;
    }
    return FunctionService->empty() ? ERROR_NO_ASSOCIATED_SERVICE : ERROR_SUCCESS;
}

DWORD NewdevSetText(HKEY Key, PCWSTR Name, const std::u16string& Text) {
    return RegSetValueExW(Key, Name, 0, REG_SZ, (const BYTE*)Text.c_str(), (DWORD)((Text.size() + 1) * sizeof(WCHAR)));
}

// The device's driver: its software key (kept when it has one) with the INF's copy, and the
// device's own values that name it.
DWORD NewdevBindDevice(const std::u16string& InstanceId, const GUID& ClassGuid, const std::u16string& ClassName,
                       const std::u16string& Service, const std::u16string& OemName, const std::u16string& HardwareId,
                       const std::u16string& Description) {
    constexpr std::u16string_view classes = u"SYSTEM\\CurrentControlSet\\Control\\Class\\";
    std::u16string driverKey = SetupapipDriverKey(InstanceId);
    std::u16string classKey = std::u16string(classes) + SetupapipFormatGuid(ClassGuid);
    for (UINT number = 0; driverKey.empty() && number < 10000; number++) {
        char digits[8];
        snprintf(digits, sizeof(digits), "%04u", number);
        std::u16string candidate = classKey + u"\\" + std::u16string(digits, digits + 4);
        HKEY probe;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, candidate.c_str(), 0, KEY_QUERY_VALUE, &probe) == ERROR_SUCCESS) {
            RegCloseKey(probe);
            continue;
        }
        driverKey = candidate;
    }
    std::u16string driver = driverKey.substr(classes.size());  // "{class}\<nnnn>"
    HKEY key;
    DWORD error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, driverKey.c_str(), 0, NULL, 0, KEY_SET_VALUE, NULL, &key, NULL);
    if (error != ERROR_SUCCESS) return error;
    error = NewdevSetText(key, u"InfPath", OemName);
    if (error == ERROR_SUCCESS) error = NewdevSetText(key, u"MatchingDeviceId", HardwareId);
    if (error == ERROR_SUCCESS) error = NewdevSetText(key, u"DriverDesc", Description);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS) return error;
    std::u16string deviceKey = u"SYSTEM\\CurrentControlSet\\Enum\\" + InstanceId;
    error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, deviceKey.c_str(), 0, KEY_SET_VALUE, &key);
    if (error != ERROR_SUCCESS) return error;
    error = NewdevSetText(key, u"Service", Service);
    if (error == ERROR_SUCCESS) error = NewdevSetText(key, u"Driver", driver);
    if (error == ERROR_SUCCESS) error = NewdevSetText(key, u"Class", ClassName);
    RegCloseKey(key);
    return error;
}

// The driver starts as Plug and Play starts it for a device; one that does not start now
// starts at the next boot.
BOOLEAN NewdevStartService(const std::u16string& Name) {
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    if (!manager) return FALSE;
    SC_HANDLE service = OpenServiceW(manager, Name.c_str(), SERVICE_START);
    BOOLEAN started = service && (StartServiceW(service, 0, NULL) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING);
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return started;
}

BOOL NewdevFail(DWORD Error) {
    SetLastError(Error);
    return FALSE;
}

}  // namespace

BOOL UpdateDriverForPlugAndPlayDevicesW(HWND hwndParent, LPCWSTR HardwareId, LPCWSTR FullInfPath, DWORD InstallFlags,
                                        PBOOL bRebootRequired) {
    NTSTATUS injected = PlatFaultCheck("UpdateDriverForPlugAndPlayDevicesW");
    if (!NT_SUCCESS(injected)) return NewdevFail(RtlNtStatusToDosError(injected));
    if (!HardwareId || !*HardwareId || !FullInfPath || InstallFlags & ~INSTALLFLAG_FORCE) return NewdevFail(ERROR_INVALID_PARAMETER);
    std::u16string infPath = FullInfPath;
    SIZE_T slash = infPath.find_last_of(u'\\');
    if (infPath.size() < 3 || infPath[1] != u':' || slash == infPath.npos) return NewdevFail(ERROR_INVALID_PARAMETER);
    NEWDEV_INF inf(FullInfPath);
    if (inf.Handle == INVALID_HANDLE_VALUE) return FALSE;
    std::u16string install, description;
    if (!NewdevFindModel(inf.Handle, HardwareId, &install, &description)) return NewdevFail(ERROR_LINE_NOT_FOUND);
    GUID classGuid;
    WCHAR className[MAX_PATH];
    if (!SetupDiGetINFClassW(FullInfPath, &classGuid, className, MAX_PATH, NULL)) return FALSE;
    std::vector<std::u16string> devices;
    for (const std::u16string& id : SetupapipRegisteredDevices()) {
        for (const std::u16string& hardwareId : SetupapipHardwareIds(id)) {
            if (SetupapipSameText(hardwareId, HardwareId)) {
                devices.push_back(id);
                break;
            }
        }
    }
    if (devices.empty()) return NewdevFail(ERROR_NO_SUCH_DEVINST);
    DWORD error = NewdevCopyFiles(inf.Handle, install, infPath.substr(0, slash));
    std::u16string oemName, service;
    if (error == ERROR_SUCCESS) error = NewdevKeepInf(FullInfPath, &oemName);
    if (error == ERROR_SUCCESS) error = NewdevAddServices(inf.Handle, install, &service);
    for (const std::u16string& id : devices) {
        if (error == ERROR_SUCCESS) error = NewdevBindDevice(id, classGuid, className, service, oemName, HardwareId, description);
    }
    if (error != ERROR_SUCCESS) return NewdevFail(error);
    BOOLEAN restart = !NewdevStartService(service);
    if (bRebootRequired) *bRebootRequired = restart;
    return TRUE;
}
