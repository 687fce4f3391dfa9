// The oplock codes of IRP_MJ_FILE_SYSTEM_CONTROL: requests and acknowledgements of a file's
// open, or of a directory's shared request from Windows 8, handed to the file's oplock
// package with the count it weighs them by. The package completes the request, maybe later
// from another thread (a break), so nothing here touches it afterwards.
#include "vexoprocs.h"

namespace {

// Without the routine (before Windows 7) only a level 2 request is shared.
BOOLEAN IsSharedRequest(PIRP Irp, ULONG FsControlCode) {
    auto isShared = (decltype(&FsRtlOplockIsSharedRequest))FsOptionalRoutines[OptFsRtlOplockIsSharedRequest];
    if (isShared != NULL) return isShared(Irp);
    return FsControlCode == FSCTL_REQUEST_OPLOCK_LEVEL_2;
}

// The record of FSCTL_REQUEST_OPLOCK, once its size was checked (the code is buffered).
PREQUEST_OPLOCK_INPUT_BUFFER RequestOplockInput(PIRP Irp) {
    return (PREQUEST_OPLOCK_INPUT_BUFFER)Irp->AssociatedIrp.SystemBuffer;
}

BOOLEAN IsRequest(PIRP Irp, ULONG FsControlCode) {
    switch (FsControlCode) {
    case FSCTL_REQUEST_OPLOCK_LEVEL_1:
    case FSCTL_REQUEST_OPLOCK_LEVEL_2:
    case FSCTL_REQUEST_BATCH_OPLOCK:
    case FSCTL_REQUEST_FILTER_OPLOCK:
        return TRUE;
    case FSCTL_REQUEST_OPLOCK:
        return (RequestOplockInput(Irp)->Flags & REQUEST_OPLOCK_INPUT_FLAG_REQUEST) != 0;
    default:
        return FALSE;
    }
}

// Handle caching cannot be promised for a name that goes at its last handle's cleanup.
BOOLEAN AsksForHandleCaching(PIRP Irp, ULONG FsControlCode) {
    if (FsControlCode == FSCTL_REQUEST_BATCH_OPLOCK || FsControlCode == FSCTL_REQUEST_FILTER_OPLOCK) return TRUE;
    return FsControlCode == FSCTL_REQUEST_OPLOCK && IsRequest(Irp, FsControlCode) &&
           (RequestOplockInput(Irp)->RequestedOplockLevel & OPLOCK_LEVEL_CACHE_HANDLE);
}

NTSTATUS CheckOpen(PIRP Irp, ULONG FsControlCode, TYPE_OF_OPEN TypeOfOpen, PFCB Fcb) {
    if (TypeOfOpen == UserFileOpen) return STATUS_SUCCESS;
    // The code itself is a directory's only from Windows 8 (below).
    if (TypeOfOpen == UserDirectoryOpen && FsControlCode == FSCTL_REQUEST_OPLOCK && IsSharedRequest(Irp, FsControlCode))
        return STATUS_SUCCESS;
    return STATUS_INVALID_PARAMETER;
}

// Windows 7 gave files FSCTL_REQUEST_OPLOCK, Windows 8 directories.
NTSTATUS CheckRequestOplockBuffers(PIRP Irp, PFCB Fcb) {
    if (!FsHasOplockSteps(Fcb)) return STATUS_INVALID_PARAMETER;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.FileSystemControl.InputBufferLength < sizeof(REQUEST_OPLOCK_INPUT_BUFFER) ||
        stack->Parameters.FileSystemControl.OutputBufferLength < sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER))
        return STATUS_BUFFER_TOO_SMALL;
    return STATUS_SUCCESS;
}

// Whether the file's byte-range locks stand in a shared oplock's way, asked as the Windows of
// the machine asks it.
BOOLEAN LocksInTheWay(PFCB Fcb) {
    if (Fcb->FileLock == NULL) return FALSE;
    auto checkForOplock =
        (decltype(&FsRtlCheckLockForOplockRequest))FsOptionalRoutines[OptFsRtlCheckLockForOplockRequest];
    if (FsIsWindowsAtLeast(6, 2) && checkForOplock != NULL)
        return !checkForOplock(Fcb->FileLock, &Fcb->Header.AllocationSize);
    auto currentOrInProgress = (decltype(&FsRtlAreThereCurrentOrInProgressFileLocks))
        FsOptionalRoutines[OptFsRtlAreThereCurrentOrInProgressFileLocks];
    if (FsIsWindowsAtLeast(6, 1) && currentOrInProgress != NULL) return currentOrInProgress(Fcb->FileLock);
    return FsRtlAreThereCurrentFileLocks(Fcb->FileLock);
}

// A shared request counts whether locks stand in its way (a directory has none); any other
// the file's open handles.
ULONG OplockCount(PIRP Irp, ULONG FsControlCode, TYPE_OF_OPEN TypeOfOpen, PFCB Fcb) {
    BOOLEAN shared = FsControlCode == FSCTL_REQUEST_OPLOCK_LEVEL_2 ||
                     (FsIsWindowsAtLeast(6, 1) && IsSharedRequest(Irp, FsControlCode));
    if (!shared) return Fcb->HandleCount;
    return TypeOfOpen == UserFileOpen && LocksInTheWay(Fcb) ? 1 : 0;
}

// Requests take the volume shared and the file exclusively, acknowledgements the file shared.
VOID AcquireForOplock(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, BOOLEAN Request) {
    if (!Request) {
        FsAcquireSharedFcb(IrpContext, Fcb);
        return;
    }
    FsAcquireSharedVcb(IrpContext, Vcb);
    try {
        FsAcquireExclusiveFcb(IrpContext, Fcb);
    } catch (const NT_RAISED_STATUS&) {
        ExReleaseResourceLite(&Vcb->Resource);
        throw;
    }
}

VOID ReleaseForOplock(PVCB Vcb, PFCB Fcb, BOOLEAN Request) {
    ExReleaseResourceLite(Fcb->Header.Resource);
    if (Request) ExReleaseResourceLite(&Vcb->Resource);
}

}  // namespace

NTSTATUS FsFsctlOplock(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.FileSystemControl.FsControlCode;
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    TYPE_OF_OPEN typeOfOpen = FsDecodeFileObject(stack->FileObject, &vcb, &fcb, &ccb);
    NTSTATUS status = CheckOpen(Irp, code, typeOfOpen, fcb);
    if (NT_SUCCESS(status) && code == FSCTL_REQUEST_OPLOCK) status = CheckRequestOplockBuffers(Irp, fcb);
    if (!NT_SUCCESS(status)) return FsCompleteRequest(IrpContext, Irp, status);

    IrpContext->Flags |= IRP_CONTEXT_FLAG_WAIT;
    BOOLEAN request = IsRequest(Irp, code);
    AcquireForOplock(IrpContext, vcb, fcb, request);
    if (AsksForHandleCaching(Irp, code) && (ccb->Link->Flags & LINK_FLAG_DELETE_PENDING)) {
        ReleaseForOplock(vcb, fcb, request);
        return FsCompleteRequest(IrpContext, Irp, STATUS_DELETE_PENDING);
    }
    status = FsRtlOplockFsctrl((POPLOCK)&fcb->Oplock, Irp, OplockCount(Irp, code, typeOfOpen, fcb));
    // A grant or a break changes what fast I/O may do with the file.
    if (typeOfOpen == UserFileOpen) FsSetFastIoState(fcb);
    ReleaseForOplock(vcb, fcb, request);
    FsCompleteRequest(IrpContext, NULL, status);
    return status;
}
