// The named-pipe file system: the device \Device\NamedPipe (\GLOBAL??\PIPE), the creation of a
// pipe by its server (NtCreateNamedPipeFile) with its security, the one client open that
// connects to it checked against that security, and the cleanup and close of both ends. Only
// what anonymous pipes need is served: one instance of a byte-stream pipe whose operations
// wait; the other kinds are refused as not implemented.
#include "npfsp.h"

KSPIN_LOCK NpfsLock;

namespace {

LIST_ENTRY NpfsPipes;
constexpr WCHAR NpfsDeviceName[] = u"\\Device\\NamedPipe";
constexpr WCHAR NpfsDosName[] = u"\\DosDevices\\PIPE";
constexpr ULONG NpfsDefaultQuota = 0x1000;

NPFS_PIPE* NpfsFind(PCUNICODE_STRING Name) {
    for (PLIST_ENTRY entry = NpfsPipes.Flink; entry != &NpfsPipes; entry = entry->Flink) {
        NPFS_PIPE* pipe = CONTAINING_RECORD(entry, NPFS_PIPE, Links);
        if (RtlEqualUnicodeString(&pipe->Name, Name, TRUE)) return pipe;
    }
    return NULL;
}

VOID NpfsFree(NPFS_PIPE* Pipe) {
    NpfsFreeQueue(&Pipe->Inbound);
    NpfsFreeQueue(&Pipe->Outbound);
    if (Pipe->Security) ExFreePoolWithTag(Pipe->Security, NPFS_TAG);
    ExFreePoolWithTag(Pipe->Name.Buffer, NPFS_TAG);
    ExFreePoolWithTag(Pipe, NPFS_TAG);
}

// The last of the two ends' file objects frees the pipe.
VOID NpfsRelease(NPFS_PIPE* Pipe) {
    KIRQL irql;
    KeAcquireSpinLock(&NpfsLock, &irql);
    BOOLEAN last = --Pipe->References == 0;
    KeReleaseSpinLock(&NpfsLock, irql);
    if (last) NpfsFree(Pipe);
}

NTSTATUS NpfsCheckParameters(PIO_STACK_LOCATION Stack) {
    PNAMED_PIPE_CREATE_PARAMETERS parameters = Stack->Parameters.CreatePipe.Parameters;
    if ((Stack->Parameters.CreatePipe.Options >> 24) != FILE_CREATE) return STATUS_INVALID_PARAMETER;
    if (!parameters->MaximumInstances) return STATUS_INVALID_PARAMETER;
    if (parameters->NamedPipeType != FILE_PIPE_BYTE_STREAM_TYPE || parameters->ReadMode != FILE_PIPE_BYTE_STREAM_MODE ||
        parameters->CompletionMode != FILE_PIPE_QUEUE_OPERATION || parameters->MaximumInstances != 1)
        return STATUS_NOT_IMPLEMENTED;
    return STATUS_SUCCESS;
}

ULONG NpfsQuota(ULONG Asked) { return Asked ? Asked : NpfsDefaultQuota; }

NPFS_PIPE* NpfsAllocate(PCUNICODE_STRING Name, PNAMED_PIPE_CREATE_PARAMETERS Parameters) {
    auto pipe = (NPFS_PIPE*)ExAllocatePoolWithTag(NonPagedPool, sizeof(NPFS_PIPE), NPFS_TAG);
    if (!pipe) return NULL;
    RtlZeroMemory(pipe, sizeof(*pipe));
    pipe->Name.Buffer = (PWCH)ExAllocatePoolWithTag(NonPagedPool, Name->Length, NPFS_TAG);
    if (!pipe->Name.Buffer) {
        ExFreePoolWithTag(pipe, NPFS_TAG);
        return NULL;
    }
    RtlCopyMemory(pipe->Name.Buffer, Name->Buffer, Name->Length);
    pipe->Name.Length = pipe->Name.MaximumLength = Name->Length;
    pipe->References = 1;
    NpfsInitializeQueue(&pipe->Inbound, NpfsQuota(Parameters->InboundQuota));
    NpfsInitializeQueue(&pipe->Outbound, NpfsQuota(Parameters->OutboundQuota));
    return pipe;
}

// A name already a pipe's has no instance left: each pipe has only one.
NTSTATUS NpfsCreateNamedPipe(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT file = stack->FileObject;
    if (!file->FileName.Length || file->RelatedFileObject) return FsRtlpCompleteRequest(Irp, STATUS_OBJECT_NAME_INVALID, 0);
    NTSTATUS status = NpfsCheckParameters(stack);
    if (!NT_SUCCESS(status)) return FsRtlpCompleteRequest(Irp, status, 0);
    NPFS_PIPE* pipe = NpfsAllocate(&file->FileName, stack->Parameters.CreatePipe.Parameters);
    if (!pipe) return FsRtlpCompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    status = FsRtlpAssignCreatorSecurity(Irp, NPFS_TAG, &pipe->Security);
    if (!NT_SUCCESS(status)) {
        NpfsFree(pipe);
        return FsRtlpCompleteRequest(Irp, status, 0);
    }
    KIRQL irql;
    KeAcquireSpinLock(&NpfsLock, &irql);
    BOOLEAN taken = NpfsFind(&file->FileName) != NULL;
    if (!taken) InsertTailList(&NpfsPipes, &pipe->Links);
    KeReleaseSpinLock(&NpfsLock, irql);
    if (taken) {
        NpfsFree(pipe);
        return FsRtlpCompleteRequest(Irp, STATUS_INSTANCE_NOT_AVAILABLE, 0);
    }
    file->FsContext = pipe;
    file->FsContext2 = (PVOID)(ULONG_PTR)NpfsServer;
    file->Flags |= FO_NAMED_PIPE;
    return FsRtlpCompleteRequest(Irp, STATUS_SUCCESS, FILE_CREATED);
}

// Lock held: the client end joins the pipe, unless another did first.
NTSTATUS NpfsConnect(NPFS_PIPE* Pipe) {
    if (Pipe->ClientConnected) return STATUS_PIPE_BUSY;
    if (Pipe->ServerClosed) return STATUS_PIPE_NOT_AVAILABLE;
    Pipe->ClientConnected = TRUE;
    return STATUS_SUCCESS;
}

// A name opens the client end of the pipe of that name; no name, the device itself.
NTSTATUS NpfsCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT file = stack->FileObject;
    if (!file->FileName.Length && !file->RelatedFileObject) return FsRtlpCompleteRequest(Irp, STATUS_SUCCESS, FILE_OPENED);
    if (file->RelatedFileObject) return FsRtlpCompleteRequest(Irp, STATUS_OBJECT_NAME_INVALID, 0);
    ULONG disposition = stack->Parameters.Create.Options >> 24;
    if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF) return FsRtlpCompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    KIRQL irql;
    KeAcquireSpinLock(&NpfsLock, &irql);
    NPFS_PIPE* pipe = NpfsFind(&file->FileName);
    if (pipe) pipe->References++;
    KeReleaseSpinLock(&NpfsLock, irql);
    if (!pipe) return FsRtlpCompleteRequest(Irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);
    NTSTATUS status = FsRtlpCheckClientAccess(Irp, pipe->Security);
    if (NT_SUCCESS(status)) {
        KeAcquireSpinLock(&NpfsLock, &irql);
        status = NpfsConnect(pipe);
        KeReleaseSpinLock(&NpfsLock, irql);
    }
    if (!NT_SUCCESS(status)) {
        NpfsRelease(pipe);
        return FsRtlpCompleteRequest(Irp, status, 0);
    }
    file->FsContext = pipe;
    file->FsContext2 = (PVOID)(ULONG_PTR)NpfsClient;
    file->Flags |= FO_NAMED_PIPE;
    return FsRtlpCompleteRequest(Irp, STATUS_SUCCESS, FILE_OPENED);
}

