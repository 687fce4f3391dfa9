// The life of a block: found or inserted in its file's table, given memory, kept in use order,
// dirtied and cleaned, and freed at its last release once marked to be freed.
#include "umcache.h"

static NTSTATUS GiveKernelMemory(PCACHE_BLOCK Block) {
    PVOID data = ExAllocatePoolWithTag(CacheGlobal.NonPagedPoolType, CACHE_BLOCK_SIZE, CACHE_POOL_TAG);
    BOOLEAN acquired = CacheAcquireGlobal();
    if (!data) {
        // What is in use is what this system can give: later trims free blocks first.
        CacheGlobal.MemoryLimit = CacheGlobal.BytesInUse;
        CacheReleaseGlobal(acquired);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Block->Data = data;
    CacheGlobal.BytesInUse += CACHE_BLOCK_SIZE;
    CacheReleaseGlobal(acquired);
    return STATUS_SUCCESS;
}

// A page the serving process commits; the block keeps a reference on its user cache until
// the page goes back.
static NTSTATUS GiveUserMemory(PCACHE_BLOCK Block) {
    PUSER_CACHE cache = UmUserCacheReferenceOf(Block->FileCache->VolumeCache);
    if (cache == NULL) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = UmUserCacheCommit(cache, CACHE_BLOCK_SIZE, &Block->Data);
    if (!NT_SUCCESS(status)) {
        UmUserCacheRelease(cache);
        return status;
    }
    Block->UserCache = cache;
    InterlockedOr(&Block->Flags, CACHE_BLOCK_USER_MEMORY);
    return STATUS_SUCCESS;
}

static NTSTATUS GiveMemory(PCACHE_BLOCK Block) {
    PVOLUME_CACHE volume = Block->FileCache->VolumeCache;
    if (volume->UserBufferMode) return GiveUserMemory(Block);
    return volume->KernelMemoryMode ? GiveKernelMemory(Block) : STATUS_INVALID_DEVICE_STATE;
}

// A block just inserted by this thread: memory and a place in the use list, or its end.
static NTSTATUS PrepareNewBlock(PCACHE_BLOCK Block, BOOLEAN Wait) {
    NTSTATUS status = Wait ? GiveMemory(Block) : STATUS_CANT_WAIT;
    if (!NT_SUCCESS(status)) {
        UmCacheMarkForFree(Block, FALSE, TRUE, NULL);
        UmCacheReleaseBlock(Block);
        return status;
    }
    UmCacheTouchBlock(Block);
    return STATUS_SUCCESS;
}

NTSTATUS UmCacheGetBlock(PFILE_CACHE FileCache, ULONGLONG BlockNumber, BOOLEAN Wait, BOOLEAN LookupOnly,
                         PCACHE_BLOCK* Block) {
    CACHE_BLOCK probe;
    RtlZeroMemory(&probe, sizeof(probe));
    probe.NodeTypeCode = VEXO_NTC_CACHE_BLOCK;
    probe.NodeByteSize = sizeof(probe);
    probe.BlockNumber = BlockNumber;
    probe.FileCache = FileCache;
    probe.Flags = CACHE_BLOCK_FILLING;
    for (;;) {
        LONG settle = CacheSettleCount();
        BOOLEAN isNew = FALSE;
        BOOLEAN acquired = CacheAcquireLock(FileCache->Lock);
        PCACHE_BLOCK block =
            LookupOnly ? (PCACHE_BLOCK)RtlLookupElementGenericTableAvl(&FileCache->BlockTable, &probe)
                       : (PCACHE_BLOCK)RtlInsertElementGenericTableAvl(&FileCache->BlockTable, &probe,
                                                                       sizeof(probe), &isNew);
        if (block) InterlockedIncrement(&block->ReferenceCount);
        CacheReleaseLock(FileCache->Lock, acquired);
        if (!block) return LookupOnly ? STATUS_NOT_FOUND : STATUS_INSUFFICIENT_RESOURCES;
        if (isNew) {
            NTSTATUS status = PrepareNewBlock(block, Wait);
            if (NT_SUCCESS(status)) *Block = block;
            return status;
        }
        if (!CacheBlockHas(block, CACHE_BLOCK_FILLING)) {
            *Block = block;
            return STATUS_SUCCESS;
        }
        UmCacheReleaseBlock(block);
        if (!Wait) return STATUS_CANT_WAIT;
        CacheWaitForSettle(settle);
    }
}

ULONG CacheReferenceValidRun(PFILE_CACHE FileCache, ULONGLONG First, ULONG Count, PCACHE_BLOCK* Blocks) {
    CACHE_BLOCK probe;
    probe.BlockNumber = First;  // all the comparison reads
    PVOID restart;
    ULONG found = 0;
    BOOLEAN acquired = CacheAcquireLock(FileCache->Lock);
    PCACHE_BLOCK block =
        (PCACHE_BLOCK)RtlLookupFirstMatchingElementGenericTableAvl(&FileCache->BlockTable, &probe, &restart);
    while (block && block->BlockNumber == First + found && !CacheBlockHas(block, CACHE_BLOCK_FILLING)) {
        InterlockedIncrement(&block->ReferenceCount);
        Blocks[found++] = block;
        if (found == Count) break;
        block = (PCACHE_BLOCK)RtlEnumerateGenericTableWithoutSplayingAvl(&FileCache->BlockTable, &restart);
    }
    CacheReleaseLock(FileCache->Lock, acquired);
    return found;
}

// A user-buffer block's page goes back to the serving process, unlocked first; a user
// cache that cannot take it back is dead, and the page stays with the process.
static VOID FreeUserMemory(PCACHE_BLOCK Block) {
    PUSER_CACHE cache = Block->UserCache;
    UmUserCacheUnlockPages(cache, Block);
    UmUserCacheReleaseMemory(cache, Block->Data, CACHE_BLOCK_SIZE);
    UmUserCacheRelease(cache);
}

// Called under the file's lock for an unreferenced block marked to be freed.
static VOID FreeBlock(PCACHE_BLOCK Block) {
    PFILE_CACHE file = Block->FileCache;
    PUSER_CACHE cache = Block->UserCache;
    BOOLEAN user = cache ? CacheAcquireLock(cache->Lock) : FALSE;
    BOOLEAN acquired = CacheAcquireGlobal();
    if (Block->ReferenceCount != 0) {  // taken again by a trim or flush meanwhile
        CacheReleaseGlobal(acquired);
        if (cache) CacheReleaseLock(cache->Lock, user);
        return;
    }
    CacheCleanBlock(Block);
    if (cache) {
        UmUserCacheUnlinkEntry(cache, Block);
    } else if (CacheBlockHas(Block, CACHE_BLOCK_ON_USE_LIST)) {
        RemoveEntryList(&Block->UseLinks);
        CacheGlobal.UseCount--;
    }
    PVOID data = Block->Data;
    if (data && !cache) CacheGlobal.BytesInUse -= CACHE_BLOCK_SIZE;
    CacheReleaseGlobal(acquired);
    if (cache) {
        CacheReleaseLock(cache->Lock, user);
        FreeUserMemory(Block);
    } else if (data) {
        ExFreePoolWithTag(data, CACHE_POOL_TAG);
    }
    RtlDeleteElementGenericTableAvl(&file->BlockTable, Block);
}

VOID UmCacheReleaseBlock(PCACHE_BLOCK Block) { CacheReleaseBlocks(&Block, 1); }

VOID CacheReleaseBlocks(PCACHE_BLOCK* Blocks, ULONG Count) {
    if (Count == 0) return;
    PFILE_CACHE file = Blocks[0]->FileCache;
    BOOLEAN acquired = CacheAcquireLock(file->Lock);
    BOOLEAN anyFreed = FALSE;
    for (ULONG i = 0; i < Count; i++) {
        PCACHE_BLOCK block = Blocks[i];
        BOOLEAN freed =
            InterlockedDecrement(&block->ReferenceCount) < 1 && CacheBlockHas(block, CACHE_BLOCK_TO_BE_FREED);
        if (freed) FreeBlock(block);
        anyFreed |= freed;
    }
    CacheReleaseLock(file->Lock, acquired);
    if (anyFreed) CacheSettled();
}

VOID UmCacheTouchBlock(PCACHE_BLOCK Block) { CacheTouchBlocks(&Block, 1); }

// With the use list's lock held: the block moves to the list's front, stamped Now; one new to
// the list is counted.
static VOID LinkAtFront(PLIST_ENTRY UseList, PULONG UseCount, PCACHE_BLOCK Block, ULONGLONG Now) {
    if (CacheBlockHas(Block, CACHE_BLOCK_ON_USE_LIST)) {
        RemoveEntryList(&Block->UseLinks);
    } else {
        (*UseCount)++;
        InterlockedOr(&Block->Flags, CACHE_BLOCK_ON_USE_LIST);
    }
    Block->LastUse = Now;
    InsertHeadList(UseList, &Block->UseLinks);
}

// Kernel blocks are on the global use list, a user-buffer block on its user cache's entry
// list; neighbours on one list move under one hold of its lock, stamped with one time.
VOID CacheTouchBlocks(PCACHE_BLOCK* Blocks, ULONG Count) {
    ULONGLONG now = CacheNow();
    for (ULONG i = 0; i < Count;) {
        PUSER_CACHE cache = Blocks[i]->UserCache;
        PCACHE_LOCK lock = cache ? cache->Lock : &CacheGlobal.Lock;
        PLIST_ENTRY list = cache ? &cache->EntryList : &CacheGlobal.UseList;
        PULONG listCount = cache ? &cache->EntryCount : &CacheGlobal.UseCount;
        BOOLEAN acquired = CacheAcquireLock(lock);
        for (; i < Count && Blocks[i]->UserCache == cache; i++) LinkAtFront(list, listCount, Blocks[i], now);
        CacheReleaseLock(lock, acquired);
    }
}

VOID UmCacheMarkDirty(PCACHE_BLOCK Block) {
    PFILE_CACHE file = Block->FileCache;
    BOOLEAN acquired = CacheAcquireLock(file->Lock);
    if (!CacheBlockHas(Block, CACHE_BLOCK_DIRTY)) {
        BOOLEAN global = CacheAcquireGlobal();
        InsertTailList(&CacheGlobal.DirtyList, &Block->GlobalDirtyLinks);
        CacheGlobal.DirtyCount++;
        CacheReleaseGlobal(global);
        InsertTailList(&file->DirtyList, &Block->FileDirtyLinks);
        file->DirtyCount++;
        InterlockedOr(&Block->Flags, CACHE_BLOCK_DIRTY);
    }
    CacheReleaseLock(file->Lock, acquired);
    UmCacheArmTimer(CACHE_DIRTY_DELAY);
}

VOID CacheCleanBlock(PCACHE_BLOCK Block) {
    if (!CacheBlockHas(Block, CACHE_BLOCK_DIRTY)) return;
    BOOLEAN global = CacheAcquireGlobal();
    RemoveEntryList(&Block->GlobalDirtyLinks);
    CacheGlobal.DirtyCount--;
    CacheReleaseGlobal(global);
    RemoveEntryList(&Block->FileDirtyLinks);
    Block->FileCache->DirtyCount--;
    InterlockedAnd(&Block->Flags, ~CACHE_BLOCK_DIRTY);
}

VOID CacheWaitForWriteBack(PCACHE_BLOCK Block, PBOOLEAN Acquired) {
    PFILE_CACHE file = Block->FileCache;
    for (;;) {
        LONG settle = CacheSettleCount();
        if (!CacheBlockHas(Block, CACHE_BLOCK_WRITING)) return;
        CacheReleaseLock(file->Lock, *Acquired);
        CacheWaitForSettle(settle);
        *Acquired = CacheAcquireLock(file->Lock);
    }
}

// Settles a block that is to go or to be held: a write-back under way lands first, the block
// is written back first when asked and dirty, and in the same hold of the file's lock that
// sets Mark what is left dirty is dropped, so no older data of the block reaches the serving
// process after the caller's own write of its range.
static NTSTATUS SettleBlock(PCACHE_BLOCK Block, BOOLEAN WriteBackFirst, BOOLEAN Tolerant, PETHREAD Thread,
                            LONG Mark) {
    PFILE_CACHE file = Block->FileCache;
    BOOLEAN acquired = CacheAcquireLock(file->Lock);
    for (;;) {
        CacheWaitForWriteBack(Block, &acquired);
        if (!WriteBackFirst || !CacheBlockHas(Block, CACHE_BLOCK_DIRTY)) break;
        CacheReleaseLock(file->Lock, acquired);
        NTSTATUS status = UmCacheWriteBack(Block, Tolerant, Thread);
        if (!NT_SUCCESS(status)) return status;
        acquired = CacheAcquireLock(file->Lock);
    }
    CacheCleanBlock(Block);
    InterlockedOr(&Block->Flags, Mark);
    CacheReleaseLock(file->Lock, acquired);
    return STATUS_SUCCESS;
}

NTSTATUS UmCacheMarkForFree(PCACHE_BLOCK Block, BOOLEAN WriteBackFirst, BOOLEAN Tolerant, PETHREAD Thread) {
    return SettleBlock(Block, WriteBackFirst, Tolerant, Thread, CACHE_BLOCK_TO_BE_FREED);
}

NTSTATUS UmCacheHoldBlock(PCACHE_BLOCK Block, BOOLEAN WriteBackFirst, PETHREAD Thread) {
    return SettleBlock(Block, WriteBackFirst, FALSE, Thread, CACHE_BLOCK_WRITING);
}


ULONGLONG CacheFileSizeOf(PFILE_CACHE File) {
    BOOLEAN acquired = CacheAcquireLock(File->Lock);
    ULONGLONG size = File->FileSize;
    CacheReleaseLock(File->Lock, acquired);
    return size;
}
