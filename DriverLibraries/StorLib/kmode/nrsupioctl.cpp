// Device control of the redirector's devices: the UNC provider's path queries (kernel callers
// only), storage requests on a redirected file handed to the disk beneath its volume, and the
// control device's listing codes. The listings read only what the system buffer holds.
#include "nrsup.h"

namespace {

// How many bytes of "\server\share[\...]" the redirector serves: up to the end of the share.
NTSTATUS QueryPath(PCUNICODE_STRING Path, PULONG Accepted) {
    UNICODE_STRING server, share, rest;
    // The path is split before the mutex is taken, so the lock covers only the lookups in the
    // server table.
    if (!NT_SUCCESS(NrSplitUncPath(Path, &server, &share, &rest))) return STATUS_BAD_NETWORK_NAME;
    PNrDeviceExtension extension = NrExtension();
    ExAcquireFastMutex(&extension->Mutex);
    // The server found is used only while the mutex is held; its pointer must not outlive the
    // release below.
    PNrServer found = NrFindServer(extension, &server);
    NTSTATUS status = STATUS_SUCCESS;
    // A server that exists but is not public gets the same status as an unknown one, so the caller
    // cannot tell the two apart.
    if (found == NULL || !NrIsPublicServer(found)) {
        status = STATUS_BAD_NETWORK_NAME;
    } else if (share.Length == 0 || NrFindShare(found, &share) == NULL) {
        status = STATUS_BAD_NETWORK_PATH;
    }
    ExReleaseFastMutex(&extension->Mutex);
    // The subtraction needs the rest to point into the path's own buffer. For "\server\share\dir"
    // the rest starts after 13 characters, so 26 bytes are accepted. On failure the count is left
    // alone.
    if (NT_SUCCESS(status)) *Accepted = (ULONG)((PUCHAR)rest.Buffer - (PUCHAR)Path->Buffer);
    return status;
}

NTSTATUS QueryPathIoctl(PIRP Irp, PIO_STACK_LOCATION Stack, ULONG Code) {
    // Both buffers below are the requestor's raw pointers, used without probing, so this test has
    // to come before they are touched.
    if (Irp->RequestorMode != KernelMode) return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    PVOID input = Stack->Parameters.DeviceIoControl.Type3InputBuffer;
    auto response = (PQUERY_PATH_RESPONSE)Irp->UserBuffer;
    if (input == NULL || response == NULL ||
        Stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(QUERY_PATH_RESPONSE)) {
        return StorLibCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    UNICODE_STRING path;
    if (Code == IOCTL_REDIR_QUERY_PATH) {
        auto request = (PQUERY_PATH_REQUEST)input;
        // A UNICODE_STRING counts its bytes in a USHORT; without this test the casts below would
        // turn a length of 0x10002 into 2.
        if (request->PathNameLength > MAXUSHORT) return StorLibCompleteIrp(Irp, STATUS_BAD_NETWORK_NAME, 0);
        // The characters are borrowed from the request, not copied, so the lookup must end before
        // the request is completed.
        path = {(USHORT)request->PathNameLength, (USHORT)request->PathNameLength, request->FilePathName};
    } else {
        path = ((PQUERY_PATH_REQUEST_EX)input)->PathName;
    }
    ULONG accepted = 0;
    NTSTATUS status = QueryPath(&path, &accepted);
    // The answer goes straight into the caller's buffer, so the request completes with an
    // information count of 0: there is nothing for the I/O manager to copy back.
    if (NT_SUCCESS(status)) response->LengthAccepted = accepted;
    return StorLibCompleteIrp(Irp, status, 0);
}

// The same code, buffers and requestor to the disk beneath the file's volume.
NTSTATUS StorageIoctl(PIRP Irp, PIO_STACK_LOCATION Stack, ULONG Code) {
    // The wait below needs PASSIVE_LEVEL, and only the system buffer is handed down, so codes that
    // pass their data through an MDL or raw pointers are refused.
    if (Stack->FileObject == NULL || Stack->FileObject->FsContext == NULL || KeGetCurrentIrql() != PASSIVE_LEVEL ||
        METHOD_FROM_CTL_CODE(Code) != METHOD_BUFFERED) {
        return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    PNrStreamContext context = NrStreamContextOf(Stack->FileObject);
    if (context == NULL) return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    PDEVICE_OBJECT disk;
    // Success returns the disk with a reference, which each way out below has to drop.
    NTSTATUS status = IoGetDiskDeviceObject(context->Volume, &disk);
    if (!NT_SUCCESS(status)) return StorLibCompleteIrp(Irp, status, 0);
    PIRP irp = IoAllocateIrp(disk->StackSize, FALSE);
    if (irp == NULL) {
        ObDereferenceObject(disk);
        return StorLibCompleteIrp(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    // The requestor's mode goes along, so the drivers beneath judge the request as the original
    // caller's and not as the kernel's.
    irp->RequestorMode = Irp->RequestorMode;
    irp->AssociatedIrp.SystemBuffer = Irp->AssociatedIrp.SystemBuffer;
    irp->Tail.Overlay.Thread = Irp->Tail.Overlay.Thread;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl = Stack->Parameters.DeviceIoControl;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The request is read and freed here after the wait, so the completion routine must stop the
    // I/O manager from completing it any further.
    IoSetCompletionRoutine(irp, NrSignalEvent, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(disk, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    // The result is copied out before the request is freed. The output needs no copy, since both
    // requests share one system buffer.
    status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    ObDereferenceObject(disk);
    return StorLibCompleteIrp(Irp, status, information);
}

NTSTATUS ControlDeviceIoctl(PIRP Irp, PIO_STACK_LOCATION Stack, ULONG Code) {
    PFILE_OBJECT file = Stack->FileObject;
    // The record test comes before FsContext is cast, because other file objects may keep
    // something else there.
    if ((Code != IOCTL_NR_BEGIN_ENUM && Code != IOCTL_NR_NEXT_ENTRY) || file == NULL || !NrIsFileRecord(file)) {
        return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    auto record = (PNrFileRecord)file->FsContext;
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    if (Code == IOCTL_NR_BEGIN_ENUM) {
        // Without a system buffer the length counts as 0, so a NULL buffer is not passed on with a
        // length.
        ULONG length = buffer != NULL ? Stack->Parameters.DeviceIoControl.InputBufferLength : 0;
        return StorLibCompleteIrp(Irp, NrIoctlBeginEnum(record, (PCWSTR)buffer, length), 0);
    }
    ULONG_PTR information = 0;
    ULONG length = buffer != NULL ? Stack->Parameters.DeviceIoControl.OutputBufferLength : 0;
    NTSTATUS status = NrIoctlNextEntry(record, buffer, length, &information);
    return StorLibCompleteIrp(Irp, status, information);
}

}  // namespace

NTSTATUS NrDispatchDeviceIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // The control device is sorted out first, so path queries sent to it are refused by its own
    // handler. On the other devices, whatever is not a path query goes down to the disk.
    if (DeviceObject == StorLibData.NrControlDevice) return ControlDeviceIoctl(Irp, stack, code);
    if (code == IOCTL_REDIR_QUERY_PATH || code == IOCTL_REDIR_QUERY_PATH_EX) return QueryPathIoctl(Irp, stack, code);
    return StorageIoctl(Irp, stack, code);
}
