// The machine's services as the service control manager and the machine's tools reach them:
// the service database on the registry and the drivers it starts and stops. Declared apart
// from machine.h so that user-mode libraries (advapi32) see these records without the
// kernel's headers.
#pragma once

#include <ntdef.h>

#include <optional>
#include <string>
#include <vector>

// A service the machine tried to start since boot, in the order of the attempts.
struct MACHINE_SERVICE_STATE {
    std::u16string Name;
    BOOLEAN Running;
    NTSTATUS StartStatus;      // DriverEntry's result, or why the image did not load
    std::u16string ImagePath;  // the image the loader looked for; empty for a linked driver
};

// Services (the part of the service controller the kernel needs). A service is a key under
// \Registry\Machine\SYSTEM\CurrentControlSet\Services with Type (1 kernel driver, 2 file
// system driver), Start (0 boot, 1 system, 2 auto, 3 demand, 4 disabled) and ImagePath
// ("\SystemRoot\System32\drivers\x.sys", "System32\drivers\x.sys" or "\??\C:\...").
// Starts, in name order, every driver service whose Start is boot, system or auto, as boot
// does; the states record how each went, and each that fails to start is reported in the
// System log as the service control manager reports it (source "Service Control Manager",
// event 7000, the service's name and the Windows error). Then the driver of each device the
// root bus reports (a key under Enum\Root with a Service value) starts, unless disabled.
VOID MachineStartServices();
NTSTATUS MachineStartService(const std::u16string& Name);
NTSTATUS MachineStopService(const std::u16string& Name);  // unload routine required
// Stops every running service that has an unload routine, the last started first, as an
// administrator may before shutting down.
VOID MachineStopServices();
std::vector<MACHINE_SERVICE_STATE> MachineServiceStates();

// The service database as the service control manager keeps it: the service keys, their
// configuration, the open handles of each service and its mark for deletion (the key's
// DeleteFlag, so a service marked when the machine went down is deleted at the next boot).
// MACHINE_SERVICE_NO_CHANGE in a number, or an empty optional string, leaves a value as it is.
#define MACHINE_SERVICE_NO_CHANGE 0xFFFFFFFF
struct MACHINE_SERVICE_CONFIG {
    ULONG Type = MACHINE_SERVICE_NO_CHANGE;
    ULONG Start = MACHINE_SERVICE_NO_CHANGE;
    ULONG ErrorControl = MACHINE_SERVICE_NO_CHANGE;
    std::optional<std::u16string> ImagePath;
    std::optional<std::u16string> Group;
    std::optional<std::u16string> DisplayName;
};
// A new key with the configuration; STATUS_OBJECT_NAME_COLLISION when the service exists
// (STATUS_DELETE_PENDING when it exists marked for deletion). The new service is referenced
// as MachineReferenceService does.
NTSTATUS MachineCreateService(const std::u16string& Name, const MACHINE_SERVICE_CONFIG& Config);
// Reads what the key has: a key without Type reads as MACHINE_SERVICE_NO_CHANGE there (no
// service the manager lists; the loader takes it for a kernel driver), without Start as 3.
NTSTATUS MachineReadServiceConfig(const std::u16string& Name, MACHINE_SERVICE_CONFIG* Config);
NTSTATUS MachineChangeServiceConfig(const std::u16string& Name, const MACHINE_SERVICE_CONFIG& Config);
std::vector<std::u16string> MachineServiceNames();  // every key under Services
// A handle's reference (STATUS_OBJECT_NAME_NOT_FOUND without a key) and its release: the
// release of the last one deletes a service marked for deletion once it is not running.
NTSTATUS MachineReferenceService(const std::u16string& Name);
VOID MachineDereferenceService(const std::u16string& Name);
// Marks for deletion (STATUS_DELETE_PENDING when already marked).
NTSTATUS MachineMarkServiceForDeletion(const std::u16string& Name);
BOOLEAN MachineServiceMarkedForDeletion(const std::u16string& Name);
// The state of the service: running or not, and whether its driver can be stopped.
BOOLEAN MachineServiceRunning(const std::u16string& Name, BOOLEAN* Stoppable);

