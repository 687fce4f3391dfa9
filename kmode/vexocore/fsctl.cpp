// IRP_MJ_FILE_SYSTEM_CONTROL, in a request context: mounting and verifying volumes, the
// driver-wide private codes on the control devices, the routing of the codes sent to a
// volume, and the standard volume codes: lock, unlock and dismount with their volume events,
// the state queries, compression (never any) and a change journal that keeps only its record;
// a file with a backing file has that file answer every code. The oplock codes go to
// oplock.cpp, the codes for the serving process to fsctlpass.cpp.
#include "vexofsctl.h"
#include "vexoprocs.h"

namespace {

// Preparing for unload and registering for the package bus tear down or change the whole
// driver: from user mode only LocalSystem and the Administrators may ask.
BOOLEAN IsRequestorAllowed(PIRP Irp) {
    if (Irp->RequestorMode != UserMode) return TRUE;
    SECURITY_SUBJECT_CONTEXT subject;
    SeCaptureSubjectContext(&subject);
    BOOLEAN administrator = SeTokenIsAdmin(SeQuerySubjectContextToken(&subject));
    SeReleaseSubjectContext(&subject);
    return administrator;
}

NTSTATUS RunDriverWideRequest(ULONG FsControlCode) {
    if (FsControlCode == FSCTL_VEXO_REGISTER_INTERFACE_NOTIFICATION) return RegisterInterfaceNotification();

    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
    NTSTATUS status = PrepareDriverUnload();
    ExReleaseResourceLite(&FsData.Resource);
    return status;
}

BOOLEAN IsDriverWideCode(ULONG FsControlCode) {
    return FsControlCode == FSCTL_VEXO_PREPARE_UNLOAD || FsControlCode == FSCTL_VEXO_REGISTER_INTERFACE_NOTIFICATION;
}

NTSTATUS DriverWideRequest(PIRP_CONTEXT IrpContext, PIRP Irp, ULONG FsControlCode) {
    if (!FsIsControlDevice(IoGetCurrentIrpStackLocation(Irp)->DeviceObject)) return STATUS_INVALID_DEVICE_REQUEST;
    if (!IsRequestorAllowed(Irp)) return STATUS_ACCESS_DENIED;
    // The teardown waits for the driver's work in flight, whatever the caller's handle.
    IrpContext->Flags |= IRP_CONTEXT_FLAG_WAIT;
    return RunDriverWideRequest(FsControlCode);
}

// The lock and unlock codes need the volume's own handle, which every user open of the
// volume is allowed to manage.
BOOLEAN IsManagedVolumeOpen(PFILE_OBJECT FileObject, PVCB* Vcb) {
    PFCB fcb;
    PCCB ccb;
    return FsDecodeFileObject(FileObject, Vcb, &fcb, &ccb) == UserVolumeOpen && (ccb->Flags & CCB_FLAG_MANAGE_VOLUME);
}

BOOLEAN IsVolumeOpen(PFILE_OBJECT FileObject, PVCB* Vcb) {
    PFCB fcb;
    PCCB ccb;
    return FsDecodeFileObject(FileObject, Vcb, &fcb, &ccb) == UserVolumeOpen;
}

// Those registered on the volume hear of the lock before it is tried, so that they can let
// their handles go, and again when it failed.
NTSTATUS FsctlLockVolume(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    PVCB vcb;
    if (!IsManagedVolumeOpen(fileObject, &vcb)) return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    FsRtlNotifyVolumeEvent(fileObject, FSRTL_VOLUME_LOCK);
    if (!FsAcquireExclusiveVcb(IrpContext, vcb, FALSE)) return FsPostRequest(IrpContext, Irp);
    NTSTATUS status;
    try {
        status = FsLockVolume(IrpContext, vcb, fileObject);
    } catch (const NT_RAISED_STATUS&) {
        ExReleaseResourceLite(&vcb->Resource);
        FsRtlNotifyVolumeEvent(fileObject, FSRTL_VOLUME_LOCK_FAILED);
        throw;
    }
    ExReleaseResourceLite(&vcb->Resource);
    if (!NT_SUCCESS(status)) FsRtlNotifyVolumeEvent(fileObject, FSRTL_VOLUME_LOCK_FAILED);
    return FsCompleteRequest(IrpContext, Irp, status);
}

NTSTATUS FsctlUnlockVolume(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    PVCB vcb;
    if (!IsManagedVolumeOpen(fileObject, &vcb)) return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    NTSTATUS status = FsUnlockVolume(IrpContext, vcb, fileObject);
    if (NT_SUCCESS(status)) FsRtlNotifyVolumeEvent(fileObject, FSRTL_VOLUME_UNLOCK);
    return FsCompleteRequest(IrpContext, Irp, status);
}

// Raises when the volume needs verifying or is gone.
NTSTATUS FsctlIsVolumeMounted(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    FsDecodeFileObject(IoGetCurrentIrpStackLocation(Irp)->FileObject, &vcb, &fcb, &ccb);
    if (vcb == NULL) return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    FsVerifyVcb(IrpContext, vcb);
    return FsCompleteRequest(IrpContext, Irp, STATUS_SUCCESS);
}

// The answer is 0 unless the volume is known dirty; it is written before the open is checked.
NTSTATUS FsctlIsVolumeDirty(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PULONG answer = (PULONG)Irp->AssociatedIrp.SystemBuffer;
    if (answer == NULL) return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_USER_BUFFER);
    if (stack->Parameters.FileSystemControl.OutputBufferLength < sizeof(ULONG))
        return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    *answer = 0;
    PVCB vcb;
    if (!IsVolumeOpen(stack->FileObject, &vcb)) return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    if (vcb->VcbCondition != VcbGood) return FsCompleteRequest(IrpContext, Irp, STATUS_VOLUME_DISMOUNTED);
    FsVerifyVcb(IrpContext, vcb);
    if (vcb->VcbState & VCB_STATE_FLAG_DIRTY) *answer |= VOLUME_IS_DIRTY;
    Irp->IoStatus.Information = sizeof(ULONG);
    return FsCompleteRequest(IrpContext, Irp, STATUS_SUCCESS);
}

