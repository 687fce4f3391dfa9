// Kernel core internals: the thread and process records the dispatcher works on, the wait
// locks, the clock and the timer and DPC threads.
//
// Lock order: a KSPIN_LOCK may be held when a wait lock is taken (KeSetEvent under a spin
// lock), never the other way round. The timer list's lock comes before the wait locks (an
// expiring timer is signalled), and both before the DPC queue lock (it queues its DPC). Wait
// locks are taken several at a time only in their index order (KI_WAIT_GUARD). No kernel
// lock is held while a DPC routine runs, and a waiting thread sleeps on its own wait gate
// with no lock held.
#pragma once

#include "ntos.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <x86intrin.h>

struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;  // in the object's DISPATCHER_HEADER.WaitListHead
    PKTHREAD Thread;
    PDISPATCHER_HEADER Object;
    USHORT WaitKey;  // index of the object in the wait
    WAIT_TYPE WaitType;
};

struct _KPROCESS {
    DISPATCHER_HEADER Header;  // signalled when the process exits
    KAFFINITY Affinity;        // the processors its threads may run on
};

// A hand-off usually comes back sooner than the host wakes a sleeping thread, so a waiter
// first watches its gate this long, until its own waits show how long they take.
constexpr LONGLONG KiInitialGateSpinNanoseconds = 20000;

struct _KTHREAD {
    DISPATCHER_HEADER Header;  // signalled when the thread exits
    PKPROCESS Process;
    PKPROCESS ApcStateProcess;  // the process attached with KeStackAttachProcess, else Process
    KIRQL Irql;
    KPROCESSOR_MODE PreviousMode;
    SHORT KernelApcDisable;   // critical regions entered and kernel mutexes owned
    SHORT SpecialApcDisable;  // guarded regions entered
    std::atomic<bool> Terminating;
    std::atomic<bool> Held;  // the machine shut down under it: its next wait never returns

    // The wait in progress: one of the two waiting values (kewait.cpp) while it blocks, until
    // whoever ends it swaps in the status it returns. That swap is the only way a wait ends,
    // so a signal, a time-out and a termination racing for it settle there, each object's
    // lock held by the signaller alone.
    std::atomic<NTSTATUS> WaitStatus;
    // Set by the waiter before it publishes WaitStatus; read by those who end the wait.
    PKWAIT_BLOCK WaitBlocks;
    ULONG WaitCount;
    LONGLONG WaitSince;  // host nanoseconds when the wait blocked
    // Opened by whoever ends the wait, after it has set WaitStatus; the waiter sleeps on it
    // (a futex word) with no lock held.
    std::atomic<ULONG> WaitGate;
    // The block a signaller took off its object's wait list when it ended the wait, or none;
    // set before the gate opens, which that signaller does only once it has left the object.
    PKWAIT_BLOCK UnlinkedBlock;
    // How long the thread's next wait watches its gate before it sleeps, sized by how long
    // its last waits took (kewait.cpp); its own, so no lock.
    LONGLONG GateSpinNanoseconds;
};

