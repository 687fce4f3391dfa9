// The driver: its entry (the file system's control device, registered, and the machine's
// system disk with the C: and \SystemRoot links), the dispatch of every request kind to its
// common routine, and the decoding of a file object's contexts.
#include "hostfsp.h"

namespace {

// Creates the driver's devices and links and routes each request by the device it reaches. The two
// folder paths must be set before the driver's entry runs, which copies them into the system
// disk's extension. After that a mount request reaches the control device, and file requests reach
// a volume device, whose VCB is found through its extension. File routines run under a guard that
// turns a raised status into a completed IRP, and they recover their FCB and CCB from the file
// object through the node type checks below.
std::string HostFsSystemFolderPath;
std::string HostFsSideFolderPath;
const char16_t HostFsDriveLink[] = u"\\GLOBAL??\\C:";
// \SystemRoot names the Windows folder of the system disk, as on Windows.
const char16_t HostFsSystemRootLink[] = u"\\SystemRoot";
// Must name the device that HostFsCreateSystemDisk creates.
const char16_t HostFsSystemRootTarget[] = u"\\Device\\HarddiskVolume1\\Windows";

// A request raised out of a common routine answers the raised status, as the exception
// filter of a Windows file system would.
NTSTATUS HostFsGuarded(PIRP Irp, NTSTATUS (*Routine)(PIRP)) {
    try {
        return Routine(Irp);
    } catch (const NT_RAISED_STATUS& raised) {
        // Completes the IRP itself, so a routine may raise only while it has not completed it. A
        // status the run-time library does not count as expected becomes
        // STATUS_UNEXPECTED_IO_ERROR.
        return HostFsComplete(Irp, FsRtlNormalizeNtstatus(raised.Status, STATUS_UNEXPECTED_IO_ERROR));
    }
}

// Routines that take only the IRP run under HostFsGuarded; those that also need the VCB do not fit
// its signature and are called directly.
NTSTATUS HostFsDispatchVolume(HOSTFS_VCB* Vcb, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: return HostFsCommonCreate(Vcb, Irp);
    case IRP_MJ_CLEANUP: return HostFsGuarded(Irp, HostFsCommonCleanup);
    case IRP_MJ_CLOSE: return HostFsGuarded(Irp, HostFsCommonClose);
    case IRP_MJ_READ: return HostFsGuarded(Irp, HostFsCommonRead);
    case IRP_MJ_WRITE: return HostFsGuarded(Irp, HostFsCommonWrite);
    case IRP_MJ_QUERY_INFORMATION: return HostFsGuarded(Irp, HostFsCommonQueryInformation);
    case IRP_MJ_SET_INFORMATION: return HostFsGuarded(Irp, HostFsCommonSetInformation);
    case IRP_MJ_DIRECTORY_CONTROL: return HostFsGuarded(Irp, HostFsCommonDirectoryControl);
    case IRP_MJ_QUERY_VOLUME_INFORMATION: return HostFsCommonQueryVolume(Vcb, Irp);
    case IRP_MJ_SET_VOLUME_INFORMATION: return HostFsCommonSetVolume(Vcb, Irp);
    case IRP_MJ_FLUSH_BUFFERS: return HostFsGuarded(Irp, HostFsCommonFlush);
    case IRP_MJ_LOCK_CONTROL: return HostFsGuarded(Irp, HostFsCommonLockControl);
    case IRP_MJ_QUERY_SECURITY: return HostFsGuarded(Irp, HostFsCommonQuerySecurity);
    case IRP_MJ_SET_SECURITY: return HostFsGuarded(Irp, HostFsCommonSetSecurity);
    // A volume without extended attributes, as a file system that lacks them answers; quotas
    // fall to the default below, as a file system that does not serve them at all.
    case IRP_MJ_QUERY_EA:
    case IRP_MJ_SET_EA: return HostFsComplete(Irp, STATUS_EAS_NOT_SUPPORTED);
    case IRP_MJ_FILE_SYSTEM_CONTROL:
        if (stack->MinorFunction != IRP_MN_USER_FS_REQUEST) return HostFsComplete(Irp, STATUS_INVALID_DEVICE_REQUEST);
        return HostFsGuarded(Irp, HostFsCommonUserFsControl);
    case IRP_MJ_SHUTDOWN:
        // The VCB is not used again once the volume is torn down.
        HostFsTeardownVolume(Vcb->VolumeDevice);
        return HostFsComplete(Irp, STATUS_SUCCESS);
    default: return HostFsComplete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// The control device takes opens of itself and the mount request.
NTSTATUS HostFsDispatchControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE: return HostFsComplete(Irp, STATUS_SUCCESS);
    case IRP_MJ_FILE_SYSTEM_CONTROL:
        if (stack->MinorFunction == IRP_MN_MOUNT_VOLUME) return HostFsMountVolume(DeviceObject, Irp);
        return HostFsComplete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    default: return HostFsComplete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Tells the driver's three kinds of device apart. The control device has the file system type and
// no extension, as it was created with an extension size of 0; a volume has that type and an
// extension leading to its VCB; the raw disk has another type and is refused.
NTSTATUS HostFsDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (DeviceObject->DeviceType == FILE_DEVICE_DISK_FILE_SYSTEM && !DeviceObject->DeviceExtension) {
        return HostFsDispatchControl(DeviceObject, Irp);
    }
    HOSTFS_VCB* vcb = HostFsVcbOfDevice(DeviceObject);
    // The raw disk is only a medium: requests to it are the disk class driver's, not ours.
    if (!vcb) return HostFsComplete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    // Executive resources must be taken with normal kernel APCs off, so this covers every volume
    // routine at once.
    KeEnterCriticalRegion();
    NTSTATUS status = HostFsDispatchVolume(vcb, Irp);
    KeLeaveCriticalRegion();
    return status;
}

// Each failure undoes the steps before it in reverse, so the caller has only its own control
// device to delete.
NTSTATUS HostFsCreateSystemDisk(PDRIVER_OBJECT DriverObject) {
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\HarddiskVolume1");
    PDEVICE_OBJECT disk;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(HOSTFS_DISK), &name, FILE_DEVICE_DISK, 0, FALSE, &disk);
    if (!NT_SUCCESS(status)) return status;
    auto extension = (HOSTFS_DISK*)disk->DeviceExtension;
    extension->NodeTypeCode = HOSTFS_NTC_DISK;
    // Not cut short: HostFsDriverEntry refuses paths of 1024 characters or more, leaving room for
    // the terminator.
    snprintf(extension->Folder, sizeof(extension->Folder), "%s", HostFsSystemFolderPath.c_str());
    snprintf(extension->SideFolder, sizeof(extension->SideFolder), "%s", HostFsSideFolderPath.c_str());
    disk->Flags &= ~DO_DEVICE_INITIALIZING;
    RtlInitUnicodeString(&link, HostFsDriveLink);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(disk);
        return status;
    }
    UNICODE_STRING root, target;
    RtlInitUnicodeString(&root, HostFsSystemRootLink);
    RtlInitUnicodeString(&target, HostFsSystemRootTarget);
    status = IoCreateSymbolicLink(&root, &target);
    if (NT_SUCCESS(status)) return status;
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(disk);
    return status;
}

