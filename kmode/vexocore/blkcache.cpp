// The file system's side of the block cache: the read-back and write-back it binds at start,
// a volume's and a file's cache records made and torn down with the VCB and FCB, the rule
// that decides which reads and writes the cache serves, and the write-backs and drops of a
// file's blocks that the other requests ask for. Blocks exist only while a volume's block
// cache is on; every routine here is a no-op for a file without a cache record.
#include <mcache.h>

#include "filereq.h"

namespace {

// Above this a transfer bypasses kernel-memory blocks.
constexpr ULONG LargestKernelCacheTransfer = 65536;

PFILE_CACHE FileCacheOf(PFCB Fcb) { return NodeType(Fcb) == VEXO_NTC_FCB ? Fcb->FileCache : NULL; }

}  // namespace

NTSTATUS FsCacheReadBack(PVOID Fcb, PVOID Ccb, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length, PETHREAD Thread) {
    return FsSendReadRequest((PFCB)Fcb, (PCCB)Ccb, Buffer, Offset, Length, Thread);
}

// No caller waits to hear of a failed write-back: the user is told.
NTSTATUS FsCacheWriteBack(PVOID Fcb, PVOID Ccb, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length, PETHREAD Thread) {
    NTSTATUS status = FsSendWriteRequest((PFCB)Fcb, (PCCB)Ccb, Buffer, Offset, Length, TRUE, Thread);
    if (!NT_SUCCESS(status)) FsRaiseLostWritePopup((PFCB)Fcb, NULL);
    return status;
}

VOID FsCreateBlockCacheVolume(PVCB Vcb) {
    Vcb->VolumeCache = CacheCreateVolumeCache();
    if (Vcb->VolumeCache == NULL) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
}

VOID FsDeleteBlockCacheVolume(PVCB Vcb) {
    if (Vcb->VolumeCache == NULL) return;
    CacheDeleteVolumeCache(Vcb->VolumeCache);
    Vcb->VolumeCache = NULL;
}

BOOLEAN FsCreateBlockCacheFile(PFCB Fcb) {
    Fcb->FileCache = CacheCreateFileCache(Fcb->Vcb->VolumeCache, Fcb);
    return Fcb->FileCache != NULL;
}

// What is still cached goes: written back first unless the file is gone.
VOID FsDeleteBlockCacheFile(PFCB Fcb) {
    PFILE_CACHE cache = FileCacheOf(Fcb);
    if (cache == NULL) return;
    BOOLEAN writeBack = !(Fcb->FcbState & FCB_STATE_DELETED);
    CacheFlushDiscardRange(cache, NULL, 0, 0, writeBack, TRUE, PsGetCurrentThread());
    CacheDeleteFileCache(cache);
    Fcb->FileCache = NULL;
}

VOID FsSetBlockCacheFileSize(PFCB Fcb, LONGLONG FileSize) {
    PFILE_CACHE cache = FileCacheOf(Fcb);
    if (cache == NULL) return;
    LARGE_INTEGER size = {.QuadPart = FileSize};
    CacheSetFileSize(cache, &size, PsGetCurrentThread());
}

BOOLEAN FsBlockCacheOn(PVCB Vcb) {
    return !(Vcb->VcbState & VCB_STATE_FLAG_BLOCK_CACHE_UNUSED) && Vcb->VolumeCache != NULL;
}

