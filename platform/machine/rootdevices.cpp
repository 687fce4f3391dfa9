// The devices the root bus reports at boot: those the Enum tree records under ROOT (made by
// a device installation), each with the service of its installed driver.
#include "mip.h"

#define MIP_ROOT_DEVICES_PATH u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\Root"

namespace {

// The Service value of one device instance key, when it has one.
VOID MipAddDeviceService(const std::u16string& InstancePath, std::vector<std::u16string>* Services) {
    HANDLE instance;
    if (!NT_SUCCESS(MipOpenKey(InstancePath, KEY_READ, &instance))) return;
    std::u16string service;
    if (NT_SUCCESS(MipQueryString(instance, u"Service", &service)) && !service.empty()) {
        BOOLEAN known = FALSE;
        for (const std::u16string& name : *Services) known |= RtlWcsICmp(name.c_str(), service.c_str()) == 0;
        if (!known) Services->push_back(service);
    }
    ZwClose(instance);
}

}  // namespace

std::vector<std::u16string> MipRootDeviceServices() {
    std::vector<std::u16string> services;
    HANDLE root;
    if (!NT_SUCCESS(MipOpenKey(MIP_ROOT_DEVICES_PATH, KEY_READ, &root))) return services;
    std::vector<std::u16string> devices = MipSubKeyNames(root);
    ZwClose(root);
    for (const std::u16string& device : devices) {
        std::u16string devicePath = MIP_ROOT_DEVICES_PATH u"\\" + device;
        HANDLE key;
        if (!NT_SUCCESS(MipOpenKey(devicePath, KEY_READ, &key))) continue;
        std::vector<std::u16string> instances = MipSubKeyNames(key);
        ZwClose(key);
        for (const std::u16string& instance : instances) MipAddDeviceService(devicePath + u"\\" + instance, &services);
    }
    return services;
}
