// The memory drive's driver registration and its serving steps.
#include "memhost.h"

#include <filesystem>

#include <platform/machine.h>

namespace {

// Registers torv6 as a system-start file system driver and serves a memory drive through it as M:.
// Registration copies the image, creates the service, writes the product value on its key and
// starts it, in that order. Serving binds to the driver, creates storage, mounts the media and
// adds the mount point. Registration reports an NTSTATUS, while serving turns EVEXOError
// exceptions into DWORD error codes.
constexpr char16_t ServiceName[] = u"torv6";
constexpr char16_t ServiceKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\torv6";
constexpr char16_t ImagePath[] = u"\\SystemRoot\\System32\\drivers\\torv6.sys";
constexpr ULONG MountPointSymbolicLink = 0x10000;

}  // namespace

NTSTATUS MemDriveRecordProduct() {
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, ServiceKey);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key = NULL;
    NTSTATUS status = ZwOpenKey(&key, KEY_SET_VALUE, &attributes);
    if (!NT_SUCCESS(status)) return status;
    std::string product = std::string("Guid-torv6-") + MemDriveProduct;
    std::u16string name(product.begin(), product.end());
    UNICODE_STRING valueName;
    // The UNICODE_STRING only points into name, so name must live until ZwSetValueKey returns; the
    // value is called Guid-torv6-MemDrive.
    RtlInitUnicodeString(&valueName, name.c_str());
    ULONG one = 1;
    status = ZwSetValueKey(key, &valueName, 0, REG_DWORD, &one, sizeof(one));
    ZwClose(key);
    return status;
}

NTSTATUS MemDriveRegisterDriver(const std::string& DriverImage, BOOLEAN* Registered) {
    *Registered = FALSE;
    MACHINE_SERVICE_CONFIG config;
    // An existing service ends the call with success and *Registered FALSE: nothing is copied,
    // recorded or started.
    if (NT_SUCCESS(MachineReadServiceConfig(ServiceName, &config))) return STATUS_SUCCESS;
    std::error_code error;
    std::filesystem::copy_file(DriverImage, MachineHostPath(ImagePath),
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) return STATUS_OBJECT_NAME_NOT_FOUND;
    config.Type = SERVICE_FILE_SYSTEM_DRIVER;
    config.Start = SERVICE_SYSTEM_START;
    config.ErrorControl = SERVICE_ERROR_NORMAL;
    config.ImagePath = ImagePath;
    NTSTATUS status = MachineCreateService(ServiceName, config);
    if (!NT_SUCCESS(status)) return status;
    MachineDereferenceService(ServiceName);
    *Registered = TRUE;
    // ZwOpenKey does not create keys, so this must follow the service's creation; a failure
    // returns with *Registered already TRUE and the driver not started.
    status = MemDriveRecordProduct();
    if (!NT_SUCCESS(status)) return status;
    return MachineStartService(ServiceName);
}

DWORD MemDriveServe(MemDriveFileSystem& Drive, ULONG RequestTimeoutMs) {
    try {
        VexoFileSystem::Initialize(MemDriveProduct);
        Drive.CreateStorage();
        Drive.MountMedia(RequestTimeoutMs);
        Drive.AddMountPoint(u"M:", MountPointSymbolicLink, NULL);
    } catch (const EVEXOError& Error) {
        return (DWORD)Error.ErrorCode();
    }
    return NO_ERROR;
}

DWORD MemDriveUnserve(MemDriveFileSystem& Drive) {
    try {
        // If unmounting throws, the storage is not deleted.
        Drive.UnmountMedia(FALSE);
        Drive.DeleteStorage(TRUE);
    } catch (const EVEXOError& Error) {
        return (DWORD)Error.ErrorCode();
    }
    return NO_ERROR;
}
