// What the storage bus library's sources share among themselves: the library state, the
// dispatch routines of its device kinds and its traces.
#pragma once

#include "storlib.h"

struct STORLIB_DATA {
    PDRIVER_OBJECT DriverObject;  // every library device is created on it
    ULONG MajorVersion;
    ULONG MinorVersion;
    POOL_TYPE NonPagedPoolType;  // NonPagedPoolNx from Windows 6.2 on
    UNICODE_STRING RegistryPath;  // NUL-terminated copy, paged
    ULONG TraceLevel;             // traces of a higher level stay silent
    FAST_MUTEX BusDeviceMutex;    // guards BusDevice, Unloading and BusReplacements
    PDEVICE_OBJECT BusDevice;
    BOOLEAN Unloading;            // no bus device is made any more
    ULONG BusReplacements;        // bus devices being replaced after Plug and Play removed them
    KEVENT BusReplaced;           // notification, set while no replacement runs
    decltype(&IoAttachDeviceToDeviceStackSafe) AttachDeviceToDeviceStackSafe;
    decltype(&ZwQueryDirectoryObject) QueryDirectoryObject;
    PVOID RegisterUncProviderEx;
    StorLibCallbacks Callbacks;  // the core's table, in the core's order
    PDEVICE_OBJECT NrControlDevice;  // the redirector's devices, or none
    PDEVICE_OBJECT NrDevice;
    BOOLEAN TrackerReferenced;
    // Automatic mounting, switched on for the announcements that need it: the first to come
    // switches it on when it is off, the last to leave switches it off again. The mutex is
    // taken alone, at passive level, around the manager's requests and registry work.
    struct {
        KMUTEX Mutex;
        ULONG Holders;
        BOOLEAN SwitchedOn;
    } AutoMount;
};

extern STORLIB_DATA StorLibData;

// Windows XP (5.1) and later.
inline BOOLEAN StorLibIsWindowsXpOrLater() {
    return StorLibData.MajorVersion > 5 || (StorLibData.MajorVersion == 5 && StorLibData.MinorVersion >= 1);
}

// The dispatch of each kind of library device: the bus device, a storage device, and the
// redirector's devices.
NTSTATUS BusFdoDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS StoragePdoDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NrDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Debug output that begins with "StorLib:", printed when Level is at most the trace level.
VOID StorLibTrace(ULONG Level, PCSTR Format, ...);

// Writes a refused request to the System log as EVENTLOG_WRITE does, but one record per kind
// (call site and status) and process each interval; the next record counts those held back.
VOID StorLibInitializeRefusalLog();
VOID StorLibLogRefusal(NTSTATUS Status, PCSTR BuildDate, PCSTR SourcePath, ULONG Line, PCSTR Format, ...);
#define LOG_REFUSAL(Status, Line, ...) StorLibLogRefusal((Status), __DATE__, __FILE__, (Line), __VA_ARGS__)
