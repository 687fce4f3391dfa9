// Shutdown notification: the devices registered for IRP_MJ_SHUTDOWN and the last-chance
// list, each the latest registration first, and the requests the machine sends them when it
// shuts down. A registered device is referenced until it is unregistered or deleted.
#include "iop.h"

#include <algorithm>

namespace {

std::vector<PDEVICE_OBJECT> IopShutdownDevices;
std::vector<PDEVICE_OBJECT> IopLastChanceDevices;

VOID IopRegisterShutdown(std::vector<PDEVICE_OBJECT>* List, PDEVICE_OBJECT DeviceObject) {
    ObReferenceObject(DeviceObject);
    std::lock_guard<std::mutex> guard(IopDatabaseLock);
    List->insert(List->begin(), DeviceObject);
    DeviceObject->Flags |= DO_SHUTDOWN_REGISTERED;
}

std::vector<PDEVICE_OBJECT> IopTakeList(std::vector<PDEVICE_OBJECT>* List) {
    std::lock_guard<std::mutex> guard(IopDatabaseLock);
    return std::exchange(*List, {});
}

// Each device hears once, at the top of its stack; what it answers does not stop the
// shutdown.
VOID IopSendShutdownRequests(const std::vector<PDEVICE_OBJECT>& Devices) {
    for (PDEVICE_OBJECT device : Devices) {
        PDEVICE_OBJECT target = IoGetAttachedDeviceReference(device);
        PIRP irp = IopAllocateIrpMustSucceed(target->StackSize);
        irp->RequestorMode = KernelMode;
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SHUTDOWN;
        IO_STATUS_BLOCK ioStatus = {};
        IopSendSynchronousIrp(target, irp, &ioStatus);
        ObDereferenceObject(target);
        device->Flags &= ~DO_SHUTDOWN_REGISTERED;
        ObDereferenceObject(device);
    }
}

}  // namespace

// Each fails by its own name under fault injection.
NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    PLAT_FAULT_POINT();
    IopRegisterShutdown(&IopShutdownDevices, DeviceObject);
    return STATUS_SUCCESS;
}

NTSTATUS IoRegisterLastChanceShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    PLAT_FAULT_POINT();
    IopRegisterShutdown(&IopLastChanceDevices, DeviceObject);
    return STATUS_SUCCESS;
}

VOID IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    size_t removed;
    {
        std::lock_guard<std::mutex> guard(IopDatabaseLock);
        removed = std::erase(IopShutdownDevices, DeviceObject) + std::erase(IopLastChanceDevices, DeviceObject);
        DeviceObject->Flags &= ~DO_SHUTDOWN_REGISTERED;
    }
    for (size_t i = 0; i < removed; i++) ObDereferenceObject(DeviceObject);
}

// The registered devices first, then the last-chance list, whose devices may count on the
// file systems having been told already.
VOID IopShutdownSystem() {
    IopSendShutdownRequests(IopTakeList(&IopShutdownDevices));
    IopSendShutdownRequests(IopTakeList(&IopLastChanceDevices));
}
