// System worker queues: critical and delayed items, each queue served by its own System
// threads. Shutdown lets the workers drain their queue before they end. A test may hold a
// queue: its workers take no new item until it is let go.
#include "ntos.h"
#include "../ps/psp.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace {

constexpr ULONG ExpWorkersPerQueue = 3;
constexpr auto ExpDrainLimit = std::chrono::seconds(30);

// Items go in and out under ExpLock, numbered in their order, so a release can tell when
// every item queued before it has run.
struct EXP_WORK_QUEUE {
    LIST_ENTRY Items;
    KSEMAPHORE Pending;  // one count per item, and one per worker told to stop
    KEVENT Running;      // signalled unless a test holds the queue
    PETHREAD Workers[ExpWorkersPerQueue];
    ULONGLONG Queued;                  // items ever queued
    ULONGLONG Taken;                   // items ever taken by a worker
    std::set<ULONGLONG> RunningItems;  // the numbers of those taken and not yet done
};

EXP_WORK_QUEUE ExpQueues[2];  // CriticalWorkQueue, DelayedWorkQueue

EXP_WORK_QUEUE* ExpQueueOf(WORK_QUEUE_TYPE QueueType) { return &ExpQueues[QueueType == DelayedWorkQueue ? 1 : 0]; }

// Also counts the items queued or running in either queue, for the shutdown's drain.
std::mutex ExpLock;
std::condition_variable ExpItemEnded;
ULONG ExpOutstanding;

VOID ExpItemDone(EXP_WORK_QUEUE* Queue, ULONGLONG Number) {
    std::lock_guard<std::mutex> guard(ExpLock);
    Queue->RunningItems.erase(Number);
    ExpOutstanding--;
    ExpItemEnded.notify_all();
}

VOID ExpRunItem(EXP_WORK_QUEUE* Queue, PWORK_QUEUE_ITEM Item, ULONGLONG Number) {
    PWORKER_THREAD_ROUTINE routine = Item->WorkerRoutine;
    routine(Item->Parameter);  // the item may be freed by its routine
    ExpItemDone(Queue, Number);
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
        KeWaitForSingleObject(&queue->Running, Executive, KernelMode, FALSE, NULL);
        std::unique_lock<std::mutex> guard(ExpLock);
        if (IsListEmpty(&queue->Items)) return;
        PLIST_ENTRY entry = RemoveHeadList(&queue->Items);
        ULONGLONG number = queue->Taken++;
        queue->RunningItems.insert(number);
        guard.unlock();
        ExpRunItem(queue, CONTAINING_RECORD(entry, WORK_QUEUE_ITEM, List), number);
    }
}

}  // namespace

VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
    KiCheckIrqlAtMost(DISPATCH_LEVEL, "ExQueueWorkItem");
    EXP_WORK_QUEUE* queue = ExpQueueOf(QueueType);
    {
        std::lock_guard<std::mutex> guard(ExpLock);
        ExpOutstanding++;
        queue->Queued++;
        InsertTailList(&queue->Items, &WorkItem->List);
    }
    KeReleaseSemaphore(&queue->Pending, 0, 1, FALSE);
}

VOID ExpWaitForIdleWorkers() {
    for (EXP_WORK_QUEUE& queue : ExpQueues) KeSetEvent(&queue.Running, IO_NO_INCREMENT, FALSE);
    std::unique_lock<std::mutex> guard(ExpLock);
    if (!ExpItemEnded.wait_for(guard, ExpDrainLimit, [] { return ExpOutstanding == 0; })) {
        PlatVerifierFail("%u work items still queued or running 30 s into shutdown", ExpOutstanding);
    }
}

VOID ExpStartWorkerThreads() {
    ExpOutstanding = 0;
    for (EXP_WORK_QUEUE& queue : ExpQueues) {
        InitializeListHead(&queue.Items);
        queue.Queued = queue.Taken = 0;
        queue.RunningItems.clear();
        KeInitializeSemaphore(&queue.Pending, 0, MAXLONG);
        KeInitializeEvent(&queue.Running, NotificationEvent, TRUE);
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

VOID PlatHoldWorkQueue(WORK_QUEUE_TYPE QueueType) { KeClearEvent(&ExpQueueOf(QueueType)->Running); }

// Returns once every item queued before the release has run.
VOID PlatReleaseWorkQueue(WORK_QUEUE_TYPE QueueType) {
    EXP_WORK_QUEUE* queue = ExpQueueOf(QueueType);
    KeSetEvent(&queue->Running, IO_NO_INCREMENT, FALSE);
    std::unique_lock<std::mutex> guard(ExpLock);
    ULONGLONG queued = queue->Queued;
    ExpItemEnded.wait(guard, [&] {
        return queue->Taken >= queued && (queue->RunningItems.empty() || *queue->RunningItems.begin() >= queued);
    });
}
