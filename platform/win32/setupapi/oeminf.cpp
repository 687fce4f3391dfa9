// The INF copies that driver installs keep in "<Windows>\inf" and their removal.
#include <string.h>

#include <platform/fault.h>

#include "setupp.h"

namespace {

// Finds and deletes INF copies in the Windows directory's inf folder. SetupUninstallOEMInfW
// accepts a bare file name, checks that the copy exists, and unless forced compares it with the
// InfPath under the driver key of each registered device before deleting it.
std::u16string SetupapipInfFolder() {
    WCHAR folder[MAX_PATH];
    UINT length = GetWindowsDirectoryW(folder, MAX_PATH);
    return std::u16string(folder, length < MAX_PATH ? length : 0) + u"\\inf";
}

// The InfPath of the software key of a device's driver.
std::u16string SetupapipInfOfDevice(const std::u16string& InstanceId) {
    std::u16string key = SetupapipDriverKey(InstanceId);
    if (key.empty()) return {};
    HKEY opened;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) return {};
    // One zeroed unit lies beyond the size given to the query, so the text ends even when the
    // stored value has no terminator.
    WCHAR path[MAX_PATH + 1] = {};
    DWORD type, size = MAX_PATH * sizeof(WCHAR);
    LSTATUS error = RegQueryValueExW(opened, u"InfPath", NULL, &type, (LPBYTE)path, &size);
    RegCloseKey(opened);
    return error == ERROR_SUCCESS && type == REG_SZ ? std::u16string(path) : std::u16string();
}

}  // namespace

std::u16string SetupapipOemInfPath(const std::u16string& FileName) { return SetupapipInfFolder() + u"\\" + FileName; }

BOOL SetupUninstallOEMInfW(PCWSTR InfFileName, DWORD Flags, PVOID Reserved) {
    NTSTATUS injected = PlatFaultCheck("SetupUninstallOEMInfW");
    if (!NT_SUCCESS(injected)) return SetupapipFail(RtlNtStatusToDosError(injected));
    if (!InfFileName || !*InfFileName || Reserved) return SetupapipFail(ERROR_INVALID_PARAMETER);
    std::u16string name = InfFileName;
    // A name, never a path: only the INF folder's own copies are removed here.
    if (name.find_first_of(u"\\/:") != name.npos || name == u"." || name == u"..")
        return SetupapipFail(ERROR_INVALID_NAME);
    std::u16string path = SetupapipOemInfPath(name);
    // The last error stays as GetFileAttributesW set it.
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return FALSE;
    if (!(Flags & SUOI_FORCEDELETE)) {
        for (const std::u16string& id : SetupapipRegisteredDevices()) {
            // One device is enough to refuse. A device without a driver key or InfPath yields an
            // empty text, which cannot match, since an empty name was refused above.
            if (SetupapipSameText(SetupapipInfOfDevice(id), name)) return SetupapipFail(ERROR_INF_IN_USE_BY_DEVICES);
        }
    }
    return DeleteFileW(path.c_str());
}
