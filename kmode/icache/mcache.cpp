// The file system's interface of the block cache: its start and stop with the driver, the
// trampolines that carry the core's read-backs and write-backs to the file system, the volume
// and file objects made and torn down with the VCB and FCB, and the range operations passed
// on. Only the may-wait refusal of the trampolines, the largest-offset check of a write and
// the order of the mode changes and of a volume's deletion are decided here.
#include "mcachep.h"

namespace {

struct CACHE_INTERFACE {
    PFS_CACHE_TRANSFER_ROUTINE ReadBack;
    PFS_CACHE_TRANSFER_ROUTINE WriteBack;
    NPAGED_LOOKASIDE_LIST FileLocks;
    PAGED_LOOKASIDE_LIST FileCaches;
};

CACHE_INTERFACE CacheInterface;

// A file cache that has no block left waits this long (relative, 100 ns) between looks.
constexpr LONGLONG EmptyTablePoll = -10000LL;

NTSTATUS ReadBackTrampoline(PFILE_CACHE FileCache, PVOID Handle, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length,
                            BOOLEAN Wait, PETHREAD Thread) {
    if (!Wait) return STATUS_UNSUCCESSFUL;
    return CacheInterface.ReadBack(FileCache->Fcb, Handle, Buffer, Offset, Length, Thread);
}

NTSTATUS WriteBackTrampoline(PFILE_CACHE FileCache, PVOID Handle, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length,
                             BOOLEAN Wait, PETHREAD Thread) {
    if (!Wait) return STATUS_UNSUCCESSFUL;
    return CacheInterface.WriteBack(FileCache->Fcb, Handle, Buffer, Offset, Length, Thread);
}

ULONGLONG LengthOf(ULONG Low, ULONG High) { return ((ULONGLONG)High << 32) | Low; }

}  // namespace

NTSTATUS CacheModuleInitialize(PFS_CACHE_TRANSFER_ROUTINE ReadBack, PFS_CACHE_TRANSFER_ROUTINE WriteBack) {
    CacheInterface.ReadBack = ReadBack;
    CacheInterface.WriteBack = WriteBack;
    ExInitializeNPagedLookasideList(&CacheInterface.FileLocks, NULL, NULL, 0, sizeof(CACHE_LOCK), CACHE_POOL_TAG, 0);
    ExInitializePagedLookasideList(&CacheInterface.FileCaches, NULL, NULL, 0, sizeof(FILE_CACHE), CACHE_POOL_TAG, 0);
    NTSTATUS status = UmCacheInitialize(ReadBackTrampoline, WriteBackTrampoline);
    if (NT_SUCCESS(status)) return status;
    ExDeletePagedLookasideList(&CacheInterface.FileCaches);
    ExDeleteNPagedLookasideList(&CacheInterface.FileLocks);
    return status;
}

VOID CacheStop() {
    UmCacheStop();
    ExDeletePagedLookasideList(&CacheInterface.FileCaches);
    ExDeleteNPagedLookasideList(&CacheInterface.FileLocks);
}

PVOLUME_CACHE CacheCreateVolumeCache() {
    PVOLUME_CACHE cache = (PVOLUME_CACHE)ExAllocatePoolWithTag(PagedPool, sizeof(VOLUME_CACHE), CACHE_POOL_TAG);
    if (cache == NULL) return NULL;
    RtlZeroMemory(cache, sizeof(VOLUME_CACHE));
    cache->NodeTypeCode = VEXO_NTC_VOLUME_CACHE;
    cache->NodeByteSize = sizeof(VOLUME_CACHE);
    UmCacheRegisterVolumeCache(cache);
    return cache;
}

// What is still dirty goes unwritten: the volume's callers flush first.
VOID CacheDeleteVolumeCache(PVOLUME_CACHE VolumeCache) {
    UmCacheFlushVolume(VolumeCache, FALSE, TRUE, PsGetCurrentThread());
    UmCacheUnregisterVolumeCache(VolumeCache);
    RtlZeroMemory(VolumeCache, sizeof(VOLUME_CACHE));
    ExFreePoolWithTag(VolumeCache, CACHE_POOL_TAG);
}

VOID CacheSetKernelMemoryMode(PVOLUME_CACHE VolumeCache) { VolumeCache->KernelMemoryMode = TRUE; }

// Off first, so no new block is taken while the volume's blocks go back.
VOID CacheClearKernelMemoryMode(PVOLUME_CACHE VolumeCache) {
    VolumeCache->KernelMemoryMode = FALSE;
    UmCacheFlushVolume(VolumeCache, TRUE, TRUE, PsGetCurrentThread());
}

