// The cache mode of a storage's volume: off, in kernel memory, or in this process's buffers
// through the cache memory service. Setting the mode the volume already has sends nothing; a
// volume that leaves user buffers drops its reference of the service.
#include "icache/mcache.h"
#include "vexoapi.h"
#include "vexolog.h"

BOOL VexoApiGetCacheMode(StorageId Id, PULONG Mode) {
    DWORD returned = 0;
    return VexoApiVolumeFsctl(Id, FSCTL_VEXO_QUERY_CACHE_STATE, NULL, 0, Mode, sizeof(*Mode), &returned);
}

// A mode the volume cannot have is refused before the driver is asked anything.
BOOL VexoApiSetCacheMode(StorageId Id, ULONG Mode, ULONGLONG RegionSize) {
    if (Mode > VEXO_CACHE_USER_BUFFERS) return VEXO_FAIL(ERROR_INVALID_PARAMETER);
    ULONG current = 0;
    if (!VexoApiGetCacheMode(Id, &current)) return VEXO_FAIL(GetLastError());
    if (current == Mode) return TRUE;
    if (Mode == VEXO_CACHE_USER_BUFFERS) return VexoApiEnableUserCache(Id, RegionSize);
    ULONG code = Mode == VEXO_CACHE_OFF ? FSCTL_VEXO_DISABLE_CACHE : FSCTL_VEXO_ENABLE_KERNEL_CACHE;
    DWORD returned = 0;
    if (!VexoApiVolumeFsctl(Id, code, NULL, 0, NULL, 0, &returned)) return VEXO_FAIL(GetLastError());
    if (current == VEXO_CACHE_USER_BUFFERS) VexoApiReleaseUserCache();
    return TRUE;
}

// The driver reads the descriptor from this process during the request; it is freed after.
BOOL VexoApiEnableUserCache(StorageId Id, ULONGLONG RegionSize) {
    if (!UserCacheStart(RegionSize ? RegionSize : USER_CACHE_DEFAULT_REGION_SIZE)) return VEXO_FAIL(GetLastError());
    UserCacheDescriptor* descriptor = UserCacheCreateDescriptor();
    if (!descriptor) {
        DWORD error = GetLastError();
        UserCacheStop();
        return VEXO_FAIL(error);
    }
    ULONG address = (ULONG)(ULONG_PTR)descriptor;
    DWORD returned = 0;
    BOOL sent = VexoApiVolumeFsctl(Id, FSCTL_VEXO_ENABLE_USER_BUFFER_CACHE, &address, sizeof(address), NULL, 0,
                                   &returned);
    DWORD error = GetLastError();
    HeapFree(GetProcessHeap(), 0, descriptor);
    if (sent) return TRUE;
    UserCacheStop();
    return VEXO_FAIL(error);
}

VOID VexoApiReleaseUserCache() { UserCacheStop(); }
