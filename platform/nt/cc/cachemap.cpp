// Cache maps: the shared map a stream gets with its data section from its first cached file
// object, a private map per file object, the sizes the cache keeps, and the end of both
// maps. The last private map takes the shared map with it at once when nothing is dirty,
// else the lazy writer ends it once it has written the data; either way its waiters hear.
#include "ccp.h"

#include <algorithm>
#include <new>
#include <utility>

// Ties file objects to the cached state of their stream and takes that state down again.
// CcInitializeCacheMap finds or creates the shared map and hangs a private map on it;
// CcUninitializeCacheMap removes the private map and tries to end the shared one. Being linked is
// worth one reference, and a thread at work holds another, so a map can be unlinked while still in
// use. CcpLock guards links, counts and waiters, while the section's Lock guards sizes and pages;
// where both are held, CcpLock is taken first.
std::mutex CcpLock;
std::vector<CCP_SHARED_MAP*> CcpSharedMaps;

namespace {

constexpr ULONG CcpSharedMapTag = TORV_POOL_TAG('C', 'c', 'S', 'c');
constexpr ULONG CcpPrivateMapTag = TORV_POOL_TAG('C', 'c', 'P', 'c');

// Returns NULL for a stream without a map; the type code catches a pointer that something else
// stored there.
CCP_SHARED_MAP* CcpSharedMapOf(PSECTION_OBJECT_POINTERS SectionObjectPointer) {
    auto* map = (CCP_SHARED_MAP*)SectionObjectPointer->SharedCacheMap;
    if (map && map->NodeTypeCode != CC_NTC_SHARED_MAP)
        PlatVerifierFail("section object pointers %p hold no shared cache map", SectionObjectPointer);
    return map;
}

// Keeps ValidDataTold <= ValidDataLength <= FileSize. With a file size of 0x3000, a valid length
// of 0x5000 becomes 0x3000, and a told length of 0x4000 drops to 0x3000 as well.
VOID CcpSetSizes(CCP_SHARED_MAP* SharedMap, const CC_FILE_SIZES& Sizes) {
    SharedMap->AllocationSize = Sizes.AllocationSize;
    SharedMap->FileSize = Sizes.FileSize;
    SharedMap->ValidDataLength.QuadPart = std::min(Sizes.ValidDataLength.QuadPart, Sizes.FileSize.QuadPart);
    SharedMap->ValidDataTold.QuadPart = std::min(SharedMap->ValidDataTold.QuadPart, SharedMap->ValidDataLength.QuadPart);
}

// A new shared map over the stream's data section (CcpLock held); NULL without memory.
CCP_SHARED_MAP* CcpCreateSharedMap(PFILE_OBJECT FileObject, const CC_FILE_SIZES& Sizes,
                                   PCACHE_MANAGER_CALLBACKS Callbacks, PVOID LazyWriteContext) {
    PVOID memory = ExpAllocatePool(NonPagedPoolNx, sizeof(CCP_SHARED_MAP), CcpSharedMapTag);
    if (!memory) return NULL;
    MM_DATA_SECTION* section = MmpReferenceDataSection(FileObject);
    if (!section) {
        ExFreePoolWithTag(memory, CcpSharedMapTag);
        return NULL;
    }
    auto* map = new (memory) CCP_SHARED_MAP();
    map->NodeTypeCode = CC_NTC_SHARED_MAP;
    map->NodeByteSize = sizeof(CCP_SHARED_MAP);
    // Set ahead of CcpSetSizes, which can lower this value but not raise it; left at zero it would
    // stay zero.
    map->ValidDataTold = Sizes.ValidDataLength;
    {
        std::lock_guard<std::mutex> pages(section->Lock);
        CcpSetSizes(map, Sizes);
    }
    map->Callbacks = *Callbacks;
    map->LazyWriteContext = LazyWriteContext;
    map->Section = section;
    map->SectionObjectPointer = FileObject->SectionObjectPointer;
    // This reference belongs to the link, not to the caller; whoever unlinks the map must drop it.
    map->References = 1;
    map->Linked = TRUE;
    CcpSharedMaps.push_back(map);
    FileObject->SectionObjectPointer->SharedCacheMap = map;
    return map;
}

// SharedMap may be NULL here and is filled in once CcInitializeCacheMap has one. The -1 keeps a
// first read at offset 0 from matching as a continuation in CcCopyRead.
CCP_PRIVATE_MAP* CcpCreatePrivateMap(PFILE_OBJECT FileObject, CCP_SHARED_MAP* SharedMap) {
    auto* map = (CCP_PRIVATE_MAP*)ExpAllocatePool(NonPagedPoolNx, sizeof(CCP_PRIVATE_MAP), CcpPrivateMapTag);
    if (!map) return NULL;
    *map = {CC_NTC_PRIVATE_MAP, sizeof(CCP_PRIVATE_MAP), SharedMap, FileObject, -1, FALSE};
    return map;
}

// Takes the file object's private map out (CcpLock held).
VOID CcpRemovePrivateMap(CCP_PRIVATE_MAP* PrivateMap) {
    CCP_SHARED_MAP* shared = PrivateMap->SharedMap;
    std::erase(shared->PrivateMaps, PrivateMap);
    shared->OpenCount--;
    PrivateMap->FileObject->PrivateCacheMap = NULL;
    ExFreePoolWithTag(PrivateMap, CcpPrivateMapTag);
}

VOID CcpSignalWaiters(PCACHE_UNINITIALIZE_EVENT Waiters) {
    while (Waiters) {
        // Next is read before the event is set, because a woken waiter may release the block that
        // holds it.
        PCACHE_UNINITIALIZE_EVENT next = Waiters->Next;
        KeSetEvent(&Waiters->Event, IO_NO_INCREMENT, FALSE);
        Waiters = next;
    }
}

// A page being written counts as unclean even if its dirty flag is already off, so the map
// outlives the write.
BOOLEAN CcpIsClean(CCP_SHARED_MAP* SharedMap) {
    std::lock_guard<std::mutex> pages(SharedMap->Section->Lock);
    BOOLEAN clean = TRUE;
    MmpForEachPage(SharedMap->Section, 0, ~0ULL, [&](ULONGLONG, MM_PAGE* Page, PUCHAR) {
        if (Page->Flags & (MM_PAGE_DIRTY | MM_PAGE_WRITING)) clean = FALSE;
    });
    return clean;
}

}  // namespace

