// Fast mutexes: an uncontended acquire or release is one atomic operation; a contended
// acquire waits on the mutex's synchronization event. Not recursive: the owner acquiring
// again is a verifier failure. Held at APC_LEVEL.
//
// A release never hands the mutex to a waiter that may be asleep: it frees it for whichever
// running thread comes first and wakes one waiter to try again. A waiter that has tried for
// longer than ExpStarvationTime asks for a hand-over instead: the next release leaves the
// mutex owned by the pending owner, and the waiter it wakes takes it.
#include "ntos.h"

#include <chrono>

namespace {

// Count: free, owned, owned with waiters that may sleep, owned with a waiter that starves.
enum : LONG { ExpFree = 1, ExpOwned = 0, ExpContended = -1, ExpHandOverWanted = -2 };

const PKTHREAD ExpPendingOwner = (PKTHREAD)1;

constexpr std::chrono::steady_clock::duration ExpStarvationTime = std::chrono::milliseconds(2);

// Marks the mutex as waited for (or wanted handed over) unless it is free; TRUE when it was
// free and is now ours.
BOOLEAN ExpMarkOrTake(PFAST_MUTEX FastMutex, LONG Mark) {
    LONG count = __atomic_load_n(&FastMutex->Count, __ATOMIC_RELAXED);
    for (;;) {
        if (count == ExpFree) {
            if (__atomic_compare_exchange_n(&FastMutex->Count, &count, ExpContended, FALSE, __ATOMIC_ACQUIRE,
                                            __ATOMIC_RELAXED))
                return TRUE;
            continue;
        }
        if (count <= Mark) return FALSE;
        if (__atomic_compare_exchange_n(&FastMutex->Count, &count, Mark, FALSE, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return FALSE;
    }
}

// Whether this woken waiter takes the ownership a release left pending.
BOOLEAN ExpTakePending(PFAST_MUTEX FastMutex, PKTHREAD Thread) {
    PKTHREAD pending = ExpPendingOwner;
    return __atomic_compare_exchange_n(&FastMutex->Owner, &pending, Thread, FALSE, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

VOID ExpAcquireContended(PFAST_MUTEX FastMutex, PKTHREAD Thread) {
    InterlockedIncrement((volatile LONG*)&FastMutex->Contention);
    auto since = std::chrono::steady_clock::now();
    LONG mark = ExpContended;
    for (;;) {
        if (ExpMarkOrTake(FastMutex, mark)) return;
        KeWaitForSingleObject(&FastMutex->Event, WrExecutive, KernelMode, FALSE, NULL);
        if (ExpTakePending(FastMutex, Thread)) return;
        if (std::chrono::steady_clock::now() - since > ExpStarvationTime) mark = ExpHandOverWanted;
    }
}

VOID ExpAcquire(PFAST_MUTEX FastMutex, PKTHREAD Thread) {
    if (FastMutex->Owner == Thread) PlatVerifierFail("fast mutex %p acquired again by its owner", (void*)FastMutex);
    if (InterlockedCompareExchange(&FastMutex->Count, ExpOwned, ExpFree) != ExpFree) ExpAcquireContended(FastMutex, Thread);
    FastMutex->Owner = Thread;
}

VOID ExpRelease(PFAST_MUTEX FastMutex, PKTHREAD Thread) {
    if (FastMutex->Owner != Thread) PlatVerifierFail("release of fast mutex %p not owned by the current thread", (void*)FastMutex);
    LONG wanted = ExpHandOverWanted;
    if (__atomic_compare_exchange_n(&FastMutex->Count, &wanted, ExpContended, FALSE, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        __atomic_store_n(&FastMutex->Owner, ExpPendingOwner, __ATOMIC_RELEASE);
        KeSetEvent(&FastMutex->Event, 0, FALSE);
        return;
    }
    FastMutex->Owner = NULL;
    if (InterlockedExchange(&FastMutex->Count, ExpFree) < ExpOwned) KeSetEvent(&FastMutex->Event, 0, FALSE);
}

}  // namespace

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    FastMutex->Count = ExpFree;
    FastMutex->Owner = NULL;
    FastMutex->Contention = 0;
    FastMutex->OldIrql = PASSIVE_LEVEL;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    ExpAcquire(FastMutex, KeGetCurrentThread());
    FastMutex->OldIrql = old;
}

VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    KIRQL old = (KIRQL)FastMutex->OldIrql;
    ExpRelease(FastMutex, KeGetCurrentThread());
    KeLowerIrql(old);
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    if (InterlockedCompareExchange(&FastMutex->Count, ExpOwned, ExpFree) != ExpFree) {
        KeLowerIrql(old);
        return FALSE;
    }
    FastMutex->Owner = KeGetCurrentThread();
    FastMutex->OldIrql = old;
    return TRUE;
}

// The unsafe forms leave the IRQL alone: the caller is in a critical region already.
VOID ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex) { ExpAcquire(FastMutex, KeGetCurrentThread()); }
VOID ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex) { ExpRelease(FastMutex, KeGetCurrentThread()); }
