// The machine: a root folder holding one emulated Windows (registry, event logs, file tree),
// booted and shut down by one Linux process at a time.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

struct MACHINE_CONFIG {
    ULONG MajorVersion = 10;
    ULONG MinorVersion = 0;
    ULONG BuildNumber = 19041;
    BOOLEAN Is64Bit = FALSE;
    MM_SYSTEMSIZE SystemSize = MmMediumSystem;
};

struct MACHINE_BOOT_OPTIONS {
    double ClockScale = 1.0;  // relative waits and timers run this many times faster
    BOOLEAN StartServices = TRUE;  // load the drivers whose Start value asks for it
};

struct MACHINE_SERVICE_STATE {
    std::u16string Name;
    BOOLEAN Running;
    NTSTATUS StartStatus;  // DriverEntry's result, or why the image did not load
};

// Lays out a new root: C:\Windows\System32\drivers, the registry hive with the
// CurrentControlSet skeleton, the configuration. Fails when the folder holds a machine.
NTSTATUS MachineCreateRoot(const std::string& Root, const MACHINE_CONFIG& Config);
NTSTATUS MachineReadConfig(const std::string& Root, MACHINE_CONFIG* Config);

// Boots the machine of the root in this process: takes the root's lock (a second process
// gets STATUS_SHARING_VIOLATION), starts the executive, then the services.
NTSTATUS MachineBoot(const std::string& Root, const MACHINE_BOOT_OPTIONS& Options);
// Unloads drivers that can be unloaded, stops the executive, persists registry and event
// logs, releases the lock. Returns the verifier's findings (leaked pool by tag, devices and
// symbolic links left behind by unloaded drivers); empty when clean.
std::vector<std::string> MachineShutdown();
BOOLEAN MachineIsBooted();
const std::string& MachineRoot();

// Host path of an emulated path: "C:\Windows\x" or "\SystemRoot\x" -> "<root>/C/Windows/x".
std::string MachineHostPath(const std::u16string& WindowsPath);

// Services (the part of the service controller the kernel needs).
NTSTATUS MachineStartService(const std::u16string& Name);
NTSTATUS MachineStopService(const std::u16string& Name);  // unload routine required
std::vector<MACHINE_SERVICE_STATE> MachineServiceStates();

// Loads a driver whose entry point is linked into the calling image, under the service
// name given, exactly as the service path does after the image is loaded.
NTSTATUS MachineStartLinkedDriver(const std::u16string& ServiceName, PDRIVER_INITIALIZE DriverEntry,
                                  PDRIVER_OBJECT* DriverObject);

// Debug output (DbgPrint, OutputDebugString) captured since boot.
std::string MachineDebugOutput();
