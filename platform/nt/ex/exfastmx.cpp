// Fast mutexes: a count that is 1 when free; an uncontended acquire or release is one atomic
// operation, a contended one waits on the mutex's synchronization event. Not recursive: the
// owner acquiring again is a verifier failure. Held at APC_LEVEL.
#include "ntos.h"

namespace {

VOID ExpAcquire(PFAST_MUTEX FastMutex, PKTHREAD Thread) {
    if (FastMutex->Owner == Thread) PlatVerifierFail("fast mutex %p acquired again by its owner", (void*)FastMutex);
    if (InterlockedDecrement(&FastMutex->Count) != 0) {
        InterlockedIncrement((volatile LONG*)&FastMutex->Contention);
        KeWaitForSingleObject(&FastMutex->Event, WrExecutive, KernelMode, FALSE, NULL);
    }
    FastMutex->Owner = Thread;
}

VOID ExpRelease(PFAST_MUTEX FastMutex, PKTHREAD Thread) {
    if (FastMutex->Owner != Thread) PlatVerifierFail("release of fast mutex %p not owned by the current thread", (void*)FastMutex);
    FastMutex->Owner = NULL;
    if (InterlockedIncrement(&FastMutex->Count) <= 0) KeSetEvent(&FastMutex->Event, 0, FALSE);
}

}  // namespace

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    FastMutex->Count = 1;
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
    if (InterlockedCompareExchange(&FastMutex->Count, 0, 1) != 1) {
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
