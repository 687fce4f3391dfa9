// IRP_MJ_CLOSE: the file object's last reference. The open's context goes, and the FCB with
// the last of its file objects.
#include "hostfsp.h"

NTSTATUS HostFsCommonClose(PIRP Irp) {
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (HOSTFS_CCB* volume = HostFsVolumeOpenCcb(fileObject)) {
        fileObject->FsContext = NULL;
        fileObject->FsContext2 = NULL;
        delete volume;
        return HostFsComplete(Irp, STATUS_SUCCESS);
    }
    HOSTFS_FCB* fcb;
    HOSTFS_CCB* ccb;
    NTSTATUS status = HostFsDecodeFileObject(fileObject, &fcb, &ccb);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    fileObject->FsContext = NULL;
    fileObject->FsContext2 = NULL;
    delete ccb;
    HostFsDereferenceFcb(fcb);
    return HostFsComplete(Irp, STATUS_SUCCESS);
}
