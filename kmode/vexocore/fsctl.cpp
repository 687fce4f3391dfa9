// IRP_MJ_FILE_SYSTEM_CONTROL. For now the driver-wide private codes on the control devices;
// mounting, verifying and the codes sent to volumes arrive with the volumes.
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

    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
    NTSTATUS status = PrepareDriverUnload();
    ExReleaseResourceLite(&FsData.Resource);
    KeLeaveCriticalRegion();
    return status;
}

NTSTATUS UserFsRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.FileSystemControl.FsControlCode;
    if (code != FSCTL_VEXO_PREPARE_UNLOAD && code != FSCTL_VEXO_REGISTER_INTERFACE_NOTIFICATION) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!FsIsControlDevice(DeviceObject)) return STATUS_INVALID_DEVICE_REQUEST;
    if (!IsRequestorAllowed(Irp)) return STATUS_ACCESS_DENIED;
    return RunDriverWideRequest(code);
}

}  // namespace

NTSTATUS FsdFileSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_USER_FS_REQUEST) {
        status = UserFsRequest(DeviceObject, Irp);
    }
    return FsCompleteIrp(Irp, status, 0, IO_NO_INCREMENT);
}
