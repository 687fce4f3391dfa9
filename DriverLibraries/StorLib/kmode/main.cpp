// The storage bus library's start, stop and routing. The bus device, the storages and the
// redirector are built by their own sources; the start takes the library's share of the
// driver: its registry path, the optional routines, the core's callbacks and a reference
// on the process tracker.
#include <vexoprocs.h>

#include "busfdo.h"
#include "nrsup.h"
#include "storlibp.h"

STORLIB_DATA StorLibData;

namespace {

BOOLEAN IsWindows8OrLater(ULONG Major, ULONG Minor) { return Major > 6 || (Major == 6 && Minor >= 2); }

PVOID LookUpRoutine(PCWSTR Name) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    return MmGetSystemRoutineAddress(&name);
}

VOID LookUpOptionalRoutines() {
    StorLibData.AttachDeviceToDeviceStackSafe =
        (decltype(&IoAttachDeviceToDeviceStackSafe))LookUpRoutine(u"IoAttachDeviceToDeviceStackSafe");
    StorLibData.QueryDirectoryObject = (decltype(&ZwQueryDirectoryObject))LookUpRoutine(u"ZwQueryDirectoryObject");
    StorLibData.RegisterUncProviderEx = LookUpRoutine(u"FsRtlRegisterUncProviderEx");
}

// Whatever the start took, in reverse order.
VOID ReleaseLibraryState() {
    if (StorLibData.TrackerReferenced) ProcTrackStop();
    NrDeleteDevices();
    if (StorLibData.RegistryPath.Buffer != NULL) ExFreePoolWithTag(StorLibData.RegistryPath.Buffer, STORLIB_POOL_TAG);
    RtlZeroMemory(&StorLibData, sizeof(StorLibData));
}

}  // namespace

NTSTATUS StorLibDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                            const StorLibCallbacks* Callbacks) {
    RtlZeroMemory(&StorLibData, sizeof(StorLibData));
    StorLibData.DriverObject = DriverObject;
    PsGetVersion(&StorLibData.MajorVersion, &StorLibData.MinorVersion, NULL, NULL);
    StorLibData.NonPagedPoolType =
        IsWindows8OrLater(StorLibData.MajorVersion, StorLibData.MinorVersion) ? NonPagedPoolNx : NonPagedPool;

    NTSTATUS status =
        DuplicateUnicodeString(TRUE, PagedPool, STORLIB_POOL_TAG, RegistryPath, &StorLibData.RegistryPath);
    if (!NT_SUCCESS(status)) return status;

    StorLibData.TraceLevel = 0;
    ExInitializeFastMutex(&StorLibData.BusDeviceMutex);
    KeInitializeMutex(&StorLibData.AutoMount.Mutex, 0);
    KeInitializeEvent(&StorLibData.BusReplaced, NotificationEvent, TRUE);
    StorLibInitializeRefusalLog();
    LookUpOptionalRoutines();
    StorLibData.Callbacks = *Callbacks;
    status = NrCreateDevices(DriverObject, &StorLibData.RegistryPath);
    if (!NT_SUCCESS(status)) {
        ReleaseLibraryState();
        return status;
    }

    // A failed start of the tracker counts as a reference too, and is released as one.
    status = ProcTrackStart(FALSE);
    StorLibData.TrackerReferenced = TRUE;

    StorLibTrace(3, "StorLib: DriverEntry: Status=%08x\n", status);
    if (!NT_SUCCESS(status)) ReleaseLibraryState();
    return status;
}

// The bus device's detachment and deletion come first; their results are not looked at. A
// bus device that Plug and Play is replacing right now is waited for, so that it goes too, and
// so is a storage's removal under way (a teardown's work item, say): its storage, no longer
// counted, still has its device to delete.
VOID StorLibUnload() {
    ExAcquireFastMutex(&StorLibData.BusDeviceMutex);
    StorLibData.Unloading = TRUE;
    ExReleaseFastMutex(&StorLibData.BusDeviceMutex);
    KeWaitForSingleObject(&StorLibData.BusReplaced, Executive, KernelMode, FALSE, NULL);
    BusWaitForOperations();
    BusDetachFdo();
    BusDeleteFdo(TRUE);
    ReleaseLibraryState();
}

BOOLEAN StorLibIsOwnDevice(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject == StorLibData.NrControlDevice || DeviceObject == StorLibData.NrDevice) {
        return DeviceObject != NULL;
    }
    // Control and channel devices carry no extension: nothing to read there.
    const USHORT* extension = (const USHORT*)DeviceObject->DeviceExtension;
    if (extension == NULL) return FALSE;
    return *extension == STORLIB_NTC_BUS_FDO_EXTENSION || *extension == STORLIB_NTC_STORAGE_PDO_EXTENSION ||
           NrIsRedirectorDeviceKind(DeviceObject);
}

NTSTATUS StorLibDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    const USHORT* extension = (const USHORT*)DeviceObject->DeviceExtension;
    USHORT nodeType = extension != NULL ? *extension : 0;
    if (nodeType == STORLIB_NTC_BUS_FDO_EXTENSION) return BusFdoDispatch(DeviceObject, Irp);
    if (nodeType == STORLIB_NTC_STORAGE_PDO_EXTENSION) return StoragePdoDispatch(DeviceObject, Irp);
    return NrDispatch(DeviceObject, Irp);
}

BOOLEAN StorLibIsRedirectorDevice(PDEVICE_OBJECT DeviceObject) {
    return DeviceObject != NULL && DeviceObject == StorLibData.NrDevice;
}
