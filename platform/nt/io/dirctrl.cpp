// NtQueryDirectoryFile. The I/O manager checks the class and the length its fixed record
// needs, and the handle's right to list, before the driver sees a request; the pattern is
// captured into pool and lives with the IRP (the driver keeps it from the first query or a
// restart). The buffer goes to the driver as its device asks. A synchronous file's query is
// waited for; another returns as the driver answered, its status block and event reached at
// completion.
#include "iop.h"

#ifndef EVENT_MODIFY_STATE
#define EVENT_MODIFY_STATE 0x0002
#endif

#define IOP_TAG_QUERY_NAME TORV_POOL_TAG('I', 'o', 'Q', 'n')

namespace {

// The classes a directory lists in, with the fixed record each entry starts with.
ULONG IopDirectoryRecordLength(FILE_INFORMATION_CLASS Class) {
    switch (Class) {
    case FileDirectoryInformation: return sizeof(FILE_DIRECTORY_INFORMATION);
    case FileFullDirectoryInformation: return sizeof(FILE_FULL_DIR_INFORMATION);
    case FileBothDirectoryInformation: return sizeof(FILE_BOTH_DIR_INFORMATION);
    case FileNamesInformation: return sizeof(FILE_NAMES_INFORMATION);
    case FileIdBothDirectoryInformation: return sizeof(FILE_ID_BOTH_DIR_INFORMATION);
    default: return 0;
    }
}

// The caller's pattern as a pool copy: one block holding the counted string and its text.
// An empty pattern is no pattern.
NTSTATUS IopCaptureQueryName(PUNICODE_STRING FileName, KPROCESSOR_MODE Mode, PUNICODE_STRING* Captured) {
    *Captured = NULL;
    if (!FileName) return STATUS_SUCCESS;
    UNICODE_STRING name = {};
    NTSTATUS status = ExGuarded([&] {
        if (Mode == UserMode) ProbeForRead(FileName, sizeof(UNICODE_STRING), sizeof(ULONG));
        name = *FileName;
        if (Mode == UserMode) ProbeForRead(name.Buffer, name.Length, sizeof(WCHAR));
    });
    if (!NT_SUCCESS(status) || !name.Length) return status;
    auto copy = (PUNICODE_STRING)ExAllocatePoolWithTag(PagedPool, sizeof(UNICODE_STRING) + name.Length,
                                                       IOP_TAG_QUERY_NAME);
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    copy->Buffer = (PWCH)(copy + 1);
    copy->Length = copy->MaximumLength = name.Length;
    status = ExGuarded([&] { RtlCopyMemory(copy->Buffer, name.Buffer, name.Length); });
    if (!NT_SUCCESS(status)) {
        ExFreePool(copy);
        return status;
    }
    *Captured = copy;
    return STATUS_SUCCESS;
}

struct IOP_DIRECTORY_QUERY {
    PVOID Buffer;
    ULONG Length;
    FILE_INFORMATION_CLASS Class;
    UCHAR Flags;  // SL_RESTART_SCAN, SL_RETURN_SINGLE_ENTRY
    PUNICODE_STRING FileName;  // captured, the IRP's once it is built
};

PIRP IopBuildDirectoryIrp(PFILE_OBJECT FileObject, IOP_DIRECTORY_QUERY& Query, KPROCESSOR_MODE Mode,
                          NTSTATUS* Status) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(FileObject);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) {
        *Status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
    next->MinorFunction = IRP_MN_QUERY_DIRECTORY;
    next->Flags = Query.Flags;
    next->FileObject = FileObject;
    next->Parameters.QueryDirectory.Length = Query.Length;
    next->Parameters.QueryDirectory.FileName = Query.FileName;
    next->Parameters.QueryDirectory.FileInformationClass = Query.Class;
    irp->Tail.Overlay.AuxiliaryBuffer = (PCHAR)Query.FileName;
    Query.FileName = NULL;
    // The listing is output, laid out as a read's buffer is.
    *Status = IopBuildTransferBuffer(irp, device, IRP_MJ_READ, Query.Buffer, Query.Length, Mode,
                                     PsGetCurrentProcess());
    if (NT_SUCCESS(*Status)) return irp;
    IopFreeIrpBuffers(irp);
    IoFreeIrp(irp);
    return NULL;
}

NTSTATUS IopSendDirectoryQuery(IOP_FILE_SERVICE* Service, IOP_DIRECTORY_QUERY& Query, PIO_STATUS_BLOCK IoStatusBlock) {
    NTSTATUS status;
    PIRP irp = IopBuildDirectoryIrp(Service->File, Query, Service->Mode, &status);
    if (!irp) return status;
    return IopSendServiceIrp(Service, irp, IoStatusBlock, FALSE);
}

NTSTATUS IopQueryDirectory(HANDLE FileHandle, HANDLE EventHandle, PIO_STATUS_BLOCK IoStatusBlock,
                           IOP_DIRECTORY_QUERY& Query, PUNICODE_STRING FileName) {
    ULONG record = IopDirectoryRecordLength(Query.Class);
    if (!record) return STATUS_INVALID_INFO_CLASS;
    if (Query.Length < record) return STATUS_INFO_LENGTH_MISMATCH;
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    NTSTATUS status = STATUS_SUCCESS;
    if (mode == UserMode) {
        status = ExGuarded([&] {
            ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), sizeof(ULONG));
            ProbeForWrite(Query.Buffer, Query.Length, sizeof(ULONG));
        });
        if (!NT_SUCCESS(status)) return status;
    }
    PFILE_OBJECT file;
    status = ObReferenceObjectByHandle(FileHandle, FILE_LIST_DIRECTORY, IoFileObjectType, mode, (PVOID*)&file, NULL);
    if (!NT_SUCCESS(status)) return status;
    PKEVENT event = NULL;
    if (EventHandle) {
        status = ObReferenceObjectByHandle(EventHandle, EVENT_MODIFY_STATE, ExEventObjectType, mode, (PVOID*)&event,
                                           NULL);
        if (NT_SUCCESS(status)) KeClearEvent(event);
    }
    IOP_FILE_SERVICE service = {mode, file, 0, event, FALSE};  // the references just taken
    if (NT_SUCCESS(status)) status = IopCaptureQueryName(FileName, mode, &Query.FileName);
    if (NT_SUCCESS(status)) {
        IopLockServiceFile(&service);
        status = IopSendDirectoryQuery(&service, Query, IoStatusBlock);
    }
    if (Query.FileName) ExFreePool(Query.FileName);  // the IRP was not built
    IopDereferenceServiceFile(&service);
    return status;
}

}  // namespace

NTSTATUS NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                              PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass, BOOLEAN ReturnSingleEntry,
                              PUNICODE_STRING FileName, BOOLEAN RestartScan) {
    if (ApcRoutine) return STATUS_NOT_SUPPORTED;
    UCHAR flags = (RestartScan ? SL_RESTART_SCAN : 0) | (ReturnSingleEntry ? SL_RETURN_SINGLE_ENTRY : 0);
    IOP_DIRECTORY_QUERY query = {FileInformation, Length, FileInformationClass, flags, NULL};
    return IopQueryDirectory(FileHandle, Event, IoStatusBlock, query, FileName);
}

NTSTATUS ZwQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                              PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass, BOOLEAN ReturnSingleEntry,
                              PUNICODE_STRING FileName, BOOLEAN RestartScan) {
    KI_KERNEL_MODE_CALL kernel;
    return NtQueryDirectoryFile(FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, FileInformation, Length,
                                FileInformationClass, ReturnSingleEntry, FileName, RestartScan);
}
