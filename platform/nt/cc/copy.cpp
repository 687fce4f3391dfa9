// Copies between a caller's buffer and the cached pages. A page a read misses is paged in on
// the reader's thread; a write reads only the pages it covers in part that hold valid data,
// zeroing the others. A caller that may not wait gets FALSE, with nothing copied, when a
// page-in is due (a reader's read-ahead then fetches it).
#include "ccp.h"

#include <algorithm>

namespace {

struct CCP_RUN {
    ULONGLONG First;
    ULONG Count;
};

// What a page of the range needs before the copy (Lock held).
enum CCP_NEED { CcpNeedNothing, CcpNeedZero, CcpNeedPageIn };

CCP_NEED CcpPageNeed(CCP_SHARED_MAP* SharedMap, ULONGLONG Number, ULONGLONG Offset, ULONG Length, BOOLEAN Writing) {
    MM_PAGE* page = MmpLookupPage(SharedMap->Section, Number, NULL);
    if (page && (page->Flags & MM_PAGE_VALID)) return CcpNeedNothing;
    ULONGLONG start = Number * PAGE_SIZE;
    if (start >= (ULONGLONG)SharedMap->FileSize.QuadPart) return CcpNeedZero;
    if (!Writing) return CcpNeedPageIn;
    BOOLEAN whole = Offset <= start && Offset + Length >= start + PAGE_SIZE;
    if (whole || start >= (ULONGLONG)SharedMap->ValidDataLength.QuadPart) return CcpNeedZero;
    return CcpNeedPageIn;
}

BOOLEAN CcpAnyPageReading(MM_DATA_SECTION* Section, ULONGLONG First, ULONGLONG Last) {
    BOOLEAN reading = FALSE;
    MmpForEachPage(Section, First, Last, [&](ULONGLONG, MM_PAGE* Page, PUCHAR) {
        if (Page->Flags & MM_PAGE_READING) reading = TRUE;
    });
    return reading;
}

// Marks the pages for their page-in; without memory for one, none is marked and the
// failure raises.
VOID CcpMarkForPageIn(MM_DATA_SECTION* Section, const std::vector<ULONGLONG>& Pages) {
    for (size_t i = 0; i < Pages.size(); i++) {
        if (MmpCreatePage(Section, Pages[i], MM_PAGE_READING, NULL)) continue;
        for (size_t j = 0; j < i; j++) {
            MmpLookupPage(Section, Pages[j], NULL)->Flags &= ~MM_PAGE_READING;
            MmpDropPage(Section, Pages[j]);
        }
        CcpRaise(STATUS_INSUFFICIENT_RESOURCES);
    }
}

// Pages the runs in with the Lock released; the first failure, the pages of a failed run
// dropped.
NTSTATUS CcpPageInRuns(MM_DATA_SECTION* Section, std::unique_lock<std::mutex>& Guard, const std::vector<CCP_RUN>& Runs) {
    NTSTATUS result = STATUS_SUCCESS;
    for (const CCP_RUN& run : Runs) {
        PUCHAR memory;
        MmpLookupPage(Section, run.First, &memory);
        Guard.unlock();
        IO_STATUS_BLOCK ioStatus;
        NTSTATUS status = MmpPagingIo(Section, IRP_MJ_READ, run.First * PAGE_SIZE, memory, run.Count * PAGE_SIZE, &ioStatus);
        Guard.lock();
        for (ULONG i = 0; i < run.Count; i++) {
            MM_PAGE* page = MmpLookupPage(Section, run.First + i, NULL);
            page->Flags &= ~MM_PAGE_READING;
            if (NT_SUCCESS(status)) page->Flags |= MM_PAGE_VALID;
            else MmpDropPage(Section, run.First + i);
        }
        Section->Changed.notify_all();
        if (!NT_SUCCESS(status) && NT_SUCCESS(result)) result = status;
    }
    return result;
}

}  // namespace

VOID CcpRaise(NTSTATUS Status) { ExRaiseStatus(FsRtlNormalizeNtstatus(Status, STATUS_UNEXPECTED_IO_ERROR)); }

