// Verifying a volume whose device asked for it, on behalf of the request that was told to
// verify: the request then runs again, or its create is parsed anew.
#include "vexoprocs.h"

namespace {

BOOLEAN IsMountOrVerify(PIRP_CONTEXT IrpContext) {
    return IrpContext->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL &&
           (IrpContext->MinorFunction == IRP_MN_MOUNT_VOLUME || IrpContext->MinorFunction == IRP_MN_VERIFY_VOLUME);
}

// A volume that is still good was not replaced, and one that went bad is not the one the
// request was for.
NTSTATUS JudgeVerifyResult(PVCB Vcb, NTSTATUS Status) {
    ExAcquireResourceSharedLite(&Vcb->Resource, TRUE);
    BOOLEAN good = Vcb->VcbCondition == VcbGood;
    ExReleaseResourceLite(&Vcb->Resource);
    if (Status == STATUS_WRONG_VOLUME && good) return STATUS_SUCCESS;
    if (NT_SUCCESS(Status) && !good) return STATUS_WRONG_VOLUME;
    return Status;
}

NTSTATUS VerifyAndRetry(PIRP_CONTEXT IrpContext, PIRP Irp, PDEVICE_OBJECT Device) {
    if (IsMountOrVerify(IrpContext)) return FsPostRequest(IrpContext, Irp);

    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    BOOLEAN create = IrpContext->MajorFunction == IRP_MJ_CREATE && fileObject != NULL;
    // Only an open of the volume itself may find a raw volume there.
    BOOLEAN allowRawMount = create && fileObject->FileName.Length == 0 && fileObject->RelatedFileObject == NULL;
    NTSTATUS status = IoVerifyVolume(Device, allowRawMount);
    if (IrpContext->Vcb != NULL) status = JudgeVerifyResult(IrpContext->Vcb, status);

    // The I/O manager parses the name again, and finds the volume now on the device.
    if (create && fileObject->RelatedFileObject == NULL && (NT_SUCCESS(status) || status == STATUS_WRONG_VOLUME)) {
        Irp->IoStatus.Information = IO_REMOUNT;
        return FsCompleteRequest(IrpContext, Irp, STATUS_REPARSE);
    }
    if (!NT_SUCCESS(status)) {
        if (IoIsErrorUserInduced(status)) IoSetHardErrorOrVerifyDevice(Irp, Device);
        ExRaiseStatus(FsRtlNormalizeNtstatus(status, STATUS_UNEXPECTED_IO_ERROR));
    }
    return FsPostRequest(IrpContext, Irp);
}

}  // namespace

NTSTATUS FsPerformVerify(PIRP_CONTEXT IrpContext, PIRP Irp, PDEVICE_OBJECT Device) {
    try {
        return VerifyAndRetry(IrpContext, Irp, Device);
    } catch (const NT_RAISED_STATUS& raised) {
        FsExceptionFilter(IrpContext, raised.Status);
        return FsProcessException(IrpContext, Irp, raised.Status);
    }
}