NTSTATUS FsctlGetCompression(PIRP_CONTEXT IrpContext, PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.FileSystemControl.OutputBufferLength != sizeof(USHORT))
        return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    *(PUSHORT)Irp->AssociatedIrp.SystemBuffer = COMPRESSION_FORMAT_NONE;
    Irp->IoStatus.Information = sizeof(USHORT);
    return FsCompleteRequest(IrpContext, Irp, STATUS_SUCCESS);
}

// The creation's record comes from the caller's own pointer (the code's method is neither).
NTSTATUS CaptureJournalCreation(PIRP Irp, CREATE_USN_JOURNAL_DATA* Data) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.FileSystemControl.InputBufferLength != sizeof(*Data)) return STATUS_INVALID_PARAMETER;
    PVOID input = stack->Parameters.FileSystemControl.Type3InputBuffer;
    return ExGuarded([&] {
        if (Irp->RequestorMode == UserMode) ProbeForRead(input, sizeof(*Data), sizeof(UCHAR));
        RtlCopyMemory(Data, input, sizeof(*Data));
    });
}

NTSTATUS CreateJournal(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb) {
    CREATE_USN_JOURNAL_DATA data;
    NTSTATUS status = CaptureJournalCreation(Irp, &data);
    if (!NT_SUCCESS(status)) return FsCompleteRequest(IrpContext, Irp, status);
    if (!FsAcquireExclusiveVcb(IrpContext, Vcb, FALSE)) return FsPostRequest(IrpContext, Irp);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    Vcb->UsnJournalId = (ULONGLONG)ticks.QuadPart;
    Vcb->UsnMaximumSize = data.MaximumSize;
    Vcb->UsnAllocationDelta = data.AllocationDelta;
    ExReleaseResourceLite(&Vcb->Resource);
    return FsCompleteRequest(IrpContext, Irp, STATUS_SUCCESS);
}

