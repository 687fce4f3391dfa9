// Disk device control codes.
#pragma once

#include "nt/devioctl.h"

#define IOCTL_DISK_BASE FILE_DEVICE_DISK

// Output: the media change count (ULONG), when the buffer has room for it.
#define IOCTL_DISK_CHECK_VERIFY CTL_CODE(IOCTL_DISK_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)

#define IOCTL_DISK_GET_DRIVE_GEOMETRY CTL_CODE(IOCTL_DISK_BASE, 0x0000, METHOD_BUFFERED, FILE_ANY_ACCESS)
// STATUS_MEDIA_WRITE_PROTECTED when the media cannot be written.
#define IOCTL_DISK_IS_WRITABLE CTL_CODE(IOCTL_DISK_BASE, 0x0009, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Copies sectors on the disk itself; it bypasses the file system above.
#define IOCTL_DISK_COPY_DATA CTL_CODE(IOCTL_DISK_BASE, 0x0019, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
