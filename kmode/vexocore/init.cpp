// Driver start-up, its unwind, the preparation for unload and the unload routine; the
// service's registry parameters; the registration for the package bus's device interface
// and the work that its arrival starts.
#include <mcache.h>
#include <storlib.h>

#include "eventlog.h"
#include "vexoprocs.h"

namespace {

// Event-log line numbers of the start-up failure points.
constexpr ULONG LINE_REGISTRY_PATH = 232;
constexpr ULONG LINE_STORLIB_BUS_GUID = 245;
constexpr ULONG LINE_MNTNTF_MAILSLOT_GUID = 258;
constexpr ULONG LINE_SERVICE_NAME = 269;
constexpr ULONG LINE_FILTER_REGISTER = 282;
constexpr ULONG LINE_PROCESS_TRACKER = 294;
constexpr ULONG LINE_CSRSS_PATH = 302;
constexpr ULONG LINE_CHANNEL = 314;
constexpr ULONG LINE_STORAGE_CALLBACKS = 326;
constexpr ULONG LINE_STORLIB_BUS_DEVICE = 340;
constexpr ULONG LINE_THREAD_LIST = 351;
constexpr ULONG LINE_BLOCK_CACHE = 366;
constexpr ULONG LINE_NAME_CACHE = 378;
constexpr ULONG LINE_DEVICE_NAME = 390;
constexpr ULONG LINE_DISK_CONTROL_DEVICE = 406;
constexpr ULONG LINE_CDROM_CONTROL_DEVICE = 421;
constexpr ULONG LINE_DELAYED_CLOSE_WORK_ITEM = 442;
constexpr ULONG LINE_DOS_DEVICE_NAME = 545;
constexpr ULONG LINE_DOS_DEVICE_LINK = 553;
constexpr ULONG LINE_INTERFACE_NOTIFICATION = 579;

// The position of a name is the index at which LookUpOptionalRoutines stores its address, so this
// order must match the Opt... indices used elsewhere. IoUnregisterPlugPlayNotificationEx, for
// example, stands at index 12 and is fetched with OptIoUnregisterPlugPlayNotificationEx.
const PCWSTR OptionalRoutineNames[FsOptionalRoutineCount] = {
    u"FsRtlRegisterFileSystemFilterCallbacks",
    u"IoAttachDeviceToDeviceStackSafe",
    u"IoEnumerateDeviceObjectList",
    u"IoGetLowerDeviceObject",
    u"IoGetDeviceAttachmentBaseRef",
    u"IoGetDiskDeviceObject",
    u"IoGetAttachedDeviceReference",
    u"RtlGetVersion",
    u"ZwQueryDirectoryObject",
    u"FsRtlRegisterUncProviderEx",
    u"IoRegisterFsRegistrationChangeEx",
    u"FsRtlCheckOplockEx",
    u"IoUnregisterPlugPlayNotificationEx",
    u"FsRtlOplockIsSharedRequest",
    u"FsRtlCheckLockForOplockRequest",
    u"FsRtlOplockBreakH",
    u"FsRtlCurrentOplockH",
    u"FsRtlAreThereCurrentOrInProgressFileLocks",
    u"KeAreAllApcsDisabled",
    u"FsRtlAreVolumeStartupApplicationsComplete",
    u"MmDoesFileHaveUserWritableReferences",
    u"FsRtlDismountComplete",
    u"FsRtlGetSectorSizeInformation",
    u"FsRtlAreThereWaitingFileLocks",
    u"RtlAbsoluteToSelfRelativeSD",
};

// The device interface of the package's Plug and Play bus.
const GUID PnpBusInterfaceGuid = {0x4A17BF37, 0x88C4, 0x4570, {0xA2, 0x20, 0x04, 0xD0, 0xDD, 0xA7, 0x05, 0x50}};

// Sent to the package bus's interface: answered with a referenced pointer to its physical
// device (pointer-sized).
#define IOCTL_PNP_BUS_QUERY_PDO CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0x800, METHOD_NEITHER, FILE_ANY_ACCESS)
// Pins the code's value: device type 0x2A shifted left by 16, function 0x800 shifted left by 2
// (0x2000) and METHOD_NEITHER (3) add up to 0x2A2003. The bus driver must be built with the same
// value.
static_assert(IOCTL_PNP_BUS_QUERY_PDO == 0x2A2003);

// The mini-filter name that the reserved start step is given.
const WCHAR ReservedFilterName[] = u"{DA0D5F3C-BF60-4503-9F6F-206EEB46D6E9}";

// What DriverEntry has set up so far, for its unwind.
enum START_STATE : ULONG {
    // Each flag is a bit of its own, so State can hold any mix of them. The control devices, the
    // delayed-close work item and the interface notification have no flag: the unwind tests their
    // pointers in FsData instead.
    StartedFilter = 0x0001,
    StartedProcessTracker = 0x0002,
    StartedCsrssPath = 0x0004,
    StartedChannel = 0x0008,
    StartedStorLib = 0x0010,
    StartedThreadList = 0x0020,
    StartedBlockCache = 0x0040,
    StartedNameCache = 0x0080,
    StartedResource = 0x0100,
    StartedLookasideLists = 0x0200,
    StartedDosDeviceLink = 0x0400,
};

// Lives on DriverEntry's stack and starts zeroed. It carries the progress and the failure point
// from the start steps to the event-log entry and to UnwindDriverEntry.
struct START_CONTEXT {
    ULONG State;  // START_STATE
    ULONG FailedLine;
    UNICODE_STRING DeviceName;     // \Device\<service>
    UNICODE_STRING DosDeviceName;  // \DosDevices\<service>
};

// Records the failure point of a step that did not succeed.
BOOLEAN StepFailed(NTSTATUS Status, ULONG Line, START_CONTEXT* Start) {
    // Returns TRUE for a failure, so callers can write "if failed, return". A success leaves
    // FailedLine as it was. The numbers are fixed constants, so moving code does not change what
    // the event log reports.
    if (NT_SUCCESS(Status)) return FALSE;
    Start->FailedLine = Line;
    return TRUE;
}

VOID SleepMilliseconds(LONG Milliseconds) {
    LARGE_INTEGER interval;
    // A negative interval is relative and counts units of 100 ns: 10 ms becomes -100000. The long
    // long factor makes the product 64 bits wide.
    interval.QuadPart = -10000LL * Milliseconds;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// PrepareDriverUnload sets the flag as its last act. Code that must not race with that reads it
// under the global resource; InterfaceChangeCallback reads it without the resource, as an early
// filter only.
BOOLEAN IsPreparedForUnload() { return (FsData.UnloadFlags & GLOBAL_UNLOAD_PREPARED) != 0; }

// Prefix and service name, NUL-terminated, in paged pool.
NTSTATUS BuildServiceName(PCWSTR Prefix, PUNICODE_STRING Name) {
    UNICODE_STRING prefix;
    RtlInitUnicodeString(&prefix, Prefix);
    ULONG length = (ULONG)prefix.Length + FsServiceName.Length;
    // Cleared before the first failure return, so the caller finds an empty string rather than
    // stale fields when no name could be built.
    RtlZeroMemory(Name, sizeof(*Name));
    if (length + sizeof(WCHAR) > MAXUSHORT) return STATUS_NAME_TOO_LONG;
    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, length + sizeof(WCHAR), VEXO_POOL_TAG);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(buffer, prefix.Buffer, prefix.Length);
    RtlCopyMemory((PUCHAR)buffer + prefix.Length, FsServiceName.Buffer, FsServiceName.Length);
    buffer[length / sizeof(WCHAR)] = UNICODE_NULL;
    Name->Buffer = buffer;
    Name->Length = (USHORT)length;
    Name->MaximumLength = (USHORT)(length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

//
// Registry.
//

// The service's Parameters subkey, created when missing.
NTSTATUS OpenParametersKey(PCUNICODE_STRING RegistryPath, PHANDLE Key) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, (PUNICODE_STRING)RegistryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               NULL, NULL);
    HANDLE serviceKey;
    // Only opened, never created: a missing service key is a failure. The right to create subkeys
    // is needed for the ZwCreateKey that follows.
    NTSTATUS status = ZwOpenKey(&serviceKey, KEY_READ | KEY_CREATE_SUB_KEY, &attributes);
    if (!NT_SUCCESS(status)) return status;

    UNICODE_STRING parameters;
    RtlInitUnicodeString(&parameters, u"Parameters");
    // The subkey's name is relative to serviceKey, which therefore must stay open until
    // ZwCreateKey has returned.
    InitializeObjectAttributes(&attributes, &parameters, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, serviceKey, NULL);
    // One handle serves both reading and writing callers, hence KEY_SET_VALUE even for a query.
    // The caller owns the handle on success and must close it.
    status = ZwCreateKey(Key, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &attributes, 0, NULL,
                         REG_OPTION_NON_VOLATILE, NULL);
    ZwClose(serviceKey);
    return status;
}

// Values of at most this much information are read.
constexpr ULONG ParameterInformationBytes = 4096;

// On entry Length holds the size of Data, on return the size of the value. When the value does not
// fit, nothing is copied, Type stays untouched and Length tells the caller how much room it needs.
NTSTATUS CopyParameter(PKEY_VALUE_PARTIAL_INFORMATION Information, PULONG Type, PVOID Data, PULONG Length) {
    if (Information->DataLength > *Length) {
        *Length = Information->DataLength;
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(Data, Information->Data, Information->DataLength);
    *Length = Information->DataLength;
    if (Type != NULL) *Type = Information->Type;
    return STATUS_SUCCESS;
}

// The GUID text of a REG_SZ value, up to its terminating NUL.
BOOLEAN ParseGuidValue(PWSTR Text, ULONG Length, GUID* Guid) {
    // The division drops an odd last byte, and the NUL search stops at the end of the data, since
    // registry strings need not be terminated. A terminated value of 78 bytes has 39 characters;
    // the NUL at index 38 leaves a text of 76 bytes.
    ULONG characters = Length / sizeof(WCHAR);
    ULONG count = 0;
    while (count < characters && Text[count] != UNICODE_NULL) count++;
    UNICODE_STRING text;
    text.Buffer = Text;
    text.Length = text.MaximumLength = (USHORT)(count * sizeof(WCHAR));
    return NT_SUCCESS(ParseGuidString(&text, Guid));
}

//
// Package bus interface.
//

// One interface arrival, queued to a system worker; the link name's buffer follows it.
struct INTERFACE_ARRIVAL {
    // A single allocation holds the item, the string header and the characters, so one free at the
    // end of InterfaceArrivalWorker releases everything.
    WORK_QUEUE_ITEM WorkItem;
    UNICODE_STRING SymbolicLinkName;
};

// Runs with the global resource held by InterfaceArrivalWorker, which has just checked that no bus
// is attached. A failure is not reported; the bus simply stays unattached.
VOID AttachToPnpBus(PCUNICODE_STRING SymbolicLinkName) {
    PDEVICE_OBJECT physicalDevice = NULL;
    ULONG length = sizeof(physicalDevice);
    NTSTATUS status = DeviceIoctlSync(SymbolicLinkName, IOCTL_PNP_BUS_QUERY_PDO, FALSE, NULL, 0, &physicalDevice,
                                      &length);
    // The answer is used only when the call succeeded, returned exactly one pointer's worth of
    // bytes and that pointer is not NULL.
    if (!NT_SUCCESS(status) || length != sizeof(physicalDevice) || physicalDevice == NULL) return;
    StorLibAttachBusFdo(physicalDevice);
    // The reference came with the answer to the query and is dropped here whatever became of the
    // attachment.
    ObDereferenceObject(physicalDevice);
}

// PrepareDriverUnload holds the global resource while it waits for the arrivals in flight:
// an arrival that cannot have the resource while the registration is being taken down gives
// up instead of waiting for it.
BOOLEAN AcquireGlobalForArrival() {
    // Tries without waiting, so that the closing flag is looked at between attempts. A blocking
    // acquire would deadlock with an unload that holds the resource while waiting for this very
    // worker.
    while (!ExAcquireResourceExclusiveLite(&FsData.Resource, FALSE)) {
        if ((FsData.StateFlags & GLOBAL_STATE_INTERFACE_CLOSING) != 0) return FALSE;
        SleepMilliseconds(10);
    }
    return TRUE;
}

VOID InterfaceArrivalWorker(PVOID Parameter) {
    INTERFACE_ARRIVAL* arrival = (INTERFACE_ARRIVAL*)Parameter;
    // An executive resource must be acquired with normal kernel APCs disabled, or a suspension
    // could stop the thread while it owns the resource.
    KeEnterCriticalRegion();
    if (AcquireGlobalForArrival()) {
        // Both conditions were checked before queueing but may have changed since. If two
        // interfaces arrive close together, the first worker attaches the bus and the second finds
        // it attached and does nothing.
        if (!IsPreparedForUnload() && !StorLibIsBusAttached()) AttachToPnpBus(&arrival->SymbolicLinkName);
        ExReleaseResourceLite(&FsData.Resource);
    }
    KeLeaveCriticalRegion();
    ExFreePoolWithTag(arrival, VEXO_POOL_TAG);
    // Comes after the last use of the arrival and the resource, because
    // UnregisterInterfaceNotification lets the teardown go on as soon as it reads zero.
    InterlockedDecrement(&FsData.InterfaceArrivalsInFlight);
}

VOID QueueInterfaceArrival(PCUNICODE_STRING SymbolicLinkName) {
    // Room for the characters and a NUL behind the structure: a link name of 10 characters adds 22
    // bytes.
    SIZE_T size = sizeof(INTERFACE_ARRIVAL) + SymbolicLinkName->Length + sizeof(WCHAR);
    // A work item must be in nonpaged memory while it is queued.
    INTERFACE_ARRIVAL* arrival = (INTERFACE_ARRIVAL*)ExAllocatePoolWithTag(NonPagedPool, size, VEXO_POOL_TAG);
    // Without memory the arrival is dropped. The in-flight count has not been raised yet, so there
    // is nothing to take back.
    if (arrival == NULL) return;

    PWSTR name = (PWSTR)(arrival + 1);
    // The notification's strings are valid only during the callback, while the worker runs later;
    // it needs a copy of its own.
    RtlCopyMemory(name, SymbolicLinkName->Buffer, SymbolicLinkName->Length);
    name[SymbolicLinkName->Length / sizeof(WCHAR)] = UNICODE_NULL;
    arrival->SymbolicLinkName.Buffer = name;
    arrival->SymbolicLinkName.Length = SymbolicLinkName->Length;
    arrival->SymbolicLinkName.MaximumLength = (USHORT)(SymbolicLinkName->Length + sizeof(WCHAR));

    // Counted before the item is queued. The other way round, the worker could finish and
    // decrement first, or a waiting unload could read zero with the work still to come.
    InterlockedIncrement(&FsData.InterfaceArrivalsInFlight);
    ExInitializeWorkItem(&arrival->WorkItem, InterfaceArrivalWorker, arrival);
    ExQueueWorkItem(&arrival->WorkItem, DelayedWorkQueue);
}

// Leaves the attaching to a worker, because that needs the global resource, which the thread that
// registers or unregisters the notification holds at that time.
NTSTATUS InterfaceChangeCallback(PVOID NotificationStructure, PVOID Context) {
    PDEVICE_INTERFACE_CHANGE_NOTIFICATION notification = (PDEVICE_INTERFACE_CHANGE_NOTIFICATION)NotificationStructure;
    if (IsPreparedForUnload() || StorLibIsBusAttached()) return STATUS_SUCCESS;
    // The registration also reports interface removals; only arrivals lead to work.
    if (!IsEqualGUID(notification->Event, GUID_DEVICE_INTERFACE_ARRIVAL)) return STATUS_SUCCESS;
    QueueInterfaceArrival(notification->SymbolicLinkName);
    return STATUS_SUCCESS;
}

//
// Start-up steps.
//

VOID LookUpOptionalRoutines() {
    // A routine that the running system does not export leaves NULL in its slot. Users must test
    // for that and have a fallback, as UnregisterInterfaceNotification does.
    for (ULONG i = 0; i < FsOptionalRoutineCount; i++) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, OptionalRoutineNames[i]);
        FsOptionalRoutines[i] = MmGetSystemRoutineAddress(&name);
    }
}