// A wait lock. Each is held for a few hundred nanoseconds at a time, so a thread that finds
// it taken watches it for a while before it sleeps on the lock word (a futex): a thread put
// to sleep here would cost a host wake-up on the way of every hand-off.
class alignas(64) KI_WAIT_LOCK {
public:
    void lock() {
        if (!try_lock()) LockContended();
    }
    bool try_lock() {
        ULONG free = KiLockFree;
        return Word_.compare_exchange_strong(free, KiLockHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() {
        if (Word_.exchange(KiLockFree, std::memory_order_release) == KiLockSleepers) WakeOne();
    }

private:
    enum : ULONG { KiLockFree, KiLockHeld, KiLockSleepers };
    void LockContended();
    void WakeOne();
    std::atomic<ULONG> Word_{KiLockFree};
};

// Spinning only pays when the thread spun for runs on another processor meanwhile.
extern const BOOLEAN KiSpinPays;
// A wait gate's states (a futex word). A waiter arms its gate before it publishes its wait
// and marks it sleeping before it sleeps, so opening a gate nobody sleeps on costs no wake-up.
enum : ULONG { KiGateArmed, KiGateSleeping, KiGateOpen };
// Opens the gate and wakes its sleeper, if any. Once the gate is open the waiter may return
// and its thread end: the wake-up reads none of its memory (a private futex is known by its
// address alone), and meets at most a later wait, which sees its gate closed and sleeps again.
VOID KiOpenGateNow(std::atomic<ULONG>* Gate);

// An object's signal state and wait list are guarded by the wait lock its address picks,
// one of a table: a wait or a signal takes only the locks of its own objects, so hand-offs
// on different objects do not queue behind one another.
constexpr ULONG KiWaitLockCount = 256;
extern KI_WAIT_LOCK KiWaitLocks[KiWaitLockCount];

// Objects side by side (two events on one stack) pick different locks.
inline ULONG KiWaitLockIndex(PVOID Object) {
    return (ULONG)((((ULONG_PTR)Object >> 3) * 0x9E3779B97F4A7C15ULL) >> 56) % KiWaitLockCount;
}

// The wait locks an operation holds, always taken in index order, so two guards never wait
// for each other. Nor is a host wake-up made under them: the gates of the waits a signaller
// ends are noted (DeferGateOpen), opened once the locks are left and their sleepers woken.
class KI_WAIT_GUARD {
public:
    KI_WAIT_GUARD() = default;
    // Holds the lock of Object.
    explicit KI_WAIT_GUARD(PVOID Object) {
        Add(Object);
        Lock();
    }
    ~KI_WAIT_GUARD() { Unlock(); }
    KI_WAIT_GUARD(const KI_WAIT_GUARD&) = delete;
    KI_WAIT_GUARD& operator=(const KI_WAIT_GUARD&) = delete;

    // Before Lock: Object's lock is among those taken.
    VOID Add(PVOID Object) { AddIndex(KiWaitLockIndex(Object)); }
    VOID Lock() {
        if (Count_ == 1) {
            KiWaitLocks[Single_].lock();
        } else {
            LockEach();
        }
        Held_ = TRUE;
    }
    // Leaves the locks, then opens the gates noted meanwhile.
    VOID Unlock() {
        if (!Held_) return;
        Held_ = FALSE;
        UnlockLocks();
        if (DeferredCount_) OpenDeferred();
    }
    // With the locks held: takes those of the wait's objects too. TRUE when they were free at
    // once; FALSE when every lock had to be left and all taken again in order, so whatever
    // was read under them must be read again.
    BOOLEAN Extend(PKWAIT_BLOCK Blocks, ULONG Count);
    // Notes Gate to be opened, and its sleeper woken, when the locks are left: FALSE when no
    // more gates can be noted (the caller opens it at once then).
    BOOLEAN DeferGateOpen(std::atomic<ULONG>* Gate);

private:
    static constexpr ULONG KiMaxDeferredGates = 16;
    VOID AddIndex(ULONG Index) {
        ULONGLONG bit = 1ULL << (Index % 64);
        if (Locks_[Index / 64] & bit) return;
        Locks_[Index / 64] |= bit;
        Count_++;
        Single_ = Index;
    }
    VOID UnlockLocks() {
        if (Count_ == 1) {
            KiWaitLocks[Single_].unlock();
        } else {
            UnlockEach();
        }
    }
    VOID LockEach();
    VOID UnlockEach();
    VOID OpenDeferred();
    ULONGLONG Locks_[KiWaitLockCount / 64] = {};  // a bit per lock index
    ULONG Count_ = 0;   // of the bits set
    ULONG Single_ = 0;  // the index last added: the only one when Count_ is 1, as it mostly is
    BOOLEAN Held_ = FALSE;
    ULONG DeferredCount_ = 0;
    std::atomic<ULONG>* Deferred_[KiMaxDeferredGates];
};

VOID KiInitializeThread(PKTHREAD Thread, PKPROCESS Process, KPROCESSOR_MODE PreviousMode);
// A process runs where its creator's process runs; one that no process created (the System
// process, the host program's) where the creating host thread may run.
VOID KiInitializeProcess(PKPROCESS Process, PKPROCESS Creator);
// The processors the calling host thread may run on, of the first 64.
KAFFINITY KiHostAffinity();
VOID KiInitializeDispatcherHeader(PDISPATCHER_HEADER Header, UCHAR Type, UCHAR Size, LONG SignalState);

// With the object's wait lock held by Guard: satisfies the waits that the object's state now
// allows. Guard may take more locks on the way (a WaitAll across objects).
VOID KiWaitTest(PDISPATCHER_HEADER Header, KI_WAIT_GUARD& Guard);
// Signals a thread or process object for good (exit) and releases its waiters.
VOID KiSignalObjectForever(PDISPATCHER_HEADER Header);
// Marks the thread terminating and ends its user-mode wait with STATUS_THREAD_IS_TERMINATING.
VOID KiTerminateThreadWaits(PKTHREAD Thread);
// Shutdown under a driver that stays loaded: its thread is held at the wait it is in, or at
// its next one, in PspParkHeldThread (no kernel lock held there). FALSE when the thread has
// ended already.
BOOLEAN KiHoldThread(PKTHREAD Thread);
// The process manager's end of a held thread: it is counted out of the machine's threads
// and never returns.
[[noreturn]] VOID PspParkHeldThread();

// The scaled machine clock.
VOID KiInitializeClock();
// Host nanoseconds of the steady clock, the futex's CLOCK_MONOTONIC.
LONGLONG KiHostNow();
// Watches from host time Now until Done answers true (TRUE) or the host clock reaches End
// (FALSE). The clock is not read: the time-stamp counter, a third as dear to read, tells
// when End has come.
template <typename DONE>
BOOLEAN KiSpinUntil(LONGLONG Now, LONGLONG End, DONE Done);
// Time-stamp counter ticks per host nanosecond, measured once.
double KiCyclesPerNanosecond();
double KiClockScale();
LONGLONG KiBootSystemTime();  // system time (100 ns since 1601) of the boot
std::chrono::steady_clock::time_point KiInterruptTimeToHost(ULONGLONG InterruptTime);
std::chrono::steady_clock::time_point KiRelativeToHostDeadline(LONGLONG Relative100ns);
std::chrono::steady_clock::time_point KiSystemTimeToHostDeadline(LONGLONG SystemTime);

// The timer thread and the DPC thread of the machine.
VOID KiStartTimerThread();
// Returns once no timer's expiry is under way (its DPC queued by then).
VOID KiWaitForExpiringTimers();
// No timer expires any more (the machine's power goes); they stay set, and can be cancelled
// and set again, until the thread stops.
VOID KiHoldTimers();
VOID KiStopTimerThread();
VOID KiStartDpcThread();
VOID KiStopDpcThread();  // runs what is queued, then ends the thread

// Verifier check for the routines that need PASSIVE_LEVEL or APC_LEVEL.
VOID KiCheckIrqlAtMost(KIRQL Limit, PCSTR Routine);
inline VOID KiCheckThreadIrqlAtMost(PKTHREAD Thread, KIRQL Limit, PCSTR Routine) {
    KIRQL irql = Thread->Irql;
    if (irql > Limit) PlatVerifierFail("%s called at IRQL %u (at most %u allowed)", Routine, irql, Limit);
}

// KeRaiseIrql and KeLowerIrql on the current thread the caller has at hand already: a spin
// lock's acquire and release find the thread once, and call nothing else on the way.
constexpr ULONG KiIrqlNotGreaterOrEqual = 0x00000009;
inline VOID KiRaiseThreadIrql(PKTHREAD Thread, KIRQL NewIrql, PKIRQL OldIrql) {
    if (NewIrql < Thread->Irql) KeBugCheckEx(KiIrqlNotGreaterOrEqual, Thread->Irql, NewIrql, 0, 0);
    *OldIrql = Thread->Irql;
    Thread->Irql = NewIrql;
}
inline VOID KiLowerThreadIrql(PKTHREAD Thread, KIRQL NewIrql) {
    if (NewIrql > Thread->Irql) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, Thread->Irql, NewIrql, 0, 0);
    Thread->Irql = NewIrql;
}

// Turns of a spin between reads of the time-stamp counter: a read costs half a turn, and the
// watched word goes unread meanwhile.
constexpr ULONG KiSpinTurnsPerCounterRead = 4;

template <typename DONE>
BOOLEAN KiSpinUntil(LONGLONG Now, LONGLONG End, DONE Done) {
    LONGLONG left = End - Now;
    if (left <= 0) return Done();
    ULONGLONG end = __rdtsc() + (ULONGLONG)((double)left * KiCyclesPerNanosecond());
    for (;;) {
        for (ULONG turn = 0; turn < KiSpinTurnsPerCounterRead; turn++) {
            if (Done()) return TRUE;
            __builtin_ia32_pause();
        }
        if (__rdtsc() >= end) return FALSE;
    }
}
