// Waits on dispatcher objects. One machine-wide dispatcher lock guards every object's signal
// state and wait list; a waiter links a wait block into each object and sleeps on its own
// wait gate. Whoever changes an object's state satisfies the waits it allows right there
// (KiWaitTest), so a pulse or a synchronization event wakes exactly the waiters it should,
// and no wake-up is lost. The gate is a futex word the waiter first watches for a while:
// a hand-off between threads that both run costs no host wake-up. How long it watches
// follows the thread's own last waits: one that came back soon after it went to sleep
// would have been caught by watching a little longer (a serving thread's copy of a large
// payload, say), one that took longer than any watch would cover is slept through.
//
// A waiter that sleeps is woken after the dispatcher lock is left, not under it: the wake-up
// costs the host several microseconds that every other wait and signal would queue behind.
// Its gate is opened under the lock as ever; only the futex wake comes later, and that reads
// no memory of the waiter's (a private futex is known by its address alone), so the waiter
// may have returned and its thread ended by then: it meets at most a wake-up of a later
// wait, which sees its gate still closed and sleeps again.
//
// Waiters are satisfied newest first, as Windows makes no FIFO promise: the thread that
// arrived last is the one most likely still watching its gate, with its cache warm, while
// the oldest has long gone to sleep. So that none waits for ever, a waiter that has waited
// longer than KiWaitStarvationNanoseconds goes before the newer ones.
#include "ki.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

KI_DISPATCHER_LOCK KiDispatcherLock;

namespace {

BOOLEAN KiIsDispatcherObject(PDISPATCHER_HEADER Header) {
    switch (Header->Type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case ProcessObject:
    case SemaphoreObject:
    case ThreadObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return Header->WaitListHead.Flink != NULL;
    default:
        return FALSE;
    }
}

BOOLEAN KiIsSignaledFor(PDISPATCHER_HEADER Header, PKTHREAD Thread) {
    if (Header->Type == MutantObject) {
        return Header->SignalState > 0 || ((PKMUTANT)Header)->OwnerThread == Thread;
    }
    return Header->SignalState > 0;
}

// The side effect of a satisfied wait on the object.
VOID KiConsume(PDISPATCHER_HEADER Header, PKTHREAD Thread) {
    switch (Header->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        Header->SignalState = 0;
        break;
    case SemaphoreObject:
        Header->SignalState--;
        break;
    case MutantObject: {
        PKMUTANT mutant = (PKMUTANT)Header;
        Header->SignalState--;
        if (Header->SignalState == 0) {
            mutant->OwnerThread = Thread;
            Thread->KernelApcDisable += mutant->ApcDisable;
        }
        break;
    }
    default:
        break;
    }
}

// The wait gate's states. A waiter arms its gate before it leaves the dispatcher lock and
// marks it sleeping before it sleeps, so opening a gate nobody sleeps on costs no wake-up.
enum : ULONG { KiGateArmed, KiGateSleeping, KiGateOpen };

// Host deadlines are nanoseconds of the steady clock, which is the futex's CLOCK_MONOTONIC.
constexpr LONGLONG KiNoDeadline = LLONG_MAX;

// The longest a waiter watches its gate, however its last waits went: a watcher keeps its
// processor (a yield on a busy host gives it away for a whole time slice), and past this a
// host wake-up costs little beside the wait.
constexpr LONGLONG KiGateSpinLimitNanoseconds = 128000;

// Host time after which the oldest waiter of an object is satisfied before newer ones. Long
// against a hand-off, short against anything a caller would call starving.
constexpr LONGLONG KiWaitStarvationNanoseconds = 5000000;

LONGLONG KiHostNanoseconds(std::chrono::steady_clock::time_point Time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Time.time_since_epoch()).count();
}

LONGLONG KiHostNow() { return KiHostNanoseconds(std::chrono::steady_clock::now()); }

// Spinning only pays when the thread spun for runs on another processor meanwhile.
BOOLEAN KiHostIsMultiprocessor() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 1;
}

const BOOLEAN KiSpinPays = KiHostIsMultiprocessor();

VOID KiWakeGate(std::atomic<ULONG>* Gate) { syscall(SYS_futex, Gate, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0); }

// With the dispatcher lock held, which the waiter takes again before it returns. A sleeping
// waiter is woken once the lock is left.
VOID KiOpenGate(PKTHREAD Thread) {
    std::atomic<ULONG>* gate = &Thread->WaitGate;
    if (gate->exchange(KiGateOpen, std::memory_order_release) == KiGateSleeping && !KiDispatcherLock.DeferGateWake(gate))
        KiWakeGate(gate);
}

