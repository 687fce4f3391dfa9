// Writing dirty pages back and purging them. Every write is a synchronous paging write on
// the thread that asks (a flush, a write-through, the lazy writer); a page is clean once
// its write went. A purge loses what is dirty in its range, and refuses while an MDL holds
// a page there.
#include "ccp.h"

namespace {

struct CCP_RUN_FOUND {
    ULONGLONG First;
    ULONG Count;
};

// The first run at or after Next of consecutive pages within one chunk that the writer
// takes (Lock held); Count 0 when there is none.
template <typename Takes>
CCP_RUN_FOUND CcpFindRun(MM_DATA_SECTION* Section, ULONGLONG Next, ULONGLONG Last, Takes Eligible) {
    CCP_RUN_FOUND run = {0, 0};
    BOOLEAN closed = FALSE;
    MmpForEachPage(Section, Next, Last, [&](ULONGLONG Number, MM_PAGE* Page, PUCHAR) {
        if (closed) return;
        BOOLEAN follows = run.Count && Number == run.First + run.Count && Number % MM_CHUNK_PAGES != 0;
        if (run.Count && (!follows || !Eligible(Page))) {
            closed = TRUE;
            return;
        }
        if (!Eligible(Page)) return;
        if (!run.Count) run.First = Number;
        run.Count++;
    });
    return run;
}

// What a failed write leaves: a caller's flush keeps the page dirty, the lazy writer only
// for the failures that pass (a lock, a volume to verify) and loses the data otherwise.
BOOLEAN CcpKeepsDirty(CCP_WRITER Writer, NTSTATUS Status) {
    return Writer == CcpFlushWriter || Status == STATUS_FILE_LOCK_CONFLICT || Status == STATUS_VERIFY_REQUIRED;
}

}  // namespace

CCP_WRITE_RESULT CcpWriteDirtyPages(CCP_SHARED_MAP* SharedMap, ULONGLONG First, ULONGLONG Last, CCP_WRITER Writer) {
    MM_DATA_SECTION* section = SharedMap->Section;
    ULONG scan = CcpScan.load();
    auto eligible = [&](MM_PAGE* Page) {
        if ((Page->Flags & (MM_PAGE_DIRTY | MM_PAGE_WRITING)) != MM_PAGE_DIRTY) return false;
        return Writer != CcpLazyWriter || Page->DirtyScan + 2 <= scan;
    };
    CCP_WRITE_RESULT result = {STATUS_SUCCESS, 0, FALSE};
    std::unique_lock<std::mutex> guard(section->Lock);
    for (ULONGLONG next = First;;) {
        CCP_RUN_FOUND run = CcpFindRun(section, next, Last, eligible);
        if (!run.Count) break;
        std::vector<ULONG> scans;
        PUCHAR memory;
        MmpLookupPage(section, run.First, &memory);
        for (ULONG i = 0; i < run.Count; i++) {
            MM_PAGE* page = MmpLookupPage(section, run.First + i, NULL);
            scans.push_back(page->DirtyScan);
            MmpSetPageClean(page);
            page->Flags |= MM_PAGE_WRITING;
        }
        guard.unlock();
        IO_STATUS_BLOCK ioStatus;
        NTSTATUS status = MmpPagingIo(section, IRP_MJ_WRITE, run.First * PAGE_SIZE, memory, run.Count * PAGE_SIZE, &ioStatus);
        guard.lock();
        BOOLEAN keep = !NT_SUCCESS(status) && CcpKeepsDirty(Writer, status);
        for (ULONG i = 0; i < run.Count; i++) {
            MM_PAGE* page = MmpLookupPage(section, run.First + i, NULL);
            page->Flags &= ~MM_PAGE_WRITING;
            if (keep) MmpSetPageDirty(page, scans[i]);
        }
        section->Changed.notify_all();
        if (NT_SUCCESS(status)) result.Written += ioStatus.Information;
        else if (NT_SUCCESS(result.Status)) result.Status = status;
        if (!NT_SUCCESS(status) && !keep) result.Lost = TRUE;
        next = run.First + run.Count;
    }
    return result;
}

BOOLEAN CcpHasDirtyPages(CCP_SHARED_MAP* SharedMap, ULONGLONG First, ULONGLONG Last, BOOLEAN AgedOnly) {
    ULONG scan = CcpScan.load();
    std::lock_guard<std::mutex> guard(SharedMap->Section->Lock);
    BOOLEAN dirty = FALSE;
    MmpForEachPage(SharedMap->Section, First, Last, [&](ULONGLONG, MM_PAGE* Page, PUCHAR) {
        if ((Page->Flags & MM_PAGE_DIRTY) && (!AgedOnly || Page->DirtyScan + 2 <= scan)) dirty = TRUE;
    });
    return dirty;
}

VOID CcpWriteThrough(CCP_SHARED_MAP* SharedMap, ULONGLONG Offset, ULONG Length) {
    CCP_WRITE_RESULT result =
        CcpWriteDirtyPages(SharedMap, CcpPageOf(Offset), CcpLastPageOf(Offset, Length), CcpFlushWriter);
    if (!NT_SUCCESS(result.Status)) CcpRaise(result.Status);
}

VOID CcFlushCache(PSECTION_OBJECT_POINTERS SectionObjectPointer, PLARGE_INTEGER FileOffset, ULONG Length,
                  PIO_STATUS_BLOCK IoStatus) {
    CCP_SHARED_MAP* shared = CcpReferenceSharedMap(SectionObjectPointer);
    CCP_WRITE_RESULT result = {STATUS_SUCCESS, 0, FALSE};
    if (shared) {
        ULONGLONG first = FileOffset ? CcpPageOf((ULONGLONG)FileOffset->QuadPart) : 0;
        ULONGLONG last = FileOffset && Length ? CcpLastPageOf((ULONGLONG)FileOffset->QuadPart, Length) : ~0ULL;
        result = CcpWriteDirtyPages(shared, first, last, CcpFlushWriter);
        CcpDereferenceSharedMap(shared);
        CcpWakeDeferredWrites();
    }
    if (IoStatus) *IoStatus = {result.Status, result.Written};
}

BOOLEAN CcPurgeCacheSection(PSECTION_OBJECT_POINTERS SectionObjectPointer, PLARGE_INTEGER FileOffset, ULONG Length,
                            BOOLEAN UninitializeCacheMaps) {
    MM_DATA_SECTION* section = MmpUseDataSection(SectionObjectPointer);
    if (!section) {
        if (UninitializeCacheMaps) CcpUninitializeAllMaps(SectionObjectPointer);
        return TRUE;
    }
    ULONGLONG first = FileOffset ? CcpPageOf((ULONGLONG)FileOffset->QuadPart) : 0;
    ULONGLONG last = FileOffset && Length ? CcpLastPageOf((ULONGLONG)FileOffset->QuadPart, Length) : ~0ULL;
    BOOLEAN purged;
    {
        std::unique_lock<std::mutex> guard(section->Lock);
        MmpWaitForPageIo(section, guard, first, last);
        std::vector<ULONGLONG> pages;
        purged = TRUE;
        MmpForEachPage(section, first, last, [&](ULONGLONG Number, MM_PAGE* Page, PUCHAR) {
            if (Page->Locks) purged = FALSE;
            pages.push_back(Number);
        });
        if (purged) {
            for (ULONGLONG number : pages) MmpDropPage(section, number);
        }
    }
    if (purged && UninitializeCacheMaps) CcpUninitializeAllMaps(SectionObjectPointer);
    MmpReleaseDataSection(section);
    CcpWakeDeferredWrites();
    return purged;
}
