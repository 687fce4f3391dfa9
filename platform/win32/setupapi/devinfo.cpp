// Device-information sets over the machine's enumeration tree: the devices of a class read
// from their Enum keys, new root-enumerated devices registered there, their properties, and
// their removal, which stops a driver that no device has any more.
#include <platform/fault.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "setupp.h"

namespace {

// Keeps each device set as a heap object behind its HDEVINFO and ties its members to registry keys
// three levels below Enum: enumerator, device and instance. Members come from existing keys
// through SetupDiGetClassDevsW or are made in memory by SetupDiCreateDeviceInfoW, and the latter
// get their key only when DIF_REGISTERDEVICE is called. The caller's SP_DEVINFO_DATA carries the
// member's address, which later calls look up in the set again. Property reads of a registered
// device go to its key and not to the member's fields. DIF_REMOVE deletes the keys and then stops
// a service that no remaining device names.
constexpr ULONG SetupapipDevInfoMagic = 0x53766544;  // "DevS"
constexpr std::u16string_view SetupapipEnumKey = u"SYSTEM\\CurrentControlSet\\Enum";

struct SETUPAPIP_DEVICE {
    std::u16string InstanceId;  // "ROOT\VPNPBUS\0000"
    GUID ClassGuid;
    // Decides where properties live: TRUE once the Enum key exists, FALSE before registration and
    // again after removal.
    BOOLEAN Registered;
    std::vector<std::u16string> HardwareIds;  // of a device not yet registered
    std::u16string Description;
    // Gains DI_NEEDREBOOT when a removal could not stop the driver; SetupDiGetDeviceInstallParamsW
    // hands it out as Flags.
    DWORD InstallFlags;
};

struct SETUPAPIP_DEVINFO_SET {
    ULONG Magic;
    // FALSE lets devices of different classes into the set; ClassGuid is then not compared.
    BOOLEAN HasClass;
    GUID ClassGuid;
    // Held by pointer so that a device keeps its address when the vector grows; callers carry that
    // address in Reserved.
    std::vector<std::unique_ptr<SETUPAPIP_DEVICE>> Devices;
};

SETUPAPIP_DEVINFO_SET* SetupapipSetOf(HDEVINFO Handle) {
    SETUPAPIP_DEVINFO_SET* set = (SETUPAPIP_DEVINFO_SET*)Handle;
    return set && Handle != INVALID_HANDLE_VALUE && set->Magic == SetupapipDevInfoMagic ? set : NULL;
}

// The set's device that the caller's record names; NULL with ERROR_INVALID_PARAMETER.
SETUPAPIP_DEVICE* SetupapipDeviceOf(SETUPAPIP_DEVINFO_SET* Set, PSP_DEVINFO_DATA Data) {
    if (!Set || !Data || Data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    for (const auto& device : Set->Devices) {
        // Reserved is compared as a number and not followed, so a record from another set finds
        // nothing here.
        if ((ULONG_PTR)device.get() == Data->Reserved) return device.get();
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
}

VOID SetupapipDescribe(SETUPAPIP_DEVINFO_SET* Set, SETUPAPIP_DEVICE* Device, PSP_DEVINFO_DATA Data) {
    for (SIZE_T i = 0; i < Set->Devices.size(); i++) {
        if (Set->Devices[i].get() != Device) continue;
        Data->ClassGuid = Device->ClassGuid;
        Data->DevInst = (DWORD)i + 1;
        Data->Reserved = (ULONG_PTR)Device;
    }
}

std::u16string SetupapipDeviceKey(const std::u16string& InstanceId) {
    return std::u16string(SetupapipEnumKey) + u"\\" + InstanceId;
}

// The names are collected in full before the caller sees them, so it can delete those keys while
// it walks the list. A key that cannot be opened gives an empty list, the same as one without
// subkeys.
std::vector<std::u16string> SetupapipSubKeys(HKEY Parent, const std::u16string& Name) {
    std::vector<std::u16string> names;
    HKEY key;
    if (RegOpenKeyExW(Parent, Name.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &key) != ERROR_SUCCESS) return names;
    WCHAR buffer[256];
    for (DWORD index = 0;; index++) {
        // Reset on each turn, because the call replaces it with the length of the name it
        // returned, without the NUL.
        DWORD length = 256;
        if (RegEnumKeyExW(key, index, buffer, &length, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
        names.emplace_back(buffer, length);
    }
    RegCloseKey(key);
    return names;
}

// A value of the device's key as bytes; ERROR_INVALID_DATA past 4 KiB.
DWORD SetupapipReadValue(const std::u16string& InstanceId, PCWSTR Name, PDWORD Type, std::vector<BYTE>* Data) {
    HKEY key;
    DWORD error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, SetupapipDeviceKey(InstanceId).c_str(), 0, KEY_QUERY_VALUE, &key);
    if (error != ERROR_SUCCESS) return error;
    Data->resize(4096);
    DWORD size = (DWORD)Data->size();
    error = RegQueryValueExW(key, Name, NULL, Type, Data->data(), &size);
    RegCloseKey(key);
    if (error == ERROR_MORE_DATA) return ERROR_INVALID_DATA;
    // Cut to the bytes really read, since callers take the vector's size as the value's size.
    Data->resize(error == ERROR_SUCCESS ? size : 0);
    return error;
}

// An absent value, one of another type and an empty text all come back empty, so callers cannot
// tell them apart. Trailing NULs are dropped, as a stored REG_SZ may have one, several or none.
std::u16string SetupapipReadText(const std::u16string& InstanceId, PCWSTR Name) {
    DWORD type;
    std::vector<BYTE> data;
    if (SetupapipReadValue(InstanceId, Name, &type, &data) != ERROR_SUCCESS || type != REG_SZ) return {};
    std::u16string text((const char16_t*)data.data(), data.size() / sizeof(WCHAR));
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text;
}

// The items of a multi-string, without the empty one that ends it.
std::vector<std::u16string> SetupapipSplitMultiString(const BYTE* Data, DWORD Size) {
    std::vector<std::u16string> items;
    std::u16string_view all((const char16_t*)Data, Size / sizeof(WCHAR));
    while (!all.empty()) {
        SIZE_T end = all.find(u'\0');
        std::u16string_view item = all.substr(0, end);
        // The empty item ends the list: A, NUL, B, NUL, NUL gives A and B. A last item without its
        // NUL is still taken.
        if (item.empty()) break;
        items.emplace_back(item);
        all = end == all.npos ? std::u16string_view() : all.substr(end + 1);
    }
    return items;
}

std::vector<BYTE> SetupapipJoinMultiString(const std::vector<std::u16string>& Items) {
    std::u16string joined;
    // Each item gets its NUL and the list one more: A and B become five characters, 10 bytes, and
    // an empty list a single NUL, 2 bytes.
    for (const std::u16string& item : Items) joined.append(item).push_back(0);
    joined.push_back(0);
    const BYTE* bytes = (const BYTE*)joined.data();
    return std::vector<BYTE>(bytes, bytes + joined.size() * sizeof(WCHAR));
}

DWORD SetupapipWriteValue(HKEY Key, PCWSTR Name, DWORD Type, const std::vector<BYTE>& Data) {
    return RegSetValueExW(Key, Name, 0, Type, Data.data(), (DWORD)Data.size());
}

std::vector<BYTE> SetupapipTextBytes(const std::u16string& Text) {
    const BYTE* bytes = (const BYTE*)Text.c_str();
    return std::vector<BYTE>(bytes, bytes + (Text.size() + 1) * sizeof(WCHAR));
}

// The enumeration key of a device registered now, with its class and hardware ids.
DWORD SetupapipRegister(SETUPAPIP_DEVICE* Device) {
    HKEY key;
    DWORD disposition = 0;
    DWORD error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, SetupapipDeviceKey(Device->InstanceId).c_str(), 0, NULL, 0,
                                  KEY_SET_VALUE, NULL, &key, &disposition);
    if (error != ERROR_SUCCESS) return error;
    // The create call also opens a key that is there already; only the disposition tells the two
    // apart, and an existing device must keep its values.
    if (disposition != REG_CREATED_NEW_KEY) {
        RegCloseKey(key);
        return ERROR_DEVINST_ALREADY_EXISTS;
    }
    error = SetupapipWriteValue(key, u"HardwareID", REG_MULTI_SZ, SetupapipJoinMultiString(Device->HardwareIds));
    if (error == ERROR_SUCCESS)
        error = SetupapipWriteValue(key, u"ClassGUID", REG_SZ, SetupapipTextBytes(SetupapipFormatGuid(Device->ClassGuid)));
    if (error == ERROR_SUCCESS && !Device->Description.empty())
        error = SetupapipWriteValue(key, u"DeviceDesc", REG_SZ, SetupapipTextBytes(Device->Description));
    RegCloseKey(key);
    // A half-written key would be listed by SetupapipRegisteredDevices as a device, so it is taken
    // away again and the device stays unregistered.
    if (error != ERROR_SUCCESS) {
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, SetupapipDeviceKey(Device->InstanceId).c_str());
        return error;
    }
    Device->Registered = TRUE;
    return ERROR_SUCCESS;
}

}  // namespace

// Deletes the key and its subkeys, the deepest first.
DWORD SetupapipDeleteTree(const std::u16string& Name) {
    // RegDeleteKeyW refuses a key that still has subkeys, so the children go first. The first
    // error ends the walk, and what was deleted up to then stays deleted.
    for (const std::u16string& child : SetupapipSubKeys(HKEY_LOCAL_MACHINE, Name)) {
        DWORD error = SetupapipDeleteTree(Name + u"\\" + child);
        if (error != ERROR_SUCCESS) return error;
    }
    return RegDeleteKeyW(HKEY_LOCAL_MACHINE, Name.c_str());
}

std::u16string SetupapipServiceOf(const std::u16string& InstanceId) { return SetupapipReadText(InstanceId, u"Service"); }

std::u16string SetupapipDriverKey(const std::u16string& InstanceId) {
    std::u16string driver = SetupapipReadText(InstanceId, u"Driver");
    // SetupapipRemove deletes the tree under the name returned here, so an empty Driver value must
    // not turn into the Class key itself, and a value with two dots in a row is turned down as
    // well.
    if (driver.empty() || driver.find(u"..") != driver.npos) return {};
    return u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver;
}

namespace {

// The state of the service through the service control manager; FALSE when it cannot be had.
BOOLEAN SetupapipQueryService(SC_HANDLE Manager, const std::u16string& Name, DWORD Access, SC_HANDLE* Service,
                              SERVICE_STATUS* Status) {
    *Service = OpenServiceW(Manager, Name.c_str(), Access | SERVICE_QUERY_STATUS);
    // The handle stays open even when the query fails, so the caller closes it whenever it is not
    // null.
    return *Service && QueryServiceStatus(*Service, Status);
}

BOOLEAN SetupapipServiceRunning(const std::u16string& Name) {
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    if (!manager) return FALSE;
    SC_HANDLE service;
    SERVICE_STATUS status{};
    BOOLEAN running = SetupapipQueryService(manager, Name, 0, &service, &status) && status.dwCurrentState == SERVICE_RUNNING;
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return running;
}

// Stops the service, a driver, as Plug and Play unloads one that no device has any more.
BOOLEAN SetupapipStopService(const std::u16string& Name) {
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    if (!manager) return FALSE;
    SC_HANDLE service;
    SERVICE_STATUS status{};
    // A service that is stopped already is not sent the control, which would fail. Success of
    // ControlService means the request was accepted; the driver may still be stopping.
    BOOLEAN stopped = SetupapipQueryService(manager, Name, SERVICE_STOP, &service, &status) &&
                      (status.dwCurrentState == SERVICE_STOPPED || ControlService(service, SERVICE_CONTROL_STOP, &status));
    // A service that no longer exists has nothing left to stop. The error is read before the
    // closing calls below, which could change it.
    if (!service && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) stopped = TRUE;
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return stopped;
}

// The device's keys go, its driver's software key first; then its driver when no other
// device has it.
DWORD SetupapipRemove(SETUPAPIP_DEVICE* Device) {
    if (!Device->Registered) return ERROR_DEVINFO_NOT_REGISTERED;
    // Both names are values of the device's own key and have to be read before that key is
    // deleted.
    std::u16string service = SetupapipServiceOf(Device->InstanceId);
    std::u16string driverKey = SetupapipDriverKey(Device->InstanceId);
    DWORD error = driverKey.empty() ? ERROR_SUCCESS : SetupapipDeleteTree(driverKey);
    // A Driver value whose key is already gone does not hold up the removal.
    if (error == ERROR_FILE_NOT_FOUND) error = ERROR_SUCCESS;
    if (error == ERROR_SUCCESS) error = SetupapipDeleteTree(SetupapipDeviceKey(Device->InstanceId));
    if (error != ERROR_SUCCESS) return error;
    Device->Registered = FALSE;
    // The device's own key is gone by now, so the search finds just the others that name this
    // service.
    if (service.empty() || SetupapipDeviceOfServiceExists(service)) return ERROR_SUCCESS;
    // The keys are deleted already, so a driver that will not stop turns into a reboot request and
    // not into an error.
    if (!SetupapipStopService(service)) Device->InstallFlags |= DI_NEEDREBOOT;
    return ERROR_SUCCESS;
}

}  // namespace

std::vector<std::u16string> SetupapipRegisteredDevices() {
    std::vector<std::u16string> ids;
    // For ROOT\VPNPBUS\0000 the three loops yield ROOT, VPNPBUS and 0000 in turn.
    for (const std::u16string& enumerator : SetupapipSubKeys(HKEY_LOCAL_MACHINE, std::u16string(SetupapipEnumKey))) {
        std::u16string enumeratorKey = std::u16string(SetupapipEnumKey) + u"\\" + enumerator;
        for (const std::u16string& device : SetupapipSubKeys(HKEY_LOCAL_MACHINE, enumeratorKey)) {
            for (const std::u16string& instance : SetupapipSubKeys(HKEY_LOCAL_MACHINE, enumeratorKey + u"\\" + device))
                ids.push_back(enumerator + u"\\" + device + u"\\" + instance);
        }
    }
    return ids;
}

std::vector<std::u16string> SetupapipHardwareIds(const std::u16string& InstanceId) {
    DWORD type;
    std::vector<BYTE> data;
    if (SetupapipReadValue(InstanceId, u"HardwareID", &type, &data) != ERROR_SUCCESS || type != REG_MULTI_SZ) return {};
    return SetupapipSplitMultiString(data.data(), (DWORD)data.size());
}

// Walks the Enum tree and reads each device's Service value afresh, so it sees changes made a
// moment before by SetupapipRemove.
BOOLEAN SetupapipDeviceOfServiceExists(const std::u16string& Service) {
    for (const std::u16string& id : SetupapipRegisteredDevices()) {
        if (SetupapipSameText(SetupapipServiceOf(id), Service)) return TRUE;
    }
    return FALSE;
}

HDEVINFO SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND hwndParent) {
    auto* set = new SETUPAPIP_DEVINFO_SET{SetupapipDevInfoMagic, ClassGuid != NULL, ClassGuid ? *ClassGuid : GUID{}, {}};
    return set;
}

HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags) {
    if (!ClassGuid && !(Flags & DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // DIGCF_ALLCLASSES wins over a ClassGuid passed with it: the set gets no class and the class
    // filter below is off.
    SETUPAPIP_DEVINFO_SET* set = (SETUPAPIP_DEVINFO_SET*)SetupDiCreateDeviceInfoList(
        Flags & DIGCF_ALLCLASSES ? NULL : ClassGuid, hwndParent);
    for (const std::u16string& id : SetupapipRegisteredDevices()) {
        if (Enumerator && !SetupapipSameText(id.substr(0, id.find(u'\\')), Enumerator)) continue;
        GUID guid{};
        // A device without a readable class is left out even when all classes are asked for.
        if (!SetupapipParseGuid(SetupapipReadText(id, u"ClassGUID"), &guid)) continue;
        if (set->HasClass && memcmp(&guid, &set->ClassGuid, sizeof(GUID)) != 0) continue;
        // Presence is judged by the driver: a device counts as present while its service is
        // running.
        if ((Flags & DIGCF_PRESENT) && !SetupapipServiceRunning(SetupapipServiceOf(id))) continue;
        set->Devices.push_back(std::make_unique<SETUPAPIP_DEVICE>(SETUPAPIP_DEVICE{id, guid, TRUE, {}, {}, 0}));
    }
    return set;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    SETUPAPIP_DEVINFO_SET* set = SetupapipSetOf(DeviceInfoSet);
    if (!set) return SetupapipFail(ERROR_INVALID_HANDLE);
    set->Magic = 0;
    delete set;
    return TRUE;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
    SETUPAPIP_DEVINFO_SET* set = SetupapipSetOf(DeviceInfoSet);
    if (!set) return SetupapipFail(ERROR_INVALID_HANDLE);
    if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return SetupapipFail(ERROR_INVALID_USER_BUFFER);
    if (MemberIndex >= set->Devices.size()) return SetupapipFail(ERROR_NO_MORE_ITEMS);
    SetupapipDescribe(set, set->Devices[MemberIndex].get(), DeviceInfoData);
    return TRUE;
}

BOOL SetupDiCreateDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceName, const GUID* ClassGuid,
                              PCWSTR DeviceDescription, HWND hwndParent, DWORD CreationFlags,
                              PSP_DEVINFO_DATA DeviceInfoData) {
    SETUPAPIP_DEVINFO_SET* set = SetupapipSetOf(DeviceInfoSet);
    if (!set) return SetupapipFail(ERROR_INVALID_HANDLE);
    if (!ClassGuid || !DeviceName || !*DeviceName) return SetupapipFail(ERROR_INVALID_PARAMETER);
    if (set->HasClass && memcmp(ClassGuid, &set->ClassGuid, sizeof(GUID)) != 0) return SetupapipFail(ERROR_CLASS_MISMATCH);
    // Only names with a generated number are accepted, so DeviceName is the middle part alone, and
    // a backslash in it would add a level to the key.
    if (!(CreationFlags & DICD_GENERATE_ID)) return SetupapipFail(ERROR_INVALID_DEVINST_NAME);
    std::u16string name = DeviceName;
    if (name.find(u'\\') != name.npos) return SetupapipFail(ERROR_INVALID_DEVINST_NAME);
    for (char16_t& c : name) c = RtlUpcaseUnicodeChar(c);
    std::u16string device = u"ROOT\\" + name;
    std::vector<std::u16string> taken = SetupapipSubKeys(HKEY_LOCAL_MACHINE, SetupapipDeviceKey(device));
    for (const auto& member : set->Devices) {
        // Devices not yet registered have no key, so their numbers come from the set. One pending
        // in another set is not seen here; SetupapipRegister then refuses the second of the two.
        if (!member->Registered) taken.push_back(member->InstanceId.substr(member->InstanceId.rfind(u'\\') + 1));
    }
    // The lowest free number wins: with 0000 and 0002 taken the new device gets 0001. The limit
    // keeps every number at four digits, which the copy of digits relies on.
    for (UINT number = 0; number < 10000; number++) {
        char digits[8];
        snprintf(digits, sizeof(digits), "%04u", number);
        std::u16string instance(digits, digits + 4);
        BOOLEAN used = FALSE;
        for (const std::u16string& other : taken) used |= SetupapipSameText(other, instance);
        if (used) continue;
        set->Devices.push_back(std::make_unique<SETUPAPIP_DEVICE>(
            SETUPAPIP_DEVICE{device + u"\\" + instance, *ClassGuid, FALSE, {}, DeviceDescription ? DeviceDescription : u"", 0}));
        if (DeviceInfoData) {
            if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
                // The device was added before the record was checked, so a refusal has to take it
                // out again.
                set->Devices.pop_back();
                return SetupapipFail(ERROR_INVALID_USER_BUFFER);
            }
            SetupapipDescribe(set, set->Devices.back().get(), DeviceInfoData);
        }
        return TRUE;
    }
    return SetupapipFail(ERROR_DEVINST_ALREADY_EXISTS);
}

