// Cache manager internals shared by its files.
//
// A stream cached through any of its file objects has one shared cache map (at its section
// object pointers) over its data section, and each file object that asked has a private
// map. Lock order: CcpLock, then the memory manager's locks; none is held across a request
// to a driver or a file system's callback. The sizes and page states of a stream change
// under its data section's lock.
#pragma once

#include <ntos.h>

#include "../mm/mmp.h"

#include <vector>

#define CC_NTC_SHARED_MAP ((CSHORT)0x02FA)
#define CC_NTC_PRIVATE_MAP ((CSHORT)0x02FE)
#define CCP_READ_AHEAD_MINIMUM 0x10000

struct CCP_PRIVATE_MAP;

struct CCP_SHARED_MAP {
    CSHORT NodeTypeCode;
    CSHORT NodeByteSize;
    ULONG OpenCount;                // private maps (CcpLock)
    LARGE_INTEGER FileSize;         // the second quadword: CcGetFileSizePointer
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER ValidDataLength;  // the end of what the file system or cached writes made valid
    LARGE_INTEGER ValidDataTold;    // what the lazy writer last told the file system
    CACHE_MANAGER_CALLBACKS Callbacks;
    PVOID LazyWriteContext;
    MM_DATA_SECTION* Section;  // the map's until it is freed
    PSECTION_OBJECT_POINTERS SectionObjectPointer;
    LONG References;  // CcpLock: one while linked, one per thread at work on it
    BOOLEAN Linked;   // in its stream and the list of maps (CcpLock)
    std::vector<CCP_PRIVATE_MAP*> PrivateMaps;  // CcpLock
    PCACHE_UNINITIALIZE_EVENT Waiters;          // signalled when it is unlinked (CcpLock)
};

struct CCP_PRIVATE_MAP {
    CSHORT NodeTypeCode;
    CSHORT NodeByteSize;
    CCP_SHARED_MAP* SharedMap;
    PFILE_OBJECT FileObject;
    LONGLONG LastReadEnd;     // where the last read ended; -1 before the first
    BOOLEAN ReadAheadQueued;  // CcpLock
};

extern std::mutex CcpLock;
// Every linked shared map (CcpLock).
extern std::vector<CCP_SHARED_MAP*> CcpSharedMaps;
// The lazy writer's count of scans begun; a page records it when it becomes dirty.
extern std::atomic<ULONG> CcpScan;

// cachemap.cpp
// The stream's shared map, referenced; NULL when it is not cached.
CCP_SHARED_MAP* CcpReferenceSharedMap(PSECTION_OBJECT_POINTERS SectionObjectPointer);
VOID CcpReferenceSharedMapLocked(CCP_SHARED_MAP* SharedMap);
VOID CcpDereferenceSharedMap(CCP_SHARED_MAP* SharedMap);
// The file object's private map; a file object that is not cached is a driver's fault.
CCP_PRIVATE_MAP* CcpPrivateMap(PFILE_OBJECT FileObject, PCSTR Routine);
// Takes the map out of its stream and signals its waiters (CcpLock held).
VOID CcpUnlinkSharedMap(CCP_SHARED_MAP* SharedMap);
// A map left by its last private map goes once nothing of it is dirty or being written.
VOID CcpDeleteIfOrphanedAndClean(CCP_SHARED_MAP* SharedMap);
// Every private map of the stream goes, and with them its shared map.
VOID CcpUninitializeAllMaps(PSECTION_OBJECT_POINTERS SectionObjectPointer);
// Drops the pages at and past the size, zeroing the end of the page that holds it (the
// section's Lock held).
VOID CcpDropPagesFrom(CCP_SHARED_MAP* SharedMap, std::unique_lock<std::mutex>& Guard, LONGLONG Size);

// copy.cpp
// Makes every page of the range valid (the section's Lock held through Guard): pages past
// the end of the file, and for a write those it covers whole or that lie past valid data,
// are zeroed; the others are paged in on this thread. Without Wait, FALSE when a page-in
// is due, nothing changed. A failed page-in raises its status.
BOOLEAN CcpMakeValid(CCP_SHARED_MAP* SharedMap, std::unique_lock<std::mutex>& Guard, ULONGLONG Offset, ULONG Length,
                     BOOLEAN Writing, BOOLEAN Wait);
// Marks the range dirty and moves valid data past its end (Lock held).
VOID CcpMarkWritten(CCP_SHARED_MAP* SharedMap, ULONGLONG Offset, ULONG Length);

// flush.cpp
enum CCP_WRITER {
    CcpFlushWriter,  // a caller's flush: a failed page stays dirty
    CcpLazyWriter,   // aged pages only; a failure other than a retryable one loses the data
    CcpFinalWriter,  // the lazy writer's rule for every dirty page, at shutdown
};
struct CCP_WRITE_RESULT {
    NTSTATUS Status;  // the first failure
    ULONG_PTR Written;
    BOOLEAN Lost;     // a failed write left its pages clean
};
// Writes the dirty pages of [First, Last] with synchronous paging writes on this thread.
CCP_WRITE_RESULT CcpWriteDirtyPages(CCP_SHARED_MAP* SharedMap, ULONGLONG First, ULONGLONG Last, CCP_WRITER Writer);
BOOLEAN CcpHasDirtyPages(CCP_SHARED_MAP* SharedMap, ULONGLONG First, ULONGLONG Last, BOOLEAN AgedOnly);
// Writes the range on the caller's thread and raises the first failure.
VOID CcpWriteThrough(CCP_SHARED_MAP* SharedMap, ULONGLONG Offset, ULONG Length);

// lazywrt.cpp
VOID CcpStartLazyWriter();
VOID CcpStopLazyWriter();
// Writes everything dirty of every stream between its lazy-write callbacks.
VOID CcpWriteAllDirtyData();
// Wakes the lazy writer to post the deferred writes that may go now.
VOID CcpWakeDeferredWrites();

// readahead.cpp
VOID CcpScheduleReadAhead(CCP_PRIVATE_MAP* PrivateMap, ULONGLONG Offset, ULONG Length);

// The raised status of a failed page-in, as a file system's filter would let it through.
[[noreturn]] VOID CcpRaise(NTSTATUS Status);

inline ULONGLONG CcpPageOf(ULONGLONG Offset) { return Offset / PAGE_SIZE; }
inline ULONGLONG CcpLastPageOf(ULONGLONG Offset, ULONG Length) { return (Offset + Length - 1) / PAGE_SIZE; }