// Must run before the first step that can fail: the unwind decides by NULL pointers in FsData what
// there is to free, and this is where they are cleared.
VOID InitializeGlobalRecord(PDRIVER_OBJECT DriverObject) {
    RtlZeroMemory(&FsData, sizeof(FsData));
    FsData.NodeTypeCode = VEXO_NTC_GLOBAL_DATA;
    FsData.NodeByteSize = sizeof(GLOBAL_DATA);
    InitializeListHead(&FsData.VcbQueue);
    FsData.DriverObject = DriverObject;

    // The bound is inclusive because the table has IRP_MJ_MAXIMUM_FUNCTION + 1 entries. Each
    // request type goes to the same router.
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) DriverObject->MajorFunction[i] = DriverDispatchRouter;
    // The unload routine is installed only by a successful preparation for unload.
    DriverObject->DriverUnload = NULL;
    FsData.FsFastIoDispatch = FsBuildFastIoTable();
    DriverObject->FastIoDispatch = FsBuildDriverFastIoTable();
}

// Reads through FsData.RegistryPath, so StartDriver must have copied the path before. The failure
// point is recorded here, which is why the caller only passes the status on.
NTSTATUS LoadGlobalGuids(START_CONTEXT* Start) {
    NTSTATUS status = LoadRegistryGuid(&FsData.RegistryPath, u"StorLibBusGuid", &FsStorLibBusGuid);
    if (StepFailed(status, LINE_STORLIB_BUS_GUID, Start)) return status;
    status = LoadRegistryGuid(&FsData.RegistryPath, u"MntNtfMailslotGuid", &FsMntNtfMailslotGuid);
    StepFailed(status, LINE_MNTNTF_MAILSLOT_GUID, Start);
    return status;
}

