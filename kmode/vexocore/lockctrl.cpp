// IRP_MJ_LOCK_CONTROL: a file's byte-range locks (lock, unlock one range, unlock all of the
// handle's, unlock by key), kept by the file's FILE_LOCK inside the driver; the serving
// process never hears of them. A file served by a backing file has its locks taken there.
// A request that may not wait for the file is posted; one that would break an oplock goes on
// while the break runs, or waits for it with the oplock package on systems without the
// extended check.
#include "vexoprocs.h"

namespace {

// Before Windows 8 every request checks the oplock; from then on only a lock within the
// file's allocation, or an unlock that may let a waiting lock in.
BOOLEAN ChecksOplock(PIO_STACK_LOCATION Stack, PFCB Fcb) {
    if (!FsIsWindowsAtLeast(6, 2)) return TRUE;
    if (Stack->MinorFunction == IRP_MN_LOCK)
        return Stack->Parameters.LockControl.ByteOffset.QuadPart < Fcb->Header.AllocationSize.QuadPart;
    auto waiting = (decltype(&FsRtlAreThereWaitingFileLocks))FsOptionalRoutines[OptFsRtlAreThereWaitingFileLocks];
    return waiting != NULL && waiting(Fcb->FileLock);
}

// STATUS_SUCCESS to go on; any other status leaves the request with the oplock package
// (STATUS_PENDING: it completes or posts it with the context later).
NTSTATUS CheckOplock(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb) {
    if (FsOptionalRoutines[OptFsRtlCheckOplockEx] == NULL)
        return FsRtlCheckOplock(&Fcb->Oplock, Irp, IrpContext, FsOplockComplete, NULL);
    NTSTATUS status = FsCheckOplockFlags(IrpContext, &Fcb->Oplock, Irp, OPLOCK_FLAG_COMPLETE_IF_OPLOCKED);
    return status == STATUS_OPLOCK_BREAK_IN_PROGRESS ? STATUS_SUCCESS : status;
}

// With the file held shared. Every path completes the request or hands it on.
NTSTATUS LockHeldFile(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb) {
    // The backing file system completes it, whenever its lock is granted.
    if (Fcb->FcbState & FCB_STATE_BACKING_FILE)
        return FsForwardToBackingFile(IrpContext, Irp, Fcb->BackingFileObject, FALSE);
    if (ChecksOplock(IoGetCurrentIrpStackLocation(Irp), Fcb)) {
        NTSTATUS status = CheckOplock(IrpContext, Irp, Fcb);
        if (status == STATUS_PENDING) return status;
        if (status != STATUS_SUCCESS) return FsCompleteRequest(IrpContext, NULL, status);
    }
    // The lock package completes the request, a waiting lock once it is granted or fails.
    NTSTATUS status = FsRtlProcessFileLock(Fcb->FileLock, Irp, NULL);
    FsSetFastIoState(Fcb);
    return FsCompleteRequest(IrpContext, NULL, status);
}

}  // namespace

NTSTATUS FsCommonLockControl(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    // Only a handle of a file has ranges to lock: not a directory, the volume or a stream file.
    if (FsDecodeFileObject(IoGetCurrentIrpStackLocation(irp)->FileObject, &vcb, &fcb, &ccb) != UserFileOpen)
        return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_PARAMETER);
    if (!FsAcquireSharedFcb(IrpContext, fcb)) return FsPostRequest(IrpContext, irp);
    NTSTATUS status;
    try {
        status = LockHeldFile(IrpContext, irp, fcb);
    } catch (const NT_RAISED_STATUS&) {
        ExReleaseResourceLite(fcb->Header.Resource);
        throw;
    }
    ExReleaseResourceLite(fcb->Header.Resource);
    return status;
}

NTSTATUS FsdLockControl(PDEVICE_OBJECT VolumeDevice, PIRP Irp) {
    return FsRunRequest(Irp, IoIsOperationSynchronous(Irp), FsCommonLockControl);
}
