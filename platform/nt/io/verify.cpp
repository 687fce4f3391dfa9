// Volume verification: the file system of a mounted volume checks that the medium is still
// the one it mounted.
#include "iop.h"

NTSTATUS IoVerifyVolume(PDEVICE_OBJECT DeviceObject, BOOLEAN AllowRawMount) {
    PVPB vpb = DeviceObject->Vpb;
    if (!vpb || !(vpb->Flags & VPB_MOUNTED)) return STATUS_SUCCESS;
    PDEVICE_OBJECT fileSystem = IoGetAttachedDevice(vpb->DeviceObject);
    PIRP irp = IoAllocateIrp(fileSystem->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    next->MinorFunction = IRP_MN_VERIFY_VOLUME;
    next->Flags = AllowRawMount ? SL_ALLOW_RAW_MOUNT : 0;
    next->Parameters.VerifyVolume.Vpb = vpb;
    next->Parameters.VerifyVolume.DeviceObject = DeviceObject;
    IO_STATUS_BLOCK ioStatus = {};
    return IopSendSynchronousIrp(fileSystem, irp, &ioStatus);
}