NTSTATUS CopyServiceName(PUNICODE_STRING RegistryPath) {
    UNICODE_STRING serviceName;
    LastNameComponent(RegistryPath, &serviceName);
    return FsCopyCountedString(&serviceName, TRUE, &FsServiceName);
}

// The modules started before the control devices exist, in their order.
NTSTATUS StartModules(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, START_CONTEXT* Start) {
    // The flag of a step is normally set only after its success, so the unwind stops just what
    // runs. Keep each flag next to its step when the order is changed.
    NTSTATUS status = FilterRegister(DriverObject, RegistryPath, ReservedFilterName);
    if (StepFailed(status, LINE_FILTER_REGISTER, Start)) return status;
    Start->State |= StartedFilter;

    status = ProcTrackStart(TRUE);
    Start->State |= StartedProcessTracker;  // a failed start is counted too
    if (StepFailed(status, LINE_PROCESS_TRACKER, Start)) return status;

    status = ResolveCsrssPath();
    if (StepFailed(status, LINE_CSRSS_PATH, Start)) return status;
    Start->State |= StartedCsrssPath;

    status = ChannelStart(DriverObject, &FsData.ChannelDeviceObject);
    if (StepFailed(status, LINE_CHANNEL, Start)) return status;
    Start->State |= StartedChannel;

    status = StorageRegisterCallbacks(DriverObject, RegistryPath);
    if (StepFailed(status, LINE_STORAGE_CALLBACKS, Start)) return status;
    // Set before the bus device is created: if that creation fails, the callbacks already
    // registered must still be taken down by StorLibUnload.
    Start->State |= StartedStorLib;
    status = StorLibCreateBusFdo(NULL);
    if (StepFailed(status, LINE_STORLIB_BUS_DEVICE, Start)) return status;

    status = ThreadListInitialize();
    if (StepFailed(status, LINE_THREAD_LIST, Start)) return status;
    Start->State |= StartedThreadList;

    // The block cache is handed the two routines through which it reads and writes the data behind
    // it.
    status = CacheModuleInitialize(FsCacheReadBack, FsCacheWriteBack);
    if (StepFailed(status, LINE_BLOCK_CACHE, Start)) return status;
    Start->State |= StartedBlockCache;

    status = NameCacheInitialize();
    if (StepFailed(status, LINE_NAME_CACHE, Start)) return status;
    Start->State |= StartedNameCache;
    return STATUS_SUCCESS;
}

