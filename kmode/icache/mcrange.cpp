// Reading and writing a file's byte ranges through its blocks, and the size the cache knows.
// A range is split into a partial head block, whole blocks and a partial tail block; blocks a
// call inserts are filled by it alone (other threads wait for them), so no block is ever left
// half filled: a failure drops the blocks still being filled and serves what is left of the
// range from the serving process.
#include "umcache.h"

namespace {

struct CACHE_RANGE {
    ULONGLONG First;  // block number
    ULONG Head;       // offset of the range in the first block
    ULONG HeadPart;   // bytes of a partial first block, 0 when the range starts on a boundary
    ULONG Whole;      // whole blocks after it
    ULONG Tail;       // bytes of a partial last block
    ULONG Count;      // blocks in all
};

CACHE_RANGE SplitRange(ULONGLONG Offset, ULONG Length) {
    CACHE_RANGE range = {};
    range.First = Offset / CACHE_BLOCK_SIZE;
    range.Head = (ULONG)(Offset % CACHE_BLOCK_SIZE);
    if (range.Head != 0) range.HeadPart = Length < CACHE_BLOCK_SIZE - range.Head ? Length : CACHE_BLOCK_SIZE - range.Head;
    ULONG rest = Length - range.HeadPart;
    range.Whole = rest / CACHE_BLOCK_SIZE;
    range.Tail = rest % CACHE_BLOCK_SIZE;
    range.Count = (range.HeadPart != 0) + range.Whole + (range.Tail != 0);
    return range;
}

ULONGLONG BlockOffset(PCACHE_BLOCK Block) { return Block->BlockNumber * CACHE_BLOCK_SIZE; }

BOOLEAN Filling(PCACHE_BLOCK Block) { return CacheBlockHas(Block, CACHE_BLOCK_FILLING); }

// The bytes of the file that lie in the block, up to the file size.
ULONG ValidInBlock(PCACHE_BLOCK Block, ULONGLONG FileSize) {
    ULONGLONG offset = BlockOffset(Block);
    if (offset >= FileSize) return 0;
    return FileSize - offset < CACHE_BLOCK_SIZE ? (ULONG)(FileSize - offset) : CACHE_BLOCK_SIZE;
}

// Reads the file's bytes From to To of the block into the block's memory at the same place.
NTSTATUS ReadBackPart(PCACHE_BLOCK Block, PVOID Handle, ULONG From, ULONG To, BOOLEAN Wait, PETHREAD Thread) {
    if (To <= From) return STATUS_SUCCESS;
    LARGE_INTEGER offset;
    offset.QuadPart = (LONGLONG)(BlockOffset(Block) + From);
    return CacheTransferBlockData(CacheGlobal.ReadBack, Block, From, Handle, &offset, To - From, Wait, Thread);
}

VOID SetValid(PCACHE_BLOCK Block) {
    BOOLEAN acquired = CacheAcquireLock(Block->FileCache->Lock);
    InterlockedAnd(&Block->Flags, ~CACHE_BLOCK_FILLING);
    CacheReleaseLock(Block->FileCache->Lock, acquired);
    CacheSettled();
}

// A block a read inserted: the file's bytes in it, zeros after them.
NTSTATUS FillForRead(PCACHE_BLOCK Block, PVOID Handle, ULONGLONG FileSize, BOOLEAN Wait, PETHREAD Thread) {
    if (!Filling(Block)) return STATUS_SUCCESS;
    ULONG valid = ValidInBlock(Block, FileSize);
    NTSTATUS status = ReadBackPart(Block, Handle, 0, valid, Wait, Thread);
    if (!NT_SUCCESS(status)) return status;
    status = CacheZeroBlock(Block, valid);
    if (!NT_SUCCESS(status)) return status;
    SetValid(Block);
    return STATUS_SUCCESS;
}

// The written block becomes valid and, unless written through, dirty, in one hold of the
// file's lock: a block already marked to be freed would take the data with it unwritten, so
// it refuses, and the write goes through for it.
NTSTATUS CommitWrite(PCACHE_BLOCK Block, BOOLEAN WriteThrough) {
    PFILE_CACHE file = Block->FileCache;
    BOOLEAN acquired = CacheAcquireLock(file->Lock);
    BOOLEAN kept = !CacheBlockHas(Block, CACHE_BLOCK_TO_BE_FREED);
    if (kept) {
        InterlockedAnd(&Block->Flags, ~CACHE_BLOCK_FILLING);
        if (!WriteThrough) UmCacheMarkDirty(Block);
    }
    CacheReleaseLock(file->Lock, acquired);
    if (kept) CacheSettled();
    return kept ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Blocks still being filled go; the others move to the front of their use list when asked.
// Only the caller fills the blocks it holds that are being filled, so none changes meanwhile.
VOID ReleaseBlocks(PCACHE_BLOCK* Blocks, ULONG Count, BOOLEAN Touch) {
    for (ULONG i = 0; i < Count;) {
        if (Filling(Blocks[i])) {
            UmCacheMarkForFree(Blocks[i++], FALSE, TRUE, NULL);
            continue;
        }
        ULONG valid = 1;
        while (i + valid < Count && !Filling(Blocks[i + valid])) valid++;
        if (Touch) CacheTouchBlocks(Blocks + i, valid);
        i += valid;
    }
    CacheReleaseBlocks(Blocks, Count);
}

// The transfer BeginTransfer began has ended: the file is busy no more when it was the last.
VOID EndTransfer(PFILE_CACHE File) {
    BOOLEAN acquired = CacheAcquireLock(File->Lock);
    BOOLEAN idle = InterlockedDecrement(&File->BusyCount) == 0;
    CacheReleaseLock(File->Lock, acquired);
    if (idle) CacheSettled();
}

// Room for new blocks before a read or write takes them.
NTSTATUS MakeRoom(PFILE_CACHE File, PETHREAD Thread) {
    if (File->VolumeCache->UserBufferMode) return UmUserCacheTrimAll(File->VolumeCache, FALSE, FALSE, Thread);
    if (!File->VolumeCache->KernelMemoryMode) return STATUS_SUCCESS;
    return UmCacheTrimKernelMemory(FALSE, FALSE, Thread);
}

// A read or write of a range begins: room made, and the file busy when the range lies within
// its size, in the hold of its lock that reads the size.
NTSTATUS BeginTransfer(PFILE_CACHE File, ULONGLONG Offset, ULONG Length, PETHREAD Thread) {
    NTSTATUS status = MakeRoom(File, Thread);
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN acquired = CacheAcquireLock(File->Lock);
    BOOLEAN passes = Offset > File->FileSize || Length > File->FileSize - Offset;
    if (!passes) InterlockedIncrement(&File->BusyCount);
    CacheReleaseLock(File->Lock, acquired);
    return passes ? STATUS_INVALID_BUFFER_SIZE : STATUS_SUCCESS;
}

// Copies the blocks' data into Buffer, filling the new ones; *Done counts the bytes copied.
NTSTATUS ReadBlocks(PFILE_CACHE File, PVOID Handle, PUCHAR Buffer, const CACHE_RANGE& Range, PCACHE_BLOCK* Blocks,
                    BOOLEAN Wait, PETHREAD Thread, PULONG Done) {
    ULONGLONG fileSize = CacheFileSizeOf(File);
    ULONG index = 0;
    if (Range.HeadPart != 0) {
        NTSTATUS status = FillForRead(Blocks[0], Handle, fileSize, Wait, Thread);
        if (!NT_SUCCESS(status)) return status;
        status = CacheCopyBlock(Blocks[0], Range.Head, Range.HeadPart, Buffer, FALSE);
        if (!NT_SUCCESS(status)) return status;
        *Done += Range.HeadPart;
        index++;
    }
    for (ULONG end = index + Range.Whole; index < end;) {
        if (!Filling(Blocks[index])) {
            NTSTATUS status = CacheCopyBlock(Blocks[index], 0, CACHE_BLOCK_SIZE, Buffer + *Done, FALSE);
            if (!NT_SUCCESS(status)) return status;
            *Done += CACHE_BLOCK_SIZE;
            index++;
            continue;
        }
        // New neighbours come in one read straight into the caller's buffer.
        ULONG stretch = 1;
        while (index + stretch < end && Filling(Blocks[index + stretch])) stretch++;
        LARGE_INTEGER offset;
        offset.QuadPart = (LONGLONG)BlockOffset(Blocks[index]);
        NTSTATUS status =
            CacheGlobal.ReadBack(File, Handle, Buffer + *Done, &offset, stretch * CACHE_BLOCK_SIZE, Wait, Thread);
        if (!NT_SUCCESS(status)) return status;
        for (ULONG i = 0; i < stretch; i++, index++) {
            status = CacheCopyBlock(Blocks[index], 0, CACHE_BLOCK_SIZE, Buffer + *Done, TRUE);
            if (!NT_SUCCESS(status)) return status;
            SetValid(Blocks[index]);
            *Done += CACHE_BLOCK_SIZE;
        }
    }
    if (Range.Tail != 0) {
        NTSTATUS status = FillForRead(Blocks[index], Handle, fileSize, Wait, Thread);
        if (!NT_SUCCESS(status)) return status;
        status = CacheCopyBlock(Blocks[index], 0, Range.Tail, Buffer + *Done, FALSE);
        if (!NT_SUCCESS(status)) return status;
        *Done += Range.Tail;
    }
    return STATUS_SUCCESS;
}

// A partial first block: what the write does not replace is read back first when the block
// is new (the whole valid part when file data lies past the write's end in it, else the head).
NTSTATUS WriteHead(PCACHE_BLOCK Block, PVOID Handle, PUCHAR Buffer, const CACHE_RANGE& Range, ULONGLONG End,
                   ULONGLONG FileSize, BOOLEAN Wait, BOOLEAN WriteThrough, PETHREAD Thread) {
    ULONG written = Range.Head + Range.HeadPart;
    if (Filling(Block)) {
        ULONG keep = written < CACHE_BLOCK_SIZE && End < FileSize ? ValidInBlock(Block, FileSize) : Range.Head;
        NTSTATUS status = ReadBackPart(Block, Handle, 0, keep, Wait, Thread);
        if (!NT_SUCCESS(status)) return status;
        status = CacheZeroBlock(Block, keep > written ? keep : written);
        if (!NT_SUCCESS(status)) return status;
    }
    NTSTATUS status = CacheCopyBlock(Block, Range.Head, Range.HeadPart, Buffer, TRUE);
    if (!NT_SUCCESS(status)) return status;
    return CommitWrite(Block, WriteThrough);
}

// A partial last block: a new one with file data past the tail reads that part back; one
// whose tail reaches the file size has zeros after it.
NTSTATUS WriteTail(PCACHE_BLOCK Block, PVOID Handle, PUCHAR Buffer, ULONG Tail, ULONGLONG End, ULONGLONG FileSize,
                   BOOLEAN Wait, BOOLEAN WriteThrough, PETHREAD Thread) {
    if (Filling(Block)) {
        ULONG valid = End < FileSize ? ValidInBlock(Block, FileSize) : Tail;
        NTSTATUS status = ReadBackPart(Block, Handle, Tail, valid, Wait, Thread);
        if (!NT_SUCCESS(status)) return status;
        status = CacheZeroBlock(Block, valid > Tail ? valid : Tail);
        if (!NT_SUCCESS(status)) return status;
    }
    NTSTATUS status = CacheCopyBlock(Block, 0, Tail, Buffer, TRUE);
    if (!NT_SUCCESS(status)) return status;
    return CommitWrite(Block, WriteThrough);
}

// Copies the caller's data into the blocks, filling the new ones; *Done counts the bytes the
// blocks took. Written through, a block that cannot take its part (it is going, or its fill
// failed and it goes) does not stop the others, so none keeps older data of the range than
// the serving process has.
NTSTATUS WriteBlocks(PFILE_CACHE File, PVOID Handle, PUCHAR Buffer, ULONGLONG Offset, ULONG Length,
                     const CACHE_RANGE& Range, PCACHE_BLOCK* Blocks, BOOLEAN Wait, BOOLEAN WriteThrough,
                     PETHREAD Thread, PULONG Done) {
    ULONGLONG fileSize = CacheFileSizeOf(File), end = Offset + Length;
    ULONG index = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (Range.HeadPart != 0) {
        status = WriteHead(Blocks[0], Handle, Buffer, Range, end, fileSize, Wait, WriteThrough, Thread);
        if (!NT_SUCCESS(status) && !WriteThrough) return status;
        *Done += Range.HeadPart;
        index++;
    }
    for (ULONG last = index + Range.Whole; index < last; index++) {
        status = CacheCopyBlock(Blocks[index], 0, CACHE_BLOCK_SIZE, Buffer + *Done, TRUE);
        if (!NT_SUCCESS(status)) return status;
        status = CommitWrite(Blocks[index], WriteThrough);
        if (!NT_SUCCESS(status) && !WriteThrough) return status;
        *Done += CACHE_BLOCK_SIZE;
    }
    if (Range.Tail != 0) {
        status = WriteTail(Blocks[index], Handle, Buffer + *Done, Range.Tail, end, fileSize, Wait, WriteThrough,
                           Thread);
        if (!NT_SUCCESS(status) && !WriteThrough) return status;
        *Done += Range.Tail;
    }
    return STATUS_SUCCESS;
}

BOOLEAN PartlyCovered(const CACHE_RANGE& Range, ULONG Index) {
    return (Index == 0 && Range.HeadPart != 0) || (Index == Range.Count - 1 && Range.Tail != 0);
}

// Holds the range's blocks in block order, so write-throughs that share blocks wait in one
// order: the dirty ones it covers partly written back first, the dirty ones it replaces whole
// cleaned; *Held counts the blocks held.
NTSTATUS HoldBlocks(PCACHE_BLOCK* Blocks, const CACHE_RANGE& Range, PETHREAD Thread, PULONG Held) {
    for (*Held = 0; *Held < Range.Count; (*Held)++) {
        NTSTATUS status = UmCacheHoldBlock(Blocks[*Held], PartlyCovered(Range, *Held), Thread);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// A write-through holds the range's blocks while the caller's data goes to the serving
// process, so no write-back carries older data of the range after it and no block of the
// range is filled from the serving process before it; the blocks then take the data clean.
// Without blocks to hold, the cached ones go before the data is sent.
NTSTATUS WriteThroughRange(PFILE_CACHE File, PVOID Handle, PUCHAR Buffer, ULONGLONG Offset, ULONG Length,
                           BOOLEAN Wait, PETHREAD Thread) {
    LARGE_INTEGER offset = {.QuadPart = (LONGLONG)Offset};
    CACHE_RANGE range = SplitRange(Offset, Length);
    PCACHE_BLOCK* blocks = NULL;
    NTSTATUS status = UmCacheGetBlockRun(File, range.First, range.Count, Wait, &blocks);
    if (!NT_SUCCESS(status)) {
        status = UmCacheFlushDiscardRange(File, &offset, Length, FALSE, FALSE, Thread);
        return NT_SUCCESS(status) ? CacheGlobal.WriteBack(File, Handle, Buffer, &offset, Length, Wait, Thread) : status;
    }
    ULONG held, done = 0;
    status = HoldBlocks(blocks, range, Thread, &held);
    if (NT_SUCCESS(status)) status = CacheGlobal.WriteBack(File, Handle, Buffer, &offset, Length, Wait, Thread);
    if (NT_SUCCESS(status)) WriteBlocks(File, Handle, Buffer, Offset, Length, range, blocks, Wait, TRUE, Thread, &done);
    for (ULONG i = 0; i < held; i++) CacheEndWriting(blocks[i], FALSE);
    ReleaseBlocks(blocks, range.Count, TRUE);
    ExFreePoolWithTag(blocks, CACHE_POOL_TAG);
    return status;
}

// The blocks take the data dirty; what they cannot take goes through.
NTSTATUS WriteCached(PFILE_CACHE File, PVOID Handle, PUCHAR Buffer, ULONGLONG Offset, ULONG Length, BOOLEAN Wait,
                     PETHREAD Thread) {
    CACHE_RANGE range = SplitRange(Offset, Length);
    PCACHE_BLOCK* blocks = NULL;
    ULONG done = 0;
    NTSTATUS status = UmCacheGetBlockRun(File, range.First, range.Count, Wait, &blocks);
    if (NT_SUCCESS(status)) {
        status = WriteBlocks(File, Handle, Buffer, Offset, Length, range, blocks, Wait, FALSE, Thread, &done);
        ReleaseBlocks(blocks, range.Count, TRUE);
        ExFreePoolWithTag(blocks, CACHE_POOL_TAG);
    }
    if (NT_SUCCESS(status)) return status;
    return WriteThroughRange(File, Handle, Buffer + done, Offset + done, Length - done, Wait, Thread);
}

}  // namespace

NTSTATUS UmCacheGetBlockRun(PFILE_CACHE FileCache, ULONGLONG First, ULONG Count, BOOLEAN Wait, PCACHE_BLOCK** Array) {
    BOOLEAN allocated = *Array == NULL;
    if (allocated) {
        *Array = (PCACHE_BLOCK*)ExAllocatePoolWithTag(PagedPool, Count * sizeof(PCACHE_BLOCK), CACHE_POOL_TAG);
        if (*Array == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < Count; i++) {
        // The valid blocks come in runs; the first that is not one is found or made alone.
        i += CacheReferenceValidRun(FileCache, First + i, Count - i, *Array + i);
        if (i == Count) break;
        NTSTATUS status = UmCacheGetBlock(FileCache, First + i, Wait, FALSE, &(*Array)[i]);
        if (NT_SUCCESS(status)) continue;
        (*Array)[i] = NULL;
        ReleaseBlocks(*Array, i, FALSE);
        if (allocated) {
            ExFreePoolWithTag(*Array, CACHE_POOL_TAG);
            *Array = NULL;
        }
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS UmCacheRead(PFILE_CACHE FileCache, PVOID Handle, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length,
                     BOOLEAN Wait, PETHREAD Thread) {
    if (Length == 0) return STATUS_SUCCESS;
    ULONGLONG offset = (ULONGLONG)Offset->QuadPart;
    NTSTATUS status = BeginTransfer(FileCache, offset, Length, Thread);
    if (!NT_SUCCESS(status)) return status;
    CACHE_RANGE range = SplitRange(offset, Length);
    PCACHE_BLOCK* blocks = NULL;
    ULONG done = 0;
    status = UmCacheGetBlockRun(FileCache, range.First, range.Count, Wait, &blocks);
    if (NT_SUCCESS(status)) {
        status = ReadBlocks(FileCache, Handle, (PUCHAR)Buffer, range, blocks, Wait, Thread, &done);
        ReleaseBlocks(blocks, range.Count, TRUE);
        ExFreePoolWithTag(blocks, CACHE_POOL_TAG);
    }
    if (!NT_SUCCESS(status)) {
        // The rest comes from the serving process, after the dirty blocks it holds went there.
        LARGE_INTEGER rest;
        rest.QuadPart = (LONGLONG)(offset + done);
        status = UmCacheFlushRange(FileCache, &rest, Length - done, FALSE, Thread);
        if (NT_SUCCESS(status))
            status = CacheGlobal.ReadBack(FileCache, Handle, (PUCHAR)Buffer + done, &rest, Length - done, Wait, Thread);
    }
    EndTransfer(FileCache);
    return status;
}

NTSTATUS UmCacheWrite(PFILE_CACHE FileCache, PVOID Handle, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length,
                      BOOLEAN Wait, BOOLEAN WriteThrough, PETHREAD Thread) {
    if (Length == 0) return STATUS_SUCCESS;
    ULONGLONG offset = (ULONGLONG)Offset->QuadPart;
    NTSTATUS status = BeginTransfer(FileCache, offset, Length, Thread);
    if (!NT_SUCCESS(status)) return status;
    status = WriteThrough ? WriteThroughRange(FileCache, Handle, (PUCHAR)Buffer, offset, Length, Wait, Thread)
                          : WriteCached(FileCache, Handle, (PUCHAR)Buffer, offset, Length, Wait, Thread);
    EndTransfer(FileCache);
    return status;
}

// A cut drops the blocks past the new end (the one holding the new end written back first);
// dropping a block waits for a write-back of it already under way, so none of them reaches the
// serving process after the size it is told next.
VOID UmCacheSetFileSize(PFILE_CACHE FileCache, PLARGE_INTEGER FileSize, PETHREAD Thread) {
    BOOLEAN acquired = CacheAcquireLock(FileCache->Lock);
    for (;;) {
        LONG settle = CacheSettleCount();
        if (FileCache->BusyCount == 0) break;
        CacheReleaseLock(FileCache->Lock, acquired);
        CacheWaitForSettle(settle);
        acquired = CacheAcquireLock(FileCache->Lock);
    }
    ULONGLONG old = FileCache->FileSize, size = (ULONGLONG)FileSize->QuadPart;
    FileCache->FileSize = size;
    if (size < old) {
        InterlockedIncrement(&FileCache->BusyCount);
        CacheReleaseLock(FileCache->Lock, acquired);
        UmCacheFlushDiscardRange(FileCache, FileSize, old - size, FALSE, TRUE, Thread);
        acquired = CacheAcquireLock(FileCache->Lock);
        InterlockedDecrement(&FileCache->BusyCount);
    }
    CacheReleaseLock(FileCache->Lock, acquired);
    CacheSettled();
}
