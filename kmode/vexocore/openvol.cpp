// The open of a volume itself: an exclusive open locks the volume once nothing else holds it
// for writing, every open shares the volume's own share access, and the serving process
// hears of user-mode opens unless the volume was mounted not to report them.
#include "createp.h"

namespace {

typedef BOOLEAN (*STARTUP_APPLICATIONS_COMPLETE)();

BOOLEAN StartupApplicationsComplete() {
    STARTUP_APPLICATIONS_COMPLETE complete =
        (STARTUP_APPLICATIONS_COMPLETE)FsOptionalRoutines[OptFsRtlAreVolumeStartupApplicationsComplete];
    return FsMajorVersion >= 6 && complete != NULL && complete();
}

// Once the start-up applications are done, an exclusive writer of the volume shares it with
// no reader either.
ULONG ExclusiveShareAccess(ACCESS_MASK DesiredAccess, ULONG ShareAccess) {
    if ((DesiredAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)) && StartupApplicationsComplete())
        return ShareAccess & ~FILE_SHARE_READ;
    return ShareAccess;
}

// The volume locked for the file object; STATUS_SHARING_VIOLATION while another open stands
// in the way of the sharing asked for.
NTSTATUS LockForExclusiveOpen(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, ULONG ShareAccess) {
    BOOLEAN shareRead = (ShareAccess & FILE_SHARE_READ) != 0;
    if (!shareRead && !FsIsHandleCountZero(IrpContext, Vcb)) return STATUS_SHARING_VIOLATION;
    if (Vcb->RootDcb != NULL) FsFlushAndPurgeSubtree(IrpContext, Vcb->RootDcb, FALSE, TRUE);
    ULONG conflicts = shareRead ? Vcb->OpenFileCount - Vcb->ReadOnlyCount : Vcb->OpenFileCount;
    if (conflicts != 0) return STATUS_SHARING_VIOLATION;
    if (!FsMayManageVolume(Vcb, Create)) return STATUS_ACCESS_DENIED;
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    Vcb->Vpb->Flags |= VPB_LOCKED;
    Vcb->VcbState |= VCB_STATE_FLAG_LOCKED;
    Vcb->LockOwner = Create->FileObject;
    IoReleaseVpbSpinLock(irql);
    return STATUS_SUCCESS;
}

NTSTATUS TakeVolumeShareAccess(PVCB Vcb, PFILE_OBJECT FileObject, ACCESS_MASK DesiredAccess, ULONG ShareAccess) {
    if (Vcb->DirectOpenCount == 0) {
        IoSetShareAccess(DesiredAccess, ShareAccess, FileObject, &Vcb->ShareAccess);
        return STATUS_SUCCESS;
    }
    return IoCheckShareAccess(DesiredAccess, ShareAccess, FileObject, &Vcb->ShareAccess, TRUE);
}

BOOLEAN IsReadOnly(PFILE_OBJECT FileObject) { return !FileObject->WriteAccess && !FileObject->DeleteAccess; }

PCCB CountVolumeOpen(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb) {
    PFILE_OBJECT fileObject = Create->FileObject;
    PCCB ccb = FsCreateCcb(IrpContext, NULL, fileObject);
    FsSetFileObject(fileObject, UserVolumeOpen, Vcb, ccb);
    InsertTailList(&Vcb->VolumeCcbList, &ccb->CcbLinks);
    fileObject->SectionObjectPointer = &Vcb->SectionObjectPointers;
    Vcb->DirectOpenCount++;
    Vcb->OpenFileCount++;
    if (IsReadOnly(fileObject)) Vcb->ReadOnlyCount++;
    fileObject->Flags |= FO_NO_INTERMEDIATE_BUFFERING;
    if (FsMayManageVolume(Vcb, Create)) ccb->Flags |= CCB_FLAG_MANAGE_VOLUME;
    return ccb;
}

VOID UncountVolumeOpen(PIRP_CONTEXT IrpContext, PVCB Vcb, PCCB Ccb, PFILE_OBJECT FileObject) {
    Vcb->DirectOpenCount--;
    Vcb->OpenFileCount--;
    if (IsReadOnly(FileObject)) Vcb->ReadOnlyCount--;
    FileObject->Flags &= ~FO_NO_INTERMEDIATE_BUFFERING;
    FsDropHandleRecord(IrpContext, Ccb, FileObject);
}

BOOLEAN ReportsVolumeOpens(PVCB Vcb, PIRP Irp) {
    return !(Vcb->VcbState & VCB_STATE_FLAG_MOUNT_0080) && Irp->RequestorMode != KernelMode;
}

}  // namespace

FS_OPEN_RESULT FsOpenVolume(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb) {
    if (Create->Disposition != FILE_OPEN && Create->Disposition != FILE_OPEN_IF)
        return FsOpenResult(STATUS_ACCESS_DENIED, 0);
    PFILE_OBJECT fileObject = Create->FileObject;
    ACCESS_MASK desired = *Create->DesiredAccess;
    ULONG share = Create->ShareAccess;
    BOOLEAN locked = FALSE;
    if (!(share & (FILE_SHARE_WRITE | FILE_SHARE_DELETE))) {
        share = ExclusiveShareAccess(desired, share);
        NTSTATUS status = LockForExclusiveOpen(IrpContext, Create, Vcb, share);
        if (!NT_SUCCESS(status)) return FsOpenResult(status, 0);
        locked = TRUE;
    }
    NTSTATUS status = TakeVolumeShareAccess(Vcb, fileObject, desired, share);
    if (!NT_SUCCESS(status)) {
        if (locked) FsClearVolumeLockState(Vcb);
        return FsOpenResult(status, 0);
    }
    PCCB ccb = NULL;
    try {
        ccb = CountVolumeOpen(IrpContext, Create, Vcb);
        if (ReportsVolumeOpens(Vcb, Create->Irp)) {
            status = FsSendOpenVolumeRequest(Vcb, ccb, desired, share, Create->OriginatorToken);
            if (!NT_SUCCESS(status)) {
                Create->Irp->IoStatus.Status = status;
                ExRaiseStatus(status);
            }
        } else {
            // Nothing was announced, so nothing is taken back at cleanup and close.
            ccb->CleanupSent = ccb->CloseSent = TRUE;
        }
    } catch (const NT_RAISED_STATUS&) {
        if (ccb != NULL) UncountVolumeOpen(IrpContext, Vcb, ccb, fileObject);
        IoRemoveShareAccess(fileObject, &Vcb->ShareAccess);
        if (locked) FsClearVolumeLockState(Vcb);
        throw;
    }
    return FsOpenResult(STATUS_SUCCESS, FILE_OPENED);
}
