// Spin locks: real locks holding the owner's thread, taken at DISPATCH_LEVEL. A holder that
// the host deschedules does not make the others burn a core: they yield after a short spin.
#include "ki.h"

#include <sched.h>

namespace {

BOOLEAN KiTryAcquireSpinLock(PKSPIN_LOCK SpinLock, PKTHREAD Thread, PULONG_PTR Owner) {
    *Owner = 0;
    return __atomic_compare_exchange_n(SpinLock, Owner, (ULONG_PTR)Thread, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// Waiters only read the lock word until it is free, so the holder's line is not taken from it
// on every turn.
VOID KiAcquireContendedSpinLock(PKSPIN_LOCK SpinLock, PKTHREAD Thread) {
    ULONG_PTR owner;
    for (ULONG spins = 0;; spins++) {
        if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0 && KiTryAcquireSpinLock(SpinLock, Thread, &owner)) return;
        if (spins < 64) {
            __builtin_ia32_pause();
        } else {
            sched_yield();
        }
    }
}

// One compare-exchange when the lock is free: the owner check is made only when it is not,
// from the word the compare-exchange read.
VOID KiAcquireSpinLockRaw(PKSPIN_LOCK SpinLock, PKTHREAD Thread) {
    ULONG_PTR owner;
    if (KiTryAcquireSpinLock(SpinLock, Thread, &owner)) return;
    if (owner == (ULONG_PTR)Thread) PlatVerifierFail("spin lock %p acquired again by its owner", (void*)SpinLock);
    KiAcquireContendedSpinLock(SpinLock, Thread);
}

VOID KiReleaseSpinLockRaw(PKSPIN_LOCK SpinLock, PKTHREAD Thread) {
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) != (ULONG_PTR)Thread) {
        PlatVerifierFail("release of spin lock %p not held by the current thread", (void*)SpinLock);
    }
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

}  // namespace

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    PKTHREAD thread = KeGetCurrentThread();
    KiCheckThreadIrqlAtMost(thread, DISPATCH_LEVEL, "KeAcquireSpinLock");
    KiRaiseThreadIrql(thread, DISPATCH_LEVEL, OldIrql);
    KiAcquireSpinLockRaw(SpinLock, thread);
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    PKTHREAD thread = KeGetCurrentThread();
    KiReleaseSpinLockRaw(SpinLock, thread);
    KiLowerThreadIrql(thread, NewIrql);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    PKTHREAD thread = KeGetCurrentThread();
    if (thread->Irql < DISPATCH_LEVEL) PlatVerifierFail("KeAcquireSpinLockAtDpcLevel at IRQL %u", thread->Irql);
    KiAcquireSpinLockRaw(SpinLock, thread);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) { KiReleaseSpinLockRaw(SpinLock, KeGetCurrentThread()); }

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
    LockHandle->Lock = SpinLock;
    KeAcquireSpinLock(SpinLock, &LockHandle->OldIrql);
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) {
    KeReleaseSpinLock(LockHandle->Lock, LockHandle->OldIrql);
}
