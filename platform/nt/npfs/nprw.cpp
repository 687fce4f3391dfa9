// Reads and writes of a pipe's two queues in byte mode. A read takes what is queued, up to its
// length, or waits for the next write; with nothing queued and the writing end closed it ends
// with STATUS_PIPE_BROKEN. A write first fills the reads that wait, then queues the rest: it
// completes at once while the queue stays within its quota, else it waits until reads bring
// it within. A write to an end that closed ends with STATUS_PIPE_CLOSING. A waiting request
// ends once: by the other end's read or write, its cancellation or a cleanup, whichever takes
// it off its queue first under the lock.
#include "npfsp.h"

namespace {

BOOLEAN NpfsEndClosed(NPFS_PIPE* Pipe, NPFS_END End) {
    return End == NpfsServer ? Pipe->ServerClosed : Pipe->ClientClosed;
}

NPFS_END NpfsOtherEnd(NPFS_END End) { return End == NpfsServer ? NpfsClient : NpfsServer; }

ULONG NpfsRequestLength(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    return stack->MajorFunction == IRP_MJ_READ ? stack->Parameters.Read.Length : stack->Parameters.Write.Length;
}

// Lock held: whoever clears the cancel routine completes the IRP; FALSE when its cancel
// routine runs already and will.
BOOLEAN NpfsTakeIrp(PIRP Irp, PLIST_ENTRY Taken) {
    if (!IoSetCancelRoutine(Irp, NULL)) return FALSE;
    InsertTailList(Taken, &Irp->Tail.Overlay.ListEntry);
    return TRUE;
}

VOID NpfsCompleteTaken(PLIST_ENTRY Taken, NTSTATUS Status) {
    while (!IsListEmpty(Taken)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(Taken), IRP, Tail.Overlay.ListEntry);
        FsRtlpCompleteRequest(irp, Status, NT_SUCCESS(Status) ? irp->IoStatus.Information : 0);
    }
}

// Lock held: the waiting writes that the queue now holds within its quota are done.
VOID NpfsReleaseWrites(NPFS_QUEUE* Queue, PLIST_ENTRY Done) {
    ULONG ahead = 0;
    for (PLIST_ENTRY entry = Queue->Data.Flink; entry != &Queue->Data; entry = entry->Flink) {
        NPFS_DATA* data = CONTAINING_RECORD(entry, NPFS_DATA, Links);
        ahead += data->Length - data->Offset;
        if (ahead > Queue->Quota) return;
        if (!data->Irp) continue;
        data->Irp->IoStatus.Information = NpfsRequestLength(data->Irp);
        if (NpfsTakeIrp(data->Irp, Done)) data->Irp = NULL;
    }
}

// Lock held: up to Length queued bytes into Buffer; the data read off is freed, unless the
// write it belongs to is being cancelled: its cancel routine frees it.
ULONG NpfsTakeBytes(NPFS_QUEUE* Queue, PUCHAR Buffer, ULONG Length, PLIST_ENTRY Done) {
    ULONG copied = 0;
    PLIST_ENTRY entry = Queue->Data.Flink;
    while (copied < Length && entry != &Queue->Data) {
        NPFS_DATA* data = CONTAINING_RECORD(entry, NPFS_DATA, Links);
        entry = entry->Flink;
        ULONG left = data->Length - data->Offset;
        ULONG count = Length - copied < left ? Length - copied : left;
        RtlCopyMemory(Buffer + copied, data->Data + data->Offset, count);
        copied += count;
        data->Offset += count;
        if (data->Offset < data->Length) break;
        // Read whole: a write still waiting for it is done too.
        if (data->Irp) {
            data->Irp->IoStatus.Information = NpfsRequestLength(data->Irp);
            if (!NpfsTakeIrp(data->Irp, Done)) continue;
        }
        RemoveEntryList(&data->Links);
        ExFreePoolWithTag(data, NPFS_TAG);
    }
    Queue->BytesQueued -= copied;
    NpfsReleaseWrites(Queue, Done);
    return copied;
}

// The data of a waiting write: a cancelled or broken write leaves what was read of it, the
// rest goes.
VOID NpfsDropUnread(NPFS_QUEUE* Queue, NPFS_DATA* Data) {
    Queue->BytesQueued -= Data->Length - Data->Offset;
    RemoveEntryList(&Data->Links);
    ExFreePoolWithTag(Data, NPFS_TAG);
}

NPFS_DATA* NpfsFindWrite(NPFS_QUEUE* Queue, PIRP Irp) {
    for (PLIST_ENTRY entry = Queue->Data.Flink; entry != &Queue->Data; entry = entry->Flink) {
        NPFS_DATA* data = CONTAINING_RECORD(entry, NPFS_DATA, Links);
        if (data->Irp == Irp) return data;
    }
    return NULL;
}