// Turns of a spin between reads of the host clock. A read costs about as much as a turn and
// the watched word goes unread meanwhile, so reading it every turn would halve how soon a
// hand-off is seen; a batch overshoots the end by a microsecond at most.
constexpr ULONG KiSpinTurnsPerClockRead = 16;

// Watches until Done answers true (TRUE) or the host clock reaches End (FALSE).
template <typename DONE>
BOOLEAN KiSpinUntil(LONGLONG End, DONE Done) {
    for (;;) {
        for (ULONG turn = 0; turn < KiSpinTurnsPerClockRead; turn++) {
            if (Done()) return TRUE;
            __builtin_ia32_pause();
        }
        if (KiHostNow() >= End) return FALSE;
    }
}

BOOLEAN KiSpinOnGate(PKTHREAD Thread, LONGLONG Deadline) {
    if (!KiSpinPays) return FALSE;
    LONGLONG end = std::min(Thread->WaitSince + Thread->GateSpinNanoseconds, Deadline);
    return KiSpinUntil(end, [Thread] { return Thread->WaitGate.load(std::memory_order_acquire) == KiGateOpen; });
}

// Sleeps until the gate opens or the host deadline passes.
VOID KiSleepOnGate(PKTHREAD Thread, LONGLONG Deadline) {
    struct timespec until = {(time_t)(Deadline / 1000000000), (long)(Deadline % 1000000000)};
    for (;;) {
        ULONG state = KiGateArmed;
        if (!Thread->WaitGate.compare_exchange_strong(state, KiGateSleeping, std::memory_order_acquire) &&
            state == KiGateOpen) {
            return;
        }
        if (syscall(SYS_futex, &Thread->WaitGate, FUTEX_WAIT_BITSET_PRIVATE, KiGateSleeping,
                    Deadline == KiNoDeadline ? NULL : &until, NULL, FUTEX_BITSET_MATCH_ANY) == -1 &&
            errno == ETIMEDOUT) {
            return;
        }
    }
}

// The next wait watches twice as long as this one took, when watching that long would
// have caught it; else the usual while.
VOID KiSizeNextSpin(PKTHREAD Thread, LONGLONG Took, NTSTATUS Status) {
    BOOLEAN catchable = Status != STATUS_TIMEOUT && Took <= KiGateSpinLimitNanoseconds;
    LONGLONG next = catchable ? std::min(2 * Took, KiGateSpinLimitNanoseconds) : KiInitialGateSpinNanoseconds;
    Thread->GateSpinNanoseconds = std::max(next, KiInitialGateSpinNanoseconds);
}

VOID KiUnlinkWait(PKTHREAD Thread, NTSTATUS Status) {
    for (ULONG i = 0; i < Thread->WaitCount; i++) RemoveEntryList(&Thread->WaitBlocks[i].WaitListEntry);
    Thread->WaitCount = 0;
    Thread->Waiting = FALSE;
    Thread->WaitStatus = Status;
}

VOID KiUnwaitThread(PKTHREAD Thread, NTSTATUS Status) {
    KiUnlinkWait(Thread, Status);
    KiOpenGate(Thread);
}

BOOLEAN KiAllSignaledFor(PKWAIT_BLOCK Blocks, ULONG Count, PKTHREAD Thread) {
    for (ULONG i = 0; i < Count; i++) {
        if (!KiIsSignaledFor(Blocks[i].Object, Thread)) return FALSE;
    }
    return TRUE;
}

// Tries to satisfy the wait at once; STATUS_PENDING when it must block.
NTSTATUS KiTrySatisfy(PKWAIT_BLOCK Blocks, ULONG Count, WAIT_TYPE WaitType, PKTHREAD Thread) {
    if (WaitType == WaitAny) {
        for (ULONG i = 0; i < Count; i++) {
            if (!KiIsSignaledFor(Blocks[i].Object, Thread)) continue;
            KiConsume(Blocks[i].Object, Thread);
            return STATUS_WAIT_0 + (NTSTATUS)i;
        }
        return STATUS_PENDING;
    }
    if (Count == 0 || !KiAllSignaledFor(Blocks, Count, Thread)) return STATUS_PENDING;
    for (ULONG i = 0; i < Count; i++) KiConsume(Blocks[i].Object, Thread);
    return STATUS_SUCCESS;
}

