// The directory name cache's lookaside list, which lives from driver start to unload. The
// per-directory tables of missing names come with the name cache.
#include "vexoprocs.h"

NTSTATUS NameCacheInitialize() {
    FS_SYSTEM_SIZING sizing = FsQuerySystemSizing();
    ExInitializePagedLookasideList(&FsData.NameCacheLookasideList, NULL, NULL, 0, sizeof(NAME_CACHE_ENTRY),
                                   VEXO_NAME_CACHE_TAG, sizing.LookasideDepth);
    FsData.NameCacheLookasideCreated = TRUE;

    // One entry taken and given back shows that the list can supply entries.
    PVOID entry = ExAllocateFromPagedLookasideList(&FsData.NameCacheLookasideList);
    if (entry == NULL) {
        NameCacheUninitialize();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ExFreeToPagedLookasideList(&FsData.NameCacheLookasideList, entry);
    return STATUS_SUCCESS;
}

VOID NameCacheUninitialize() {
    if (!FsData.NameCacheLookasideCreated) return;
    ExDeletePagedLookasideList(&FsData.NameCacheLookasideList);
    FsData.NameCacheLookasideCreated = FALSE;
}
