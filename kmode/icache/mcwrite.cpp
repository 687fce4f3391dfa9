// Writing dirty blocks back: a block with the dirty neighbours whose memory lies back to back
// with it goes out in one write-back, and the oldest dirty blocks are flushed first. A block is
// carried by one write-back at a time, so an older copy of its data never lands after a newer.
// A flush of all waits for the write-backs already under way as well.
#include "mcachep.h"

// Under the file's lock: the block's data is on its way, no longer dirty.
static VOID BeginWriting(PCACHE_BLOCK Block) {
    CacheCleanBlock(Block);
    InterlockedOr(&Block->Flags, CACHE_BLOCK_WRITING);
}

VOID CacheEndWriting(PCACHE_BLOCK Block, BOOLEAN Failed) {
    BOOLEAN acquired = CacheAcquireLock(Block->FileCache->Lock);
    if (Failed) UmCacheMarkDirty(Block);
    InterlockedAnd(&Block->Flags, ~CACHE_BLOCK_WRITING);
    CacheReleaseLock(Block->FileCache->Lock, acquired);
    CacheSettled();
}

// Looks up the neighbour of a run's edge and keeps it when it is dirty, not in another
// write-back, and its memory continues the run's on that side; it then joins the run and
// keeps its reference.
static BOOLEAN JoinNeighbour(PFILE_CACHE File, PCACHE_BLOCK Edge, BOOLEAN Before, PCACHE_BLOCK* Joined) {
    PCACHE_BLOCK neighbour;
    ULONGLONG number = Before ? Edge->BlockNumber - 1 : Edge->BlockNumber + 1;
    // A neighbour still being filled is not dirty: the run does not wait for it.
    if (!NT_SUCCESS(UmCacheGetBlock(File, number, FALSE, TRUE, &neighbour))) return FALSE;
    PUCHAR low = (PUCHAR)(Before ? neighbour->Data : Edge->Data);
    PUCHAR high = (PUCHAR)(Before ? Edge->Data : neighbour->Data);
    BOOLEAN acquired = CacheAcquireLock(File->Lock);
    BOOLEAN joins = CacheBlockHas(neighbour, CACHE_BLOCK_DIRTY) && !CacheBlockHas(neighbour, CACHE_BLOCK_WRITING) &&
                    low + CACHE_BLOCK_SIZE == high && neighbour->UserCache == Edge->UserCache;
    if (joins) BeginWriting(neighbour);
    CacheReleaseLock(File->Lock, acquired);
    if (!joins) {
        UmCacheReleaseBlock(neighbour);
        return FALSE;
    }
    *Joined = neighbour;
    return TRUE;
}

// The blocks of a run from First to Last, each still referenced by the run.
static PCACHE_BLOCK RunBlock(PFILE_CACHE File, ULONGLONG Number) {
    CACHE_BLOCK probe;
    probe.BlockNumber = Number;
    BOOLEAN acquired = CacheAcquireLock(File->Lock);
    PCACHE_BLOCK block = (PCACHE_BLOCK)RtlLookupElementGenericTableAvl(&File->BlockTable, &probe);
    CacheReleaseLock(File->Lock, acquired);
    return block;
}

static NTSTATUS WriteRun(PFILE_CACHE File, PCACHE_BLOCK First, PCACHE_BLOCK Last, PETHREAD Thread) {
    LARGE_INTEGER offset;
    offset.QuadPart = (LONGLONG)(First->BlockNumber * CACHE_BLOCK_SIZE);
    ULONGLONG length = (Last->BlockNumber - First->BlockNumber + 1) * CACHE_BLOCK_SIZE;
    ULONGLONG fileSize = CacheFileSizeOf(File);
    if ((ULONGLONG)offset.QuadPart >= fileSize) return STATUS_SUCCESS;
    if (length > fileSize - (ULONGLONG)offset.QuadPart) length = fileSize - (ULONGLONG)offset.QuadPart;
    return CacheTransferBlockData(CacheGlobal.WriteBack, First, 0, NULL, &offset, (ULONG)length, TRUE, Thread);
}

