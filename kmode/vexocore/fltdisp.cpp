// What a filter device does with a request: a mount gives the new volume a filter of its
// own, a file system load takes the filter off its recognizer, an open by a serving thread
// goes on to the device below without waiting for oplock breaks, and everything else passes
// through.
#include "eventlog.h"
#include "vexoprocs.h"

namespace {

// Event-log line of the failure point.
constexpr ULONG LINE_FILTER_MOUNT_DEVICE = 41;

PFILTER_DEVICE_EXTENSION Extension(PDEVICE_OBJECT FilterDevice) {
    return (PFILTER_DEVICE_EXTENSION)FilterDevice->DeviceExtension;
}

NTSTATUS PassThrough(PDEVICE_OBJECT LowerDevice, PIRP Irp) {
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(LowerDevice, Irp);
}

// The IRP comes back to the caller, not completed, with the status of the layers below.
NTSTATUS PassDownAndWait(PDEVICE_OBJECT LowerDevice, PIRP Irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, FsSignalEventCompletion, &event, TRUE, TRUE, TRUE);
    InterlockedIncrement(&FilterRequestsInFlight);
    if (IoCallDriver(LowerDevice, Irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    InterlockedDecrement(&FilterRequestsInFlight);
    return Irp->IoStatus.Status;
}

// Without a filter device of its own the volume goes unfiltered: the mount is the other
// file system's, not this driver's to fail.
NTSTATUS MountThrough(PDEVICE_OBJECT FilterDevice, PDEVICE_OBJECT LowerDevice, PIRP Irp) {
    PDEVICE_OBJECT realDevice = IoGetCurrentIrpStackLocation(Irp)->Parameters.MountVolume.Vpb->RealDevice;
    PDEVICE_OBJECT volumeFilter;
    NTSTATUS status = FilterCreateDevice(FilterDevice, NULL, realDevice, &volumeFilter);
    if (!NT_SUCCESS(status)) {
        EVENTLOG_WRITE(status, LINE_FILTER_MOUNT_DEVICE, NULL);
        return PassThrough(LowerDevice, Irp);
    }

    status = PassDownAndWait(LowerDevice, Irp);
    // The mount may have swapped the parameter block: the disk's own names the volume now.
    PDEVICE_OBJECT volume = realDevice->Vpb ? realDevice->Vpb->DeviceObject : NULL;
    if (NT_SUCCESS(status) && volume) {
        FilterAttachVolume(volumeFilter, volume);
    } else {
        IoDeleteDevice(volumeFilter);
    }
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// A filter taken off meanwhile passes the mount to the file system it was on.
NTSTATUS MountVolume(PDEVICE_OBJECT FilterDevice, PIRP Irp) {
    PDEVICE_OBJECT lower = FilterBeginRequest(FilterDevice);
    NTSTATUS status =
        lower ? MountThrough(FilterDevice, lower, Irp) : PassThrough(Extension(FilterDevice)->Target, Irp);
    FilterEndRequest(FilterDevice);
    return status;
}

// The recognizer loads the real file system in its place: the filter comes off for the
// load, and goes back on only when the recognizer stays. When an unregistration took it off
// first, the device is that unregistration's to delete.
NTSTATUS LoadFileSystem(PDEVICE_OBJECT FilterDevice, PIRP Irp) {
    PFILTER_DEVICE_EXTENSION extension = Extension(FilterDevice);
    FilterBeginRequest(FilterDevice);
    PDEVICE_OBJECT lower = FilterTakeOff(FilterDevice);
    if (!lower) {
        NTSTATUS status = PassThrough(extension->Target, Irp);
        FilterEndRequest(FilterDevice);
        return status;
    }
    NTSTATUS status = PassDownAndWait(lower, Irp);
    BOOLEAN recognizerStays = !NT_SUCCESS(status) && status != STATUS_IMAGE_ALREADY_LOADED;
    BOOLEAN kept = recognizerStays && NT_SUCCESS(FilterAttach(FilterDevice, extension->Target));
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    FilterEndRequest(FilterDevice);
    if (!kept) IoDeleteDevice(FilterDevice);
    return status;
}

BOOLEAN FiltersCreates(PFILTER_DEVICE_EXTENSION Extension) {
    return Extension->RealDevice != NULL || Extension->Target->DeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM;
}

// A serving thread must not wait for an oplock break that its own answers would have to
// bring; the filters below still see its open. On this driver's own volumes only a mount
// that allowed it may open at all.
NTSTATUS Create(PFILTER_DEVICE_EXTENSION Extension, PIRP Irp) {
    ULONG flag = 0;
    if (!FiltersCreates(Extension) || !ThreadListContains(PsGetCurrentProcessId(), PsGetCurrentThreadId(), &flag))
        return PassThrough(Extension->LowerDevice, Irp);
    if (Extension->Target->DriverObject == FsData.DriverObject && flag == 0)
        return FsCompleteIrp(Irp, STATUS_ACCESS_DENIED, 0, IO_NO_INCREMENT);
    IoGetCurrentIrpStackLocation(Irp)->Parameters.Create.Options |= FILE_COMPLETE_IF_OPLOCKED;
    return PassThrough(Extension->LowerDevice, Irp);
}

}  // namespace

NTSTATUS FilterDeviceDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PFILTER_DEVICE_EXTENSION extension = Extension(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL && stack->MinorFunction == IRP_MN_MOUNT_VOLUME)
        return MountVolume(DeviceObject, Irp);
    if (stack->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL && stack->MinorFunction == IRP_MN_LOAD_FILE_SYSTEM)
        return LoadFileSystem(DeviceObject, Irp);
    if (stack->MajorFunction == IRP_MJ_CREATE) return Create(extension, Irp);
    return PassThrough(extension->LowerDevice, Irp);
}
