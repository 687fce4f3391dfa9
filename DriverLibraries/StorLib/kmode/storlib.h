// The storage bus library inside the driver: its start, stop and routing, the callback table
// the file system core hands it, its node types, and the small services the core shares.
#pragma once

#include <ntifs.h>

// Node types of the library's records.
#define STORLIB_NTC_WORKER ((USHORT)0x8001)
#define STORLIB_NTC_BUS_FDO_EXTENSION ((USHORT)0x9000)
#define STORLIB_NTC_STORAGE_PDO_EXTENSION ((USHORT)0x9001)
#define STORLIB_NTC_LINK_RECORD ((USHORT)0x9004)
#define STORLIB_NTC_PENDING_MOUNT_RECORD ((USHORT)0x9005)
#define STORLIB_NTC_STORAGE_OWNER_RECORD ((USHORT)0x9006)
#define STORLIB_NTC_NR_FIRST ((USHORT)0x9007)  // redirector records, 0x9007 to 0x900D
#define STORLIB_NTC_NR_LAST ((USHORT)0x900D)

#define STORLIB_POOL_TAG TORV_POOL_TAG('S', 't', 'L', 'i')

// What the library calls in the file system core, slot by slot; an empty slot is not called.
// Sector numbers are passed by address.
typedef struct StorLibCallbacks {
    PVOID Reserved0;
    NTSTATUS (*CreateContext)(PDEVICE_OBJECT StorageDevice, ULONG StorageId, ULONG_PTR Unused1,
                              ULONG_PTR Unused2, ULONG_PTR Unused3, PVOID* Context);
    VOID (*FreeContext)(PDEVICE_OBJECT StorageDevice, PVOID Context);
    NTSTATUS (*MountMedia)(PDEVICE_OBJECT StorageDevice, PVOID Context, ULONG_PTR Unused, PVOID MountBlock,
                           ULONG MountBlockLength, PVOID Output, PUSHORT OutputLength);
    VOID (*WaitReady)(PDEVICE_OBJECT StorageDevice, PVOID Context);
    VOID (*UnmountMedia)(PDEVICE_OBJECT StorageDevice, PVOID Context);
    NTSTATUS (*GetSize)(PDEVICE_OBJECT StorageDevice, PVOID Context, PULONGLONG SizeInSectors);
    NTSTATUS (*VerifySectors)(PDEVICE_OBJECT StorageDevice, PVOID Context, PULONGLONG FirstSector,
                              ULONG SectorCount);
    NTSTATUS (*ReadSectors)(PDEVICE_OBJECT StorageDevice, PVOID Context, PULONGLONG FirstSector,
                            ULONG SectorCount, PVOID Buffer);
    NTSTATUS (*WriteSectors)(PDEVICE_OBJECT StorageDevice, PVOID Context, PULONGLONG FirstSector,
                             ULONG SectorCount, PVOID Buffer);
    // The bus device was removed by Plug and Play (an unattached one takes its place).
    VOID (*BusRemoved)(VOID);
} StorLibCallbacks, *PStorLibCallbacks;
C_ASSERT(sizeof(StorLibCallbacks) == 11 * sizeof(PVOID));

// Start, stop and routing.
NTSTATUS StorLibDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                            const StorLibCallbacks* Callbacks);
VOID StorLibUnload();
BOOLEAN StorLibIsOwnDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS StorLibDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
BOOLEAN StorLibIsRedirectorDevice(PDEVICE_OBJECT DeviceObject);

// The bus device and the storages, for the file system core.
NTSTATUS StorLibCreateBusFdo(PDEVICE_OBJECT PhysicalDeviceObject);
BOOLEAN StorLibIsBusAttached();
NTSTATUS StorLibAttachBusFdo(PDEVICE_OBJECT PhysicalDeviceObject);
ULONG StorLibCountStorages();
NTSTATUS StorLibQueryStoragePdo(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT* StoragePdo);
PVOID StorLibReferenceStorage(PDEVICE_OBJECT StoragePdo);
VOID StorLibDereferenceStorage(PDEVICE_OBJECT StoragePdo);
VOID StorLibSetStorageFlag(PDEVICE_OBJECT StoragePdo, BOOLEAN Set);
VOID StorLibSetPartitionType(PDEVICE_OBJECT StoragePdo, UCHAR PartitionType);
NTSTATUS StorLibGetMountedVolume(PDEVICE_OBJECT StoragePdo, PDEVICE_OBJECT* Volume, PBOOLEAN VerifyRequired);
BOOLEAN StorLibIsVolumeMounted(PDEVICE_OBJECT StoragePdo, PBOOLEAN VerifyRequired);
NTSTATUS StorLibTriggerMount(PDEVICE_OBJECT StoragePdo);
NTSTATUS StorLibUnmountStorage(PDEVICE_OBJECT StoragePdo);
NTSTATUS StorLibDismountStorageVolume(PDEVICE_OBJECT StoragePdo, PHANDLE VolumeHandle);
VOID StorLibStorageTeardown(PDEVICE_OBJECT StoragePdo);
// The teardown on a delayed system work item; without memory for it the storage stays.
VOID StorLibQueueStorageTeardown(PDEVICE_OBJECT StoragePdo);

