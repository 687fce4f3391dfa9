// A mailslot's information: its sizes, its waiting messages and its read time-out, queried
// and the time-out set on the server's handle. The new time-out lies in the caller's memory
// and is read under a probe.
#include "msfsp.h"

// Reports and changes a mailslot's settings through the server's handle; a client's handle gets
// STATUS_INVALID_PARAMETER. The query fills the system buffer under MsfsLock, so count, next size
// and time-out belong to one moment. The set routine captures the new time-out before taking that
// lock, and MsfsRead uses it for later reads.
NTSTATUS MsfsQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    MSFS_MAILSLOT* mailslot = MsfsMailslotOf(stack->FileObject, MsfsServer);
    if (!mailslot || stack->Parameters.QueryFile.FileInformationClass != FileMailslotQueryInformation) {
        return FsRtlpCompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    auto info = (PFILE_MAILSLOT_QUERY_INFORMATION)Irp->AssociatedIrp.SystemBuffer;
    KIRQL irql;
    KeAcquireSpinLock(&MsfsLock, &irql);
    info->MaximumMessageSize = mailslot->MaximumMessageSize;
    info->MailslotQuota = mailslot->Quota;
    info->MessagesAvailable = mailslot->MessageCount;
    // With "first" at the head this gives 5. An empty message gives 0, which differs from
    // MAILSLOT_NO_MESSAGE.
    info->NextMessageSize = IsListEmpty(&mailslot->Messages)
                                ? MAILSLOT_NO_MESSAGE
                                : CONTAINING_RECORD(mailslot->Messages.Flink, MSFS_MESSAGE, Links)->Length;
    // WaitForever decides first, since ReadTimeout means nothing while it is set.
    info->ReadTimeout.QuadPart = mailslot->WaitForever ? -1 : mailslot->ReadTimeout.QuadPart;
    KeReleaseSpinLock(&MsfsLock, irql);
    return FsRtlpCompleteRequest(Irp, STATUS_SUCCESS, sizeof(*info));
}

NTSTATUS MsfsSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    MSFS_MAILSLOT* mailslot = MsfsMailslotOf(stack->FileObject, MsfsServer);
    if (!mailslot || stack->Parameters.SetFile.FileInformationClass != FileMailslotSetInformation) {
        return FsRtlpCompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    // A NULL pointer asks to wait for ever.
    PLARGE_INTEGER given = ((PFILE_MAILSLOT_SET_INFORMATION)Irp->AssociatedIrp.SystemBuffer)->ReadTimeout;
    LARGE_INTEGER timeout = {};
    if (given) {
        // The value is copied once, before the spin lock, because touching the caller's memory may
        // fault. The check below then judges the copy, which the caller cannot change.
        NTSTATUS status = ExGuarded([&] {
            if (Irp->RequestorMode == UserMode) ProbeForRead(given, sizeof(LARGE_INTEGER), sizeof(ULONG));
            timeout = *given;
        });
        if (!NT_SUCCESS(status)) return FsRtlpCompleteRequest(Irp, status, 0);
        if (timeout.QuadPart > 0) return FsRtlpCompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    KIRQL irql;
    KeAcquireSpinLock(&MsfsLock, &irql);
    // Both fields change in one hold of the lock, so a read never pairs an old flag with a new
    // time. Reads already waiting keep the timer they started with.
    mailslot->WaitForever = given == NULL;
    mailslot->ReadTimeout = timeout;
    KeReleaseSpinLock(&MsfsLock, irql);
    return FsRtlpCompleteRequest(Irp, STATUS_SUCCESS, 0);
}
