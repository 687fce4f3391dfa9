// The machine: a root folder holding one emulated Windows (registry, event logs, file tree),
// booted and shut down by one Linux process at a time.
#pragma once

#include <platform/services.h>
#include <platform/usermode.h>
#include <wdm.h>

#include <string>
#include <vector>

struct MACHINE_CONFIG {
    ULONG MajorVersion = 10;
    ULONG MinorVersion = 0;
    ULONG BuildNumber = 19041;
    BOOLEAN Is64Bit = FALSE;
    MM_SYSTEMSIZE SystemSize = MmMediumSystem;
    LONG TimeZoneBias = 0;  // minutes: the machine's system time (UTC) is its local time plus this
};

struct MACHINE_BOOT_OPTIONS {
    double ClockScale = 1.0;  // relative waits and timers run this many times faster
    BOOLEAN StartServices = TRUE;  // load the drivers whose Start value asks for it
    BOOLEAN StartPnpBus = FALSE;   // start the disk class driver and PnP bus stand-ins before the services
    BOOLEAN StartMountPointManager = TRUE;   // start the Mount Point Manager before the services, as Windows does
    BOOLEAN StartMailslotFileSystem = TRUE;  // start the mailslot file system before the services
    BOOLEAN StartNamedPipeFileSystem = TRUE;  // and the named-pipe file system
    BOOLEAN StartUncProvider = TRUE;         // start the multiple UNC provider before the services
};

// Lays out a new root: C:\Windows\System32\drivers, the registry hive with the
// CurrentControlSet skeleton, the configuration. Fails when the folder holds a machine.
NTSTATUS MachineCreateRoot(const std::string& Root, const MACHINE_CONFIG& Config);
NTSTATUS MachineReadConfig(const std::string& Root, MACHINE_CONFIG* Config);

// Boots the machine of the root in this process: takes the root's lock (a second process
// gets STATUS_SHARING_VIOLATION), starts the executive, then the services.
NTSTATUS MachineBoot(const std::string& Root, const MACHINE_BOOT_OPTIONS& Options);
// Shuts down as Windows does: IRP_MJ_SHUTDOWN to the devices registered for it (then the
// last-chance ones), no driver unloaded; the system threads of the drivers still loaded are
// held at their next wait and never run again (nor touch a machine booted later). Then stops
// the executive, persists registry and event logs, releases the lock. Returns the verifier's
// findings (leaked pool by tag, devices and symbolic links left behind by unloaded drivers,
// registry keys left open, system threads still running after their driver was unloaded);
// empty when clean. The pool a driver still loaded holds is no leak: while one is loaded,
// outstanding pool is noted in the debug output instead.
std::vector<std::string> MachineShutdown();
BOOLEAN MachineIsBooted();
// Joins the calling host program (an interpreter loading a module of the system) to a machine:
// the one this process booted already, else the root that NTMACHINE_ROOT names, booted with
// its services and shut down when the process exits, the verifier's findings printed on
// stderr and the exit status then 1. Root gets the root joined or named (empty, with
// STATUS_OBJECT_NAME_NOT_FOUND, when NTMACHINE_ROOT is unset); a boot's failure is returned.
NTSTATUS MachineJoin(std::string* Root);
// The shutdown a program of this boot asked for (MachineUserRequestShutdown); FALSE when none.
BOOLEAN MachineShutdownRequested(MACHINE_SHUTDOWN_REQUEST* Request);
const std::string& MachineRoot();

// Host path of an emulated path: "C:\Windows\x" or "\SystemRoot\x" -> "<root>/C/Windows/x".
std::string MachineHostPath(const std::u16string& WindowsPath);

// Loads a driver whose entry point is linked into the calling image, under the service
// name given, exactly as the service path does after the image is loaded.
NTSTATUS MachineStartLinkedDriver(const std::u16string& ServiceName, PDRIVER_INITIALIZE DriverEntry,
                                  PDRIVER_OBJECT* DriverObject);

// The PnP bus stand-in, the service "vpnpbus": a physical device that registers the
// interface class {4A17BF37-88C4-4570-A220-04D0DDA70550} and answers the control code
// 0x2A2003 with a referenced pointer to itself.
NTSTATUS MachineStartPnpBusStandIn();
VOID MachineStopPnpBusStandIn();
// The disk class driver stand-in, the service "disk": the function driver of every child that
// a bus reports with the compatible id "GenDisk", which makes a disk "\Device\Harddisk<n>\DR<n>"
// above it and a partition device "\Device\HarddiskVolume<n+1>" for its data partition.
NTSTATUS MachineStartDiskClassStandIn();
VOID MachineStopDiskClassStandIn();

// Debug output (DbgPrint, OutputDebugString) captured since boot.
std::string MachineDebugOutput();