NTSTATUS CreateControlDevices(PDRIVER_OBJECT DriverObject, START_CONTEXT* Start) {
    NTSTATUS status = BuildServiceName(u"\\Device\\", &Start->DeviceName);
    if (StepFailed(status, LINE_DEVICE_NAME, Start)) return status;

    // Only this device has a name, built from the service name; the link made by
    // CreateDosDeviceLink points to it.
    status = IoCreateDevice(DriverObject, 0, &Start->DeviceName, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE,
                            &FsData.DiskFileSystemDeviceObject);
    if (StepFailed(status, LINE_DISK_CONTROL_DEVICE, Start)) return status;
    // The system's shutdown comes to the disk control device, which writes every volume back.
    status = IoRegisterShutdownNotification(FsData.DiskFileSystemDeviceObject);
    // Shares its number with the creation above, so the event log tells the two failures apart
    // only by their status.
    if (StepFailed(status, LINE_DISK_CONTROL_DEVICE, Start)) return status;

    // Created without a name. FsData keeps the pointer for registration, recognition and deletion.
    status = IoCreateDevice(DriverObject, 0, NULL, FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, FALSE,
                            &FsData.CdromFileSystemDeviceObject);
    StepFailed(status, LINE_CDROM_CONTROL_DEVICE, Start);
    return status;
}

