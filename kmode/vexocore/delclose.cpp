// The delayed-close queue: closes that could not finish without waiting, oldest first, in
// one driver-wide list and in their volume's. A work item on the delayed work queue closes
// them, holding one volume from one entry of it to the next; a volume it finds busy makes
// it stop and come back after 100 ms. While more than twice the limit are queued it closes
// the held volume's first, until fewer than the limit remain.
//
// FsDelayedCloseMutex guards both lists, the count and the delayed-close flags, and is never
// held while a resource is acquired with wait.
#include "vexoprocs.h"

namespace {

constexpr LONGLONG RetryDelay = -100 * 10000LL;  // 100 ms

BOOLEAN HasFlag(LONG Flag) { return (FsData.StateFlags & Flag) != 0; }

PCLOSE_CONTEXT Unlink(PCLOSE_CONTEXT Entry) {
    RemoveEntryList(&Entry->GlobalLinks);
    RemoveEntryList(&Entry->VcbLinks);
    FsData.DelayedCloseCount--;
    return Entry;
}

VOID UpdateOverLimit() {
    if (!HasFlag(GLOBAL_STATE_DELAYED_CLOSE_OVER_LIMIT) && FsData.DelayedCloseCount > 2 * FsMaxDelayedCloseCount) {
        InterlockedOr(&FsData.StateFlags, GLOBAL_STATE_DELAYED_CLOSE_OVER_LIMIT);
    } else if (HasFlag(GLOBAL_STATE_DELAYED_CLOSE_OVER_LIMIT) && FsData.DelayedCloseCount < FsMaxDelayedCloseCount) {
        InterlockedAnd(&FsData.StateFlags, ~GLOBAL_STATE_DELAYED_CLOSE_OVER_LIMIT);
    }
}

VOID RetryLater() {
    LARGE_INTEGER due = {.QuadPart = RetryDelay};
    KeSetTimer(&FsData.DelayedCloseTimer, due, &FsData.DelayedCloseDpc);
}

PCLOSE_CONTEXT FirstOfVolume(PVCB Vcb) {
    if (Vcb == NULL || IsListEmpty(&Vcb->DelayedCloseList)) return NULL;
    return Unlink(CONTAINING_RECORD(Vcb->DelayedCloseList.Flink, CLOSE_CONTEXT, VcbLinks));
}

// The worker's next entry from the head of the global list, with its volume held; none
// when the list is empty (the worker ends) or the volume is busy (the timer brings the
// worker back, which stays active meanwhile).
PCLOSE_CONTEXT FirstOfAll(PVCB* HeldVcb) {
    if (IsListEmpty(&FsData.DelayedCloseList)) {
        InterlockedAnd(&FsData.StateFlags, ~GLOBAL_STATE_DELAYED_CLOSE_ACTIVE);
        return NULL;
    }
    PCLOSE_CONTEXT entry = CONTAINING_RECORD(FsData.DelayedCloseList.Flink, CLOSE_CONTEXT, GlobalLinks);
    if (entry->Vcb != *HeldVcb) {
        if (!ExAcquireResourceExclusiveLite(&entry->Vcb->Resource, FALSE)) {
            RetryLater();
            return NULL;
        }
        *HeldVcb = entry->Vcb;
    }
    return Unlink(entry);
}

// Failures of a delayed close are dropped: it has nobody to tell. FALSE when the close has
// to wait for a create that purges a cache section of the volume; the entry stays whole.
// A handle's own entry lives in its CCB, which the close frees: nothing of it is read after.
BOOLEAN CloseEntry(PCLOSE_CONTEXT Entry) {
    BOOLEAN pooled = Entry->Free;
    PCCB ccb = pooled ? NULL : CONTAINING_RECORD(Entry, CCB, CloseContext);
    PETHREAD thread = Entry->Thread;
    NTSTATUS status = STATUS_SUCCESS;
    try {
        status = FsCommonClose(Entry->Vcb, Entry->Fcb, ccb, (TYPE_OF_OPEN)Entry->TypeOfOpen, thread, TRUE, NULL);
    } catch (const NT_RAISED_STATUS&) {
    }
    if (status == STATUS_PENDING) return FALSE;
    if (thread != NULL) ObDereferenceObject(thread);
    if (pooled) ExFreePoolWithTag(Entry, VEXO_POOL_TAG);
    return TRUE;
}

}  // namespace

