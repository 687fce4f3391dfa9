// The generic worker: a system thread that serves its owner's queued records, then its
// queued IRPs, one at a time through the owner's callback. Queueing takes only the spin
// lock and sets the wake event, so it may be done at dispatch level.
#include "storlibp.h"

namespace {

// The next record, else the next IRP; FALSE when both queues are empty.
BOOLEAN TakeNext(PStorLibWorker Worker, PVOID* Item, ULONG* Kind) {
    KIRQL irql;
    KeAcquireSpinLock(&Worker->QueueLock, &irql);
    BOOLEAN found = TRUE;
    if (!IsListEmpty(&Worker->ItemQueue)) {
        *Item = RemoveHeadList(&Worker->ItemQueue);
        *Kind = STORLIB_WORKER_ITEM;
    } else if (!IsListEmpty(&Worker->RequestQueue)) {
        *Item = CONTAINING_RECORD(RemoveHeadList(&Worker->RequestQueue), IRP, Tail.Overlay.ListEntry);
        *Kind = STORLIB_WORKER_IRP;
    } else {
        found = FALSE;
    }
    KeReleaseSpinLock(&Worker->QueueLock, irql);
    return found;
}

VOID WorkerThread(PVOID Context) {
    PStorLibWorker worker = (PStorLibWorker)Context;
    for (;;) {
        KeWaitForSingleObject(&worker->WakeEvent, Executive, KernelMode, FALSE, NULL);
        // The owner empties its queues before it stops the worker.
        if (worker->Stop) PsTerminateSystemThread(STATUS_SUCCESS);
        PVOID item;
        ULONG kind;
        // The callback owns the record or IRP from here on.
        while (TakeNext(worker, &item, &kind)) worker->Callback(worker->Parameter, item, kind);
    }
}

}  // namespace

NTSTATUS WorkerStart(PSTORLIB_WORKER_CALLBACK Callback, PVOID Parameter, PStorLibWorker Worker) {
    RtlZeroMemory(Worker, sizeof(*Worker));
    Worker->NodeTypeCode = STORLIB_NTC_WORKER;
    Worker->NodeByteSize = sizeof(*Worker);
    Worker->Callback = Callback;
    Worker->Parameter = Parameter;
    KeInitializeSpinLock(&Worker->QueueLock);
    InitializeListHead(&Worker->ItemQueue);
    InitializeListHead(&Worker->RequestQueue);
    KeInitializeEvent(&Worker->WakeEvent, SynchronizationEvent, FALSE);

    return StartReferencedSystemThread(WorkerThread, Worker, &Worker->Thread);
}

NTSTATUS StartReferencedSystemThread(PKSTART_ROUTINE Routine, PVOID Context, PETHREAD* Thread) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE thread;
    NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, &attributes, NULL, NULL, Routine, Context);
    if (!NT_SUCCESS(status)) return status;
    // A kernel handle of a thread just created with all access always yields its object.
    ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, PsThreadType, KernelMode, (PVOID*)Thread, NULL);
    ZwClose(thread);
    return STATUS_SUCCESS;
}

VOID WorkerQueueFirst(PStorLibWorker Worker, PLIST_ENTRY Entry) {
    ExInterlockedInsertTailList(&Worker->ItemQueue, Entry, &Worker->QueueLock);
    KeSetEvent(&Worker->WakeEvent, IO_NO_INCREMENT, FALSE);
}

VOID WorkerQueueSecond(PStorLibWorker Worker, PIRP Irp) {
    ExInterlockedInsertTailList(&Worker->RequestQueue, &Irp->Tail.Overlay.ListEntry, &Worker->QueueLock);
    KeSetEvent(&Worker->WakeEvent, IO_NO_INCREMENT, FALSE);
}

VOID WorkerStop(PStorLibWorker Worker) {
    Worker->Stop = TRUE;
    KeSetEvent(&Worker->WakeEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(Worker->Thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(Worker->Thread);
    Worker->Thread = NULL;

    // The thread is gone: records left behind are the owner's to forget, but an IRP left
    // behind has a requester waiting for it.
    InitializeListHead(&Worker->ItemQueue);
    for (PLIST_ENTRY entry; (entry = ExInterlockedRemoveHeadList(&Worker->RequestQueue, &Worker->QueueLock)) != NULL;) {
        StorLibCompleteIrp(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry), STATUS_NO_SUCH_DEVICE, 0);
    }
}