NTSTATUS InitializeDelayedClose(START_CONTEXT* Start) {
    InitializeListHead(&FsData.DelayedCloseList);
    // The work item is bound to the disk control device, so CreateControlDevices must have
    // succeeded before.
    FsData.DelayedCloseWorkItem = IoAllocateWorkItem(FsData.DiskFileSystemDeviceObject);
    if (FsData.DelayedCloseWorkItem == NULL) {
        Start->FailedLine = LINE_DELAYED_CLOSE_WORK_ITEM;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The work item's device stays an object while the item exists: closes are still delayed
    // after the shutdown has deleted the control devices.
    ObReferenceObject(FsData.DiskFileSystemDeviceObject);
    KeInitializeDpc(&FsData.DelayedCloseDpc, DelayedCloseDpc, NULL);
    KeInitializeTimer(&FsData.DelayedCloseTimer);
    return STATUS_SUCCESS;
}

VOID FreeDelayedCloseWorkItem() {
    // The item goes before the reference that InitializeDelayedClose took for it; dropping the
    // reference first could free the device under the item.
    IoFreeWorkItem(FsData.DelayedCloseWorkItem);
    ObDereferenceObject(FsData.DiskFileSystemDeviceObject);
}

// The structures in nonpaged lists are request contexts, CCBs and the nonpaged part of FCBs; FCBs
// and links are pageable. The FCB and link lists get twice the depth: with a Depth of 16 they are
// given 32.
VOID CreateLookasideLists(USHORT Depth) {
    ExInitializeNPagedLookasideList(&FsIrpContextLookasideList, NULL, NULL, 0, sizeof(IRP_CONTEXT), VEXO_POOL_TAG,
                                    Depth);
    // From here on request contexts are taken from the list instead of pool, so the list must
    // already be initialized.
    FsStartIrpContextLookaside();
    ExInitializeNPagedLookasideList(&FsCcbLookasideList, NULL, NULL, 0, sizeof(CCB), VEXO_POOL_TAG, Depth);
    ExInitializeNPagedLookasideList(&FsNonPagedFcbLookasideList, NULL, NULL, 0, sizeof(NONPAGED_FCB), VEXO_POOL_TAG,
                                    2 * Depth);
    ExInitializePagedLookasideList(&FsFcbLookasideList, NULL, NULL, 0, sizeof(FCB), VEXO_POOL_TAG, 2 * Depth);
    ExInitializePagedLookasideList(&FsLinkLookasideList, NULL, NULL, 0, sizeof(LINK_OBJECT), VEXO_POOL_TAG,
                                   2 * Depth);
}

// Must name the same lists as CreateLookasideLists. Blocks still in use would outlive their list,
// so DriverUnload first waits for the request contexts to come back.
VOID DeleteLookasideLists() {
    ExDeleteNPagedLookasideList(&FsIrpContextLookasideList);
    ExDeleteNPagedLookasideList(&FsCcbLookasideList);
    ExDeleteNPagedLookasideList(&FsNonPagedFcbLookasideList);
    ExDeletePagedLookasideList(&FsFcbLookasideList);
    ExDeletePagedLookasideList(&FsLinkLookasideList);
}

VOID InitializeSharedState(START_CONTEXT* Start) {
    FS_SYSTEM_SIZING sizing = FsQuerySystemSizing();
    // One limit from the system's sizing bounds both the delayed closes and the unopened records.
    FsMaxDelayedCloseCount = sizing.DelayedCloseLimit;
    FsMaxUnopenedRecordCount = sizing.DelayedCloseLimit;

    // DriverEntry runs in the context of the system process, so the current process is the one
    // wanted.
    FsData.SystemProcess = PsGetCurrentProcess();
    FsInitializeCacheManagerCallbacks(&FsData.CacheManagerCallbacks);
    ExInitializeResourceLite(&FsData.Resource);
    // Marked at once, separately from the lookaside lists, so that each is undone by its own flag.
    // The mutex and spin lock below need no teardown and have none.
    Start->State |= StartedResource;
    CreateLookasideLists(sizing.LookasideDepth);
    Start->State |= StartedLookasideLists;
    ExInitializeFastMutex(&FsDelayedCloseMutex);
    KeInitializeSpinLock(&FsData.CloseContextSpinLock);
}

// Needs Start->DeviceName from CreateControlDevices as the link's target. The name is kept in
// Start because the unwind deletes the link by it.
NTSTATUS CreateDosDeviceLink(START_CONTEXT* Start) {
    NTSTATUS status = BuildServiceName(u"\\DosDevices\\", &Start->DosDeviceName);
    if (StepFailed(status, LINE_DOS_DEVICE_NAME, Start)) return status;
    status = IoCreateSymbolicLink(&Start->DosDeviceName, &Start->DeviceName);
    if (StepFailed(status, LINE_DOS_DEVICE_LINK, Start)) return status;
    Start->State |= StartedDosDeviceLink;
    return STATUS_SUCCESS;
}

NTSTATUS RegisterInterfaceWhenInstalled(START_CONTEXT* Start) {
    // Starts at zero, so a stored value shorter than four bytes still yields a defined number.
    ULONG installed = 0;
    ULONG length = sizeof(installed);
    NTSTATUS status = RegistryQueryParameter(&FsData.RegistryPath, u"InfDeviceInstalled", NULL, &installed, &length);
    // A value that is missing, unreadable or zero is no failure: the driver starts without the
    // notification.
    if (!NT_SUCCESS(status) || installed == 0) return STATUS_SUCCESS;
    // Takes the global resource, so InitializeSharedState must have run first.
    status = RegisterInterfaceNotification();
    StepFailed(status, LINE_INTERFACE_NOTIFICATION, Start);
    return status;
}

VOID RegisterFileSystem(PDEVICE_OBJECT DeviceObject) {
    // This extra reference is given back by FsDeleteControlDevices after the file system has been
    // unregistered.
    ObReferenceObject(DeviceObject);
    IoRegisterFileSystem(DeviceObject);
}

NTSTATUS StartDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, START_CONTEXT* Start) {
    PsGetVersion(&FsMajorVersion, &FsMinorVersion, NULL, NULL);
    // Done first, so that a failure of a later step can be written to the event log.
    EventLogRegisterSource(DriverObject, u"qlevtmsg.dll");
    LookUpOptionalRoutines();
    InitializeGlobalRecord(DriverObject);

    // The path passed to DriverEntry is valid only during that call, while the parameters are also
    // read and written later; hence a copy.
    NTSTATUS status = FsCopyCountedString(RegistryPath, TRUE, &FsData.RegistryPath);
    if (StepFailed(status, LINE_REGISTRY_PATH, Start)) return status;

    status = LoadGlobalGuids(Start);
    if (!NT_SUCCESS(status)) return status;

    status = CopyServiceName(RegistryPath);
    if (StepFailed(status, LINE_SERVICE_NAME, Start)) return status;

    status = StartModules(DriverObject, RegistryPath, Start);
    if (!NT_SUCCESS(status)) return status;

    status = CreateControlDevices(DriverObject, Start);
    if (!NT_SUCCESS(status)) return status;

    status = InitializeDelayedClose(Start);
    if (!NT_SUCCESS(status)) return status;

    InitializeSharedState(Start);

    status = CreateDosDeviceLink(Start);
    if (!NT_SUCCESS(status)) return status;

    status = RegisterInterfaceWhenInstalled(Start);
    if (!NT_SUCCESS(status)) return status;

    // Registration comes last: from then on the system can send mount requests, so the rest must
    // be ready. As no step after it can fail, the unwind has no file system to unregister.
    RegisterFileSystem(FsData.DiskFileSystemDeviceObject);
    RegisterFileSystem(FsData.CdromFileSystemDeviceObject);
    return STATUS_SUCCESS;
}

