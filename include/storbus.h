// The storage bus's control codes and the records that cross with them, shared by the bus in
// the driver and its user-mode client: the bus device's codes (creating, destroying, counting
// and opening storages) and a storage's (its media, identity, mount points and records).
#pragma once

#include <ntdef.h>

// The bus number in the high 16 bits, the device number in the low.
typedef ULONG StorageId;

// On a handle of the bus device.
#define IOCTL_STORLIB_CREATE_STORAGE 0x2A2004
#define IOCTL_STORLIB_DESTROY_STORAGE 0x2A2008
#define IOCTL_STORLIB_GET_STORAGES_COUNT 0x2A200C
#define IOCTL_STORLIB_GET_STORAGE_ID_BY_INDEX 0x2A2010
#define IOCTL_STORLIB_OPEN_DEVICE 0x2A2014
// On the bus handle a mount answered.
#define IOCTL_STORLIB_COMPLETE_MOUNT 0x242008

// On a handle of a storage.
#define IOCTL_STORLIB_MOUNT_MEDIA 0x242004
#define IOCTL_STORLIB_UNMOUNT_MEDIA 0x24200C
#define IOCTL_STORLIB_IS_MEDIA_MOUNTED 0x242010
#define IOCTL_STORLIB_OPEN_STATE_EVENT 0x242014
#define IOCTL_STORLIB_GET_DEVICE_TYPE 0x242018
#define IOCTL_STORLIB_GET_CHARACTERISTICS 0x24201C
#define IOCTL_STORLIB_GET_SECTOR_SIZE 0x242020
#define IOCTL_STORLIB_GET_UNIQUE_ID 0x242024
#define IOCTL_STORLIB_ADD_MOUNT_MANAGER_POINT 0x242030
#define IOCTL_STORLIB_ADD_MOUNT_POINT 0x242034
#define IOCTL_STORLIB_DELETE_MOUNT_POINT 0x242038
#define IOCTL_STORLIB_GET_MOUNT_POINT_COUNT 0x24203C
#define IOCTL_STORLIB_GET_MOUNT_POINT 0x242040
#define IOCTL_STORLIB_GET_STORAGE_ID 0x242044
#define IOCTL_STORLIB_GET_BUS_GUID 0x242048
#define IOCTL_STORLIB_GET_BUS_NUMBER 0x24204C
#define IOCTL_STORLIB_SET_OWNER 0x242058
#define IOCTL_STORLIB_SET_ICON_RECORD 0x24205C
#define IOCTL_STORLIB_GET_ICON_RECORD 0x242060
#define IOCTL_STORLIB_SET_DATA_RECORD 0x242064
#define IOCTL_STORLIB_GET_DATA_RECORD 0x242068
#define IOCTL_STORLIB_ADD_PROCESS 0x24206C
#define IOCTL_STORLIB_REMOVE_PROCESS 0x242070
#define IOCTL_STORLIB_GET_PROCESS_COUNT 0x242074
#define IOCTL_STORLIB_ENUM_PROCESSES 0x242078
#define IOCTL_STORLIB_CLEAR_PROCESS_LIST 0x24207C
#define IOCTL_STORLIB_IS_CALLER_ALLOWED 0x242080

#pragma pack(push, 1)
// The input of IOCTL_STORLIB_CREATE_STORAGE, followed by the creation data and the
// trailing bytes.
typedef struct StorLibCreateStorageRequest {
    ULONG DeviceType;  // bit 15: reported to Plug and Play
    USHORT Characteristics;
    USHORT Options;
    ULONG SectorSize;
    USHORT CreationDataLength;
    USHORT TrailingLength;
    GUID UniqueId;  // all zero: none
} StorLibCreateStorageRequest;
static_assert(sizeof(StorLibCreateStorageRequest) == 32);

// The input of IOCTL_STORLIB_OPEN_DEVICE, followed by the UTF-16 name.
typedef struct StorLibOpenDeviceRequest {
    ULONG DesiredAccess;
    USHORT NameLength;  // bytes
} StorLibOpenDeviceRequest;
static_assert(sizeof(StorLibOpenDeviceRequest) == 6);
#pragma pack(pop)

// The input of the add and delete codes, the name (UTF-16, no NUL) following.
typedef struct StorLibMountPointRequest {
    ULONG Flags;       // link flags
    ULONG NameLength;  // bytes
    LUID CallerLogonId;
    LUID TargetLogonId;
    // WCHAR Name[];
} StorLibMountPointRequest;
static_assert(sizeof(StorLibMountPointRequest) == 24);

// The output of the get code, the name (UTF-16, no NUL) following.
typedef struct STORLIB_SYMLINK_INFORMATION {
    ULONG Flags;       // link flags
    ULONG NameLength;  // bytes
    ULONGLONG Reserved;
    LUID LogonId;  // 0:0 for a global link
} STORLIB_SYMLINK_INFORMATION;
static_assert(sizeof(STORLIB_SYMLINK_INFORMATION) == 24);
