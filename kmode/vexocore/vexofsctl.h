// The driver-wide private control codes, sent as file system control requests on a handle
// opened on \\.\<service>; neither carries input or output.
#pragma once

#include <wdm.h>

#define FSCTL_VEXO_PREPARE_UNLOAD CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_VEXO_REGISTER_INTERFACE_NOTIFICATION \
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(FSCTL_VEXO_PREPARE_UNLOAD == 0x92000);
static_assert(FSCTL_VEXO_REGISTER_INTERFACE_NOTIFICATION == 0x92008);