VOID FreeBuiltNames(START_CONTEXT* Start) {
    FreeCountedStringBuffer(&Start->DeviceName);
    FreeCountedStringBuffer(&Start->DosDeviceName);
}

// Undoes what a failed start did, in this order (not a strict reverse of the start).
VOID UnwindDriverEntry(START_CONTEXT* Start) {
    ULONG state = Start->State;
    if (state & StartedDosDeviceLink) IoDeleteSymbolicLink(&Start->DosDeviceName);
    if (state & StartedLookasideLists) DeleteLookasideLists();
    if (state & StartedResource) ExDeleteResourceLite(&FsData.Resource);
    // Freed before the devices below, as the item belongs to the disk control device and holds a
    // reference to it.
    if (FsData.DelayedCloseWorkItem != NULL) FreeDelayedCloseWorkItem();
    if (FsData.CdromFileSystemDeviceObject != NULL) IoDeleteDevice(FsData.CdromFileSystemDeviceObject);
    if (FsData.DiskFileSystemDeviceObject != NULL) IoDeleteDevice(FsData.DiskFileSystemDeviceObject);
    if (state & StartedBlockCache) CacheStop();
    if (state & StartedNameCache) NameCacheUninitialize();
    if (state & StartedThreadList) ThreadListUninitialize();
    if (state & StartedChannel) ChannelStop();
    if (FsData.InterfaceNotificationEntry != NULL) UnregisterInterfaceNotification();
    if (state & StartedStorLib) StorLibUnload();
    if (state & StartedCsrssPath) FreeCsrssPath();
    if (state & StartedProcessTracker) ProcTrackStop();
    if (state & StartedFilter) FilterUnregister();
    FreeCountedStringBuffer(&FsServiceName);
    FreeCountedStringBuffer(&FsData.RegistryPath);
    FreeBuiltNames(Start);
}

//
// Preparation for unload.
//

}  // namespace

VOID FsDeleteControlDevices() {
    // The atomic OR returns the earlier flags, so of several callers only the first goes on. The
    // devices are thus deleted once, whether by the shutdown or by the preparation for unload.
    LONG before = InterlockedOr(&FsData.StateFlags, GLOBAL_STATE_CONTROL_DEVICES_DELETED);
    if (before & GLOBAL_STATE_CONTROL_DEVICES_DELETED) return;
    IoUnregisterShutdownNotification(FsData.DiskFileSystemDeviceObject);
    IoUnregisterFileSystem(FsData.DiskFileSystemDeviceObject);
    IoUnregisterFileSystem(FsData.CdromFileSystemDeviceObject);
    // Gives back the references taken by RegisterFileSystem.
    ObDereferenceObject(FsData.DiskFileSystemDeviceObject);
    ObDereferenceObject(FsData.CdromFileSystemDeviceObject);
    // The device pointers stay: a handle still open on a control device keeps reaching the
    // driver until it is closed, and must still be known as a control device.
    IoDeleteDevice(FsData.DiskFileSystemDeviceObject);
    IoDeleteDevice(FsData.CdromFileSystemDeviceObject);
}

