// The block cache module. Its blocks, memory, flusher and the file system's interface to it
// come with the block cache; the driver's start-up and unload already call its start and
// stop in their places.
#include "mcache.h"

NTSTATUS CacheModuleInitialize() { return STATUS_SUCCESS; }

VOID CacheStop() {}
