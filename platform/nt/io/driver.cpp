// Driver objects: what the loader creates for a service, DriverEntry, unload, and the check
// that a driver leaves no device behind.
#include "iop.h"

#include <dlfcn.h>

namespace {

constexpr WCHAR IopServicesKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// The body: DRIVER_OBJECT | DRIVER_EXTENSION | the driver name | the service name.
struct IOP_DRIVER_BODY {
    // The driver object comes first, so one address serves as the body that ObCreateObject hands
    // out, the object that ObInsertObject takes and the pointer that IopDeleteDriver casts back.
    DRIVER_OBJECT Driver;
    DRIVER_EXTENSION Extension;
};

// What every major function answers until the driver serves it.
NTSTATUS IopInvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    // The status is set before this call because the IRP may be gone once it is completed. That is
    // also why the return below repeats the constant instead of reading it from the IRP.
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Copies the characters without a terminating NUL and counts lengths in bytes: "torv6" gives
// Length 10. Buffer must already have room for the text, and it must live as long as String does.
VOID IopSetString(PUNICODE_STRING String, PWCHAR Buffer, const std::u16string& Text) {
    RtlCopyMemory(Buffer, Text.data(), Text.size() * sizeof(WCHAR));
    String->Buffer = Buffer;
    String->Length = String->MaximumLength = (USHORT)(Text.size() * sizeof(WCHAR));
}

NTSTATUS IopAllocateDriverObject(const std::u16string& DriverName, const std::u16string& ServiceName,
                                 PDRIVER_OBJECT* DriverObject) {
    UNICODE_STRING name = {(USHORT)(DriverName.size() * sizeof(WCHAR)), (USHORT)(DriverName.size() * sizeof(WCHAR)),
                           (PWSTR)DriverName.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_PERMANENT | OBJ_CASE_INSENSITIVE, NULL, NULL);
    // Both names share the object's allocation, so they need no free of their own and stay valid
    // as long as the driver object does.
    ULONG size = sizeof(IOP_DRIVER_BODY) + (ULONG)((DriverName.size() + ServiceName.size()) * sizeof(WCHAR));
    IOP_DRIVER_BODY* body;
    NTSTATUS status = ObCreateObject(KernelMode, IoDriverObjectType, &attributes, size, (PVOID*)&body);
    if (!NT_SUCCESS(status)) return status;
    PDRIVER_OBJECT driver = &body->Driver;
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &body->Extension;
    body->Extension.DriverObject = driver;
    PWCHAR names = (PWCHAR)(body + 1);
    IopSetString(&driver->DriverName, names, DriverName);
    // The service name starts right after the last character of the driver name, with no NUL
    // between them.
    IopSetString(&body->Extension.ServiceKeyName, names + DriverName.size(), ServiceName);
    // Each slot is filled before DriverEntry runs, so a driver sets only the functions it serves.
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) dispatch = IopInvalidDeviceRequest;
    status = ObInsertObject(driver, NULL, 0, 0, NULL, NULL);
    if (!NT_SUCCESS(status)) return status;
    *DriverObject = driver;
    return STATUS_SUCCESS;
}

// The object is made temporary first, because the dereference may drop the last reference, and the
// object must not be touched after that.
VOID IopDeleteDriverObject(PDRIVER_OBJECT DriverObject) {
    ObMakeTemporaryObject(DriverObject);
    ObDereferenceObject(DriverObject);
}

VOID IopReportLeftoverDevices(PDRIVER_OBJECT DriverObject) {
    std::vector<std::string> findings;
    {
        // The device list is walked under the database lock, but the findings are only collected
        // here. They are reported after the lock is released.
        std::lock_guard<std::mutex> guard(IopDatabaseLock);
        for (PDEVICE_OBJECT device = DriverObject->DeviceObject; device; device = device->NextDevice)
            findings.push_back("leftover " + IopDeviceDescription(device));
    }
    for (const std::string& finding : findings) IopAddVerifierFinding(finding);
}

// A driver may clear entries it does not serve; they answer as unserved ones do.
VOID IopFillUnservedMajorFunctions(PDRIVER_OBJECT DriverObject) {
    for (PDRIVER_DISPATCH& dispatch : DriverObject->MajorFunction) {
        // A slot left NULL would make a later dispatch call through a null pointer.
        if (!dispatch) dispatch = IopInvalidDeviceRequest;
    }
}