BOOLEAN CcpMakeValid(CCP_SHARED_MAP* SharedMap, std::unique_lock<std::mutex>& Guard, ULONGLONG Offset, ULONG Length,
                     BOOLEAN Writing, BOOLEAN Wait) {
    MM_DATA_SECTION* section = SharedMap->Section;
    ULONGLONG first = CcpPageOf(Offset), last = CcpLastPageOf(Offset, Length);
    for (;;) {
        if (CcpAnyPageReading(section, first, last)) {
            if (!Wait) return FALSE;
            section->Changed.wait(Guard, [&] { return !CcpAnyPageReading(section, first, last); });
        }
        std::vector<ULONGLONG> zero, pageIn;
        for (ULONGLONG number = first; number <= last; number++) {
            CCP_NEED need = CcpPageNeed(SharedMap, number, Offset, Length, Writing);
            if (need == CcpNeedZero) zero.push_back(number);
            if (need == CcpNeedPageIn) pageIn.push_back(number);
        }
        if (!pageIn.empty() && !Wait) return FALSE;
        for (ULONGLONG number : zero) {
            PUCHAR memory;
            if (!MmpCreatePage(section, number, MM_PAGE_VALID, &memory)) CcpRaise(STATUS_INSUFFICIENT_RESOURCES);
            RtlZeroMemory(memory, PAGE_SIZE);
        }
        if (pageIn.empty()) return TRUE;
        CcpMarkForPageIn(section, pageIn);
        // Runs of consecutive pages within one chunk go as one paging read each.
        std::vector<CCP_RUN> runs;
        for (ULONGLONG number : pageIn) {
            BOOLEAN extends = !runs.empty() && runs.back().First + runs.back().Count == number &&
                              number % MM_CHUNK_PAGES != 0;
            if (extends) runs.back().Count++;
            else runs.push_back({number, 1});
        }
        NTSTATUS status = CcpPageInRuns(section, Guard, runs);
        if (!NT_SUCCESS(status)) CcpRaise(status);
        // A purge may have taken pages meanwhile: look again.
    }
}

VOID CcpMarkWritten(CCP_SHARED_MAP* SharedMap, ULONGLONG Offset, ULONG Length) {
    ULONG scan = CcpScan.load();
    for (ULONGLONG number = CcpPageOf(Offset); number <= CcpLastPageOf(Offset, Length); number++) {
        MM_PAGE* page = MmpLookupPage(SharedMap->Section, number, NULL);
        if (page) MmpSetPageDirty(page, scan);
    }
    LONGLONG end = std::min((LONGLONG)(Offset + Length), SharedMap->FileSize.QuadPart);
    if (end > SharedMap->ValidDataLength.QuadPart) SharedMap->ValidDataLength.QuadPart = end;
}

// Copies between the buffer and the pages of the range, all valid (Lock held).
static VOID CcpCopyPages(MM_DATA_SECTION* Section, ULONGLONG Offset, ULONG Length, PUCHAR Buffer, BOOLEAN ToPages) {
    while (Length) {
        ULONG within = BYTE_OFFSET(Offset);
        ULONG count = std::min<ULONG>(Length, PAGE_SIZE - within);
        PUCHAR memory;
        MmpLookupPage(Section, CcpPageOf(Offset), &memory);
        if (ToPages) RtlCopyMemory(memory + within, Buffer, count);
        else RtlCopyMemory(Buffer, memory + within, count);
        Offset += count;
        Buffer += count;
        Length -= count;
    }
    Section->LastUse = KiQueryInterruptTime();
}

BOOLEAN CcCopyRead(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Wait, PVOID Buffer,
                   PIO_STATUS_BLOCK IoStatus) {
    CCP_PRIVATE_MAP* privateMap = CcpPrivateMap(FileObject, "CcCopyRead");
    CCP_SHARED_MAP* shared = privateMap->SharedMap;
    ULONGLONG offset = (ULONGLONG)FileOffset->QuadPart;
    *IoStatus = {STATUS_SUCCESS, Length};
    if (!Length) return TRUE;
    {
        std::unique_lock<std::mutex> pages(shared->Section->Lock);
        if (!CcpMakeValid(shared, pages, offset, Length, FALSE, Wait)) {
            pages.unlock();
            CcpScheduleReadAhead(privateMap, offset, std::max<ULONG>(Length, CCP_READ_AHEAD_MINIMUM));
            return FALSE;
        }
        CcpCopyPages(shared->Section, offset, Length, (PUCHAR)Buffer, FALSE);
    }
    BOOLEAN sequential = privateMap->LastReadEnd == (LONGLONG)offset || (FileObject->Flags & FO_SEQUENTIAL_ONLY);
    privateMap->LastReadEnd = (LONGLONG)(offset + Length);
    if (sequential) CcpScheduleReadAhead(privateMap, offset + Length, std::max<ULONG>(Length, CCP_READ_AHEAD_MINIMUM));
    return TRUE;
}

BOOLEAN CcCopyWrite(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Wait, PVOID Buffer) {
    CCP_PRIVATE_MAP* privateMap = CcpPrivateMap(FileObject, "CcCopyWrite");
    CCP_SHARED_MAP* shared = privateMap->SharedMap;
    ULONGLONG offset = (ULONGLONG)FileOffset->QuadPart;
    if (!Length) return TRUE;
    {
        std::unique_lock<std::mutex> pages(shared->Section->Lock);
        if (!CcpMakeValid(shared, pages, offset, Length, TRUE, Wait)) return FALSE;
        CcpCopyPages(shared->Section, offset, Length, (PUCHAR)Buffer, TRUE);
        CcpMarkWritten(shared, offset, Length);
    }
    if (FileObject->Flags & FO_WRITE_THROUGH) CcpWriteThrough(shared, offset, Length);
    return TRUE;
}
