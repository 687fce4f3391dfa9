// Start-up and shutdown of the executive, and the event and semaphore object types. Each
// boot starts from nothing: the state a previous machine of this process left is reset.
#include "ntos.h"
#include "../ob/obp.h"
#include "../ps/psp.h"
#include "../se/sep.h"
#include "../vf/vfp.h"

POBJECT_TYPE ExEventObjectType;
POBJECT_TYPE ExSemaphoreObjectType;

VOID ExpStartWorkerThreads();
VOID ExpStopWorkerThreads();
VOID ExpWaitForIdleWorkers();

namespace {

constexpr ACCESS_MASK ExpEventAllAccess = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3;
constexpr ACCESS_MASK ExpSemaphoreAllAccess = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3;

POBJECT_TYPE ExpCreateWaitableType(PCWSTR Name, ACCESS_MASK AllAccess) {
    OB_TYPE_INITIALIZER initializer = {};
    initializer.Name = Name;
    initializer.GenericMapping = {STANDARD_RIGHTS_READ | 0x1, STANDARD_RIGHTS_WRITE | 0x2,
                                  STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, AllAccess};
    initializer.ValidAccessMask = AllAccess;
    initializer.Waitable = TRUE;
    POBJECT_TYPE type;
    ObCreateObjectType(&initializer, &type);
    return type;
}

}  // namespace

VOID ExpInitializeExecutive() {
    VfResetFaultCounts();
    VfResetIrpTracking();
    KiInitializeClock();
    ObpInitialize();
    SepInitialize();
    PspInitialize();
    ExEventObjectType = ExpCreateWaitableType(u"Event", ExpEventAllAccess);
    ExSemaphoreObjectType = ExpCreateWaitableType(u"Semaphore", ExpSemaphoreAllAccess);
    MmInitializeSectionType();
    KiStartTimerThread();
    KiStartDpcThread();
    ExpStartWorkerThreads();
}

// A timer set later (a retry that work items arm) never fires.
VOID ExpStopTimers() {
    KiHoldTimers();
    PspRunInSystemThread([] { KeFlushQueuedDpcs(); });
    ExpWaitForIdleWorkers();
}

// Must run on a thread the kernel did not start: it waits for every kernel thread to end.
VOID ExpShutdownExecutive() {
    ExpStopWorkerThreads();
    KiStopDpcThread();
    KiStopTimerThread();
    PspExitProcesses();
    ObpShutdownNamespace();
    PspShutdown();
    ExEventObjectType = NULL;
    ExSemaphoreObjectType = NULL;
    MmShutdownSectionType();
    SepShutdown();
    ObpShutdown();
    ExpFreePPLists();
    VfResetFaultState();
}
