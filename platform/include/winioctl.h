// Device control codes for user mode: device types, transfer methods and access bits of
// DeviceIoControl codes, as the kernel defines them.
#pragma once

#include "nt/devioctl.h"
#include "nt/oplockctl.h"

// Volume locking and dismounting, sent to a volume by its handle.
#define FSCTL_LOCK_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 6, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_DISMOUNT_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 8, METHOD_BUFFERED, FILE_ANY_ACCESS)
