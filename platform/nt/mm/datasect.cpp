// File data sections: the pages of a stream's data, made by the first cache map of the
// stream and kept after the last one until every page is purged, the section is force-closed
// or the trimmer takes it. A section holds a reference on the file object that made it; the
// reference goes on the trimmer's thread (and with it the file object's IRP_MJ_CLOSE when it
// was the last), never on the thread of a file system that purges with its locks held.
#include "mmp.h"

#include "../ps/psp.h"

#include <algorithm>
#include <new>
#include <vector>

// Guards the section list, the streams' section pointers, each section's CacheMaps, Users,
// UserWritableViews and LastUse, and the pending dereferences. Where both locks are needed it is
// taken before a section's own Lock, so code holding Section->Lock must not call a function here
// that takes this one.
std::mutex MmpSectionsLock;
std::vector<MM_DATA_SECTION*> MmpSections;
std::atomic<LONG> MmpDirtyPages;

namespace {

constexpr ULONG MmpSectionTag = TORV_POOL_TAG('M', 'm', 'S', 't');
constexpr ULONG MmpChunkTag = TORV_POOL_TAG('M', 'm', 'P', 'g');
constexpr ULONG MmpImageTag = TORV_POOL_TAG('M', 'm', 'I', 'm');
constexpr ULONG MmpDefaultPageLimit = 16384;  // 64 MiB of clean cached pages
constexpr ULONG MmpDefaultAgeMilliseconds = 60000;

// Slots in use over all sections: up when MmpCreatePage first fills a slot, down when MmpDropPage
// or the section's deletion empties it.
std::atomic<LONG> MmpCachedPages;
ULONG MmpPageLimit = MmpDefaultPageLimit;
ULONG MmpAgeMilliseconds = MmpDefaultAgeMilliseconds;

// The trimmer thread and the file objects whose references it gives up.
KEVENT MmpTrimmerWake;
PETHREAD MmpTrimmer;
// Set under MmpSectionsLock, so a reference is either queued before the stop, and then collected,
// or given up by the thread that deletes the section.
BOOLEAN MmpTrimmerStopping;
std::vector<PFILE_OBJECT> MmpPendingDereferences;  // MmpSectionsLock

// Holds no image data, just the count of mapped views. It stays on the stream at zero views until
// MmFlushImageSection or MmForceSectionClosed frees it.
struct MMP_IMAGE_SECTION {
    LONG Views;
};

// A slot with no flag and no lock is free. MmpCreatePage must therefore be given a flag for a new
// page, or the slot would be counted and still read as free.
BOOLEAN MmpPageInUse(const MM_PAGE& Page) { return Page.Flags || Page.Locks; }

BOOLEAN MmpHasLockedOrBusyPages(MM_DATA_SECTION* Section) {
    BOOLEAN held = FALSE;
    MmpForEachPage(Section, 0, ~0ULL, [&](ULONGLONG, MM_PAGE* Page, PUCHAR) {
        if (Page->Locks || (Page->Flags & MM_PAGE_IN_IO)) held = TRUE;
    });
    return held;
}

// Number and Chunk come by value, since callers pass them from an iterator that the erase makes
// invalid. The maps are cleaned before the pool is freed because Chunk->Memory is the key of one
// of them.
VOID MmpFreeChunk(MM_DATA_SECTION* Section, ULONGLONG Number, MM_CHUNK* Chunk) {
    Section->ChunkOfMemory.erase((ULONG_PTR)Chunk->Memory);
    Section->Chunks.erase(Number);
    ExFreePoolWithTag(Chunk->Memory, MmpChunkTag);
    ExFreePoolWithTag(Chunk, MmpChunkTag);
}

// The file object's reference goes on the trimmer's thread while it runs, else here.
VOID MmpDereferenceLater(PFILE_OBJECT FileObject, std::unique_lock<std::mutex>& SectionsGuard) {
    // Both paths unlock before going on: the last dereference can send a close to the file system,
    // which must not run under MmpSectionsLock, and the woken trimmer takes that lock at once.
    if (MmpTrimmer && !MmpTrimmerStopping) {
        MmpPendingDereferences.push_back(FileObject);
        SectionsGuard.unlock();
        KeSetEvent(&MmpTrimmerWake, 0, FALSE);
        return;
    }
    SectionsGuard.unlock();
    ObDereferenceObject(FileObject);
}

// Takes the section out of its stream (MmpSectionsLock held, released on return) and frees
// it; no page of it is in paging I/O or locked.
VOID MmpDeleteDataSection(MM_DATA_SECTION* Section, std::unique_lock<std::mutex>& SectionsGuard) {
    std::erase(MmpSections, Section);
    // With the pointer cleared under the lock, the next MmpReferenceDataSection on this stream
    // makes a new section instead of finding this one half freed.
    Section->SectionObjectPointer->DataSectionObject = NULL;
    while (!Section->Chunks.empty()) {
        auto it = Section->Chunks.begin();
        for (MM_PAGE& page : it->second->Pages) {
            // A dirty page is in both totals, so each is corrected by its own test.
            if (page.Flags & MM_PAGE_DIRTY) MmpDirtyPages--;
            if (MmpPageInUse(page)) MmpCachedPages--;
        }
        MmpFreeChunk(Section, it->first, it->second);
    }
    // Read before the section's memory goes. The destructor is called by hand because the section
    // was built in pool memory with placement new.
    PFILE_OBJECT fileObject = Section->FileObject;
    Section->~MM_DATA_SECTION();
    ExFreePoolWithTag(Section, MmpSectionTag);
    MmpDereferenceLater(fileObject, SectionsGuard);
}

// Takes Section->Lock itself; callers hold MmpSectionsLock, so no new cache map or user can appear
// between this answer and the deletion.
BOOLEAN MmpIsSectionEmpty(MM_DATA_SECTION* Section) {
    std::lock_guard<std::mutex> guard(Section->Lock);
    return Section->Chunks.empty();
}

MM_DATA_SECTION* MmpDataSectionOf(PSECTION_OBJECT_POINTERS SectionObjectPointer) {
    auto* section = (MM_DATA_SECTION*)SectionObjectPointer->DataSectionObject;
    if (section && section->NodeTypeCode != MM_NTC_DATA_SECTION)
        PlatVerifierFail("section object pointers %p hold no data section", SectionObjectPointer);
    return section;
}

// A section the trimmer may take: no cache map or user, nothing in flight or locked.
BOOLEAN MmpIsTrimmable(MM_DATA_SECTION* Section) {
    // A writable user view needs no test of its own, as it also counts as a cache map. The answer
    // stays good only while the caller keeps MmpSectionsLock.
    if (Section->CacheMaps || Section->Users) return FALSE;
    std::lock_guard<std::mutex> guard(Section->Lock);
    return !MmpHasLockedOrBusyPages(Section);
}

// One pass: the sections past the age limit, then the oldest while over the page limit; with
// All every trimmable section.
VOID MmpTrimPass(BOOLEAN All) {
    std::unique_lock<std::mutex> guard(MmpSectionsLock);
    ULONGLONG now = KiQueryInterruptTime();
    // Interrupt time runs in units of 100 ns, so the default 60000 ms becomes 600,000,000 units.
    // The cast keeps the product from overflowing 32 bits.
    ULONGLONG age = (ULONGLONG)MmpAgeMilliseconds * 10000;
    for (;;) {
        MM_DATA_SECTION* victim = NULL;
        for (MM_DATA_SECTION* section : MmpSections) {
            if (!MmpIsTrimmable(section)) continue;
            if (!victim || section->LastUse < victim->LastUse) victim = section;
        }
        if (!victim) return;
        // The victim has the oldest LastUse, so if it is within the age limit all other trimmable
        // sections are too, and the pass can end. With sections last used 70 s and 30 s ago and
        // the default limits, the first goes; the second goes only if more than 16384 pages are
        // still cached.
        BOOLEAN old = now - victim->LastUse >= age;
        BOOLEAN over = (ULONG)MmpCachedPages.load() > MmpPageLimit;
        if (!All && !old && !over) return;
        MmpDeleteDataSection(victim, guard);
        // The deletion released the lock and the list may have changed meanwhile, so the search
        // starts again from the beginning.
        guard.lock();
    }
}

VOID MmpTakePendingDereferences() {
    std::vector<PFILE_OBJECT> pending;
    {
        std::lock_guard<std::mutex> guard(MmpSectionsLock);
        // Swapped out so that the dereferences run without the lock, which a close they cause may
        // need.
        pending.swap(MmpPendingDereferences);
    }
    for (PFILE_OBJECT fileObject : pending) ObDereferenceObject(fileObject);
}

// Wakes each second of machine time, or when asked, to trim and to give up references.
VOID MmpTrimmerThread(PVOID Context) {
    LARGE_INTEGER second;
    // A negative timeout is relative: 10,000,000 units of 100 ns make one second.
    second.QuadPart = -10000000LL;
    for (;;) {
        NTSTATUS wait = KeWaitForSingleObject(&MmpTrimmerWake, Executive, KernelMode, FALSE, &second);
        // Done on each wake and before the stop test, so handed-over references do not wait for a
        // timeout. A trim pass on this thread queues its own references and sets the event, which
        // ends the next wait at once.
        MmpTakePendingDereferences();
        if (MmpTrimmerStopping) return;
        if (wait == STATUS_TIMEOUT) MmpTrimPass(FALSE);
    }
}

}  // namespace