NTSTATUS DeleteJournal(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb) {
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.FileSystemControl.InputBufferLength !=
        sizeof(DELETE_USN_JOURNAL_DATA))
        return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    ULONG flags = ((PDELETE_USN_JOURNAL_DATA)Irp->AssociatedIrp.SystemBuffer)->DeleteFlags;
    if (!FsAcquireExclusiveVcb(IrpContext, Vcb, FALSE)) return FsPostRequest(IrpContext, Irp);
    NTSTATUS status = STATUS_SUCCESS;
    if (flags & USN_DELETE_FLAG_DELETE) Vcb->UsnJournalId = 0;
    else if (!(flags & USN_DELETE_FLAG_NOTIFY)) status = STATUS_INVALID_PARAMETER;
    ExReleaseResourceLite(&Vcb->Resource);
    return FsCompleteRequest(IrpContext, Irp, status);
}

// Whatever was created, there is never an active journal to query or read.
NTSTATUS QueryJournal(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb) {
    if (!FsAcquireExclusiveVcb(IrpContext, Vcb, FALSE)) return FsPostRequest(IrpContext, Irp);
    ExReleaseResourceLite(&Vcb->Resource);
    return FsCompleteRequest(IrpContext, Irp, STATUS_JOURNAL_NOT_ACTIVE);
}

NTSTATUS FsctlUsnJournal(PIRP_CONTEXT IrpContext, PIRP Irp, ULONG FsControlCode) {
    PVCB vcb;
    if (!IsVolumeOpen(IoGetCurrentIrpStackLocation(Irp)->FileObject, &vcb))
        return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    switch (FsControlCode) {
    case FSCTL_CREATE_USN_JOURNAL:
        return CreateJournal(IrpContext, Irp, vcb);
    case FSCTL_DELETE_USN_JOURNAL:
        return DeleteJournal(IrpContext, Irp, vcb);
    case FSCTL_QUERY_USN_JOURNAL:
        return QueryJournal(IrpContext, Irp, vcb);
    default:
        return FsCompleteRequest(IrpContext, Irp, STATUS_JOURNAL_NOT_ACTIVE);
    }
}

NTSTATUS StandardVolumeCode(PIRP_CONTEXT IrpContext, PIRP Irp, ULONG FsControlCode) {
    switch (FsControlCode) {
    case FSCTL_REQUEST_OPLOCK_LEVEL_1:
    case FSCTL_REQUEST_OPLOCK_LEVEL_2:
    case FSCTL_REQUEST_BATCH_OPLOCK:
    case FSCTL_OPLOCK_BREAK_ACKNOWLEDGE:
    case FSCTL_OPBATCH_ACK_CLOSE_PENDING:
    case FSCTL_OPLOCK_BREAK_NOTIFY:
    case FSCTL_OPLOCK_BREAK_ACK_NO_2:
    case FSCTL_REQUEST_FILTER_OPLOCK:
    case FSCTL_REQUEST_OPLOCK:
        return FsFsctlOplock(IrpContext, Irp);
    case FSCTL_LOCK_VOLUME:
        return FsctlLockVolume(IrpContext, Irp);
    case FSCTL_UNLOCK_VOLUME:
        return FsctlUnlockVolume(IrpContext, Irp);
    case FSCTL_DISMOUNT_VOLUME:
        return FsDismountVolume(IrpContext, Irp);
    case FSCTL_IS_VOLUME_MOUNTED:
        return FsctlIsVolumeMounted(IrpContext, Irp);
    case FSCTL_IS_PATHNAME_VALID:
    case FSCTL_SET_COMPRESSION:
        return FsCompleteRequest(IrpContext, Irp, STATUS_SUCCESS);
    case FSCTL_GET_COMPRESSION:
        return FsctlGetCompression(IrpContext, Irp);
    case FSCTL_IS_VOLUME_DIRTY:
        return FsctlIsVolumeDirty(IrpContext, Irp);
    case FSCTL_READ_USN_JOURNAL:
    case FSCTL_CREATE_USN_JOURNAL:
    case FSCTL_QUERY_USN_JOURNAL:
    case FSCTL_DELETE_USN_JOURNAL:
        return FsctlUsnJournal(IrpContext, Irp, FsControlCode);
    default:
        return FsFsctlPassToUserMode(IrpContext, Irp);
    }
}