// Asks a device whether it is a storage of this bus (kernel mode only): the storage answers
// with a referenced pointer to itself.
#define IOCTL_STORLIB_QUERY_STORAGE_PDO CTL_CODE(FILE_DEVICE_VIRTUAL_DISK, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_STORLIB_QUERY_STORAGE_PDO == 0x242000);

//
// The generic worker: one system thread that serves a caller's records before its IRPs,
// one at a time, by calling the owner's callback. The owner provides the record.
//
#define STORLIB_WORKER_IRP 1   // the item is an IRP of the request queue
#define STORLIB_WORKER_ITEM 2  // the item is a list entry of the item queue

typedef VOID (*PSTORLIB_WORKER_CALLBACK)(PVOID Parameter, PVOID Item, ULONG Kind);

typedef struct StorLibWorker {
    USHORT NodeTypeCode;  // STORLIB_NTC_WORKER
    USHORT NodeByteSize;
    PSTORLIB_WORKER_CALLBACK Callback;
    PVOID Parameter;
    KSPIN_LOCK QueueLock;  // guards both queues
    LIST_ENTRY ItemQueue;     // caller records, served first
    LIST_ENTRY RequestQueue;  // IRPs, through Tail.Overlay.ListEntry
    KEVENT WakeEvent;         // auto-reset: every queueing and the stop
    PETHREAD Thread;          // referenced
    BOOLEAN Stop;
} StorLibWorker, *PStorLibWorker;

// Starts the thread; on failure the record holds no thread and must not be stopped.
NTSTATUS WorkerStart(PSTORLIB_WORKER_CALLBACK Callback, PVOID Parameter, PStorLibWorker Worker);
// Both may be called at dispatch level.
VOID WorkerQueueFirst(PStorLibWorker Worker, PLIST_ENTRY Entry);
VOID WorkerQueueSecond(PStorLibWorker Worker, PIRP Irp);
// A system thread of the driver, referenced for the caller to wait on.
NTSTATUS StartReferencedSystemThread(PKSTART_ROUTINE Routine, PVOID Context, PETHREAD* Thread);
// Ends the thread. Records still queued are dropped; IRPs still queued are completed with
// STATUS_NO_SUCH_DEVICE, so that no request hangs on a worker that is gone.
VOID WorkerStop(PStorLibWorker Worker);

// Shared services.
NTSTATUS StorLibCompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
NTSTATUS DuplicateUnicodeString(BOOLEAN NulTerminate, POOL_TYPE PoolType, ULONG Tag, PCUNICODE_STRING Source,
                                PUNICODE_STRING Destination);
VOID LastNameComponent(PCUNICODE_STRING Path, PUNICODE_STRING Component);
NTSTATUS FormatGuidString(const GUID* Guid, PCUNICODE_STRING Prefix, PCUNICODE_STRING Suffix, ULONG Tag,
                          PUNICODE_STRING Result);
NTSTATUS ParseGuidString(PCUNICODE_STRING Text, GUID* Guid);
BOOLEAN IsZeroGuid(const GUID* Guid);
VOID CopyGuid(const GUID* Source, GUID* Destination);
VOID CreateUuid(GUID* Guid);
// The reflected CRC-32 of IEEE 802.3; a previous result as Initial continues it. FALSE only
// when the table cannot be allocated.
BOOLEAN Crc32(ULONG Initial, const VOID* Buffer, ULONG Length, PULONG Crc);
NTSTATUS GetCurrentLogonId(PLUID LogonId);
NTSTATUS GetRequestorLogonId(PIRP Irp, PLUID LogonId);
NTSTATUS ForwardIrpSynchronously(PDEVICE_OBJECT LowerDevice, PIRP Irp);
NTSTATUS QueryDeviceCapabilities(PDEVICE_OBJECT DeviceObject, PDEVICE_CAPABILITIES Capabilities);
NTSTATUS OpenStorLibRegistryKey(PHANDLE Key, ACCESS_MASK DesiredAccess);
// "<bus GUID>#<0|1>#<id>" and "<bus GUID>#<id>", paged, NUL-terminated.
NTSTATUS FormatInstanceId(ULONG StorageId, BOOLEAN PnpStorage, PUNICODE_STRING Result);
NTSTATUS FormatStorageInstanceId(ULONG StorageId, PUNICODE_STRING Result);
// The storage name "\Device\<instance id>" and the global link "\??\<storage instance id>".
NTSTATUS FormatStorageName(ULONG StorageId, BOOLEAN PnpStorage, PUNICODE_STRING Result);
NTSTATUS FormatGlobalLinkName(ULONG StorageId, PUNICODE_STRING Result);
NTSTATUS DeviceIoctlSync(PCUNICODE_STRING DeviceName, ULONG IoControlCode, BOOLEAN Internal, PVOID InputBuffer,
                         ULONG InputBufferLength, PVOID OutputBuffer, PULONG OutputBufferLength);
