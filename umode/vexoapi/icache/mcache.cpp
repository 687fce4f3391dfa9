// The cache memory service of the serving process. The driver writes a request into the
// control page and sets the request event; the service thread commits a run of the region's
// pages (request 1, the address answered in the page, 0 when there is none) or releases the
// run at the given address (request 2), and sets the completion event. Requests are served
// one at a time; any other request value is left unanswered. A page bitmap keeps which pages
// are in use, and a search starts behind the last run committed.
//
// Starts and stops are serialised by a busy word, so several mounts can share the service.
#include "mcache.h"

#include <winternl.h>

#include "vexolog.h"

namespace {

constexpr DWORD BusyRetryInterval = 300;  // ms
constexpr ULONGLONG MaxRegionPages = 0xFFFFFFFFull;

struct USER_CACHE_SERVICE {
    HANDLE RequestEvent;
    HANDLE CompletionEvent;
    HANDLE Thread;
    UserCacheControlPage* ControlPage;
    ULONG_PTR RegionBase;
    ULONGLONG RegionSize;
    ULONG PageSize;
    RTL_BITMAP Pages;  // one bit per page of the region: set while committed for the driver
    ULONG Hint;        // the page a search starts at
    volatile LONG Stop;
    BOOL Running;
    LONG References;
};

USER_CACHE_SERVICE Service;
volatile LONG Busy;

// Only one start or stop at a time; a caller that finds another inside steps back and
// retries.
VOID AcquireBusy() {
    while (InterlockedIncrement(&Busy) != 1) {
        InterlockedDecrement(&Busy);
        Sleep(BusyRetryInterval);
    }
}

VOID ReleaseBusy() { InterlockedDecrement(&Busy); }

ULONG PagesOf(ULONGLONG Bytes) { return (ULONG)(Bytes / Service.PageSize); }

PVOID PageAddress(ULONG Index) { return (PVOID)(Service.RegionBase + (ULONG_PTR)Index * Service.PageSize); }

VOID CommitPages(UserCacheControlPage* Page) {
    Page->Address = 0;
    ULONG count = PagesOf(Page->Size);
    if (count == 0) return;
    ULONG first = RtlFindClearBitsAndSet(&Service.Pages, count, Service.Hint);
    if (first == 0xFFFFFFFF) return;
    PVOID address = PageAddress(first);
    if (!VirtualAlloc(address, (SIZE_T)count * Service.PageSize, MEM_COMMIT, PAGE_READWRITE)) {
        RtlClearBits(&Service.Pages, first, count);
        return;
    }
    Page->Address = (ULONG_PTR)address;
    Service.Hint = first + count;
}

// Only a page-aligned run inside the region: any other address would reach memory the
// bitmap does not describe.
VOID ReleasePages(const UserCacheControlPage* Page) {
    ULONGLONG address = Page->Address;
    ULONG count = PagesOf(Page->Size);
    if (address < Service.RegionBase || (address - Service.RegionBase) % Service.PageSize != 0) return;
    ULONGLONG first = (address - Service.RegionBase) / Service.PageSize;
    if (count == 0 || first + count > Service.Pages.SizeOfBitMap) return;
    RtlClearBits(&Service.Pages, (ULONG)first, count);
    SIZE_T length = (SIZE_T)count * Service.PageSize;
    // The driver locks its blocks' pages itself; an unlock here only leaves them to the
    // working set, and answers ERROR_NOT_LOCKED when they were not locked.
    VirtualUnlock((PVOID)(ULONG_PTR)address, length);
    VirtualFree((PVOID)(ULONG_PTR)address, length, MEM_DECOMMIT);
}

DWORD WINAPI UserCacheMemoryThread(LPVOID) {
    for (;;) {
        if (WaitForSingleObject(Service.RequestEvent, INFINITE) != WAIT_OBJECT_0) break;
        if (InterlockedCompareExchange(&Service.Stop, 0, 0)) break;
        UserCacheControlPage* page = Service.ControlPage;
        if (page->Request == USER_CACHE_REQUEST_COMMIT) {
            CommitPages(page);
        } else if (page->Request == USER_CACHE_REQUEST_RELEASE) {
            ReleasePages(page);
        } else {
            continue;
        }
        SetEvent(Service.CompletionEvent);
    }
    return 0;
}

// Whatever a start made, in reverse; the state is all zero afterwards.
VOID ReleaseState() {
    if (Service.RegionBase) VirtualFree((PVOID)Service.RegionBase, 0, MEM_RELEASE);
    if (Service.Pages.Buffer) HeapFree(GetProcessHeap(), 0, Service.Pages.Buffer);
    if (Service.Thread) CloseHandle(Service.Thread);
    if (Service.CompletionEvent) CloseHandle(Service.CompletionEvent);
    if (Service.RequestEvent) CloseHandle(Service.RequestEvent);
    if (Service.ControlPage) VirtualFree(Service.ControlPage, 0, MEM_RELEASE);
    Service = {};
}

// The largest multiple of the granularity up to Size that can be reserved.
BOOL ReserveRegion(ULONGLONG Size, ULONG Granularity) {
    for (; Size > 0; Size -= Granularity) {
        PVOID base = VirtualAlloc(NULL, (SIZE_T)Size, MEM_RESERVE, PAGE_READWRITE);
        if (!base) continue;
        Service.RegionBase = (ULONG_PTR)base;
        Service.RegionSize = Size;
        return TRUE;
    }
    return FALSE;
}

// The region rounded up to the granularity, at most MaxRegionPages pages.
ULONGLONG RegionSizeOf(ULONGLONG Size, ULONG Granularity) {
    ULONGLONG rounded = (Size + Granularity - 1) / Granularity * Granularity;
    ULONGLONG largest = MaxRegionPages * Service.PageSize / Granularity * Granularity;
    return rounded < largest ? rounded : largest;
}

BOOL StartThread() {
    ULONG words = (PagesOf(Service.RegionSize) + 31) / 32;
    PULONG bits = (PULONG)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (SIZE_T)words * sizeof(ULONG));
    if (!bits) return VEXO_FAIL(ERROR_NOT_ENOUGH_MEMORY);
    RtlInitializeBitMap(&Service.Pages, bits, PagesOf(Service.RegionSize));
    Service.Hint = 0;
    Service.Stop = 0;
    Service.Thread = CreateThread(NULL, 0, UserCacheMemoryThread, NULL, 0, NULL);
    if (!Service.Thread) return VEXO_FAIL(GetLastError());
    return TRUE;
}

