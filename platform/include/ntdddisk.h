// Disk device control codes.
#pragma once

#include "nt/devioctl.h"

#define IOCTL_DISK_BASE FILE_DEVICE_DISK

// Output: the media change count (ULONG), when the buffer has room for it.
#define IOCTL_DISK_CHECK_VERIFY CTL_CODE(IOCTL_DISK_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)