VOID FsQueueDelayedClose(PCLOSE_CONTEXT CloseContext) {
    ExAcquireFastMutex(&FsDelayedCloseMutex);
    InsertTailList(&FsData.DelayedCloseList, &CloseContext->GlobalLinks);
    InsertTailList(&CloseContext->Vcb->DelayedCloseList, &CloseContext->VcbLinks);
    FsData.DelayedCloseCount++;
    BOOLEAN start = !HasFlag(GLOBAL_STATE_DELAYED_CLOSE_ACTIVE);
    if (start) InterlockedOr(&FsData.StateFlags, GLOBAL_STATE_DELAYED_CLOSE_ACTIVE);
    ExReleaseFastMutex(&FsDelayedCloseMutex);
    if (start) IoQueueWorkItem(FsData.DelayedCloseWorkItem, DelayedCloseWorkItem, DelayedWorkQueue, NULL);
}

PCLOSE_CONTEXT FsTakeDelayedClose(PVCB Vcb, PVCB* HeldVcb) {
    ExAcquireFastMutex(&FsDelayedCloseMutex);
    BOOLEAN worker = Vcb == NULL;
    if (worker && *HeldVcb != NULL) UpdateOverLimit();
    PVCB first = worker && HasFlag(GLOBAL_STATE_DELAYED_CLOSE_OVER_LIMIT) ? *HeldVcb : Vcb;
    PCLOSE_CONTEXT entry = FirstOfVolume(first);
    if (entry == NULL && worker) entry = FirstOfAll(HeldVcb);
    ExReleaseFastMutex(&FsDelayedCloseMutex);
    return entry;
}

VOID FsFspClose(PVCB Vcb) {
    BOOLEAN worker = Vcb == NULL;
    if (worker) IoSetTopLevelIrp((PIRP)FSRTL_FSP_TOP_LEVEL_IRP);
    PVCB held = NULL;
    for (;;) {
        PVCB previous = held;
        PCLOSE_CONTEXT entry = FsTakeDelayedClose(Vcb, worker ? &held : NULL);
        if (entry == NULL) break;
        if (worker) {
            if (previous != NULL && previous != held) ExReleaseResourceLite(&previous->Resource);
            // The close may delete a volume whose last open it is; at shutdown nothing is
            // held between entries.
            if (HasFlag(GLOBAL_STATE_SHUTDOWN) || held->OpenFileCount <= 1) {
                ExReleaseResourceLite(&held->Resource);
                held = NULL;
            }
        }
        // A close that must wait for a create goes back to the queue, and the worker comes
        // back for it later rather than take it again at once.
        if (!CloseEntry(entry)) {
            FsQueueDelayedClose(entry);
            if (worker) RetryLater();
            break;
        }
    }
    if (held != NULL) ExReleaseResourceLite(&held->Resource);
    if (worker) IoSetTopLevelIrp(NULL);
}

VOID DelayedCloseWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    KeEnterCriticalRegion();
    FsFspClose(NULL);
    KeLeaveCriticalRegion();
}

NTSTATUS PreallocateCloseContext() {
    PCLOSE_CONTEXT context =
        (PCLOSE_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(CLOSE_CONTEXT), VEXO_POOL_TAG);
    if (context == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(context, sizeof(*context));
    KIRQL irql;
    KeAcquireSpinLock(&FsData.CloseContextSpinLock, &irql);
    PushEntryList(&FsCloseContextList, &context->StackLinks);
    KeReleaseSpinLock(&FsData.CloseContextSpinLock, irql);
    return STATUS_SUCCESS;
}

PCLOSE_CONTEXT TakeCloseContext() {
    KIRQL irql;
    KeAcquireSpinLock(&FsData.CloseContextSpinLock, &irql);
    PSINGLE_LIST_ENTRY entry = PopEntryList(&FsCloseContextList);
    KeReleaseSpinLock(&FsData.CloseContextSpinLock, irql);
    if (entry == NULL) return NULL;
    PCLOSE_CONTEXT context = CONTAINING_RECORD(entry, CLOSE_CONTEXT, StackLinks);
    context->Free = TRUE;
    return context;
}
