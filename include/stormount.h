// The mount block with which a serving process mounts the media of a storage, shared by the
// driver's storage emulation and the user-mode file system API; and the handle it gets back.
//
// Both kernel and user-mode code include this header, so it uses fixed-width types only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define STORAGE_MAX_FILE_SYSTEM_NAME_BYTES 20  // 10 UTF-16 characters, no NUL

typedef struct _STORAGE_MOUNT_PARAMETERS {
    uint32_t RequestTimeout;    // ms, the channel's default time-out; 0 = none
    uint16_t MaxNameLength;     // bytes, 2 to 65,534
    uint16_t MaxPathLength;     // bytes, 2 to 65,534
    uint32_t SectorSize;        // 0 = the storage's; otherwise a multiple of it
    uint32_t MountFlags;        // STORAGE_MOUNT_FLAG_*
    uint16_t FileSystemNameLength;  // bytes, even
    uint16_t FileSystemName[STORAGE_MAX_FILE_SYSTEM_NAME_BYTES / 2];
    uint16_t Reserved;
} STORAGE_MOUNT_PARAMETERS, *PSTORAGE_MOUNT_PARAMETERS;

static_assert(sizeof(STORAGE_MOUNT_PARAMETERS) == 40, "STORAGE_MOUNT_PARAMETERS is 40 bytes");
static_assert(offsetof(STORAGE_MOUNT_PARAMETERS, MaxNameLength) == 4 &&
                  offsetof(STORAGE_MOUNT_PARAMETERS, MaxPathLength) == 6 &&
                  offsetof(STORAGE_MOUNT_PARAMETERS, SectorSize) == 8 &&
                  offsetof(STORAGE_MOUNT_PARAMETERS, MountFlags) == 12 &&
                  offsetof(STORAGE_MOUNT_PARAMETERS, FileSystemNameLength) == 16 &&
                  offsetof(STORAGE_MOUNT_PARAMETERS, FileSystemName) == 18 &&
                  offsetof(STORAGE_MOUNT_PARAMETERS, Reserved) == 38,
              "STORAGE_MOUNT_PARAMETERS layout");

// The serving threads of the mount may open files on the driver's own volumes.
#define STORAGE_MOUNT_FLAG_OWN_VOLUME_OPENS 0x00040000u

// The answer: the handle of the storage's new request channel in the mounting process.
typedef uint32_t STORAGE_MOUNT_ANSWER;
