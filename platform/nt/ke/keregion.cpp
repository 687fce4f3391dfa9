// Per-thread state: critical and guarded regions, previous mode, process attachment.
#include "ki.h"

#include <sched.h>

// Apart from the processor query, these functions work on the calling thread's own record and take
// no lock. The region counters nest, so each enter needs its own leave, and the APC queries
// combine them with the thread's IRQL. Owning a mutex raises the same counter as a critical
// region.
VOID KeEnterCriticalRegion(void) { KeGetCurrentThread()->KernelApcDisable++; }

VOID KeLeaveCriticalRegion(void) {
    PKTHREAD thread = KeGetCurrentThread();
    // Checked before the decrement: from a count of -1 the next enter would reach only 0, which
    // reads as no region.
    if (thread->KernelApcDisable <= 0) PlatVerifierFail("KeLeaveCriticalRegion without a critical region");
    thread->KernelApcDisable--;
}

VOID KeEnterGuardedRegion(void) { KeGetCurrentThread()->SpecialApcDisable++; }

VOID KeLeaveGuardedRegion(void) {
    PKTHREAD thread = KeGetCurrentThread();
    if (thread->SpecialApcDisable <= 0) PlatVerifierFail("KeLeaveGuardedRegion without a guarded region");
    thread->SpecialApcDisable--;
}

BOOLEAN KeAreApcsDisabled(void) {
    PKTHREAD thread = KeGetCurrentThread();
    return thread->KernelApcDisable > 0 || thread->SpecialApcDisable > 0 || thread->Irql >= APC_LEVEL;
}

BOOLEAN KeAreAllApcsDisabled(void) {
    PKTHREAD thread = KeGetCurrentThread();
    return thread->SpecialApcDisable > 0 || thread->Irql >= APC_LEVEL;
}

KPROCESSOR_MODE KeGetPreviousMode(void) { return KeGetCurrentThread()->PreviousMode; }

KPROCESSOR_MODE KiSetPreviousMode(KPROCESSOR_MODE Mode) {
    PKTHREAD thread = KeGetCurrentThread();
    KPROCESSOR_MODE old = thread->PreviousMode;
    thread->PreviousMode = Mode;
    return old;
}

ULONG KeGetCurrentProcessorNumber(void) {
    int cpu = sched_getcpu();
    // A failed host query (-1) reports processor 0.
    return cpu < 0 ? 0 : (ULONG)cpu;
}

VOID KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState) {
    PKTHREAD thread = KeGetCurrentThread();
    // The caller's record keeps the previous process, so attachments nest if undone in reverse
    // order.
    ApcState->Process = thread->ApcStateProcess;
    thread->ApcStateProcess = Process;
}

VOID KeUnstackDetachProcess(PRKAPC_STATE ApcState) { KeGetCurrentThread()->ApcStateProcess = ApcState->Process; }
