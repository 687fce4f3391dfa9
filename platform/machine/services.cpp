// The service controller's kernel half: driver services started from their keys, stopped
// through their unload routines, and the record of every attempt since boot.
#include <winternl.h>

#include <algorithm>
#include <mutex>

#include "mip.h"

namespace {

constexpr ULONG MipKernelDriver = 1;
constexpr ULONG MipFileSystemDriver = 2;
constexpr ULONG MipAutoStart = 2;
constexpr ULONG MipDemandStart = 3;
// The service control manager's event 7000: "The %1 service failed to start due to the
// following error: %2", an error.
constexpr ULONG MipServiceStartFailedEvent = 0xC0001B58;

struct MIP_SERVICE {
    std::u16string Name;
    PDRIVER_OBJECT Driver = NULL;  // holds its image (DriverSection) until its last reference goes
    std::u16string ImagePath;      // as the loader read it; empty for a linked driver
    BOOLEAN Running = FALSE;
    NTSTATUS StartStatus = STATUS_SUCCESS;
};

// Starts and stops are serialised as the service controller serialises them; the records
// have a lock of their own so that a driver may read them while it starts.
std::mutex MipServiceControlLock;
std::mutex MipServiceRecordsLock;
std::vector<MIP_SERVICE> MipServices;

BOOLEAN MipSameName(const std::u16string& Name1, const std::u16string& Name2) {
    return RtlWcsICmp(Name1.c_str(), Name2.c_str()) == 0;
}

MIP_SERVICE* MipFindService(const std::u16string& Name) {
    for (MIP_SERVICE& service : MipServices) {
        if (MipSameName(service.Name, Name)) return &service;
    }
    return nullptr;
}

VOID MipRecordService(const MIP_SERVICE& Record) {
    std::lock_guard<std::mutex> guard(MipServiceRecordsLock);
    MIP_SERVICE* existing = MipFindService(Record.Name);
    if (existing)
        *existing = Record;
    else
        MipServices.push_back(Record);
}

BOOLEAN MipIsRunning(const std::u16string& Name) {
    std::lock_guard<std::mutex> guard(MipServiceRecordsLock);
    MIP_SERVICE* service = MipFindService(Name);
    return service && service->Running;
}

BOOLEAN MipIsDriverType(ULONG Type) { return Type == MipKernelDriver || Type == MipFileSystemDriver; }

// The key as the loader reads it: a key without a type is a kernel driver's.
NTSTATUS MipReadDriverConfig(const std::u16string& Name, MACHINE_SERVICE_CONFIG* Config) {
    NTSTATUS status = MachineReadServiceConfig(Name, Config);
    if (Config->Type == MACHINE_SERVICE_NO_CHANGE) Config->Type = MipKernelDriver;
    return status;
}

// The open handles of each service, counted under the control lock.
struct MIP_SERVICE_HANDLES {
    std::u16string Name;
    ULONG Count;
};
std::vector<MIP_SERVICE_HANDLES> MipServiceHandles;

MIP_SERVICE_HANDLES* MipFindHandles(const std::u16string& Name) {
    for (MIP_SERVICE_HANDLES& handles : MipServiceHandles) {
        if (MipSameName(handles.Name, Name)) return &handles;
    }
    return nullptr;
}

VOID MipAddHandle(const std::u16string& Name) {
    MIP_SERVICE_HANDLES* handles = MipFindHandles(Name);
    if (handles)
        handles->Count++;
    else
        MipServiceHandles.push_back({Name, 1});
}

// A service marked for deletion goes when it is neither open nor running (control lock held).
VOID MipDeleteIfUnused(const std::u16string& Name) {
    if (MipFindHandles(Name) || MipIsRunning(Name) || !MipServiceMarked(Name)) return;
    MipDeleteServiceKey(Name);
}

NTSTATUS MipCreateDriver(const std::u16string& Name, ULONG Type, PDRIVER_INITIALIZE DriverEntry, PVOID Image,
                         PDRIVER_OBJECT* Driver) {
    std::u16string registryPath = MIP_SERVICES_PATH u"\\" + Name;
    UNICODE_STRING serviceName, path;
    RtlInitUnicodeString(&serviceName, Name.c_str());
    RtlInitUnicodeString(&path, registryPath.c_str());
    NTSTATUS status;
    PspRunInSystemThread([&] { status = IopCreateDriver(&serviceName, DriverEntry, &path, Type, Image, Driver); });
    return status;
}

NTSTATUS MipStartImageService(const std::u16string& Name, MIP_SERVICE* Record) {
    MACHINE_SERVICE_CONFIG key;
    NTSTATUS status = MipReadDriverConfig(Name, &key);
    if (!NT_SUCCESS(status)) return status;
    if (!MipIsDriverType(key.Type)) return STATUS_INVALID_PARAMETER;
    if (MipServiceMarked(Name)) return STATUS_DELETE_PENDING;
    PDRIVER_INITIALIZE entry;
    PVOID image;
    std::u16string imagePath = key.ImagePath.value_or(u"");
    Record->ImagePath = imagePath.empty() ? u"System32\\drivers\\" + Name + u".sys" : imagePath;
    status = MipLoadDriverImage(Name, imagePath, Record->ImagePath, &image, &entry);
    if (!NT_SUCCESS(status)) return status;
    status = MipCreateDriver(Name, key.Type, entry, image, &Record->Driver);
    if (NT_SUCCESS(status)) MipHoldDriverImageFile(Record->Driver, Name, imagePath);
    return status;
}

// As the service control manager reports a service that did not start: the error is a
// Windows error, inserted from the system's messages ("%%2" is error 2's text).
VOID MipLogStartFailure(const std::u16string& Name, NTSTATUS Status) {
    ELF_RECORD record{};
    record.EventId = MipServiceStartFailedEvent;
    record.EventType = EVENTLOG_ERROR_TYPE;
    record.SourceName = u"Service Control Manager";
    record.Strings = {Name, MipWiden("%%" + std::to_string(RtlNtStatusToDosError(Status)))};
    ElfWriteRecord(u"System", std::move(record));
}

}  // namespace

