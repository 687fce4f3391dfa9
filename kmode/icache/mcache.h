// The block cache: its records, the core's operations on blocks, and its start and stop,
// called by the driver's start-up and unload.
#pragma once

#include <ntifs.h>

#include "../vexocore/nodetype.h"

#define CACHE_POOL_TAG TORV_POOL_TAG('V', 'e', 'x', 'o')
#define CACHE_BLOCK_SIZE 4096

typedef struct _FILE_CACHE FILE_CACHE, *PFILE_CACHE;
typedef struct _USER_CACHE USER_CACHE, *PUSER_CACHE;

// Read-back and write-back: (file cache, handle or none, buffer, offset, length, may wait,
// thread).
typedef NTSTATUS (*PCACHE_TRANSFER_ROUTINE)(PFILE_CACHE FileCache, PVOID Handle, PVOID Buffer,
                                            PLARGE_INTEGER Offset, ULONG Length, BOOLEAN Wait, PETHREAD Thread);

// A fast mutex that its owner may take again without blocking on itself.
typedef struct _CACHE_LOCK {
    FAST_MUTEX Mutex;
    PKTHREAD Owner;
} CACHE_LOCK, *PCACHE_LOCK;

typedef struct _VOLUME_CACHE {
    NODE_TYPE_CODE NodeTypeCode;
    NODE_BYTE_SIZE NodeByteSize;
    LIST_ENTRY Links;  // in the global list of volume caches
    PUSER_CACHE UserCache;
    UCHAR KernelMemoryMode;
    UCHAR UserBufferMode;
    volatile LONG WriteBacksInProgress;  // of all its files
} VOLUME_CACHE, *PVOLUME_CACHE;

struct _FILE_CACHE {
    NODE_TYPE_CODE NodeTypeCode;
    NODE_BYTE_SIZE NodeByteSize;
    PVOLUME_CACHE VolumeCache;
    PVOID Fcb;
    PCACHE_LOCK Lock;
    ULONGLONG FileSize;
    ULONG BlockSize;
    volatile LONG BusyCount;
    RTL_AVL_TABLE BlockTable;
    LIST_ENTRY DirtyList;  // oldest dirtied first
    ULONG DirtyCount;
    volatile LONG WriteBacksInProgress;
};

#define CACHE_BLOCK_FILLING 0x01
#define CACHE_BLOCK_ON_USE_LIST 0x02
#define CACHE_BLOCK_USER_MEMORY 0x04
#define CACHE_BLOCK_DIRTY 0x08
#define CACHE_BLOCK_TO_BE_FREED 0x10
#define CACHE_BLOCK_USER_PAGES_LOCKED 0x20
// The block's data is on its way to the serving process (in a write-back, or held by a
// write-through): no write-back starts on it, and it is not marked to be freed, until it lands.
#define CACHE_BLOCK_WRITING 0x40

typedef struct _CACHE_BLOCK {
    NODE_TYPE_CODE NodeTypeCode;
    NODE_BYTE_SIZE NodeByteSize;
    ULONGLONG BlockNumber;
    volatile LONG ReferenceCount;
    volatile LONG Flags;
    PFILE_CACHE FileCache;
    PVOID Data;
    LIST_ENTRY UseLinks;
    LIST_ENTRY GlobalDirtyLinks;
    LIST_ENTRY FileDirtyLinks;
    LIST_ENTRY LockedLinks;
    PMDL LockedMdl;
    ULONGLONG LastUse;  // system time
    PUSER_CACHE UserCache;  // the referenced source of a user-buffer block's page
} CACHE_BLOCK, *PCACHE_BLOCK;

// One entry of the table-node lookaside list: a block table's node with its element.
#define CACHE_TABLE_NODE_SIZE (RTL_AVL_NODE_HEADER_SIZE + sizeof(CACHE_BLOCK))

// The file system's read-back and write-back: (FCB, CCB or none, buffer, offset, length,
// thread); they always wait.
typedef NTSTATUS (*PFS_CACHE_TRANSFER_ROUTINE)(PVOID Fcb, PVOID Handle, PVOID Buffer, PLARGE_INTEGER Offset,
                                               ULONG Length, PETHREAD Thread);

// The file system's interface: the module's start and stop, its volume and file objects, and
// the range operations they pass on.
NTSTATUS CacheModuleInitialize(PFS_CACHE_TRANSFER_ROUTINE ReadBack, PFS_CACHE_TRANSFER_ROUTINE WriteBack);
VOID CacheStop();
PVOLUME_CACHE CacheCreateVolumeCache();
VOID CacheDeleteVolumeCache(PVOLUME_CACHE VolumeCache);
VOID CacheSetKernelMemoryMode(PVOLUME_CACHE VolumeCache);
VOID CacheClearKernelMemoryMode(PVOLUME_CACHE VolumeCache);
BOOLEAN CacheIsKernelMemoryMode(PVOLUME_CACHE VolumeCache);
BOOLEAN CacheUsesUserBuffers(PVOLUME_CACHE VolumeCache);
// The blocks of the volume in the buffers of the current process, which Descriptor (an
// address in its memory) describes; the user cache is shared with its other volumes.
NTSTATUS CacheAttachUserCache(PVOLUME_CACHE VolumeCache, PVOID Descriptor);
// User-buffer mode off and the volume's blocks written back and dropped; with Detach the
// volume lets its user cache go.
VOID CacheFlushAndDetachUserCache(PVOLUME_CACHE VolumeCache, BOOLEAN Detach);
NTSTATUS CacheFlushAll(PVOLUME_CACHE VolumeCache, BOOLEAN Tolerant, PETHREAD Thread);
NTSTATUS CacheFlushVolume(PVOLUME_CACHE VolumeCache, BOOLEAN WriteBack, BOOLEAN Tolerant, PETHREAD Thread);
PFILE_CACHE CacheCreateFileCache(PVOLUME_CACHE VolumeCache, PVOID Fcb);
VOID CacheDeleteFileCache(PFILE_CACHE FileCache);
VOID CacheSetFileSize(PFILE_CACHE FileCache, PLARGE_INTEGER FileSize, PETHREAD Thread);
NTSTATUS CacheRead(PFILE_CACHE FileCache, PVOID Handle, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length,
                   BOOLEAN Wait, PETHREAD Thread);