CCP_SHARED_MAP* CcpReferenceSharedMap(PSECTION_OBJECT_POINTERS SectionObjectPointer) {
    if (!SectionObjectPointer) return NULL;
    // Lookup and reference share one hold of CcpLock, so the map cannot be freed between them.
    std::lock_guard<std::mutex> guard(CcpLock);
    CCP_SHARED_MAP* map = CcpSharedMapOf(SectionObjectPointer);
    if (map) map->References++;
    return map;
}

VOID CcpReferenceSharedMapLocked(CCP_SHARED_MAP* SharedMap) { SharedMap->References++; }

// The thread that takes the count to zero frees the map after leaving CcpLock. The section pointer
// is copied out first because it is still needed once the map is gone.
VOID CcpDereferenceSharedMap(CCP_SHARED_MAP* SharedMap) {
    {
        std::lock_guard<std::mutex> guard(CcpLock);
        if (--SharedMap->References) return;
    }
    MM_DATA_SECTION* section = SharedMap->Section;
    SharedMap->~CCP_SHARED_MAP();
    ExFreePoolWithTag(SharedMap, CcpSharedMapTag);
    MmpUncacheDataSection(section);
}

CCP_PRIVATE_MAP* CcpPrivateMap(PFILE_OBJECT FileObject, PCSTR Routine) {
    auto* map = (CCP_PRIVATE_MAP*)FileObject->PrivateCacheMap;
    if (!map || map->NodeTypeCode != CC_NTC_PRIVATE_MAP)
        PlatVerifierFail("%s: file object %p is not cached", Routine, FileObject);
    return map;
}

