// Volume snapshot control codes.
#pragma once

#include "nt/devioctl.h"

// The file system flushes the volume and holds its writes until the storage below answers.
#define IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES CTL_CODE('S', 0x0000, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