// Finds or makes the stream's section and counts one cache map on it, to be paired with
// MmpUncacheDataSection. Further file objects of the same stream share the section, which keeps
// its reference on the first one only. Returns NULL, with nothing changed, when pool runs out.
MM_DATA_SECTION* MmpReferenceDataSection(PFILE_OBJECT FileObject) {
    std::lock_guard<std::mutex> guard(MmpSectionsLock);
    PSECTION_OBJECT_POINTERS pointers = FileObject->SectionObjectPointer;
    MM_DATA_SECTION* section = MmpDataSectionOf(pointers);
    if (!section) {
        PVOID memory = ExpAllocatePool(NonPagedPoolNx, sizeof(MM_DATA_SECTION), MmpSectionTag);
        if (!memory) return NULL;
        section = new (memory) MM_DATA_SECTION();
        section->NodeTypeCode = MM_NTC_DATA_SECTION;
        section->NodeByteSize = sizeof(MM_DATA_SECTION);
        section->SectionObjectPointer = pointers;
        section->FileObject = FileObject;
        ObReferenceObject(FileObject);
        MmpSections.push_back(section);
        pointers->DataSectionObject = section;
    }
    section->CacheMaps++;
    section->LastUse = KiQueryInterruptTime();
    return section;
}

// Returns NULL both for a missing chunk and for a free slot in an existing one. Like the other
// page functions below, it takes no lock itself; Section->Lock guards the chunks.
MM_PAGE* MmpLookupPage(MM_DATA_SECTION* Section, ULONGLONG Page, PUCHAR* Memory) {
    auto it = Section->Chunks.find(Page / MM_CHUNK_PAGES);
    if (it == Section->Chunks.end()) return NULL;
    ULONG index = (ULONG)(Page % MM_CHUNK_PAGES);
    MM_PAGE* page = &it->second->Pages[index];
    if (!MmpPageInUse(*page)) return NULL;
    if (Memory) *Memory = it->second->Memory + (SIZE_T)index * PAGE_SIZE;
    return page;
}

