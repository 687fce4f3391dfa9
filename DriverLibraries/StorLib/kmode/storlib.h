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
    PVOID Reserved10;
} StorLibCallbacks, *PStorLibCallbacks;
C_ASSERT(sizeof(StorLibCallbacks) == 11 * sizeof(PVOID));

// Start, stop and routing.
NTSTATUS StorLibDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                            const StorLibCallbacks* Callbacks);
VOID StorLibUnload();
BOOLEAN StorLibIsOwnDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS StorLibDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The bus device, for the file system core.
NTSTATUS StorLibCreateBusFdo(PDEVICE_OBJECT PhysicalDeviceObject);
BOOLEAN StorLibIsBusAttached();
NTSTATUS StorLibAttachBusFdo(PDEVICE_OBJECT PhysicalDeviceObject);
ULONG StorLibCountStorages();

// Shared services.
NTSTATUS DuplicateUnicodeString(BOOLEAN NulTerminate, POOL_TYPE PoolType, ULONG Tag, PCUNICODE_STRING Source,
                                PUNICODE_STRING Destination);
VOID LastNameComponent(PCUNICODE_STRING Path, PUNICODE_STRING Component);
NTSTATUS FormatGuidString(const GUID* Guid, PCUNICODE_STRING Prefix, PCUNICODE_STRING Suffix, ULONG Tag,
                          PUNICODE_STRING Result);
NTSTATUS ParseGuidString(PCUNICODE_STRING Text, GUID* Guid);
VOID CreateUuid(GUID* Guid);
NTSTATUS DeviceIoctlSync(PCUNICODE_STRING DeviceName, ULONG IoControlCode, BOOLEAN Internal, PVOID InputBuffer,
                         ULONG InputBufferLength, PVOID OutputBuffer, PULONG OutputBufferLength);
