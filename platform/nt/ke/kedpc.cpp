// DPCs: one queue served by the machine's DPC thread, a System thread that runs each DPC
// at DISPATCH_LEVEL without any kernel lock held.
#include "ki.h"
#include "../ps/psp.h"

namespace {

constexpr UCHAR KiDpcObject = 0x13;
constexpr ULONG KiPhase1InitializationFailed = 0x00000032;

// Guards the queue, KiDpcStopping and the DpcData of each DPC. It is not held while a routine
// runs, so routines may queue and remove DPCs themselves.
std::mutex KiDpcLock;
std::condition_variable KiDpcCondition;
LIST_ENTRY KiDpcQueue = {&KiDpcQueue, &KiDpcQueue};
BOOLEAN KiDpcStopping = FALSE;
PETHREAD KiDpcThread = NULL;

VOID KiRunDpc(PKDPC Dpc, PKDEFERRED_ROUTINE Routine, PVOID Context, PVOID Argument1, PVOID Argument2) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Routine(Dpc, Context, Argument1, Argument2);
    KIRQL after = KeGetCurrentIrql();
    // The routine must give back the IRQL it was called at; the check comes before the lowering,
    // which would hide a mismatch.
    if (after != DISPATCH_LEVEL) PlatVerifierFail("DPC routine %p returned at IRQL %u", (void*)Routine, after);
    KeLowerIrql(old);
}

VOID KiDpcThreadRoutine(PVOID) {
    std::unique_lock<std::mutex> guard(KiDpcLock);
    for (;;) {
        KiDpcCondition.wait(guard, [] { return KiDpcStopping || !IsListEmpty(&KiDpcQueue); });
        // The queue is tested rather than the stop flag, so DPCs still queued at a stop are run
        // before the thread ends.
        if (IsListEmpty(&KiDpcQueue)) return;
        PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&KiDpcQueue), KDPC, DpcListEntry);
        dpc->DpcData = NULL;  // it may be queued again from its own routine
        // Copied under the lock: once it is dropped, a new KeInsertQueueDpc may overwrite the
        // arguments, and the routine may free the DPC.
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext, argument1 = dpc->SystemArgument1, argument2 = dpc->SystemArgument2;
        guard.unlock();
        KiRunDpc(dpc, routine, context, argument1, argument2);
        guard.lock();
    }
}

VOID KiSetFlushEvent(PKDPC Dpc, PVOID Context, PVOID, PVOID) { KeSetEvent((PKEVENT)Context, 0, FALSE); }

}  // namespace

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Dpc->Type = KiDpcObject;
    Dpc->Importance = 1;
    Dpc->Number = 0;
    InitializeListHead(&Dpc->DpcListEntry);
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = NULL;
    // NULL means not queued; KeInsertQueueDpc and KeRemoveQueueDpc go by this field alone.
    Dpc->DpcData = NULL;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    std::lock_guard<std::mutex> guard(KiDpcLock);
    // A DPC already queued keeps its place and its first arguments; the new ones are dropped.
    if (Dpc->DpcData) return FALSE;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    Dpc->DpcData = &KiDpcQueue;
    InsertTailList(&KiDpcQueue, &Dpc->DpcListEntry);
    KiDpcCondition.notify_one();
    return TRUE;
}

// FALSE also covers a DPC whose routine is running now, since the thread clears DpcData before the
// call; removal does not wait for it.
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    std::lock_guard<std::mutex> guard(KiDpcLock);
    if (!Dpc->DpcData) return FALSE;
    RemoveEntryList(&Dpc->DpcListEntry);
    Dpc->DpcData = NULL;
    return TRUE;
}

// The queue is first in, first out: once a DPC queued now has run, every DPC queued before
// it has run too, a DPC of a timer whose expiry was under way among them.
VOID KeFlushQueuedDpcs(void) {
    KiCheckIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    // This has to precede the marker, or a DPC queued by an expiring timer could land behind it
    // and be missed.
    KiWaitForExpiringTimers();
    KEVENT flushed;
    // The marker and its event can live on this stack because the wait below ends only after the
    // marker's routine has signalled. A DPC routine may not flush: it would block the very thread
    // that has to run the marker.
    KDPC marker;
    KeInitializeEvent(&flushed, NotificationEvent, FALSE);
    KeInitializeDpc(&marker, KiSetFlushEvent, &flushed);
    KeInsertQueueDpc(&marker, NULL, NULL);
    KeWaitForSingleObject(&flushed, Executive, KernelMode, FALSE, NULL);
}

VOID KiStartDpcThread() {
    {
        std::lock_guard<std::mutex> guard(KiDpcLock);
        InitializeListHead(&KiDpcQueue);
        KiDpcStopping = FALSE;
    }
    NTSTATUS status = PspCreateKernelThread(KiDpcThreadRoutine, NULL, &KiDpcThread);
    if (!NT_SUCCESS(status)) KeBugCheckEx(KiPhase1InitializationFailed, (ULONG_PTR)status, 0, 0, 0);
}

VOID KiStopDpcThread() {
    if (!KiDpcThread) return;
    {
        std::lock_guard<std::mutex> guard(KiDpcLock);
        // Set under the lock so that the thread cannot miss it between testing its condition and
        // going to sleep.
        KiDpcStopping = TRUE;
        KiDpcCondition.notify_one();
    }
    // The wait lasts until the remaining DPCs have run and the thread has ended; only then is its
    // reference dropped. Clearing the pointer makes a second stop do nothing.
    KeWaitForSingleObject(KiDpcThread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(KiDpcThread);
    KiDpcThread = NULL;
}
