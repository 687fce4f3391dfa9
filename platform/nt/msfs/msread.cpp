// Reads and writes of mailslots: a client's write is one message, held at the mailslot's cost
// within its quota and at its writer's beyond; the server's read takes the oldest whole
// message, or waits for one as long as the mailslot's read time-out says. A waiting read ends
// once: with a message, its time-out, its cancellation or its server's cleanup, whichever
// takes it off the mailslot first under the lock.
#include "msfsp.h"

namespace {

// A message the buffer cannot hold stays for a read that can.
NTSTATUS MsfsCopyMessage(PIRP Irp, MSFS_MESSAGE* Message, ULONG_PTR* Information) {
    ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
    if (length < Message->Length) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, Message->Data, Message->Length);
    *Information = Message->Length;
    return STATUS_SUCCESS;
}

MSFS_READ* MsfsFindRead(MSFS_MAILSLOT* Mailslot, PIRP Irp) {
    for (PLIST_ENTRY entry = Mailslot->Reads.Flink; entry != &Mailslot->Reads; entry = entry->Flink) {
        MSFS_READ* read = CONTAINING_RECORD(entry, MSFS_READ, Links);
        if (read->Irp == Irp) return read;
    }
    return NULL;
}

VOID MsfsCancelRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    auto mailslot = (MSFS_MAILSLOT*)IoGetCurrentIrpStackLocation(Irp)->FileObject->FsContext;
    KIRQL irql;
    KeAcquireSpinLock(&MsfsLock, &irql);
    MSFS_READ* read = MsfsFindRead(mailslot, Irp);
    if (read) MsfsTakeRead(read);
    KeReleaseSpinLock(&MsfsLock, irql);
    FsRtlpCompleteRequest(Irp, STATUS_CANCELLED, 0);  // the routine's call made the IRP its own
}

VOID MsfsReadTimedOut(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2) {
    auto read = (MSFS_READ*)Context;
    PIRP irp = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&MsfsLock, &irql);
    if (!read->Done) {
        RemoveEntryList(&read->Links);
        if (IoSetCancelRoutine(read->Irp, NULL)) irp = read->Irp;
    }
    KeReleaseSpinLock(&MsfsLock, irql);
    if (irp) FsRtlpCompleteRequest(irp, STATUS_IO_TIMEOUT, 0);
    ExFreePoolWithTag(read, MSFS_TAG);
}

// Lock held: the read waits, with its timer when its time-out is finite; FALSE when the IRP
// was cancelled already. A cancel routine running now finds the read once the lock is free.
BOOLEAN MsfsQueueRead(MSFS_MAILSLOT* Mailslot, MSFS_READ* Read, PIRP Irp) {
    Read->Irp = Irp;
    Read->Mailslot = Mailslot;
    IoSetCancelRoutine(Irp, MsfsCancelRead);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL)) return FALSE;
    IoMarkIrpPending(Irp);
    InsertTailList(&Mailslot->Reads, &Read->Links);
    Read->Timed = !Mailslot->WaitForever;
    if (Read->Timed) {
        KeInitializeTimer(&Read->Timer);
        KeInitializeDpc(&Read->Dpc, MsfsReadTimedOut, Read);
        KeSetTimer(&Read->Timer, Mailslot->ReadTimeout, &Read->Dpc);
    }
    return TRUE;
}

}  // namespace

// Whoever clears the cancel routine completes the IRP: a cancel routine already called does.
PIRP MsfsTakeRead(MSFS_READ* Read) {
    RemoveEntryList(&Read->Links);
    PIRP irp = IoSetCancelRoutine(Read->Irp, NULL) ? Read->Irp : NULL;
    if (Read->Timed && !KeCancelTimer(&Read->Timer)) {
        Read->Done = TRUE;  // the timer's routine is on its way and frees the record
    } else {
        ExFreePoolWithTag(Read, MSFS_TAG);
    }
    return irp;
}

VOID MsfsUnqueueMessage(MSFS_MAILSLOT* Mailslot, MSFS_MESSAGE* Message) {
    RemoveEntryList(&Message->Links);
    Mailslot->MessageCount--;
    Mailslot->QuotaUsed -= Message->InQuota;
}

VOID MsfsFreeMessage(MSFS_MESSAGE* Message) {
    if (Message->Charged) {
        PsReturnPoolQuota(Message->Charged, NonPagedPool, Message->ChargedBytes);
        ObDereferenceObject(Message->Charged);
    }
    ExFreePoolWithTag(Message, MSFS_TAG);
}

VOID MsfsFreeMessages(MSFS_MAILSLOT* Mailslot) {
    while (!IsListEmpty(&Mailslot->Messages)) {
        MSFS_MESSAGE* message = CONTAINING_RECORD(Mailslot->Messages.Flink, MSFS_MESSAGE, Links);
        MsfsUnqueueMessage(Mailslot, message);
        MsfsFreeMessage(message);
    }
}