BOOL SetupDiSetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       const BYTE* PropertyBuffer, DWORD PropertyBufferSize) {
    SETUPAPIP_DEVICE* device = SetupapipDeviceOf(SetupapipSetOf(DeviceInfoSet), DeviceInfoData);
    if (!device) return FALSE;
    if (!PropertyBuffer && PropertyBufferSize) return SetupapipFail(ERROR_INVALID_PARAMETER);
    std::vector<BYTE> data(PropertyBuffer, PropertyBuffer + PropertyBufferSize);
    PCWSTR valueName;
    DWORD type;
    switch (Property) {
    case SPDRP_HARDWAREID:
        device->HardwareIds = SetupapipSplitMultiString(data.data(), (DWORD)data.size());
        valueName = u"HardwareID";
        type = REG_MULTI_SZ;
        // Split and joined again so that the stored value ends properly, even if the caller's
        // buffer lacked its last NULs.
        data = SetupapipJoinMultiString(device->HardwareIds);
        break;
    case SPDRP_DEVICEDESC:
        device->Description = std::u16string((const char16_t*)data.data(), data.size() / sizeof(WCHAR));
        while (!device->Description.empty() && device->Description.back() == 0) device->Description.pop_back();
        valueName = u"DeviceDesc";
        type = REG_SZ;
        data = SetupapipTextBytes(device->Description);
        break;
    default:
        return SetupapipFail(ERROR_INVALID_REG_PROPERTY);
    }
    // Without a key the values wait in the device until SetupapipRegister writes them.
    if (!device->Registered) return TRUE;
    HKEY key;
    DWORD error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, SetupapipDeviceKey(device->InstanceId).c_str(), 0, KEY_SET_VALUE, &key);
    if (error == ERROR_SUCCESS) {
        error = SetupapipWriteValue(key, valueName, type, data);
        RegCloseKey(key);
    }
    return error == ERROR_SUCCESS ? TRUE : SetupapipFail(error);
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize) {
    SETUPAPIP_DEVICE* device = SetupapipDeviceOf(SetupapipSetOf(DeviceInfoSet), DeviceInfoData);
    if (!device) return FALSE;
    static const struct {
        DWORD Property;
        PCWSTR Value;
    } names[] = {{SPDRP_DEVICEDESC, u"DeviceDesc"}, {SPDRP_HARDWAREID, u"HardwareID"}, {SPDRP_SERVICE, u"Service"},
                 {SPDRP_CLASS, u"Class"},           {SPDRP_CLASSGUID, u"ClassGUID"},   {SPDRP_DRIVER, u"Driver"}};
    PCWSTR valueName = NULL;
    for (const auto& name : names) {
        if (name.Property == Property) valueName = name.Value;
    }
    if (!valueName) return SetupapipFail(ERROR_INVALID_REG_PROPERTY);
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    if (device->Registered) {
        DWORD error = SetupapipReadValue(device->InstanceId, valueName, &type, &data);
        // A value that is not there is reported as ERROR_INVALID_DATA, the same answer as below
        // for a device without a key.
        if (error == ERROR_FILE_NOT_FOUND) return SetupapipFail(ERROR_INVALID_DATA);
        if (error != ERROR_SUCCESS) return SetupapipFail(error);
    } else if (Property == SPDRP_HARDWAREID && !device->HardwareIds.empty()) {
        type = REG_MULTI_SZ;
        data = SetupapipJoinMultiString(device->HardwareIds);
    } else {
        return SetupapipFail(ERROR_INVALID_DATA);
    }
    if (PropertyRegDataType) *PropertyRegDataType = type;
    // Type and size are given out before the buffer is checked, so a caller can ask with a null
    // buffer, take ERROR_INSUFFICIENT_BUFFER and come back with enough room.
    if (RequiredSize) *RequiredSize = (DWORD)data.size();
    if (!PropertyBuffer || PropertyBufferSize < data.size()) return SetupapipFail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(PropertyBuffer, data.data(), data.size());
    return TRUE;
}