NTSTATUS CacheWrite(PFILE_CACHE FileCache, PVOID Handle, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length,
                    BOOLEAN Wait, BOOLEAN WriteThrough, PETHREAD Thread);
NTSTATUS CacheFlushRange(PFILE_CACHE FileCache, PLARGE_INTEGER Offset, ULONG LengthLow, ULONG LengthHigh,
                         BOOLEAN Tolerant, PETHREAD Thread);
NTSTATUS CacheFlushDiscardRange(PFILE_CACHE FileCache, PLARGE_INTEGER Offset, ULONG LengthLow, ULONG LengthHigh,
                                BOOLEAN WriteBackAll, BOOLEAN Tolerant, PETHREAD Thread);

// The core.
NTSTATUS UmCacheInitialize(PCACHE_TRANSFER_ROUTINE ReadBack, PCACHE_TRANSFER_ROUTINE WriteBack);
VOID UmCacheStop();
VOID UmCacheRegisterVolumeCache(PVOLUME_CACHE VolumeCache);
VOID UmCacheUnregisterVolumeCache(PVOLUME_CACHE VolumeCache);
// A file cache's block table, ordered by block number with nodes from the core's lookaside.
VOID UmCacheInitializeBlockTable(PFILE_CACHE FileCache);

BOOLEAN CacheAcquireLock(PCACHE_LOCK Lock);
VOID CacheReleaseLock(PCACHE_LOCK Lock, BOOLEAN Acquired);

NTSTATUS UmCacheGetBlock(PFILE_CACHE FileCache, ULONGLONG BlockNumber, BOOLEAN Wait, BOOLEAN LookupOnly,
                         PCACHE_BLOCK* Block);
VOID UmCacheReleaseBlock(PCACHE_BLOCK Block);
VOID UmCacheTouchBlock(PCACHE_BLOCK Block);
VOID UmCacheMarkDirty(PCACHE_BLOCK Block);
NTSTATUS UmCacheWriteBack(PCACHE_BLOCK Block, BOOLEAN Tolerant, PETHREAD Thread);
NTSTATUS UmCacheMarkForFree(PCACHE_BLOCK Block, BOOLEAN WriteBackFirst, BOOLEAN Tolerant, PETHREAD Thread);
// Holds the block while a write-through of its range goes to the serving process, settled as
// for a free (written back first when asked, what is left dirty dropped); let go with
// CacheEndWriting.
NTSTATUS UmCacheHoldBlock(PCACHE_BLOCK Block, BOOLEAN WriteBackFirst, PETHREAD Thread);
// VolumeCache NULL flushes every volume; Count 0 has no limit, and then returns only once
// every write-back under way of what it flushes has ended too.
NTSTATUS UmCacheFlushDirty(PVOLUME_CACHE VolumeCache, ULONG Count, BOOLEAN Tolerant, PETHREAD Thread);
NTSTATUS UmCacheTrimKernelMemory(BOOLEAN UseAge, BOOLEAN Tolerant, PETHREAD Thread);
VOID UmCacheCountActivity(BOOLEAN Begin);
VOID UmCacheArmTimer(LONGLONG DueTime);

// The range operations. Offset NULL is the whole file.
NTSTATUS UmCacheRead(PFILE_CACHE FileCache, PVOID Handle, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length,
                     BOOLEAN Wait, PETHREAD Thread);
NTSTATUS UmCacheWrite(PFILE_CACHE FileCache, PVOID Handle, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length,
                      BOOLEAN Wait, BOOLEAN WriteThrough, PETHREAD Thread);
VOID UmCacheSetFileSize(PFILE_CACHE FileCache, PLARGE_INTEGER FileSize, PETHREAD Thread);
NTSTATUS UmCacheFlushRange(PFILE_CACHE FileCache, PLARGE_INTEGER Offset, ULONGLONG Length, BOOLEAN Tolerant,
                           PETHREAD Thread);
NTSTATUS UmCacheFlushDiscardRange(PFILE_CACHE FileCache, PLARGE_INTEGER Offset, ULONGLONG Length,
                                  BOOLEAN WriteBackAll, BOOLEAN Tolerant, PETHREAD Thread);
// VolumeCache NULL is every volume.
NTSTATUS UmCacheFlushVolume(PVOLUME_CACHE VolumeCache, BOOLEAN WriteBack, BOOLEAN Tolerant, PETHREAD Thread);
// Count blocks from First, each referenced; *Array NULL has one allocated for the caller.
NTSTATUS UmCacheGetBlockRun(PFILE_CACHE FileCache, ULONGLONG First, ULONG Count, BOOLEAN Wait, PCACHE_BLOCK** Array);
