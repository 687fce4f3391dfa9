// Device control on a volume: passed to the storage device below, with the disk copy
// allowed only to whoever owns the volume's sectors, and the snapshot's flush-and-hold run
// with every file of the volume held so that no write reaches the storage meanwhile.
#include <ntdddisk.h>
#include <ntddsnap.h>

#include "vexoprocs.h"

namespace {

BOOLEAN IsVolumeOrRootOpen(TYPE_OF_OPEN TypeOfOpen, PFCB Fcb) {
    if (TypeOfOpen == UserVolumeOpen || TypeOfOpen == VolumeOpen) return TRUE;
    return TypeOfOpen == UserDirectoryOpen && NodeType(Fcb) == VEXO_NTC_ROOT_DCB;
}

// A copy on the disk itself goes around the file system: only a locked volume, a direct
// write, or the handle that dismounted the volume may ask for it.
BOOLEAN MayCopyData(PVCB Vcb, PCCB Ccb, PIO_STACK_LOCATION Stack) {
    if (Vcb->VcbState & VCB_STATE_FLAG_LOCKED) return TRUE;
    if (Stack->Flags & SL_FORCE_DIRECT_WRITE) return TRUE;
    return Ccb != NULL && (Ccb->Flags & CCB_FLAG_DISMOUNTED_VOLUME);
}

NTSTATUS PassToStorage(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb) {
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(Vcb->StorageDevice, Irp);
    FsCompleteRequest(IrpContext, NULL, STATUS_SUCCESS);
    return status;
}

// The root first, then every other file of the volume, in list order; released in reverse.
VOID AcquireAllFiles(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    if (Vcb->RootDcb != NULL) FsAcquireExclusiveFcb(IrpContext, Vcb->RootDcb);
    for (PLIST_ENTRY entry = Vcb->FcbList.Flink; entry != &Vcb->FcbList; entry = entry->Flink) {
        FsAcquireExclusiveFcb(IrpContext, CONTAINING_RECORD(entry, FCB, FcbLinks));
    }
}

VOID ReleaseAllFiles(PVCB Vcb) {
    for (PLIST_ENTRY entry = Vcb->FcbList.Blink; entry != &Vcb->FcbList; entry = entry->Blink) {
        ExReleaseResourceLite(CONTAINING_RECORD(entry, FCB, FcbLinks)->Header.Resource);
    }
    if (Vcb->RootDcb != NULL) ExReleaseResourceLite(Vcb->RootDcb->Header.Resource);
}

// The core keeps no file data of its own in front of the storage yet, so flushing the
// volume is the storage's own flush.
NTSTATUS FlushVolume(PVCB Vcb) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, Vcb->StorageDevice, NULL, 0, NULL, &event,
                                            &ioStatus);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(Vcb->StorageDevice, irp);
    if (status != STATUS_PENDING) return status;
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    return ioStatus.Status;
}

// A flush that failed leaves the storage unsure of its data: the snapshot is refused with
// the flush's status rather than taken of a volume that is not on the disk.
NTSTATUS FlushAndHoldWrites(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb) {
    IrpContext->Flags |= IRP_CONTEXT_FLAG_WAIT;
    FsAcquireExclusiveVcb(IrpContext, Vcb, FALSE);
    NTSTATUS status;
    try {
        AcquireAllFiles(IrpContext, Vcb);
    } catch (const NT_RAISED_STATUS&) {
        ExReleaseResourceLite(&Vcb->Resource);
        throw;
    }
    status = FlushVolume(Vcb);
    if (NT_SUCCESS(status)) status = FsPassDownAndWait(Vcb->StorageDevice, Irp);
    ReleaseAllFiles(Vcb);
    ExReleaseResourceLite(&Vcb->Resource);
    return FsCompleteRequest(IrpContext, Irp, status);
}

}  // namespace

NTSTATUS FsdDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return FsRunRequest(Irp, IoIsOperationSynchronous(Irp), FsCommonDeviceControl);
}

NTSTATUS FsCommonDeviceControl(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    TYPE_OF_OPEN typeOfOpen = FsDecodeFileObject(stack->FileObject, &vcb, &fcb, &ccb);
    if (!IsVolumeOrRootOpen(typeOfOpen, fcb)) return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_PARAMETER);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_DISK_COPY_DATA:
        if (!MayCopyData(vcb, ccb, stack)) return FsCompleteRequest(IrpContext, irp, STATUS_ACCESS_DENIED);
        return PassToStorage(IrpContext, irp, vcb);
    case IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES:
        return FlushAndHoldWrites(IrpContext, irp, vcb);
    default:
        return PassToStorage(IrpContext, irp, vcb);
    }
}
