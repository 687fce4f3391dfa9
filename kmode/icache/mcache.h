// The block cache's start and stop, called by the driver's start-up and unload.
#pragma once

#include <ntifs.h>

NTSTATUS CacheModuleInitialize();
VOID CacheStop();
