// Verifier internals: the registry of outstanding pool blocks that the pool allocator
// keeps up to date and the leak queries read.
//
// Lock order: the registry's one lock, taken while its bitmap grows, is a leaf; a free waits
// only for the leak and address questions under way, which call nothing.
#pragma once

#include "ntos.h"

#include <atomic>

// In front of every pool block: its record, written when the block is tracked and read by
// its free and by the leak and address questions.
struct alignas(16) VF_POOL_HEADER {
    SIZE_T Bytes;  // as asked for, 0 too
    ULONG Tag;
    BOOLEAN Mapped;  // the pool's own: the block is a mapping of its own
};
// Records a block handed out by the pool, in its header, or answers FALSE when the record
// cannot be made (no memory for it). Forget removes it and returns its tag and size, or FALSE
// when the block is not outstanding (never allocated, already freed, or a pointer into one).
BOOLEAN VfTrackPoolBlock(PVOID Block, ULONG Tag, SIZE_T Bytes);
BOOLEAN VfForgetPoolBlock(PVOID Block, PULONG Tag, PSIZE_T Bytes);
BOOLEAN VfIsPoolAddress(PCVOID Address);  // inside a block outstanding now
BOOLEAN VfIsPoolRange(ULONG_PTR Start, ULONG_PTR Last);  // overlapping a block outstanding now
// Hands every outstanding block to Release and forgets it: the blocks an earlier machine
// of this process left behind are released when the next machine boots.
VOID VfReleaseAllPoolBlocks(VOID (*Release)(PVOID Block));
// Whether new IRPs get a record; on again at every boot.
// Read by every IRP's allocation, completion and free: a line of its own, so that no lock or
// counter written beside it makes each of those reads a miss.
struct alignas(64) VF_IRP_TRACKING {
    std::atomic<bool> On{true};
};
extern VF_IRP_TRACKING VfIrpTracking;
inline BOOLEAN VfIsTrackingIrps() { return VfIrpTracking.On.load(std::memory_order_relaxed); }
inline VOID VfResetIrpTracking() { VfIrpTracking.On.store(true, std::memory_order_relaxed); }
// Counts of fault checks start again at every boot; injections and removed routines are
// dropped at shutdown.
VOID VfResetFaultCounts();
VOID VfResetFaultState();