BOOLEAN NpfsIsQueuedRead(NPFS_QUEUE* Queue, PIRP Irp) {
    for (PLIST_ENTRY entry = Queue->Reads.Flink; entry != &Queue->Reads; entry = entry->Flink) {
        if (entry == &Irp->Tail.Overlay.ListEntry) return TRUE;
    }
    return FALSE;
}

// The cancelled request is off its queue, whichever it waited on; a write's bytes already
// read count as written.
VOID NpfsCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    NPFS_END end;
    NPFS_PIPE* pipe = NpfsPipeOf(IoGetCurrentIrpStackLocation(Irp)->FileObject, &end);
    ULONG_PTR written = 0;
    KIRQL irql;
    KeAcquireSpinLock(&NpfsLock, &irql);
    NPFS_QUEUE* reads = NpfsReadQueue(pipe, end);
    NPFS_QUEUE* writes = NpfsWriteQueue(pipe, end);
    if (NpfsIsQueuedRead(reads, Irp)) {
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    } else if (NPFS_DATA* data = NpfsFindWrite(writes, Irp)) {
        written = NpfsRequestLength(Irp) - (data->Length - data->Offset);
        NpfsDropUnread(writes, data);
    }
    KeReleaseSpinLock(&NpfsLock, irql);
    FsRtlpCompleteRequest(Irp, STATUS_CANCELLED, written);  // the routine's call made the IRP its own
}

// Lock held: the request waits, cancellable; FALSE when it was cancelled already.
BOOLEAN NpfsPend(PIRP Irp) {
    IoSetCancelRoutine(Irp, NpfsCancel);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL)) return FALSE;
    IoMarkIrpPending(Irp);
    return TRUE;
}

}  // namespace

VOID NpfsInitializeQueue(NPFS_QUEUE* Queue, ULONG Quota) {
    InitializeListHead(&Queue->Data);
    InitializeListHead(&Queue->Reads);
    Queue->BytesQueued = 0;
    Queue->Quota = Quota;
}

VOID NpfsFreeQueue(NPFS_QUEUE* Queue) {
    while (!IsListEmpty(&Queue->Data)) NpfsDropUnread(Queue, CONTAINING_RECORD(Queue->Data.Flink, NPFS_DATA, Links));
}

VOID NpfsBreakEnd(NPFS_PIPE* Pipe, NPFS_END End, PLIST_ENTRY Ended) {
    if (End == NpfsServer) Pipe->ServerClosed = TRUE;
    else Pipe->ClientClosed = TRUE;
    NPFS_QUEUE* written = NpfsWriteQueue(Pipe, End);
    NPFS_QUEUE* read = NpfsReadQueue(Pipe, End);
    // Reads of the other end wait for this end's writes, which no longer come; this end's own
    // reads wait on the other queue.
    for (NPFS_QUEUE* queue : {written, read}) {
        while (!IsListEmpty(&queue->Reads)) {
            PIRP irp = CONTAINING_RECORD(RemoveHeadList(&queue->Reads), IRP, Tail.Overlay.ListEntry);
            InitializeListHead(&irp->Tail.Overlay.ListEntry);
            NpfsTakeIrp(irp, Ended);
        }
    }
    // What this end would have read goes, with the writes that wait for it.
    for (PLIST_ENTRY entry = read->Data.Flink; entry != &read->Data;) {
        NPFS_DATA* data = CONTAINING_RECORD(entry, NPFS_DATA, Links);
        entry = entry->Flink;
        if (data->Irp && !NpfsTakeIrp(data->Irp, Ended)) continue;  // its cancel routine takes it
        NpfsDropUnread(read, data);
    }
    // This end's own waiting writes fail; what they queued and was not read goes with them.
    for (PLIST_ENTRY entry = written->Data.Flink; entry != &written->Data;) {
        NPFS_DATA* data = CONTAINING_RECORD(entry, NPFS_DATA, Links);
        entry = entry->Flink;
        if (data->Irp && NpfsTakeIrp(data->Irp, Ended)) NpfsDropUnread(written, data);
    }
}

