// Fault injection: a test makes a platform routine fail by name, on its Nth call from now
// or on every call, with a chosen status; and removes optional routines from the set that
// MmGetSystemRoutineAddress finds.
#pragma once

#include "../ntdef.h"
#include "../nt/ex.h"

NT_EXTERN_C_BEGIN

// Call counts start again at every boot; injections and removed routines are dropped when
// the machine shuts down.
//
// Every injectable routine calls this on entry with its own name and fails with the
// returned status when it is not STATUS_SUCCESS (routines that return a pointer return
// NULL instead; routines that return a Win32 BOOL set the mapped last error).
NTSTATUS PlatFaultCheck(PCSTR Routine);

// Nth: 1 fails the next call, 2 the one after, ...; 0 fails every call until cleared.
VOID PlatFaultInject(PCSTR Routine, ULONG Nth, NTSTATUS Status);
VOID PlatFaultClear(PCSTR Routine);
VOID PlatFaultClearAll(void);
// How many calls the routine has had since the machine booted (counted only for routines
// that call PlatFaultCheck).
ULONG PlatFaultCallCount(PCSTR Routine);

// Optional kernel routines a test takes away from MmGetSystemRoutineAddress; GetProcAddress
// does not find them either.
VOID PlatRemoveSystemRoutine(PCSTR Routine);
VOID PlatRestoreSystemRoutines(void);
BOOLEAN PlatIsSystemRoutineRemoved(PCSTR Routine);

NT_EXTERN_C_END

#ifdef __cplusplus
#include <atomic>
#include <functional>

// A call site of one routine: after its first check the site keeps the routine's record, so
// the checks after it neither look the name up nor compare it. The site lives in the image
// that holds the name, so neither outlives the other.
struct PLAT_FAULT_SITE {
    PCSTR Routine;
    std::atomic<PVOID> Record;
    constexpr explicit PLAT_FAULT_SITE(PCSTR Name) : Routine(Name), Record(nullptr) {}
};
// PlatFaultCheck through a site: it counts and fails alike.
NTSTATUS PlatFaultCheckSite(PLAT_FAULT_SITE& Site);

// PlatFaultCheck(Routine) through a site of its own at the place it is written.
#define PLAT_FAULT_CHECK(Routine)                                         \
    ({                                                                    \
        static constinit PLAT_FAULT_SITE plat_fault_site_{Routine};       \
        PlatFaultCheckSite(plat_fault_site_);                             \
    })

// The calling routine fails with the injected status.
#define PLAT_FAULT_POINT()                                              \
    do {                                                                \
        NTSTATUS plat_fault_status_ = PLAT_FAULT_CHECK(__func__);       \
        if (!NT_SUCCESS(plat_fault_status_)) return plat_fault_status_; \
    } while (0)

// Instead of failing, the routine's Nth call (0: every call) first runs the action on the
// calling thread and then goes on: the way a test puts an event (a process ending, say) at a
// certain point of another thread's work. Cleared as injections are.
VOID PlatFaultInjectAction(PCSTR Routine, ULONG Nth, std::function<void()> Action);

// A system work queue held: its workers finish what they run and take nothing new until it
// is let go, so what a driver queues there meanwhile comes late. The release returns once
// everything queued before it has run; shutdown lets the queue go.
VOID PlatHoldWorkQueue(WORK_QUEUE_TYPE QueueType);
VOID PlatReleaseWorkQueue(WORK_QUEUE_TYPE QueueType);
#endif

