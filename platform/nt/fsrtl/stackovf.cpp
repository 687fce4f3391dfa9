// The stack-overflow thread: file systems that find little kernel stack left hand their
// work to it and wait, so that the work runs on a fresh stack. One System thread serves
// the queue in order; it runs each routine as a file system's own worker, with the
// top-level IRP marking it as such.
#include <ntos.h>

#include "../ps/psp.h"

namespace {

constexpr ULONG FsRtlpStackOverflowTag = TORV_POOL_TAG('F', 's', 'S', 'o');

struct FSRTLP_STACK_OVERFLOW_ITEM {
    LIST_ENTRY Links;
    PFSRTL_STACK_OVERFLOW_ROUTINE Routine;
    PVOID Context;
    PKEVENT Event;
};

KSPIN_LOCK FsRtlpQueueLock;
LIST_ENTRY FsRtlpQueue;
KSEMAPHORE FsRtlpPending;  // one count per item, and one for the stop
PETHREAD FsRtlpThread;

// Takes items until it finds the queue empty after a wake: that wake was the stop.
VOID FsRtlpStackOverflowWorker(PVOID Context) {
    for (;;) {
        KeWaitForSingleObject(&FsRtlpPending, Executive, KernelMode, FALSE, NULL);
        PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&FsRtlpQueue, &FsRtlpQueueLock);
        if (!entry) return;
        FSRTLP_STACK_OVERFLOW_ITEM* item = CONTAINING_RECORD(entry, FSRTLP_STACK_OVERFLOW_ITEM, Links);
        PFSRTL_STACK_OVERFLOW_ROUTINE routine = item->Routine;
        PVOID context = item->Context;
        PKEVENT event = item->Event;
        ExFreePoolWithTag(item, FsRtlpStackOverflowTag);
        IoSetTopLevelIrp((PIRP)FSRTL_FSP_TOP_LEVEL_IRP);
        routine(context, event);
        IoSetTopLevelIrp(NULL);
    }
}

}  // namespace

VOID FsRtlPostStackOverflow(PVOID Context, PKEVENT Event, PFSRTL_STACK_OVERFLOW_ROUTINE StackOverflowRoutine) {
    // Windows keeps a reserved item so that this never fails; the kernel's own pool stands
    // for it here.
    auto* item = (FSRTLP_STACK_OVERFLOW_ITEM*)ExpAllocatePool(NonPagedPoolNx, sizeof(FSRTLP_STACK_OVERFLOW_ITEM),
                                                              FsRtlpStackOverflowTag);
    if (!item) PlatVerifierFail("no memory to post a stack overflow");
    item->Routine = StackOverflowRoutine;
    item->Context = Context;
    item->Event = Event;
    ExInterlockedInsertTailList(&FsRtlpQueue, &item->Links, &FsRtlpQueueLock);
    KeReleaseSemaphore(&FsRtlpPending, 0, 1, FALSE);
}

VOID FsRtlpStartStackOverflowThread() {
    KeInitializeSpinLock(&FsRtlpQueueLock);
    InitializeListHead(&FsRtlpQueue);
    KeInitializeSemaphore(&FsRtlpPending, 0, MAXLONG);
    NTSTATUS status = PspCreateKernelThread(FsRtlpStackOverflowWorker, NULL, &FsRtlpThread);
    if (!NT_SUCCESS(status)) PlatVerifierFail("the stack-overflow thread could not be started (0x%08X)", status);
}

VOID FsRtlpStopStackOverflowThread() {
    KeReleaseSemaphore(&FsRtlpPending, 0, 1, FALSE);
    KeWaitForSingleObject(FsRtlpThread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(FsRtlpThread);
    FsRtlpThread = NULL;
}

PETHREAD FsRtlpStackOverflowThread() { return FsRtlpThread; }
