// Registered file systems, the latest first; a mount asks those whose device type matches
// the volume's kind. A registered device is referenced until it is unregistered. Drivers
// that filter file systems hear of each registration and unregistration through their
// registration-change callbacks.
#include "iop.h"

#include <algorithm>
#include <vector>

namespace {

std::vector<PDEVICE_OBJECT> IopFileSystems;

// A registered change callback keeps its driver object referenced.
struct IOP_FS_NOTIFY_ENTRY {
    PDRIVER_OBJECT DriverObject;
    PDRIVER_FS_NOTIFICATION Routine;
};
std::vector<IOP_FS_NOTIFY_ENTRY> IopFsNotifyEntries;

// Serialises registrations, unregistrations and the callbacks they make, so that each
// callback hears of every file system exactly once and in order. The callbacks create and
// attach devices, so they run outside the database lock.
std::mutex IopFsNotifyLock;

VOID IopNotifyFsChangeLocked(PDEVICE_OBJECT DeviceObject, BOOLEAN FsActive) {
    for (const IOP_FS_NOTIFY_ENTRY& entry : IopFsNotifyEntries) entry.Routine(DeviceObject, FsActive);
}

std::vector<PDEVICE_OBJECT> IopSnapshotFileSystems() {
    std::lock_guard<std::mutex> guard(IopDatabaseLock);
    return IopFileSystems;
}

// The file systems registered already are reported oldest first, as they were registered.
NTSTATUS IopRegisterFsChange(PDRIVER_OBJECT DriverObject, PDRIVER_FS_NOTIFICATION Routine) {
    std::lock_guard<std::mutex> notify(IopFsNotifyLock);
    ObReferenceObject(DriverObject);
    IopFsNotifyEntries.push_back({DriverObject, Routine});
    std::vector<PDEVICE_OBJECT> registered = IopSnapshotFileSystems();
    for (auto device = registered.rbegin(); device != registered.rend(); ++device) Routine(*device, TRUE);
    return STATUS_SUCCESS;
}

}  // namespace

VOID IoRegisterFileSystem(PDEVICE_OBJECT DeviceObject) {
    ObReferenceObject(DeviceObject);
    std::lock_guard<std::mutex> notify(IopFsNotifyLock);
    {
        std::lock_guard<std::mutex> guard(IopDatabaseLock);
        IopFileSystems.insert(IopFileSystems.begin(), DeviceObject);
    }
    IopNotifyFsChangeLocked(DeviceObject, TRUE);
}

VOID IoUnregisterFileSystem(PDEVICE_OBJECT DeviceObject) {
    {
        std::lock_guard<std::mutex> notify(IopFsNotifyLock);
        {
            std::lock_guard<std::mutex> guard(IopDatabaseLock);
            auto found = std::find(IopFileSystems.begin(), IopFileSystems.end(), DeviceObject);
            if (found == IopFileSystems.end()) return;
            IopFileSystems.erase(found);
        }
        IopNotifyFsChangeLocked(DeviceObject, FALSE);
    }
    ObDereferenceObject(DeviceObject);
}

NTSTATUS IoRegisterFsRegistrationChange(PDRIVER_OBJECT DriverObject, PDRIVER_FS_NOTIFICATION DriverNotificationRoutine) {
    PLAT_FAULT_POINT();
    return IopRegisterFsChange(DriverObject, DriverNotificationRoutine);
}

NTSTATUS IoRegisterFsRegistrationChangeEx(PDRIVER_OBJECT DriverObject,
                                          PDRIVER_FS_NOTIFICATION DriverNotificationRoutine) {
    PLAT_FAULT_POINT();
    return IopRegisterFsChange(DriverObject, DriverNotificationRoutine);
}

VOID IoUnregisterFsRegistrationChange(PDRIVER_OBJECT DriverObject, PDRIVER_FS_NOTIFICATION DriverNotificationRoutine) {
    {
        std::lock_guard<std::mutex> notify(IopFsNotifyLock);
        auto found = std::find_if(IopFsNotifyEntries.begin(), IopFsNotifyEntries.end(), [&](const IOP_FS_NOTIFY_ENTRY& e) {
            return e.DriverObject == DriverObject && e.Routine == DriverNotificationRoutine;
        });
        if (found == IopFsNotifyEntries.end()) return;
        IopFsNotifyEntries.erase(found);
    }
    ObDereferenceObject(DriverObject);
}

namespace {

DEVICE_TYPE IopFileSystemType(DEVICE_TYPE StorageType) {
    switch (StorageType) {
    case FILE_DEVICE_CD_ROM:
        return FILE_DEVICE_CD_ROM_FILE_SYSTEM;
    case FILE_DEVICE_TAPE:
        return FILE_DEVICE_TAPE_FILE_SYSTEM;
    default:
        return FILE_DEVICE_DISK_FILE_SYSTEM;
    }
}

}  // namespace

std::vector<PDEVICE_OBJECT> IopReferenceFileSystems(DEVICE_TYPE StorageType) {
    DEVICE_TYPE type = IopFileSystemType(StorageType);
    std::vector<PDEVICE_OBJECT> found;
    std::lock_guard<std::mutex> guard(IopDatabaseLock);
    for (PDEVICE_OBJECT device : IopFileSystems) {
        if (device->DeviceType != type) continue;
        ObReferenceObject(device);
        found.push_back(device);
    }
    return found;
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
    {
        std::lock_guard<std::mutex> notify(IopFsNotifyLock);
        for (const IOP_FS_NOTIFY_ENTRY& entry : IopFsNotifyEntries) {
            if (entry.DriverObject != DriverObject) continue;
            findings.push_back("file system change callback left registered by driver " +
                               IopNarrow(&DriverObject->DriverName));
        }
    }
    for (const std::string& finding : findings) IopAddVerifierFinding(finding);
}

// The references are dropped outside the lock: the last one deletes the device.
VOID IopResetFileSystems() {
    std::vector<PDEVICE_OBJECT> left;
    std::vector<IOP_FS_NOTIFY_ENTRY> callbacks;
    {
        std::lock_guard<std::mutex> notify(IopFsNotifyLock);
        callbacks.swap(IopFsNotifyEntries);
        std::lock_guard<std::mutex> guard(IopDatabaseLock);
        left.swap(IopFileSystems);
    }
    for (PDEVICE_OBJECT device : left) ObDereferenceObject(device);
    for (const IOP_FS_NOTIFY_ENTRY& entry : callbacks) ObDereferenceObject(entry.DriverObject);
}
