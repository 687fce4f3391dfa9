// Service helpers over the Service Control Manager, and the image folders of driver services
// as the libraries use them to find the service they belong to.
#include "dsp.h"

namespace {

// Queries, starts, stops, deletes and creates services through the Service Control Manager, and
// works out from the registry which folder a driver service's image lies in. The single-service
// calls share a wrapper that holds the manager and service handles and closes them on every
// return, while a failing call's error stays the last error. The folder calls read ImagePath,
// reduce it to a folder and return it through one length protocol. The search goes the other way:
// it enumerates driver services and compares their folders with a module's path.
constexpr SIZE_T DspMaxServiceName = 59;
constexpr DWORD DspStartPolls = 10;
constexpr DWORD DspStartPollMs = 500;
constexpr std::u16string_view DspServicesKey = u"SYSTEM\\CurrentControlSet\\Services\\";

// A manager and one service, opened with the rights asked for and closed at the end.
class DSP_SERVICE {
public:
    // If either open fails, Handle() stays NULL and the last error is that of the failing call,
    // which the users of the class test or pass on.
    DSP_SERVICE(LPCWSTR Name, DWORD Access) {
        Manager_ = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
        if (Manager_) Service_ = OpenServiceW(Manager_, Name, Access);
    }
    ~DSP_SERVICE() {
        // Callers return FALSE with the last error already set, and this destructor runs after
        // that, so the error has to outlast both closes.
        DS_KEEP_ERROR keep;
        if (Service_) CloseServiceHandle(Service_);
        if (Manager_) CloseServiceHandle(Manager_);
    }
    // A copy would close the same two handles a second time.
    DSP_SERVICE(const DSP_SERVICE&) = delete;
    DSP_SERVICE& operator=(const DSP_SERVICE&) = delete;
    SC_HANDLE Handle() const { return Service_; }

private:
    SC_HANDLE Manager_ = NULL;
    SC_HANDLE Service_ = NULL;
};

// The ImagePath value of the service key (at most 520 bytes).
BOOL DspReadImagePath(LPCWSTR ServiceName, std::u16string* Path) {
    std::u16string keyName = std::u16string(DspServicesKey) + ServiceName;
    HKEY key;
    LSTATUS error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_QUERY_VALUE, &key);
    if (error != ERROR_SUCCESS) return DspFail(error);
    // The buffer is two bytes larger than the size offered to the query, so a NUL follows even a
    // full value. A value over 520 bytes fails with ERROR_MORE_DATA.
    WCHAR buffer[261] = {};
    DWORD type, size = 520;
    error = RegQueryValueExW(key, u"ImagePath", NULL, &type, (LPBYTE)buffer, &size);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS) return DspFail(error);
    // Registry strings may be stored with or without their NUL, so the text is taken by its size
    // and trailing NULs are then cut.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return DspFail(ERROR_INVALID_DATA);
    *Path = std::u16string(buffer, size / sizeof(WCHAR));
    while (!Path->empty() && Path->back() == 0) Path->pop_back();
    return TRUE;
}

// The image folder of a service: System32 for an image in or below System32.
BOOL DspImageFolder(LPCWSTR ServiceName, std::u16string* Folder) {
    std::u16string path;
    if (!DspReadImagePath(ServiceName, &path)) return FALSE;
    if (DspStartsWith(path, u"\\??\\")) path.erase(0, 4);
    std::u16string system = DspSystemFolder();
    // ImagePath is read unexpanded, so the usual spellings of System32 are matched as text.
    // "System32\drivers\a.sys" yields System32 itself and not its drivers folder.
    for (std::u16string_view prefix : {u"\\SystemRoot\\system32", u"%SystemRoot%\\System32", u"system32"}) {
        if (DspStartsWith(path, prefix)) {
            *Folder = system;
            return TRUE;
        }
    }
    // The added backslash keeps a sibling such as "C:\Windows\System32x" from matching.
    if (DspStartsWith(path, system + u"\\")) {
        *Folder = system;
        return TRUE;
    }
    // "C:\Pkg\a.sys" yields "C:\Pkg". A path without a backslash yields an empty folder, which
    // DspFolderHolds never matches.
    SIZE_T slash = path.find_last_of(u'\\');
    *Folder = slash == path.npos ? std::u16string() : path.substr(0, slash);
    return TRUE;
}