LONGLONG KiDeadline(PLARGE_INTEGER Timeout) {
    if (!Timeout) return KiNoDeadline;
    if (Timeout->QuadPart < 0) return KiHostNanoseconds(KiRelativeToHostDeadline(Timeout->QuadPart));
    return KiHostNanoseconds(KiSystemTimeToHostDeadline(Timeout->QuadPart));
}

// Links the wait and sleeps on the gate outside the dispatcher lock, which the caller holds.
NTSTATUS KiBlock(KI_DISPATCHER_GUARD& Guard, PKTHREAD Thread, PKWAIT_BLOCK Blocks, ULONG Count, WAIT_TYPE WaitType,
                 KPROCESSOR_MODE WaitMode, LONGLONG Deadline) {
    for (ULONG i = 0; i < Count; i++) {
        Blocks[i].Thread = Thread;
        Blocks[i].WaitType = WaitType;
        InsertHeadList(&Blocks[i].Object->WaitListHead, &Blocks[i].WaitListEntry);
    }
    Thread->WaitSince = Count ? KiHostNow() : 0;
    Thread->WaitBlocks = Blocks;
    Thread->WaitCount = Count;
    Thread->WaitMode = WaitMode;
    Thread->WaitStatus = STATUS_PENDING;
    Thread->Waiting = TRUE;
    Thread->WaitGate.store(KiGateArmed, std::memory_order_relaxed);
    Guard.unlock();
    // A delay waits on nothing that could hand it off soon.
    if (Count == 0 || !KiSpinOnGate(Thread, Deadline)) KiSleepOnGate(Thread, Deadline);
    // Whoever opened the gate did so under the dispatcher lock and may still be at the objects
    // of this wait (an event on its caller's stack, say): the lock is theirs until it is done
    // with them. Under the lock, too, a time-out that raced a release is settled.
    Guard.lock();
    if (Thread->Waiting) KiUnlinkWait(Thread, STATUS_TIMEOUT);
    NTSTATUS status = Thread->WaitStatus;
    Guard.unlock();
    if (Thread->Held) PspParkHeldThread();
    if (Count) KiSizeNextSpin(Thread, KiHostNow() - Thread->WaitSince, status);
    return status;
}

NTSTATUS KiWait(PKWAIT_BLOCK Blocks, ULONG Count, WAIT_TYPE WaitType, KPROCESSOR_MODE WaitMode,
                PLARGE_INTEGER Timeout) {
    PKTHREAD thread = KeGetCurrentThread();
    if (thread->Irql >= DISPATCH_LEVEL && (Timeout == NULL || Timeout->QuadPart != 0)) {
        PlatVerifierFail("wait at IRQL %u with a non-zero timeout", thread->Irql);
    }
    if (thread->Held) PspParkHeldThread();
    LONGLONG deadline = KiDeadline(Timeout);

    KI_DISPATCHER_GUARD guard(KiDispatcherLock);
    if (WaitMode == UserMode && thread->Terminating) return STATUS_THREAD_IS_TERMINATING;
    NTSTATUS status = KiTrySatisfy(Blocks, Count, WaitType, thread);
    if (status != STATUS_PENDING) return status;
    if (Timeout && (Timeout->QuadPart == 0 || KiHostNow() >= deadline)) return STATUS_TIMEOUT;
    return KiBlock(guard, thread, Blocks, Count, WaitType, WaitMode, deadline);
}

PDISPATCHER_HEADER KiCheckedObject(PVOID Object) {
    PDISPATCHER_HEADER header = (PDISPATCHER_HEADER)Object;
    if (!header || !KiIsDispatcherObject(header)) PlatVerifierFail("wait on %p, which is not a dispatcher object", Object);
    return header;
}

// Satisfies the wait of the block's thread when the object's state allows it.
BOOLEAN KiTrySatisfyBlock(PDISPATCHER_HEADER Header, PKWAIT_BLOCK Block) {
    PKTHREAD thread = Block->Thread;
    if (Block->WaitType == WaitAny) {
        KiConsume(Header, thread);
        KiUnwaitThread(thread, STATUS_WAIT_0 + Block->WaitKey);
        return TRUE;
    }
    if (!KiAllSignaledFor(thread->WaitBlocks, thread->WaitCount, thread)) return FALSE;
    for (ULONG i = 0; i < thread->WaitCount; i++) KiConsume(thread->WaitBlocks[i].Object, thread);
    KiUnwaitThread(thread, STATUS_SUCCESS);
    return TRUE;
}

