// Kernel core internals: the thread and process records the dispatcher works on, the
// machine-wide dispatcher lock, the clock and the timer and DPC threads.
//
// Lock order: a KSPIN_LOCK may be held when the dispatcher lock is taken (KeSetEvent under a
// spin lock), never the other way round. KiDispatcherLock comes before the DPC queue lock
// (an expiring timer queues its DPC). No kernel lock is held while a DPC routine runs, and
// a waiting thread sleeps on its own wait gate with no lock held.
#pragma once

#include "ntos.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;  // in the object's DISPATCHER_HEADER.WaitListHead
    PKTHREAD Thread;
    PDISPATCHER_HEADER Object;
    USHORT WaitKey;  // index of the object in the wait
    WAIT_TYPE WaitType;
};

struct _KPROCESS {
    DISPATCHER_HEADER Header;  // signalled when the process exits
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

    // The wait in progress, under KiDispatcherLock.
    BOOLEAN Waiting;
    KPROCESSOR_MODE WaitMode;
    NTSTATUS WaitStatus;
    PKWAIT_BLOCK WaitBlocks;
    ULONG WaitCount;
    LONGLONG WaitSince;  // host nanoseconds when the wait blocked
    // Opened by whoever ends the wait, after it has set WaitStatus; the waiter sleeps on it
    // (a futex word) without the dispatcher lock.
    std::atomic<ULONG> WaitGate;
    // How long the thread's next wait watches its gate before it sleeps, sized by how long
    // its last waits took (kewait.cpp); its own, so no lock.
    LONGLONG GateSpinNanoseconds;
};

// The dispatcher lock. It is held for a few hundred nanoseconds at a time, so a thread that
// finds it taken watches it for a while before it sleeps on the lock word (a futex): a
// thread put to sleep here would cost a host wake-up on the way of every hand-off.
//
// Nor is a host wake-up made under it: a waiter whose gate is opened while it sleeps is
// noted (DeferGateWake) and woken by the holder once the lock is free (kewait.cpp).
class KI_DISPATCHER_LOCK {
public:
    void lock() {
        if (!try_lock()) LockContended();
    }
    bool try_lock() {
        ULONG free = KiLockFree;
        return Word_.compare_exchange_strong(free, KiLockHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() {
        if (DeferredCount_) {
            UnlockAndWakeGates();
            return;
        }
        if (Word_.exchange(KiLockFree, std::memory_order_release) == KiLockSleepers) WakeOne();
    }
    // With the lock held: the sleeping waiter of Gate is woken when the lock is left. FALSE
    // when no more can be noted; the caller wakes it at once.
    bool DeferGateWake(std::atomic<ULONG>* Gate) {
        if (DeferredCount_ == KiMaxDeferredGates) return false;
        Deferred_[DeferredCount_++] = Gate;
        return true;
    }

private:
    enum : ULONG { KiLockFree, KiLockHeld, KiLockSleepers };
    static constexpr ULONG KiMaxDeferredGates = 16;
    void LockContended();
    void WakeOne();
    void UnlockAndWakeGates();
    std::atomic<ULONG> Word_{KiLockFree};
    ULONG DeferredCount_ = 0;  // under the lock
    std::atomic<ULONG>* Deferred_[KiMaxDeferredGates];
};

extern KI_DISPATCHER_LOCK KiDispatcherLock;
using KI_DISPATCHER_GUARD = std::unique_lock<KI_DISPATCHER_LOCK>;

VOID KiInitializeThread(PKTHREAD Thread, PKPROCESS Process, KPROCESSOR_MODE PreviousMode);
VOID KiInitializeProcess(PKPROCESS Process);
VOID KiInitializeDispatcherHeader(PDISPATCHER_HEADER Header, UCHAR Type, UCHAR Size, LONG SignalState);

// With KiDispatcherLock held: satisfies the waits that the object's state now allows.
VOID KiWaitTest(PDISPATCHER_HEADER Header);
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
double KiClockScale();
LONGLONG KiBootSystemTime();  // system time (100 ns since 1601) of the boot
std::chrono::steady_clock::time_point KiInterruptTimeToHost(ULONGLONG InterruptTime);
std::chrono::steady_clock::time_point KiRelativeToHostDeadline(LONGLONG Relative100ns);
std::chrono::steady_clock::time_point KiSystemTimeToHostDeadline(LONGLONG SystemTime);

// The timer thread and the DPC thread of the machine.
VOID KiStartTimerThread();
VOID KiStopTimerThread();
VOID KiStartDpcThread();
VOID KiStopDpcThread();  // runs what is queued, then ends the thread

// Verifier check for the routines that need PASSIVE_LEVEL or APC_LEVEL.
VOID KiCheckIrqlAtMost(KIRQL Limit, PCSTR Routine);
