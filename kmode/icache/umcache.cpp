// The user caches: a volume attached to the buffers of the process that asked, the record
// made from that process's descriptor (its events referenced by handle as user mode would,
// its control page probed, locked and mapped), shared by every volume the process attaches,
// released with the last of them, and the process's end, which takes the control page and
// the locked pages away at once.
#include "umcache.h"

namespace {

volatile LONG NotifyRegistered;

// With the global mutex held: the record of a process that is still usable, referenced.
PUSER_CACHE FindLiveCacheOf(PEPROCESS Process) {
    for (PLIST_ENTRY entry = CacheGlobal.UserCaches.Flink; entry != &CacheGlobal.UserCaches; entry = entry->Flink) {
        PUSER_CACHE cache = CONTAINING_RECORD(entry, USER_CACHE, Links);
        if (cache->Owner != Process || cache->Dead) continue;
        cache->ReferenceCount++;
        return cache;
    }
    return NULL;
}

PUSER_CACHE ReferenceLiveCacheOf(PEPROCESS Process) {
    BOOLEAN acquired = CacheAcquireGlobal();
    PUSER_CACHE found = FindLiveCacheOf(Process);
    CacheReleaseGlobal(acquired);
    return found;
}

VOID UnlockControlPage(PUSER_CACHE Cache) {
    if (Cache->ControlMdl == NULL) return;
    MmUnlockPages(Cache->ControlMdl);
    IoFreeMdl(Cache->ControlMdl);
    Cache->ControlMdl = NULL;
    Cache->ControlPage = NULL;
}

// Everything a record holds goes: what a failed creation did and what the last release leaves.
VOID DestroyCache(PUSER_CACHE Cache) {
    UnlockControlPage(Cache);
    if (Cache->RequestEvent) ObDereferenceObject(Cache->RequestEvent);
    if (Cache->CompletionEvent) ObDereferenceObject(Cache->CompletionEvent);
    if (Cache->Owner) ObDereferenceObject(Cache->Owner);
    if (Cache->Lock) ExFreePoolWithTag(Cache->Lock, CACHE_POOL_TAG);
    RtlZeroMemory(Cache, sizeof(USER_CACHE));
    ExFreePoolWithTag(Cache, CACHE_POOL_TAG);
}

NTSTATUS ReferenceEvent(ULONGLONG Handle, ACCESS_MASK Access, PKEVENT* Event) {
    return ObReferenceObjectByHandle((HANDLE)(ULONG_PTR)Handle, Access, ExEventObjectType, UserMode, (PVOID*)Event,
                                     NULL);
}

// The one committed page the serving process answers in, locked for writing and mapped.
NTSTATUS LockControlPage(PUSER_CACHE Cache, ULONGLONG Address) {
    if (Address == 0 || (Address & (PAGE_SIZE - 1)) != 0) return STATUS_INVALID_PARAMETER;
    PMDL mdl = IoAllocateMdl((PVOID)(ULONG_PTR)Address, PAGE_SIZE, FALSE, FALSE, NULL);
    if (mdl == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = ExGuarded([&] { MmProbeAndLockPages(mdl, UserMode, IoWriteAccess); });
    if (!NT_SUCCESS(status)) {
        IoFreeMdl(mdl);
        return status;
    }
    Cache->ControlMdl = mdl;
    Cache->ControlPage = (UserCacheControlPage*)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    return Cache->ControlPage != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

VOID ProcessNotify(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create);

// Once for the driver's life, at the first user cache.
NTSTATUS RegisterProcessNotify() {
    if (InterlockedExchange(&NotifyRegistered, 1) != 0) return STATUS_SUCCESS;
    NTSTATUS status = PsSetCreateProcessNotifyRoutine(ProcessNotify, FALSE);
    if (!NT_SUCCESS(status)) InterlockedExchange(&NotifyRegistered, 0);
    return status;
}

// The record for the current process from its copy of the descriptor.
NTSTATUS CreateCache(const UserCacheDescriptor& Descriptor, PUSER_CACHE* Created) {
    PUSER_CACHE cache = (PUSER_CACHE)ExAllocatePoolWithTag(PagedPool, sizeof(USER_CACHE), CACHE_POOL_TAG);
    if (cache == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(cache, sizeof(USER_CACHE));
    cache->NodeTypeCode = VEXO_NTC_USER_CACHE;
    cache->NodeByteSize = sizeof(USER_CACHE);
    cache->Owner = PsGetCurrentProcess();
    ObReferenceObject(cache->Owner);
    cache->OwnerId = PsGetCurrentProcessId();
    InitializeListHead(&cache->EntryList);
    InitializeListHead(&cache->Links);
    cache->RegionSize = Descriptor.RegionSize;
    KeInitializeEvent(&cache->OwnerEnded, NotificationEvent, FALSE);
    cache->Lock = (PCACHE_LOCK)ExAllocatePoolWithTag(CacheGlobal.NonPagedPoolType, sizeof(CACHE_LOCK), CACHE_POOL_TAG);
    NTSTATUS status = cache->Lock != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        ExInitializeFastMutex(&cache->Lock->Mutex);
        cache->Lock->Owner = NULL;
        status = ReferenceEvent(Descriptor.RequestEvent, EVENT_MODIFY_STATE, &cache->RequestEvent);
    }
    if (NT_SUCCESS(status))
        status = ReferenceEvent(Descriptor.CompletionEvent, EVENT_MODIFY_STATE | SYNCHRONIZE, &cache->CompletionEvent);
    if (NT_SUCCESS(status)) status = LockControlPage(cache, Descriptor.ControlPage);
    if (NT_SUCCESS(status)) status = RegisterProcessNotify();
    if (!NT_SUCCESS(status)) {
        DestroyCache(cache);
        return status;
    }
    *Created = cache;
    return STATUS_SUCCESS;
}

// Another thread of the process may have made one meanwhile: the first made is kept.
PUSER_CACHE Publish(PUSER_CACHE Created) {
    BOOLEAN acquired = CacheAcquireGlobal();
    PUSER_CACHE existing = FindLiveCacheOf(Created->Owner);
    if (existing == NULL) {
        Created->ReferenceCount = 1;
        InsertTailList(&CacheGlobal.UserCaches, &Created->Links);
    }
    CacheReleaseGlobal(acquired);
    if (existing == NULL) return Created;
    DestroyCache(Created);
    return existing;
}

// A user cache of the ending process that still has its control page, referenced.
PUSER_CACHE FindEndingCache(HANDLE ProcessId) {
    BOOLEAN acquired = CacheAcquireGlobal();
    PUSER_CACHE found = NULL;
    for (PLIST_ENTRY entry = CacheGlobal.UserCaches.Flink; entry != &CacheGlobal.UserCaches; entry = entry->Flink) {
        PUSER_CACHE cache = CONTAINING_RECORD(entry, USER_CACHE, Links);
        if (cache->OwnerId != ProcessId || cache->ControlMdl == NULL) continue;
        cache->ReferenceCount++;
        found = cache;
        break;
    }
    CacheReleaseGlobal(acquired);
    return found;
}

// The blocks of the cache whose pages are locked lose their locks; their memory went with
// the process, so the cache is dead too: no copy reaches it again.
VOID UnlockAllPages(PUSER_CACHE Cache) {
    for (;;) {
        PCACHE_BLOCK locked = NULL;
        BOOLEAN acquired = CacheAcquireGlobal();
        for (PLIST_ENTRY entry = CacheGlobal.LockedList.Flink; entry != &CacheGlobal.LockedList; entry = entry->Flink) {
            PCACHE_BLOCK block = CONTAINING_RECORD(entry, CACHE_BLOCK, LockedLinks);
            if (block->UserCache == Cache) {
                locked = block;
                break;
            }
        }
        CacheReleaseGlobal(acquired);
        if (locked == NULL) return;
        UmUserCacheUnlockPages(Cache, locked);
    }
}

VOID ProcessNotify(HANDLE, HANDLE ProcessId, BOOLEAN Create) {
    if (Create) return;
    for (PUSER_CACHE cache; (cache = FindEndingCache(ProcessId)) != NULL;) {
        KeSetEvent(&cache->OwnerEnded, IO_NO_INCREMENT, FALSE);
        BOOLEAN acquired = CacheAcquireLock(cache->Lock);
        cache->Dead = TRUE;
        UnlockControlPage(cache);
        UnlockAllPages(cache);
        CacheReleaseLock(cache->Lock, acquired);
        UmUserCacheRelease(cache);
    }
}

}  // namespace

NTSTATUS CacheAttachUserCache(PVOLUME_CACHE VolumeCache, PVOID Descriptor) {
    if (VolumeCache->UserBufferMode) return STATUS_SUCCESS;
    UserCacheDescriptor descriptor;
    NTSTATUS status = ExGuarded([&] {
        ProbeForRead(Descriptor, sizeof(descriptor), sizeof(ULONG));
        RtlCopyMemory(&descriptor, Descriptor, sizeof(descriptor));
    });
    if (!NT_SUCCESS(status)) return status;
    if (VolumeCache->UserCache != NULL) {
        VolumeCache->UserBufferMode = TRUE;
        return STATUS_SUCCESS;
    }
    PUSER_CACHE cache = ReferenceLiveCacheOf(PsGetCurrentProcess());
    if (cache == NULL) {
        PUSER_CACHE created;
        status = CreateCache(descriptor, &created);
        if (!NT_SUCCESS(status)) return status;
        cache = Publish(created);
    }
    BOOLEAN acquired = CacheAcquireGlobal();
    VolumeCache->UserCache = cache;
    CacheReleaseGlobal(acquired);
    VolumeCache->UserBufferMode = TRUE;
    return STATUS_SUCCESS;
}

// Off first, so no new block is taken from the buffers while the volume's blocks go back.
VOID CacheFlushAndDetachUserCache(PVOLUME_CACHE VolumeCache, BOOLEAN Detach) {
    VolumeCache->UserBufferMode = FALSE;
    UmCacheFlushVolume(VolumeCache, TRUE, TRUE, PsGetCurrentThread());
    if (!Detach) return;
    BOOLEAN acquired = CacheAcquireGlobal();
    PUSER_CACHE cache = VolumeCache->UserCache;
    VolumeCache->UserCache = NULL;
    CacheReleaseGlobal(acquired);
    if (cache != NULL) UmUserCacheRelease(cache);
}

PUSER_CACHE UmUserCacheReferenceOf(PVOLUME_CACHE VolumeCache) {
    BOOLEAN acquired = CacheAcquireGlobal();
    PUSER_CACHE cache = VolumeCache->UserCache;
    if (cache != NULL) cache->ReferenceCount++;
    CacheReleaseGlobal(acquired);
    return cache;
}

VOID UmUserCacheReference(PUSER_CACHE UserCache) {
    BOOLEAN acquired = CacheAcquireGlobal();
    UserCache->ReferenceCount++;
    CacheReleaseGlobal(acquired);
}

VOID UmUserCacheRelease(PUSER_CACHE UserCache) {
    BOOLEAN acquired = CacheAcquireGlobal();
    BOOLEAN last = --UserCache->ReferenceCount == 0;
    if (last) RemoveEntryList(&UserCache->Links);
    CacheReleaseGlobal(acquired);
    if (last) DestroyCache(UserCache);
}

PUSER_CACHE UmUserCacheNextOf(PUSER_CACHE Previous) {
    BOOLEAN acquired = CacheAcquireGlobal();
    PLIST_ENTRY entry = Previous != NULL ? Previous->Links.Flink : CacheGlobal.UserCaches.Flink;
    PUSER_CACHE next = NULL;
    if (entry != &CacheGlobal.UserCaches) {
        next = CONTAINING_RECORD(entry, USER_CACHE, Links);
        next->ReferenceCount++;
    }
    CacheReleaseGlobal(acquired);
    return next;
}

VOID UmUserCacheStop() {
    if (InterlockedExchange(&NotifyRegistered, 0) != 0) PsSetCreateProcessNotifyRoutine(ProcessNotify, TRUE);
}
