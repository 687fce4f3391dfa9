// Device stacks: attaching a device on top of another, detaching it, finding the top, the
// device below and the disk beneath a mounted volume.
#include "iop.h"

namespace {

PDEVICE_OBJECT IopTopOfStack(PDEVICE_OBJECT DeviceObject) {
    while (DeviceObject->AttachedDevice) DeviceObject = DeviceObject->AttachedDevice;
    return DeviceObject;
}

// Attaches under the database lock; the lower device is written before the new one is
// visible on the stack, for filters that read it in their dispatch routines.
PDEVICE_OBJECT IopAttach(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice, PDEVICE_OBJECT* AttachedTo) {
    std::lock_guard<std::mutex> guard(IopDatabaseLock);
    PDEVICE_OBJECT top = IopTopOfStack(TargetDevice);
    if (IopDeviceExtension(top)->DeletePending) return NULL;
    if (AttachedTo) *AttachedTo = top;
    IopDeviceExtension(SourceDevice)->Public.AttachedTo = top;
    SourceDevice->StackSize = (CCHAR)(top->StackSize + 1);
    SourceDevice->SectorSize = top->SectorSize;
    if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement)
        SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    top->AttachedDevice = SourceDevice;
    return top;
}

}  // namespace

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    if (!NT_SUCCESS(PLAT_FAULT_CHECK(__func__))) return NULL;
    return IopAttach(SourceDevice, TargetDevice, NULL);
}

NTSTATUS IoAttachDeviceToDeviceStackSafe(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice,
                                         PDEVICE_OBJECT* AttachedToDeviceObject) {
    PLAT_FAULT_POINT();
    return IopAttach(SourceDevice, TargetDevice, AttachedToDeviceObject) ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    std::lock_guard<std::mutex> guard(IopDatabaseLock);
    PDEVICE_OBJECT attached = TargetDevice->AttachedDevice;
    if (!attached) return;
    IopDeviceExtension(attached)->Public.AttachedTo = NULL;
    TargetDevice->AttachedDevice = NULL;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> guard(IopDatabaseLock);
    return IopTopOfStack(DeviceObject);
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> guard(IopDatabaseLock);
    PDEVICE_OBJECT top = IopTopOfStack(DeviceObject);
    ObReferenceObject(top);
    return top;
}

// Requests on a file go to the top of the stack of its volume's device when a file system
// mounted one, else of the device it was opened on.
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) {
    PVPB vpb = FileObject->Vpb;
    return IoGetAttachedDevice(vpb && vpb->DeviceObject ? vpb->DeviceObject : FileObject->DeviceObject);
}

PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> guard(IopDatabaseLock);
    PDEVICE_OBJECT lower = IopDeviceExtension(DeviceObject)->Public.AttachedTo;
    if (lower) ObReferenceObject(lower);
    return lower;
}

// A volume device knows its disk through the volume parameter block it was mounted with.
NTSTATUS IoGetDiskDeviceObject(PDEVICE_OBJECT FileSystemDeviceObject, PDEVICE_OBJECT* DiskDeviceObject) {
    PLAT_FAULT_POINT();
    PVPB vpb = FileSystemDeviceObject->Vpb;
    if (!vpb || !vpb->RealDevice) return STATUS_INVALID_PARAMETER;
    ObReferenceObject(vpb->RealDevice);
    *DiskDeviceObject = vpb->RealDevice;
    return STATUS_SUCCESS;
}
