// IRP_MJ_LOCK_CONTROL: byte-range locks through the run-time library's lock package, which
// completes the request (a waiting lock when its range frees), after the oplock is broken.
#include "hostfsp.h"

NTSTATUS HostFsCommonLockControl(PIRP Irp) {
    HOSTFS_FCB* fcb;
    HOSTFS_CCB* ccb;
    NTSTATUS status = HostFsDecodeFileObject(IoGetCurrentIrpStackLocation(Irp)->FileObject, &fcb, &ccb);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    if (fcb->Directory) return HostFsComplete(Irp, STATUS_INVALID_PARAMETER);
    status = FsRtlCheckOplock(&fcb->Header.Oplock, Irp, NULL, NULL, NULL);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    return FsRtlProcessFileLock(&fcb->FileLock, Irp, NULL);
}