// The server's handle takes the name with it; either end's breaks the pipe for the other.
NTSTATUS NpfsCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NPFS_END end;
    NPFS_PIPE* pipe = NpfsPipeOf(IoGetCurrentIrpStackLocation(Irp)->FileObject, &end);
    if (!pipe) return FsRtlpCompleteRequest(Irp, STATUS_SUCCESS, 0);
    LIST_ENTRY ended;
    InitializeListHead(&ended);
    KIRQL irql;
    KeAcquireSpinLock(&NpfsLock, &irql);
    if (end == NpfsServer) {
        RemoveEntryList(&pipe->Links);
        InitializeListHead(&pipe->Links);
    }
    NpfsBreakEnd(pipe, end, &ended);
    KeReleaseSpinLock(&NpfsLock, irql);
    while (!IsListEmpty(&ended)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&ended), IRP, Tail.Overlay.ListEntry);
        FsRtlpCompleteRequest(irp, STATUS_PIPE_BROKEN, 0);
    }
    return FsRtlpCompleteRequest(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS NpfsClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NPFS_END end;
    NPFS_PIPE* pipe = NpfsPipeOf(IoGetCurrentIrpStackLocation(Irp)->FileObject, &end);
    if (pipe) NpfsRelease(pipe);
    return FsRtlpCompleteRequest(Irp, STATUS_SUCCESS, 0);
}

// Unloaded with the machine: by then every program ended and its handles, so no pipe is left.
VOID NpfsUnload(PDRIVER_OBJECT DriverObject) { FsRtlpDeleteServerDevice(DriverObject, NpfsDosName); }

}  // namespace

NTSTATUS NpfsDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    KeInitializeSpinLock(&NpfsLock);
    InitializeListHead(&NpfsPipes);
    NTSTATUS status = FsRtlpCreateServerDevice(DriverObject, NpfsDeviceName, NpfsDosName, FILE_DEVICE_NAMED_PIPE);
    if (!NT_SUCCESS(status)) return status;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = NpfsCreate;
    DriverObject->MajorFunction[IRP_MJ_CREATE_NAMED_PIPE] = NpfsCreateNamedPipe;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = NpfsCleanup;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = NpfsClose;
    DriverObject->MajorFunction[IRP_MJ_READ] = NpfsRead;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = NpfsWrite;
    DriverObject->DriverUnload = NpfsUnload;
    return STATUS_SUCCESS;
}