// The folder with its NUL into the caller's buffer, or the length it needs.
BOOL DspReturnFolder(const std::u16string& Text, LPWSTR Folder, PDWORD Length) {
    // Length counts characters. "C:\Pkg" has 6, so a capacity of 7 is the least that works:
    // failure reports 7, with the NUL, and success reports 6, without it.
    if (!Folder || *Length <= Text.size()) {
        *Length = (DWORD)Text.size() + 1;
        return DspFail(ERROR_INSUFFICIENT_BUFFER);
    }
    memcpy(Folder, Text.c_str(), (Text.size() + 1) * sizeof(WCHAR));
    *Length = (DWORD)Text.size();
    return TRUE;
}

// BaseName itself or BaseName, '-' and one or more decimal digits.
BOOLEAN DspIsInstanceName(std::u16string_view Name, std::u16string_view BaseName) {
    if (!DspStartsWith(Name, BaseName)) return FALSE;
    std::u16string_view rest = Name.substr(BaseName.size());
    if (rest.empty()) return TRUE;
    // For the base "drv", "drv-12" leaves "-12" and passes, while "drv-" and "drv2" are refused.
    if (rest.size() < 2 || rest[0] != u'-') return FALSE;
    for (char16_t c : rest.substr(1)) {
        if (c < u'0' || c > u'9') return FALSE;
    }
    return TRUE;
}

// The folder holds the path: it begins with the folder and goes on after a backslash.
BOOLEAN DspFolderHolds(std::u16string_view Folder, std::u16string_view Path) {
    if (Folder.empty() || !DspStartsWith(Path, Folder)) return FALSE;
    // The character after the prefix decides: "C:\Pkg" holds "C:\Pkg\a.dll" but not
    // "C:\Pkg2\a.dll". A folder that ends in a backslash brings the boundary with it.
    return Folder.back() == u'\\' || (Path.size() > Folder.size() && Path[Folder.size()] == u'\\');
}

std::vector<std::u16string> DspDriverServiceNames() {
    std::vector<std::u16string> names;
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_ENUMERATE_SERVICE);
    if (!manager) return names;
    DSP_HEAP_BUFFER buffer(64 * 1024);
    if (!buffer.Data()) return names;
    DWORD needed = 0, returned = 0, resume = 0;
    BOOL done = FALSE;
    // Each pass takes one batch, and resume carries the position to the next call. ERROR_MORE_DATA
    // means that entries remain; another error ends the loop with the names gathered so far.
    while (!done) {
        done = EnumServicesStatusW(manager, SERVICE_DRIVER, SERVICE_STATE_ALL, (LPENUM_SERVICE_STATUSW)buffer.Data(),
                                   buffer.Size(), &needed, &returned, &resume);
        if (!done && GetLastError() != ERROR_MORE_DATA) break;
        LPENUM_SERVICE_STATUSW services = (LPENUM_SERVICE_STATUSW)buffer.Data();
        // The names point into the buffer, which the next pass overwrites or Resize frees, so they
        // are copied now.
        for (DWORD i = 0; i < returned; i++) names.emplace_back(services[i].lpServiceName);
        // The buffer grows only when not even one entry fitted; otherwise the next call goes on
        // with the same size.
        if (!done && returned == 0 && !buffer.Resize(needed)) break;
    }
    {
        DS_KEEP_ERROR keep;
        CloseServiceHandle(manager);
    }
    return names;
}

}  // namespace

