// The multiple UNC provider: \Device\Mup (\GLOBAL??\UNC), the UNC providers registered with
// it in order, and the open of a UNC name. A prefix a provider claimed is remembered; an
// unknown one is offered to every provider in registration order until one claims it. The
// open then goes on to the claiming provider's device, reparsed to its name followed by the
// UNC name; a name no provider claims is a network path that is not found. A provider that
// registers an unnamed device gets its name from here: a device of that name whose requests
// all go on to the provider's.
#include "mupp.h"

#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

#define MUP_TAG TORV_POOL_TAG('M', 'u', 'p', ' ')

constexpr WCHAR MupDeviceName[] = u"\\Device\\Mup";
constexpr WCHAR MupDosName[] = u"\\GLOBAL??\\UNC";

struct MUP_PROVIDER {
    ULONG_PTR Handle;
    std::u16string DeviceName;
    PDEVICE_OBJECT Device;  // referenced
    PFILE_OBJECT File;      // the open of the device that referenced it, or NULL
    BOOLEAN QueryEx;        // asked with IOCTL_REDIR_QUERY_PATH_EX
    PDEVICE_OBJECT Named;   // the device that carries the name of an unnamed one, or NULL
};

struct MUP_PREFIX {
    std::u16string Prefix;
    std::shared_ptr<MUP_PROVIDER> Provider;
};

// Providers and the prefixes they claimed. A query goes out without the lock: a provider
// that goes meanwhile keeps its record until the query ends.
std::mutex MupLock;
std::vector<std::shared_ptr<MUP_PROVIDER>> MupProviders;
std::vector<MUP_PREFIX> MupPrefixes;
ULONG_PTR MupNextHandle;
PDRIVER_OBJECT MupDriver;
PDEVICE_OBJECT MupDevice;

WCHAR MupUpcase(WCHAR Char) { return RtlUpcaseUnicodeChar(Char); }

// The prefix covers the name's first components: the name is the prefix or goes on past a
// backslash.
BOOLEAN MupPrefixCovers(const std::u16string& Prefix, std::u16string_view Name) {
    if (Name.size() < Prefix.size()) return FALSE;
    if (Name.size() > Prefix.size() && Name[Prefix.size()] != u'\\') return FALSE;
    for (size_t i = 0; i < Prefix.size(); i++) {
        if (MupUpcase(Prefix[i]) != MupUpcase(Name[i])) return FALSE;
    }
    return TRUE;
}

std::shared_ptr<MUP_PROVIDER> MupFindPrefix(std::u16string_view Name) {
    std::lock_guard<std::mutex> guard(MupLock);
    for (const MUP_PREFIX& prefix : MupPrefixes) {
        if (MupPrefixCovers(prefix.Prefix, Name)) return prefix.Provider;
    }
    return nullptr;
}

// The request in pool, in the provider's form; the caller frees it.
PVOID MupBuildQuery(const MUP_PROVIDER& Provider, std::u16string_view Name, PIO_SECURITY_CONTEXT Security,
                    PULONG Length) {
    ULONG nameBytes = (ULONG)(Name.size() * sizeof(WCHAR));
    if (Provider.QueryEx) {
        *Length = sizeof(QUERY_PATH_REQUEST_EX) + nameBytes;
        auto request = (PQUERY_PATH_REQUEST_EX)ExAllocatePoolWithTag(NonPagedPoolNx, *Length, MUP_TAG);
        if (!request) return NULL;
        RtlZeroMemory(request, sizeof(*request));
        request->pSecurityContext = Security;
        auto text = (PWCH)(request + 1);
        memcpy(text, Name.data(), nameBytes);
        request->PathName = {(USHORT)nameBytes, (USHORT)nameBytes, text};
        return request;
    }
    *Length = FIELD_OFFSET(QUERY_PATH_REQUEST, FilePathName) + nameBytes;
    auto request = (PQUERY_PATH_REQUEST)ExAllocatePoolWithTag(NonPagedPoolNx, *Length, MUP_TAG);
    if (!request) return NULL;
    request->PathNameLength = nameBytes;
    request->SecurityContext = Security;
    memcpy(request->FilePathName, Name.data(), nameBytes);
    return request;
}