NTSTATUS NpfsRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NPFS_END end;
    NPFS_PIPE* pipe = NpfsPipeOf(IoGetCurrentIrpStackLocation(Irp)->FileObject, &end);
    if (!pipe) return FsRtlpCompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    ULONG length = NpfsRequestLength(Irp);
    if (!length) return FsRtlpCompleteRequest(Irp, STATUS_SUCCESS, 0);
    LIST_ENTRY done;
    InitializeListHead(&done);
    NTSTATUS status = STATUS_PENDING;
    ULONG copied = 0;
    KIRQL irql;
    KeAcquireSpinLock(&NpfsLock, &irql);
    NPFS_QUEUE* queue = NpfsReadQueue(pipe, end);
    if (end == NpfsServer && !pipe->ClientConnected) {
        status = STATUS_PIPE_LISTENING;
    } else if (queue->BytesQueued) {
        copied = NpfsTakeBytes(queue, (PUCHAR)Irp->AssociatedIrp.SystemBuffer, length, &done);
        status = STATUS_SUCCESS;
    } else if (NpfsEndClosed(pipe, NpfsOtherEnd(end)) || NpfsEndClosed(pipe, end)) {
        status = STATUS_PIPE_BROKEN;
    } else if (NpfsPend(Irp)) {
        InsertTailList(&queue->Reads, &Irp->Tail.Overlay.ListEntry);
    } else {
        status = STATUS_CANCELLED;
    }
    KeReleaseSpinLock(&NpfsLock, irql);
    NpfsCompleteTaken(&done, STATUS_SUCCESS);
    if (status == STATUS_PENDING) return STATUS_PENDING;
    return FsRtlpCompleteRequest(Irp, status, copied);
}

namespace {

// Lock held: the waiting reads take what they can of the write, oldest first.
ULONG NpfsFillReads(NPFS_QUEUE* Queue, const UCHAR* Data, ULONG Length, PLIST_ENTRY Filled) {
    ULONG given = 0;
    while (given < Length && !IsListEmpty(&Queue->Reads)) {
        PIRP read = CONTAINING_RECORD(RemoveHeadList(&Queue->Reads), IRP, Tail.Overlay.ListEntry);
        InitializeListHead(&read->Tail.Overlay.ListEntry);
        if (!NpfsTakeIrp(read, Filled)) continue;  // its cancel routine completes it
        ULONG room = NpfsRequestLength(read);
        ULONG count = Length - given < room ? Length - given : room;
        RtlCopyMemory(read->AssociatedIrp.SystemBuffer, Data + given, count);
        read->IoStatus.Information = count;
        given += count;
    }
    return given;
}

NPFS_DATA* NpfsAllocateData(PIRP Irp, ULONG Length) {
    auto data = (NPFS_DATA*)ExAllocatePoolWithTag(NonPagedPool, FIELD_OFFSET(NPFS_DATA, Data) + Length, NPFS_TAG);
    if (!data) return NULL;
    RtlZeroMemory(data, FIELD_OFFSET(NPFS_DATA, Data));
    RtlCopyMemory(data->Data, Irp->AssociatedIrp.SystemBuffer, Length);
    data->Length = Length;
    return data;
}

}  // namespace

NTSTATUS NpfsWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NPFS_END end;
    NPFS_PIPE* pipe = NpfsPipeOf(IoGetCurrentIrpStackLocation(Irp)->FileObject, &end);
    if (!pipe) return FsRtlpCompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    ULONG length = NpfsRequestLength(Irp);
    if (!length) return FsRtlpCompleteRequest(Irp, STATUS_SUCCESS, 0);
    // The record is made before the lock: the reads may leave it unused.
    NPFS_DATA* data = NpfsAllocateData(Irp, length);
    if (!data) return FsRtlpCompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    LIST_ENTRY filled;
    InitializeListHead(&filled);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&NpfsLock, &irql);
    NPFS_QUEUE* queue = NpfsWriteQueue(pipe, end);
    if (end == NpfsServer && !pipe->ClientConnected) {
        status = STATUS_PIPE_LISTENING;
    } else if (NpfsEndClosed(pipe, NpfsOtherEnd(end)) || NpfsEndClosed(pipe, end)) {
        status = STATUS_PIPE_CLOSING;
    } else {
        data->Offset = NpfsFillReads(queue, data->Data, length, &filled);
    }
    BOOLEAN queued = NT_SUCCESS(status) && data->Offset < length;
    if (queued) {
        BOOLEAN fits = queue->BytesQueued + (length - data->Offset) <= queue->Quota;
        if (!fits && !NpfsPend(Irp)) {
            status = STATUS_CANCELLED;
            queued = FALSE;
        } else {
            // What the reads took counts as read of the record, so a cancel knows it was written.
            data->Irp = fits ? NULL : Irp;
            InsertTailList(&queue->Data, &data->Links);
            queue->BytesQueued += length - data->Offset;
            if (!fits) status = STATUS_PENDING;
        }
    }
    KeReleaseSpinLock(&NpfsLock, irql);
    if (!queued) ExFreePoolWithTag(data, NPFS_TAG);
    NpfsCompleteTaken(&filled, STATUS_SUCCESS);
    if (status == STATUS_PENDING) return STATUS_PENDING;
    return FsRtlpCompleteRequest(Irp, status, NT_SUCCESS(status) ? length : 0);
}