NTSTATUS MachineStartService(const std::u16string& Name) {
    if (!MachineIsBooted()) return STATUS_INVALID_DEVICE_STATE;
    std::lock_guard<std::mutex> control(MipServiceControlLock);
    if (MipIsRunning(Name)) return STATUS_IMAGE_ALREADY_LOADED;
    MIP_SERVICE record;
    record.Name = Name;
    record.StartStatus = MipStartImageService(Name, &record);
    record.Running = NT_SUCCESS(record.StartStatus);
    MipRecordService(record);
    return record.StartStatus;
}

NTSTATUS MachineStartLinkedDriver(const std::u16string& ServiceName, PDRIVER_INITIALIZE DriverEntry,
                                  PDRIVER_OBJECT* DriverObject) {
    if (!MachineIsBooted()) return STATUS_INVALID_DEVICE_STATE;
    std::lock_guard<std::mutex> control(MipServiceControlLock);
    if (MipIsRunning(ServiceName)) return STATUS_IMAGE_ALREADY_LOADED;
    MACHINE_SERVICE_CONFIG key;
    MipReadDriverConfig(ServiceName, &key);
    MIP_SERVICE record;
    record.Name = ServiceName;
    record.StartStatus = MipCreateDriver(ServiceName, key.Type, DriverEntry, NULL, &record.Driver);
    record.Running = NT_SUCCESS(record.StartStatus);
    MipRecordService(record);
    if (record.Running && DriverObject) *DriverObject = record.Driver;
    return record.StartStatus;
}

namespace {

// A driver service whose start type is at most LatestStart, started at boot; a failure is
// logged as the service control manager logs it.
VOID MipStartAtBoot(const std::u16string& Name, ULONG LatestStart) {
    MACHINE_SERVICE_CONFIG key;
    if (!NT_SUCCESS(MipReadDriverConfig(Name, &key))) return;
    if (!MipIsDriverType(key.Type) || key.Start > LatestStart) return;
    NTSTATUS status = MachineStartService(Name);
    if (!NT_SUCCESS(status) && status != STATUS_IMAGE_ALREADY_LOADED) MipLogStartFailure(Name, status);
}

}  // namespace

// A service still marked for deletion from the last run is deleted instead of started. The
// drivers of the devices the root bus reports start too, whatever their start type but a
// disabled one, as Plug and Play loads the installed driver of each device it enumerates.
VOID MachineStartServices() {
    for (const std::u16string& name : MachineServiceNames()) {
        if (MipServiceMarked(name)) {
            MipDeleteServiceKey(name);
            continue;
        }
        MipStartAtBoot(name, MipAutoStart);
    }
    for (const std::u16string& name : MipRootDeviceServices()) MipStartAtBoot(name, MipDemandStart);
}

NTSTATUS MachineStopService(const std::u16string& Name) {
    std::lock_guard<std::mutex> control(MipServiceControlLock);
    MIP_SERVICE service;
    {
        std::lock_guard<std::mutex> guard(MipServiceRecordsLock);
        MIP_SERVICE* record = MipFindService(Name);
        if (!record || !record->Running) return STATUS_INVALID_DEVICE_STATE;
        service = *record;
    }
    NTSTATUS status;
    // The image stays while the driver's devices, or files opened on them, are still there.
    PspRunInSystemThread([&] { status = IopUnloadDriver(service.Driver); });
    if (!NT_SUCCESS(status)) return status;
    service.Driver = NULL;
    service.Running = FALSE;
    MipRecordService(service);
    MipDeleteIfUnused(Name);
    return STATUS_SUCCESS;
}

