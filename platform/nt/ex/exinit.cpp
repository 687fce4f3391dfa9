// Start-up and shutdown of the executive, and the event and semaphore object types. Each
// boot starts from nothing: the state a previous machine of this process left is reset.
#include "ntos.h"
#include "../ob/obp.h"
#include "../ps/psp.h"
#include "../se/sep.h"
#include "../vf/vfp.h"

#include <limits.h>
#include <malloc.h>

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

// Pool memory stays mapped once the host heap has had it, as non-paged pool stays resident:
// an interlocked list's pop reads the link of an entry that another thread may have popped
// and freed meanwhile (exslist.cpp), and the heap would otherwise give the free top of an
// arena back to the host once it outgrew the trim threshold.
VOID ExpKeepPoolMapped() { mallopt(M_TRIM_THRESHOLD, INT_MAX); }

}  // namespace

VOID ExpInitializeExecutive() {
    ExpKeepPoolMapped();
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
