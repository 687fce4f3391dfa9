// Volume verification: the file system of a mounted volume checks that the medium is still
// the one it mounted. When it is not (STATUS_WRONG_VOLUME) the device is mounted anew: a VPB
// that files of the old volume still count stays with the old volume device and the storage
// device gets a fresh one for the new volume.
#include "iop.h"

namespace {

NTSTATUS IopAskFileSystemToVerify(PDEVICE_OBJECT DeviceObject, PVPB Vpb, BOOLEAN AllowRawMount) {
    PDEVICE_OBJECT fileSystem = IoGetAttachedDevice(Vpb->DeviceObject);
    PIRP irp = IoAllocateIrp(fileSystem->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    next->MinorFunction = IRP_MN_VERIFY_VOLUME;
    next->Flags = AllowRawMount ? SL_ALLOW_RAW_MOUNT : 0;
    next->Parameters.VerifyVolume.Vpb = Vpb;
    next->Parameters.VerifyVolume.DeviceObject = DeviceObject;
    IO_STATUS_BLOCK ioStatus = {};
    return IopSendSynchronousIrp(fileSystem, irp, &ioStatus);
}

// The fresh VPB is allocated before the spin lock is taken; it is freed unused when no file
// counts in the old one (which is then cleared for the new mount) or when the file system
// swapped the device's VPB itself.
NTSTATUS IopReleaseWrongVolume(PDEVICE_OBJECT DeviceObject, PVPB Old) {
    PVPB fresh = IopAllocateVpb(DeviceObject);
    if (!fresh) return STATUS_INSUFFICIENT_RESOURCES;
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    BOOLEAN swap = DeviceObject->Vpb == Old && Old->ReferenceCount;
    if (swap) {
        DeviceObject->Vpb = fresh;
    } else if (DeviceObject->Vpb == Old) {
        Old->Flags &= ~VPB_MOUNTED;
        Old->DeviceObject = NULL;
    }
    IoReleaseVpbSpinLock(irql);
    if (!swap) ExFreePool(fresh);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS IoVerifyVolume(PDEVICE_OBJECT DeviceObject, BOOLEAN AllowRawMount) {
    if (!DeviceObject->Vpb) return STATUS_SUCCESS;
    IopLockDevice(DeviceObject);
    PVPB vpb = DeviceObject->Vpb;
    NTSTATUS status = STATUS_SUCCESS;
    if (vpb->Flags & VPB_MOUNTED) status = IopAskFileSystemToVerify(DeviceObject, vpb, AllowRawMount);
    if (status == STATUS_WRONG_VOLUME && NT_SUCCESS(IopReleaseWrongVolume(DeviceObject, vpb)) &&
        NT_SUCCESS(IopMountVolumeLocked(DeviceObject, AllowRawMount)))
        status = STATUS_SUCCESS;
    IopUnlockDevice(DeviceObject);
    return status;
}
