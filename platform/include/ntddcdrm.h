// CD-ROM device control codes.
#pragma once

#include "nt/devioctl.h"

#define IOCTL_CDROM_BASE FILE_DEVICE_CD_ROM

// Output: the media change count (ULONG), when the buffer has room for it.
#define IOCTL_CDROM_CHECK_VERIFY CTL_CODE(IOCTL_CDROM_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)