// A service that does not exist is an answer, not a failure: the call returns TRUE with Exists
// FALSE. FALSE is left for real errors, such as denied access. Status may be NULL when only
// existence matters.
BOOL DsQueryService(LPCWSTR ServiceName, PBOOL Exists, LPSERVICE_STATUS Status) {
    *Exists = FALSE;
    DSP_SERVICE service(ServiceName, SERVICE_QUERY_STATUS);
    if (!service.Handle()) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? TRUE : FALSE;
    *Exists = TRUE;
    SERVICE_STATUS status;
    if (!QueryServiceStatus(service.Handle(), Status ? Status : &status)) return FALSE;
    return TRUE;
}

// Returns TRUE only once the service reports that it is running; one that was running already
// counts as started.
BOOL DsStartService(LPCWSTR ServiceName) {
    DSP_SERVICE service(ServiceName, SERVICE_START | SERVICE_QUERY_STATUS);
    if (!service.Handle()) return FALSE;
    if (!StartServiceW(service.Handle(), 0, NULL) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) return FALSE;
    SERVICE_STATUS status;
    // Up to 10 waits of 500 ms lie between 11 queries, so a service that stays pending holds the
    // caller for about 5 seconds. The test comes before the sleep, so a quick start costs no wait.
    for (DWORD poll = 0;; poll++) {
        if (!QueryServiceStatus(service.Handle(), &status)) return FALSE;
        if (status.dwCurrentState != SERVICE_START_PENDING || poll == DspStartPolls) break;
        Sleep(DspStartPollMs);
    }
    // A service that left the pending state without running gets the same timeout error as one
    // still pending.
    return status.dwCurrentState == SERVICE_RUNNING ? TRUE : DspFail(ERROR_SERVICE_REQUEST_TIMEOUT);
}

// The service is opened before PrepareForStop is called, so the callback runs only when the stop
// right was granted. If it returns FALSE, no stop is sent and the last error is whatever it left.
// The call does not wait for the stopped state.
BOOL DsStopService(LPCWSTR ServiceName, DS_PREPARE_FOR_STOP PrepareForStop) {
    DSP_SERVICE service(ServiceName, SERVICE_STOP);
    if (!service.Handle()) return FALSE;
    if (PrepareForStop && !PrepareForStop(ServiceName)) return FALSE;
    SERVICE_STATUS status;
    return ControlService(service.Handle(), SERVICE_CONTROL_STOP, &status);
}

// DeleteService only marks the service; the manager removes it once it has stopped and all open
// handles to it are closed.
BOOL DsDeleteService(LPCWSTR ServiceName) {
    DSP_SERVICE service(ServiceName, DELETE);
    return service.Handle() && DeleteService(service.Handle());
}

