// Verifying a volume whose device asked for it, on behalf of the request that was told to
// verify: the request then runs again, or its create is parsed anew. Also the conditions of
// volumes and files that decide whether a request may go on.
#include <ntddcdrm.h>
#include <ntdddisk.h>

#include "vexoprocs.h"

#define BugCheckFileId VEXO_BUG_CHECK_VERFYSUP

namespace {

// The requests that would change a write-protected volume.
BOOLEAN IsModifyingRequest(PIRP_CONTEXT IrpContext) {
    switch (IrpContext->MajorFunction) {
    case IRP_MJ_WRITE:
    case IRP_MJ_SET_INFORMATION:
    case IRP_MJ_SET_EA:
    case IRP_MJ_FLUSH_BUFFERS:
    case IRP_MJ_SET_VOLUME_INFORMATION:
        return TRUE;
    case IRP_MJ_FILE_SYSTEM_CONTROL:
        return IrpContext->MinorFunction == IRP_MN_USER_FS_REQUEST && IrpContext->OriginatingIrp != NULL &&
               IoGetCurrentIrpStackLocation(IrpContext->OriginatingIrp)->Parameters.FileSystemControl.FsControlCode ==
                   FSCTL_MARK_VOLUME_DIRTY;
    default:
        return FALSE;
    }
}

// The device named here is the one the request's verify will look at.
[[noreturn]] VOID RaiseForDevice(PIRP_CONTEXT IrpContext, PDEVICE_OBJECT Device, NTSTATUS Status) {
    if (IrpContext->OriginatingIrp != NULL) IoSetHardErrorOrVerifyDevice(IrpContext->OriginatingIrp, Device);
    ExRaiseStatus(Status);
}

BOOLEAN PassesUnverified(PLINK_OBJECT Link) {
    return Link != NULL && (Link->Flags & LINK_FLAG_NO_VERIFY) && Link->OpenCount == 0;
}

PLINK_OBJECT FirstLink(PFCB Fcb) {
    if (IsListEmpty(&Fcb->LinkList)) return NULL;
    return CONTAINING_RECORD(Fcb->LinkList.Flink, LINK_OBJECT, FcbLinks);
}

// A file verified good vouches for its directories that only needed verifying.
VOID MarkGoodUpwards(PFCB Fcb, PLINK_OBJECT Link) {
    Fcb->FcbCondition = FcbGood;
    for (PLINK_OBJECT parent = Link != NULL ? Link->ParentLink : NULL; parent != NULL; parent = parent->ParentLink) {
        if (parent->Fcb->FcbCondition != FcbNeedsVerify) return;
        parent->Fcb->FcbCondition = FcbGood;
    }
}

UCHAR FastIoState(PFCB Fcb, FCB_CONDITION Condition) {
    PVCB vcb = Fcb->Vcb;
    const ULONG blockCacheOff = VCB_STATE_FLAG_BYPASS_CACHE | VCB_STATE_FLAG_BLOCK_CACHE_UNUSED;
    if (Condition != FcbGood || (vcb->VcbState & blockCacheOff) == blockCacheOff) return FastIoIsNotPossible;
    if (Fcb->NonPaged->OutstandingAsyncWrites != 0 || (vcb->VcbState & VCB_STATE_FLAG_WRITE_PROTECTED))
        return FastIoIsQuestionable;
    return FastIoIsPossible;
}

// A bad record served by a backing file lets go of that file.
VOID CloseBadBackingFile(PFCB Fcb) {
    if (Fcb->FcbCondition != FcbBad || !(Fcb->FcbState & FCB_STATE_BACKING_FILE)) return;
    if (Fcb->BackingFileHandle != NULL) ZwClose(Fcb->BackingFileHandle);
    if (Fcb->BackingFileObject != NULL) ObDereferenceObject(Fcb->BackingFileObject);
    Fcb->BackingFileHandle = NULL;
    Fcb->BackingFileObject = NULL;
}

// Asks the storage whether its media is still the one mounted. Changed is set only when the
// device gave its change count.
NTSTATUS CheckMedia(PVCB Vcb, PBOOLEAN Changed) {
    *Changed = FALSE;
    ULONG code = Vcb->RealDevice->DeviceType == FILE_DEVICE_CD_ROM ? IOCTL_CDROM_CHECK_VERIFY : IOCTL_DISK_CHECK_VERIFY;
    ULONG changeCount = 0;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildDeviceIoControlRequest(code, Vcb->StorageDevice, NULL, 0, &changeCount, sizeof(changeCount),
                                             FALSE, &event, &ioStatus);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(Vcb->StorageDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    if (NT_SUCCESS(status) && ioStatus.Information >= sizeof(changeCount)) *Changed = changeCount != Vcb->ChangeCount;
    return status;
}

BOOLEAN IsNoMedia(NTSTATUS Status) { return Status == STATUS_DEVICE_NOT_READY || Status == STATUS_NO_MEDIA_IN_DEVICE; }

// An open of a name on a volume that needs verifying verifies it first.
BOOLEAN IsCreateDueForVerify(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    if (IrpContext->MajorFunction != IRP_MJ_CREATE || Vcb->VcbCondition != VcbNeedsVerify) return FALSE;
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(IrpContext->OriginatingIrp)->FileObject;
    return fileObject == NULL || fileObject->RelatedFileObject == NULL;
}

VOID MarkOne(PFCB Fcb, FCB_CONDITION Condition, UCHAR FastIo) {
    Fcb->FcbCondition = Condition;
    if (NodeType(Fcb) == VEXO_NTC_FCB) Fcb->Header.IsFastIoPossible = FastIo;
    CloseBadBackingFile(Fcb);
}

BOOLEAN IsMountOrVerify(PIRP_CONTEXT IrpContext) {
    return IrpContext->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL &&
           (IrpContext->MinorFunction == IRP_MN_MOUNT_VOLUME || IrpContext->MinorFunction == IRP_MN_VERIFY_VOLUME);
}

// A volume that is still good was not replaced, and one that went bad is not the one the
// request was for.
NTSTATUS JudgeVerifyResult(PVCB Vcb, NTSTATUS Status) {
    ExAcquireResourceSharedLite(&Vcb->Resource, TRUE);
    BOOLEAN good = Vcb->VcbCondition == VcbGood;
    ExReleaseResourceLite(&Vcb->Resource);
    if (Status == STATUS_WRONG_VOLUME && good) return STATUS_SUCCESS;
    if (NT_SUCCESS(Status) && !good) return STATUS_WRONG_VOLUME;
    return Status;
}

// A volume the verify left bad or gone goes at once when nothing is open on it.
VOID DismountIfIdle(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
    ExAcquireResourceExclusiveLite(&Vcb->Resource, TRUE);
    BOOLEAN deleted = FALSE;
    if (Vcb->VcbCondition != VcbGood && FsIsHandleCountZero(IrpContext, Vcb))
        deleted = FsCheckForDismount(IrpContext, Vcb, FALSE);
    if (!deleted) ExReleaseResourceLite(&Vcb->Resource);
    ExReleaseResourceLite(&FsData.Resource);
}

NTSTATUS VerifyAndRetry(PIRP_CONTEXT IrpContext, PIRP Irp, PDEVICE_OBJECT Device) {
    if (IsMountOrVerify(IrpContext)) return FsPostRequest(IrpContext, Irp);

    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    BOOLEAN create = IrpContext->MajorFunction == IRP_MJ_CREATE && fileObject != NULL;
    // Only an open of the volume itself may find a raw volume there.
    BOOLEAN allowRawMount = create && fileObject->FileName.Length == 0 && fileObject->RelatedFileObject == NULL;
    NTSTATUS status = IoVerifyVolume(Device, allowRawMount);
    if (IrpContext->Vcb != NULL) {
        status = JudgeVerifyResult(IrpContext->Vcb, status);
        DismountIfIdle(IrpContext, IrpContext->Vcb);
    }

    // The I/O manager parses the name again, and finds the volume now on the device.
    if (create && fileObject->RelatedFileObject == NULL && (NT_SUCCESS(status) || status == STATUS_WRONG_VOLUME)) {
        Irp->IoStatus.Information = IO_REMOUNT;
        return FsCompleteRequest(IrpContext, Irp, STATUS_REPARSE);
    }
    if (!NT_SUCCESS(status)) {
        if (IoIsErrorUserInduced(status)) IoSetHardErrorOrVerifyDevice(Irp, Device);
        ExRaiseStatus(FsRtlNormalizeNtstatus(status, STATUS_UNEXPECTED_IO_ERROR));
    }
    return FsPostRequest(IrpContext, Irp);
}

}  // namespace

NTSTATUS FsPerformVerify(PIRP_CONTEXT IrpContext, PIRP Irp, PDEVICE_OBJECT Device) {
    try {
        return VerifyAndRetry(IrpContext, Irp, Device);
    } catch (const NT_RAISED_STATUS& raised) {
        FsExceptionFilter(IrpContext, raised.Status);
        return FsProcessException(IrpContext, Irp, raised.Status);
    }
}

VOID FsVerifyVcb(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    if (Vcb->VcbState & VCB_STATE_FLAG_MOUNTED) {
        BOOLEAN changed;
        NTSTATUS status = CheckMedia(Vcb, &changed);
        BOOLEAN verify =
            status == STATUS_VERIFY_REQUIRED || (Vcb->VcbCondition == VcbGood && IsNoMedia(status)) || changed;
        if (verify && !(Vcb->RealDevice->Flags & DO_VERIFY_VOLUME)) FsSetVerifyOnRealDevice(Vcb);
        verify = verify || IsCreateDueForVerify(IrpContext, Vcb);
        if (verify) RaiseForDevice(IrpContext, Vcb->RealDevice, STATUS_VERIFY_REQUIRED);
        if (!NT_SUCCESS(status))
            RaiseForDevice(IrpContext, Vcb->RealDevice, FsRtlNormalizeNtstatus(status, STATUS_UNEXPECTED_IO_ERROR));
    }
    FsCheckVcbCondition(IrpContext, Vcb);
}

VOID FsCheckVcbCondition(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    if (Vcb->RealDevice->Flags & DO_VERIFY_VOLUME) RaiseForDevice(IrpContext, Vcb->RealDevice, STATUS_VERIFY_REQUIRED);
    switch (Vcb->VcbCondition) {
    case VcbGood:
        if ((Vcb->VcbState & VCB_STATE_FLAG_WRITE_PROTECTED) && IsModifyingRequest(IrpContext))
            RaiseForDevice(IrpContext, Vcb->RealDevice, STATUS_MEDIA_WRITE_PROTECTED);
        return;
    case VcbNeedsVerify:
        ExRaiseStatus(STATUS_WRONG_VOLUME);
    case VcbBad:
        ExRaiseStatus((Vcb->VcbState & VCB_STATE_FLAG_DISMOUNTED) ? STATUS_VOLUME_DISMOUNTED : STATUS_FILE_INVALID);
    default:
        FsBugCheck(Vcb, Vcb->VcbCondition, 0);
    }
}

VOID FsVerifyFcb(PIRP_CONTEXT IrpContext, PFCB Fcb, PLINK_OBJECT Link) {
    PVCB vcb = Fcb->Vcb;
    if (vcb->VcbState & VCB_STATE_FLAG_DISMOUNTED) ExRaiseStatus(STATUS_VOLUME_DISMOUNTED);
    if (Link == NULL) Link = FirstLink(Fcb);
    if (PassesUnverified(Link)) return;
    if (NodeType(Fcb) != VEXO_NTC_ROOT_DCB && Link != NULL && PassesUnverified(Link->ParentLink)) return;
    if (vcb->VerifyThread != KeGetCurrentThread()) FsCheckVcbCondition(IrpContext, vcb);
    switch (Fcb->FcbCondition) {
    case FcbGood:
        return;
    case FcbBad:
        ExRaiseStatus(STATUS_FILE_INVALID);
    case FcbNeedsVerify:
        MarkGoodUpwards(Fcb, Link);
        return;
    default:
        FsBugCheck(Fcb, Fcb->FcbCondition, 0);
    }
}

VOID FsMarkFcbCondition(PIRP_CONTEXT IrpContext, PFCB Fcb, FCB_CONDITION Condition, BOOLEAN Recursive) {
    MarkOne(Fcb, Condition, FastIoState(Fcb, Condition));
    if (!Recursive || Condition == FcbGood) return;
    for (PLIST_ENTRY entry = Fcb->LinkList.Flink; entry != &Fcb->LinkList; entry = entry->Flink) {
        PLINK_OBJECT root = CONTAINING_RECORD(entry, LINK_OBJECT, FcbLinks);
        for (PLINK_OBJECT link = FsGetNextChildLink(root, root); link != NULL; link = FsGetNextChildLink(link, root)) {
            MarkOne(link->Fcb, Condition, FastIoIsNotPossible);
        }
    }
}

BOOLEAN FsSetVerifyOnRealDevice(PVCB Vcb) {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    BOOLEAN current = Vcb->RealDevice->Vpb == Vcb->Vpb;
    if (current) Vcb->RealDevice->Flags |= DO_VERIFY_VOLUME;
    IoReleaseVpbSpinLock(irql);
    if (!current) Vcb->VcbState |= VCB_STATE_FLAG_VERIFY_NOT_SET;
    return current;
}
