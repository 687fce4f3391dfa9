// Executive resources: exclusive ownership (recursive), shared ownership (recursive, any
// number of owners), and an exclusive owner may acquire shared as a further exclusive hold.
// Waiters sleep on a semaphore of their kind. A release never hands ownership to a waiter
// that may be asleep: it leaves the resource free for whichever running thread comes first
// and wakes waiters to try again (one exclusive waiter at a time), so owners do not queue up
// behind wake-ups. Before it queues to sleep, an acquirer watches the resource for a while
// and tries again at each release it sees: owners hold resources for microseconds, and a
// sleeper costs its waker and itself a host wake-up each. A waiter that has tried for longer
// than ExpStarvationTime turns the releases into hand-offs (the woken waiter owns the
// resource already) until it is in, so none waits for ever. Acquisition outside a critical
// region is not checked.
#include "ntos.h"
#include "../ke/ki.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

namespace {

struct EXP_OWNER {
    ERESOURCE_THREAD Thread;
    ULONG Count;
};

// The resource's state, kept in ERESOURCE's opaque words. A short spin lock guards it.
struct EXP_RESOURCE {
    std::atomic<UCHAR> Lock;
    BOOLEAN ExclusiveWoken;  // an exclusive waiter is woken and not back yet
    USHORT Starving;         // waiters that have tried too long: releases hand over
    ULONG ExclusiveCount;
    // ExpPendingOwner while handed to a woken waiter. Written under the lock; read without it
    // only by a thread asking whether it is the owner, which no other thread can make true
    // or false meanwhile.
    std::atomic<ERESOURCE_THREAD> ExclusiveOwner;
    ULONG SharedWaiters;     // asleep, or about to be
    ULONG ExclusiveWaiters;  // asleep, or about to be
    ULONG SharedGrants;      // shared ownership handed to waiters that have not woken yet
    // Releases that left it free while acquirers watched it: a watcher looks only for a
    // change, so the count may wrap.
    std::atomic<USHORT> Releases;
    USHORT Spinners;  // acquirers watching it, not queued
    std::vector<EXP_OWNER> SharedOwners;
    KSEMAPHORE SharedWake;
    KEVENT ExclusiveWake;  // set for one exclusive waiter at a time
};
static_assert(sizeof(EXP_RESOURCE) <= sizeof(((ERESOURCE*)0)->Opaque), "ERESOURCE state does not fit");

constexpr ERESOURCE_THREAD ExpPendingOwner = 1;

// How long a waiter tries against running threads before releases hand the resource over.
constexpr std::chrono::steady_clock::duration ExpStarvationTime = std::chrono::milliseconds(2);

// How long an acquirer watches a resource that others hold before it queues to sleep.
constexpr std::chrono::steady_clock::duration ExpSpinTime = std::chrono::microseconds(20);

// One acquiring thread's progress through its waits.
struct EXP_WAITER {
    BOOLEAN Woken = FALSE;      // has slept and been woken
    BOOLEAN JustWoken = FALSE;  // woken and not tried since
    BOOLEAN Starving = FALSE;
    BOOLEAN Spinning = FALSE;  // counted in Spinners
    BOOLEAN Spun = FALSE;      // has watched since it last slept
    USHORT ReleasesSeen = 0;
    std::chrono::steady_clock::time_point SpinEnd{};
    std::chrono::steady_clock::time_point Since{};
};

EXP_RESOURCE* ExpState(PERESOURCE Resource) { return (EXP_RESOURCE*)Resource->Opaque; }

ERESOURCE_THREAD ExpOwner(const EXP_RESOURCE* State) { return State->ExclusiveOwner.load(std::memory_order_relaxed); }

struct EXP_RESOURCE_GUARD {
    explicit EXP_RESOURCE_GUARD(EXP_RESOURCE* State) : State(State) {
        for (ULONG spins = 0; State->Lock.exchange(1, std::memory_order_acquire) != 0; spins++) {
            if (spins < 64) {
                __builtin_ia32_pause();
            } else {
                sched_yield();
            }
        }
    }
    ~EXP_RESOURCE_GUARD() { Unlock(); }
    VOID Unlock() {
        if (Locked) State->Lock.store(0, std::memory_order_release);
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
// starves. While a waiter starves they are handed ownership, otherwise only woken to try
// again. Exclusive waiters are woken one at a time: a hand-over while one is on its way is
// his to take. Returns what to wake after the lock is dropped.
VOID ExpWakeWaiters(EXP_RESOURCE* State, BOOLEAN SharedFirst, ULONG* SharedToWake, BOOLEAN* ExclusiveToWake) {
    BOOLEAN handOver = State->Starving != 0;
    if (State->SharedWaiters && (SharedFirst || !State->ExclusiveWaiters)) {
        *SharedToWake = State->SharedWaiters;
        if (handOver) State->SharedGrants += State->SharedWaiters;
        State->SharedWaiters = 0;
        return;
    }
    if (!State->ExclusiveWoken && State->ExclusiveWaiters) {
        State->ExclusiveWaiters--;
        State->ExclusiveWoken = TRUE;
        *ExclusiveToWake = TRUE;
    }
    if (handOver && State->ExclusiveWoken) {
        State->ExclusiveCount = 1;
        State->ExclusiveOwner.store(ExpPendingOwner, std::memory_order_relaxed);
    }
}

VOID ExpWake(EXP_RESOURCE* State, ULONG SharedToWake, BOOLEAN ExclusiveToWake) {
    if (SharedToWake) KeReleaseSemaphore(&State->SharedWake, 0, (LONG)SharedToWake, FALSE);
    if (ExclusiveToWake) KeSetEvent(&State->ExclusiveWake, 0, FALSE);
}

// With the lock held, as the thread queues to sleep: a waiter that has tried too long
// starves, until it is in.
VOID ExpNoteWaiting(EXP_RESOURCE* State, EXP_WAITER* Waiter) {
    if (Waiter->Starving) return;
    auto now = std::chrono::steady_clock::now();
    if (!Waiter->Woken) {
        Waiter->Since = now;
    } else if (now - Waiter->Since > ExpStarvationTime) {
        Waiter->Starving = TRUE;
        State->Starving++;
    }
}

VOID ExpNoteAcquired(EXP_RESOURCE* State, EXP_WAITER* Waiter) {
    if (Waiter->Starving) State->Starving--;
}

// With the lock held: takes the resource exclusive if this thread may have it now. A woken
// waiter takes the ownership a release handed over, whoever of the woken it was meant for.
BOOLEAN ExpTakeExclusive(EXP_RESOURCE* State, ERESOURCE_THREAD Thread, BOOLEAN Woken) {
    if (State->ExclusiveCount && ExpOwner(State) == Thread) {
        State->ExclusiveCount++;
        return TRUE;
    }
    if (Woken && ExpOwner(State) == ExpPendingOwner) {
        State->ExclusiveOwner.store(Thread, std::memory_order_relaxed);
        return TRUE;
    }
    if (!ExpIsFree(State)) return FALSE;
    State->ExclusiveCount = 1;
    State->ExclusiveOwner.store(Thread, std::memory_order_relaxed);
    return TRUE;
}

// With the lock held: takes the resource shared if this thread may have it now. Exclusive
// waiters keep newcomers out, not the shared waiters a release woke.
BOOLEAN ExpTakeShared(EXP_RESOURCE* State, ERESOURCE_THREAD Thread, BOOLEAN Woken, BOOLEAN StarveExclusive) {
    if (State->ExclusiveCount && ExpOwner(State) == Thread) {
        State->ExclusiveCount++;
        return TRUE;
    }
    EXP_OWNER* owner = ExpFindOwner(State, Thread);
    if (owner) {
        owner->Count++;
        return TRUE;
    }
    if (Woken && State->SharedGrants) {
        State->SharedGrants--;
    } else if (State->ExclusiveCount || (State->ExclusiveWaiters && !StarveExclusive && !Woken)) {
        return FALSE;
    }
    ExpAddSharedOwner(State, Thread);
    return TRUE;
}

// With the lock held: whether a thread other than the current one holds the resource, waits
// for it or was woken to try for it. A free one asks for no current thread: resources of a
// machine's records go after its threads have.
BOOLEAN ExpIsInUseByOthers(EXP_RESOURCE* State) {
    if (State->ExclusiveWaiters || State->SharedWaiters || State->ExclusiveWoken || State->SharedGrants ||
        State->Spinners)
        return TRUE;
    if (ExpIsFree(State)) return FALSE;
    ERESOURCE_THREAD thread = ExGetCurrentResourceThread();
    if (State->ExclusiveCount && ExpOwner(State) != thread) return TRUE;
    return std::any_of(State->SharedOwners.begin(), State->SharedOwners.end(),
                       [thread](const EXP_OWNER& Owner) { return Owner.Thread != thread; });
}

VOID ExpReleaseFor(PERESOURCE Resource, ERESOURCE_THREAD Thread) {
    EXP_RESOURCE* state = ExpState(Resource);
    ULONG sharedToWake = 0;
    BOOLEAN exclusiveToWake = FALSE;
    {
        EXP_RESOURCE_GUARD guard(state);
        BOOLEAN exclusive = state->ExclusiveCount && ExpOwner(state) == Thread;
        if (exclusive) {
            state->ExclusiveCount--;
            if (state->ExclusiveCount == 0) state->ExclusiveOwner.store(0, std::memory_order_relaxed);
        } else {
            EXP_OWNER* owner = ExpFindOwner(state, Thread);
            if (!owner) {
                guard.Unlock();
                PlatVerifierFail("release of resource %p not held by thread %p", (void*)Resource, (void*)Thread);
            }
            if (--owner->Count == 0) std::erase_if(state->SharedOwners, [](const EXP_OWNER& o) { return o.Count == 0; });
        }
        if (ExpIsFree(state)) {
            if (state->Spinners) state->Releases.fetch_add(1, std::memory_order_release);
            ExpWakeWaiters(state, exclusive, &sharedToWake, &exclusiveToWake);
        }
    }
    ExpWake(state, sharedToWake, exclusiveToWake);
}

// With the lock held, once a try failed: the acquirer watches the resource before its first
// sleep and after each wake-up, for ExpSpinTime at most. FALSE: it queues to sleep.
BOOLEAN ExpStartWatching(EXP_RESOURCE* State, EXP_WAITER* Waiter) {
    if (!KiSpinPays) return FALSE;  // the owner must run meanwhile
    if (!Waiter->Spun) {
        Waiter->Spun = TRUE;
        Waiter->SpinEnd = std::chrono::steady_clock::now() + ExpSpinTime;
    } else if (std::chrono::steady_clock::now() >= Waiter->SpinEnd) {
        return FALSE;
    }
    Waiter->Spinning = TRUE;
    Waiter->ReleasesSeen = State->Releases.load(std::memory_order_relaxed);
    State->Spinners++;
    return TRUE;
}

// With the lock left: until a release leaves the resource free or the watch runs out. The
// resource stays: a watcher counts as a waiter, which its deletion does not allow.
VOID ExpWatch(EXP_RESOURCE* State, EXP_WAITER* Waiter) {
    for (ULONG turn = 0;; turn++) {
        if (State->Releases.load(std::memory_order_acquire) != Waiter->ReleasesSeen) return;
        __builtin_ia32_pause();
        if (turn % 16 == 15 && std::chrono::steady_clock::now() >= Waiter->SpinEnd) return;
    }
}

// Tries Take (given whether this thread was woken) until it succeeds, queuing and sleeping
// between tries as a waiter of its kind.
template <typename TAKE>
BOOLEAN ExpAcquire(EXP_RESOURCE* State, BOOLEAN Wait, BOOLEAN Exclusive, TAKE Take) {
    EXP_WAITER waiter;
    for (;;) {
        {
            EXP_RESOURCE_GUARD guard(State);
            // Only the try right after a wake-up claims what a release left to the woken.
            BOOLEAN woken = waiter.JustWoken;
            waiter.JustWoken = FALSE;
            if (Exclusive && woken) State->ExclusiveWoken = FALSE;
            if (waiter.Spinning) {
                State->Spinners--;
                waiter.Spinning = FALSE;
            }
            if (Take(woken)) {
                ExpNoteAcquired(State, &waiter);
                return TRUE;
            }
            if (!Wait) return FALSE;
            if (!ExpStartWatching(State, &waiter)) {
                (Exclusive ? State->ExclusiveWaiters : State->SharedWaiters)++;
                ExpNoteWaiting(State, &waiter);
            }
        }
        if (waiter.Spinning) {
            ExpWatch(State, &waiter);
            continue;
        }
        PVOID wake = Exclusive ? (PVOID)&State->ExclusiveWake : (PVOID)&State->SharedWake;
        KeWaitForSingleObject(wake, WrExecutive, KernelMode, FALSE, NULL);
        waiter.Woken = TRUE;
        waiter.JustWoken = TRUE;
        waiter.Spun = FALSE;
    }
}

BOOLEAN ExpAcquireShared(PERESOURCE Resource, BOOLEAN Wait, BOOLEAN StarveExclusive) {
    EXP_RESOURCE* state = ExpState(Resource);
    ERESOURCE_THREAD thread = ExGetCurrentResourceThread();
    return ExpAcquire(state, Wait, FALSE,
                      [&](BOOLEAN Woken) { return ExpTakeShared(state, thread, Woken, StarveExclusive); });
}

}  // namespace

NTSTATUS ExInitializeResourceLite(PERESOURCE Resource) {
    InitializeListHead(&Resource->SystemResourcesList);
    EXP_RESOURCE* state = new (Resource->Opaque) EXP_RESOURCE();
    KeInitializeSemaphore(&state->SharedWake, 0, MAXLONG);
    KeInitializeEvent(&state->ExclusiveWake, SynchronizationEvent, FALSE);
    return STATUS_SUCCESS;
}

// A resource goes only when no other thread holds it or waits for it (its own holder may
// delete the record it guards): one deleted under a waiter, and made again at the same
// address, would leave that waiter asleep for good.
NTSTATUS ExDeleteResourceLite(PERESOURCE Resource) {
    EXP_RESOURCE* state = ExpState(Resource);
    {
        EXP_RESOURCE_GUARD guard(state);
        if (ExpIsInUseByOthers(state)) {
            guard.Unlock();
            PlatVerifierFail("delete of resource %p that another thread holds or waits for", (void*)Resource);
        }
    }
    state->~EXP_RESOURCE();
    return STATUS_SUCCESS;
}

NTSTATUS ExReinitializeResourceLite(PERESOURCE Resource) {
    ExDeleteResourceLite(Resource);
    return ExInitializeResourceLite(Resource);
}

BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE Resource, BOOLEAN Wait) {
    EXP_RESOURCE* state = ExpState(Resource);
    ERESOURCE_THREAD thread = ExGetCurrentResourceThread();
    return ExpAcquire(state, Wait, TRUE, [&](BOOLEAN Woken) { return ExpTakeExclusive(state, thread, Woken); });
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
        if (!state->ExclusiveCount || ExpOwner(state) != thread) {
            guard.Unlock();
            PlatVerifierFail("ExConvertExclusiveToSharedLite of resource %p not held exclusive", (void*)Resource);
        }
        state->SharedOwners.push_back({thread, state->ExclusiveCount});
        state->ExclusiveCount = 0;
        state->ExclusiveOwner.store(0, std::memory_order_relaxed);
        // Woken sharers come in past the exclusive waiters; none can take it exclusive now.
        sharedToWake = state->SharedWaiters;
        state->SharedWaiters = 0;
    }
    ExpWake(state, sharedToWake, FALSE);
}

BOOLEAN ExIsResourceAcquiredExclusiveLite(PERESOURCE Resource) {
    return ExpOwner(ExpState(Resource)) == ExGetCurrentResourceThread();
}

ULONG ExIsResourceAcquiredSharedLite(PERESOURCE Resource) {
    EXP_RESOURCE* state = ExpState(Resource);
    ERESOURCE_THREAD thread = ExGetCurrentResourceThread();
    EXP_RESOURCE_GUARD guard(state);
    if (state->ExclusiveCount && ExpOwner(state) == thread) return state->ExclusiveCount;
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
