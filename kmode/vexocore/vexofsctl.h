// The driver's private control codes, sent as file system control requests: the driver-wide
// ones on a handle opened on \\.\<service>, neither carrying input or output, and the volume
// ones on a handle of a volume itself.
#pragma once

#include <wdm.h>

#define FSCTL_VEXO_PREPARE_UNLOAD CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_VEXO_REGISTER_INTERFACE_NOTIFICATION \
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(FSCTL_VEXO_PREPARE_UNLOAD == 0x92000);
static_assert(FSCTL_VEXO_REGISTER_INTERFACE_NOTIFICATION == 0x92008);

// Every private volume code lies in this range; the ones without a handler answer
// STATUS_INVALID_DEVICE_REQUEST.
#define FSCTL_VEXO_FIRST_VOLUME_CODE 0x920D0
#define FSCTL_VEXO_LAST_VOLUME_CODE 0x93FFC

// In: a VEXO_EXTERNAL_CHANGE of exactly 8 + NameLength bytes. The serving side's word that a
// file changed without a request of the driver: the caches of it go, watchers hear of it.
#define FSCTL_VEXO_NOTIFY_EXTERNAL_CHANGE CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x839, METHOD_BUFFERED, FILE_ANY_ACCESS)
// u32 in: non-zero turns the cache off.
#define FSCTL_VEXO_DISABLE_METADATA_CACHE CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x852, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_VEXO_DISABLE_NAME_CACHE CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x859, METHOD_BUFFERED, FILE_ANY_ACCESS)
// u32 out: a VEXO_CACHE_STATE_* value.
#define FSCTL_VEXO_QUERY_CACHE_STATE CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x8CB, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Any input, no output: the block cache off, or on in kernel memory.
#define FSCTL_VEXO_DISABLE_CACHE CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x8CD, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_VEXO_ENABLE_KERNEL_CACHE CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x8CF, METHOD_BUFFERED, FILE_ANY_ACCESS)
// u64 in, not negative; 0 is no limit.
#define FSCTL_VEXO_SET_MAX_FILE_SIZE CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x8DE, METHOD_BUFFERED, FILE_ANY_ACCESS)

// u32 in, exactly 4 bytes, no output: passed to the serving process, for its own use.
#define FSCTL_VEXO_USER_FSCTL_A CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x8E1, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_VEXO_USER_FSCTL_B CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x8E2, METHOD_BUFFERED, FILE_ANY_ACCESS)

// u32 in, 0 or 1: whether FSCTL_DISMOUNT_VOLUME may dismount the volume.
#define FSCTL_VEXO_ALLOW_DISMOUNT CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0xFFF, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(FSCTL_VEXO_ALLOW_DISMOUNT == 0x93FFC);
static_assert(FSCTL_VEXO_NOTIFY_EXTERNAL_CHANGE == 0x920E4);
static_assert(FSCTL_VEXO_DISABLE_METADATA_CACHE == 0x92148);
static_assert(FSCTL_VEXO_DISABLE_NAME_CACHE == 0x92164);
static_assert(FSCTL_VEXO_QUERY_CACHE_STATE == 0x9232C);
static_assert(FSCTL_VEXO_DISABLE_CACHE == 0x92334);
static_assert(FSCTL_VEXO_ENABLE_KERNEL_CACHE == 0x9233C);
static_assert(FSCTL_VEXO_SET_MAX_FILE_SIZE == 0x92378);
static_assert(FSCTL_VEXO_USER_FSCTL_A == 0x92384 && FSCTL_VEXO_USER_FSCTL_B == 0x92388);

// The actions of an external change notice.
#define VEXO_CHANGE_ADDED 1
#define VEXO_CHANGE_REMOVED 2
#define VEXO_CHANGE_MODIFIED 3
#define VEXO_CHANGE_METADATA_MODIFIED 4
#define VEXO_CHANGE_ALLOCATION_SIZE_MODIFIED 5
#define VEXO_CHANGE_MODIFIED_NOT_INVALIDATE 6

typedef struct _VEXO_EXTERNAL_CHANGE {
    ULONG Action;      // VEXO_CHANGE_*
    ULONG NameLength;  // bytes, even, at least 4
    WCHAR Name[1];     // the path from the volume's root, "\dir\name", without NUL
} VEXO_EXTERNAL_CHANGE, *PVEXO_EXTERNAL_CHANGE;

#define VEXO_CACHE_STATE_OFF 0
#define VEXO_CACHE_STATE_KERNEL_MEMORY 1
#define VEXO_CACHE_STATE_USER_BUFFERS 2
