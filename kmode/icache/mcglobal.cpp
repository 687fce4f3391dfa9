// The block cache core's global record: its start and stop, the re-enterable locks, and the
// list of volume caches.
#include "umcache.h"

// Holds the one record the cache's code shares, and brings it up and down. Initialization zeroes
// it, readies locks and lists, and starts the flusher last, since that thread uses them at once.
// The locks nest by owner: each release must get the result of its own acquire, so only the
// outermost one lets go.
CACHE_GLOBAL CacheGlobal;

BOOLEAN CacheAcquireLock(PCACHE_LOCK Lock) {
    // A fast mutex taken twice by one thread deadlocks. FreeBlock, for example, holds the global
    // lock when CacheCleanBlock asks for it again: that gets FALSE, and its release does nothing.
    if (Lock->Owner == KeGetCurrentThread()) return FALSE;
    ExAcquireFastMutex(&Lock->Mutex);
    Lock->Owner = KeGetCurrentThread();
    return TRUE;
}

VOID CacheReleaseLock(PCACHE_LOCK Lock, BOOLEAN Acquired) {
    if (!Acquired) return;
    // Cleared while the mutex is still held; done later, it could wipe out the next holder's
    // ownership.
    Lock->Owner = NULL;
    ExReleaseFastMutex(&Lock->Mutex);
}

// Starting limits of 20, 60 and 100 or 300 MiB; GiveKernelMemory lowers the limit when an
// allocation fails.
static ULONGLONG InitialMemoryLimit() {
    ULONG major = 0;
    PsGetVersion(&major, NULL, NULL, NULL);
    switch (MmQuerySystemSize()) {
    case MmSmallSystem:
        return 0x1400000;
    case MmMediumSystem:
        return 0x3C00000;
    default:
        return major == 5 ? 0x6400000 : 0x12C00000;
    }
}

static POOL_TYPE ChooseNonPagedPoolType() {
    ULONG major = 0, minor = 0;
    PsGetVersion(&major, &minor, NULL, NULL);
    // NonPagedPoolNx exists from Windows 8 (6.2) on, so 6.1 gets NonPagedPool.
    return (major > 6 || (major == 6 && minor >= 2)) ? NonPagedPoolNx : NonPagedPool;
}

NTSTATUS UmCacheInitialize(PCACHE_TRANSFER_ROUTINE ReadBack, PCACHE_TRANSFER_ROUTINE WriteBack) {
    RtlZeroMemory(&CacheGlobal, sizeof(CacheGlobal));
    CacheGlobal.NonPagedPoolType = ChooseNonPagedPoolType();
    CacheGlobal.ReadBack = ReadBack;
    CacheGlobal.WriteBack = WriteBack;
    ExInitializeFastMutex(&CacheGlobal.Lock.Mutex);
    InitializeListHead(&CacheGlobal.VolumeCaches);
    InitializeListHead(&CacheGlobal.UserCaches);
    InitializeListHead(&CacheGlobal.UseList);
    InitializeListHead(&CacheGlobal.DirtyList);
    InitializeListHead(&CacheGlobal.LockedList);
    KeInitializeSpinLock(&CacheGlobal.SettleLock);
    InitializeListHead(&CacheGlobal.SettleWaiters);
    CacheGlobal.MemoryLimit = InitialMemoryLimit();
    CacheGlobal.LockLimit = CacheGlobal.MemoryLimit;
    ExInitializePagedLookasideList(&CacheGlobal.TableNodes, NULL, NULL, 0, CACHE_TABLE_NODE_SIZE, CACHE_POOL_TAG, 0);
    NTSTATUS status = CacheStartFlusher();
    if (!NT_SUCCESS(status)) ExDeletePagedLookasideList(&CacheGlobal.TableNodes);
    return status;
}

VOID UmCacheStop() {
    // The flusher goes first, as its loop still trims the user caches.
    CacheStopFlusher();
    UmUserCacheStop();
    ExDeletePagedLookasideList(&CacheGlobal.TableNodes);
}

VOID UmCacheRegisterVolumeCache(PVOLUME_CACHE VolumeCache) {
    BOOLEAN acquired = CacheAcquireGlobal();
    InsertTailList(&CacheGlobal.VolumeCaches, &VolumeCache->Links);
    CacheReleaseGlobal(acquired);
}

VOID UmCacheUnregisterVolumeCache(PVOLUME_CACHE VolumeCache) {
    BOOLEAN acquired = CacheAcquireGlobal();
    RemoveEntryList(&VolumeCache->Links);
    VolumeCache->UserBufferMode = FALSE;
    // Detached under the lock; the volume's reference is dropped after this hold ends.
    PUSER_CACHE userCache = VolumeCache->UserCache;
    VolumeCache->UserCache = NULL;
    CacheReleaseGlobal(acquired);
    if (userCache != NULL) UmUserCacheRelease(userCache);
}
