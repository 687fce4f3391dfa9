// The storage bus library's start, stop and routing, and the bus entry points that the file
// system core calls. The bus device, the storages and the redirector are built by their own
// sources; until then the library owns no device and its entry points answer as a bus
// without them.
#include "storlib.h"

namespace {

struct STORLIB_DATA {
    PDRIVER_OBJECT DriverObject;  // every library device is created on it
    ULONG MajorVersion;
    ULONG MinorVersion;
    POOL_TYPE NonPagedPoolType;  // NonPagedPoolNx from Windows 6.2 on
    UNICODE_STRING RegistryPath;  // NUL-terminated copy, paged
    ULONG TraceLevel;
    FAST_MUTEX BusDeviceMutex;  // guards BusDevice
    PDEVICE_OBJECT BusDevice;
    decltype(&IoAttachDeviceToDeviceStackSafe) AttachDeviceToDeviceStackSafe;
    decltype(&ZwQueryDirectoryObject) QueryDirectoryObject;
    PVOID RegisterUncProviderEx;
    StorLibCallbacks Callbacks;  // the core's table, in the core's order
};

STORLIB_DATA StorLibData;

BOOLEAN IsWindows8OrLater(ULONG Major, ULONG Minor) { return Major > 6 || (Major == 6 && Minor >= 2); }

PVOID LookUpRoutine(PCWSTR Name) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    return MmGetSystemRoutineAddress(&name);
}

}  // namespace

NTSTATUS StorLibDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                            const StorLibCallbacks* Callbacks) {
    StorLibData.DriverObject = DriverObject;
    PsGetVersion(&StorLibData.MajorVersion, &StorLibData.MinorVersion, NULL, NULL);
    StorLibData.NonPagedPoolType =
        IsWindows8OrLater(StorLibData.MajorVersion, StorLibData.MinorVersion) ? NonPagedPoolNx : NonPagedPool;

    NTSTATUS status =
        DuplicateUnicodeString(TRUE, PagedPool, STORLIB_POOL_TAG, RegistryPath, &StorLibData.RegistryPath);
    if (!NT_SUCCESS(status)) return status;

    StorLibData.TraceLevel = 0;
    ExInitializeFastMutex(&StorLibData.BusDeviceMutex);

    StorLibData.AttachDeviceToDeviceStackSafe =
        (decltype(&IoAttachDeviceToDeviceStackSafe))LookUpRoutine(u"IoAttachDeviceToDeviceStackSafe");
    StorLibData.QueryDirectoryObject = (decltype(&ZwQueryDirectoryObject))LookUpRoutine(u"ZwQueryDirectoryObject");
    StorLibData.RegisterUncProviderEx = LookUpRoutine(u"FsRtlRegisterUncProviderEx");

    StorLibData.Callbacks = *Callbacks;

    // The redirector devices and the process tracker reference join the start with the
    // redirector and the tracker.
    return STATUS_SUCCESS;
}

VOID StorLibUnload() {
    if (StorLibData.RegistryPath.Buffer != NULL) {
        ExFreePoolWithTag(StorLibData.RegistryPath.Buffer, STORLIB_POOL_TAG);
    }
    RtlZeroMemory(&StorLibData, sizeof(StorLibData));
}

BOOLEAN StorLibIsOwnDevice(PDEVICE_OBJECT DeviceObject) {
    // Control and channel devices carry no extension: nothing to read there.
    const USHORT* extension = (const USHORT*)DeviceObject->DeviceExtension;
    if (extension == NULL) return FALSE;
    return *extension == STORLIB_NTC_BUS_FDO_EXTENSION || *extension == STORLIB_NTC_STORAGE_PDO_EXTENSION;
}

NTSTATUS StorLibDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // No bus or storage device exists yet that could have received the request.
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS StorLibCreateBusFdo(PDEVICE_OBJECT PhysicalDeviceObject) {
    // The bus device comes with the bus; start-up goes on without one.
    return STATUS_SUCCESS;
}

BOOLEAN StorLibIsBusAttached() {
    // Without a bus device nothing is attached above the Plug and Play bus.
    return FALSE;
}

NTSTATUS StorLibAttachBusFdo(PDEVICE_OBJECT PhysicalDeviceObject) {
    // No bus device to attach above the Plug and Play bus.
    return STATUS_NO_SUCH_DEVICE;
}

ULONG StorLibCountStorages() { return 0; }
