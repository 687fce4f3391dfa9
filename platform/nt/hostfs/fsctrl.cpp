// IRP_MJ_FILE_SYSTEM_CONTROL on a file: oplock requests and acknowledgements through the
// run-time library's oplock package, and reparse points (reparse.cpp).
#include "hostfsp.h"

NTSTATUS HostFsCommonUserFsControl(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    HOSTFS_FCB* fcb;
    HOSTFS_CCB* ccb;
    NTSTATUS status = HostFsDecodeFileObject(stack->FileObject, &fcb, &ccb);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    switch (stack->Parameters.FileSystemControl.FsControlCode) {
    case FSCTL_REQUEST_OPLOCK_LEVEL_1:
    case FSCTL_REQUEST_BATCH_OPLOCK:
    case FSCTL_REQUEST_FILTER_OPLOCK:
    case FSCTL_REQUEST_OPLOCK_LEVEL_2:
    case FSCTL_REQUEST_OPLOCK:
    case FSCTL_OPLOCK_BREAK_ACKNOWLEDGE:
    case FSCTL_OPLOCK_BREAK_ACK_NO_2:
    case FSCTL_OPBATCH_ACK_CLOSE_PENDING:
    case FSCTL_OPLOCK_BREAK_NOTIFY:
        if (fcb->Directory) return HostFsComplete(Irp, STATUS_INVALID_PARAMETER);
        // A shared oplock counts the file's byte-range locks, an exclusive one its handles.
        return FsRtlOplockFsctrl(&fcb->Header.Oplock, Irp,
                                 FsRtlOplockIsSharedRequest(Irp) ? FsRtlAreThereCurrentFileLocks(&fcb->FileLock)
                                                                 : fcb->OpenHandles);
    case FSCTL_SET_REPARSE_POINT:
    case FSCTL_GET_REPARSE_POINT:
    case FSCTL_DELETE_REPARSE_POINT:
        return HostFsReparseFsControl(Irp, fcb, stack->Parameters.FileSystemControl.FsControlCode);
    default: return HostFsComplete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}
