// Taking a volume's or a file's resource for a request: waiting only when its context may,
// holding off while the file's asynchronous non-cached writes drain, and refusing requests
// on cleaned-up file objects with nothing left held; and the record an open of any kind
// names, taken for a request on it.
#include "vexoprocs.h"

#define BugCheckFileId VEXO_BUG_CHECK_RESRCSUP

namespace {

BOOLEAN CanWait(PIRP_CONTEXT IrpContext) { return (IrpContext->Flags & IRP_CONTEXT_FLAG_WAIT) != 0; }

BOOLEAN AcquireResource(PERESOURCE Resource, BOOLEAN Exclusive, BOOLEAN Wait) {
    return Exclusive ? ExAcquireResourceExclusiveLite(Resource, Wait) : ExAcquireResourceSharedLite(Resource, Wait);
}

// A read on the stack-overflow thread shares the resource its entering thread holds for it:
// queueing behind an exclusive waiter would wait for the entering thread, which waits for
// the read.
BOOLEAN AcquireFileResource(PIRP_CONTEXT IrpContext, PERESOURCE Resource, BOOLEAN Exclusive) {
    if (!Exclusive && (IrpContext->Flags & IRP_CONTEXT_FLAG_STACK_OVERFLOW))
        return ExAcquireSharedStarveExclusive(Resource, CanWait(IrpContext));
    return AcquireResource(Resource, Exclusive, CanWait(IrpContext));
}

// The closed check raises with the resource released again.
VOID CheckClosedOrRelease(PIRP_CONTEXT IrpContext, PERESOURCE Resource) {
    try {
        FsCheckFileObjectClosed(IrpContext);
    } catch (const NT_RAISED_STATUS&) {
        ExReleaseResourceLite(Resource);
        throw;
    }
}

// A non-cached write may go on beside the outstanding ones while nobody else waits for the
// file; everyone else waits for them to finish first.
BOOLEAN MustWaitForAsyncWrites(PIRP_CONTEXT IrpContext, PFCB Fcb) {
    if (Fcb->NonPaged->OutstandingAsyncWrites == 0) return FALSE;
    if (IrpContext->MajorFunction != IRP_MJ_WRITE || !(IrpContext->OriginatingIrp->Flags & IRP_NOCACHE)) return TRUE;
    return ExGetSharedWaiterCount(Fcb->Header.Resource) != 0 || ExGetExclusiveWaiterCount(Fcb->Header.Resource) != 0;
}

BOOLEAN AcquireVcb(PIRP_CONTEXT IrpContext, PVCB Vcb, BOOLEAN Exclusive, BOOLEAN SkipClosedCheck) {
    if (!AcquireResource(&Vcb->Resource, Exclusive, CanWait(IrpContext))) return FALSE;
    if (!SkipClosedCheck) CheckClosedOrRelease(IrpContext, &Vcb->Resource);
    return TRUE;
}

// A request that may not wait for the asynchronous writes to drain is posted instead.
BOOLEAN AcquireFcb(PIRP_CONTEXT IrpContext, PFCB Fcb, BOOLEAN Exclusive) {
    for (;;) {
        if (!AcquireFileResource(IrpContext, Fcb->Header.Resource, Exclusive)) return FALSE;
        if (!MustWaitForAsyncWrites(IrpContext, Fcb)) break;
        ExReleaseResourceLite(Fcb->Header.Resource);
        if (!CanWait(IrpContext)) return FALSE;
        KeWaitForSingleObject(&Fcb->NonPaged->OutstandingAsyncEvent, Executive, KernelMode, FALSE, NULL);
    }
    CheckClosedOrRelease(IrpContext, Fcb->Header.Resource);
    return TRUE;
}

}  // namespace

BOOLEAN FsAcquireExclusiveVcb(PIRP_CONTEXT IrpContext, PVCB Vcb, BOOLEAN SkipClosedCheck) {
    return AcquireVcb(IrpContext, Vcb, TRUE, SkipClosedCheck);
}

BOOLEAN FsAcquireSharedVcb(PIRP_CONTEXT IrpContext, PVCB Vcb) { return AcquireVcb(IrpContext, Vcb, FALSE, FALSE); }

BOOLEAN FsAcquireExclusiveFcb(PIRP_CONTEXT IrpContext, PFCB Fcb) { return AcquireFcb(IrpContext, Fcb, TRUE); }

BOOLEAN FsAcquireSharedFcb(PIRP_CONTEXT IrpContext, PFCB Fcb) { return AcquireFcb(IrpContext, Fcb, FALSE); }

VOID FsAcquireAllFiles(PVCB Vcb) {
    if (Vcb->RootDcb != NULL) ExAcquireResourceExclusiveLite(Vcb->RootDcb->Header.Resource, TRUE);
    for (PLIST_ENTRY entry = Vcb->FcbList.Flink; entry != &Vcb->FcbList; entry = entry->Flink) {
        ExAcquireResourceExclusiveLite(CONTAINING_RECORD(entry, FCB, FcbLinks)->Header.Resource, TRUE);
    }
}

VOID FsReleaseAllFiles(PVCB Vcb) {
    for (PLIST_ENTRY entry = Vcb->FcbList.Blink; entry != &Vcb->FcbList; entry = entry->Blink) {
        ExReleaseResourceLite(CONTAINING_RECORD(entry, FCB, FcbLinks)->Header.Resource);
    }
    if (Vcb->RootDcb != NULL) ExReleaseResourceLite(Vcb->RootDcb->Header.Resource);
}

VOID FsAcquireGlobalExclusive() {
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
}

VOID FsReleaseGlobal() {
    ExReleaseResourceLite(&FsData.Resource);
    KeLeaveCriticalRegion();
}

PERESOURCE FsAcquireForOpen(PIRP_CONTEXT IrpContext, const FS_REQUEST_OPEN& Open, BOOLEAN Exclusive) {
    switch (Open.TypeOfOpen) {
    case UserFileOpen:
    case UserDirectoryOpen:
        AcquireFcb(IrpContext, Open.Fcb, Exclusive);
        return Open.Fcb->Header.Resource;
    case UserVolumeOpen:
        AcquireVcb(IrpContext, Open.Vcb, Exclusive, FALSE);
        return &Open.Vcb->Resource;
    case VolumeOpen:
    case DirectoryStreamFile:
    case FileStreamFile:
    case VolumeStreamFile:
        return NULL;
    default:
        FsBugCheck(Open.TypeOfOpen, Open.Fcb, Open.Vcb);
    }
}

VOID FsReleaseForOpen(PERESOURCE Resource) {
    if (Resource != NULL) ExReleaseResourceLite(Resource);
}
