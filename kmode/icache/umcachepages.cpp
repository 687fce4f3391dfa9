// The pages of user-buffer blocks: locked in the owner's space for as long as the lock limit
// allows, and the copies, zeroing and transfers of a block's data, which reach the owner's
// memory only through locked, mapped pages. A block's own lock is kept between copies (under
// the user cache's lock); a transfer to or from the serving process, made with no cache lock
// held, locks a range of its own for its length, so nothing unlocks its pages under it.
#include "umcache.h"

namespace {

// Locks [Address, Address + Length) of the owner's memory for writing; NULL with the status.
PMDL LockOwnerRange(PUSER_CACHE Cache, PVOID Address, ULONG Length, NTSTATUS* Status) {
    PMDL mdl = IoAllocateMdl(Address, Length, FALSE, FALSE, NULL);
    if (mdl == NULL) {
        *Status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    KAPC_STATE apc;
    BOOLEAN attached = UmUserCacheAttachOwner(Cache, &apc);
    *Status = ExGuarded([&] { MmProbeAndLockPages(mdl, UserMode, IoWriteAccess); });
    if (attached) KeUnstackDetachProcess(&apc);
    if (NT_SUCCESS(*Status)) return mdl;
    IoFreeMdl(mdl);
    return NULL;
}

VOID UnlockRange(PMDL Mdl) {
    MmUnlockPages(Mdl);
    IoFreeMdl(Mdl);
}

// The block's data in system space, its pages locked first (the user cache's lock held).
NTSTATUS MapBlock(PUSER_CACHE Cache, PCACHE_BLOCK Block, PUCHAR* Data) {
    if (Cache->Dead) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = STATUS_SUCCESS;
    if (!CacheBlockHas(Block, CACHE_BLOCK_USER_PAGES_LOCKED)) status = UmUserCacheLockPages(Cache, Block);
    if (!NT_SUCCESS(status)) return status;
    *Data = (PUCHAR)MmGetSystemAddressForMdlSafe(Block->LockedMdl, NormalPagePriority);
    return *Data != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

}  // namespace

BOOLEAN UmUserCacheAttachOwner(PUSER_CACHE UserCache, PKAPC_STATE ApcState) {
    if (PsGetCurrentProcess() == UserCache->Owner) return FALSE;
    KeStackAttachProcess((PRKPROCESS)UserCache->Owner, ApcState);
    return TRUE;
}

NTSTATUS UmUserCacheLockPages(PUSER_CACHE UserCache, PCACHE_BLOCK Block) {
    BOOLEAN acquired = CacheAcquireLock(UserCache->Lock);
    if (CacheGlobal.LockedBytes > CacheGlobal.LockLimit) UmCacheArmTimer(USER_CACHE_UNLOCK_DELAY);
    NTSTATUS status;
    PMDL mdl = LockOwnerRange(UserCache, Block->Data, CACHE_BLOCK_SIZE, &status);
    if (mdl != NULL) {
        BOOLEAN global = CacheAcquireGlobal();
        Block->LockedMdl = mdl;
        InterlockedOr(&Block->Flags, CACHE_BLOCK_USER_PAGES_LOCKED);
        InsertHeadList(&CacheGlobal.LockedList, &Block->LockedLinks);
        CacheGlobal.LockedBytes += CACHE_BLOCK_SIZE;
        CacheReleaseGlobal(global);
    }
    CacheReleaseLock(UserCache->Lock, acquired);
    return status;
}

VOID UmUserCacheUnlockPages(PUSER_CACHE UserCache, PCACHE_BLOCK Block) {
    BOOLEAN acquired = CacheAcquireLock(UserCache->Lock);
    PMDL mdl = NULL;
    if (CacheBlockHas(Block, CACHE_BLOCK_USER_PAGES_LOCKED)) {
        BOOLEAN global = CacheAcquireGlobal();
        RemoveEntryList(&Block->LockedLinks);
        CacheGlobal.LockedBytes -= CACHE_BLOCK_SIZE;
        InterlockedAnd(&Block->Flags, ~CACHE_BLOCK_USER_PAGES_LOCKED);
        mdl = Block->LockedMdl;
        Block->LockedMdl = NULL;
        CacheReleaseGlobal(global);
    }
    if (mdl != NULL) UnlockRange(mdl);
    CacheReleaseLock(UserCache->Lock, acquired);
}

// The least recently locked block goes first. Its user cache's lock comes before the global
// mutex, so the block and its cache are referenced while the mutex is let go.
VOID UmUserCacheUnlockOverLimit() {
    for (;;) {
        BOOLEAN global = CacheAcquireGlobal();
        PCACHE_BLOCK block = NULL;
        if (CacheGlobal.LockedBytes > CacheGlobal.LockLimit && !IsListEmpty(&CacheGlobal.LockedList)) {
            block = CONTAINING_RECORD(CacheGlobal.LockedList.Blink, CACHE_BLOCK, LockedLinks);
            InterlockedIncrement(&block->ReferenceCount);
            block->UserCache->ReferenceCount++;
        }
        CacheReleaseGlobal(global);
        if (block == NULL) return;
        PUSER_CACHE cache = block->UserCache;
        UmUserCacheUnlockPages(cache, block);
        UmCacheReleaseBlock(block);
        UmUserCacheRelease(cache);
    }
}

NTSTATUS UmUserCacheCopy(PUSER_CACHE UserCache, PCACHE_BLOCK Block, ULONG Offset, ULONG Length, PVOID Buffer,
                         BOOLEAN IntoBlock) {
    if (UserCache->Dead) return STATUS_INVALID_DEVICE_STATE;
    BOOLEAN acquired = CacheAcquireLock(UserCache->Lock);
    PUCHAR data;
    NTSTATUS status = MapBlock(UserCache, Block, &data);
    if (NT_SUCCESS(status)) {
        status = ExGuarded([&] {
            if (IntoBlock) RtlCopyMemory(data + Offset, Buffer, Length);
            else RtlCopyMemory(Buffer, data + Offset, Length);
        });
    }
    CacheReleaseLock(UserCache->Lock, acquired);
    return status;
}

NTSTATUS UmUserCacheZero(PUSER_CACHE UserCache, PCACHE_BLOCK Block, ULONG Offset, ULONG Length) {
    if (UserCache->Dead) return STATUS_INVALID_DEVICE_STATE;
    BOOLEAN acquired = CacheAcquireLock(UserCache->Lock);
    PUCHAR data;
    NTSTATUS status = MapBlock(UserCache, Block, &data);
    if (NT_SUCCESS(status)) RtlZeroMemory(data + Offset, Length);
    CacheReleaseLock(UserCache->Lock, acquired);
    return status;
}

NTSTATUS CacheCopyBlock(PCACHE_BLOCK Block, ULONG Offset, ULONG Length, PVOID Buffer, BOOLEAN IntoBlock) {
    if (Block->UserCache != NULL) return UmUserCacheCopy(Block->UserCache, Block, Offset, Length, Buffer, IntoBlock);
    if (IntoBlock) RtlCopyMemory((PUCHAR)Block->Data + Offset, Buffer, Length);
    else RtlCopyMemory(Buffer, (PUCHAR)Block->Data + Offset, Length);
    return STATUS_SUCCESS;
}

NTSTATUS CacheZeroBlock(PCACHE_BLOCK Block, ULONG From) {
    if (From >= CACHE_BLOCK_SIZE) return STATUS_SUCCESS;
    if (Block->UserCache != NULL) return UmUserCacheZero(Block->UserCache, Block, From, CACHE_BLOCK_SIZE - From);
    RtlZeroMemory((PUCHAR)Block->Data + From, CACHE_BLOCK_SIZE - From);
    return STATUS_SUCCESS;
}

NTSTATUS CacheTransferBlockData(PCACHE_TRANSFER_ROUTINE Routine, PCACHE_BLOCK First, ULONG From, PVOID Handle,
                                PLARGE_INTEGER Offset, ULONG Length, BOOLEAN Wait, PETHREAD Thread) {
    PFILE_CACHE file = First->FileCache;
    PUSER_CACHE cache = First->UserCache;
    if (cache == NULL) return Routine(file, Handle, (PUCHAR)First->Data + From, Offset, Length, Wait, Thread);
    // A dead cache's pages still hold the data a write-back takes; an ended owner's are gone.
    if (KeReadStateEvent(&cache->OwnerEnded)) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status;
    PMDL mdl = LockOwnerRange(cache, (PUCHAR)First->Data + From, Length, &status);
    if (mdl == NULL) return status;
    PVOID data = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    status = data != NULL ? Routine(file, Handle, data, Offset, Length, Wait, Thread) : STATUS_INSUFFICIENT_RESOURCES;
    UnlockRange(mdl);
    return status;
}
