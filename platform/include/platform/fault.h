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
#include <functional>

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

#define PLAT_FAULT_POINT()                                             \
    do {                                                               \
        NTSTATUS plat_fault_status_ = PlatFaultCheck(__func__);        \
        if (!NT_SUCCESS(plat_fault_status_)) return plat_fault_status_; \
    } while (0)
