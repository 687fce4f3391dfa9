// Writing back and dropping the blocks of a file's range, and of whole volumes. A short range
// is looked up block by block; a longer one is walked through the file's dirty list (flush) or
// its block table (discard), so a flush of the whole file costs what the file holds.
#include "umcache.h"

namespace {

// Ranges of fewer blocks than this are looked up one block at a time.
constexpr ULONGLONG ShortRange = 33;

struct BLOCK_SPAN {
    ULONGLONG First;
    ULONGLONG Last;
    ULONGLONG PartialFirst;  // a block the range covers only partly, or NoBlock
    ULONGLONG PartialLast;
};

constexpr ULONGLONG NoBlock = ~0ULL;

// The blocks a range touches; FALSE with *Status for a range that is empty or passes the
// largest offset.
BOOLEAN SpanOf(PLARGE_INTEGER Offset, ULONGLONG Length, BOOLEAN Tolerant, BLOCK_SPAN* Span, NTSTATUS* Status) {
    Span->PartialFirst = Span->PartialLast = NoBlock;
    if (Offset == NULL) {
        Span->First = 0;
        Span->Last = (ULONGLONG)MAXLONGLONG;
        return TRUE;
    }
    ULONGLONG start = (ULONGLONG)Offset->QuadPart, limit = (ULONGLONG)MAXLONGLONG + 1;
    if (start > limit || Length > limit - start) {
        *Status = Tolerant ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    if (Length == 0) {
        *Status = STATUS_SUCCESS;
        return FALSE;
    }
    ULONGLONG end = start + Length;
    Span->First = start / CACHE_BLOCK_SIZE;
    Span->Last = (end - 1) / CACHE_BLOCK_SIZE;
    if (start % CACHE_BLOCK_SIZE != 0) Span->PartialFirst = Span->First;
    if (end % CACHE_BLOCK_SIZE != 0) Span->PartialLast = Span->Last;
    return TRUE;
}

BOOLEAN IsShort(const BLOCK_SPAN& Span) { return Span.Last - Span.First < ShortRange; }

// The next cached block from *Next to the span's end, referenced, by lookups; a lookup
// failure other than a missing block ends the scan with its status.
NTSTATUS LookUpNext(PFILE_CACHE File, const BLOCK_SPAN& Span, PULONGLONG Next, PCACHE_BLOCK* Block) {
    *Block = NULL;
    for (; *Next <= Span.Last; (*Next)++) {
        NTSTATUS status = UmCacheGetBlock(File, *Next, TRUE, TRUE, Block);
        if (NT_SUCCESS(status)) return status;
        *Block = NULL;
        if (status != STATUS_NOT_FOUND) return status;
    }
    return STATUS_SUCCESS;
}

// The oldest dirty block of the file within the span, referenced.
PCACHE_BLOCK OldestDirtyIn(PFILE_CACHE File, const BLOCK_SPAN& Span) {
    BOOLEAN acquired = CacheAcquireLock(File->Lock);
    PCACHE_BLOCK found = NULL;
    for (PLIST_ENTRY entry = File->DirtyList.Flink; entry != &File->DirtyList; entry = entry->Flink) {
        PCACHE_BLOCK block = CONTAINING_RECORD(entry, CACHE_BLOCK, FileDirtyLinks);
        if (block->BlockNumber < Span.First || block->BlockNumber > Span.Last) continue;
        InterlockedIncrement(&block->ReferenceCount);
        found = block;
        break;
    }
    CacheReleaseLock(File->Lock, acquired);
    return found;
}

// The lowest-numbered block from Next to the span's end not yet marked to be freed,
// referenced.
PCACHE_BLOCK LowestIn(PFILE_CACHE File, ULONGLONG Next, const BLOCK_SPAN& Span) {
    BOOLEAN acquired = CacheAcquireLock(File->Lock);
    PCACHE_BLOCK found = NULL;
    PVOID key = NULL;
    for (PVOID element = RtlEnumerateGenericTableWithoutSplayingAvl(&File->BlockTable, &key); element != NULL;
         element = RtlEnumerateGenericTableWithoutSplayingAvl(&File->BlockTable, &key)) {
        PCACHE_BLOCK block = (PCACHE_BLOCK)element;
        if (block->BlockNumber > Span.Last) break;
        if (block->BlockNumber < Next || CacheBlockHas(block, CACHE_BLOCK_TO_BE_FREED)) continue;
        InterlockedIncrement(&block->ReferenceCount);
        found = block;
        break;
    }
    CacheReleaseLock(File->Lock, acquired);
    return found;
}

// The first kernel block of the volume (any volume for none) in use order that is not going
// already, referenced.
PCACHE_BLOCK FirstInUse(PVOLUME_CACHE VolumeCache) {
    BOOLEAN acquired = CacheAcquireGlobal();
    PCACHE_BLOCK found = CacheFirstOfVolume(&CacheGlobal.UseList, VolumeCache);
    CacheReleaseGlobal(acquired);
    return found;
}

// The next block to handle from *Next on, referenced, or none: a short span by look-ups, a
// long one from the file's dirty list (Dirty) or its block table.
NTSTATUS FindNext(PFILE_CACHE File, const BLOCK_SPAN& Span, PULONGLONG Next, BOOLEAN Dirty, PCACHE_BLOCK* Block) {
    if (IsShort(Span)) return LookUpNext(File, Span, Next, Block);
    *Block = Dirty ? OldestDirtyIn(File, Span) : LowestIn(File, *Next, Span);
    return STATUS_SUCCESS;
}

// Hands each block found in the span to Visit, referenced for the call, until none is left;
// a failure ends the walk unless tolerated.
template <typename VISIT>
NTSTATUS VisitBlocks(PFILE_CACHE File, const BLOCK_SPAN& Span, BOOLEAN Dirty, BOOLEAN Tolerant, VISIT Visit) {
    ULONGLONG next = Span.First;
    for (;;) {
        PCACHE_BLOCK block;
        NTSTATUS status = FindNext(File, Span, &next, Dirty, &block);
        if (!NT_SUCCESS(status) && !Tolerant) return status;
        if (block == NULL) return STATUS_SUCCESS;
        next = block->BlockNumber + 1;
        status = Visit(block);
        UmCacheReleaseBlock(block);
        if (!NT_SUCCESS(status) && !Tolerant) return status;
    }
}

}  // namespace

PCACHE_BLOCK CacheFirstOfVolume(PLIST_ENTRY UseList, PVOLUME_CACHE VolumeCache) {
    for (PLIST_ENTRY entry = UseList->Flink; entry != UseList; entry = entry->Flink) {
        PCACHE_BLOCK block = CONTAINING_RECORD(entry, CACHE_BLOCK, UseLinks);
        if (VolumeCache && block->FileCache->VolumeCache != VolumeCache) continue;
        if (CacheBlockHas(block, CACHE_BLOCK_TO_BE_FREED)) continue;
        InterlockedIncrement(&block->ReferenceCount);
        return block;
    }
    return NULL;
}

NTSTATUS UmCacheFlushRange(PFILE_CACHE FileCache, PLARGE_INTEGER Offset, ULONGLONG Length, BOOLEAN Tolerant,
                           PETHREAD Thread) {
    BLOCK_SPAN span;
    NTSTATUS status;
    if (!SpanOf(Offset, Length, Tolerant, &span, &status)) return status;
    for (;;) {
        LONG settle = CacheSettleCount();
        status = VisitBlocks(FileCache, span, TRUE, Tolerant,
                             [&](PCACHE_BLOCK Block) { return UmCacheWriteBack(Block, Tolerant, Thread); });
        if (!NT_SUCCESS(status)) return status;
        // Another thread's write-back of the range may still be on its way.
        if (FileCache->WriteBacksInProgress == 0) return STATUS_SUCCESS;
        CacheWaitForSettle(settle);
    }
}

NTSTATUS UmCacheFlushDiscardRange(PFILE_CACHE FileCache, PLARGE_INTEGER Offset, ULONGLONG Length,
                                  BOOLEAN WriteBackAll, BOOLEAN Tolerant, PETHREAD Thread) {
    BLOCK_SPAN span;
    NTSTATUS status;
    if (!SpanOf(Offset, Length, Tolerant, &span, &status)) return status;
    return VisitBlocks(FileCache, span, FALSE, Tolerant, [&](PCACHE_BLOCK Block) {
        // Without write-back of all, the blocks the caller replaces whole go unwritten; the
        // ones it covers partly keep the rest of their data. Whether a block is dirty is for
        // the marking to see under the file's lock: a write may dirty it until then.
        BOOLEAN edge = Block->BlockNumber == span.PartialFirst || Block->BlockNumber == span.PartialLast;
        return UmCacheMarkForFree(Block, WriteBackAll || edge, Tolerant, Thread);
    });
}

// The kernel blocks first, then those in the serving processes' buffers, found through
// their user caches: the volume's own, or every one for all volumes.
NTSTATUS UmCacheFlushVolume(PVOLUME_CACHE VolumeCache, BOOLEAN WriteBack, BOOLEAN Tolerant, PETHREAD Thread) {
    for (;;) {
        PCACHE_BLOCK block = FirstInUse(VolumeCache);
        if (block == NULL) break;
        NTSTATUS status = UmCacheFlushDiscardRange(block->FileCache, NULL, 0, WriteBack, Tolerant, Thread);
        UmCacheReleaseBlock(block);
        if (!NT_SUCCESS(status)) return status;
    }
    auto flushOwner = [&](PUSER_CACHE Cache) {
        return UmUserCacheFlushOwner(Cache, VolumeCache, WriteBack, Tolerant, Thread);
    };
    if (VolumeCache == NULL) return UmUserCacheForEach(flushOwner);
    PUSER_CACHE cache = UmUserCacheReferenceOf(VolumeCache);
    if (cache == NULL) return STATUS_SUCCESS;
    NTSTATUS status = flushOwner(cache);
    UmUserCacheRelease(cache);
    return status;
}
