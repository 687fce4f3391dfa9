// Executive resources: exclusive ownership (recursive), shared ownership (recursive, any
// number of owners), and an exclusive owner may acquire shared as a further exclusive hold.
// Waiters sleep on a semaphore (shared) or a synchronization event (exclusive); a release
// hands ownership to them directly, so a woken waiter owns the resource already.
// Acquisition outside a critical region is not checked.
#include "ntos.h"

#include <sched.h>

#include <vector>

namespace {

struct EXP_OWNER {
    ERESOURCE_THREAD Thread;
    ULONG Count;
};

// The resource's state, kept in ERESOURCE's opaque words. A short spin lock guards it.
struct EXP_RESOURCE {
    LONG Lock;
    ULONG ExclusiveCount;
    ERESOURCE_THREAD ExclusiveOwner;  // EXP_PENDING_OWNER while handed to a woken waiter
    ULONG SharedWaiters;
    ULONG ExclusiveWaiters;
    ULONG SharedGrants;  // shared ownership handed to waiters that have not woken yet
    std::vector<EXP_OWNER> SharedOwners;
    KSEMAPHORE SharedWake;
    KEVENT ExclusiveWake;
};
static_assert(sizeof(EXP_RESOURCE) <= sizeof(((ERESOURCE*)0)->Opaque), "ERESOURCE state does not fit");

constexpr ERESOURCE_THREAD ExpPendingOwner = 1;

EXP_RESOURCE* ExpState(PERESOURCE Resource) { return (EXP_RESOURCE*)Resource->Opaque; }

struct EXP_RESOURCE_GUARD {
    explicit EXP_RESOURCE_GUARD(EXP_RESOURCE* State) : State(State) {
        for (ULONG spins = 0; InterlockedCompareExchange(&State->Lock, 1, 0) != 0; spins++) {
            if (spins < 64) {
                __builtin_ia32_pause();
            } else {
                sched_yield();
            }
        }
    }
    ~EXP_RESOURCE_GUARD() { Unlock(); }
    VOID Unlock() {
        if (Locked) InterlockedExchange(&State->Lock, 0);
        Locked = FALSE;
    }
    EXP_RESOURCE* State;
    BOOLEAN Locked = TRUE;
};

EXP_OWNER* ExpFindOwner(EXP_RESOURCE* State, ERESOURCE_THREAD Thread) {
    for (EXP_OWNER& owner : State->SharedOwners) {
        if (owner.Thread == Thread) return &owner;
    }
    return NULL;
}

BOOLEAN ExpIsShared(EXP_RESOURCE* State) { return !State->SharedOwners.empty() || State->SharedGrants != 0; }
BOOLEAN ExpIsFree(EXP_RESOURCE* State) { return State->ExclusiveCount == 0 && !ExpIsShared(State); }

VOID ExpAddSharedOwner(EXP_RESOURCE* State, ERESOURCE_THREAD Thread) {
    EXP_OWNER* owner = ExpFindOwner(State, Thread);
    if (owner) {
        owner->Count++;
    } else {
        State->SharedOwners.push_back({Thread, 1});
    }
}

// With the lock held and the resource free: after an exclusive release the shared waiters
// (all of them) go first, after a shared release one exclusive waiter, so neither side
// starves. Returns what to wake after the lock is dropped.
VOID ExpGrantWaiters(EXP_RESOURCE* State, BOOLEAN SharedFirst, ULONG* SharedToWake, BOOLEAN* ExclusiveToWake) {
    if (State->SharedWaiters && (SharedFirst || !State->ExclusiveWaiters)) {
        *SharedToWake = State->SharedWaiters;
        State->SharedGrants += State->SharedWaiters;
        State->SharedWaiters = 0;
    } else if (State->ExclusiveWaiters) {
        State->ExclusiveWaiters--;
        State->ExclusiveCount = 1;
        State->ExclusiveOwner = ExpPendingOwner;
        *ExclusiveToWake = TRUE;
    }
}

VOID ExpWake(EXP_RESOURCE* State, ULONG SharedToWake, BOOLEAN ExclusiveToWake) {
    if (SharedToWake) KeReleaseSemaphore(&State->SharedWake, 0, (LONG)SharedToWake, FALSE);
    if (ExclusiveToWake) KeSetEvent(&State->ExclusiveWake, 0, FALSE);
}

// Waits for a shared grant; the waiter then records itself as an owner.
VOID ExpWaitShared(EXP_RESOURCE* State, ERESOURCE_THREAD Thread) {
    KeWaitForSingleObject(&State->SharedWake, WrExecutive, KernelMode, FALSE, NULL);
    EXP_RESOURCE_GUARD guard(State);
    State->SharedGrants--;
    ExpAddSharedOwner(State, Thread);
}

VOID ExpReleaseFor(PERESOURCE Resource, ERESOURCE_THREAD Thread) {
    EXP_RESOURCE* state = ExpState(Resource);
    ULONG sharedToWake = 0;
    BOOLEAN exclusiveToWake = FALSE;
    {
        EXP_RESOURCE_GUARD guard(state);
        BOOLEAN exclusive = state->ExclusiveCount && state->ExclusiveOwner == Thread;
        if (exclusive) {
            state->ExclusiveCount--;
            if (state->ExclusiveCount == 0) state->ExclusiveOwner = 0;
        } else {
            EXP_OWNER* owner = ExpFindOwner(state, Thread);
            if (!owner) {
                guard.Unlock();
                PlatVerifierFail("release of resource %p not held by thread %p", (void*)Resource, (void*)Thread);
            }
            if (--owner->Count == 0) std::erase_if(state->SharedOwners, [](const EXP_OWNER& o) { return o.Count == 0; });
        }
        if (ExpIsFree(state)) ExpGrantWaiters(state, exclusive, &sharedToWake, &exclusiveToWake);
    }
    ExpWake(state, sharedToWake, exclusiveToWake);
}

BOOLEAN ExpAcquireShared(PERESOURCE Resource, BOOLEAN Wait, BOOLEAN StarveExclusive) {
    EXP_RESOURCE* state = ExpState(Resource);
    ERESOURCE_THREAD thread = ExGetCurrentResourceThread();
    {
        EXP_RESOURCE_GUARD guard(state);
        if (state->ExclusiveCount && state->ExclusiveOwner == thread) {
            state->ExclusiveCount++;
            return TRUE;
        }
        EXP_OWNER* owner = ExpFindOwner(state, thread);
        if (owner) {
            owner->Count++;
            return TRUE;
        }
        BOOLEAN exclusiveAhead = state->ExclusiveCount || (state->ExclusiveWaiters && !StarveExclusive);
        if (!exclusiveAhead) {
            ExpAddSharedOwner(state, thread);
            return TRUE;
        }
        if (!Wait) return FALSE;
        state->SharedWaiters++;
    }
    ExpWaitShared(state, thread);
    return TRUE;
}

}  // namespace