BOOL SetupDiCallClassInstaller(DWORD InstallFunction, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData) {
    NTSTATUS injected = PlatFaultCheck("SetupDiCallClassInstaller");
    if (!NT_SUCCESS(injected)) return SetupapipFail(RtlNtStatusToDosError(injected));
    SETUPAPIP_DEVICE* device = SetupapipDeviceOf(SetupapipSetOf(DeviceInfoSet), DeviceInfoData);
    if (!device) return FALSE;
    DWORD error;
    switch (InstallFunction) {
    case DIF_REGISTERDEVICE:
        error = device->Registered ? ERROR_DEVINST_ALREADY_EXISTS : SetupapipRegister(device);
        break;
    case DIF_REMOVE:
        error = SetupapipRemove(device);
        break;
    default:
        error = ERROR_DI_DO_DEFAULT;
        break;
    }
    return error == ERROR_SUCCESS ? TRUE : SetupapipFail(error);
}

BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DEVINSTALL_PARAMS_W DeviceInstallParams) {
    SETUPAPIP_DEVICE* device = SetupapipDeviceOf(SetupapipSetOf(DeviceInfoSet), DeviceInfoData);
    if (!device) return FALSE;
    if (!DeviceInstallParams || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W))
        return SetupapipFail(ERROR_INVALID_USER_BUFFER);
    DWORD size = DeviceInstallParams->cbSize;
    memset(DeviceInstallParams, 0, sizeof(*DeviceInstallParams));
    DeviceInstallParams->cbSize = size;
    // A removed device stays in its set, so DI_NEEDREBOOT can still be read after DIF_REMOVE.
    DeviceInstallParams->Flags = device->InstallFlags;
    return TRUE;
}
