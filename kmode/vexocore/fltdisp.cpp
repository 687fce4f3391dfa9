// What a filter device does with a request: a mount gives the new volume a filter of its
// own, a file system load takes the filter off its recognizer, an open by a serving thread
// goes straight to the file system beneath, and everything else passes through.
#include "vexoprocs.h"

namespace {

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

NTSTATUS MountVolume(PDEVICE_OBJECT FilterDevice, PIRP Irp) {
    PDEVICE_OBJECT realDevice = IoGetCurrentIrpStackLocation(Irp)->Parameters.MountVolume.Vpb->RealDevice;
    PDEVICE_OBJECT volumeFilter;
    NTSTATUS status = FilterCreateDevice(FilterDevice, NULL, realDevice, &volumeFilter);
    if (!NT_SUCCESS(status)) return FsCompleteIrp(Irp, status, 0, IO_NO_INCREMENT);

    status = PassDownAndWait(Extension(FilterDevice)->LowerDevice, Irp);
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

// The recognizer loads the real file system in its place: the filter comes off for the
// load, and goes back on only when the recognizer stays.
NTSTATUS LoadFileSystem(PDEVICE_OBJECT FilterDevice, PIRP Irp) {
    PFILTER_DEVICE_EXTENSION extension = Extension(FilterDevice);
    PDEVICE_OBJECT lower = extension->LowerDevice;
    IoDetachDevice(lower);
    extension->LowerDevice = NULL;
    NTSTATUS status = PassDownAndWait(lower, Irp);
    BOOLEAN recognizerStays = !NT_SUCCESS(status) && status != STATUS_IMAGE_ALREADY_LOADED;
    if (!recognizerStays || !NT_SUCCESS(FilterAttach(FilterDevice, extension->Target))) IoDeleteDevice(FilterDevice);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

BOOLEAN FiltersCreates(PFILTER_DEVICE_EXTENSION Extension) {
    return Extension->RealDevice != NULL || Extension->Target->DeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM;
}

// A serving thread must not wait for an oplock break that its own answers would have to
// bring, nor for another filter; on this driver's own volumes only a mount that allowed it
// may open at all.
NTSTATUS Create(PFILTER_DEVICE_EXTENSION Extension, PIRP Irp) {
    ULONG flag = 0;
    if (!FiltersCreates(Extension) || !ThreadListContains(PsGetCurrentProcessId(), PsGetCurrentThreadId(), &flag))
        return PassThrough(Extension->LowerDevice, Irp);
    if (Extension->Target->DriverObject == FsData.DriverObject && flag == 0)
        return FsCompleteIrp(Irp, STATUS_ACCESS_DENIED, 0, IO_NO_INCREMENT);
    IoGetCurrentIrpStackLocation(Irp)->Parameters.Create.Options |= FILE_COMPLETE_IF_OPLOCKED;
    return PassThrough(Extension->Target, Irp);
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