// Devices created during DriverEntry are ready once it returns.
VOID IopReadyDeviceObjects(PDRIVER_OBJECT DriverObject) {
    std::lock_guard<std::mutex> guard(IopDatabaseLock);
    for (PDEVICE_OBJECT device = DriverObject->DeviceObject; device; device = device->NextDevice)
        device->Flags &= ~DO_DEVICE_INITIALIZING;
}

}  // namespace

NTSTATUS IopCreateDriver(PCUNICODE_STRING ServiceName, PDRIVER_INITIALIZE DriverEntry, PCUNICODE_STRING RegistryPath,
                         ULONG ServiceType, PVOID Image, PDRIVER_OBJECT* DriverObject) {
    std::u16string service(ServiceName->Buffer, ServiceName->Length / sizeof(WCHAR));
    // The service type picks the object directory: torv6 becomes "\FileSystem\torv6" for a file
    // system driver and "\Driver\torv6" for any other type.
    std::u16string directory = ServiceType == SERVICE_TYPE_FILE_SYSTEM_DRIVER ? u"\\FileSystem\\" : u"\\Driver\\";
    PDRIVER_OBJECT driver;
    NTSTATUS status = IopAllocateDriverObject(directory + service, service, &driver);
    if (!NT_SUCCESS(status)) {
        // DriverSection is not assigned yet, so no driver object answers for the image and it has
        // to be unloaded here.
        if (Image) MmUnloadSystemImage((MM_SYSTEM_IMAGE*)Image);
        return status;
    }
    // Zeroed first, so DriverStart does not pick up an uninitialised value when dladdr finds no
    // module that holds DriverEntry.
    Dl_info image = {};
    dladdr((void*)DriverEntry, &image);
    driver->DriverStart = image.dli_fbase;
    // From here on the driver object owns the image. The failure path after DriverEntry therefore
    // does not unload it directly: IopDeleteDriver does so once the last reference goes.
    driver->DriverSection = Image;
    std::u16string path = RegistryPath ? std::u16string(RegistryPath->Buffer, RegistryPath->Length / sizeof(WCHAR))
                                       : IopServicesKey + service;
    UNICODE_STRING registryPath = {(USHORT)(path.size() * sizeof(WCHAR)), (USHORT)(path.size() * sizeof(WCHAR)),
                                   path.data()};
    driver->DriverInit = DriverEntry;
    status = DriverEntry(driver, &registryPath);
    if (!NT_SUCCESS(status)) {
        // Leftovers are reported while the driver object is still referenced, since the report
        // walks its device list.
        IopReportLeftoverDevices(driver);
        IopDeleteDriverObject(driver);
        return status;
    }
    IopFillUnservedMajorFunctions(driver);
    IopReadyDeviceObjects(driver);
    *DriverObject = driver;
    // This is DriverEntry's own status, so a success code other than STATUS_SUCCESS reaches the
    // caller.
    return status;
}

// The image goes with the last reference to its driver object: its devices hold one each,
// and the files opened on them hold their devices.
VOID IopDeleteDriver(PVOID Object) {
    PDRIVER_OBJECT driver = (PDRIVER_OBJECT)Object;
    // A driver created without an image has a NULL section and nothing to unload.
    if (driver->DriverSection) MmUnloadSystemImage((MM_SYSTEM_IMAGE*)driver->DriverSection);
}

NTSTATUS IopUnloadDriver(PDRIVER_OBJECT DriverObject) {
    // A driver without an unload routine stays loaded and unchanged.
    if (!DriverObject->DriverUnload) return STATUS_INVALID_DEVICE_REQUEST;
    DriverObject->DriverUnload(DriverObject);
    // The three reports run after the driver had its chance to clean up and before the object is
    // released, because each of them is given the driver object.
    IopReportLeftoverDevices(DriverObject);
    IopReportLeftoverFileSystems(DriverObject);
    IopReportLeftoverNotifications(DriverObject);
    IopDeleteDriverObject(DriverObject);
    return STATUS_SUCCESS;
}
