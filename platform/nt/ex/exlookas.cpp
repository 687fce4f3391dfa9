// Lookaside lists: up to Depth freed blocks kept for the next allocation; beyond that a
// free goes back to the pool (or the list's free routine).
#include "ntos.h"

namespace {

constexpr USHORT ExpMinimumDepth = 4;

VOID ExpInitializeLookaside(PGENERAL_LOOKASIDE Lookaside, POOL_TYPE Type, PALLOCATE_FUNCTION Allocate,
                            PFREE_FUNCTION Free, SIZE_T Size, ULONG Tag, USHORT Depth) {
    RtlZeroMemory(Lookaside, sizeof(*Lookaside));
    Lookaside->Depth = Depth ? Depth : ExpMinimumDepth;
    Lookaside->MaximumDepth = Lookaside->Depth;
    Lookaside->Type = Type;
    Lookaside->Tag = Tag;
    Lookaside->Size = (ULONG)(Size < sizeof(SINGLE_LIST_ENTRY) ? sizeof(SINGLE_LIST_ENTRY) : Size);
    Lookaside->Allocate = Allocate;
    Lookaside->Free = Free;
    InitializeListHead(&Lookaside->ListEntry);
    KeInitializeSpinLock(&Lookaside->Lock);
}

// Blocks held: every free that was kept minus every allocation that was served from the list.
ULONG ExpCachedCount(PGENERAL_LOOKASIDE Lookaside) {
    return (Lookaside->TotalFrees - Lookaside->FreeMisses) - (Lookaside->TotalAllocates - Lookaside->AllocateMisses);
}

// Injected is the fault check's answer to the routine's call: a test fails the allocation
// whether or not the list holds a free block.
PVOID ExpAllocateFromLookaside(PGENERAL_LOOKASIDE Lookaside, NTSTATUS Injected) {
    if (!NT_SUCCESS(Injected)) return NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Lookaside->Lock, &irql);
    Lookaside->TotalAllocates++;
    PSINGLE_LIST_ENTRY entry = PopEntryList(&Lookaside->ListHead);
    if (!entry) Lookaside->AllocateMisses++;
    KeReleaseSpinLock(&Lookaside->Lock, irql);
    if (entry) return entry;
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
    KIRQL irql;
    KeAcquireSpinLock(&Lookaside->Lock, &irql);
    BOOLEAN keep = ExpCachedCount(Lookaside) < Lookaside->Depth;
    Lookaside->TotalFrees++;
    if (keep) {
        PushEntryList(&Lookaside->ListHead, (PSINGLE_LIST_ENTRY)Entry);
    } else {
        Lookaside->FreeMisses++;
    }
    KeReleaseSpinLock(&Lookaside->Lock, irql);
    if (!keep) ExpReleaseBlock(Lookaside, Entry);
}

VOID ExpDeleteLookaside(PGENERAL_LOOKASIDE Lookaside) {
    KIRQL irql;
    KeAcquireSpinLock(&Lookaside->Lock, &irql);
    PSINGLE_LIST_ENTRY entries = Lookaside->ListHead.Next;
    Lookaside->ListHead.Next = NULL;
    KeReleaseSpinLock(&Lookaside->Lock, irql);
    while (entries) {
        PSINGLE_LIST_ENTRY next = entries->Next;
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