namespace {

// Every volume's delayed closes, closed now by the unload's thread.
VOID CloseDelayedCloses() {
    for (PLIST_ENTRY entry = FsData.VcbQueue.Flink; entry != &FsData.VcbQueue; entry = entry->Flink) {
        PVCB vcb = CONTAINING_RECORD(entry, VCB, VcbLinks);
        // The volume's resource is held exclusively around the closing; the global resource, held
        // by PrepareDriverUnload, comes first in this order.
        ExAcquireResourceExclusiveLite(&vcb->Resource, TRUE);
        FsFspClose(vcb);
        ExReleaseResourceLite(&vcb->Resource);
    }
}

// A worker whose retry the cancelled timer would have brought never comes to end its run:
// with nothing left queued, its run ends here.
VOID WaitForDelayedCloseWork() {
    // TRUE means that the timer was still pending and its DPC will not run. FALSE means that it
    // has fired or was not set; a worker may then be running, and the loop below waits until it
    // clears the flag.
    if (KeCancelTimer(&FsData.DelayedCloseTimer)) {
        // The mutex guards the list, so the emptiness test and the clearing of the flag cannot
        // interleave with a thread that is queueing a close.
        ExAcquireFastMutex(&FsDelayedCloseMutex);
        if (IsListEmpty(&FsData.DelayedCloseList))
            InterlockedAnd(&FsData.StateFlags, ~GLOBAL_STATE_DELAYED_CLOSE_ACTIVE);
        ExReleaseFastMutex(&FsDelayedCloseMutex);
    }
    while ((FsData.StateFlags & GLOBAL_STATE_DELAYED_CLOSE_ACTIVE) != 0) SleepMilliseconds(1000);
}

VOID StopModules() {
    // Follows the order of UnwindDriverEntry but tests no flags, since it runs only after a
    // complete start.
    CacheStop();
    NameCacheUninitialize();
    ThreadListUninitialize();
    ChannelStop();
    // Must precede StorLibUnload, because arrival workers call into that module. The caller
    // already owns the global resource, which its owner may acquire again.
    UnregisterInterfaceNotification();
    StorLibUnload();
    FreeCsrssPath();
    ProcTrackStop();
    FilterUnregister();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                                                       PUNICODE_STRING RegistryPath) {
    START_CONTEXT start = {};
    NTSTATUS status = StartDriver(DriverObject, RegistryPath, &start);
    if (NT_SUCCESS(status)) {
        // The names served only the start. PrepareDriverUnload builds the link's name anew.
        FreeBuiltNames(&start);
        return status;
    }
    // The source of the failure points is this file, named "init" in the event log.
    EVENTLOG_WRITE(status, start.FailedLine, NULL);
    // The system does not call the unload routine for a driver whose start failed, so whatever was
    // set up must be undone before returning.
    UnwindDriverEntry(&start);
    return status;
}

// Called with the global resource held exclusively. A failure leaves everything running.
NTSTATUS PrepareDriverUnload() {
    if (IsPreparedForUnload()) return STATUS_UNSUCCESSFUL;

    UNICODE_STRING dosDeviceName;
    // Built first because it can fail for want of memory; once the link is being deleted there is
    // no way back.
    NTSTATUS status = BuildServiceName(u"\\DosDevices\\", &dosDeviceName);
    if (!NT_SUCCESS(status)) return status;

    // Files waiting to be closed let their volumes go first, then the idle volumes go.
    CloseDelayedCloses();
    FsFreeIdleVolumes(NULL);
    // A volume still in the queue or a storage still present refuses the unload before anything is
    // taken down.
    if (!IsListEmpty(&FsData.VcbQueue) || StorLibCountStorages() != 0) {
        FreeCountedStringBuffer(&dosDeviceName);
        return STATUS_ACCESS_DENIED;
    }
    // With the filter started, this call does no more than stop it and return that status; the
    // teardown below is not reached and the driver is not marked as prepared.
    if ((FsData.StateFlags & GLOBAL_STATE_FILTER_STARTED) != 0) {
        FreeCountedStringBuffer(&dosDeviceName);
        return FilterStop();
    }

    // Only now, with no volumes left, can the delayed-close work run dry. It must be over before
    // the modules stop.
    WaitForDelayedCloseWork();
    IoDeleteSymbolicLink(&dosDeviceName);
    FreeCountedStringBuffer(&dosDeviceName);
    FsDeleteControlDevices();
    StopModules();

    // Until this assignment the driver has no unload routine, so the system cannot unload it.
    FsData.DriverObject->DriverUnload = DriverUnload;
    // Without an AddDevice routine no further device can be handed to the driver while it waits to
    // be unloaded.
    FsData.DriverObject->DriverExtension->AddDevice = NULL;
    // Set last, under the global resource: whoever then acquires the resource sees the teardown
    // finished and registers or attaches nothing more.
    FsData.UnloadFlags |= GLOBAL_UNLOAD_PREPARED;
    return STATUS_SUCCESS;
}

VOID DriverUnload(PDRIVER_OBJECT DriverObject) {
    if ((FsData.StateFlags & GLOBAL_STATE_FILTER_STARTED) != 0) FilterUnload();
    // Requests still running when the unload came hold request contexts, and may hold the
    // global resource: both go only once they end.
    FsStopIrpContextLookaside();
    // Follows the wait above and precedes the clearing of FsData, which contains the resource.
    ExDeleteResourceLite(&FsData.Resource);
    DeleteLookasideLists();
    FreeCountedStringBuffer(&FsServiceName);
    // Still needs the work item and device pointers in FsData, so it must come before the record
    // is cleared.
    FreeDelayedCloseWorkItem();
    FreeCountedStringBuffer(&FsData.RegistryPath);
    // Files still open on the control devices are cleaned up and closed after the unload, in
    // this image: they must still be known as control devices then.
    PDEVICE_OBJECT diskControl = FsData.DiskFileSystemDeviceObject;
    PDEVICE_OBJECT cdromControl = FsData.CdromFileSystemDeviceObject;
    RtlZeroMemory(&FsData, sizeof(FsData));
    FsData.DiskFileSystemDeviceObject = diskControl;
    FsData.CdromFileSystemDeviceObject = cdromControl;
}

// Length must hold the size of Data on entry; Type may be NULL. Failures to open or query the key
// leave Length unchanged.
NTSTATUS RegistryQueryParameter(PCUNICODE_STRING RegistryPath, PCWSTR ValueName, PULONG Type, PVOID Data,
                                PULONG Length) {
    HANDLE key;
    NTSTATUS status = OpenParametersKey(RegistryPath, &key);
    if (!NT_SUCCESS(status)) return status;

    PKEY_VALUE_PARTIAL_INFORMATION information =
        (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(PagedPool, ParameterInformationBytes, VEXO_POOL_TAG);
    if (information == NULL) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, ValueName);
    ULONG resultLength;
    // The buffer also holds a header of 12 bytes, so data of up to 4084 bytes can be read. A
    // longer value gives STATUS_BUFFER_OVERFLOW, which NT_SUCCESS counts as a failure, so no
    // partial data reaches the caller.
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, information, ParameterInformationBytes,
                             &resultLength);
    ZwClose(key);
    if (NT_SUCCESS(status)) status = CopyParameter(information, Type, Data, Length);
    ExFreePoolWithTag(information, VEXO_POOL_TAG);
    return status;
}