// A write-back counts with its file, its volume and the whole cache, so that a flush of any
// of them can wait for the ones already under way.
static VOID CountWriteBack(PFILE_CACHE File, BOOLEAN Starting) {
    volatile LONG* counts[] = {&File->WriteBacksInProgress, &File->VolumeCache->WriteBacksInProgress,
                               &CacheGlobal.WriteBacksInProgress};
    for (volatile LONG* count : counts) {
        if (Starting) InterlockedIncrement(count);
        else InterlockedDecrement(count);
    }
}

NTSTATUS UmCacheWriteBack(PCACHE_BLOCK Block, BOOLEAN Tolerant, PETHREAD Thread) {
    PFILE_CACHE file = Block->FileCache;
    BOOLEAN acquired = CacheAcquireLock(file->Lock);
    CacheWaitForWriteBack(Block, &acquired);
    if (!CacheBlockHas(Block, CACHE_BLOCK_DIRTY)) {
        CacheReleaseLock(file->Lock, acquired);
        return STATUS_SUCCESS;
    }
    CountWriteBack(file, TRUE);
    BeginWriting(Block);
    CacheReleaseLock(file->Lock, acquired);

    PCACHE_BLOCK first = Block, last = Block;
    while (first->BlockNumber > 0 && JoinNeighbour(file, first, TRUE, &first)) {
    }
    while (last->BlockNumber < (ULONGLONG)MAXLONGLONG && JoinNeighbour(file, last, FALSE, &last)) {
    }
    NTSTATUS status = WriteRun(file, first, last, Thread);
    if (Tolerant) status = STATUS_SUCCESS;
    for (ULONGLONG number = first->BlockNumber, end = last->BlockNumber; number <= end; number++) {
        PCACHE_BLOCK member = number == Block->BlockNumber ? Block : RunBlock(file, number);
        CacheEndWriting(member, !NT_SUCCESS(status));
        if (member != Block) UmCacheReleaseBlock(member);
    }
    CountWriteBack(file, FALSE);
    CacheSettled();
    return status;
}

// The oldest dirty block of the volume (any volume for none), referenced.
static PCACHE_BLOCK OldestDirty(PVOLUME_CACHE VolumeCache) {
    BOOLEAN acquired = CacheAcquireGlobal();
    PCACHE_BLOCK found = NULL;
    for (PLIST_ENTRY entry = CacheGlobal.DirtyList.Flink; entry != &CacheGlobal.DirtyList; entry = entry->Flink) {
        PCACHE_BLOCK block = CONTAINING_RECORD(entry, CACHE_BLOCK, GlobalDirtyLinks);
        if (VolumeCache && block->FileCache->VolumeCache != VolumeCache) continue;
        InterlockedIncrement(&block->ReferenceCount);
        found = block;
        break;
    }
    CacheReleaseGlobal(acquired);
    return found;
}

// The oldest Count dirty runs of the volume (every volume for none), or with Count 0 all.
static NTSTATUS WriteOldest(PVOLUME_CACHE VolumeCache, ULONG Count, BOOLEAN Tolerant, PETHREAD Thread) {
    for (ULONG done = 0; Count == 0 || done < Count; done++) {
        PCACHE_BLOCK block = OldestDirty(VolumeCache);
        if (!block) return STATUS_SUCCESS;
        NTSTATUS status = UmCacheWriteBack(block, Tolerant, Thread);
        UmCacheReleaseBlock(block);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

static LONG WriteBacksUnderWay(PVOLUME_CACHE VolumeCache) {
    return VolumeCache != NULL ? VolumeCache->WriteBacksInProgress : CacheGlobal.WriteBacksInProgress;
}

// A flush of all also waits for the write-backs another thread (the flusher, say) has under
// way: their blocks are no longer dirty, but their data has not landed yet. One that failed
// and left its blocks dirty has them written again.
NTSTATUS UmCacheFlushDirty(PVOLUME_CACHE VolumeCache, ULONG Count, BOOLEAN Tolerant, PETHREAD Thread) {
    for (;;) {
        LONG settle = CacheSettleCount();
        NTSTATUS status = WriteOldest(VolumeCache, Count, Tolerant, Thread);
        if (!NT_SUCCESS(status) || Count != 0 || WriteBacksUnderWay(VolumeCache) == 0) return status;
        CacheWaitForSettle(settle);
    }
}
