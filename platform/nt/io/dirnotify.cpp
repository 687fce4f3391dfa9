// NtNotifyChangeDirectoryFile: a request that waits in the file system until a change of
// the directory (or, watching the tree, of anything below it) that the filter names. The
// handle must be able to list the directory and the caller's buffer is probed for writing;
// the file system hands the records back through a system buffer the I/O manager copies to
// it at completion, or answers STATUS_NOTIFY_ENUM_DIR when they do not fit.
#include "iop.h"

namespace {

NTSTATUS IopProbeNotifyArguments(KPROCESSOR_MODE Mode, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length) {
    if (Mode != UserMode) return STATUS_SUCCESS;
    return ExGuarded([&] {
        ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), sizeof(ULONG));
        ProbeForWrite(Buffer, Length, sizeof(ULONG));
    });
}

}  // namespace

NTSTATUS NtNotifyChangeDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                                     ULONG CompletionFilter, BOOLEAN WatchTree) {
    if (ApcRoutine) return STATUS_NOT_SUPPORTED;
    if (!CompletionFilter || (CompletionFilter & ~FILE_NOTIFY_VALID_MASK)) return STATUS_INVALID_PARAMETER;
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    NTSTATUS status = IopProbeNotifyArguments(mode, IoStatusBlock, Buffer, Length);
    if (!NT_SUCCESS(status)) return status;
    IOP_FILE_SERVICE service;
    PIRP irp;
    status = IopStartServiceRequest(FileHandle, Event, FILE_LIST_DIRECTORY, IRP_MJ_DIRECTORY_CONTROL,
                                    IRP_MN_NOTIFY_CHANGE_DIRECTORY, &service, &irp);
    if (!NT_SUCCESS(status)) return status;
    irp->UserBuffer = Length ? Buffer : NULL;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.NotifyDirectory.Length = Length;
    next->Parameters.NotifyDirectory.CompletionFilter = CompletionFilter;
    if (WatchTree) next->Flags |= SL_WATCH_TREE;
    status = IopSendServiceIrp(&service, irp, IoStatusBlock, FALSE);
    IopDereferenceServiceFile(&service);
    return status;
}