// Only the machine unloads the driver, after the shutdown requests tore the volume down.
VOID HostFsUnload(PDRIVER_OBJECT DriverObject) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, HostFsDriveLink);
    IoDeleteSymbolicLink(&link);
    RtlInitUnicodeString(&link, HostFsSystemRootLink);
    IoDeleteSymbolicLink(&link);
    // Unregisters the control device, found by the same test as in HostFsDispatch, before any
    // device is deleted. The deleting loop ends because IoDeleteDevice takes the device off the
    // driver's list.
    for (PDEVICE_OBJECT device = DriverObject->DeviceObject; device; device = device->NextDevice) {
        if (device->DeviceType == FILE_DEVICE_DISK_FILE_SYSTEM && !device->DeviceExtension) IoUnregisterFileSystem(device);
    }
    while (DriverObject->DeviceObject) IoDeleteDevice(DriverObject->DeviceObject);
}

}  // namespace

// The IRP must not be touched after this; the status is returned from the argument for that
// reason.
NTSTATUS HostFsComplete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_DISK_INCREMENT);
    return Status;
}

// An MDL comes first because its system address holds in any process. Mapping it can fail, so
// callers must be ready for NULL.
PVOID HostFsUserBuffer(PIRP Irp) {
    if (Irp->MdlAddress) return MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
    return Irp->UserBuffer ? Irp->UserBuffer : Irp->AssociatedIrp.SystemBuffer;
}

