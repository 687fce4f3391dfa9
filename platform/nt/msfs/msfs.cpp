// The mailslot file system: the device \Device\Mailslot (\GLOBAL??\MAILSLOT), the creation
// of a mailslot by its server (NtCreateMailslotFile) with its security, the opens of its
// clients checked against it, and the cleanup and close of both ends. A name is one
// mailslot's while its server's handle is open.
#include "msfsp.h"

// Mailslots are built, published in one name table, reference-counted and freed here.
// MsfsDriverEntry prepares the lock and the table, then hands the I/O manager the dispatch
// routines. A create puts a finished mailslot into the table with one reference, and an open finds
// it there and adds another. The server's cleanup unlinks it and ends its waiting reads, and each
// end's close then drops one reference. MsfsLock is shared with the read, write and information
// routines, and no IRP is completed while it is held.
KSPIN_LOCK MsfsLock;

namespace {

// The table holds no reference of its own: an entry stays valid because the server's cleanup
// unlinks it before the server's close drops its reference.
LIST_ENTRY MsfsMailslots;
constexpr WCHAR MsfsDeviceName[] = u"\\Device\\Mailslot";
constexpr WCHAR MsfsDosName[] = u"\\DosDevices\\MAILSLOT";

// Call with MsfsLock held; the result outlives the lock only if the caller takes a reference
// first. Case is ignored, so "ORDER" finds "order".
MSFS_MAILSLOT* MsfsFind(PCUNICODE_STRING Name) {
    for (PLIST_ENTRY entry = MsfsMailslots.Flink; entry != &MsfsMailslots; entry = entry->Flink) {
        MSFS_MAILSLOT* mailslot = CONTAINING_RECORD(entry, MSFS_MAILSLOT, Links);
        if (RtlEqualUnicodeString(&mailslot->Name, Name, TRUE)) return mailslot;
    }
    return NULL;
}

// Call without the lock, on a mailslot nobody else can reach: one never put into the table, or one
// whose last reference is gone. Security is still NULL when assigning it failed.
VOID MsfsFree(MSFS_MAILSLOT* Mailslot) {
    MsfsFreeMessages(Mailslot);
    if (Mailslot->Security) ExFreePoolWithTag(Mailslot->Security, MSFS_TAG);
    ExFreePoolWithTag(Mailslot->Name.Buffer, MSFS_TAG);
    ExFreePoolWithTag(Mailslot, MSFS_TAG);
}

// The last of the server's and the clients' references frees the mailslot.
VOID MsfsRelease(MSFS_MAILSLOT* Mailslot) {
    KIRQL irql;
    KeAcquireSpinLock(&MsfsLock, &irql);
    // The result is kept from inside the lock, as the count may not be read again after it:
    // another release could have freed the mailslot.
    BOOLEAN last = --Mailslot->References == 0;
    KeReleaseSpinLock(&MsfsLock, irql);
    if (last) MsfsFree(Mailslot);
}

// A positive time would be absolute and is refused. Negative is relative, so -20000000 waits two
// seconds; zero does not wait, and an unspecified time waits for ever.
NTSTATUS MsfsCheckTimeout(PMAILSLOT_CREATE_PARAMETERS Parameters) {
    return Parameters->TimeoutSpecified && Parameters->ReadTimeout.QuadPart > 0 ? STATUS_INVALID_PARAMETER
                                                                               : STATUS_SUCCESS;
}

MSFS_MAILSLOT* MsfsAllocate(PCUNICODE_STRING Name, PMAILSLOT_CREATE_PARAMETERS Parameters) {
    auto mailslot = (MSFS_MAILSLOT*)ExAllocatePoolWithTag(NonPagedPool, sizeof(MSFS_MAILSLOT), MSFS_TAG);
    if (!mailslot) return NULL;
    // Zeroing gives the start state: no quota used, no messages counted, server present, no
    // security yet.
    RtlZeroMemory(mailslot, sizeof(*mailslot));
    // The mailslot needs its own copy because clients can keep it alive after the server's file
    // object is gone. The copy has no terminator; Length alone bounds it.
    mailslot->Name.Buffer = (PWCH)ExAllocatePoolWithTag(NonPagedPool, Name->Length, MSFS_TAG);
    if (!mailslot->Name.Buffer) {
        ExFreePoolWithTag(mailslot, MSFS_TAG);
        return NULL;
    }
    RtlCopyMemory(mailslot->Name.Buffer, Name->Buffer, Name->Length);
    mailslot->Name.Length = mailslot->Name.MaximumLength = Name->Length;
    // This first reference is the server's, dropped in MsfsClose.
    mailslot->References = 1;
    mailslot->MaximumMessageSize = Parameters->MaximumMessageSize;
    mailslot->Quota = Parameters->MailslotQuota;
    mailslot->WaitForever = !Parameters->TimeoutSpecified;
    mailslot->ReadTimeout = Parameters->ReadTimeout;
    InitializeListHead(&mailslot->Messages);
    InitializeListHead(&mailslot->Reads);
    return mailslot;
}

NTSTATUS MsfsCreateMailslot(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT file = stack->FileObject;
    PMAILSLOT_CREATE_PARAMETERS parameters = stack->Parameters.CreateMailslot.Parameters;
    if (!file->FileName.Length || file->RelatedFileObject) return FsRtlpCompleteRequest(Irp, STATUS_OBJECT_NAME_INVALID, 0);
    NTSTATUS status = MsfsCheckTimeout(parameters);
    if (!NT_SUCCESS(status)) return FsRtlpCompleteRequest(Irp, status, 0);
    MSFS_MAILSLOT* mailslot = MsfsAllocate(&file->FileName, parameters);
    if (!mailslot) return FsRtlpCompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    // Security is set before the mailslot enters the table, so a client that finds it there has a
    // descriptor to be checked against.
    status = FsRtlpAssignCreatorSecurity(Irp, MSFS_TAG, &mailslot->Security);
    if (!NT_SUCCESS(status)) {
        MsfsFree(mailslot);
        return FsRtlpCompleteRequest(Irp, status, 0);
    }
    KIRQL irql;
    KeAcquireSpinLock(&MsfsLock, &irql);
    // Search and insertion share one hold of the lock; otherwise two servers creating "ends" and
    // "Ends" together could both find the name free.
    BOOLEAN taken = MsfsFind(&file->FileName) != NULL;
    if (!taken) InsertTailList(&MsfsMailslots, &mailslot->Links);
    KeReleaseSpinLock(&MsfsLock, irql);
    if (taken) {
        MsfsFree(mailslot);
        return FsRtlpCompleteRequest(Irp, STATUS_OBJECT_NAME_COLLISION, 0);
    }
    file->FsContext = mailslot;
    // The tag tells the two ends apart: MsfsMailslotOf gives the mailslot only to a routine that
    // asks for the matching end.
    file->FsContext2 = (PVOID)(ULONG_PTR)MsfsServer;
    file->Flags |= FO_MAILSLOT;
    return FsRtlpCompleteRequest(Irp, STATUS_SUCCESS, FILE_CREATED);
}

// A name opens the client end of the mailslot of that name; no name, the device itself.
NTSTATUS MsfsCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    // Opening the device sets no context, so its cleanup and close find no mailslot to act on.
    if (!file->FileName.Length && !file->RelatedFileObject) return FsRtlpCompleteRequest(Irp, STATUS_SUCCESS, FILE_OPENED);
    if (file->RelatedFileObject) return FsRtlpCompleteRequest(Irp, STATUS_OBJECT_NAME_INVALID, 0);
    KIRQL irql;
    KeAcquireSpinLock(&MsfsLock, &irql);
    MSFS_MAILSLOT* mailslot = MsfsFind(&file->FileName);
    // Counted under the same lock as the search, or the server could close and free the mailslot
    // before the access check below.
    if (mailslot) mailslot->References++;
    KeReleaseSpinLock(&MsfsLock, irql);
    if (!mailslot) return FsRtlpCompleteRequest(Irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);
    NTSTATUS status = FsRtlpCheckClientAccess(Irp, mailslot->Security);
    if (!NT_SUCCESS(status)) {
        // The server may have closed during the check, so this can be the last reference.
        MsfsRelease(mailslot);
        return FsRtlpCompleteRequest(Irp, status, 0);
    }
    file->FsContext = mailslot;
    file->FsContext2 = (PVOID)(ULONG_PTR)MsfsClient;
    file->Flags |= FO_MAILSLOT;
    return FsRtlpCompleteRequest(Irp, STATUS_SUCCESS, FILE_OPENED);
}

