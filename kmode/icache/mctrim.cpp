// Trimming kernel block memory: unreferenced blocks go from the least recently used end while
// the bytes in use exceed the limit or, when aging, while they have not been used for long.
#include "mcachep.h"

// The least recently used unreferenced block, referenced, when it is to go.
static PCACHE_BLOCK NextToFree(BOOLEAN UseAge) {
    BOOLEAN acquired = CacheAcquireGlobal();
    ULONGLONG now = CacheNow();
    PCACHE_BLOCK found = NULL;
    for (PLIST_ENTRY entry = CacheGlobal.UseList.Blink; entry != &CacheGlobal.UseList; entry = entry->Blink) {
        PCACHE_BLOCK block = CONTAINING_RECORD(entry, CACHE_BLOCK, UseLinks);
        if (block->ReferenceCount > 0) continue;
        BOOLEAN old = UseAge && now - block->LastUse >= CACHE_AGE_LIMIT;
        if (CacheGlobal.BytesInUse > CacheGlobal.MemoryLimit || old) {
            InterlockedIncrement(&block->ReferenceCount);
            found = block;
        }
        break;
    }
    CacheReleaseGlobal(acquired);
    return found;
}

static NTSTATUS FreeWhile(BOOLEAN UseAge, BOOLEAN Tolerant, PETHREAD Thread) {
    for (;;) {
        PCACHE_BLOCK block = NextToFree(UseAge);
        if (!block) return STATUS_SUCCESS;
        NTSTATUS status = UmCacheMarkForFree(block, TRUE, Tolerant, Thread);
        UmCacheReleaseBlock(block);
        if (!NT_SUCCESS(status)) return status;
    }
}

NTSTATUS UmCacheTrimKernelMemory(BOOLEAN UseAge, BOOLEAN Tolerant, PETHREAD Thread) {
    if (CacheGlobal.BytesInUse == 0) return STATUS_SUCCESS;
    BOOLEAN counted = PsGetCurrentThread() != CacheGlobal.Flusher;
    if (counted) UmCacheCountActivity(TRUE);
    NTSTATUS status = FreeWhile(UseAge, Tolerant, Thread);
    if (counted) UmCacheCountActivity(FALSE);
    return status;
}

VOID UmCacheCountActivity(BOOLEAN Begin) {
    if (Begin) {
        InterlockedIncrement(&CacheGlobal.ActivityCount);
        return;
    }
    InterlockedDecrement(&CacheGlobal.ActivityCount);
    KeSetEvent(&CacheGlobal.WakeEvent, IO_NO_INCREMENT, FALSE);
}
