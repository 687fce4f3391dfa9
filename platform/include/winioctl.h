// Device control codes for user mode: device types, transfer methods and access bits of
// DeviceIoControl codes, as the kernel defines them.
#pragma once

#include "nt/devioctl.h"
#include "nt/oplockctl.h"
#include "nt/volctl.h"
