// What becomes of a request that raised: the filter that tells expected statuses from
// broken invariants, and the processing that completes, posts or verifies the request, or
// raises a hard error, and marks a volume that saw a media or corruption error dirty.
#include "vexoprocs.h"

#define BugCheckFileId VEXO_BUG_CHECK_EXCEPT

namespace {

// The statuses that say the volume's contents may be damaged.
BOOLEAN IsCorruptionStatus(NTSTATUS Status) {
    return Status == STATUS_FILE_CORRUPT_ERROR || Status == STATUS_DISK_CORRUPT_ERROR ||
           Status == STATUS_EA_CORRUPT_ERROR || Status == STATUS_INVALID_EA_NAME ||
           Status == STATUS_EA_LIST_INCONSISTENT || Status == STATUS_NO_EAS_ON_FILE;
}

// This file system keeps no state on the medium that a damaged volume would change.
VOID FsVolumeStateChanged(PVCB Vcb) {}

VOID MarkVolumeDirtyOnMediaError(PIRP_CONTEXT IrpContext, PIRP Irp, NTSTATUS Status) {
    PVCB vcb = IrpContext->Vcb;
    if (vcb == NULL || (IrpContext->Flags & IRP_CONTEXT_FLAG_DISABLE_POPUPS)) return;
    BOOLEAN onVolume = !FsIsControlDevice(IoGetCurrentIrpStackLocation(Irp)->DeviceObject);
    if (!(onVolume && !FsRtlIsTotalDeviceFailure(Status)) && !IsCorruptionStatus(Status)) return;

    vcb->VcbState |= VCB_STATE_FLAG_DIRTY;
    ExAcquireResourceExclusiveLite(&vcb->Resource, TRUE);
    if (vcb->VcbCondition == VcbGood) FsVolumeStateChanged(vcb);
    ExReleaseResourceLite(&vcb->Resource);
}

// The device a volume lives on: through the volume's parameter block, else the request's.
PDEVICE_OBJECT RealDeviceOf(PIRP_CONTEXT IrpContext) {
    if (IrpContext->Vcb != NULL && IrpContext->Vcb->Vpb != NULL) return IrpContext->Vcb->Vpb->RealDevice;
    return IrpContext->RealDevice;
}

// Takes the device the driver below named for verification, from the IRP's thread or else
// from the current one.
PDEVICE_OBJECT TakeDeviceToVerify(PIRP Irp) {
    PETHREAD threads[] = {Irp->Tail.Overlay.Thread, PsGetCurrentThread()};
    for (PETHREAD thread : threads) {
        if (thread == NULL) continue;
        PDEVICE_OBJECT device = IoGetDeviceToVerify(thread);
        IoSetDeviceToVerify(thread, NULL);
        if (device != NULL) return device;
    }
    return NULL;
}

NTSTATUS ProcessVerifyRequired(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PDEVICE_OBJECT device = TakeDeviceToVerify(Irp);
    if (device == NULL) device = RealDeviceOf(IrpContext);
    if (device == NULL) return FsCompleteRequest(IrpContext, Irp, STATUS_DRIVER_INTERNAL_ERROR);
    return FsPerformVerify(IrpContext, Irp, device);
}

// The user is asked to put the device right; the IRP completes once the question is done.
NTSTATUS RaiseHardError(PIRP_CONTEXT IrpContext, PIRP Irp, NTSTATUS Status) {
    PDEVICE_OBJECT realDevice = RealDeviceOf(IrpContext);
    if ((IrpContext->Flags & IRP_CONTEXT_FLAG_DISABLE_POPUPS) || realDevice == NULL) {
        return FsCompleteRequest(IrpContext, Irp, Status);
    }
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    // The IRP may be gone once the error is raised.
    PETHREAD thread = Irp->Tail.Overlay.Thread;
    IoMarkIrpPending(Irp);
    IoRaiseHardError(Irp, fileObject != NULL ? fileObject->Vpb : NULL, realDevice);
    if (thread != NULL) IoSetDeviceToVerify(thread, NULL);
    FsDeleteIrpContext(IrpContext);
    return STATUS_PENDING;
}

BOOLEAN MustPost(NTSTATUS Status) {
    if (Status == STATUS_CANT_WAIT) return TRUE;
    if (Status != STATUS_VERIFY_REQUIRED) return FALSE;
    auto allApcsDisabled = (decltype(&KeAreAllApcsDisabled))FsOptionalRoutines[OptKeAreAllApcsDisabled];
    return allApcsDisabled != NULL ? allApcsDisabled() : KeGetCurrentIrql() >= APC_LEVEL;
}

// Posting locks the caller's buffer, which may raise in its turn: that status is then the
// request's result.
NTSTATUS PostFromHandler(PIRP_CONTEXT IrpContext, PIRP Irp) {
    try {
        return FsPostRequest(IrpContext, Irp);
    } catch (const NT_RAISED_STATUS& raised) {
        return FsCompleteRequest(IrpContext, Irp, raised.Status);
    }
}

// An MDL write whose completion raised: a transfer buffer of the file goes as its completion
// frees it; only the cache's own chains go back to the cache.
VOID AbortMdlWrite(PIRP Irp) {
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    if (fileObject == NULL || FsDecodeFileObject(fileObject, &vcb, &fcb, &ccb) != UserFileOpen) return;
    if (FsReleaseMdlTransfer(Irp, fcb) || fileObject->PrivateCacheMap == NULL) return;
    CcMdlWriteAbort(fileObject, Irp->MdlAddress);
    Irp->MdlAddress = NULL;
}

}  // namespace

