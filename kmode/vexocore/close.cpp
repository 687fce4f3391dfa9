// IRP_MJ_CLOSE and the delayed-close worker. A close on a control device succeeds at once,
// and so does the close of a volume's own stream file; the closes of user opens, and with
// them the delayed-close queue, arrive with the opens.
#include "vexoprocs.h"

namespace {

// Only the volume's teardown, holding the volume, lets its stream file go.
NTSTATUS CloseVolumeStreamFile(PVCB Vcb) {
    Vcb->StreamFileObject = NULL;
    Vcb->StreamFileReferences--;
    Vcb->StreamFileResidualReferences--;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS FsdClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (FsIsControlDevice(DeviceObject)) return FsCompleteIrp(Irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    if (fileObject != NULL && FsDecodeFileObject(fileObject, &vcb, &fcb, &ccb) == VolumeStreamFile)
        return FsCompleteIrp(Irp, CloseVolumeStreamFile(vcb), 0, IO_NO_INCREMENT);
    return FsCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
}

VOID DelayedCloseWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    // Nothing is queued for a delayed close until volumes can be opened.
}