NTSTATUS ExInitializeResourceLite(PERESOURCE Resource) {
    InitializeListHead(&Resource->SystemResourcesList);
    EXP_RESOURCE* state = new (Resource->Opaque) EXP_RESOURCE();
    KeInitializeSemaphore(&state->SharedWake, 0, MAXLONG);
    KeInitializeEvent(&state->ExclusiveWake, SynchronizationEvent, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS ExDeleteResourceLite(PERESOURCE Resource) {
    ExpState(Resource)->~EXP_RESOURCE();
    return STATUS_SUCCESS;
}

NTSTATUS ExReinitializeResourceLite(PERESOURCE Resource) {
    ExDeleteResourceLite(Resource);
    return ExInitializeResourceLite(Resource);
}

BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE Resource, BOOLEAN Wait) {
    EXP_RESOURCE* state = ExpState(Resource);
    ERESOURCE_THREAD thread = ExGetCurrentResourceThread();
    {
        EXP_RESOURCE_GUARD guard(state);
        if (state->ExclusiveCount && state->ExclusiveOwner == thread) {
            state->ExclusiveCount++;
            return TRUE;
        }
        if (ExpIsFree(state)) {
            state->ExclusiveCount = 1;
            state->ExclusiveOwner = thread;
            return TRUE;
        }
        if (!Wait) return FALSE;
        state->ExclusiveWaiters++;
    }
    KeWaitForSingleObject(&state->ExclusiveWake, WrExecutive, KernelMode, FALSE, NULL);
    EXP_RESOURCE_GUARD guard(state);
    state->ExclusiveOwner = thread;  // the releaser made it ours
    return TRUE;
}

BOOLEAN ExAcquireResourceSharedLite(PERESOURCE Resource, BOOLEAN Wait) { return ExpAcquireShared(Resource, Wait, FALSE); }
BOOLEAN ExAcquireSharedStarveExclusive(PERESOURCE Resource, BOOLEAN Wait) { return ExpAcquireShared(Resource, Wait, TRUE); }
BOOLEAN ExAcquireSharedWaitForExclusive(PERESOURCE Resource, BOOLEAN Wait) { return ExpAcquireShared(Resource, Wait, FALSE); }

VOID ExReleaseResourceLite(PERESOURCE Resource) { ExpReleaseFor(Resource, ExGetCurrentResourceThread()); }

VOID ExReleaseResourceForThreadLite(PERESOURCE Resource, ERESOURCE_THREAD ResourceThreadId) {
    ExpReleaseFor(Resource, ResourceThreadId);
}

// The exclusive holds become shared holds; waiting sharers may come in, exclusive ones not.
VOID ExConvertExclusiveToSharedLite(PERESOURCE Resource) {
    EXP_RESOURCE* state = ExpState(Resource);
    ERESOURCE_THREAD thread = ExGetCurrentResourceThread();
    ULONG sharedToWake = 0;
    {
        EXP_RESOURCE_GUARD guard(state);
        if (!state->ExclusiveCount || state->ExclusiveOwner != thread) {
            guard.Unlock();
            PlatVerifierFail("ExConvertExclusiveToSharedLite of resource %p not held exclusive", (void*)Resource);
        }
        state->SharedOwners.push_back({thread, state->ExclusiveCount});
        state->ExclusiveCount = 0;
        state->ExclusiveOwner = 0;
        sharedToWake = state->SharedWaiters;
        state->SharedGrants += sharedToWake;
        state->SharedWaiters = 0;
    }
    ExpWake(state, sharedToWake, FALSE);
}

BOOLEAN ExIsResourceAcquiredExclusiveLite(PERESOURCE Resource) {
    EXP_RESOURCE* state = ExpState(Resource);
    EXP_RESOURCE_GUARD guard(state);
    return state->ExclusiveCount && state->ExclusiveOwner == ExGetCurrentResourceThread();
}

ULONG ExIsResourceAcquiredSharedLite(PERESOURCE Resource) {
    EXP_RESOURCE* state = ExpState(Resource);
    ERESOURCE_THREAD thread = ExGetCurrentResourceThread();
    EXP_RESOURCE_GUARD guard(state);
    if (state->ExclusiveCount && state->ExclusiveOwner == thread) return state->ExclusiveCount;
    EXP_OWNER* owner = ExpFindOwner(state, thread);
    return owner ? owner->Count : 0;
}

ULONG ExGetSharedWaiterCount(PERESOURCE Resource) {
    EXP_RESOURCE* state = ExpState(Resource);
    EXP_RESOURCE_GUARD guard(state);
    return state->SharedWaiters;
}

ULONG ExGetExclusiveWaiterCount(PERESOURCE Resource) {
    EXP_RESOURCE* state = ExpState(Resource);
    EXP_RESOURCE_GUARD guard(state);
    return state->ExclusiveWaiters;
}

ERESOURCE_THREAD ExGetCurrentResourceThread(void) { return (ERESOURCE_THREAD)KeGetCurrentThread(); }

PVOID ExEnterCriticalRegionAndAcquireResourceExclusive(PERESOURCE Resource) {
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(Resource, TRUE);
    return NULL;
}

PVOID ExEnterCriticalRegionAndAcquireResourceShared(PERESOURCE Resource) {
    KeEnterCriticalRegion();
    ExAcquireResourceSharedLite(Resource, TRUE);
    return NULL;
}

VOID ExReleaseResourceAndLeaveCriticalRegion(PERESOURCE Resource) {
    ExReleaseResourceLite(Resource);
    KeLeaveCriticalRegion();
}