// The file record of an open whose file has a backing file, with the open's handle record;
// none for any other open.
PFCB BackedFileOf(PFILE_OBJECT FileObject, PCCB* Ccb) {
    PVCB vcb;
    PFCB fcb;
    TYPE_OF_OPEN typeOfOpen = FsDecodeFileObject(FileObject, &vcb, &fcb, Ccb);
    if (typeOfOpen != UserFileOpen && typeOfOpen != UserDirectoryOpen) return NULL;
    return (fcb->FcbState & FCB_STATE_BACKING_FILE) ? fcb : NULL;
}

// Every code on such a file is the backing file's to answer, whatever its code.
NTSTATUS ForwardToBackingFile(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, PCCB Ccb) {
    FsVerifyFcb(IrpContext, Fcb, Ccb->Link);
    BOOLEAN wait = (IrpContext->Flags & IRP_CONTEXT_FLAG_WAIT) != 0;
    NTSTATUS status = FsForwardToBackingFile(IrpContext, Irp, Fcb->BackingFileObject, wait);
    if (!wait) return status;
    return FsCompleteRequest(IrpContext, Irp, status);
}

// Completes or posts the request. A user's neither-method code is served in its own
// context, where its pointers mean what the caller meant.
NTSTATUS UserFsRequest(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.FileSystemControl.FsControlCode;
    if (Irp->RequestorMode == UserMode && METHOD_FROM_CTL_CODE(code) == METHOD_NEITHER)
        IrpContext->Flags |= IRP_CONTEXT_FLAG_WAIT;
    Irp->IoStatus.Information = 0;
    if (IsDriverWideCode(code)) return FsCompleteRequest(IrpContext, Irp, DriverWideRequest(IrpContext, Irp, code));
    if (FsIsControlDevice(stack->DeviceObject))
        return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_DEVICE_REQUEST);
    PCCB ccb;
    PFCB backed = BackedFileOf(stack->FileObject, &ccb);
    if (backed != NULL) return ForwardToBackingFile(IrpContext, Irp, backed, ccb);
    if (FsIsPrivateVolumeCode(code)) return FsPrivateVolumeControl(IrpContext, Irp);
    return StandardVolumeCode(IrpContext, Irp, code);
}

// Invalidating the volumes of a device is asked of the file system itself, outside any
// volume's request.
BOOLEAN IsInvalidateVolumes(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    return FsIsControlDevice(DeviceObject) && stack->MinorFunction == IRP_MN_USER_FS_REQUEST &&
           stack->Parameters.FileSystemControl.FsControlCode == FSCTL_INVALIDATE_VOLUMES;
}

}  // namespace

NTSTATUS FsCommonFileSystemControl(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (IrpContext->MinorFunction == IRP_MN_VERIFY_VOLUME) return FsVerifyVolume(IrpContext, irp);
    if (IrpContext->MinorFunction == IRP_MN_USER_FS_REQUEST) return UserFsRequest(IrpContext, irp);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (IrpContext->MinorFunction == IRP_MN_MOUNT_VOLUME)
        status = FsMountVolume(IrpContext, stack->Parameters.MountVolume.DeviceObject, stack->Parameters.MountVolume.Vpb);
    irp->IoStatus.Information = 0;
    return FsCompleteRequest(IrpContext, irp, status);
}

NTSTATUS FsdFileSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IsInvalidateVolumes(DeviceObject, Irp)) {
        KeEnterCriticalRegion();
        NTSTATUS status = FsInvalidateVolumes(Irp);
        KeLeaveCriticalRegion();
        return status;
    }
    BOOLEAN wait = IoGetCurrentIrpStackLocation(Irp)->FileObject == NULL || IoIsOperationSynchronous(Irp);
    return FsRunRequest(Irp, wait, FsCommonFileSystemControl);
}
