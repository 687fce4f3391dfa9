// The create of "\server\share\path" on the redirector device: the share's storage gives the
// volume mounted on it, the file object's name loses the "\server\share" prefix and the same
// file object is opened on that volume, which checks the caller's access as for any open of
// its own. The stream the volume opened carries the redirector's context (the volume and the
// prefix) from then on. "." and ".." components are refused: a name may not step out of the
// share it names.
#include "eventlog.h"
#include "nrsup.h"

namespace {

VOID FreeStreamContext(PVOID Context) {
    auto context = (PNrStreamContext)Context;
    if (context->Prefix.Buffer != NULL && context->Prefix.Buffer != context->InlinePrefix) {
        ExFreePoolWithTag(context->Prefix.Buffer, STORLIB_POOL_TAG);
    }
    ObDereferenceObject(context->Volume);
    ExFreeToPagedLookasideList(&NrData.Contexts, context);
}

// A context that takes over the caller's volume reference, or none without memory.
PNrStreamContext NewStreamContext(PDEVICE_OBJECT Volume, PCUNICODE_STRING Prefix) {
    auto context = (PNrStreamContext)ExAllocateFromPagedLookasideList(&NrData.Contexts);
    if (context == NULL) return NULL;
    RtlZeroMemory(context, sizeof(*context));
    FsRtlInitPerStreamContext(&context->Header, StorLibData.NrDevice, NULL, FreeStreamContext);
    context->NodeTypeCode = NR_NTC_STREAM_CONTEXT;
    context->NodeByteSize = sizeof(*context);
    PWSTR buffer = context->InlinePrefix;
    if (Prefix->Length > NR_INLINE_PREFIX_BYTES) {
        buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, Prefix->Length, STORLIB_POOL_TAG);
        if (buffer == NULL) {
            ExFreeToPagedLookasideList(&NrData.Contexts, context);
            return NULL;
        }
    }
    RtlCopyMemory(buffer, Prefix->Buffer, Prefix->Length);
    context->Prefix = {Prefix->Length, Prefix->Length, buffer};
    context->Volume = Volume;
    return context;
}

BOOLEAN IsDotComponent(PCWSTR Start, USHORT Characters) {
    return (Characters == 1 && Start[0] == u'.') || (Characters == 2 && Start[0] == u'.' && Start[1] == u'.');
}

BOOLEAN HasDotComponent(PCUNICODE_STRING Path) {
    USHORT count = Path->Length / sizeof(WCHAR);
    for (USHORT start = 0; start < count;) {
        while (start < count && Path->Buffer[start] == u'\\') start++;
        USHORT end = start;
        while (end < count && Path->Buffer[end] != u'\\') end++;
        if (end > start && IsDotComponent(Path->Buffer + start, end - start)) return TRUE;
        start = end;
    }
    return FALSE;
}

// The storage of the share, referenced; none for a server or share not defined.
PDEVICE_OBJECT FindShareStorage(PCUNICODE_STRING Server, PCUNICODE_STRING Share) {
    PNrDeviceExtension extension = NrExtension();
    ExAcquireFastMutex(&extension->Mutex);
    PNrServer server = NrFindServer(extension, Server);
    PNrShare share = server != NULL ? NrFindShare(server, Share) : NULL;
    PDEVICE_OBJECT storage = share != NULL ? share->Storage : NULL;
    if (storage != NULL) ObReferenceObject(storage);
    ExReleaseFastMutex(&extension->Mutex);
    return storage;
}

