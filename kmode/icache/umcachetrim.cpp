// A user cache's blocks in use order: the entry list (touches keep it, mcblock.cpp), the
// trim that gives the least recently used unreferenced blocks back while the committed bytes
// pass the region's size less a margin, the aging that unlocks the pages of blocks long unused
// (their data stays committed), and the flush of a user cache's blocks by volume.
#include "umcache.h"

namespace {

ULONGLONG TrimTarget(PUSER_CACHE Cache) {
    return Cache->RegionSize > USER_CACHE_TRIM_MARGIN ? Cache->RegionSize - USER_CACHE_TRIM_MARGIN : 0;
}

enum TRIM_ACTION { TrimNone, TrimFree, TrimUnlock };

// Under the cache's lock: the least recently used unreferenced block to act on, referenced.
// Past the target it is freed; else, when aging, an old block with locked pages loses the
// lock, and the first young one ends the walk. Blocks already unlocked have nothing to give,
// so aging passes them by.
TRIM_ACTION NextCandidate(PUSER_CACHE Cache, BOOLEAN UseAge, PCACHE_BLOCK* Candidate) {
    BOOLEAN over = Cache->CommittedBytes > TrimTarget(Cache);
    if (!over && !UseAge) return TrimNone;
    ULONGLONG now = CacheNow();
    for (PLIST_ENTRY entry = Cache->EntryList.Blink; entry != &Cache->EntryList; entry = entry->Blink) {
        PCACHE_BLOCK block = CONTAINING_RECORD(entry, CACHE_BLOCK, UseLinks);
        if (block->ReferenceCount > 0 || CacheBlockHas(block, CACHE_BLOCK_TO_BE_FREED)) continue;
        if (!over && !CacheBlockHas(block, CACHE_BLOCK_USER_PAGES_LOCKED)) continue;
        if (!over && now - block->LastUse < CACHE_AGE_LIMIT) return TrimNone;
        InterlockedIncrement(&block->ReferenceCount);
        *Candidate = block;
        return over ? TrimFree : TrimUnlock;
    }
    return TrimNone;
}

}  // namespace

VOID UmUserCacheUnlinkEntry(PUSER_CACHE UserCache, PCACHE_BLOCK Block) {
    BOOLEAN acquired = CacheAcquireLock(UserCache->Lock);
    if (CacheBlockHas(Block, CACHE_BLOCK_ON_USE_LIST)) {
        RemoveEntryList(&Block->UseLinks);
        UserCache->EntryCount--;
        InterlockedAnd(&Block->Flags, ~CACHE_BLOCK_ON_USE_LIST);
    }
    CacheReleaseLock(UserCache->Lock, acquired);
}

NTSTATUS UmUserCacheTrim(PUSER_CACHE UserCache, BOOLEAN UseAge, BOOLEAN Tolerant, PETHREAD Thread) {
    BOOLEAN acquired = CacheAcquireLock(UserCache->Lock);
    if (UserCache->Trimming || UserCache->CommittedBytes <= TrimTarget(UserCache)) {
        CacheReleaseLock(UserCache->Lock, acquired);
        return STATUS_SUCCESS;
    }
    UserCache->Trimming = TRUE;
    NTSTATUS status = STATUS_SUCCESS;
    for (;;) {
        PCACHE_BLOCK block = NULL;
        TRIM_ACTION action = NextCandidate(UserCache, UseAge, &block);
        if (action == TrimNone) break;
        CacheReleaseLock(UserCache->Lock, acquired);
        if (action == TrimFree) status = UmCacheMarkForFree(block, TRUE, Tolerant, Thread);
        else UmUserCacheUnlockPages(UserCache, block);
        UmCacheReleaseBlock(block);
        acquired = CacheAcquireLock(UserCache->Lock);
        if (!NT_SUCCESS(status)) break;
    }
    UserCache->Trimming = FALSE;
    CacheReleaseLock(UserCache->Lock, acquired);
    return status;
}

NTSTATUS UmUserCacheTrimAll(PVOLUME_CACHE VolumeCache, BOOLEAN UseAge, BOOLEAN Tolerant, PETHREAD Thread) {
    BOOLEAN counted = PsGetCurrentThread() != CacheGlobal.Flusher;
    if (counted) UmCacheCountActivity(TRUE);
    NTSTATUS status = STATUS_SUCCESS;
    if (VolumeCache == NULL) {
        status = UmUserCacheForEach([&](PUSER_CACHE Cache) { return UmUserCacheTrim(Cache, UseAge, Tolerant, Thread); });
    } else if (PUSER_CACHE cache = UmUserCacheReferenceOf(VolumeCache)) {
        status = UmUserCacheTrim(cache, UseAge, Tolerant, Thread);
        UmUserCacheRelease(cache);
    }
    if (counted) UmCacheCountActivity(FALSE);
    return status;
}

// Each block found stands for its whole file, which is written back (as asked) and dropped.
NTSTATUS UmUserCacheFlushOwner(PUSER_CACHE UserCache, PVOLUME_CACHE VolumeCache, BOOLEAN WriteBackAll,
                               BOOLEAN Tolerant, PETHREAD Thread) {
    for (;;) {
        BOOLEAN acquired = CacheAcquireLock(UserCache->Lock);
        PCACHE_BLOCK found = CacheFirstOfVolume(&UserCache->EntryList, VolumeCache);
        CacheReleaseLock(UserCache->Lock, acquired);
        if (found == NULL) return STATUS_SUCCESS;
        NTSTATUS status = UmCacheFlushDiscardRange(found->FileCache, NULL, 0, WriteBackAll, Tolerant, Thread);
        UmCacheReleaseBlock(found);
        if (!NT_SUCCESS(status)) return status;
    }
}
