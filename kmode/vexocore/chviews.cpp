// Shared views: memory the driver maps into a serving process for parameters that do not fit
// in a serving thread's data buffer. Each serving process has one pool of them, shared by
// its channels; a released view is reused by size for a second, then the pool's reaper
// thread unmaps it.
#include "chanp.h"

namespace {

constexpr LONGLONG UmcbViewLifetime = 10000000LL;     // 1 s of system time
constexpr LONGLONG UmcbViewClockSlack = 50000000LL;   // 5 s: the clock went back
constexpr LONGLONG UmcbReaperInterval = -10000000LL;  // 1 s

LONGLONG Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

VOID UnmapView(PUMCB_VIEW_POOL Pool, PUMCB_SHARED_VIEW View) {
    ZwUnmapViewOfSection(Pool->ProcessHandle, View->Base);
    ExFreeToPagedLookasideList(&UmcbData.ViewLookaside, View);
}

VOID TakeFree(PUMCB_SHARED_VIEW View) {
    RemoveEntryList(&View->SizeLinks);
    RemoveEntryList(&View->ReleaseLinks);
}

VOID UnmapFreeViews(PUMCB_VIEW_POOL Pool) {
    LIST_ENTRY views;
    InitializeListHead(&views);
    ExAcquireFastMutex(&Pool->Mutex);
    while (!IsListEmpty(&Pool->ReleaseList)) {
        PUMCB_SHARED_VIEW view = CONTAINING_RECORD(Pool->ReleaseList.Flink, UMCB_SHARED_VIEW, ReleaseLinks);
        TakeFree(view);
        InsertTailList(&views, &view->ReleaseLinks);
    }
    ExReleaseFastMutex(&Pool->Mutex);
    while (!IsListEmpty(&views))
        UnmapView(Pool, CONTAINING_RECORD(RemoveHeadList(&views), UMCB_SHARED_VIEW, ReleaseLinks));
}

// Unmaps, oldest first, the views whose second is over (or whose expiry lies implausibly far
// ahead), up to the first that is still fresh.
VOID ReapExpiredViews(PUMCB_VIEW_POOL Pool) {
    for (;;) {
        LONGLONG now = Now();
        ExAcquireFastMutex(&Pool->Mutex);
        PUMCB_SHARED_VIEW view = IsListEmpty(&Pool->ReleaseList)
                                     ? NULL
                                     : CONTAINING_RECORD(Pool->ReleaseList.Flink, UMCB_SHARED_VIEW, ReleaseLinks);
        BOOLEAN expired = view && (view->Expiry <= now || view->Expiry > now + UmcbViewClockSlack);
        if (expired) TakeFree(view);
        ExReleaseFastMutex(&Pool->Mutex);
        if (!expired) return;
        UnmapView(Pool, view);
    }
}

VOID ReaperThread(PVOID Context) {
    PUMCB_VIEW_POOL pool = (PUMCB_VIEW_POOL)Context;
    LARGE_INTEGER interval;
    interval.QuadPart = UmcbReaperInterval;
    for (;;) {
        KeWaitForSingleObject(&pool->WakeEvent, Executive, KernelMode, FALSE, &interval);
        if (pool->Stop) break;
        ReapExpiredViews(pool);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID DestroyPool(PUMCB_VIEW_POOL Pool) {
    if (Pool->Reaper) {
        Pool->Stop = TRUE;
        KeSetEvent(&Pool->WakeEvent, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(Pool->Reaper, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(Pool->Reaper);
    }
    UnmapFreeViews(Pool);
    if (Pool->ProcessHandle) ZwClose(Pool->ProcessHandle);
    ExFreePoolWithTag(Pool, UMCB_POOL_TAG);
}

NTSTATUS StartReaper(PUMCB_VIEW_POOL Pool) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, ReaperThread, Pool);
    if (!NT_SUCCESS(status)) return status;
    status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, (PVOID*)&Pool->Reaper, NULL);
    ZwClose(handle);
    return status;
}

// A pool of the current process with its own reaper, not yet in the module's list.
NTSTATUS CreatePool(PUMCB_VIEW_POOL* Pool) {
    PUMCB_VIEW_POOL pool =
        (PUMCB_VIEW_POOL)ExAllocatePoolWithTag(UmcbData.NonPagedPoolType, sizeof(UMCB_VIEW_POOL), UMCB_POOL_TAG);
    if (!pool) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(pool, sizeof(*pool));
    pool->NodeTypeCode = VEXO_NTC_UMCB_VIEW_POOL;
    pool->NodeByteSize = sizeof(*pool);
    pool->ProcessId = PsGetCurrentProcessId();
    KeInitializeEvent(&pool->WakeEvent, SynchronizationEvent, FALSE);
    ExInitializeFastMutex(&pool->Mutex);
    InitializeListHead(&pool->SizeList);
    InitializeListHead(&pool->ReleaseList);
    pool->ReferenceCount = 1;
    NTSTATUS status = ObOpenObjectByPointer(PsGetCurrentProcess(), OBJ_KERNEL_HANDLE, NULL, PROCESS_ALL_ACCESS,
                                            PsProcessType, KernelMode, &pool->ProcessHandle);
    if (NT_SUCCESS(status)) status = StartReaper(pool);
    if (!NT_SUCCESS(status)) {
        DestroyPool(pool);
        return status;
    }
    *Pool = pool;
    return STATUS_SUCCESS;
}

// A section of exactly Length bytes from the paging file, mapped read-write into the
// serving process with all of it committed.
NTSTATUS CreateView(PUMCB_VIEW_POOL Pool, ULONG Length, PUMCB_SHARED_VIEW* View) {
    PUMCB_SHARED_VIEW view = (PUMCB_SHARED_VIEW)ExAllocateFromPagedLookasideList(&UmcbData.ViewLookaside);
    if (!view) return STATUS_INSUFFICIENT_RESOURCES;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    LARGE_INTEGER size;
    size.QuadPart = Length;
    HANDLE section;
    NTSTATUS status =
        ZwCreateSection(&section, SECTION_ALL_ACCESS, &attributes, &size, PAGE_READWRITE, SEC_COMMIT, NULL);
    PVOID base = NULL;
    SIZE_T viewSize = 0;
    if (NT_SUCCESS(status)) {
        status = ZwMapViewOfSection(section, Pool->ProcessHandle, &base, 0, Length, NULL, &viewSize, ViewUnmap, 0,
                                    PAGE_READWRITE);
        ZwClose(section);
    }
    if (!NT_SUCCESS(status)) {
        ExFreeToPagedLookasideList(&UmcbData.ViewLookaside, view);
        return status;
    }
    RtlZeroMemory(view, sizeof(*view));
    view->NodeTypeCode = VEXO_NTC_UMCB_SHARED_VIEW;
    view->NodeByteSize = sizeof(*view);
    view->Base = base;
    view->Size = viewSize;
    *View = view;
    return STATUS_SUCCESS;
}

// The smallest free view of at least Length bytes.
PUMCB_SHARED_VIEW TakeFreeView(PUMCB_VIEW_POOL Pool, ULONG Length) {
    PUMCB_SHARED_VIEW found = NULL;
    ExAcquireFastMutex(&Pool->Mutex);
    for (PLIST_ENTRY entry = Pool->SizeList.Flink; entry != &Pool->SizeList; entry = entry->Flink) {
        PUMCB_SHARED_VIEW view = CONTAINING_RECORD(entry, UMCB_SHARED_VIEW, SizeLinks);
        if (view->Size < Length) continue;
        TakeFree(view);
        found = view;
        break;
    }
    ExReleaseFastMutex(&Pool->Mutex);
    return found;
}

// A free view the serving process unmapped itself is forgotten: its addresses are no longer
// the pool's to hand out. Only the serving process can tell (its probes see its own memory).
BOOLEAN StillHeld(PUMCB_VIEW_POOL Pool, PUMCB_SHARED_VIEW View) {
    if (PsGetCurrentProcessId() != Pool->ProcessId) return TRUE;
    return NT_SUCCESS(ExGuarded([&] { ProbeForWrite(View->Base, View->Size, 1); }));
}

PUMCB_SHARED_VIEW TakeHeldView(PUMCB_VIEW_POOL Pool, ULONG Length) {
    for (;;) {
        PUMCB_SHARED_VIEW view = TakeFreeView(Pool, Length);
        if (!view || StillHeld(Pool, view)) return view;
        ExFreeToPagedLookasideList(&UmcbData.ViewLookaside, view);
    }
}

}  // namespace

// Pools are made outside the list's mutex; a pool found there for the same process wins.
NTSTATUS ViewPoolReference(PUMCB_VIEW_POOL* Pool) {
    PUMCB_VIEW_POOL created;
    NTSTATUS status = CreatePool(&created);
    if (!NT_SUCCESS(status)) return status;
    PUMCB_VIEW_POOL existing = NULL;
    ExAcquireFastMutex(&UmcbData.ViewPoolListMutex);
    for (PLIST_ENTRY entry = UmcbData.ViewPoolList.Flink; entry != &UmcbData.ViewPoolList; entry = entry->Flink) {
        PUMCB_VIEW_POOL pool = CONTAINING_RECORD(entry, UMCB_VIEW_POOL, PoolLinks);
        if (pool->ProcessId == created->ProcessId) existing = pool;
    }
    if (existing) {
        existing->ReferenceCount++;
    } else {
        InsertTailList(&UmcbData.ViewPoolList, &created->PoolLinks);
    }
    ExReleaseFastMutex(&UmcbData.ViewPoolListMutex);
    if (existing) DestroyPool(created);
    *Pool = existing ? existing : created;
    return STATUS_SUCCESS;
}

VOID ViewPoolDereference(PUMCB_VIEW_POOL Pool) {
    ExAcquireFastMutex(&UmcbData.ViewPoolListMutex);
    BOOLEAN last = --Pool->ReferenceCount == 0;
    if (last) RemoveEntryList(&Pool->PoolLinks);
    ExReleaseFastMutex(&UmcbData.ViewPoolListMutex);
    if (last) DestroyPool(Pool);
}

// When no view can be made, the pool gives back what it keeps and tries once more.
NTSTATUS ViewPoolGetView(PUMCB_VIEW_POOL Pool, ULONG Length, PUMCB_SHARED_VIEW* View) {
    *View = TakeHeldView(Pool, Length);
    if (*View) return STATUS_SUCCESS;
    NTSTATUS status = CreateView(Pool, Length, View);
    if (NT_SUCCESS(status)) return status;
    UnmapFreeViews(Pool);
    return CreateView(Pool, Length, View);
}

VOID ViewPoolReleaseView(PUMCB_VIEW_POOL Pool, PUMCB_SHARED_VIEW View) {
    View->Expiry = Now() + UmcbViewLifetime;
    ExAcquireFastMutex(&Pool->Mutex);
    PLIST_ENTRY larger = Pool->SizeList.Flink;
    while (larger != &Pool->SizeList && CONTAINING_RECORD(larger, UMCB_SHARED_VIEW, SizeLinks)->Size <= View->Size)
        larger = larger->Flink;
    InsertTailList(larger, &View->SizeLinks);  // just before the first larger view
    InsertTailList(&Pool->ReleaseList, &View->ReleaseLinks);
    ExReleaseFastMutex(&Pool->Mutex);
}

ULONG ViewBaseAddress(PUMCB_SHARED_VIEW View) { return (ULONG)(ULONG_PTR)View->Base; }