// The volume on the storage, referenced, mounted first when it is not or needs verifying.
NTSTATUS GetVolume(PDEVICE_OBJECT Storage, PDEVICE_OBJECT* Volume) {
    BOOLEAN verify = FALSE;
    NTSTATUS status = StorLibGetMountedVolume(Storage, Volume, &verify);
    if (status == STATUS_VOLUME_DISMOUNTED || (NT_SUCCESS(status) && verify)) {
        if (*Volume != NULL) ObDereferenceObject(*Volume);
        StorLibTriggerMount(Storage);
        status = StorLibGetMountedVolume(Storage, Volume, &verify);
    }
    if (!NT_SUCCESS(status)) return status;
    if (IsNtfsVolume(*Volume)) {
        EVENTLOG_WRITE(STATUS_NOT_SUPPORTED, __LINE__, NULL);
        ObDereferenceObject(*Volume);
        *Volume = NULL;
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

// "\server\share" in a paged copy.
NTSTATUS BuildPrefix(PCUNICODE_STRING Server, PCUNICODE_STRING Share, PUNICODE_STRING Prefix) {
    UNICODE_STRING backslash = RTL_CONSTANT_STRING(u"\\");
    ULONG length = 2 * backslash.Length + Server->Length + Share->Length;
    if (length > MAXUSHORT) return STATUS_NAME_TOO_LONG;
    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, length, STORLIB_POOL_TAG);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    *Prefix = {0, (USHORT)length, buffer};
    RtlAppendUnicodeStringToString(Prefix, &backslash);
    RtlAppendUnicodeStringToString(Prefix, Server);
    RtlAppendUnicodeStringToString(Prefix, &backslash);
    RtlAppendUnicodeStringToString(Prefix, Share);
    return STATUS_SUCCESS;
}

// The name the volume opens: what follows the share, or its root as a directory.
VOID KeepRemainingName(PIO_STACK_LOCATION Stack, PCUNICODE_STRING Rest) {
    PUNICODE_STRING name = &Stack->FileObject->FileName;
    if (Rest->Length == 0) {
        name->Buffer[0] = u'\\';
        name->Length = sizeof(WCHAR);
        Stack->Parameters.Create.Options &= ~FILE_NON_DIRECTORY_FILE;
        return;
    }
    RtlMoveMemory(name->Buffer, Rest->Buffer, Rest->Length);
    name->Length = Rest->Length;
}

// The context of a named create, with the file object's name cut to what the volume opens.
NTSTATUS ContextForName(PIO_STACK_LOCATION Stack, PNrStreamContext* Context) {
    UNICODE_STRING name = Stack->FileObject->FileName, server, share, rest;
    // "\;X:<logon id>\server\share...", as network links lead here: the drive part goes.
    if (name.Length >= 2 * sizeof(WCHAR) && name.Buffer[1] == u';') {
        USHORT at = 2, count = name.Length / sizeof(WCHAR);
        while (at < count && name.Buffer[at] != u'\\') at++;
        name.Buffer += at;
        name.Length = (USHORT)((count - at) * sizeof(WCHAR));
    }
    NTSTATUS status = NrSplitUncPath(&name, &server, &share, &rest);
    if (!NT_SUCCESS(status) || share.Length == 0 || HasDotComponent(&rest)) return STATUS_OBJECT_NAME_INVALID;
    PDEVICE_OBJECT storage = FindShareStorage(&server, &share);
    if (storage == NULL) return STATUS_OBJECT_NAME_INVALID;
    PDEVICE_OBJECT volume;
    status = GetVolume(storage, &volume);
    ObDereferenceObject(storage);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING prefix;
    status = BuildPrefix(&server, &share, &prefix);
    if (NT_SUCCESS(status)) {
        *Context = NewStreamContext(volume, &prefix);
        ExFreePoolWithTag(prefix.Buffer, STORLIB_POOL_TAG);
        if (*Context == NULL) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(volume);
        return status;
    }
    KeepRemainingName(Stack, &rest);
    return STATUS_SUCCESS;
}

// The volume's answer to the incoming create's own stack location, waited for.
NTSTATUS SendCreate(PDEVICE_OBJECT Volume, PIRP Irp, PULONG_PTR Information) {
    PIRP irp = IoAllocateIrp(Volume->StackSize, FALSE);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NrCopyIrp(Irp, irp);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, NrSignalEvent, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(Volume, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    }
    NTSTATUS status = irp->IoStatus.Status;
    *Information = irp->IoStatus.Information;
    while (irp->MdlAddress != NULL) {
        PMDL mdl = irp->MdlAddress;
        irp->MdlAddress = mdl->Next;
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    IoFreeIrp(irp);
    return status == STATUS_INVALID_HANDLE ? STATUS_UNSUCCESSFUL : status;
}

// The context goes onto the stream the volume opened, unless one of ours is there already.
NTSTATUS AttachContext(PFILE_OBJECT FileObject, PNrStreamContext Context) {
    if (!FsRtlSupportsPerStreamContexts(FileObject)) return STATUS_SUCCESS;
    PFSRTL_ADVANCED_FCB_HEADER header = FsRtlGetPerStreamContextPointer(FileObject);
    if (FsRtlLookupPerStreamContext(header, StorLibData.NrDevice, NULL) != NULL) {
        FreeStreamContext(Context);
        return STATUS_SUCCESS;
    }
    NTSTATUS status = FsRtlInsertPerStreamContext(header, &Context->Header);
    if (!NT_SUCCESS(status)) FreeStreamContext(Context);
    return status;
}

}  // namespace

NTSTATUS NrSplitUncPath(PCUNICODE_STRING Path, PUNICODE_STRING Server, PUNICODE_STRING Share, PUNICODE_STRING Rest) {
    RtlZeroMemory(Server, sizeof(*Server));
    RtlZeroMemory(Share, sizeof(*Share));
    RtlZeroMemory(Rest, sizeof(*Rest));
    USHORT count = Path->Length / sizeof(WCHAR), at = 0;
    for (USHORT leading = 0; leading < 2 && at < count && Path->Buffer[at] == u'\\'; leading++) at++;
    auto component = [&](PUNICODE_STRING Part) {
        USHORT start = at;
        while (at < count && Path->Buffer[at] != u'\\') at++;
        *Part = {(USHORT)((at - start) * sizeof(WCHAR)), (USHORT)((at - start) * sizeof(WCHAR)), Path->Buffer + start};
    };
    component(Server);
    if (Server->Length == 0) return STATUS_OBJECT_NAME_INVALID;
    if (at < count) {
        at++;
        component(Share);
    }
    *Rest = {(USHORT)((count - at) * sizeof(WCHAR)), (USHORT)((count - at) * sizeof(WCHAR)), Path->Buffer + at};
    return STATUS_SUCCESS;
}

PNrStreamContext NrStreamContextOf(PFILE_OBJECT FileObject) {
    if (FileObject == NULL || NrIsFileRecord(FileObject) || !FsRtlSupportsPerStreamContexts(FileObject)) return NULL;
    auto context = (PNrStreamContext)FsRtlLookupPerStreamContext(FsRtlGetPerStreamContextPointer(FileObject),
                                                                 StorLibData.NrDevice, NULL);
    if (context == NULL || context->NodeTypeCode != NR_NTC_STREAM_CONTEXT) return NULL;
    return context;
}

NTSTATUS NrCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT file = stack->FileObject;
    PNrStreamContext context = NULL;
    NTSTATUS status;
    if (file->RelatedFileObject != NULL) {
        // A name relative to a file of ours keeps its volume and prefix.
        PNrStreamContext related = NrStreamContextOf(file->RelatedFileObject);
        if (related == NULL) {
            EVENTLOG_WRITE(STATUS_INVALID_DEVICE_REQUEST, __LINE__, NULL);
            return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        }
        if (HasDotComponent(&file->FileName)) return StorLibCompleteIrp(Irp, STATUS_OBJECT_NAME_INVALID, 0);
        ObReferenceObject(related->Volume);
        context = NewStreamContext(related->Volume, &related->Prefix);
        if (context == NULL) ObDereferenceObject(related->Volume);
        status = context != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = ContextForName(stack, &context);
    }
    if (!NT_SUCCESS(status)) return StorLibCompleteIrp(Irp, status, 0);
    ULONG_PTR information = 0;
    status = SendCreate(context->Volume, Irp, &information);
    if (status != STATUS_SUCCESS) {
        FreeStreamContext(context);
        return StorLibCompleteIrp(Irp, status, information);
    }
    // Later requests on the file object come to the redirector, which hands them on.
    file->Vpb = NULL;
    status = AttachContext(file, context);
    return StorLibCompleteIrp(Irp, status, information);
}
