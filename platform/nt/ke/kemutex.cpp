// Kernel mutexes: recursive for their owner, owned with kernel APCs disabled (the owner is
// in a critical region until the last release). Releasing a mutex the thread does not own
// is a verifier failure.
#include "ki.h"

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    KiInitializeDispatcherHeader(&Mutex->Header, MutantObject, sizeof(KMUTEX) / sizeof(LONG), 1);
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = NULL;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    PKTHREAD thread = KeGetCurrentThread();
    KI_WAIT_GUARD guard(Mutex);
    if (Mutex->OwnerThread != thread) {
        guard.Unlock();
        PlatVerifierFail("KeReleaseMutex of mutex %p not owned by the current thread", (void*)Mutex);
    }
    LONG previous = Mutex->Header.SignalState;
    Mutex->Header.SignalState++;
    if (Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = NULL;
        thread->KernelApcDisable -= Mutex->ApcDisable;
        KiWaitTest(&Mutex->Header, guard);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
    KI_WAIT_GUARD guard(Mutex);
    return Mutex->Header.SignalState;
}
