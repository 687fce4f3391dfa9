// Memory manager internals shared by its files.
#pragma once

#include <ntos.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#define MMP_TAG_MDL TORV_POOL_TAG('M', 'd', 'l', ' ')

// The user address space of each process (vad.cpp): private allocations and views of
// sections, all below 2 GiB, and the host memory registered for it. Lock order: each
// address space's lock is a leaf; sections are dereferenced outside it.
enum MMP_VAD_KIND : UCHAR {
    MmpVadPrivate,     // the access is kept per page
    MmpVadView,        // Section referenced
    MmpVadRegistered,  // host memory the process was given (a stack, a heap block): not ours to unmap
    MmpVadRetired,     // given up by the live process: fresh pages, no access, until the process goes
};
#define MMP_ACCESS_READ 1
#define MMP_ACCESS_WRITE 2
struct MMP_VAD {
    ULONG_PTR Start;
    SIZE_T Size;
    PVOID Section;     // referenced by a view; NULL otherwise
    BOOLEAN Released;  // given up while its process was going: mapped as it was until the process goes
    MMP_VAD_KIND Kind;
    UCHAR Access;  // MMP_ACCESS_*: of every page of a private range when made, of the whole range otherwise
};
// Maps a range of the low 2 GiB aligned to the allocation granularity; Base is a wanted
// start or NULL. Pages come reserved (no access) and zero.
NTSTATUS MmpReserveLowRange(PVOID Base, SIZE_T Size, ULONG_PTR* Start);
VOID MmpUnmapRange(ULONG_PTR Start, SIZE_T Size);
// STATUS_PROCESS_IS_TERMINATING when the process is going away, STATUS_CONFLICTING_ADDRESSES
// over a range the process has.
NTSTATUS MmpInsertVad(PEPROCESS Process, const MMP_VAD& Vad);
// The record whose range holds the address, of the kind asked.
BOOLEAN MmpFindVad(PEPROCESS Process, ULONG_PTR Address, MMP_VAD_KIND Kind, MMP_VAD* Vad);
BOOLEAN MmpRemoveVad(PEPROCESS Process, ULONG_PTR Start, MMP_VAD* Vad);
// The access of the pages of a private range (committed, decommitted, reprotected).
VOID MmpSetPageAccess(PEPROCESS Process, ULONG_PTR Start, SIZE_T Length, UCHAR Access);
// Whether the range is the process's committed memory with the access asked.
BOOLEAN MmpIsProcessRange(PEPROCESS Process, PCVOID Address, SIZE_T Length, BOOLEAN Write);
// Counts the ranges the process gave up, so a guarded block sees that one went meanwhile.
ULONG MmpAddressSpaceReleases(PEPROCESS Process);
// Gives up a removed range (the caller holds the process). The range of a process that is
// going stays mapped as it was until the process object goes: its threads end only when
// their code returns, and they may touch it until then.
VOID MmpReleaseRange(PEPROCESS Process, const MMP_VAD& Vad);
// Host page protection of a Windows page protection; FALSE for one the machine lacks.
BOOLEAN MmpHostProtection(ULONG Protect, int* HostProtection);
UCHAR MmpAccessOfHostProtection(int HostProtection);
// Whether [Start, Last] overlaps a range of any process's records.
BOOLEAN MmpTouchesAnyProcess(ULONG_PTR Start, ULONG_PTR Last);
// Host memory outside every process's records that user mode may touch: the read-only memory
// of the loaded images, for reading (addrspace.cpp). Any other host range is refused, and the
// first few such refusals are said on stderr with the address.
BOOLEAN MmpIsHostUserRange(ULONG_PTR Start, ULONG_PTR Last, BOOLEAN Write);
#define MMP_HOST_USER_LIMIT 0x800000000000ULL
// Whether some process's records hold the address, and whether it may be read there.
BOOLEAN MmpFindInAnyProcess(ULONG_PTR Address, PBOOLEAN Readable);

#define MMP_ALLOCATION_GRANULARITY 0x10000
#define MMP_USER_LIMIT 0x80000000ULL

// The section object's body: a pagefile-backed section is an anonymous memory file.
struct MMP_SECTION {
    int Fd;
    ULONGLONG Size;  // pages
    ULONG Protection;
};

// ---------------------------------------------------------------------------------------
// File data sections (datasect.cpp): the pages of a stream's data, shared by its cache maps
// and kept after them. A section holds a reference on the file object that made it; its
// pages live in chunks of contiguous pool, so that one paging request never spans two.
// Lock order: MmpSectionsLock, then a section's Lock; neither is held across a request to a
// driver. Page flags change under the section's Lock and Changed is notified when a page
// leaves paging I/O.
#define MM_CHUNK_PAGES 16
#define MM_CHUNK_SIZE (MM_CHUNK_PAGES * PAGE_SIZE)
#define MM_PAGE_VALID 0x01    // holds the stream's data (or zeroes past its end)
#define MM_PAGE_DIRTY 0x02    // newer than the stream's data on the file system
#define MM_PAGE_READING 0x04  // a page-in is filling it: not valid yet
#define MM_PAGE_WRITING 0x08  // a paging write is reading it
#define MM_PAGE_IN_IO (MM_PAGE_READING | MM_PAGE_WRITING)
#define MM_NTC_DATA_SECTION ((CSHORT)0x0D51)