MM_PAGE* MmpCreatePage(MM_DATA_SECTION* Section, ULONGLONG Page, UCHAR Flags, PUCHAR* Memory) {
    ULONGLONG number = Page / MM_CHUNK_PAGES;
    auto it = Section->Chunks.find(number);
    MM_CHUNK* chunk = it == Section->Chunks.end() ? NULL : it->second;
    if (!chunk) {
        chunk = (MM_CHUNK*)ExpAllocatePool(NonPagedPoolNx, sizeof(MM_CHUNK), MmpChunkTag);
        // Both allocations are made before the section records either, so a failure leaves it as
        // it was.
        PUCHAR memory = chunk ? (PUCHAR)ExpAllocatePool(NonPagedPoolNx, MM_CHUNK_SIZE, MmpChunkTag) : NULL;
        if (!memory) {
            if (chunk) ExFreePoolWithTag(chunk, MmpChunkTag);
            return NULL;
        }
        // Zeroed slots read as free, which the in-use test below relies on.
        RtlZeroMemory(chunk, sizeof(MM_CHUNK));
        chunk->Memory = memory;
        Section->Chunks[number] = chunk;
        Section->ChunkOfMemory[(ULONG_PTR)memory] = number;
    }
    ULONG index = (ULONG)(Page % MM_CHUNK_PAGES);
    MM_PAGE* page = &chunk->Pages[index];
    // Must come before the flags are set, or a new page would look already counted.
    if (!MmpPageInUse(*page)) MmpCachedPages++;
    page->Flags |= Flags;
    if (Memory) *Memory = chunk->Memory + (SIZE_T)index * PAGE_SIZE;
    return page;
}

