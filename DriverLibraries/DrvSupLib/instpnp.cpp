// The package's Plug and Play bus from its INF: one root-enumerated device per product that
// uses the bus, the driver installed on them, and all of it removed with the last product.
// The driver update and the OEM INF removal are bound by name; missing, they fail the step.
#include <newdev.h>
#include <setupapi.h>

#include <algorithm>

#include "dsinstp.h"

namespace {

typedef BOOL (*DSP_UPDATE_DRIVER)(HWND, LPCWSTR, LPCWSTR, DWORD, PBOOL);
typedef BOOL (*DSP_UNINSTALL_OEM_INF)(PCWSTR, DWORD, PVOID);

// What the Part reads of the bus INF.
struct DSP_BUS_INF {
    std::u16string Service;
    std::u16string HardwareId;
    std::u16string ServiceBinary;  // the image's file name
    std::u16string SourceFolder;   // the image's folder in the package
    GUID ClassGuid;
    std::u16string ClassName;
};

// A missing field and one too long for the buffer both give an empty string, which the callers
// treat as absent.
std::u16string DspField(PINFCONTEXT Context, DWORD Index) {
    WCHAR buffer[DspMaxPath];
    DWORD needed;
    return SetupGetStringFieldW(Context, Index, buffer, DspMaxPath, &needed) ? std::u16string(buffer) : std::u16string();
}

// The service name, hardware id and image of the first model; FALSE when the INF has none.
BOOL DspReadBusInf(LPCWSTR InfPath, DSP_BUS_INF* Bus) {
    HINF inf = SetupOpenInfFileW(InfPath, NULL, INF_STYLE_WIN4, NULL);
    if (inf == INVALID_HANDLE_VALUE) return FALSE;
    INFCONTEXT context;
    std::u16string models, install, serviceSection;
    // Each step names the section for the next: Manufacturer gives the models section, its first
    // line the install section and hardware id, "<install>.Services" the service and its section,
    // and that section the image. An empty name skips the steps that depend on it, so the check at
    // the end sees what was not found.
    if (SetupFindFirstLineW(inf, u"Manufacturer", NULL, &context)) models = DspField(&context, 1);
    if (!models.empty() && SetupFindFirstLineW(inf, models.c_str(), NULL, &context)) {
        install = DspField(&context, 1);
        Bus->HardwareId = DspField(&context, 2);
    }
    if (!install.empty() && SetupFindFirstLineW(inf, (install + u".Services").c_str(), NULL, &context)) {
        Bus->Service = DspField(&context, 1);
        serviceSection = DspField(&context, 3);
    }
    if (!serviceSection.empty() && SetupFindFirstLineW(inf, serviceSection.c_str(), u"ServiceBinary", &context)) {
        std::u16string binary = DspField(&context, 1);
        Bus->ServiceBinary = binary.substr(binary.find_last_of(u'\\') + 1);
    }
    std::u16string folder = InfPath;
    Bus->SourceFolder = folder.substr(0, folder.find_last_of(u'\\'));
    if (SetupFindFirstLineW(inf, u"SourceDisksNames", NULL, &context)) {
        std::u16string path = DspField(&context, 4);
        // The check runs without the leading backslash, which it would refuse: \amd64 is tested as
        // amd64 and gives <INF folder>\amd64. A path that does not pass leaves the INF's own
        // folder in place.
        if (!path.empty() && DspIsSafeEntryName(path[0] == u'\\' ? path.substr(1) : path))
            Bus->SourceFolder += (path[0] == u'\\' ? u"" : u"\\") + path;
    }
    SetupCloseInfFile(inf);
    // Only these two are required; ServiceBinary may stay empty.
    if (Bus->Service.empty() || Bus->HardwareId.empty()) return DspFail(ERROR_SECTION_NOT_FOUND);
    return TRUE;
}

BOOL DspReadBusClass(LPCWSTR InfPath, DSP_BUS_INF* Bus) {
    WCHAR name[DspMaxPath];
    if (!SetupDiGetINFClassW(InfPath, &Bus->ClassGuid, name, DspMaxPath, NULL)) return FALSE;
    Bus->ClassName = name;
    return TRUE;
}

// Every registered device of the class whose hardware ids hold the id, by index in Set.
std::vector<DWORD> DspBusDevices(HDEVINFO Set, const std::u16string& HardwareId) {
    std::vector<DWORD> devices;
    SP_DEVINFO_DATA device{sizeof(device)};
    for (DWORD index = 0; SetupDiEnumDeviceInfo(Set, index, &device); index++) {
        // The zeroed buffer is offered 4 bytes short, so its last two characters stay 0 and the
        // walk below ends even if the stored list lacks its terminators.
        BYTE ids[2048] = {};
        DWORD type, needed;
        if (!SetupDiGetDeviceRegistryPropertyW(Set, &device, SPDRP_HARDWAREID, &type, ids, sizeof(ids) - 4, &needed))
            continue;
        // The ids lie one after another, each with its terminator, and an empty one ends the list.
        // For "A", "BC" the walk goes from character 0 to 2 to 5 and stops there.
        for (LPCWSTR id = (LPCWSTR)ids; *id; id += std::u16string_view(id).size() + 1) {
            if (DspSameText(id, HardwareId)) {
                devices.push_back(index);
                break;
            }
        }
    }
    return devices;
}

DWORD DspCountGuidValues(const std::u16string& Service) {
    HKEY key;
    std::u16string path = std::u16string(DS_REGKEY_SERVICES_ROOT u"\\") + Service;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return 0;
    DWORD count = 0;
    WCHAR name[256];
    for (DWORD index = 0;; index++) {
        // RegEnumValueW overwrites the length with that of the name it found, so each round needs
        // the full size again.
        DWORD length = 256;
        if (RegEnumValueW(key, index, name, &length, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
        if (DspStartsWith(std::u16string_view(name, length), DS_REGVALUE_GUID_PREFIX)) count++;
    }
    RegCloseKey(key);
    return count;
}

// A new root-enumerated device with the hardware id as its only one; *Created its index.
BOOL DspCreateBusDevice(HDEVINFO Set, const DSP_BUS_INF& Bus, SP_DEVINFO_DATA* Device) {
    *Device = {sizeof(SP_DEVINFO_DATA)};
    if (!SetupDiCreateDeviceInfoW(Set, Bus.ClassName.c_str(), &Bus.ClassGuid, NULL, NULL, DICD_GENERATE_ID, Device))
        return FALSE;
    std::u16string ids = Bus.HardwareId;
    // A multi-string needs a terminator for the id and one for the list. Both count in size(), so
    // an id of 8 characters is written as 10, or 20 bytes.
    ids.push_back(0);
    ids.push_back(0);
    if (!SetupDiSetDeviceRegistryPropertyW(Set, Device, SPDRP_HARDWAREID, (const BYTE*)ids.data(),
                                           (DWORD)(ids.size() * sizeof(WCHAR))))
        return FALSE;
    // Until this call the device exists only in the set; registering it makes it known to the
    // system.
    return SetupDiCallClassInstaller(DIF_REGISTERDEVICE, Set, Device);
}

// The installed bus image is the package's own version: a restart the update asks for is not
// needed then.
BOOLEAN DspBusImageUnchanged(const DSP_BUS_INF& Bus) {
    LPWSTR current = NULL;
    if (!DsGetServiceImagePath(Bus.Service.c_str(), &current)) return FALSE;
    std::u16string installed = current;
    LocalFree(current);
    std::u16string package = Bus.SourceFolder + u"\\" + Bus.ServiceBinary;
    INT compared = 1;
    // A missing file or a failed comparison counts as changed, so a restart that the update asks
    // for is then passed on.
    return DsFileExists(installed.c_str(), TRUE) && DsFileExists(package.c_str(), TRUE) &&
           DsCompareFileVersions(installed.c_str(), package.c_str(), &compared) && compared == 0;
}

// The "<Windows>\inf\oem*.inf" whose first model has the hardware id.
std::u16string DspFindOemInf(const std::u16string& HardwareId) {
    std::u16string folder = DspWindowsFolder() + u"\\inf\\";
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + u"oem*.inf").c_str(), &found);
    std::u16string match;
    // Ends at the first match; an INF that cannot be read is passed over.
    for (BOOL more = find != INVALID_HANDLE_VALUE; more && match.empty(); more = FindNextFileW(find, &found)) {
        DSP_BUS_INF bus{};
        if (DspReadBusInf((folder + found.cFileName).c_str(), &bus) && DspSameText(bus.HardwareId, HardwareId))
            match = found.cFileName;
    }
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
    return match;
}

}  // namespace

