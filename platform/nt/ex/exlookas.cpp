// Lookaside lists: up to Depth freed blocks kept for the next allocation; beyond that a
// free goes back to the pool (or the list's free routine). The kept blocks wait on an
// interlocked list, so threads allocate and free at once without a lock between them; a free
// checks the list's depth without one, and racing frees may keep a block or so beyond Depth.
#include "ntos.h"

namespace {

constexpr USHORT ExpMinimumDepth = 4;

VOID ExpInitializeLookaside(PGENERAL_LOOKASIDE Lookaside, POOL_TYPE Type, PALLOCATE_FUNCTION Allocate,
                            PFREE_FUNCTION Free, SIZE_T Size, ULONG Tag, USHORT Depth) {
    RtlZeroMemory(Lookaside, sizeof(*Lookaside));
    InitializeSListHead(&Lookaside->ListHead);
    Lookaside->Depth = Depth ? Depth : ExpMinimumDepth;
    Lookaside->MaximumDepth = Lookaside->Depth;
    Lookaside->Type = Type;
    Lookaside->Tag = Tag;
    Lookaside->Size = (ULONG)(Size < sizeof(SLIST_ENTRY) ? sizeof(SLIST_ENTRY) : Size);
    Lookaside->Allocate = Allocate;
    Lookaside->Free = Free;
    InitializeListHead(&Lookaside->ListEntry);
}

// A statistics counter bumped without a lock or a locked instruction: a bump racing another
// may be lost, which the counters allow.
VOID ExpCount(PULONG Counter) {
    __atomic_store_n(Counter, __atomic_load_n(Counter, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
}

// Injected is the fault check's answer to the routine's call: a test fails the allocation
// whether or not the list holds a free block.
PVOID ExpAllocateFromLookaside(PGENERAL_LOOKASIDE Lookaside, NTSTATUS Injected) {
    if (!NT_SUCCESS(Injected)) return NULL;
    ExpCount(&Lookaside->TotalAllocates);
    PSLIST_ENTRY entry = InterlockedPopEntrySList(&Lookaside->ListHead);
    if (entry) return entry;
    ExpCount(&Lookaside->AllocateMisses);
    if (Lookaside->Allocate) return Lookaside->Allocate(Lookaside->Type, Lookaside->Size, Lookaside->Tag);
    return ExAllocatePoolWithTag(Lookaside->Type, Lookaside->Size, Lookaside->Tag);
}

VOID ExpReleaseBlock(PGENERAL_LOOKASIDE Lookaside, PVOID Entry) {
    if (Lookaside->Free) {
        Lookaside->Free(Entry);
    } else {
        ExFreePoolWithTag(Entry, Lookaside->Tag);
    }
}

VOID ExpFreeToLookaside(PGENERAL_LOOKASIDE Lookaside, PVOID Entry) {
    ExpCount(&Lookaside->TotalFrees);
    if (ExQueryDepthSList(&Lookaside->ListHead) < Lookaside->Depth) {
        InterlockedPushEntrySList(&Lookaside->ListHead, (PSLIST_ENTRY)Entry);
        return;
    }
    ExpCount(&Lookaside->FreeMisses);
    ExpReleaseBlock(Lookaside, Entry);
}

VOID ExpDeleteLookaside(PGENERAL_LOOKASIDE Lookaside) {
    PSLIST_ENTRY entries = InterlockedFlushSList(&Lookaside->ListHead);
    while (entries) {
        PSLIST_ENTRY next = entries->Next;
        ExpReleaseBlock(Lookaside, entries);
        entries = next;
    }
}

}  // namespace

VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                     ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth) {
    ExpInitializeLookaside(&Lookaside->L, (POOL_TYPE)(NonPagedPool | Flags), Allocate, Free, Size, Tag, Depth);
}

VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) { ExpDeleteLookaside(&Lookaside->L); }
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    return ExpAllocateFromLookaside(&Lookaside->L, PLAT_FAULT_CHECK(__func__));
}
VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) { ExpFreeToLookaside(&Lookaside->L, Entry); }

VOID ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                    ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth) {
    ExpInitializeLookaside(&Lookaside->L, (POOL_TYPE)(PagedPool | Flags), Allocate, Free, Size, Tag, Depth);
}

VOID ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) { ExpDeleteLookaside(&Lookaside->L); }
PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
    return ExpAllocateFromLookaside(&Lookaside->L, PLAT_FAULT_CHECK(__func__));
}
VOID ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) { ExpFreeToLookaside(&Lookaside->L, Entry); }
