// IRP_MJ_FLUSH_BUFFERS: the host's copy of the file reaches its disk.
#include "hostfsp.h"

#include <unistd.h>

#include <cerrno>

NTSTATUS HostFsCommonFlush(PIRP Irp) {
    HOSTFS_FCB* fcb;
    HOSTFS_CCB* ccb;
    NTSTATUS status = HostFsDecodeFileObject(IoGetCurrentIrpStackLocation(Irp)->FileObject, &fcb, &ccb);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    if (fsync(fcb->Fd) != 0) status = HostFsStatusOfErrno(errno);
    return HostFsComplete(Irp, status);
}