NTSTATUS MachineCreateService(const std::u16string& Name, const MACHINE_SERVICE_CONFIG& Config) {
    std::lock_guard<std::mutex> control(MipServiceControlLock);
    HANDLE key;
    ULONG disposition;
    NTSTATUS status = MipCreateServiceKey(Name, &key, &disposition);
    if (!NT_SUCCESS(status)) return status;
    if (disposition == REG_OPENED_EXISTING_KEY) {
        ZwClose(key);
        return MipServiceMarked(Name) ? STATUS_DELETE_PENDING : STATUS_OBJECT_NAME_COLLISION;
    }
    status = MipWriteServiceConfig(key, Config);
    if (!NT_SUCCESS(status)) {
        MipDeleteKeyTree(key);
        ZwClose(key);
        return status;
    }
    ZwClose(key);
    MipAddHandle(Name);
    return STATUS_SUCCESS;
}

NTSTATUS MachineReferenceService(const std::u16string& Name) {
    std::lock_guard<std::mutex> control(MipServiceControlLock);
    HANDLE key;
    NTSTATUS status = MipOpenKey(MIP_SERVICES_PATH u"\\" + Name, KEY_READ, &key);
    if (!NT_SUCCESS(status)) return status;
    ZwClose(key);
    MipAddHandle(Name);
    return STATUS_SUCCESS;
}

VOID MachineDereferenceService(const std::u16string& Name) {
    std::lock_guard<std::mutex> control(MipServiceControlLock);
    MIP_SERVICE_HANDLES* handles = MipFindHandles(Name);
    if (!handles) return;
    if (--handles->Count == 0) {
        MipServiceHandles.erase(MipServiceHandles.begin() + (handles - MipServiceHandles.data()));
    }
    MipDeleteIfUnused(Name);
}

NTSTATUS MachineMarkServiceForDeletion(const std::u16string& Name) {
    std::lock_guard<std::mutex> control(MipServiceControlLock);
    if (MipServiceMarked(Name)) return STATUS_DELETE_PENDING;
    NTSTATUS status = MipMarkServiceKey(Name);
    if (NT_SUCCESS(status)) MipDeleteIfUnused(Name);
    return status;
}

BOOLEAN MachineServiceRunning(const std::u16string& Name, BOOLEAN* Stoppable) {
    std::lock_guard<std::mutex> guard(MipServiceRecordsLock);
    MIP_SERVICE* service = MipFindService(Name);
    BOOLEAN running = service && service->Running;
    *Stoppable = running && service->Driver->DriverUnload != NULL;
    return running;
}

std::vector<MACHINE_SERVICE_STATE> MachineServiceStates() {
    std::lock_guard<std::mutex> guard(MipServiceRecordsLock);
    std::vector<MACHINE_SERVICE_STATE> states;
    for (const MIP_SERVICE& service : MipServices) {
        states.push_back({service.Name, service.Running, service.StartStatus, service.ImagePath});
    }
    return states;
}

namespace {

std::vector<MIP_SERVICE> MipRunningServices() {
    std::lock_guard<std::mutex> guard(MipServiceRecordsLock);
    std::vector<MIP_SERVICE> running;
    for (const MIP_SERVICE& service : MipServices) {
        if (service.Running) running.push_back(service);
    }
    return running;
}

}  // namespace

// Last started, first stopped.
VOID MachineStopServices() {
    std::vector<MIP_SERVICE> running = MipRunningServices();
    for (auto service = running.rbegin(); service != running.rend(); ++service) {
        if (service->Driver->DriverUnload) MachineStopService(service->Name);
    }
}

std::vector<std::u16string> MipLoadedDrivers() {
    std::vector<std::u16string> names;
    for (const MIP_SERVICE& service : MipRunningServices()) names.push_back(service.Name);
    return names;
}

std::vector<PVOID> MipLoadedDriverImages() {
    std::vector<PVOID> images;
    for (const MIP_SERVICE& service : MipRunningServices()) images.push_back(service.Driver->DriverStart);
    return images;
}

// The machine powers off under a driver that stays loaded: its devices and its driver object
// go without its code being called (its threads are held by then); the pool it holds stays
// its own.
VOID MipDropLoadedDrivers() {
    std::lock_guard<std::mutex> guard(MipServiceRecordsLock);
    for (const MIP_SERVICE& service : MipServices) {
        if (!service.Running) continue;
        PDRIVER_OBJECT driver = service.Driver;
        PspRunInSystemThread([driver] {
            while (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
            ObMakeTemporaryObject(driver);
            ObDereferenceObject(driver);
        });
    }
}

// The drivers machines of this process went off under with their threads held: kept, with
// all they reach, for as long as the process lives (past the static destructors too).
namespace {
std::vector<PDRIVER_OBJECT>* const MipDriversLeftRunning = new std::vector<PDRIVER_OBJECT>;
}  // namespace

VOID MipKeepLoadedDrivers() {
    for (const MIP_SERVICE& service : MipRunningServices()) MipDriversLeftRunning->push_back(service.Driver);
}

VOID MipDropServices() {
    std::lock_guard<std::mutex> control(MipServiceControlLock);
    std::lock_guard<std::mutex> guard(MipServiceRecordsLock);
    MipServices.clear();
    MipServiceHandles.clear();
}
