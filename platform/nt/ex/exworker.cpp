// System worker queues: critical and delayed items, each queue served by its own System
// threads. Shutdown lets the workers drain their queue before they end.
#include "ntos.h"
#include "../ps/psp.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

constexpr ULONG ExpWorkersPerQueue = 3;
constexpr auto ExpDrainLimit = std::chrono::seconds(30);

struct EXP_WORK_QUEUE {
    KSPIN_LOCK Lock;
    LIST_ENTRY Items;
    KSEMAPHORE Pending;  // one count per item, and one per worker told to stop
    PETHREAD Workers[ExpWorkersPerQueue];
};

EXP_WORK_QUEUE ExpQueues[2];  // CriticalWorkQueue, DelayedWorkQueue

// Items queued or running in either queue, for the shutdown's drain.
std::mutex ExpOutstandingLock;
std::condition_variable ExpIdle;
ULONG ExpOutstanding;

VOID ExpItemDone() {
    std::lock_guard<std::mutex> guard(ExpOutstandingLock);
    if (--ExpOutstanding == 0) ExpIdle.notify_all();
}

VOID ExpRunItem(PWORK_QUEUE_ITEM Item) {
    PWORKER_THREAD_ROUTINE routine = Item->WorkerRoutine;
    routine(Item->Parameter);  // the item may be freed by its routine
    ExpItemDone();
    PKTHREAD thread = KeGetCurrentThread();
    if (thread->Irql != PASSIVE_LEVEL) PlatVerifierFail("work item %p returned at IRQL %u", (void*)routine, thread->Irql);
    if (thread->KernelApcDisable || thread->SpecialApcDisable) {
        PlatVerifierFail("work item %p returned inside a critical or guarded region", (void*)routine);
    }
}

// Takes items until it finds the queue empty after a wake: that wake was a stop.
VOID ExpWorkerThread(PVOID Context) {
    EXP_WORK_QUEUE* queue = (EXP_WORK_QUEUE*)Context;
    for (;;) {
        KeWaitForSingleObject(&queue->Pending, Executive, KernelMode, FALSE, NULL);
        PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&queue->Items, &queue->Lock);
        if (!entry) return;
        ExpRunItem(CONTAINING_RECORD(entry, WORK_QUEUE_ITEM, List));
    }
}

}  // namespace

VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
    KiCheckIrqlAtMost(DISPATCH_LEVEL, "ExQueueWorkItem");
    EXP_WORK_QUEUE* queue = &ExpQueues[QueueType == DelayedWorkQueue ? 1 : 0];
    {
        std::lock_guard<std::mutex> guard(ExpOutstandingLock);
        ExpOutstanding++;
    }
    ExInterlockedInsertTailList(&queue->Items, &WorkItem->List, &queue->Lock);
    KeReleaseSemaphore(&queue->Pending, 0, 1, FALSE);
}

VOID ExpWaitForIdleWorkers() {
    std::unique_lock<std::mutex> guard(ExpOutstandingLock);
    if (!ExpIdle.wait_for(guard, ExpDrainLimit, [] { return ExpOutstanding == 0; })) {
        PlatVerifierFail("%u work items still queued or running 30 s into shutdown", ExpOutstanding);
    }
}

VOID ExpStartWorkerThreads() {
    ExpOutstanding = 0;
    for (EXP_WORK_QUEUE& queue : ExpQueues) {
        KeInitializeSpinLock(&queue.Lock);
        InitializeListHead(&queue.Items);
        KeInitializeSemaphore(&queue.Pending, 0, MAXLONG);
        for (PETHREAD& worker : queue.Workers) {
            NTSTATUS status = PspCreateKernelThread(ExpWorkerThread, &queue, &worker);
            if (!NT_SUCCESS(status)) PlatVerifierFail("no worker thread could be started (0x%08X)", status);
        }
    }
}

VOID ExpStopWorkerThreads() {
    for (EXP_WORK_QUEUE& queue : ExpQueues) {
        KeReleaseSemaphore(&queue.Pending, 0, ExpWorkersPerQueue, FALSE);
        for (PETHREAD& worker : queue.Workers) {
            KeWaitForSingleObject(worker, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(worker);
            worker = NULL;
        }
    }
}
