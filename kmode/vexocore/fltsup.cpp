// Filter support on other file systems: its start by the first storage, the registration
// change callback that puts a filter device on every local and network file system and on
// the volumes they have mounted, and the making and taking down of filter devices. What the
// filter devices do with requests is in fltdisp.cpp.
#include "eventlog.h"
#include "vexoprocs.h"

volatile LONG FilterRequestsInFlight;

namespace {

FAST_MUTEX FilterAttachMutex;

// Event-log line of the failure point.
constexpr ULONG LINE_FILTER_START = 845;

constexpr ULONG CopiedDeviceFlags = DO_BUFFERED_IO | DO_DIRECT_IO | DO_SUPPORTS_TRANSACTIONS;

PFILTER_DEVICE_EXTENSION Extension(PDEVICE_OBJECT FilterDevice) {
    return (PFILTER_DEVICE_EXTENSION)FilterDevice->DeviceExtension;
}

// Only this driver's devices are looked into: another driver's extension is not ours to read.
BOOLEAN IsOwnFilterDevice(PDEVICE_OBJECT DeviceObject) {
    return DeviceObject->DriverObject == FsData.DriverObject && DeviceObject->DeviceExtension != NULL &&
           NodeType(DeviceObject->DeviceExtension) == VEXO_NTC_FILTER_DEVICE_EXTENSION;
}

BOOLEAN IsFilteredFileSystemType(DEVICE_TYPE DeviceType) {
    return DeviceType == FILE_DEVICE_DISK_FILE_SYSTEM || DeviceType == FILE_DEVICE_CD_ROM_FILE_SYSTEM ||
           DeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM || DeviceType == FILE_DEVICE_TAPE_FILE_SYSTEM;
}

// The file system recognizer only loads the real file systems; it has nothing to filter.
BOOLEAN IsRecognizer(PDEVICE_OBJECT DeviceObject) {
    UNICODE_STRING recognizer = RTL_CONSTANT_STRING(u"\\FileSystem\\Fs_Rec");
    return RtlEqualUnicodeString(&DeviceObject->DriverObject->DriverName, &recognizer, TRUE);
}

VOID CopyDeviceTraits(PDEVICE_OBJECT FilterDevice, PDEVICE_OBJECT From) {
    FilterDevice->Flags |= From->Flags & CopiedDeviceFlags;
    FilterDevice->Characteristics |= From->Characteristics & FILE_DEVICE_SECURE_OPEN;
}

NTSTATUS AttachToStack(PDEVICE_OBJECT FilterDevice, PDEVICE_OBJECT Target) {
    PFILTER_DEVICE_EXTENSION extension = Extension(FilterDevice);
    auto attachSafe =
        (decltype(&IoAttachDeviceToDeviceStackSafe))FsOptionalRoutines[OptIoAttachDeviceToDeviceStackSafe];
    if (attachSafe) return attachSafe(FilterDevice, Target, &extension->LowerDevice);
    extension->LowerDevice = IoAttachDeviceToDeviceStack(FilterDevice, Target);
    return extension->LowerDevice ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

// Windows 2000 has no way down a stack: the walk goes up from the device.
BOOLEAN IsAttachedUpwards(PDEVICE_OBJECT DeviceObject) {
    for (PDEVICE_OBJECT device = DeviceObject; device; device = device->AttachedDevice) {
        if (IsOwnFilterDevice(device)) return TRUE;
    }
    return FALSE;
}

// A mount or load still in the device's dispatch ends before the device goes; none can
// begin once the filter is off its stack.
VOID WaitForRequests(PDEVICE_OBJECT FilterDevice) {
    LARGE_INTEGER interval;
    interval.QuadPart = -100000LL;  // 10 ms
    while (InterlockedCompareExchange(&Extension(FilterDevice)->RequestsInFlight, 0, 0) != 0)
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// From the top of the device's stack down to its bottom.
BOOLEAN IsFilterAttached(PDEVICE_OBJECT DeviceObject) {
    auto getTop = (decltype(&IoGetAttachedDeviceReference))FsOptionalRoutines[OptIoGetAttachedDeviceReference];
    auto getLower = (decltype(&IoGetLowerDeviceObject))FsOptionalRoutines[OptIoGetLowerDeviceObject];
    if (!getTop || !getLower) return IsAttachedUpwards(DeviceObject);
    PDEVICE_OBJECT device = getTop(DeviceObject);
    while (device) {
        if (IsOwnFilterDevice(device)) {
            ObDereferenceObject(device);
            return TRUE;
        }
        PDEVICE_OBJECT lower = getLower(device);
        ObDereferenceObject(device);
        device = lower;
    }
    return FALSE;
}

// A volume that carries no filter of this driver yet gets one, with its disk as real device.
VOID AttachToMountedVolume(PDEVICE_OBJECT ControlDevice, PDEVICE_OBJECT VolumeDevice) {
    if (VolumeDevice == ControlDevice || VolumeDevice->DeviceType != ControlDevice->DeviceType) return;
    if (IsFilterAttached(VolumeDevice)) return;
    auto getDisk = (decltype(&IoGetDiskDeviceObject))FsOptionalRoutines[OptIoGetDiskDeviceObject];
    PDEVICE_OBJECT disk;
    if (!getDisk || !NT_SUCCESS(getDisk(VolumeDevice, &disk))) return;
    PDEVICE_OBJECT filter;
    NTSTATUS status = FilterCreateDevice(ControlDevice, NULL, disk, &filter);
    ObDereferenceObject(disk);
    if (NT_SUCCESS(status)) FilterAttachVolume(filter, VolumeDevice);
}

// The file system's devices, each referenced; the caller frees the list. The list may grow
// between the count and the copy.
NTSTATUS EnumerateDevices(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT** List, PULONG Count) {
    auto enumerate = (decltype(&IoEnumerateDeviceObjectList))FsOptionalRoutines[OptIoEnumerateDeviceObjectList];
    ULONG count = 0;
    NTSTATUS status = enumerate(DriverObject, NULL, 0, &count);
    while (status == STATUS_BUFFER_TOO_SMALL) {
        ULONG bytes = count * sizeof(PDEVICE_OBJECT);
        *List = (PDEVICE_OBJECT*)ExAllocatePoolWithTag(NonPagedPool, bytes, VEXO_POOL_TAG);
        if (!*List) return STATUS_INSUFFICIENT_RESOURCES;
        status = enumerate(DriverObject, *List, bytes, &count);
        if (!NT_SUCCESS(status)) ExFreePoolWithTag(*List, VEXO_POOL_TAG);
    }
    *Count = count;
    return status;
}

VOID AttachToMountedVolumes(PDEVICE_OBJECT ControlDevice) {
    if (!FsOptionalRoutines[OptIoEnumerateDeviceObjectList]) return;
    PDEVICE_OBJECT* devices = NULL;
    ULONG count = 0;
    if (!NT_SUCCESS(EnumerateDevices(ControlDevice->DriverObject, &devices, &count)) || count == 0) return;
    for (ULONG i = 0; i < count; i++) {
        AttachToMountedVolume(ControlDevice, devices[i]);
        ObDereferenceObject(devices[i]);
    }
    ExFreePoolWithTag(devices, VEXO_POOL_TAG);
}

VOID AttachToFileSystem(PDEVICE_OBJECT ControlDevice) {
    PDEVICE_OBJECT filter;
    if (!NT_SUCCESS(FilterCreateDevice(ControlDevice, ControlDevice, NULL, &filter))) return;
    if (!NT_SUCCESS(FilterAttach(filter, ControlDevice))) {
        IoDeleteDevice(filter);
        return;
    }
    AttachToMountedVolumes(ControlDevice);
}

VOID DetachFromDevice(PDEVICE_OBJECT ControlDevice) {
    for (PDEVICE_OBJECT device = ControlDevice->AttachedDevice; device; device = device->AttachedDevice) {
        if (!IsOwnFilterDevice(device)) continue;
        // A load that took the filter off first keeps the device, and deletes it itself.
        if (!FilterTakeOff(device)) return;
        WaitForRequests(device);
        IoDeleteDevice(device);
        return;
    }
}

}  // namespace

VOID FilterDetach(PDEVICE_OBJECT Device) { DetachFromDevice(Device); }

// Under the attach mutex, as the take-off is: a request either begins with the device below
// or finds the filter off already.
PDEVICE_OBJECT FilterBeginRequest(PDEVICE_OBJECT FilterDevice) {
    ExAcquireFastMutex(&FilterAttachMutex);
    InterlockedIncrement(&Extension(FilterDevice)->RequestsInFlight);
    PDEVICE_OBJECT lower = Extension(FilterDevice)->LowerDevice;
    ExReleaseFastMutex(&FilterAttachMutex);
    return lower;
}

// The request's last touch of the device: its deletion may follow at once.
VOID FilterEndRequest(PDEVICE_OBJECT FilterDevice) { InterlockedDecrement(&Extension(FilterDevice)->RequestsInFlight); }

// A load and an unregistration may both take the filter off: the one that finds it on owns
// its deletion.
PDEVICE_OBJECT FilterTakeOff(PDEVICE_OBJECT FilterDevice) {
    ExAcquireFastMutex(&FilterAttachMutex);
    PFILTER_DEVICE_EXTENSION extension = Extension(FilterDevice);
    PDEVICE_OBJECT lower = extension->LowerDevice;
    if (lower) IoDetachDevice(lower);
    extension->LowerDevice = NULL;
    ExReleaseFastMutex(&FilterAttachMutex);
    return lower;
}

// Stands for a mini-filter registration that this system does not make: it succeeds, and
// there is nothing for FilterUnregister to undo.
NTSTATUS FilterRegister(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, PCWSTR FilterName) {
    return STATUS_SUCCESS;
}

VOID FilterUnregister() {}

// Started once, by the first storage. Registering the callback reports the file systems
// registered already, so every one of them is filtered when this returns.
NTSTATUS FilterStart() {
    ExInitializeFastMutex(&FilterAttachMutex);
    FilterRequestsInFlight = 0;
    FsData.FilterFastIoDispatch = FilterBuildFastIoTable();
    auto registerEx =
        (decltype(&IoRegisterFsRegistrationChangeEx))FsOptionalRoutines[OptIoRegisterFsRegistrationChangeEx];
    NTSTATUS status = registerEx ? registerEx(FsData.DriverObject, FilterFsChangeCallback)
                                 : IoRegisterFsRegistrationChange(FsData.DriverObject, FilterFsChangeCallback);
    if (!NT_SUCCESS(status)) EVENTLOG_WRITE(status, LINE_FILTER_START, NULL);
    return status;
}

// Filter devices cannot be taken off the file systems they watch: once filter support has
// started, the driver stays loaded.
NTSTATUS FilterStop() { return STATUS_NOT_SUPPORTED; }

VOID FilterUnload() {}

VOID FilterFsChangeCallback(PDEVICE_OBJECT DeviceObject, BOOLEAN FsActive) {
    if (!IsFilteredFileSystemType(DeviceObject->DeviceType) || IsRecognizer(DeviceObject)) return;
    if (FsActive) {
        AttachToFileSystem(DeviceObject);
    } else {
        DetachFromDevice(DeviceObject);
    }
}

NTSTATUS FilterAttach(PDEVICE_OBJECT FilterDevice, PDEVICE_OBJECT Target) {
    CopyDeviceTraits(FilterDevice, Target);
    if (!NT_SUCCESS(AttachToStack(FilterDevice, Target))) return STATUS_NO_SUCH_DEVICE;
    FilterDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS FilterCreateDevice(PDEVICE_OBJECT Like, PDEVICE_OBJECT Target, PDEVICE_OBJECT RealDevice,
                            PDEVICE_OBJECT* FilterDevice) {
    NTSTATUS status = IoCreateDevice(FsData.DriverObject, sizeof(FILTER_DEVICE_EXTENSION), NULL, Like->DeviceType, 0,
                                     FALSE, FilterDevice);
    if (!NT_SUCCESS(status)) return status;
    PFILTER_DEVICE_EXTENSION extension = Extension(*FilterDevice);
    RtlZeroMemory(extension, sizeof(*extension));
    extension->NodeTypeCode = VEXO_NTC_FILTER_DEVICE_EXTENSION;
    extension->NodeByteSize = sizeof(*extension);
    extension->FilterDevice = *FilterDevice;
    extension->Target = Target;
    extension->RealDevice = RealDevice;
    return STATUS_SUCCESS;
}

// Under the attach mutex, so that no second filter lands on a volume between the check and
// the attach. A volume still being set up may refuse at first: eight tries, 0.5 s apart.
NTSTATUS FilterAttachVolume(PDEVICE_OBJECT FilterDevice, PDEVICE_OBJECT VolumeDevice) {
    constexpr ULONG AttachTries = 8;
    ExAcquireFastMutex(&FilterAttachMutex);
    NTSTATUS status = STATUS_SUCCESS;
    if (IsFilterAttached(VolumeDevice)) {
        IoDeleteDevice(FilterDevice);
    } else {
        Extension(FilterDevice)->Target = VolumeDevice;
        for (ULONG attempt = 0; attempt < AttachTries; attempt++) {
            status = FilterAttach(FilterDevice, VolumeDevice);
            if (NT_SUCCESS(status) || attempt + 1 == AttachTries) break;
            LARGE_INTEGER interval;
            interval.QuadPart = -5000000LL;  // 0.5 s
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
        if (!NT_SUCCESS(status)) IoDeleteDevice(FilterDevice);
    }
    ExReleaseFastMutex(&FilterAttachMutex);
    return status;
}
