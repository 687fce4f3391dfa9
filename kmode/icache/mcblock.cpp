// The life of a block: found or inserted in its file's table, given memory, kept in use order,
// dirtied and cleaned, and freed at its last release once marked to be freed.
#include "mcachep.h"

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

// A block just inserted by this thread: memory and a place in the use list, or its end.
static NTSTATUS PrepareNewBlock(PCACHE_BLOCK Block, BOOLEAN Wait) {
    NTSTATUS status = STATUS_CANT_WAIT;
    // Blocks in the serving process's memory come with the user-buffer cache.
    if (Wait) status = Block->FileCache->VolumeCache->KernelMemoryMode ? GiveKernelMemory(Block)
                                                                       : STATUS_INVALID_DEVICE_STATE;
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
        CachePollWait();
    }
}

// Called under the file's lock for an unreferenced block marked to be freed.
static VOID FreeBlock(PCACHE_BLOCK Block) {
    PFILE_CACHE file = Block->FileCache;
    BOOLEAN acquired = CacheAcquireGlobal();
    if (Block->ReferenceCount != 0) {  // taken again by a trim or flush meanwhile
        CacheReleaseGlobal(acquired);
        return;
    }
    CacheCleanBlock(Block);
    if (CacheBlockHas(Block, CACHE_BLOCK_ON_USE_LIST)) {
        RemoveEntryList(&Block->UseLinks);
        CacheGlobal.UseCount--;
    }
    PVOID data = Block->Data;
    if (data) CacheGlobal.BytesInUse -= CACHE_BLOCK_SIZE;
    CacheReleaseGlobal(acquired);
    if (data) ExFreePoolWithTag(data, CACHE_POOL_TAG);
    RtlDeleteElementGenericTableAvl(&file->BlockTable, Block);
}

VOID UmCacheReleaseBlock(PCACHE_BLOCK Block) {
    PFILE_CACHE file = Block->FileCache;
    BOOLEAN acquired = CacheAcquireLock(file->Lock);
    if (InterlockedDecrement(&Block->ReferenceCount) < 1 && CacheBlockHas(Block, CACHE_BLOCK_TO_BE_FREED)) {
        FreeBlock(Block);
    }
    CacheReleaseLock(file->Lock, acquired);
}

VOID UmCacheTouchBlock(PCACHE_BLOCK Block) {
    BOOLEAN acquired = CacheAcquireGlobal();
    if (CacheBlockHas(Block, CACHE_BLOCK_ON_USE_LIST)) {
        RemoveEntryList(&Block->UseLinks);
    } else {
        CacheGlobal.UseCount++;
        InterlockedOr(&Block->Flags, CACHE_BLOCK_ON_USE_LIST);
    }
    Block->LastUse = CacheNow();
    InsertHeadList(&CacheGlobal.UseList, &Block->UseLinks);
    CacheReleaseGlobal(acquired);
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
    while (CacheBlockHas(Block, CACHE_BLOCK_WRITING)) {
        CacheReleaseLock(file->Lock, *Acquired);
        CachePollWait();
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

VOID CachePollWait() {
    LARGE_INTEGER delay;
    delay.QuadPart = CACHE_POLL_DELAY;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

ULONGLONG CacheFileSizeOf(PFILE_CACHE File) {
    BOOLEAN acquired = CacheAcquireLock(File->Lock);
    ULONGLONG size = File->FileSize;
    CacheReleaseLock(File->Lock, acquired);
    return size;
}
