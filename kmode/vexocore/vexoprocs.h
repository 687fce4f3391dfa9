// The file system core's global data and the routines its sources share.
#pragma once

#include "struc.h"

#define VEXO_POOL_TAG TORV_POOL_TAG('V', 'e', 'x', 'o')
#define VEXO_NAME_CACHE_TAG TORV_POOL_TAG('V', 'e', 'N', 'c')

//
// Global data (vexodata.cpp).
//
extern GLOBAL_DATA FsData;

// Every version test of the core reads these, recorded at start.
extern ULONG FsMajorVersion;
extern ULONG FsMinorVersion;

// By system size: the most delayed closes queued, and the unopened records kept per volume.
extern ULONG FsMaxDelayedCloseCount;
extern ULONG FsMaxUnopenedRecordCount;

extern GUID FsStorLibBusGuid;
extern GUID FsMntNtfMailslotGuid;
extern UNICODE_STRING FsServiceName;  // the registry path's last component, NUL-terminated

extern volatile LONG64 FsFileIdCounter;

// Preallocated close contexts, guarded by FsData.CloseContextSpinLock.
extern SINGLE_LIST_ENTRY FsCloseContextList;
extern FAST_MUTEX FsDelayedCloseMutex;

extern NPAGED_LOOKASIDE_LIST FsIrpContextLookasideList;
extern NPAGED_LOOKASIDE_LIST FsCcbLookasideList;
extern NPAGED_LOOKASIDE_LIST FsNonPagedFcbLookasideList;
extern PAGED_LOOKASIDE_LIST FsFcbLookasideList;
extern PAGED_LOOKASIDE_LIST FsLinkLookasideList;

// Kernel routines that not every Windows version exports, looked up by name at start; a
// slot stays NULL when the running system lacks the routine, and its user takes the older
// path. In lookup order.
typedef enum _FS_OPTIONAL_ROUTINE {
    OptFsRtlRegisterFileSystemFilterCallbacks,
    OptIoAttachDeviceToDeviceStackSafe,
    OptIoEnumerateDeviceObjectList,
    OptIoGetLowerDeviceObject,
    OptIoGetDeviceAttachmentBaseRef,
    OptIoGetDiskDeviceObject,
    OptIoGetAttachedDeviceReference,
    OptRtlGetVersion,
    OptZwQueryDirectoryObject,
    OptFsRtlRegisterUncProviderEx,
    OptIoRegisterFsRegistrationChangeEx,
    OptFsRtlCheckOplockEx,
    OptIoUnregisterPlugPlayNotificationEx,
    OptFsRtlOplockIsSharedRequest,
    OptFsRtlCheckLockForOplockRequest,
    OptFsRtlOplockBreakH,
    OptFsRtlCurrentOplockH,
    OptFsRtlAreThereCurrentOrInProgressFileLocks,
    OptKeAreAllApcsDisabled,
    OptFsRtlAreVolumeStartupApplicationsComplete,
    OptMmDoesFileHaveUserWritableReferences,
    OptFsRtlDismountComplete,
    OptFsRtlGetSectorSizeInformation,
    OptFsRtlAreThereWaitingFileLocks,
    OptRtlAbsoluteToSelfRelativeSD,
    FsOptionalRoutineCount
} FS_OPTIONAL_ROUTINE;

extern PVOID FsOptionalRoutines[FsOptionalRoutineCount];

//
// Start-up, unload and the service's registry parameters (init.cpp).
//
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS PrepareDriverUnload();
VOID DriverUnload(PDRIVER_OBJECT DriverObject);

// Both open the service's Parameters subkey, creating it when missing.
NTSTATUS RegistryQueryParameter(PCUNICODE_STRING RegistryPath, PCWSTR ValueName, PULONG Type, PVOID Data,
                                PULONG Length);
NTSTATUS RegistrySetParameter(PCUNICODE_STRING RegistryPath, PCWSTR ValueName, ULONG Type, PVOID Data,
                              ULONG Length);
NTSTATUS LoadRegistryGuid(PCUNICODE_STRING RegistryPath, PCWSTR ValueName, GUID* Guid);

NTSTATUS RegisterInterfaceNotification();
VOID UnregisterInterfaceNotification();

//
// Request routing (dispatch.cpp) and the file system's entries.
//
NTSTATUS DriverDispatchRouter(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS FsdDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS FsdCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);             // create.cpp
NTSTATUS FsdCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);            // cleanup.cpp
NTSTATUS FsdClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);              // close.cpp
NTSTATUS FsdFileSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);  // fsctl.cpp

BOOLEAN FsIsControlDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS FsCompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information, CCHAR PriorityBoost);

//
// Records, lookaside lists and names (strucsup.cpp).
//
typedef struct _FS_SYSTEM_SIZING {
    USHORT LookasideDepth;   // d: request contexts and handles; 2d for file and link records
    ULONG DelayedCloseLimit;
} FS_SYSTEM_SIZING;
FS_SYSTEM_SIZING FsQuerySystemSizing();

PCCB FsAllocateCcb();
VOID FsFreeCcb(PCCB Ccb);
PFCB FsAllocateFcb();  // both parts, or none
VOID FsFreeFcb(PFCB Fcb);
PLINK_OBJECT FsAllocateLink();
VOID FsFreeLink(PLINK_OBJECT Link);

NTSTATUS FsCopyCountedString(PCUNICODE_STRING Source, BOOLEAN NulTerminate, PUNICODE_STRING Destination);
NTSTATUS FsBuildFullName(PLINK_OBJECT ParentLink, PCUNICODE_STRING Name, PUNICODE_STRING FullName);
VOID FreeCountedStringBuffer(PUNICODE_STRING String);

KDEFERRED_ROUTINE DelayedCloseDpc;
IO_WORKITEM_ROUTINE DelayedCloseWorkItem;  // close.cpp

//
// Modules started and stopped by start-up and unload.
//
// Process tracker (prhook.cpp).
NTSTATUS ProcTrackStart(BOOLEAN WithNotify);
VOID ProcTrackStop();
NTSTATUS ResolveCsrssPath();
VOID FreeCsrssPath();

// Request channel (channel.cpp).
NTSTATUS ChannelStart(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT* ChannelDevice);
VOID ChannelStop();
NTSTATUS ChannelDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Storage emulation (storemul.cpp): hands the core's callbacks to the storage bus library
// and starts it.
NTSTATUS StorageRegisterCallbacks(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Filter support and the serving-thread registry (fltsup.cpp).
NTSTATUS FilterRegister(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, PCWSTR FilterName);
VOID FilterUnregister();
NTSTATUS FilterStop();
VOID FilterUnload();
NTSTATUS FilterDeviceDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ThreadListInitialize();
VOID ThreadListUninitialize();

// Directory name cache (namecache.cpp).
NTSTATUS NameCacheInitialize();
VOID NameCacheUninitialize();