BOOL InitState(ULONGLONG RegionSize) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    Service.PageSize = system.dwPageSize;
    Service.ControlPage =
        (UserCacheControlPage*)VirtualAlloc(NULL, Service.PageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!Service.ControlPage) return VEXO_FAIL(GetLastError());
    Service.RequestEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (!Service.RequestEvent) return VEXO_FAIL(GetLastError());
    Service.CompletionEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (!Service.CompletionEvent) return VEXO_FAIL(GetLastError());
    if ((LONGLONG)RegionSize < 0) return VEXO_FAIL(ERROR_INVALID_PARAMETER);
    ULONGLONG size = RegionSizeOf(RegionSize, system.dwAllocationGranularity);
    if (!ReserveRegion(size, system.dwAllocationGranularity)) return VEXO_FAIL(ERROR_NOT_ENOUGH_MEMORY);
    return StartThread();
}

BOOL UserCacheInit(ULONGLONG RegionSize) {
    Service = {};
    if (InitState(RegionSize)) return TRUE;
    DWORD error = GetLastError();
    ReleaseState();
    SetLastError(error);
    return FALSE;
}

VOID UserCacheShutdown() {
    InterlockedExchange(&Service.Stop, 1);
    SetEvent(Service.RequestEvent);
    WaitForSingleObject(Service.Thread, INFINITE);
    ReleaseState();
}

}  // namespace

BOOL UserCacheStart(ULONGLONG RegionSize) {
    AcquireBusy();
    BOOL running = Service.Running;
    if (!running && RegionSize > 0 && UserCacheInit(RegionSize)) {
        Service.Running = running = TRUE;
    } else if (!running && RegionSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
    }
    if (running) Service.References++;
    DWORD error = GetLastError();
    ReleaseBusy();
    SetLastError(running ? NO_ERROR : error);
    return running;
}

VOID UserCacheStop() {
    AcquireBusy();
    if (Service.Running && --Service.References == 0) UserCacheShutdown();
    ReleaseBusy();
}

UserCacheDescriptor* UserCacheCreateDescriptor() {
    if (!Service.Running) {
        SetLastError(ERROR_NOT_READY);
        return NULL;
    }
    UserCacheDescriptor* descriptor =
        (UserCacheDescriptor*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(UserCacheDescriptor));
    if (!descriptor) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    // Sign-extended as the driver reads them.
    descriptor->RequestEvent = (uint64_t)(LONG_PTR)Service.RequestEvent;
    descriptor->CompletionEvent = (uint64_t)(LONG_PTR)Service.CompletionEvent;
    descriptor->RegionSize = Service.RegionSize;
    descriptor->ControlPage = (uint64_t)(LONG_PTR)Service.ControlPage;
    return descriptor;
}