struct MM_PAGE {
    UCHAR Flags;
    USHORT Locks;    // MDLs that hold it
    ULONG DirtyScan; // the lazy writer's scan count when it became dirty
};
struct MM_CHUNK {
    PUCHAR Memory;
    MM_PAGE Pages[MM_CHUNK_PAGES];
};
struct MM_DATA_SECTION {
    CSHORT NodeTypeCode;
    CSHORT NodeByteSize;
    PSECTION_OBJECT_POINTERS SectionObjectPointer;
    PFILE_OBJECT FileObject;  // referenced: every paging request goes through it
    std::mutex Lock;
    std::condition_variable Changed;
    std::map<ULONGLONG, MM_CHUNK*> Chunks;         // by chunk number
    std::map<ULONG_PTR, ULONGLONG> ChunkOfMemory;  // chunk number by its memory
    ULONG CacheMaps;     // shared cache maps and mapped user views that use it (MmpSectionsLock)
    ULONG UserWritableViews;  // mapped user views with write access (MmpSectionsLock)
    ULONG Users;         // callers at work on it without a cache map (MmpSectionsLock)
    ULONGLONG LastUse;   // interrupt time of the last cached access
};
extern std::mutex MmpSectionsLock;
// Every data section (MmpSectionsLock).
extern std::vector<MM_DATA_SECTION*> MmpSections;
// Pages dirty in every section, for the cache's write throttle.
extern std::atomic<LONG> MmpDirtyPages;

// The stream's data section, made (referencing the file object) when it has none; marked
// cached. NULL when there is no memory for it.
MM_DATA_SECTION* MmpReferenceDataSection(PFILE_OBJECT FileObject);
// The page in use (Lock held), else NULL.
MM_PAGE* MmpLookupPage(MM_DATA_SECTION* Section, ULONGLONG Page, PUCHAR* Memory);
// The page with the flags added, made (and its chunk) when not in use; NULL when there is no
// memory for it.
MM_PAGE* MmpCreatePage(MM_DATA_SECTION* Section, ULONGLONG Page, UCHAR Flags, PUCHAR* Memory);
// Each page in use of [First, Last] in order (Lock held); Visit may not drop pages.
template <typename Visit>
VOID MmpForEachPage(MM_DATA_SECTION* Section, ULONGLONG First, ULONGLONG Last, Visit Action) {
    for (auto it = Section->Chunks.lower_bound(First / MM_CHUNK_PAGES); it != Section->Chunks.end(); ++it) {
        for (ULONG i = 0; i < MM_CHUNK_PAGES; i++) {
            ULONGLONG number = it->first * MM_CHUNK_PAGES + i;
            if (number < First) continue;
            if (number > Last) return;
            MM_PAGE& page = it->second->Pages[i];
            if (page.Flags || page.Locks) Action(number, &page, it->second->Memory + (SIZE_T)i * PAGE_SIZE);
        }
    }
}
// The page whose memory holds the address, and its number (Lock held).
MM_PAGE* MmpPageOfAddress(MM_DATA_SECTION* Section, PVOID Address, ULONGLONG* Page);
VOID MmpSetPageDirty(MM_PAGE* Page, ULONG Scan);
VOID MmpSetPageClean(MM_PAGE* Page);
// Forgets the page, dirty or not (Lock held; not in paging I/O, not locked).
VOID MmpDropPage(MM_DATA_SECTION* Section, ULONGLONG Page);
// Waits until no page of [First, Last] is in paging I/O (Lock held through the guard).
VOID MmpWaitForPageIo(MM_DATA_SECTION* Section, std::unique_lock<std::mutex>& Guard, ULONGLONG First, ULONGLONG Last);
// A shared cache map let go of the section; a section without pages or users goes at once.
VOID MmpUncacheDataSection(MM_DATA_SECTION* Section);
// The stream's data section (NULL: none), kept from the trimmer until released; released,
// a section with neither pages nor a cache map goes.
MM_DATA_SECTION* MmpUseDataSection(PSECTION_OBJECT_POINTERS SectionObjectPointer);
VOID MmpReleaseDataSection(MM_DATA_SECTION* Section);

// Sends the memory manager's (or the cache's) own request and waits for it on this thread;
// the caller frees the IRP.
NTSTATUS MmpCallAndWait(PDEVICE_OBJECT Device, PIRP Irp, PIO_STATUS_BLOCK IoStatus);
// A synchronous paging read or write of the section's memory through its file object: an
// MDL on the pages, kernel mode, to the file object's related device. A short read zeroes
// the rest.
NTSTATUS MmpPagingIo(MM_DATA_SECTION* Section, UCHAR MajorFunction, ULONGLONG Offset, PUCHAR Memory, ULONG Length,
                     PIO_STATUS_BLOCK IoStatus);
// The trimmer thread, started and stopped with the cache manager.
VOID MmpStartSectionTrimmer();
VOID MmpStopSectionTrimmer();