BOOLEAN CacheIsKernelMemoryMode(PVOLUME_CACHE VolumeCache) { return VolumeCache->KernelMemoryMode; }

BOOLEAN CacheUsesUserBuffers(PVOLUME_CACHE VolumeCache) { return VolumeCache->UserBufferMode; }

NTSTATUS CacheFlushAll(PVOLUME_CACHE VolumeCache, BOOLEAN Tolerant, PETHREAD Thread) {
    return UmCacheFlushDirty(VolumeCache, 0, Tolerant, Thread);
}

NTSTATUS CacheFlushVolume(PVOLUME_CACHE VolumeCache, BOOLEAN WriteBack, BOOLEAN Tolerant, PETHREAD Thread) {
    return UmCacheFlushVolume(VolumeCache, WriteBack, Tolerant, Thread);
}

PFILE_CACHE CacheCreateFileCache(PVOLUME_CACHE VolumeCache, PVOID Fcb) {
    PFILE_CACHE cache = (PFILE_CACHE)ExAllocateFromPagedLookasideList(&CacheInterface.FileCaches);
    if (cache == NULL) return NULL;
    PCACHE_LOCK lock = (PCACHE_LOCK)ExAllocateFromNPagedLookasideList(&CacheInterface.FileLocks);
    if (lock == NULL) {
        ExFreeToPagedLookasideList(&CacheInterface.FileCaches, cache);
        return NULL;
    }
    RtlZeroMemory(cache, sizeof(FILE_CACHE));
    cache->NodeTypeCode = VEXO_NTC_FILE_CACHE;
    cache->NodeByteSize = sizeof(FILE_CACHE);
    cache->VolumeCache = VolumeCache;
    cache->Fcb = Fcb;
    ExInitializeFastMutex(&lock->Mutex);
    lock->Owner = NULL;
    cache->Lock = lock;
    UmCacheInitializeBlockTable(cache);
    return cache;
}

// The caller dropped the file's blocks; one still referenced by an operation under way (a
// write-back waiting on a slow serving process) is waited for however long it takes, as the
// block's release reads the file cache.
VOID CacheDeleteFileCache(PFILE_CACHE FileCache) {
    while (!RtlIsGenericTableEmptyAvl(&FileCache->BlockTable)) {
        LARGE_INTEGER delay;
        delay.QuadPart = EmptyTablePoll;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    ExFreeToNPagedLookasideList(&CacheInterface.FileLocks, FileCache->Lock);
    RtlZeroMemory(FileCache, sizeof(FILE_CACHE));
    ExFreeToPagedLookasideList(&CacheInterface.FileCaches, FileCache);
}

VOID CacheSetFileSize(PFILE_CACHE FileCache, PLARGE_INTEGER FileSize, PETHREAD Thread) {
    UmCacheSetFileSize(FileCache, FileSize, Thread);
}

NTSTATUS CacheRead(PFILE_CACHE FileCache, PVOID Handle, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length,
                   BOOLEAN Wait, PETHREAD Thread) {
    return UmCacheRead(FileCache, Handle, Buffer, Offset, Length, Wait, Thread);
}

NTSTATUS CacheWrite(PFILE_CACHE FileCache, PVOID Handle, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length,
                    BOOLEAN Wait, BOOLEAN WriteThrough, PETHREAD Thread) {
    ULONGLONG start = (ULONGLONG)Offset->QuadPart, limit = (ULONGLONG)MAXLONGLONG + 1;
    if (start > limit || Length > limit - start) return STATUS_INVALID_ADDRESS;
    return UmCacheWrite(FileCache, Handle, Buffer, Offset, Length, Wait, WriteThrough, Thread);
}

NTSTATUS CacheFlushRange(PFILE_CACHE FileCache, PLARGE_INTEGER Offset, ULONG LengthLow, ULONG LengthHigh,
                         BOOLEAN Tolerant, PETHREAD Thread) {
    return UmCacheFlushRange(FileCache, Offset, LengthOf(LengthLow, LengthHigh), Tolerant, Thread);
}

NTSTATUS CacheFlushDiscardRange(PFILE_CACHE FileCache, PLARGE_INTEGER Offset, ULONG LengthLow, ULONG LengthHigh,
                                BOOLEAN WriteBackAll, BOOLEAN Tolerant, PETHREAD Thread) {
    return UmCacheFlushDiscardRange(FileCache, Offset, LengthOf(LengthLow, LengthHigh), WriteBackAll, Tolerant,
                                    Thread);
}