NTSTATUS MsfsRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    MSFS_MAILSLOT* mailslot = MsfsMailslotOf(IoGetCurrentIrpStackLocation(Irp)->FileObject, MsfsServer);
    if (!mailslot) return FsRtlpCompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    auto read = (MSFS_READ*)ExAllocatePoolWithTag(NonPagedPool, sizeof(MSFS_READ), MSFS_TAG);
    if (!read) return FsRtlpCompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    RtlZeroMemory(read, sizeof(*read));
    MSFS_MESSAGE* message = NULL;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    KIRQL irql;
    KeAcquireSpinLock(&MsfsLock, &irql);
    if (!IsListEmpty(&mailslot->Messages)) {
        message = CONTAINING_RECORD(mailslot->Messages.Flink, MSFS_MESSAGE, Links);
        status = MsfsCopyMessage(Irp, message, &information);
        if (NT_SUCCESS(status)) {
            MsfsUnqueueMessage(mailslot, message);
        } else {
            message = NULL;
        }
    } else if (!mailslot->WaitForever && mailslot->ReadTimeout.QuadPart == 0) {
        status = STATUS_IO_TIMEOUT;
    } else if (!MsfsQueueRead(mailslot, read, Irp)) {
        status = STATUS_CANCELLED;
    }
    KeReleaseSpinLock(&MsfsLock, irql);
    if (status == STATUS_PENDING) return STATUS_PENDING;
    ExFreePoolWithTag(read, MSFS_TAG);
    if (message) MsfsFreeMessage(message);
    return FsRtlpCompleteRequest(Irp, status, information);
}

namespace {

// The mailslot's share of a new message, and the writer's charge for the rest; a writer
// beyond its own quota is refused.
NTSTATUS MsfsChargeMessage(MSFS_MAILSLOT* Mailslot, MSFS_MESSAGE* Message) {
    KIRQL irql;
    KeAcquireSpinLock(&MsfsLock, &irql);
    ULONG room = Mailslot->Quota > Mailslot->QuotaUsed ? Mailslot->Quota - Mailslot->QuotaUsed : 0;
    Message->InQuota = Message->Length < room ? Message->Length : room;
    Mailslot->QuotaUsed += Message->InQuota;
    KeReleaseSpinLock(&MsfsLock, irql);
    ULONG rest = Message->Length - Message->InQuota;
    if (!rest) return STATUS_SUCCESS;
    PEPROCESS writer = PsGetCurrentProcess();
    NTSTATUS status = PsChargeProcessPoolQuota(writer, NonPagedPool, rest);
    if (NT_SUCCESS(status)) {
        ObReferenceObject(writer);
        Message->Charged = writer;
        Message->ChargedBytes = rest;
        return status;
    }
    KeAcquireSpinLock(&MsfsLock, &irql);
    Mailslot->QuotaUsed -= Message->InQuota;
    KeReleaseSpinLock(&MsfsLock, irql);
    return status;
}

}  // namespace

// The oldest waiting read takes the message at once; a read too small for it ends with
// STATUS_BUFFER_TOO_SMALL and the message waits for the next.
NTSTATUS MsfsWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    MSFS_MAILSLOT* mailslot = MsfsMailslotOf(IoGetCurrentIrpStackLocation(Irp)->FileObject, MsfsClient);
    if (!mailslot) return FsRtlpCompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length;
    if (mailslot->MaximumMessageSize && length > mailslot->MaximumMessageSize) {
        return FsRtlpCompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    auto message = (MSFS_MESSAGE*)ExAllocatePoolWithTag(NonPagedPool, FIELD_OFFSET(MSFS_MESSAGE, Data) + length + 1,
                                                        MSFS_TAG);
    if (!message) return FsRtlpCompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    RtlZeroMemory(message, FIELD_OFFSET(MSFS_MESSAGE, Data));
    message->Length = length;
    RtlCopyMemory(message->Data, Irp->AssociatedIrp.SystemBuffer, length);
    NTSTATUS status = MsfsChargeMessage(mailslot, message);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(message, MSFS_TAG);
        return FsRtlpCompleteRequest(Irp, status, 0);
    }
    PIRP taker = NULL;
    NTSTATUS takerStatus = STATUS_SUCCESS;
    ULONG_PTR takerInformation = 0;
    KIRQL irql;
    KeAcquireSpinLock(&MsfsLock, &irql);
    BOOLEAN gone = mailslot->ServerGone;
    while (!gone && !taker && !IsListEmpty(&mailslot->Reads)) {
        taker = MsfsTakeRead(CONTAINING_RECORD(mailslot->Reads.Flink, MSFS_READ, Links));
    }
    if (taker) takerStatus = MsfsCopyMessage(taker, message, &takerInformation);
    BOOLEAN delivered = taker && NT_SUCCESS(takerStatus);
    if (!gone && !delivered) {
        InsertTailList(&mailslot->Messages, &message->Links);
        mailslot->MessageCount++;
    } else {
        mailslot->QuotaUsed -= message->InQuota;
    }
    KeReleaseSpinLock(&MsfsLock, irql);
    if (gone || delivered) MsfsFreeMessage(message);
    if (taker) FsRtlpCompleteRequest(taker, takerStatus, takerInformation);
    return FsRtlpCompleteRequest(Irp, gone ? STATUS_FILE_CLOSED : STATUS_SUCCESS, gone ? 0 : length);
}