// The server's handle takes the name with it; the reads still waiting end.
NTSTATUS MsfsCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    MSFS_MAILSLOT* mailslot = MsfsMailslotOf(IoGetCurrentIrpStackLocation(Irp)->FileObject, MsfsServer);
    if (!mailslot) return FsRtlpCompleteRequest(Irp, STATUS_SUCCESS, 0);
    LIST_ENTRY ended;
    InitializeListHead(&ended);
    KIRQL irql;
    KeAcquireSpinLock(&MsfsLock, &irql);
    // Set in the same hold of the lock that empties Reads: a write that gets the lock later sees
    // it and fails with STATUS_FILE_CLOSED. Messages already waiting stay until the last reference
    // goes.
    mailslot->ServerGone = TRUE;
    RemoveEntryList(&mailslot->Links);
    InitializeListHead(&mailslot->Links);
    while (!IsListEmpty(&mailslot->Reads)) {
        // MsfsTakeRead unlinks the read even when it returns NULL, so the loop ends; a NULL read
        // is completed by its cancel routine.
        PIRP read = MsfsTakeRead(CONTAINING_RECORD(mailslot->Reads.Flink, MSFS_READ, Links));
        if (read) InsertTailList(&ended, &read->Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLock(&MsfsLock, irql);
    // Completed only after the lock is free, since completion can run code that enters this driver
    // again.
    while (!IsListEmpty(&ended)) {
        PIRP read = CONTAINING_RECORD(RemoveHeadList(&ended), IRP, Tail.Overlay.ListEntry);
        FsRtlpCompleteRequest(read, STATUS_CANCELLED, 0);
    }
    return FsRtlpCompleteRequest(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS MsfsClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    // Either end's context will do here, as both hold one reference.
    auto mailslot = (MSFS_MAILSLOT*)file->FsContext;
    if (mailslot) MsfsRelease(mailslot);
    return FsRtlpCompleteRequest(Irp, STATUS_SUCCESS, 0);
}

// Unloaded with the machine: by then every program ended and its handles, so no mailslot is left.
VOID MsfsUnload(PDRIVER_OBJECT DriverObject) { FsRtlpDeleteServerDevice(DriverObject, MsfsDosName); }

}  // namespace

NTSTATUS MsfsDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // Lock and table must be ready before any request can reach the dispatch routines.
    KeInitializeSpinLock(&MsfsLock);
    InitializeListHead(&MsfsMailslots);
    NTSTATUS status = FsRtlpCreateServerDevice(DriverObject, MsfsDeviceName, MsfsDosName, FILE_DEVICE_MAILSLOT);
    if (!NT_SUCCESS(status)) return status;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = MsfsCreate;
    DriverObject->MajorFunction[IRP_MJ_CREATE_MAILSLOT] = MsfsCreateMailslot;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = MsfsCleanup;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = MsfsClose;
    DriverObject->MajorFunction[IRP_MJ_READ] = MsfsRead;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = MsfsWrite;
    DriverObject->MajorFunction[IRP_MJ_QUERY_INFORMATION] = MsfsQueryInformation;
    DriverObject->MajorFunction[IRP_MJ_SET_INFORMATION] = MsfsSetInformation;
    DriverObject->DriverUnload = MsfsUnload;
    return STATUS_SUCCESS;
}