// Returns a full path in a LocalAlloc block that the caller releases with LocalFree. ImagePath is
// written only on success.
BOOL DsGetServiceImagePath(LPCWSTR ServiceName, LPWSTR* ImagePath) {
    DSP_SERVICE service(ServiceName, SERVICE_QUERY_CONFIG);
    if (!service.Handle()) return FALSE;
    DWORD needed = 0;
    // This call is meant to fail: it has no buffer and only reports the size needed.
    QueryServiceConfigW(service.Handle(), NULL, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return FALSE;
    DSP_HEAP_BUFFER buffer(needed);
    LPQUERY_SERVICE_CONFIGW config = (LPQUERY_SERVICE_CONFIGW)buffer.Data();
    if (!config) return DspFail(ERROR_NOT_ENOUGH_MEMORY);
    if (!QueryServiceConfigW(service.Handle(), config, needed, &needed)) return FALSE;
    std::u16string path = config->lpBinaryPathName;
    BOOLEAN drive = path.size() >= 2 && path[1] == u':';
    BOOLEAN dosDrive = DspStartsWith(path, u"\\??\\") && path.size() >= 6 && path[5] == u':';
    if (DspStartsWith(path, u"\\SystemRoot"))
        path = DspWindowsFolder() + path.substr(11);
    else if (dosDrive)
        path.erase(0, 4);
    else if (!drive)
        path = DspWindowsFolder() + u"\\" + path;
    LPWSTR copy = (LPWSTR)LocalAlloc(LMEM_FIXED, (path.size() + 1) * sizeof(WCHAR));
    if (!copy) return DspFail(ERROR_NOT_ENOUGH_MEMORY);
    memcpy(copy, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    *ImagePath = copy;
    return TRUE;
}

// Copies the image first, so that the service is registered with the path of a file already in
// place. Folder NULL means System32\drivers, and a file of the same name there is replaced.
BOOL DsCreateDriverService(LPCWSTR ServiceName, LPCWSTR DisplayName, DWORD ServiceType, DWORD StartType,
                           DWORD ErrorControl, LPCWSTR ImagePath, LPCWSTR Folder, LPCWSTR LoadOrderGroup) {
    std::u16string_view image = ImagePath;
    SIZE_T slash = image.find_last_of(u"\\/");
    std::u16string target = Folder ? std::u16string(Folder) : DspSystemFolder() + u"\\drivers";
    target += u'\\';
    // Only the file name of the source is kept: "D:\src\a.sys" becomes "a.sys" in the target
    // folder.
    target += slash == image.npos ? image : image.substr(slash + 1);
    if (!CopyFileW(ImagePath, target.c_str(), FALSE)) return FALSE;
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CREATE_SERVICE);
    if (!manager) return FALSE;
    SC_HANDLE service = CreateServiceW(manager, ServiceName, DisplayName, SERVICE_ALL_ACCESS, ServiceType, StartType,
                                       ErrorControl, target.c_str(), LoadOrderGroup, NULL, NULL, NULL, NULL);
    // Placed after CreateServiceW, so that its error is the one kept while the handles are closed.
    DS_KEEP_ERROR keep;
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return service != NULL;
}

// Despite the name, the result is the image's folder and not the path of the file.
BOOL DsResolveServiceImagePath(LPCWSTR ServiceName, LPWSTR Folder, PDWORD Length) {
    std::u16string folder;
    return DspImageFolder(ServiceName, &folder) && DspReturnFolder(folder, Folder, Length);
}

BOOL DsGetServiceImageFolder(LPCWSTR ServiceName, BOOL Wow64Twin, LPWSTR Folder, PDWORD Length) {
    std::u16string folder;
    if (!DspImageFolder(ServiceName, &folder)) return FALSE;
    if (Wow64Twin) {
        // The twin of System32 is SysWOW64 beside it; for another folder it is a WOW64 subfolder,
        // so "C:\Pkg" gives "C:\Pkg\WOW64".
        folder = DspSameText(folder, DspSystemFolder()) ? DspWindowsFolder() + u"\\SysWOW64" : folder + u"\\WOW64";
    }
    return DspReturnFolder(folder, Folder, Length);
}

// Returns the first service in enumeration order that is named BaseName or BaseName with a number
// and whose image folder holds ModulePath.
BOOL DsFindServiceByImageFolder(LPCWSTR BaseName, LPCWSTR ModulePath, LPWSTR Name) {
    std::u16string system = DspSystemFolder();
    for (const std::u16string& service : DspDriverServiceNames()) {
        // The length limit bounds the copy below: Name needs room for 60 characters, the NUL
        // included.
        if (service.size() > DspMaxServiceName || !DspIsInstanceName(service, BaseName)) continue;
        std::u16string folder;
        if (!DspImageFolder(service.c_str(), &folder)) continue;
        // For an image in System32 the whole Windows folder counts, so a module in SysWOW64 finds
        // its service as well.
        if (DspSameText(folder, system)) folder = DspWindowsFolder();
        if (!DspFolderHolds(folder, ModulePath)) continue;
        memcpy(Name, service.c_str(), (service.size() + 1) * sizeof(WCHAR));
        return TRUE;
    }
    return DspFail(ERROR_FILE_NOT_FOUND);
}