MM_PAGE* MmpPageOfAddress(MM_DATA_SECTION* Section, PVOID Address, ULONGLONG* Page) {
    // Finds the first chunk above the address, then steps back to the one that may contain it.
    // With chunk 2 at 0x10000, address 0x12010 has offset 0x2010, so it is slot 2 and page 2 *
    // MM_CHUNK_PAGES + 2. The slot returned may be free.
    auto it = Section->ChunkOfMemory.upper_bound((ULONG_PTR)Address);
    if (it == Section->ChunkOfMemory.begin()) return NULL;
    --it;
    ULONG_PTR offset = (ULONG_PTR)Address - it->first;
    if (offset >= MM_CHUNK_SIZE) return NULL;
    *Page = it->second * MM_CHUNK_PAGES + offset / PAGE_SIZE;
    return &Section->Chunks[it->second]->Pages[offset / PAGE_SIZE];
}

VOID MmpSetPageDirty(MM_PAGE* Page, ULONG Scan) {
    // A page already dirty keeps its first DirtyScan and is not counted twice.
    if (Page->Flags & MM_PAGE_DIRTY) return;
    Page->Flags |= MM_PAGE_DIRTY;
    Page->DirtyScan = Scan;
    MmpDirtyPages++;
}

VOID MmpSetPageClean(MM_PAGE* Page) {
    if (!(Page->Flags & MM_PAGE_DIRTY)) return;
    Page->Flags &= ~MM_PAGE_DIRTY;
    MmpDirtyPages--;
}

// Discards the page even when dirty. Locks and paging I/O are not checked and their marks are
// wiped with the slot, so the caller must rule them out. When the last used slot goes, the chunk
// is freed too, and pointers into it die.
VOID MmpDropPage(MM_DATA_SECTION* Section, ULONGLONG Page) {
    auto it = Section->Chunks.find(Page / MM_CHUNK_PAGES);
    if (it == Section->Chunks.end()) return;
    MM_PAGE& page = it->second->Pages[Page % MM_CHUNK_PAGES];
    if (!MmpPageInUse(page)) return;
    MmpSetPageClean(&page);
    page = {};
    MmpCachedPages--;
    for (const MM_PAGE& other : it->second->Pages) {
        if (MmpPageInUse(other)) return;
    }
    MmpFreeChunk(Section, it->first, it->second);
}

// Guard is released during the wait, so pages looked up before must be looked up again. Whoever
// clears MM_PAGE_IN_IO has to signal Changed, or the waiter sleeps on.
VOID MmpWaitForPageIo(MM_DATA_SECTION* Section, std::unique_lock<std::mutex>& Guard, ULONGLONG First, ULONGLONG Last) {
    Section->Changed.wait(Guard, [&] {
        BOOLEAN busy = FALSE;
        MmpForEachPage(Section, First, Last, [&](ULONGLONG, MM_PAGE* Page, PUCHAR) {
            if (Page->Flags & MM_PAGE_IN_IO) busy = TRUE;
        });
        return !busy;
    });
}

VOID MmpUncacheDataSection(MM_DATA_SECTION* Section) {
    std::unique_lock<std::mutex> guard(MmpSectionsLock);
    Section->CacheMaps--;
    Section->LastUse = KiQueryInterruptTime();
    // A section that still has pages stays for the trimmer, its age counted from the LastUse just
    // set. An empty one may be freed here, so the caller must not touch Section afterwards.
    if (!Section->CacheMaps && !Section->Users && MmpIsSectionEmpty(Section)) MmpDeleteDataSection(Section, guard);
}