// How many bytes of the name the provider claims; 0 when it claims none of it.
ULONG MupAskProvider(const MUP_PROVIDER& Provider, std::u16string_view Name, PIO_SECURITY_CONTEXT Security) {
    ULONG length;
    PVOID request = MupBuildQuery(Provider, Name, Security, &length);
    if (!request) return 0;
    QUERY_PATH_RESPONSE response = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildDeviceIoControlRequest(Provider.QueryEx ? IOCTL_REDIR_QUERY_PATH_EX : IOCTL_REDIR_QUERY_PATH,
                                             Provider.Device, request, length, &response, sizeof(response), FALSE,
                                             &event, &ioStatus);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp) {
        IoGetNextIrpStackLocation(irp)->FileObject = Provider.File;
        status = IoCallDriver(Provider.Device, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            status = ioStatus.Status;
        }
    }
    ExFreePoolWithTag(request, MUP_TAG);
    ULONG bytes = (ULONG)(Name.size() * sizeof(WCHAR));
    if (!NT_SUCCESS(status) || !response.LengthAccepted || response.LengthAccepted > bytes) return 0;
    return response.LengthAccepted;
}

// The provider that claims the name, asked in registration order; its prefix is kept.
std::shared_ptr<MUP_PROVIDER> MupResolve(std::u16string_view Name, PIO_SECURITY_CONTEXT Security) {
    if (std::shared_ptr<MUP_PROVIDER> known = MupFindPrefix(Name)) return known;
    std::vector<std::shared_ptr<MUP_PROVIDER>> providers;
    {
        std::lock_guard<std::mutex> guard(MupLock);
        providers = MupProviders;
    }
    for (const std::shared_ptr<MUP_PROVIDER>& provider : providers) {
        ULONG accepted = MupAskProvider(*provider, Name, Security);
        if (!accepted) continue;
        std::lock_guard<std::mutex> guard(MupLock);
        // Kept only while the provider is still registered.
        for (const std::shared_ptr<MUP_PROVIDER>& registered : MupProviders) {
            if (registered == provider) {
                MupPrefixes.push_back({std::u16string(Name.substr(0, accepted / sizeof(WCHAR))), provider});
            }
        }
        return provider;
    }
    return nullptr;
}

NTSTATUS MupComplete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// The file object's name becomes the provider's device name followed by the UNC name.
NTSTATUS MupReparse(PFILE_OBJECT FileObject, const MUP_PROVIDER& Provider) {
    ULONG length = (ULONG)(Provider.DeviceName.size() * sizeof(WCHAR)) + FileObject->FileName.Length;
    if (length > MAXUSHORT) return STATUS_NAME_TOO_LONG;
    auto buffer = (PWCH)ExAllocatePoolWithTag(PagedPool, length, MUP_TAG);
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG deviceBytes = (ULONG)(Provider.DeviceName.size() * sizeof(WCHAR));
    memcpy(buffer, Provider.DeviceName.data(), deviceBytes);
    memcpy((PUCHAR)buffer + deviceBytes, FileObject->FileName.Buffer, FileObject->FileName.Length);
    ExFreePool(FileObject->FileName.Buffer);
    FileObject->FileName = {(USHORT)length, (USHORT)length, buffer};
    return STATUS_REPARSE;
}

NTSTATUS MupCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT file = stack->FileObject;
    // The device itself opens; a name below it is a UNC name from its server on.
    if (!file->FileName.Length && !file->RelatedFileObject) return MupComplete(Irp, STATUS_SUCCESS);
    if (file->RelatedFileObject || file->FileName.Buffer[0] != u'\\') {
        return MupComplete(Irp, STATUS_OBJECT_NAME_INVALID);
    }
    std::u16string_view name(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
    std::shared_ptr<MUP_PROVIDER> provider = MupResolve(name, stack->Parameters.Create.SecurityContext);
    if (!provider) return MupComplete(Irp, STATUS_BAD_NETWORK_PATH);
    NTSTATUS status = MupReparse(file, *provider);
    return MupComplete(Irp, status, status == STATUS_REPARSE ? IO_REPARSE : 0);
}

// A device that carries a provider's name hands every request to the provider's device.
NTSTATUS MupDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (DeviceObject != MupDevice) {
        IoSkipCurrentIrpStackLocation(Irp);
        return IoCallDriver(*(PDEVICE_OBJECT*)DeviceObject->DeviceExtension, Irp);
    }
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
    case IRP_MJ_CREATE:
        return MupCreate(DeviceObject, Irp);
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return MupComplete(Irp, STATUS_SUCCESS);
    default:
        return MupComplete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// The name of an unnamed provider device, unless something has that name already.
PDEVICE_OBJECT MupNameProvider(PCUNICODE_STRING Name, PDEVICE_OBJECT Device) {
    PDEVICE_OBJECT named;
    UNICODE_STRING name = *Name;
    if (!NT_SUCCESS(IoCreateDevice(MupDriver, sizeof(PDEVICE_OBJECT), &name, Device->DeviceType,
                                   Device->Characteristics, FALSE, &named))) {
        return NULL;
    }
    *(PDEVICE_OBJECT*)named->DeviceExtension = Device;
    named->StackSize = (CCHAR)(Device->StackSize + 1);
    named->Flags &= ~DO_DEVICE_INITIALIZING;
    return named;
}