BOOL DspInstallPnpDriver(LPCWSTR InfPath, LPCSTR Product, PBOOL Reboot) {
    if (DsIsWow64Process()) return DspFail(ERROR_IN_WOW64);
    DSP_BUS_INF bus{};
    if (!DspReadBusInf(InfPath, &bus) || !DspReadBusClass(InfPath, &bus)) return FALSE;
    BOOL exists = FALSE;
    // Has to be found out before the update, which may replace the installed image and make the
    // versions equal.
    BOOLEAN unchanged = DsQueryService(bus.Service.c_str(), &exists, NULL) && exists && DspBusImageUnchanged(bus);
    DSP_UPDATE_DRIVER update = (DSP_UPDATE_DRIVER)DspBindRoutine(u"newdev.dll", "UpdateDriverForPlugAndPlayDevicesW");
    if (!update) return DspFail(ERROR_PROC_NOT_FOUND);
    // Without DIGCF_PRESENT the set also holds devices that are registered but not present, so
    // they count too.
    HDEVINFO set = SetupDiGetClassDevsW(&bus.ClassGuid, NULL, NULL, 0);
    if (set == INVALID_HANDLE_VALUE) return FALSE;
    SIZE_T devices = DspBusDevices(set, bus.HardwareId).size();
    DWORD values = DspCountGuidValues(bus.Service);
    BOOLEAN recorded = exists && DsHasProductGuidValue(bus.Service.c_str(), Product, FALSE);
    // Keeps one device per product. A recorded product is already among the values, a new one will
    // add one. With 1 value and 1 device, a new product creates a second device (1 <= 1), while
    // installing the recorded one again creates none (1 < 1 fails).
    BOOLEAN create = recorded ? devices < values : devices <= values;
    SP_DEVINFO_DATA created{};
    BOOL result = !create || DspCreateBusDevice(set, bus, &created);
    if (result) {
        BOOL restart = FALSE;
        // ERROR_NO_MORE_ITEMS means that the devices already have a driver at least as good as
        // this one, which is no failure.
        result = update(NULL, bus.HardwareId.c_str(), InfPath, 0, &restart) || GetLastError() == ERROR_NO_MORE_ITEMS;
        // Comes after the update because a first installation has no service to hold the value
        // before it.
        if (result) result = DsSetProductGuidValue(bus.Service.c_str(), Product);
        if (result && restart && !unchanged) *Reboot = TRUE;
    }
    DS_KEEP_ERROR keep;
    // Only a device that this call set out to create is removed again; cbSize is nonzero once
    // DspCreateBusDevice was entered. It must happen before the set is destroyed.
    if (!result && create && created.cbSize) SetupDiCallClassInstaller(DIF_REMOVE, set, &created);
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

BOOL DspUninstallPnpDriver(LPCWSTR InfPath, LPCSTR Product, PBOOL Reboot) {
    DSP_BUS_INF bus{};
    if (!DspReadBusInf(InfPath, &bus)) return FALSE;
    DsDeleteProductGuidValue(bus.Service.c_str(), Product);
    if (DsHasProductGuidValue(bus.Service.c_str(), Product, TRUE)) return TRUE;
    // Checked only now, so a 32-bit process can still give up a product while others hold the bus.
    if (DsIsWow64Process()) return DspFail(ERROR_IN_WOW64);
    if (!DspReadBusClass(InfPath, &bus)) return TRUE;
    HDEVINFO set = SetupDiGetClassDevsW(&bus.ClassGuid, NULL, NULL, 0);
    if (set != INVALID_HANDLE_VALUE) {
        // A removal that leaves the device (a restart, or a failure) moves on to the next one.
        for (DWORD index = 0;;) {
            std::vector<DWORD> devices = DspBusDevices(set, bus.HardwareId);
            // Finds the first matching device at or behind index. As index always moves past the
            // device just handled, the loop ends even when a removal leaves it in place.
            auto next = std::find_if(devices.begin(), devices.end(), [&](DWORD device) { return device >= index; });
            if (next == devices.end()) break;
            SP_DEVINFO_DATA device{sizeof(device)};
            SetupDiEnumDeviceInfo(set, *next, &device);
            SP_DEVINSTALL_PARAMS_W params{sizeof(params)};
            BOOL removed = SetupDiCallClassInstaller(DIF_REMOVE, set, &device);
            // Both a failed removal and one that Windows can complete only after a restart set the
            // flag.
            if (!removed || (SetupDiGetDeviceInstallParamsW(set, &device, &params) &&
                             (params.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART)))) {
                *Reboot = TRUE;
            }
            index = *next + 1;
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    std::u16string oem = DspFindOemInf(bus.HardwareId);
    DSP_UNINSTALL_OEM_INF uninstall = (DSP_UNINSTALL_OEM_INF)DspBindRoutine(u"setupapi.dll", "SetupUninstallOEMInfW");
    // From here on a step that fails does not fail the call; it asks for a restart instead.
    if (!oem.empty() && (!uninstall || !uninstall(oem.c_str(), SUOI_FORCEDELETE, NULL))) *Reboot = TRUE;
    BOOL restart = FALSE;
    // The last product is gone by now, so the NULL Product has the service and its image removed
    // without a look at its holders.
    if (!DspRemoveLegacyDriver(bus.Service.c_str(), NULL, NULL, &restart) || restart) *Reboot = TRUE;
    return TRUE;
}
