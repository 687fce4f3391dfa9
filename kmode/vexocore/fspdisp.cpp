// A posted request on its volume's posting worker: it runs again in its common routine,
// now allowed to wait, under the same exception handling as at its entry.
#include "vexoprocs.h"

namespace {

NTSTATUS RunCommonRoutine(PIRP_CONTEXT IrpContext) {
    switch (IrpContext->MajorFunction) {
    case IRP_MJ_CREATE:
        return FsCommonCreate(IrpContext);
    case IRP_MJ_CLEANUP:
        return FsCommonCleanup(IrpContext);
    case IRP_MJ_READ:
        return FsCommonRead(IrpContext);
    case IRP_MJ_WRITE:
        return FsCommonWrite(IrpContext);
    case IRP_MJ_FLUSH_BUFFERS:
        return FsCommonFlushBuffers(IrpContext);
    case IRP_MJ_FILE_SYSTEM_CONTROL:
        return FsCommonFileSystemControl(IrpContext);
    case IRP_MJ_SET_INFORMATION:
        return FsCommonSetInformation(IrpContext);
    case IRP_MJ_QUERY_INFORMATION:
        return FsCommonQueryInformation(IrpContext);
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
        return FsCommonQueryVolumeInformation(IrpContext);
    case IRP_MJ_SET_VOLUME_INFORMATION:
        return FsCommonSetVolumeInformation(IrpContext);
    case IRP_MJ_DIRECTORY_CONTROL:
        return FsCommonDirectoryControl(IrpContext);
    case IRP_MJ_LOCK_CONTROL:
        return FsCommonLockControl(IrpContext);
    default:
        // The other majors' common routines come with their requests.
        return FsCompleteRequest(IrpContext, IrpContext->OriginatingIrp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace

VOID FsFspDispatch(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    IrpContext->Flags |= IRP_CONTEXT_FLAG_WAIT | IRP_CONTEXT_FLAG_POSTED;
    KeEnterCriticalRegion();
    // A request that was not top level at its entry stays below the worker's marker.
    IoSetTopLevelIrp((IrpContext->Flags & IRP_CONTEXT_FLAG_NOT_TOP_LEVEL) ? (PIRP)FSRTL_FSP_TOP_LEVEL_IRP : irp);
    try {
        RunCommonRoutine(IrpContext);
    } catch (const NT_RAISED_STATUS& raised) {
        FsExceptionFilter(IrpContext, raised.Status);
        FsProcessException(IrpContext, irp, raised.Status);
    }
    IoSetTopLevelIrp(NULL);
    KeLeaveCriticalRegion();
}
