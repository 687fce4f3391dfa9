// The function layer under VexoFileSystem: binding to the installed driver, a storage's life,
// the mount and unmount of its media with the pool of workers that serves it, its mounting
// points and the private codes sent to its volume. Each routine returns a BOOL (unless said
// otherwise) and leaves the Windows error as the last error; every failure is logged first.
#pragma once

#include <windows.h>

#include "trampolines.h"
#include <storlibum.h>

#define VEXO_PRODUCT_ID_SIZE 200   // bytes, with the NUL
#define VEXO_SERVICE_NAME_LENGTH 60  // characters, with the NUL

// Storage types of the API.
#define VEXO_STORAGE_DISK 0
#define VEXO_STORAGE_CDROM 1
#define VEXO_STORAGE_VIRTUAL_DISK 2
#define VEXO_STORAGE_PNP_DISK 3

// Private codes of a volume.
#define FSCTL_VEXO_NOTIFY_EXTERNAL_CHANGE 0x920E4
#define FSCTL_VEXO_DISABLE_METADATA_CACHE 0x92148
#define FSCTL_VEXO_DISABLE_NAME_CACHE 0x92164
#define FSCTL_VEXO_QUERY_CACHE_STATE 0x9232C
#define FSCTL_VEXO_DISABLE_CACHE 0x92334
#define FSCTL_VEXO_ENABLE_USER_BUFFER_CACHE 0x92338
#define FSCTL_VEXO_ENABLE_KERNEL_CACHE 0x9233C
#define FSCTL_VEXO_SET_MAX_FILE_SIZE 0x92378

// Cache modes of a volume.
#define VEXO_CACHE_OFF 0
#define VEXO_CACHE_KERNEL 1
#define VEXO_CACHE_USER_BUFFERS 2

// "torv6-" and the product name; a name over 193 characters is ERROR_INVALID_PARAMETER.
BOOL VexoApiMakeProductId(LPCSTR ProductName, LPSTR Buffer);
// Finds the product's driver service and hands its storage bus GUID to the bus client. No
// service: ERROR_FS_DRIVER_REQUIRED; a malformed GUID text: ERROR_INVALID_DATA.
BOOL VexoApiInitialize(LPCSTR ProductName);
// The service found by the last successful VexoApiInitialize; empty before.
LPCWSTR VexoApiServiceName();

BOOL VexoApiCreateStorage(ULONG Type, ULONG Flags, USHORT SectorSize, const GUID* Guid, StorageId* Id);
BOOL VexoApiDeleteStorage(StorageId Id);
// The API type of a storage kind the bus client reads back; another kind is ERROR_UNKNOWN_FEATURE.
BOOL VexoApiStorageTypeOfKind(USHORT Kind, PULONG Type);

// Mounts the storage's media: the mount block sent, the pool started on the storage's channel,
// the mount completed. When the driver asks for the storage to be made again, it is deleted and
// created once more with the same type, flags, sector size and GUID, and *Id becomes the id
// the driver handed out then.
BOOL VexoApiMountMedia(StorageId* Id, const VexoCallbackRecord* Record, BOOL RequestMount, ULONG MinWorkers,
                       ULONG MaxWorkers, ULONG RequestTimeout, ULONG MaxNameLength, ULONG MaxPathLength,
                       ULONG FileSystemNameLength, PCWSTR FileSystemName, VexoFileSystem* FileSystem);
// Unmounts the media and waits, without a time limit, until the driver has let go of the
// storage's channel.
BOOL VexoApiUnmountMedia(StorageId Id, BOOL Force);
BOOL VexoApiIsMediaMounted(StorageId Id, PULONG Mounted);

// Mounting points in the bus client's layout (the kind in bits 16 to 18).
BOOL VexoApiAddMountPoint(StorageId Id, ULONG Flags, PLUID LogonId, PCWSTR Name);
BOOL VexoApiRemoveMountPoint(StorageId Id, ULONG Flags, PLUID LogonId, PCWSTR Name);
BOOL VexoApiGetMountPointCount(StorageId Id, PULONG Count);
// *Length: the buffer's bytes in, the name's with its NUL out.
BOOL VexoApiGetMountPoint(StorageId Id, ULONG Index, PULONG Flags, PLUID LogonId, PWSTR Name, PULONG Length);

// One control code sent to the storage's volume.
BOOL VexoApiVolumeFsctl(StorageId Id, ULONG Code, PVOID Input, ULONG InputLength, PVOID Output, ULONG OutputLength,
                        PULONG BytesReturned);

// The volume's cache mode (VEXO_CACHE_*). Setting the mode it has sends nothing; user buffers
// start or share the process's cache memory service with a region of RegionSize bytes (0:
// 0x12C00000), and a volume leaving them releases its reference of the service.
BOOL VexoApiGetCacheMode(StorageId Id, PULONG Mode);
BOOL VexoApiSetCacheMode(StorageId Id, ULONG Mode, ULONGLONG RegionSize);
// Starts (or shares) the service and hands the volume its descriptor; a refusal drops the
// reference again.
BOOL VexoApiEnableUserCache(StorageId Id, ULONGLONG RegionSize);
// One volume's reference of the service dropped.
VOID VexoApiReleaseUserCache();

// A directory-change notice of Path (from the volume's root) with its action (1 to 6). With
// Wait it is sent at once and its result returned, unless the driver refuses it for access;
// then, and without Wait, it is queued: TRUE with the last error ERROR_IO_PENDING.
BOOL VexoApiNotifyDirectoryChange(StorageId Id, PCWSTR Path, ULONG Action, BOOL Wait);