// A transfer the Windows cache would have served, on a volume that bypasses it: not paging
// nor non-cached, on a handle that allows caching, neither a long sequential one nor one too
// large for kernel blocks. Under the drop-at-close option a file with no handle left is past it.
BOOLEAN FsBlockCacheTakes(PIRP Irp, PFCB Fcb, ULONG Length) {
    PVCB vcb = Fcb->Vcb;
    if (!(vcb->VcbState & VCB_STATE_FLAG_BYPASS_CACHE) || !FsBlockCacheOn(vcb) || FileCacheOf(Fcb) == NULL)
        return FALSE;
    if (Irp->Flags & (IRP_NOCACHE | IRP_PAGING_IO)) return FALSE;
    if ((vcb->VcbOptions & VCB_OPTION_CACHE_DROP_AT_CLOSE) && Fcb->HandleCount == 0) return FALSE;
    ULONG flags = IoGetCurrentIrpStackLocation(Irp)->FileObject->Flags;
    if (!(flags & FO_CACHE_SUPPORTED)) return FALSE;
    if ((flags & FO_SEQUENTIAL_ONLY) && Length >= CACHE_BLOCK_SIZE) return FALSE;
    return !(CacheIsKernelMemoryMode(vcb->VolumeCache) && Length > LargestKernelCacheTransfer);
}

BOOLEAN FsBlockCacheWritesThrough(PFILE_OBJECT FileObject, PFCB Fcb) {
    return (FileObject->Flags & FO_WRITE_THROUGH) || (Fcb->Vcb->VcbOptions & VCB_OPTION_CACHE_WRITE_THROUGH);
}

NTSTATUS FsBlockCacheFlushRange(PFCB Fcb, PLARGE_INTEGER Offset, ULONGLONG Length, BOOLEAN Tolerant,
                                PETHREAD Thread) {
    PFILE_CACHE cache = FileCacheOf(Fcb);
    if (cache == NULL || !FsBlockCacheOn(Fcb->Vcb)) return STATUS_SUCCESS;
    return CacheFlushRange(cache, Offset, (ULONG)Length, (ULONG)(Length >> 32), Tolerant, Thread);
}

NTSTATUS FsBlockCacheDropRange(PFCB Fcb, PLARGE_INTEGER Offset, ULONGLONG Length, BOOLEAN WriteBackAll,
                               BOOLEAN Tolerant, PETHREAD Thread) {
    PFILE_CACHE cache = FileCacheOf(Fcb);
    if (cache == NULL || !FsBlockCacheOn(Fcb->Vcb)) return STATUS_SUCCESS;
    return CacheFlushDiscardRange(cache, Offset, (ULONG)Length, (ULONG)(Length >> 32), WriteBackAll, Tolerant,
                                  Thread);
}

// The file's blocks written back when its last handle goes and again before its close notice
// (after which the serving process takes no write of it), or under the drop-at-close option
// written and dropped; a file whose data goes keeps nothing to write.
VOID FsBlockCacheSettleFile(PFCB Fcb, BOOLEAN Gone, BOOLEAN Tolerant) {
    PFILE_CACHE cache = FileCacheOf(Fcb);
    if (cache == NULL || !FsBlockCacheOn(Fcb->Vcb)) return;
    ExAcquireResourceExclusiveLite(Fcb->Header.PagingIoResource, TRUE);
    ExReleaseResourceLite(Fcb->Header.PagingIoResource);
    PETHREAD thread = PsGetCurrentThread();
    if (Gone) {
        CacheFlushDiscardRange(cache, NULL, 0, 0, FALSE, TRUE, thread);
    } else if (Fcb->Vcb->VcbOptions & VCB_OPTION_CACHE_DROP_AT_CLOSE) {
        CacheFlushDiscardRange(cache, NULL, 0, 0, TRUE, Tolerant, thread);
    } else {
        // Not tolerant, a failed write-back leaves the blocks dirty for a later one.
        CacheFlushRange(cache, NULL, 0, 0, Tolerant, thread);
    }
}

VOID FsBlockCacheFlushVolume(PVCB Vcb, BOOLEAN WriteBack) {
    if (Vcb->VolumeCache == NULL) return;
    CacheFlushVolume(Vcb->VolumeCache, WriteBack, TRUE, PsGetCurrentThread());
}

VOID FsBlockCacheFlushAndDetach(PVCB Vcb) {
    if (Vcb->VolumeCache == NULL) return;
    CacheFlushAndDetachUserCache(Vcb->VolumeCache, TRUE);
}
