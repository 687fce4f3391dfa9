// Registered file systems, the latest first; a mount asks those whose device type matches
// the volume's kind. A registered device is referenced until it is unregistered.
#include "iop.h"

#include <algorithm>
#include <vector>

namespace {

std::vector<PDEVICE_OBJECT> IopFileSystems;

}  // namespace

VOID IoRegisterFileSystem(PDEVICE_OBJECT DeviceObject) {
    ObReferenceObject(DeviceObject);
    std::lock_guard<std::mutex> guard(IopDatabaseLock);
    IopFileSystems.insert(IopFileSystems.begin(), DeviceObject);
}

VOID IoUnregisterFileSystem(PDEVICE_OBJECT DeviceObject) {
    {
        std::lock_guard<std::mutex> guard(IopDatabaseLock);
        auto found = std::find(IopFileSystems.begin(), IopFileSystems.end(), DeviceObject);
        if (found == IopFileSystems.end()) return;
        IopFileSystems.erase(found);
    }
    ObDereferenceObject(DeviceObject);
}

BOOLEAN IopIsFileSystemRegistered(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> guard(IopDatabaseLock);
    return std::find(IopFileSystems.begin(), IopFileSystems.end(), DeviceObject) != IopFileSystems.end();
}

VOID IopReportLeftoverFileSystems(PDRIVER_OBJECT DriverObject) {
    std::vector<std::string> findings;
    {
        std::lock_guard<std::mutex> guard(IopDatabaseLock);
        for (PDEVICE_OBJECT device : IopFileSystems) {
            if (device->DriverObject != DriverObject) continue;
            findings.push_back("file system left registered: " + IopDeviceDescription(device));
        }
    }
    for (const std::string& finding : findings) IopAddVerifierFinding(finding);
}

// The references are dropped outside the lock: the last one deletes the device.
VOID IopResetFileSystems() {
    std::vector<PDEVICE_OBJECT> left;
    {
        std::lock_guard<std::mutex> guard(IopDatabaseLock);
        left.swap(IopFileSystems);
    }
    for (PDEVICE_OBJECT device : left) ObDereferenceObject(device);
}
