// Mounting: a storage device's volume parameter block is mounted by the first registered
// file system of its type that recognises the volume; files opened below the device go to
// that file system's volume device and count in the VPB's reference count. The device lock
// serialises the mounts (and verifications) of one device; the VPB spin lock guards the
// VPB's flags, its count and the device's VPB pointer, and is never held across a request.
#include "iop.h"

VOID IopLockDevice(PDEVICE_OBJECT DeviceObject) {
    KeWaitForSingleObject(&IopDeviceExtension(DeviceObject)->DeviceLock, Executive, KernelMode, FALSE, NULL);
}

VOID IopUnlockDevice(PDEVICE_OBJECT DeviceObject) {
    KeSetEvent(&IopDeviceExtension(DeviceObject)->DeviceLock, IO_NO_INCREMENT, FALSE);
}

namespace {

// The mount request goes to the top of the file system's stack (filters see it) and names
// the top of the storage device's stack as the device to read the volume from.
NTSTATUS IopAskFileSystemToMount(PDEVICE_OBJECT FileSystem, PDEVICE_OBJECT RealDevice, BOOLEAN AllowRawMount) {
    PDEVICE_OBJECT target = IoGetAttachedDevice(FileSystem);
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = KernelMode;
    irp->Flags |= IRP_MOUNT_COMPLETION | IRP_SYNCHRONOUS_PAGING_IO;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    next->MinorFunction = IRP_MN_MOUNT_VOLUME;
    next->Flags = AllowRawMount ? SL_ALLOW_RAW_MOUNT : 0;
    next->Parameters.MountVolume.Vpb = RealDevice->Vpb;
    next->Parameters.MountVolume.DeviceObject = IoGetAttachedDevice(RealDevice);
    IO_STATUS_BLOCK ioStatus = {};
    return IopSendSynchronousIrp(target, irp, &ioStatus);
}

// A file system that answers success without naming its volume device mounted nothing.
NTSTATUS IopMarkMounted(PDEVICE_OBJECT RealDevice) {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    PVPB vpb = RealDevice->Vpb;
    NTSTATUS status = vpb->DeviceObject ? STATUS_SUCCESS : STATUS_UNRECOGNIZED_VOLUME;
    if (NT_SUCCESS(status)) vpb->Flags |= VPB_MOUNTED;
    IoReleaseVpbSpinLock(irql);
    return status;
}

}  // namespace

// A file system that fails the mount for a reason of its own leaves the medium to the
// next one; an error the user can put right ends the mount with it. When none mounts, the
// first failure is the answer.
NTSTATUS IopMountVolumeLocked(PDEVICE_OBJECT RealDevice, BOOLEAN AllowRawMount) {
    if (RealDevice->Vpb->Flags & VPB_MOUNTED) return STATUS_SUCCESS;  // a racing open mounted it
    NTSTATUS status = STATUS_UNRECOGNIZED_VOLUME;
    NTSTATUS firstFailure = STATUS_UNRECOGNIZED_VOLUME;
    std::vector<PDEVICE_OBJECT> fileSystems = IopReferenceFileSystems(RealDevice->DeviceType);
    for (PDEVICE_OBJECT fileSystem : fileSystems) {
        status = IopAskFileSystemToMount(fileSystem, RealDevice, AllowRawMount);
        if (NT_SUCCESS(status)) status = IopMarkMounted(RealDevice);
        if (NT_SUCCESS(status) || IoIsErrorUserInduced(status)) break;
        if (firstFailure == STATUS_UNRECOGNIZED_VOLUME) firstFailure = status;
    }
    if (!NT_SUCCESS(status) && !IoIsErrorUserInduced(status)) status = firstFailure;
    for (PDEVICE_OBJECT fileSystem : fileSystems) ObDereferenceObject(fileSystem);
    return status;
}

// An open that may take the device itself when no file system mounts (the raw volume's
// stand-in) gets success with no VPB, whatever the mount failed with.
NTSTATUS IopReferenceMountedVpb(PDEVICE_OBJECT RealDevice, BOOLEAN AllowRawMount, PVPB* Vpb) {
    for (;;) {
        KIRQL irql;
        IoAcquireVpbSpinLock(&irql);
        PVPB vpb = RealDevice->Vpb;
        NTSTATUS status = STATUS_SUCCESS;
        if (vpb->Flags & VPB_REMOVE_PENDING) status = STATUS_NO_SUCH_DEVICE;
        else if (vpb->Flags & VPB_LOCKED) status = STATUS_ACCESS_DENIED;
        BOOLEAN mounted = (vpb->Flags & VPB_MOUNTED) != 0;
        if (NT_SUCCESS(status) && mounted) vpb->ReferenceCount++;
        IoReleaseVpbSpinLock(irql);
        if (!NT_SUCCESS(status)) return status;
        if (mounted) {
            *Vpb = vpb;
            return STATUS_SUCCESS;
        }
        IopLockDevice(RealDevice);
        status = IopMountVolumeLocked(RealDevice, AllowRawMount);
        IopUnlockDevice(RealDevice);
        if (!NT_SUCCESS(status)) return AllowRawMount ? STATUS_SUCCESS : status;
    }
}

VOID IopDereferenceVpb(PVPB Vpb) {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    Vpb->ReferenceCount--;
    IoReleaseVpbSpinLock(irql);
}

// A failed create's reference may be the last one of a VPB that its file system swapped off
// the device and whose volume it deleted meanwhile: nobody else frees that VPB.
VOID IopDereferenceVpbAndFree(PVPB Vpb) {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    Vpb->ReferenceCount--;
    BOOLEAN orphan = !Vpb->ReferenceCount && Vpb->RealDevice->Vpb != Vpb && !Vpb->DeviceObject;
    IoReleaseVpbSpinLock(irql);
    if (orphan) ExFreePool(Vpb);
}