// The oldest waiters (at the tail) that have waited too long go first, oldest first.
VOID KiSatisfyStarvedWaits(PDISPATCHER_HEADER Header) {
    if (Header->WaitListHead.Flink == Header->WaitListHead.Blink) return;  // one waiter or none
    LONGLONG starvedBefore = KiHostNow() - KiWaitStarvationNanoseconds;
    while (!IsListEmpty(&Header->WaitListHead) && Header->SignalState > 0) {
        PKWAIT_BLOCK oldest = CONTAINING_RECORD(Header->WaitListHead.Blink, KWAIT_BLOCK, WaitListEntry);
        if (oldest->Thread->WaitSince > starvedBefore || !KiTrySatisfyBlock(Header, oldest)) return;
    }
}

}  // namespace

void KI_DISPATCHER_LOCK::LockContended() {
    if (KiSpinPays && KiSpinUntil(KiHostNow() + KiInitialGateSpinNanoseconds, [this] {
            return Word_.load(std::memory_order_relaxed) == KiLockFree && try_lock();
        })) {
        return;
    }
    // Whoever holds it now sees the sleepers mark when it leaves.
    while (Word_.exchange(KiLockSleepers, std::memory_order_acquire) != KiLockFree)
        syscall(SYS_futex, &Word_, FUTEX_WAIT_PRIVATE, KiLockSleepers, NULL, NULL, 0);
}

void KI_DISPATCHER_LOCK::WakeOne() { syscall(SYS_futex, &Word_, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0); }

void KI_DISPATCHER_LOCK::UnlockAndWakeGates() {
    std::atomic<ULONG>* gates[KiMaxDeferredGates];
    ULONG count = DeferredCount_;
    std::copy_n(Deferred_, count, gates);
    DeferredCount_ = 0;
    if (Word_.exchange(KiLockFree, std::memory_order_release) == KiLockSleepers) WakeOne();
    for (ULONG i = 0; i < count; i++) KiWakeGate(gates[i]);
}

VOID KiInitializeDispatcherHeader(PDISPATCHER_HEADER Header, UCHAR Type, UCHAR Size, LONG SignalState) {
    Header->Type = Type;
    Header->Absolute = 0;
    Header->Size = Size;
    Header->Inserted = 0;
    Header->SignalState = SignalState;
    InitializeListHead(&Header->WaitListHead);
}

VOID KiWaitTest(PDISPATCHER_HEADER Header) {
    KiSatisfyStarvedWaits(Header);
    PLIST_ENTRY entry = Header->WaitListHead.Flink;
    while (entry != &Header->WaitListHead && Header->SignalState > 0) {
        PKWAIT_BLOCK block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
        entry = entry->Flink;
        // The satisfied thread's blocks left every list, possibly the next one of this list.
        if (KiTrySatisfyBlock(Header, block)) entry = Header->WaitListHead.Flink;
    }
}

VOID KiSignalObjectForever(PDISPATCHER_HEADER Header) {
    KI_DISPATCHER_GUARD guard(KiDispatcherLock);
    Header->SignalState = 1;
    KiWaitTest(Header);
}

VOID KiTerminateThreadWaits(PKTHREAD Thread) {
    KI_DISPATCHER_GUARD guard(KiDispatcherLock);
    Thread->Terminating = true;
    if (Thread->Waiting && Thread->WaitMode == UserMode) KiUnwaitThread(Thread, STATUS_THREAD_IS_TERMINATING);
}

BOOLEAN KiHoldThread(PKTHREAD Thread) {
    KI_DISPATCHER_GUARD guard(KiDispatcherLock);
    if (Thread->Header.SignalState) return FALSE;
    Thread->Held = true;
    if (Thread->Waiting) KiUnwaitThread(Thread, STATUS_THREAD_IS_TERMINATING);
    return TRUE;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
    KWAIT_BLOCK block = {};
    block.Object = KiCheckedObject(Object);
    return KiWait(&block, 1, WaitAny, WaitMode, Timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) PlatVerifierFail("KeWaitForMultipleObjects with %u objects", Count);
    // The wait blocks live on this stack: KWAIT_BLOCK is the kernel's own record here.
    KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < Count; i++) {
        blocks[i] = {};
        blocks[i].Object = KiCheckedObject(Object[i]);
        blocks[i].WaitKey = (USHORT)i;
    }
    return KiWait(blocks, Count, WaitType, WaitMode, Timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    NTSTATUS status = KiWait(NULL, 0, WaitAny, WaitMode, Interval);
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}
