// IRP_MJ_FILE_SYSTEM_CONTROL, in a request context: mounting and verifying volumes, the
// driver-wide private codes on the control devices, and the routing of the codes sent to a
// volume.
#include "vexofsctl.h"
#include "vexoprocs.h"

namespace {

// Preparing for unload and registering for the package bus tear down or change the whole
// driver: from user mode only LocalSystem and the Administrators may ask.
BOOLEAN IsRequestorAllowed(PIRP Irp) {
    if (Irp->RequestorMode != UserMode) return TRUE;
    SECURITY_SUBJECT_CONTEXT subject;
    SeCaptureSubjectContext(&subject);
    BOOLEAN administrator = SeTokenIsAdmin(SeQuerySubjectContextToken(&subject));
    SeReleaseSubjectContext(&subject);
    return administrator;
}

NTSTATUS RunDriverWideRequest(ULONG FsControlCode) {
    if (FsControlCode == FSCTL_VEXO_REGISTER_INTERFACE_NOTIFICATION) return RegisterInterfaceNotification();

    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
    NTSTATUS status = PrepareDriverUnload();
    ExReleaseResourceLite(&FsData.Resource);
    return status;
}

BOOLEAN IsDriverWideCode(ULONG FsControlCode) {
    return FsControlCode == FSCTL_VEXO_PREPARE_UNLOAD || FsControlCode == FSCTL_VEXO_REGISTER_INTERFACE_NOTIFICATION;
}

NTSTATUS DriverWideRequest(PIRP_CONTEXT IrpContext, PIRP Irp, ULONG FsControlCode) {
    if (!FsIsControlDevice(IoGetCurrentIrpStackLocation(Irp)->DeviceObject)) return STATUS_INVALID_DEVICE_REQUEST;
    if (!IsRequestorAllowed(Irp)) return STATUS_ACCESS_DENIED;
    // The teardown waits for the driver's work in flight, whatever the caller's handle.
    IrpContext->Flags |= IRP_CONTEXT_FLAG_WAIT;
    return RunDriverWideRequest(FsControlCode);
}

// Completes or posts the request. The standard codes and the passing of the others to the
// serving process come with their handlers.
NTSTATUS UserFsRequest(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.FileSystemControl.FsControlCode;
    Irp->IoStatus.Information = 0;
    if (IsDriverWideCode(code)) return FsCompleteRequest(IrpContext, Irp, DriverWideRequest(IrpContext, Irp, code));
    if (!FsIsControlDevice(stack->DeviceObject) && FsIsPrivateVolumeCode(code))
        return FsPrivateVolumeControl(IrpContext, Irp);
    return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_DEVICE_REQUEST);
}

// Invalidating the volumes of a device is asked of the file system itself, outside any
// volume's request.
BOOLEAN IsInvalidateVolumes(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    return FsIsControlDevice(DeviceObject) && stack->MinorFunction == IRP_MN_USER_FS_REQUEST &&
           stack->Parameters.FileSystemControl.FsControlCode == FSCTL_INVALIDATE_VOLUMES;
}

}  // namespace

NTSTATUS FsCommonFileSystemControl(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (IrpContext->MinorFunction == IRP_MN_VERIFY_VOLUME) return FsVerifyVolume(IrpContext, irp);
    if (IrpContext->MinorFunction == IRP_MN_USER_FS_REQUEST) return UserFsRequest(IrpContext, irp);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (IrpContext->MinorFunction == IRP_MN_MOUNT_VOLUME)
        status = FsMountVolume(IrpContext, stack->Parameters.MountVolume.DeviceObject, stack->Parameters.MountVolume.Vpb);
    irp->IoStatus.Information = 0;
    return FsCompleteRequest(IrpContext, irp, status);
}

NTSTATUS FsdFileSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IsInvalidateVolumes(DeviceObject, Irp)) {
        KeEnterCriticalRegion();
        NTSTATUS status = FsInvalidateVolumes(Irp);
        KeLeaveCriticalRegion();
        return status;
    }
    BOOLEAN wait = IoGetCurrentIrpStackLocation(Irp)->FileObject == NULL || IoIsOperationSynchronous(Irp);
    return FsRunRequest(Irp, wait, FsCommonFileSystemControl);
}
