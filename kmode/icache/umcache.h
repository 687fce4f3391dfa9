// The block cache in the serving process's buffers: the USER_CACHE record (one per serving
// process, shared by every volume that process attached) and its operations. Blocks of a
// volume in user-buffer mode live in pages the process commits on request, exchanged through
// its control page and its two events; the driver copies into them through locked pages.
//
// Lock order: a file's lock, then a user cache's lock, then the global mutex. The user
// cache's lock is held across an exchange with the serving process (up to the exchange
// limit); it is never held while the cache calls the file system.
#pragma once

#include "mcachep.h"

#include <usercache.h>

// How long an exchange with the serving process may take (relative, 100 ns): 20 s.
#define USER_CACHE_EXCHANGE_LIMIT (-200000000LL)
// Trimming keeps the committed bytes this far below the region's size.
#define USER_CACHE_TRIM_MARGIN 0x20000ULL
// A lock of pages past the lock limit wakes the flusher this soon (relative, 100 ns).
#define USER_CACHE_UNLOCK_DELAY (-5000000LL)

struct _USER_CACHE {
    NODE_TYPE_CODE NodeTypeCode;
    NODE_BYTE_SIZE NodeByteSize;
    LIST_ENTRY Links;  // in the global list of user caches
    PEPROCESS Owner;   // referenced
    HANDLE OwnerId;
    PCACHE_LOCK Lock;
    LIST_ENTRY EntryList;  // its blocks, most recently used first
    ULONG EntryCount;
    ULONGLONG CommittedBytes;
    ULONGLONG RegionSize;
    LONG ReferenceCount;  // under the global mutex
    PKEVENT RequestEvent;  // referenced
    PKEVENT CompletionEvent;
    UserCacheControlPage* ControlPage;  // system address; NULL once the owner ended
    PMDL ControlMdl;
    // Set when the owner ends, before its lock is asked for: an exchange waiting for the
    // serving process gives up at once instead of holding the process's end for the limit.
    KEVENT OwnerEnded;
    UCHAR Trimming;
    UCHAR Dead;
};

// Attach and release (umcache.cpp).
PUSER_CACHE UmUserCacheReferenceOf(PVOLUME_CACHE VolumeCache);
VOID UmUserCacheReference(PUSER_CACHE UserCache);
VOID UmUserCacheRelease(PUSER_CACHE UserCache);
VOID UmUserCacheStop();
// The cache after Previous in the global list (the first without one), referenced.
PUSER_CACHE UmUserCacheNextOf(PUSER_CACHE Previous);

// The exchanges with the serving process (umcachexchg.cpp).
NTSTATUS UmUserCacheCommit(PUSER_CACHE UserCache, ULONG Size, PVOID* Address);
NTSTATUS UmUserCacheReleaseMemory(PUSER_CACHE UserCache, PVOID Address, ULONG Size);

// Locked pages and the copies through them (umcachepages.cpp). Attaching to the owner's
// space answers FALSE when the current process is the owner (nothing to detach).
BOOLEAN UmUserCacheAttachOwner(PUSER_CACHE UserCache, PKAPC_STATE ApcState);
NTSTATUS UmUserCacheLockPages(PUSER_CACHE UserCache, PCACHE_BLOCK Block);
VOID UmUserCacheUnlockPages(PUSER_CACHE UserCache, PCACHE_BLOCK Block);
// Unlocks the least recently locked blocks while the locked bytes pass the lock limit.
VOID UmUserCacheUnlockOverLimit();
NTSTATUS UmUserCacheCopy(PUSER_CACHE UserCache, PCACHE_BLOCK Block, ULONG Offset, ULONG Length, PVOID Buffer,
                         BOOLEAN IntoBlock);
NTSTATUS UmUserCacheZero(PUSER_CACHE UserCache, PCACHE_BLOCK Block, ULONG Offset, ULONG Length);

// Leaving the entry list, trimming and the flush of a user cache's blocks (umcachetrim.cpp).
VOID UmUserCacheUnlinkEntry(PUSER_CACHE UserCache, PCACHE_BLOCK Block);
NTSTATUS UmUserCacheTrim(PUSER_CACHE UserCache, BOOLEAN UseAge, BOOLEAN Tolerant, PETHREAD Thread);
// VolumeCache NULL trims every user cache.
NTSTATUS UmUserCacheTrimAll(PVOLUME_CACHE VolumeCache, BOOLEAN UseAge, BOOLEAN Tolerant, PETHREAD Thread);
// VolumeCache NULL flushes the blocks of every volume.
NTSTATUS UmUserCacheFlushOwner(PUSER_CACHE UserCache, PVOLUME_CACHE VolumeCache, BOOLEAN WriteBackAll,
                               BOOLEAN Tolerant, PETHREAD Thread);

// The user caches one after the other, each referenced while Visit runs, until one fails.
template <typename VISIT>
NTSTATUS UmUserCacheForEach(VISIT Visit) {
    for (PUSER_CACHE cache = UmUserCacheNextOf(NULL); cache != NULL;) {
        NTSTATUS status = Visit(cache);
        PUSER_CACHE next = NT_SUCCESS(status) ? UmUserCacheNextOf(cache) : NULL;
        UmUserCacheRelease(cache);
        if (!NT_SUCCESS(status)) return status;
        cache = next;
    }
    return STATUS_SUCCESS;
}
