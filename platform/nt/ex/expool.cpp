// Pool: blocks from the host heap, never below 4 GiB (user memory lives below 2 GiB), each
// one tracked by tag for the verifier. Freeing a block not outstanding, or with another tag
// than it was allocated with, aborts.
#include "ntos.h"
#include "../vf/vfp.h"

#include <stdlib.h>
#include <sys/mman.h>

namespace {

constexpr ULONG ExpProtectedPool = 0x80000000;
constexpr ULONG ExpDefaultTag = TORV_POOL_TAG('N', 'o', 'n', 'e');
constexpr ULONG_PTR ExpLowestPoolAddress = 0x100000000ULL;
constexpr ULONG_PTR ExpHighMappingHint = 0x200000000000ULL;

PVOID ExpHostAllocate(SIZE_T Bytes) {
    SIZE_T total = sizeof(VF_POOL_HEADER) + Bytes;
    VF_POOL_HEADER* header = (VF_POOL_HEADER*)malloc(total);
    if (header && (ULONG_PTR)header < ExpLowestPoolAddress) {
        // A heap that grew into the low 4 GiB: take a mapping of our own far above it.
        free(header);
        header = (VF_POOL_HEADER*)mmap((PVOID)ExpHighMappingHint, total, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (header == MAP_FAILED || (ULONG_PTR)header < ExpLowestPoolAddress) return NULL;
        header->Mapped = TRUE;
    } else if (header) {
        header->Mapped = FALSE;
    }
    return header ? header + 1 : NULL;
}

// The header's size is the one the block was tracked with: a mapping's length follows.
VOID ExpHostFree(PVOID Block) {
    VF_POOL_HEADER* header = (VF_POOL_HEADER*)Block - 1;
    if (header->Mapped) {
        munmap(header, sizeof(VF_POOL_HEADER) + (header->Bytes ? header->Bytes : 1));
    } else {
        free(header);
    }
}

PVOID ExpAllocate(SIZE_T NumberOfBytes, ULONG Tag) {
    PVOID block = ExpHostAllocate(NumberOfBytes ? NumberOfBytes : 1);
    if (!block || VfTrackPoolBlock(block, Tag, NumberOfBytes)) return block;
    ExpHostFree(block);
    return NULL;
}

// Injected: the fault check's answer to the routine's call.
PVOID ExpAllocateChecked(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, NTSTATUS Injected) {
    PVOID block = NT_SUCCESS(Injected) ? ExpAllocate(NumberOfBytes, Tag) : NULL;
    if (!block && (PoolType & POOL_RAISE_IF_ALLOCATION_FAILURE)) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    return block;
}

VOID ExpFree(PVOID P, BOOLEAN CheckTag, ULONG Tag) {
    if (!P) PlatVerifierFail("free of a NULL pool block");
    ULONG allocatedTag;
    SIZE_T bytes;
    if (!VfForgetPoolBlock(P, &allocatedTag, &bytes)) {
        PlatVerifierFail("free of pool block %p, which is not allocated (freed twice?)", P);
    }
    if (CheckTag && (Tag & ~ExpProtectedPool) != (allocatedTag & ~ExpProtectedPool)) {
        PlatVerifierFail("pool block %p allocated with tag 0x%08X freed with tag 0x%08X", P, allocatedTag, Tag);
    }
    ExpHostFree(P);
}

}  // namespace

PVOID ExpAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) { return ExpAllocate(NumberOfBytes, Tag); }

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return ExpAllocateChecked(PoolType, NumberOfBytes, Tag, PLAT_FAULT_CHECK("ExAllocatePoolWithTag"));
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return ExpAllocateChecked(PoolType, NumberOfBytes, ExpDefaultTag, PLAT_FAULT_CHECK("ExAllocatePool"));
}

// Quota allocations raise on failure unless the caller asked for NULL.
PVOID ExAllocatePoolWithQuotaTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    constexpr ULONG quotaFailInsteadOfRaise = 8;
    POOL_TYPE type = (PoolType & quotaFailInsteadOfRaise) ? PoolType : (POOL_TYPE)(PoolType | POOL_RAISE_IF_ALLOCATION_FAILURE);
    return ExpAllocateChecked(type, NumberOfBytes, Tag, PLAT_FAULT_CHECK("ExAllocatePoolWithQuotaTag"));
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { ExpFree(P, TRUE, Tag); }

BOOLEAN ExpIsPoolAddress(PCVOID Address) { return VfIsPoolAddress(Address); }

VOID ExFreePool(PVOID P) { ExpFree(P, FALSE, 0); }

VOID ExpReleaseLeftoverPool() { VfReleaseAllPoolBlocks(ExpHostFree); }

VOID ExpForgetLeftoverPool() {
    VfReleaseAllPoolBlocks([](PVOID) {});
}