// Holds an existing section against deletion without counting a cache map or making a section;
// NULL means the stream has none. Each successful call needs a MmpReleaseDataSection.
MM_DATA_SECTION* MmpUseDataSection(PSECTION_OBJECT_POINTERS SectionObjectPointer) {
    std::lock_guard<std::mutex> guard(MmpSectionsLock);
    MM_DATA_SECTION* section = MmpDataSectionOf(SectionObjectPointer);
    if (section) section->Users++;
    return section;
}

VOID MmpReleaseDataSection(MM_DATA_SECTION* Section) {
    std::unique_lock<std::mutex> guard(MmpSectionsLock);
    Section->Users--;
    if (!Section->CacheMaps && !Section->Users && MmpIsSectionEmpty(Section)) MmpDeleteDataSection(Section, guard);
}

BOOLEAN MmForceSectionClosed(PSECTION_OBJECT_POINTERS SectionObjectPointer, BOOLEAN DelayClose) {
    std::unique_lock<std::mutex> guard(MmpSectionsLock);
    auto* image = (MMP_IMAGE_SECTION*)SectionObjectPointer->ImageSectionObject;
    if (image && image->Views) return FALSE;
    MM_DATA_SECTION* section = MmpDataSectionOf(SectionObjectPointer);
    // Both sections are tested before either is freed, so a refusal leaves the stream unchanged.
    if (section && !MmpIsTrimmable(section)) return FALSE;
    if (image) {
        ExFreePoolWithTag(image, MmpImageTag);
        SectionObjectPointer->ImageSectionObject = NULL;
    }
    // Comes last because it releases MmpSectionsLock.
    if (section) MmpDeleteDataSection(section, guard);
    return TRUE;
}

BOOLEAN MmCanFileBeTruncated(PSECTION_OBJECT_POINTERS SectionPointer, PLARGE_INTEGER NewFileSize) {
    if (!SectionPointer) return TRUE;
    std::lock_guard<std::mutex> guard(MmpSectionsLock);
    auto* image = (MMP_IMAGE_SECTION*)SectionPointer->ImageSectionObject;
    if (image && image->Views) return FALSE;
    MM_DATA_SECTION* section = MmpDataSectionOf(SectionPointer);
    if (!section) return TRUE;
    // The page holding the new end is checked too: a size of 5000 gives page 1, so a lock on page
    // 0 does not matter. Without a size, checking starts at page 0.
    ULONGLONG first = NewFileSize ? (ULONGLONG)NewFileSize->QuadPart / PAGE_SIZE : 0;
    std::lock_guard<std::mutex> pages(section->Lock);
    BOOLEAN locked = FALSE;
    MmpForEachPage(section, first, ~0ULL, [&](ULONGLONG, MM_PAGE* Page, PUCHAR) {
        if (Page->Locks) locked = TRUE;
    });
    return !locked;
}

BOOLEAN MmFlushImageSection(PSECTION_OBJECT_POINTERS SectionObjectPointer, MMFLUSH_TYPE FlushType) {
    std::lock_guard<std::mutex> guard(MmpSectionsLock);
    auto* image = (MMP_IMAGE_SECTION*)SectionObjectPointer->ImageSectionObject;
    if (!image) return TRUE;
    if (image->Views) return FALSE;
    ExFreePoolWithTag(image, MmpImageTag);
    SectionObjectPointer->ImageSectionObject = NULL;
    return TRUE;
}

NTSTATUS MmMapImageView(PSECTION_OBJECT_POINTERS SectionObjectPointer) {
    std::lock_guard<std::mutex> guard(MmpSectionsLock);
    auto* image = (MMP_IMAGE_SECTION*)SectionObjectPointer->ImageSectionObject;
    if (!image) {
        image = (MMP_IMAGE_SECTION*)ExpAllocatePool(NonPagedPoolNx, sizeof(MMP_IMAGE_SECTION), MmpImageTag);
        if (!image) return STATUS_INSUFFICIENT_RESOURCES;
        image->Views = 0;
        SectionObjectPointer->ImageSectionObject = image;
    }
    image->Views++;
    return STATUS_SUCCESS;
}

