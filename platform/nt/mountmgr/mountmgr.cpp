// The Mount Point Manager's driver: the device \Device\MountPointManager (and its DOS name),
// its requests, and who may send them. Queries and waits for a change are anyone's; a change
// (a volume announced, a point made or deleted, automatic mounting switched) comes from kernel
// mode, LocalSystem or an administrator, and one that changes the points moves the database's
// change count.
#include "mountmgrp.h"

MOUNTMGR_STATE MountMgrState;

namespace {

// Set by MountMgrDriverEntry and kept so that Unload can delete the device; NULL while there is
// none.
PDEVICE_OBJECT MountMgrDevice;
constexpr WCHAR DosName[] = u"\\DosDevices\\MountPointManager";

// Ends a request that did not pend. The status is returned from the parameter, not read back from
// the IRP, because the IRP may be freed once it is completed.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    // STATUS_BUFFER_OVERFLOW is no success by NT_SUCCESS, yet its answer carries the size needed.
    // Information must survive for it, or the I/O manager would copy nothing back to the caller.
    if (!NT_SUCCESS(Status) && Status != STATUS_BUFFER_OVERFLOW) Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// DispatchDeviceControl asks this twice: before the request to decide whether the sender needs
// rights, and after it to decide whether the change count moves. A new request that alters points
// must be listed here as well as in Request.
BOOLEAN IsChange(ULONG Code) {
    switch (Code) {
    case IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION:
    case IOCTL_MOUNTMGR_CREATE_POINT:
    case IOCTL_MOUNTMGR_DELETE_POINTS:
    case IOCTL_MOUNTMGR_SET_AUTO_MOUNT:
    case IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED:
    case IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_DELETED:
        return TRUE;
    default:
        return FALSE;
    }
}

// LocalSystem's token holds the administrators' group too.
BOOLEAN RequestorMayChange(PIRP Irp) {
    // Kernel callers pass without a token check, since the thread they happen to run on may belong
    // to an ordinary user.
    if (Irp->RequestorMode == KernelMode) return TRUE;
    SECURITY_SUBJECT_CONTEXT subject;
    SeCaptureSubjectContext(&subject);
    // The context's token is the impersonation token when the thread has one, otherwise the
    // process's, so a server acting for a client is judged as that client.
    BOOLEAN admitted = SeTokenIsAdmin(SeQuerySubjectContextToken(&subject));
    SeReleaseSubjectContext(&subject);
    return admitted;
}

NTSTATUS QueryAutoMount(PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength <
        sizeof(MOUNTMGR_QUERY_AUTO_MOUNT)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The lock keeps the read apart from SetAutoMount, which changes the flag under the same lock.
    std::lock_guard<std::mutex> guard(MountMgrState.Lock);
    ((PMOUNTMGR_QUERY_AUTO_MOUNT)Irp->AssociatedIrp.SystemBuffer)->CurrentState =
        MountMgrState.AutoMount ? Enabled : Disabled;
    Irp->IoStatus.Information = sizeof(MOUNTMGR_QUERY_AUTO_MOUNT);
    return STATUS_SUCCESS;
}

NTSTATUS SetAutoMount(PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength <
        sizeof(MOUNTMGR_SET_AUTO_MOUNT)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Read as a number: a caller's word need not be one of the states.
    ULONG state = *(PULONG)Irp->AssociatedIrp.SystemBuffer;
    if (state != Enabled && state != Disabled) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(MountMgrState.Lock);
    // The registry comes first and the flag follows only if that worked, so a failed write leaves
    // both at the old setting. Holding the lock over both keeps two callers from leaving them
    // different.
    NTSTATUS status = MountMgrStoreAutoMount(state == Enabled);
    if (NT_SUCCESS(status)) MountMgrState.AutoMount = state == Enabled;
    return status;
}

// The handlers fill the system buffer and Information but do not complete the IRP;
// DispatchDeviceControl does that with the status they return, unless it is STATUS_PENDING.
NTSTATUS Request(PIRP Irp, ULONG Code) {
    switch (Code) {
    case IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION:
        return MountMgrVolumeArrival(Irp);
    case IOCTL_MOUNTMGR_CREATE_POINT:
        return MountMgrCreatePoint(Irp);
    case IOCTL_MOUNTMGR_DELETE_POINTS:
        return MountMgrDeletePoints(Irp);
    case IOCTL_MOUNTMGR_QUERY_POINTS:
        return MountMgrQueryPoints(Irp);
    case IOCTL_MOUNTMGR_CHANGE_NOTIFY:
        return MountMgrChangeNotify(Irp);
    case IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT:
        return QueryAutoMount(Irp);
    case IOCTL_MOUNTMGR_SET_AUTO_MOUNT:
        return SetAutoMount(Irp);
    case IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED:
        return MountMgrVolumeMountPoint(Irp, TRUE);
    case IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_DELETED:
        return MountMgrVolumeMountPoint(Irp, FALSE);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    Irp->IoStatus.Information = 0;
    if (IsChange(code) && !RequestorMayChange(Irp)) return Complete(Irp, STATUS_ACCESS_DENIED);
    NTSTATUS status = Request(Irp, code);
    // A pending IRP belongs to the waiters' list and may already have been completed on another
    // thread, so it must not be touched after this point.
    if (status == STATUS_PENDING) return status;
    // The count moves only after the handler has returned and released the manager's lock.
    // Switching automatic mounting needs the rights of a change but alters no point, so it wakes
    // no one.
    if (NT_SUCCESS(status) && IsChange(code) && code != IOCTL_MOUNTMGR_SET_AUTO_MOUNT) MountMgrDatabaseChanged();
    return Complete(Irp, status);
}

NTSTATUS DispatchOpenClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return Complete(Irp, STATUS_SUCCESS); }

VOID Unload(PDRIVER_OBJECT DriverObject) {
    // Pending requests are ended first, while the device and the driver's cancel routine still
    // exist.
    MountMgrCancelChangeWaiters();
    MountMgrDropVolumes();
    UNICODE_STRING dosName;
    RtlInitUnicodeString(&dosName, DosName);
    IoDeleteSymbolicLink(&dosName);
    IoDeleteDevice(MountMgrDevice);
    MountMgrDevice = NULL;
}

}  // namespace