VOID FsExceptionFilter(PIRP_CONTEXT IrpContext, NTSTATUS ExceptionCode) {
    if (IrpContext == NULL) {
        if (!FsRtlIsNtstatusExpected(ExceptionCode)) FsBugCheck((ULONG)ExceptionCode, 0, 0);
        return;
    }
    IrpContext->Flags |= IRP_CONTEXT_FLAG_WAIT;
    if (ExceptionCode != STATUS_CANT_WAIT && ExceptionCode != STATUS_VERIFY_REQUIRED) {
        IrpContext->Flags |= IRP_CONTEXT_FLAG_DISABLE_WRITE_THROUGH;
    }
    if (IrpContext->ExceptionStatus != 0) return;
    if (!FsRtlIsNtstatusExpected(ExceptionCode)) FsBugCheck((ULONG)ExceptionCode, IrpContext, 0);
    IrpContext->ExceptionStatus = ExceptionCode;
}

NTSTATUS FsProcessException(PIRP_CONTEXT IrpContext, PIRP Irp, NTSTATUS ExceptionCode) {
    if (IrpContext == NULL) return FsCompleteRequest(NULL, Irp, ExceptionCode);

    NTSTATUS status = IrpContext->ExceptionStatus;
    IrpContext->ExceptionStatus = 0;
    if (IrpContext->MajorFunction == IRP_MJ_WRITE && (IrpContext->MinorFunction & IRP_MN_COMPLETE_MDL) == IRP_MN_COMPLETE_MDL &&
        Irp->MdlAddress != NULL)
        AbortMdlWrite(Irp);

    BOOLEAN topLevel = !(IrpContext->Flags & IRP_CONTEXT_FLAG_NOT_TOP_LEVEL);
    if (topLevel && MustPost(status)) return PostFromHandler(IrpContext, Irp);

    Irp->IoStatus.Status = status;
    if (!topLevel) {
        // The cache manager's own reads cannot verify a volume; the caller retries later.
        if (IoGetTopLevelIrp() == (PIRP)FSRTL_CACHE_TOP_LEVEL_IRP && status == STATUS_VERIFY_REQUIRED) {
            status = STATUS_FILE_LOCK_CONFLICT;
        }
        return FsCompleteRequest(IrpContext, Irp, status);
    }

    if (status == STATUS_VERIFY_REQUIRED) return ProcessVerifyRequired(IrpContext, Irp);
    if (IoIsErrorUserInduced(status)) return RaiseHardError(IrpContext, Irp, status);

    MarkVolumeDirtyOnMediaError(IrpContext, Irp, status);
    return FsCompleteRequest(IrpContext, Irp, status);
}

VOID FsPopupFileCorrupt(PIRP_CONTEXT IrpContext, PFCB Fcb) {
    if (NodeType(Fcb) == VEXO_NTC_ROOT_DCB || IsListEmpty(&Fcb->LinkList)) return;
    PLINK_OBJECT link = CONTAINING_RECORD(Fcb->LinkList.Flink, LINK_OBJECT, FcbLinks);
    PETHREAD thread = IrpContext->OriginatingIrp != NULL ? IrpContext->OriginatingIrp->Tail.Overlay.Thread : NULL;
    if (thread != NULL && PsIsSystemThread(thread)) thread = NULL;
    IoRaiseInformationalHardError(STATUS_FILE_CORRUPT_ERROR, &link->FullName, (PKTHREAD)thread);
}