// The type is checked before the extension is read, since the raw disk's extension is a different
// record.
HOSTFS_VCB* HostFsVcbOfDevice(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject->DeviceType != FILE_DEVICE_DISK_FILE_SYSTEM || !DeviceObject->DeviceExtension) return NULL;
    HOSTFS_VCB* vcb = ((HOSTFS_VOLUME_EXTENSION*)DeviceObject->DeviceExtension)->Vcb;
    if (!vcb || vcb->NodeTypeCode != HOSTFS_NTC_VCB) return NULL;
    return vcb;
}

// An open of the volume itself keeps a VCB in FsContext, so it fails the node type check and gets
// STATUS_INVALID_PARAMETER. The outputs are set on success only.
NTSTATUS HostFsDecodeFileObject(PFILE_OBJECT FileObject, HOSTFS_FCB** Fcb, HOSTFS_CCB** Ccb) {
    if (!FileObject) return STATUS_INVALID_PARAMETER;
    auto fcb = (HOSTFS_FCB*)FileObject->FsContext;
    auto ccb = (HOSTFS_CCB*)FileObject->FsContext2;
    if (!fcb || fcb->Header.NodeTypeCode != HOSTFS_NTC_FCB) return STATUS_INVALID_PARAMETER;
    if (!ccb || ccb->NodeTypeCode != HOSTFS_NTC_CCB) return STATUS_INVALID_PARAMETER;
    *Fcb = fcb;
    *Ccb = ccb;
    return STATUS_SUCCESS;
}

// FileObject must not be NULL here, unlike in HostFsDecodeFileObject.
HOSTFS_CCB* HostFsVolumeOpenCcb(PFILE_OBJECT FileObject) {
    auto vcb = (HOSTFS_VCB*)FileObject->FsContext;
    auto ccb = (HOSTFS_CCB*)FileObject->FsContext2;
    if (!vcb || vcb->NodeTypeCode != HOSTFS_NTC_VCB || !ccb || ccb->NodeTypeCode != HOSTFS_NTC_CCB) return NULL;
    return ccb;
}

// A call after HostFsDriverEntry does not reach the disk already created.
VOID HostFsSetSystemFolder(const std::string& Folder, const std::string& SideFolder) {
    HostFsSystemFolderPath = Folder;
    HostFsSideFolderPath = SideFolder;
}

NTSTATUS HostFsDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    if (HostFsSystemFolderPath.size() >= HOSTFS_MAX_HOST_PATH) return STATUS_NAME_TOO_LONG;
    if (HostFsSideFolderPath.size() >= HOSTFS_MAX_HOST_PATH) return STATUS_NAME_TOO_LONG;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\FileSystem\\HostFsControl");
    PDEVICE_OBJECT control;
    NTSTATUS status = IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &control);
    if (!NT_SUCCESS(status)) return status;
    status = HostFsCreateSystemDisk(DriverObject);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(control);
        return status;
    }
    for (PDRIVER_DISPATCH& routine : DriverObject->MajorFunction) routine = HostFsDispatch;
    DriverObject->DriverUnload = HostFsUnload;
    control->Flags &= ~DO_DEVICE_INITIALIZING;
    // Comes last, since mount requests may arrive from here on and need the dispatch table and the
    // disk in place.
    IoRegisterFileSystem(control);
    return STATUS_SUCCESS;
}