namespace {

// The database's names ("\DosDevices\X:", "\??\Volume{...}") are global names, whichever
// logon session the requestor's thread is in.
std::u16string MountMgrGlobalName(const std::u16string& Point) {
    for (const std::u16string prefix : {u"\\DosDevices\\", u"\\??\\"}) {
        if (Point.size() <= prefix.size()) continue;
        UNICODE_STRING head = MountMgrCounted(prefix), start = MountMgrCounted(Point);
        start.Length = head.Length;
        if (RtlEqualUnicodeString(&head, &start, TRUE)) return u"\\GLOBAL??\\" + Point.substr(prefix.size());
    }
    return Point;
}

}  // namespace

BOOLEAN MountMgrLinkExists(const std::u16string& Point) {
    // The counted name only points into this string, so it has to be a variable that outlives the
    // call.
    std::u16string global = MountMgrGlobalName(Point);
    UNICODE_STRING name = MountMgrCounted(global);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE link;
    // The link is opened just to learn whether it is there; a failure to open it counts as no
    // link.
    if (!NT_SUCCESS(ZwOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &attributes))) return FALSE;
    ZwClose(link);
    return TRUE;
}

NTSTATUS MountMgrCreateLink(const std::u16string& Point, const std::u16string& DeviceName) {
    std::u16string global = MountMgrGlobalName(Point);
    UNICODE_STRING name = MountMgrCounted(global), target = MountMgrCounted(DeviceName);
    return IoCreateSymbolicLink(&name, &target);
}

VOID MountMgrDeleteLink(const std::u16string& Point) {
    std::u16string global = MountMgrGlobalName(Point);
    UNICODE_STRING name = MountMgrCounted(global);
    IoDeleteSymbolicLink(&name);
}

NTSTATUS MountMgrDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNICODE_STRING name, dosName;
    RtlInitUnicodeString(&name, MOUNTMGR_DEVICE_NAME);
    RtlInitUnicodeString(&dosName, DosName);
    NTSTATUS status = IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &MountMgrDevice);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateSymbolicLink(&dosName, &name);
    if (!NT_SUCCESS(status)) {
        // Without its DOS name the driver does not start, and a failed entry gets no unload call,
        // so the device is deleted here.
        IoDeleteDevice(MountMgrDevice);
        MountMgrDevice = NULL;
        return status;
    }
    // A machine powered off under the manager never unloaded it: what it knew went with the
    // namespace of that boot.
    MountMgrState.Volumes.clear();
    // The path is copied before MountMgrLoadAutoMount, which opens that key.
    MountMgrState.ServiceKey = MountMgrText(RegistryPath->Buffer, RegistryPath->Length);
    // The default has to be set before loading, because a missing NoAutoMount leaves the flag as
    // it is.
    MountMgrState.AutoMount = TRUE;
    MountMgrLoadAutoMount();
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
