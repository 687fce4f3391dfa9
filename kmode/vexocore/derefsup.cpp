// Open counts of the volume, its links and their file records, and the volume's dereference
// thread: a dereference that may not take the volume resource where it happens is deferred
// to the thread, which applies it under that resource and deletes what lost its last use.
#include "vexoprocs.h"

namespace {

VOID LowerCounts(PVCB Vcb, PLINK_OBJECT Link) {
    Vcb->OpenFileCount--;
    if (Link == NULL) return;
    Link->ReferenceCount--;
    if (--Link->Fcb->ReferenceCount == 0) Vcb->UnreferencedFcbCount++;
}

// One deferred dereference: the volume's own first, else the first link's. FALSE when none
// is left.
BOOLEAN TakeDeferred(PVCB Vcb, PLINK_OBJECT* Link) {
    BOOLEAN taken = TRUE;
    *Link = NULL;
    ExAcquireFastMutex(&Vcb->DereferenceMutex);
    if (Vcb->DeferredVcbDereferences != 0) {
        Vcb->DeferredVcbDereferences--;
    } else if (!IsListEmpty(&Vcb->DeferredDereferenceLinks)) {
        PLINK_OBJECT link =
            CONTAINING_RECORD(Vcb->DeferredDereferenceLinks.Flink, LINK_OBJECT, DeferredDereferenceLinks);
        if (--link->DeferredDereferenceCount == 0) RemoveEntryList(&link->DeferredDereferenceLinks);
        *Link = link;
    } else {
        taken = FALSE;
    }
    ExReleaseFastMutex(&Vcb->DereferenceMutex);
    return taken;
}

VOID DereferenceThreadMain(PVOID Context) {
    PVCB vcb = (PVCB)Context;
    for (;;) {
        KeWaitForSingleObject(&vcb->DereferenceEvent, Executive, KernelMode, FALSE, NULL);
        if (vcb->DereferenceStop) break;
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&vcb->Resource, TRUE);
        PLINK_OBJECT link;
        while (TakeDeferred(vcb, &link)) {
            LowerCounts(vcb, link);
            if (link != NULL) FsDeleteLinkIfUnused(NULL, link);
        }
        ExReleaseResourceLite(&vcb->Resource);
        KeLeaveCriticalRegion();
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

VOID FsIncrementOpenCounts(PVOID Record, PLINK_OBJECT Link) {
    if (NodeType(Record) == VEXO_NTC_VCB) {
        ((PVCB)Record)->OpenFileCount++;
        return;
    }
    PFCB fcb = (PFCB)Record;
    fcb->Vcb->OpenFileCount++;
    Link->ReferenceCount++;
    fcb->ReferenceCount++;
}

VOID FsDereferenceLink(PVOID Record, PLINK_OBJECT Link, BOOLEAN Now) {
    BOOLEAN volume = NodeType(Record) == VEXO_NTC_VCB;
    PVCB vcb = volume ? (PVCB)Record : ((PFCB)Record)->Vcb;
    if (Now) {
        LowerCounts(vcb, volume ? NULL : Link);
        return;
    }
    ExAcquireFastMutex(&vcb->DereferenceMutex);
    if (volume) {
        vcb->DeferredVcbDereferences++;
    } else if (++Link->DeferredDereferenceCount == 1) {
        InsertTailList(&vcb->DeferredDereferenceLinks, &Link->DeferredDereferenceLinks);
    }
    ExReleaseFastMutex(&vcb->DereferenceMutex);
    KeSetEvent(&vcb->DereferenceEvent, IO_NO_INCREMENT, FALSE);
}

VOID FsApplyDeferredDereferences(PVCB Vcb, PLINK_OBJECT Link) {
    ExAcquireFastMutex(&Vcb->DereferenceMutex);
    ULONG count = Link->DeferredDereferenceCount;
    if (count != 0) RemoveEntryList(&Link->DeferredDereferenceLinks);
    Link->DeferredDereferenceCount = 0;
    ExReleaseFastMutex(&Vcb->DereferenceMutex);
    while (count-- != 0) LowerCounts(Vcb, Link);
}

NTSTATUS FsStartDereferenceThread(PVCB Vcb) {
    ExInitializeFastMutex(&Vcb->DereferenceMutex);
    InitializeListHead(&Vcb->DeferredDereferenceLinks);
    KeInitializeEvent(&Vcb->DereferenceEvent, SynchronizationEvent, FALSE);
    Vcb->DereferenceStop = FALSE;

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, DereferenceThreadMain, Vcb);
    if (!NT_SUCCESS(status)) return status;
    // A kernel handle of a thread just created with all access always yields its object.
    ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, (PVOID*)&Vcb->DereferenceThread, NULL);
    ZwClose(handle);
    return STATUS_SUCCESS;
}

VOID FsStopDereferenceThread(PVCB Vcb) {
    if (Vcb->DereferenceThread == NULL) return;
    Vcb->DereferenceStop = TRUE;
    KeSetEvent(&Vcb->DereferenceEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(Vcb->DereferenceThread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(Vcb->DereferenceThread);
    Vcb->DereferenceThread = NULL;
}
