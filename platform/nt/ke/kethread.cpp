// Kernel thread and process records: dispatcher headers, IRQL, modes, wait state, affinity.
#include "ki.h"

// Sets the state that waits, IRQL checks and APC regions start from: a thread begins unsignalled,
// at PASSIVE_LEVEL and attached to its own process.
VOID KiInitializeThread(PKTHREAD Thread, PKPROCESS Process, KPROCESSOR_MODE PreviousMode) {
    KiInitializeDispatcherHeader(&Thread->Header, ThreadObject, 0, 0);
    Thread->Process = Process;
    Thread->ApcStateProcess = Process;
    Thread->Irql = PASSIVE_LEVEL;
    Thread->PreviousMode = PreviousMode;
    Thread->KernelApcDisable = 0;
    Thread->SpecialApcDisable = 0;
    Thread->Terminating = false;
    Thread->Held = false;
    // Must not be a waiting value, or KiClaimWait could end a wait that never began.
    Thread->WaitStatus = STATUS_SUCCESS;  // no wait in progress
    Thread->WaitBlocks = NULL;
    Thread->WaitCount = 0;
    Thread->GateSpinNanoseconds = KiInitialGateSpinNanoseconds;
}

VOID KiInitializeProcess(PKPROCESS Process, PKPROCESS Creator) {
    KiInitializeDispatcherHeader(&Process->Header, ProcessObject, 0, 0);
    // Copied once from the creator; without one, the host's affinity applies.
    Process->Affinity = Creator ? Creator->Affinity : KiHostAffinity();
}