NTSTATUS RegistrySetParameter(PCUNICODE_STRING RegistryPath, PCWSTR ValueName, ULONG Type, PVOID Data,
                              ULONG Length) {
    HANDLE key;
    NTSTATUS status = OpenParametersKey(RegistryPath, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, ValueName);
    // Length counts bytes, and for a string it should include the terminating NUL.
    status = ZwSetValueKey(key, &valueName, 0, Type, Data, Length);
    ZwClose(key);
    return status;
}

// A value that is missing, too short, not REG_SZ or no GUID text is replaced by a new GUID.
NTSTATUS LoadRegistryGuid(PCUNICODE_STRING RegistryPath, PCWSTR ValueName, GUID* Guid) {
    // A GUID in braces has 38 characters, 78 bytes with its NUL, and fits into these 80. A longer
    // value fails the query and is replaced as well.
    WCHAR text[40];
    ULONG type = REG_NONE;
    ULONG length = sizeof(text);
    NTSTATUS status = RegistryQueryParameter(RegistryPath, ValueName, &type, text, &length);
    if (NT_SUCCESS(status) && type == REG_SZ && length >= 3 && ParseGuidValue(text, length, Guid)) {
        return STATUS_SUCCESS;
    }

    // The new GUID is written back so that the next start finds the same one. If formatting or
    // storing it fails, Guid is already changed but the status reports the failure.
    CreateUuid(Guid);
    UNICODE_STRING guidText;
    status = FormatGuidString(Guid, NULL, NULL, VEXO_POOL_TAG, &guidText);
    if (!NT_SUCCESS(status)) return status;
    status = RegistrySetParameter(RegistryPath, ValueName, REG_SZ, guidText.Buffer, guidText.MaximumLength);
    FreeCountedStringBuffer(&guidText);
    return status;
}

// May be called repeatedly: when a registration exists, it succeeds without making a second one.
// The exclusive resource keeps two callers from both finding none.
NTSTATUS RegisterInterfaceNotification() {
    FsAcquireGlobalExclusive();
    NTSTATUS status = STATUS_SUCCESS;
    if (IsPreparedForUnload()) {
        // Nothing may be registered that the unload would leave behind.
        status = STATUS_UNSUCCESSFUL;
    } else if (FsData.InterfaceNotificationEntry == NULL) {
        PVOID entry = NULL;
        // The flag asks for arrivals of interfaces that are already present too, so a bus that
        // started before this driver is not missed.
        status = IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                                PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
                                                (PVOID)&PnpBusInterfaceGuid, FsData.DriverObject,
                                                InterfaceChangeCallback, NULL, &entry);
        if (NT_SUCCESS(status)) FsData.InterfaceNotificationEntry = entry;
    }
    FsReleaseGlobal();
    return status;
}

VOID UnregisterInterfaceNotification() {
    FsAcquireGlobalExclusive();
    PVOID entry = FsData.InterfaceNotificationEntry;
    if (entry != NULL) {
        // Set before the entry is removed, so that workers retrying in AcquireGlobalForArrival
        // give up even when the caller keeps holding the resource.
        InterlockedOr(&FsData.StateFlags, GLOBAL_STATE_INTERFACE_CLOSING);
        // The newer routine is used where the system exports it; the cast gives the stored address
        // its proper type.
        auto unregisterEx =
            (decltype(&IoUnregisterPlugPlayNotificationEx))FsOptionalRoutines[OptIoUnregisterPlugPlayNotificationEx];
        if (unregisterEx != NULL) {
            unregisterEx(entry);
        } else {
            IoUnregisterPlugPlayNotification(entry);
        }
        FsData.InterfaceNotificationEntry = NULL;
    }
    FsReleaseGlobal();

    // Arrival work already queued runs in this image: it must be over before the driver may
    // go. It is waited for outside the resource that it takes.
    while (FsData.InterfaceArrivalsInFlight > 0) SleepMilliseconds(300);
    // Cleared only after the count has reached zero, or a worker still retrying would miss it and
    // wait on. A later registration then starts with the flag down.
    InterlockedAnd(&FsData.StateFlags, ~GLOBAL_STATE_INTERFACE_CLOSING);
}