// Repeated calls do nothing, so the link ends once. The link's reference is left for the caller to
// drop after releasing CcpLock, since CcpDereferenceSharedMap takes that lock itself.
VOID CcpUnlinkSharedMap(CCP_SHARED_MAP* SharedMap) {
    if (!SharedMap->Linked) return;
    SharedMap->Linked = FALSE;
    std::erase(CcpSharedMaps, SharedMap);
    SharedMap->SectionObjectPointer->SharedCacheMap = NULL;
    CcpSignalWaiters(std::exchange(SharedMap->Waiters, nullptr));
}

// Cleanliness is judged under CcpLock: a writer needs a private map, so none can dirty a
// page of an orphaned map meanwhile.
VOID CcpDeleteIfOrphanedAndClean(CCP_SHARED_MAP* SharedMap) {
    {
        std::lock_guard<std::mutex> guard(CcpLock);
        // Linked is tested again under the lock: another thread may have unlinked the map and
        // dropped the link's reference already. The caller needs a reference of its own to get
        // here.
        if (!SharedMap->Linked || SharedMap->OpenCount || !CcpIsClean(SharedMap)) return;
        CcpUnlinkSharedMap(SharedMap);
    }
    CcpDereferenceSharedMap(SharedMap);
}

VOID CcpUninitializeAllMaps(PSECTION_OBJECT_POINTERS SectionObjectPointer) {
    CCP_SHARED_MAP* shared = CcpReferenceSharedMap(SectionObjectPointer);
    if (!shared) return;
    BOOLEAN unlinked = FALSE;
    {
        std::lock_guard<std::mutex> guard(CcpLock);
        while (!shared->PrivateMaps.empty()) CcpRemovePrivateMap(shared->PrivateMaps.front());
        // Read before the unlink clears it. If this call did the unlinking, two references go
        // below: the link's and the one taken above.
        unlinked = shared->Linked;
        CcpUnlinkSharedMap(shared);
    }
    if (unlinked) CcpDereferenceSharedMap(shared);
    CcpDereferenceSharedMap(shared);
}

VOID CcpDropPagesFrom(CCP_SHARED_MAP* SharedMap, std::unique_lock<std::mutex>& Guard, LONGLONG Size) {
    MM_DATA_SECTION* section = SharedMap->Section;
    // For Size 0x2800 with 4 KB pages, first is 3, the wait starts at page 2, and page 2 is zeroed
    // from byte 0x800. For Size 0x3000 the tail is 0 and nothing is zeroed.
    ULONGLONG first = ROUND_TO_PAGES((ULONGLONG)Size) / PAGE_SIZE;
    MmpWaitForPageIo(section, Guard, CcpPageOf((ULONGLONG)Size), ~0ULL);
    // Numbers are gathered first so that the pages are not dropped during the walk over them;
    // locked pages stay.
    std::vector<ULONGLONG> dropped;
    MmpForEachPage(section, first, ~0ULL, [&](ULONGLONG Number, MM_PAGE* Page, PUCHAR) {
        if (!Page->Locks) dropped.push_back(Number);
    });
    for (ULONGLONG number : dropped) MmpDropPage(section, number);
    ULONG tail = BYTE_OFFSET(Size);
    PUCHAR memory;
    MM_PAGE* page = tail ? MmpLookupPage(section, CcpPageOf((ULONGLONG)Size), &memory) : NULL;
    if (page && (page->Flags & MM_PAGE_VALID)) RtlZeroMemory(memory + tail, PAGE_SIZE - tail);
}

