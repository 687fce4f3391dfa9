// The wait locks: a table of locks, each guarding the signal state and wait list of the
// objects whose addresses pick it, and the guard that takes several of them in index order.
#include "ki.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

KI_WAIT_LOCK KiWaitLocks[KiWaitLockCount];

namespace {

constexpr LONGLONG KiLockSpinNanoseconds = 20000;

constexpr ULONG KiLockWords = KiWaitLockCount / 64;

BOOLEAN KiHasLock(const ULONGLONG* Set, ULONG Index) { return (Set[Index / 64] >> (Index % 64)) & 1; }

VOID KiAddLock(ULONGLONG* Set, ULONG Index) { Set[Index / 64] |= 1ULL << (Index % 64); }

// Calls Routine with each index of the set, in order.
template <typename ROUTINE>
VOID KiForEachLock(const ULONGLONG* Set, ROUTINE Routine) {
    for (ULONG word = 0; word < KiLockWords; word++) {
        for (ULONGLONG bits = Set[word]; bits; bits &= bits - 1) Routine(word * 64 + (ULONG)__builtin_ctzll(bits));
    }
}

BOOLEAN KiHostIsMultiprocessor() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 1;
}

}  // namespace

const BOOLEAN KiSpinPays = KiHostIsMultiprocessor();

VOID KiOpenGateNow(std::atomic<ULONG>* Gate) {
    if (Gate->exchange(KiGateOpen, std::memory_order_release) == KiGateSleeping)
        syscall(SYS_futex, Gate, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
}

void KI_WAIT_LOCK::LockContended() {
    // Only the span between the two times counts: this one runs from now.
    if (KiSpinPays && KiSpinUntil(0, KiLockSpinNanoseconds, [this] {
            return Word_.load(std::memory_order_relaxed) == KiLockFree && try_lock();
        })) {
        return;
    }
    // Whoever holds it now sees the sleepers mark when it leaves.
    while (Word_.exchange(KiLockSleepers, std::memory_order_acquire) != KiLockFree)
        syscall(SYS_futex, &Word_, FUTEX_WAIT_PRIVATE, KiLockSleepers, NULL, NULL, 0);
}

void KI_WAIT_LOCK::WakeOne() { syscall(SYS_futex, &Word_, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0); }

VOID KI_WAIT_GUARD::LockEach() {
    KiForEachLock(Locks_, [](ULONG Index) { KiWaitLocks[Index].lock(); });
}

VOID KI_WAIT_GUARD::UnlockEach() {
    KiForEachLock(Locks_, [](ULONG Index) { KiWaitLocks[Index].unlock(); });
}

VOID KI_WAIT_GUARD::OpenDeferred() {
    ULONG count = DeferredCount_;
    DeferredCount_ = 0;
    for (ULONG i = 0; i < count; i++) KiOpenGateNow(Deferred_[i]);
}

BOOLEAN KI_WAIT_GUARD::Extend(PKWAIT_BLOCK Blocks, ULONG Count) {
    ULONGLONG wanted[KiLockWords] = {};
    for (ULONG i = 0; i < Count; i++) {
        ULONG index = KiWaitLockIndex(Blocks[i].Object);
        if (!KiHasLock(Locks_, index)) KiAddLock(wanted, index);
    }
    // Out of order only while each is free at once: a try never waits for anyone.
    BOOLEAN atOnce = TRUE;
    KiForEachLock(wanted, [&](ULONG Index) {
        if (atOnce && KiWaitLocks[Index].try_lock()) AddIndex(Index);
        else atOnce = FALSE;
    });
    if (atOnce) return TRUE;
    UnlockLocks();
    KiForEachLock(wanted, [this](ULONG Index) { AddIndex(Index); });
    Lock();
    return FALSE;
}

BOOLEAN KI_WAIT_GUARD::DeferGateOpen(std::atomic<ULONG>* Gate) {
    if (DeferredCount_ == KiMaxDeferredGates) return FALSE;
    Deferred_[DeferredCount_++] = Gate;
    return TRUE;
}