VOID MupRelease(const MUP_PROVIDER& Provider) {
    if (Provider.Named) IoDeleteDevice(Provider.Named);
    if (Provider.File) {
        ObDereferenceObject(Provider.File);
    } else {
        ObDereferenceObject(Provider.Device);
    }
}

// A provider's record and its device go with the last query that still uses it.
std::shared_ptr<MUP_PROVIDER> MupNewProvider(PCUNICODE_STRING DeviceName, PDEVICE_OBJECT Device, PFILE_OBJECT File,
                                             BOOLEAN QueryEx, PDEVICE_OBJECT Named = NULL) {
    return std::shared_ptr<MUP_PROVIDER>(
        new MUP_PROVIDER{0, std::u16string(DeviceName->Buffer, DeviceName->Length / sizeof(WCHAR)), Device, File,
                         QueryEx, Named},
        [](MUP_PROVIDER* Provider) {
            MupRelease(*Provider);
            delete Provider;
        });
}

NTSTATUS MupRegister(PHANDLE MupHandle, std::shared_ptr<MUP_PROVIDER> Provider) {
    std::lock_guard<std::mutex> guard(MupLock);
    Provider->Handle = ++MupNextHandle;
    MupProviders.push_back(Provider);
    *MupHandle = (HANDLE)Provider->Handle;
    return STATUS_SUCCESS;
}

// With the machine: a provider still registered is given up.
VOID MupUnload(PDRIVER_OBJECT DriverObject) {
    std::vector<std::shared_ptr<MUP_PROVIDER>> left;
    {
        std::lock_guard<std::mutex> guard(MupLock);
        left.swap(MupProviders);
        MupPrefixes.clear();
    }
    left.clear();
    UNICODE_STRING dosName;
    RtlInitUnicodeString(&dosName, MupDosName);
    IoDeleteSymbolicLink(&dosName);
    while (DriverObject->DeviceObject) IoDeleteDevice(DriverObject->DeviceObject);
}

}  // namespace

NTSTATUS FsRtlRegisterUncProvider(PHANDLE MupHandle, PCUNICODE_STRING RedirectorDeviceName,
                                  BOOLEAN MailslotsSupported) {
    if (!MupHandle || !RedirectorDeviceName || !RedirectorDeviceName->Length) return STATUS_INVALID_PARAMETER;
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    UNICODE_STRING name = *RedirectorDeviceName;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device);
    if (!NT_SUCCESS(status)) return status;
    return MupRegister(MupHandle, MupNewProvider(RedirectorDeviceName, device, file, FALSE));
}

NTSTATUS FsRtlRegisterUncProviderEx(PHANDLE MupHandle, PCUNICODE_STRING RedirDevName, PDEVICE_OBJECT DeviceObject,
                                    ULONG Flags) {
    if (!MupHandle || !RedirDevName || !RedirDevName->Length || !DeviceObject) return STATUS_INVALID_PARAMETER;
    ObReferenceObject(DeviceObject);
    PDEVICE_OBJECT named = MupNameProvider(RedirDevName, DeviceObject);
    return MupRegister(MupHandle, MupNewProvider(RedirDevName, DeviceObject, NULL, TRUE, named));
}

// The provider is asked no more and the prefixes it claimed are forgotten.
VOID FsRtlDeregisterUncProvider(HANDLE Handle) {
    std::vector<std::shared_ptr<MUP_PROVIDER>> gone;
    {
        std::lock_guard<std::mutex> guard(MupLock);
        std::erase_if(MupProviders, [&](const std::shared_ptr<MUP_PROVIDER>& Provider) {
            if (Provider->Handle != (ULONG_PTR)Handle) return false;
            gone.push_back(Provider);
            return true;
        });
        std::erase_if(MupPrefixes, [&](const MUP_PREFIX& Prefix) { return Prefix.Provider->Handle == (ULONG_PTR)Handle; });
    }
    // The references go outside the lock: a device's last one may call its driver.
}

NTSTATUS MupDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNICODE_STRING name, dosName;
    RtlInitUnicodeString(&name, MupDeviceName);
    RtlInitUnicodeString(&dosName, MupDosName);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_MULTI_UNC_PROVIDER, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateSymbolicLink(&dosName, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    MupDriver = DriverObject;
    MupDevice = device;
    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) DriverObject->MajorFunction[major] = MupDispatch;
    DriverObject->DriverUnload = MupUnload;
    return STATUS_SUCCESS;
}