VOID CcInitializeCacheMap(PFILE_OBJECT FileObject, PCC_FILE_SIZES FileSizes, BOOLEAN PinAccess,
                          PCACHE_MANAGER_CALLBACKS Callbacks, PVOID LazyWriteContext) {
    NTSTATUS status = PlatFaultCheck("CcInitializeCacheMap");
    if (!NT_SUCCESS(status)) ExRaiseStatus(status);
    // Allocated before CcpLock is taken, and freed at the end if the file object is already cached
    // or no shared map can be made.
    CCP_PRIVATE_MAP* privateMap = CcpCreatePrivateMap(FileObject, NULL);
    if (!privateMap) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    {
        std::lock_guard<std::mutex> guard(CcpLock);
        CCP_SHARED_MAP* shared = NULL;
        if (!FileObject->PrivateCacheMap) {
            shared = CcpSharedMapOf(FileObject->SectionObjectPointer);
            // Sizes and callbacks count for a new shared map alone; a later file object joins the
            // existing map as it stands.
            if (!shared) shared = CcpCreateSharedMap(FileObject, *FileSizes, Callbacks, LazyWriteContext);
        }
        if (shared) {
            privateMap->SharedMap = shared;
            shared->PrivateMaps.push_back(privateMap);
            shared->OpenCount++;
            FileObject->PrivateCacheMap = privateMap;
            return;
        }
        status = FileObject->PrivateCacheMap ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    ExFreePoolWithTag(privateMap, CcpPrivateMapTag);
    if (!NT_SUCCESS(status)) ExRaiseStatus(status);
}

BOOLEAN CcUninitializeCacheMap(PFILE_OBJECT FileObject, PLARGE_INTEGER TruncateSize,
                               PCACHE_UNINITIALIZE_EVENT UninitializeCompleteEvent) {
    CCP_SHARED_MAP* shared = CcpReferenceSharedMap(FileObject->SectionObjectPointer);
    if (!shared) {
        if (UninitializeCompleteEvent) KeSetEvent(&UninitializeCompleteEvent->Event, IO_NO_INCREMENT, FALSE);
        return TRUE;
    }
    // Truncation precedes the cleanliness test, so dirty pages dropped here no longer hold the map
    // back.
    if (TruncateSize) {
        std::unique_lock<std::mutex> pages(shared->Section->Lock);
        if (TruncateSize->QuadPart < shared->FileSize.QuadPart) {
            CC_FILE_SIZES sizes = {shared->AllocationSize, *TruncateSize, shared->ValidDataLength};
            CcpSetSizes(shared, sizes);
        }
        CcpDropPagesFrom(shared, pages, TruncateSize->QuadPart);
    }
    {
        std::lock_guard<std::mutex> guard(CcpLock);
        auto* privateMap = (CCP_PRIVATE_MAP*)FileObject->PrivateCacheMap;
        if (privateMap && privateMap->SharedMap == shared) CcpRemovePrivateMap(privateMap);
        // Queued before the deletion attempt, so that an unlink made there signals this event too.
        if (UninitializeCompleteEvent) {
            UninitializeCompleteEvent->Next = shared->Waiters;
            shared->Waiters = UninitializeCompleteEvent;
        }
    }
    if (TruncateSize) CcpWakeDeferredWrites();
    CcpDeleteIfOrphanedAndClean(shared);
    BOOLEAN gone;
    {
        std::lock_guard<std::mutex> guard(CcpLock);
        // The reference taken at the start keeps the map readable here. FALSE means it is still
        // linked, for instance because of other private maps or dirty pages.
        gone = !shared->Linked;
    }
    CcpDereferenceSharedMap(shared);
    return gone;
}

// Raises as Windows does when the section cannot take the new size.
VOID CcSetFileSizes(PFILE_OBJECT FileObject, PCC_FILE_SIZES FileSizes) {
    NTSTATUS status = PlatFaultCheck("CcSetFileSizes");
    if (!NT_SUCCESS(status)) ExRaiseStatus(status);
    CCP_SHARED_MAP* shared = CcpReferenceSharedMap(FileObject->SectionObjectPointer);
    if (!shared) return;
    BOOLEAN shrunk;
    {
        std::unique_lock<std::mutex> pages(shared->Section->Lock);
        // Compared before CcpSetSizes overwrites the old size.
        shrunk = FileSizes->FileSize.QuadPart < shared->FileSize.QuadPart;
        CC_FILE_SIZES sizes = *FileSizes;
        // Valid data that cached writes made stays valid within the new size.
        sizes.ValidDataLength.QuadPart = std::max(sizes.ValidDataLength.QuadPart, shared->ValidDataLength.QuadPart);
        // A valid length above the new file size is cut here: a kept 0x5000 with a new size of
        // 0x3000 ends as 0x3000.
        CcpSetSizes(shared, sizes);
        if (shrunk) CcpDropPagesFrom(shared, pages, FileSizes->FileSize.QuadPart);
    }
    if (shrunk) CcpWakeDeferredWrites();
    CcpDereferenceSharedMap(shared);
}
