// The volume's flush worker: a system thread that writes the cached data of files whose last
// handle was cleaned up and, when asked, purges and closes their sections, so the file's
// last close need not wait for the cache. The worker never blocks on a busy volume or file:
// it puts the file back and tries again 50 ms later. It takes the volume before the file.
//
// A close that a purge brings on the worker's own thread must not delete the file under it,
// nor the volume whose worker this is: such a close is delayed while the file's purge is in
// progress, and the worker references the file and lets go with the volume still held.
#include "vexoprocs.h"

namespace {

constexpr LONGLONG FlushWorkerRetry = -500000LL;  // 50 ms

// The first queued file and its close-sections mark, taken off the list; FALSE when none.
BOOLEAN TakeQueuedFile(PVCB Vcb, PFCB* Fcb, PBOOLEAN CloseSections) {
    ExAcquireFastMutex(&Vcb->FlushWorkerMutex);
    BOOLEAN taken = !IsListEmpty(&Vcb->FlushWorkerList);
    if (taken) {
        PFCB fcb = CONTAINING_RECORD(RemoveHeadList(&Vcb->FlushWorkerList), FCB, FlushWorkerLinks);
        InitializeListHead(&fcb->FlushWorkerLinks);
        fcb->FlushWorkerQueued = FALSE;
        *Fcb = fcb;
        *CloseSections = fcb->FlushWorkerCloseSections;
    }
    ExReleaseFastMutex(&Vcb->FlushWorkerMutex);
    return taken;
}

// The file's blocks written back; dropped too when its sections close on a volume that drops
// its blocks at close.
VOID SettleBlocks(PFCB Fcb, BOOLEAN CloseSections) {
    PETHREAD self = PsGetCurrentThread();
    if (CloseSections && (Fcb->Vcb->VcbOptions & VCB_OPTION_CACHE_DROP_AT_CLOSE)) {
        FsBlockCacheDropRange(Fcb, NULL, 0, TRUE, FALSE, self);
    } else {
        FsBlockCacheFlushRange(Fcb, NULL, 0, FALSE, self);
    }
}

// The file's cache, written; with CloseSections its sections purged and closed. FALSE when
// the file was busy and went back on the list.
BOOLEAN WorkOnFile(PVCB Vcb, PFCB Fcb, BOOLEAN CloseSections) {
    if (!ExAcquireResourceExclusiveLite(Fcb->Header.Resource, FALSE)) {
        FsQueueFileForFlushWorker(Fcb, CloseSections);
        return FALSE;
    }
    FsBeginFilePurge(Fcb);
    BOOLEAN done = TRUE;
    try {
        IO_STATUS_BLOCK ioStatus;
        CcFlushCache(&Fcb->SectionObjectPointers, NULL, 0, &ioStatus);
        if (!Vcb->RecordDeleted) {
            done = ExAcquireResourceExclusiveLite(Fcb->Header.PagingIoResource, FALSE);
            if (done) ExReleaseResourceLite(Fcb->Header.PagingIoResource);
        }
        if (done && CloseSections && !Vcb->RecordDeleted) FsPurgeFileSections(Fcb, TRUE);
        if (done && !Vcb->RecordDeleted) SettleBlocks(Fcb, CloseSections);
    } catch (const NT_RAISED_STATUS&) {
        // What could not be written stays with the cache's own writer.
    }
    ExReleaseResourceLite(Fcb->Header.Resource);
    if (!done) FsQueueFileForFlushWorker(Fcb, CloseSections);
    FsEndFilePurge(Fcb);
    return done;
}

// One file per hold of the volume, until the list is empty or the worker is stopped.
VOID DrainFlushQueue(PVCB Vcb) {
    BOOLEAN busy = FALSE;
    while (!Vcb->FlushWorkerStop) {
        if (busy) {
            LARGE_INTEGER retry = {.QuadPart = FlushWorkerRetry};
            KeDelayExecutionThread(KernelMode, FALSE, &retry);
            if (Vcb->FlushWorkerStop) return;
        }
        if (!ExAcquireResourceExclusiveLite(&Vcb->Resource, FALSE)) {
            busy = TRUE;
            continue;
        }
        PFCB fcb;
        BOOLEAN closeSections;
        if (!TakeQueuedFile(Vcb, &fcb, &closeSections)) {
            ExReleaseResourceLite(&Vcb->Resource);
            return;
        }
        busy = !WorkOnFile(Vcb, fcb, closeSections);
        ExReleaseResourceLite(&Vcb->Resource);
    }
}

VOID FlushWorkerThread(PVOID Context) {
    PVCB vcb = (PVCB)Context;
    for (;;) {
        KeWaitForSingleObject(&vcb->FlushWorkerEvent, Executive, KernelMode, FALSE, NULL);
        if (vcb->FlushWorkerStop) break;
        KeEnterCriticalRegion();
        DrainFlushQueue(vcb);
        KeLeaveCriticalRegion();
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

VOID FsBeginFilePurge(PFCB Fcb) {
    Fcb->FcbState |= FCB_STATE_PURGE_IN_PROGRESS;
    Fcb->ReferenceCount++;
    Fcb->Vcb->RecordDeleted = FALSE;
}

VOID FsEndFilePurge(PFCB Fcb) {
    Fcb->FcbState &= ~FCB_STATE_PURGE_IN_PROGRESS;
    if (--Fcb->ReferenceCount != 0 || Fcb->OpenCount != 0 || !IsListEmpty(&Fcb->LinkList)) return;
    Fcb->Vcb->RecordDeleted = TRUE;
    FsDeleteFcb(NULL, Fcb);
}

BOOLEAN FsPurgeFileSections(PFCB Fcb, BOOLEAN CloseSections) {
    PVCB vcb = Fcb->Vcb;
    PSECTION_OBJECT_POINTERS sections = &Fcb->SectionObjectPointers;
    if (sections->ImageSectionObject != NULL) MmFlushImageSection(sections, MmFlushForWrite);
    if (vcb->RecordDeleted) return FALSE;
    // Sections about to be closed take the cache map their last handle left along, which
    // would keep them open until the lazy writer's next round.
    if (sections->DataSectionObject != NULL) CcPurgeCacheSection(sections, NULL, 0, CloseSections);
    if (vcb->RecordDeleted) return FALSE;
    if (CloseSections) MmForceSectionClosed(sections, TRUE);
    return !vcb->RecordDeleted;
}

NTSTATUS FsStartFlushWorker(PVCB Vcb) {
    InitializeListHead(&Vcb->FlushWorkerList);
    ExInitializeFastMutex(&Vcb->FlushWorkerMutex);
    KeInitializeEvent(&Vcb->FlushWorkerEvent, SynchronizationEvent, FALSE);
    Vcb->FlushWorkerStop = FALSE;
    return FsStartVolumeThread(FlushWorkerThread, Vcb, &Vcb->FlushWorkerThread);
}

VOID FsStopFlushWorker(PVCB Vcb) {
    FsStopVolumeThread(&Vcb->FlushWorkerThread, &Vcb->FlushWorkerStop, &Vcb->FlushWorkerEvent);
}

VOID FsQueueFileForFlushWorker(PFCB Fcb, BOOLEAN CloseSections) {
    PVCB vcb = Fcb->Vcb;
    ExAcquireFastMutex(&vcb->FlushWorkerMutex);
    if (!Fcb->FlushWorkerQueued) {
        InsertTailList(&vcb->FlushWorkerList, &Fcb->FlushWorkerLinks);
        Fcb->FlushWorkerQueued = TRUE;
        Fcb->FlushWorkerCloseSections = CloseSections;
    }
    ExReleaseFastMutex(&vcb->FlushWorkerMutex);
    KeSetEvent(&vcb->FlushWorkerEvent, IO_NO_INCREMENT, FALSE);
}

VOID FsUnqueueFileFromFlushWorker(PFCB Fcb) {
    PVCB vcb = Fcb->Vcb;
    ExAcquireFastMutex(&vcb->FlushWorkerMutex);
    if (Fcb->FlushWorkerQueued) {
        RemoveEntryList(&Fcb->FlushWorkerLinks);
        InitializeListHead(&Fcb->FlushWorkerLinks);
        Fcb->FlushWorkerQueued = FALSE;
    }
    ExReleaseFastMutex(&vcb->FlushWorkerMutex);
}