VOID MmUnmapImageView(PSECTION_OBJECT_POINTERS SectionObjectPointer) {
    std::lock_guard<std::mutex> guard(MmpSectionsLock);
    auto* image = (MMP_IMAGE_SECTION*)SectionObjectPointer->ImageSectionObject;
    // An unmap without a matching map is a caller's error and is reported, as the count would
    // otherwise go below zero.
    if (!image || !image->Views) PlatVerifierFail("no image view of %p is mapped", SectionObjectPointer);
    image->Views--;
}

NTSTATUS MmMapUserWritableView(PFILE_OBJECT FileObject) {
    // This counts a cache map, which keeps the section alive between the two holds of the lock.
    MM_DATA_SECTION* section = MmpReferenceDataSection(FileObject);
    if (!section) return STATUS_INSUFFICIENT_RESOURCES;
    std::lock_guard<std::mutex> guard(MmpSectionsLock);
    section->UserWritableViews++;
    return STATUS_SUCCESS;
}

VOID MmUnmapUserWritableView(PFILE_OBJECT FileObject) {
    MM_DATA_SECTION* section;
    {
        std::lock_guard<std::mutex> guard(MmpSectionsLock);
        section = MmpDataSectionOf(FileObject->SectionObjectPointer);
        if (!section || !section->UserWritableViews)
            PlatVerifierFail("no writable user view of %p is mapped", FileObject->SectionObjectPointer);
        section->UserWritableViews--;
    }
    // Called outside the block because it takes MmpSectionsLock again, and std::mutex is not
    // recursive. The view's own cache map count keeps the section valid until then.
    MmpUncacheDataSection(section);
}

ULONG MmDoesFileHaveUserWritableReferences(PSECTION_OBJECT_POINTERS SectionPointer) {
    std::lock_guard<std::mutex> guard(MmpSectionsLock);
    MM_DATA_SECTION* section = MmpDataSectionOf(SectionPointer);
    return section ? section->UserWritableViews : 0;
}

VOID MmSetSectionTrimLimits(ULONG PageLimit, ULONG AgeMilliseconds) {
    std::lock_guard<std::mutex> guard(MmpSectionsLock);
    // Zero restores the default, for each limit separately. The new values take effect at the next
    // trim pass.
    MmpPageLimit = PageLimit ? PageLimit : MmpDefaultPageLimit;
    MmpAgeMilliseconds = AgeMilliseconds ? AgeMilliseconds : MmpDefaultAgeMilliseconds;
}

VOID MmTrimSections() { MmpTrimPass(TRUE); }

VOID MmpStartSectionTrimmer() {
    // The event must be ready before the thread starts, as waiting on it is the first thing the
    // thread does.
    KeInitializeEvent(&MmpTrimmerWake, SynchronizationEvent, FALSE);
    MmpTrimmerStopping = FALSE;
    MmpPageLimit = MmpDefaultPageLimit;
    MmpAgeMilliseconds = MmpDefaultAgeMilliseconds;
    NTSTATUS status = PspCreateKernelThread(MmpTrimmerThread, NULL, &MmpTrimmer);
    if (!NT_SUCCESS(status)) PlatVerifierFail("the section trimmer could not be started (0x%08X)", status);
}

// The trimmer gives up what it was handed and ends; the sections no cache map uses go, their
// references here.
VOID MmpStopSectionTrimmer() {
    {
        std::lock_guard<std::mutex> guard(MmpSectionsLock);
        MmpTrimmerStopping = TRUE;
    }
    KeSetEvent(&MmpTrimmerWake, 0, FALSE);
    KeWaitForSingleObject(MmpTrimmer, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(MmpTrimmer);
    // With no trimmer, the final pass dereferences file objects directly instead of queueing them
    // for a thread that has ended.
    MmpTrimmer = NULL;
    // Collects references queued after the trimmer's last collection but before the stop flag was
    // set.
    MmpTakePendingDereferences();
    MmpTrimPass(TRUE);
}
