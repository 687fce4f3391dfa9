// The block cache module's start and stop with the driver. The file system's read-back and
// write-back are bound with its cache interface; until then no file has blocks, and the
// trampolines answer as for a call that may not wait.
#include "mcachep.h"

static NTSTATUS UnboundTransfer(PFILE_CACHE, PVOID, PVOID, PLARGE_INTEGER, ULONG, BOOLEAN, PETHREAD) {
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CacheModuleInitialize() { return UmCacheInitialize(UnboundTransfer, UnboundTransfer); }

VOID CacheStop() { UmCacheStop(); }
