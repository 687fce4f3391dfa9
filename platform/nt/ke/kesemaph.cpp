// Semaphores: a count up to a limit; releasing past the limit raises
// STATUS_SEMAPHORE_LIMIT_EXCEEDED and leaves the count as it was.
#include "ki.h"

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    KiInitializeDispatcherHeader(&Semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE) / sizeof(LONG), Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, LONG Increment, LONG Adjustment, BOOLEAN Wait) {
    KI_WAIT_GUARD guard(Semaphore);
    LONG previous = Semaphore->Header.SignalState;
    LONG next;
    if (Adjustment <= 0 || __builtin_add_overflow(previous, Adjustment, &next) || next > Semaphore->Limit) {
        guard.Unlock();
        ExRaiseStatus(STATUS_SEMAPHORE_LIMIT_EXCEEDED);
    }
    Semaphore->Header.SignalState = next;
    if (previous == 0) KiWaitTest(&Semaphore->Header, guard);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
    KI_WAIT_GUARD guard(Semaphore);
    return Semaphore->Header.SignalState;
}
