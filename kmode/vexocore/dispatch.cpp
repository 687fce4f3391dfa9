// The one routine behind all major functions of the driver object: it sends each request to
// the module that owns the kind of device it reached. And the file system's switch by major
// function.
#include <storlib.h>

#include "vexoprocs.h"

NTSTATUS FsCompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information, CCHAR PriorityBoost) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, PriorityBoost);
    return Status;
}

BOOLEAN FsIsControlDevice(PDEVICE_OBJECT DeviceObject) {
    return DeviceObject == FsData.DiskFileSystemDeviceObject || DeviceObject == FsData.CdromFileSystemDeviceObject;
}

namespace {

BOOLEAN IsFilterDevice(PDEVICE_OBJECT DeviceObject) {
    // The control devices and the channel device have no extension to look into.
    return DeviceObject->DeviceExtension != NULL &&
           NodeType(DeviceObject->DeviceExtension) == VEXO_NTC_FILTER_DEVICE_EXTENSION;
}

BOOLEAN IsFileSystemDevice(PDEVICE_OBJECT DeviceObject) {
    // The control devices and every mounted volume.
    return DeviceObject->DeviceType == FILE_DEVICE_CD_ROM_FILE_SYSTEM ||
           DeviceObject->DeviceType == FILE_DEVICE_DISK_FILE_SYSTEM ||
           DeviceObject->DeviceType == FILE_DEVICE_TAPE_FILE_SYSTEM;
}

}  // namespace

NTSTATUS DriverDispatchRouter(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IsFilterDevice(DeviceObject)) return FilterDeviceDispatch(DeviceObject, Irp);
    if (IsFileSystemDevice(DeviceObject)) return FsdDispatch(DeviceObject, Irp);
    if (DeviceObject == FsData.ChannelDeviceObject) return ChannelDispatch(DeviceObject, Irp);
    if (StorLibIsOwnDevice(DeviceObject)) return StorLibDispatch(DeviceObject, Irp);
    return FsCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
}

NTSTATUS FsdDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
    case IRP_MJ_CREATE:
        return FsdCreate(DeviceObject, Irp);
    case IRP_MJ_CLOSE:
        return FsdClose(DeviceObject, Irp);
    case IRP_MJ_CLEANUP:
        return FsdCleanup(DeviceObject, Irp);
    case IRP_MJ_FILE_SYSTEM_CONTROL:
        return FsdFileSystemControl(DeviceObject, Irp);
    case IRP_MJ_READ:
        return FsdRead(DeviceObject, Irp);
    case IRP_MJ_WRITE:
        return FsdWrite(DeviceObject, Irp);
    case IRP_MJ_FLUSH_BUFFERS:
        return FsdFlushBuffers(DeviceObject, Irp);
    case IRP_MJ_SET_INFORMATION:
        return FsdSetInformation(DeviceObject, Irp);
    case IRP_MJ_DIRECTORY_CONTROL:
        return FsdDirectoryControl(DeviceObject, Irp);
    case IRP_MJ_DEVICE_CONTROL:
        return FsdDeviceControl(DeviceObject, Irp);
    case IRP_MJ_PNP:
        return FsdPnp(DeviceObject, Irp);
    case IRP_MJ_QUERY_INFORMATION:
        return FsdQueryInformation(DeviceObject, Irp);
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
        return FsdQueryVolumeInformation(DeviceObject, Irp);
    case IRP_MJ_SET_VOLUME_INFORMATION:
        return FsdSetVolumeInformation(DeviceObject, Irp);
    case IRP_MJ_QUERY_SECURITY:
        return FsdQuerySecurity(DeviceObject, Irp);
    case IRP_MJ_SET_SECURITY:
        return FsdSetSecurity(DeviceObject, Irp);
    case IRP_MJ_QUERY_QUOTA:
        return FsdQueryQuota(DeviceObject, Irp);
    case IRP_MJ_SET_QUOTA:
        return FsdSetQuota(DeviceObject, Irp);
    case IRP_MJ_LOCK_CONTROL:
        return FsdLockControl(DeviceObject, Irp);
    case IRP_MJ_SHUTDOWN:
        return FsdShutdown(DeviceObject, Irp);
    case IRP_MJ_QUERY_EA:
        return FsCompleteIrp(Irp, STATUS_EAS_NOT_SUPPORTED, 0, IO_NO_INCREMENT);
    case IRP_MJ_SET_EA:
        // Extended attributes are not kept: setting them succeeds and stores nothing, and
        // the query answers that there are none to be had.
        return FsCompleteIrp(Irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
    default:
        // The remaining majors (named pipes, internal device control, mailslots, power, system
        // control, device change) are never served.
        return FsCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
    }
}
