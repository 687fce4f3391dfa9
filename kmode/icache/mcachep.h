// The block cache core's global record and the helpers its files share.
#pragma once

#include "mcache.h"

// Blocks not used for this long (100 ns units) are aged out by the flusher.
#define CACHE_AGE_LIMIT 1200000000ULL
// The flusher wakes at least this often, and ages blocks at most this often (100 ns units).
#define CACHE_FLUSHER_PERIOD 100000000LL
// Polling waits (a block being filled, a busy file, write-backs in flight) look again after
// this long (relative, 100 ns).
#define CACHE_POLL_DELAY (-1000000LL)
// Writing a dirtied block waits this long for more writes to join it (relative, 100 ns).
#define CACHE_DIRTY_DELAY (-20000000LL)

typedef struct _CACHE_GLOBAL {
    PCACHE_TRANSFER_ROUTINE ReadBack;
    PCACHE_TRANSFER_ROUTINE WriteBack;
    CACHE_LOCK Lock;
    LIST_ENTRY VolumeCaches;
    LIST_ENTRY UserCaches;
    LIST_ENTRY UseList;  // most recently used first
    ULONG UseCount;
    ULONGLONG BytesInUse;
    ULONGLONG MemoryLimit;
    LIST_ENTRY DirtyList;  // oldest dirtied first
    ULONG DirtyCount;
    PAGED_LOOKASIDE_LIST TableNodes;
    ULONGLONG LockLimit;
    ULONGLONG LockedBytes;
    LIST_ENTRY LockedList;  // most recently locked first
    PETHREAD Flusher;
    KEVENT WakeEvent;
    KDPC Dpc;
    KTIMER Timer;
    volatile LONG TimerArmed;
    volatile LONG ActivityCount;
    volatile LONG WriteBacksInProgress;  // of every volume
    // Waiters for a block's or a file's work to settle (mcsettle.cpp).
    KSPIN_LOCK SettleLock;
    LIST_ENTRY SettleWaiters;
    volatile LONG SettleCount;
    volatile LONG SettleWaiterCount;
    UCHAR Stop;
    POOL_TYPE NonPagedPoolType;
} CACHE_GLOBAL;

extern CACHE_GLOBAL CacheGlobal;

inline BOOLEAN CacheAcquireGlobal() { return CacheAcquireLock(&CacheGlobal.Lock); }
inline VOID CacheReleaseGlobal(BOOLEAN Acquired) { CacheReleaseLock(&CacheGlobal.Lock, Acquired); }

inline BOOLEAN CacheBlockHas(PCACHE_BLOCK Block, LONG Flags) { return (Block->Flags & Flags) != 0; }

// Under one hold of the file's lock: the valid blocks First, First + 1, ... that its table
// holds, up to Count and up to the first that is missing or being filled, referenced into
// Blocks; returns how many. A read of cached data finds its run in one walk of the tree.
ULONG CacheReferenceValidRun(PFILE_CACHE FileCache, ULONGLONG First, ULONG Count, PCACHE_BLOCK* Blocks);
// Blocks of one file released, or touched, as one by one, under fewer holds of the locks.
VOID CacheReleaseBlocks(PCACHE_BLOCK* Blocks, ULONG Count);
VOID CacheTouchBlocks(PCACHE_BLOCK* Blocks, ULONG Count);
// Takes a clean block off both dirty lists; the caller holds the file's lock.
VOID CacheCleanBlock(PCACHE_BLOCK Block);
// With the file's lock held (*Acquired as the caller took it), waits with the lock released
// until the block's data is no longer on its way to the serving process.
VOID CacheWaitForWriteBack(PCACHE_BLOCK Block, PBOOLEAN Acquired);
// The block's data landed (or, Failed, did not, and the block is dirty again before it is let
// go, so a waiter that finds it no longer on its way finds it dirty).
VOID CacheEndWriting(PCACHE_BLOCK Block, BOOLEAN Failed);
// Waiting for other threads' work to settle: read the count, look at what is waited for and,
// when it is not there yet, wait for a settle after that count. Whoever ends a write-back or
// a fill, or leaves a file busy no more, says so with CacheSettled, its locks left.
LONG CacheSettleCount();
VOID CacheWaitForSettle(LONG Seen);
VOID CacheSettled();
// The file's size as the cache knows it, read under the file's lock.
ULONGLONG CacheFileSizeOf(PFILE_CACHE File);
// A block's data, kernel or the serving process's: copied, zeroed from a place to the
// block's end, or handed to a read-back or write-back from First's data at From on (a run of
// blocks whose data lie back to back).
NTSTATUS CacheCopyBlock(PCACHE_BLOCK Block, ULONG Offset, ULONG Length, PVOID Buffer, BOOLEAN IntoBlock);
NTSTATUS CacheZeroBlock(PCACHE_BLOCK Block, ULONG From);
NTSTATUS CacheTransferBlockData(PCACHE_TRANSFER_ROUTINE Routine, PCACHE_BLOCK First, ULONG From, PVOID Handle,
                                PLARGE_INTEGER Offset, ULONG Length, BOOLEAN Wait, PETHREAD Thread);
// With the use list's lock held: its first block of the volume (any volume for none) not
// going already, referenced.
PCACHE_BLOCK CacheFirstOfVolume(PLIST_ENTRY UseList, PVOLUME_CACHE VolumeCache);
NTSTATUS CacheStartFlusher();
VOID CacheStopFlusher();

inline ULONGLONG CacheNow() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return (ULONGLONG)now.QuadPart;
}
