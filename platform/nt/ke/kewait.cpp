// Waits on dispatcher objects. Each object's signal state and wait list are guarded by its
// wait lock (kewaitlk.cpp); a waiter takes the locks of all its objects, links a wait block
// into each and sleeps on its own wait gate. Whoever changes an object's state satisfies
// the waits it allows right there (KiWaitTest), so a pulse or a synchronization event wakes
// exactly the waiters it should, and no wake-up is lost. A wait ends by one swap of its
// thread's WaitStatus from a waiting value to the status it returns, so of a signal, a
// time-out and a termination that race for it exactly one wins, and a signal consumes its
// object only when it won. A WaitAll across objects is satisfied by a signaller that holds
// the locks of all of them, taken in order.
//
// The gate is a futex word the waiter first watches for a while: a hand-off between threads
// that both run costs no host wake-up. How long it watches follows the thread's own last
// waits: one that came back soon after it went to sleep would have been caught by watching
// a little longer (a serving thread's copy of a large payload, say), one that took longer
// than any watch would cover is slept through.
//
// A signaller that ends a wait takes the satisfied block off its object's wait list itself,
// under the lock it holds, and opens the waiter's gate only once it has left its locks: a
// sleeping waiter's wake-up costs the host several microseconds that every other wait and
// signal would queue behind, and a woken waiter then knows the signaller is done with its
// objects (an event on the waiter's stack, say). So a wait on one object that a signal ends
// returns without taking its lock again: on the way of every hand-off, that lock's line would
// have to come back from the signaller. A wait ended otherwise (a time-out, a termination)
// takes its blocks off the lists itself, under their locks.
//
// Waiters are satisfied newest first, as Windows makes no FIFO promise: the thread that
// arrived last is the one most likely still watching its gate, with its cache warm, while
// the oldest has long gone to sleep. So that none waits for ever, a waiter that has waited
// longer than KiWaitStarvationNanoseconds goes before the newer ones.
#include "ki.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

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

// WaitStatus while the wait blocks: a termination ends only a user-mode wait. Neither is a
// status any wait returns.
constexpr NTSTATUS KiWaitingInKernelMode = STATUS_PENDING;
constexpr NTSTATUS KiWaitingInUserMode = (NTSTATUS)(STATUS_PENDING | 0x40000000);
BOOLEAN KiIsWaiting(NTSTATUS Status) { return Status == KiWaitingInKernelMode || Status == KiWaitingInUserMode; }

// Ends the wait with Status unless another ending came first.
BOOLEAN KiClaimWait(PKTHREAD Thread, NTSTATUS Status) {
    NTSTATUS waiting = Thread->WaitStatus.load();
    while (KiIsWaiting(waiting)) {
        if (Thread->WaitStatus.compare_exchange_weak(waiting, Status)) return TRUE;
    }
    return FALSE;
}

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

// After the wait's status is set, by one that ends it without a signal (a termination holds
// no wait lock).
VOID KiOpenGate(PKTHREAD Thread) { KiOpenGateNow(&Thread->WaitGate); }

// A signaller ends the wait that Block satisfied, with its object's lock held: the block
// leaves the list now and the gate opens once the locks are left. When Guard can note no more
// gates, the block stays for its waiter and the gate opens at once.
VOID KiEndSatisfiedWait(PKTHREAD Thread, PKWAIT_BLOCK Block, KI_WAIT_GUARD& Guard) {
    if (Guard.DeferGateOpen(&Thread->WaitGate)) {
        RemoveEntryList(&Block->WaitListEntry);
        Thread->UnlinkedBlock = Block;
    } else {
        KiOpenGate(Thread);
    }
}

BOOLEAN KiSpinOnGate(PKTHREAD Thread, LONGLONG Deadline) {
    if (!KiSpinPays) return FALSE;
    LONGLONG end = std::min(Thread->WaitSince + Thread->GateSpinNanoseconds, Deadline);
    // The wait's start was read just before it was published.
    return KiSpinUntil(Thread->WaitSince, end, [Thread] { return Thread->WaitGate.load(std::memory_order_acquire) == KiGateOpen; });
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

// A termination or a hold that came before the wait was published finds no wait to end:
// the waiter, having published it, looks for them itself.
VOID KiEndWaitTerminatedMeanwhile(PKTHREAD Thread, KPROCESSOR_MODE WaitMode) {
    if ((Thread->Held || (WaitMode == UserMode && Thread->Terminating)) &&
        KiClaimWait(Thread, STATUS_THREAD_IS_TERMINATING)) {
        KiOpenGate(Thread);
    }
}

// With the gate open: the blocks a signaller left on their lists leave them, under the locks
// of their objects alone.
VOID KiUnlinkWait(PKTHREAD Thread, PKWAIT_BLOCK Blocks, ULONG Count) {
    PKWAIT_BLOCK unlinked = Thread->UnlinkedBlock;
    KI_WAIT_GUARD guard;
    for (ULONG i = 0; i < Count; i++) {
        if (&Blocks[i] != unlinked) guard.Add(Blocks[i].Object);
    }
    if (unlinked && Count == 1) {
        Thread->WaitCount = 0;
        return;
    }
    guard.Lock();
    for (ULONG i = 0; i < Count; i++) {
        if (&Blocks[i] != unlinked) RemoveEntryList(&Blocks[i].WaitListEntry);
    }
    Thread->WaitCount = 0;
}

// Links the wait and sleeps on the gate outside the wait locks, which the caller holds.
NTSTATUS KiBlock(KI_WAIT_GUARD& Guard, PKTHREAD Thread, PKWAIT_BLOCK Blocks, ULONG Count, WAIT_TYPE WaitType,
                 KPROCESSOR_MODE WaitMode, LONGLONG Deadline) {
    for (ULONG i = 0; i < Count; i++) {
        Blocks[i].Thread = Thread;
        Blocks[i].WaitType = WaitType;
        InsertHeadList(&Blocks[i].Object->WaitListHead, &Blocks[i].WaitListEntry);
    }
    Thread->WaitSince = Count ? KiHostNow() : 0;
    ULONGLONG since = __rdtsc();  // for the wait's length: the counter is a third as dear as the clock
    Thread->WaitBlocks = Blocks;
    Thread->WaitCount = Count;
    Thread->UnlinkedBlock = NULL;
    Thread->WaitGate.store(KiGateArmed, std::memory_order_relaxed);
    // Sequentially consistent with the flags the terminator sets before it looks for a wait.
    Thread->WaitStatus.store(WaitMode == UserMode ? KiWaitingInUserMode : KiWaitingInKernelMode);
    KiEndWaitTerminatedMeanwhile(Thread, WaitMode);
    Guard.Unlock();
    // A delay waits on nothing that could hand it off soon.
    if (Count == 0 || !KiSpinOnGate(Thread, Deadline)) KiSleepOnGate(Thread, Deadline);
    // Whoever else ended the wait opens the gate after it set the status: once it is open,
    // nothing of theirs is left to land on a later wait of this thread.
    if (!KiClaimWait(Thread, STATUS_TIMEOUT)) KiSleepOnGate(Thread, KiNoDeadline);
    KiUnlinkWait(Thread, Blocks, Count);
    NTSTATUS status = Thread->WaitStatus.load(std::memory_order_relaxed);
    if (Thread->Held) PspParkHeldThread();
    if (Count) KiSizeNextSpin(Thread, (LONGLONG)((double)(__rdtsc() - since) / KiCyclesPerNanosecond()), status);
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

    KI_WAIT_GUARD guard;
    for (ULONG i = 0; i < Count; i++) guard.Add(Blocks[i].Object);
    guard.Lock();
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

// What testing one waiter of an object came to.
enum KI_BLOCK_TEST { KiBlockPassed, KiBlockSatisfied, KiLocksTakenAgain };

// Satisfies the wait of the block's thread when the object's state allows it. A wait that
// has ended already is passed over: its waiter unlinks its blocks itself.
KI_BLOCK_TEST KiTestBlock(PDISPATCHER_HEADER Header, PKWAIT_BLOCK Block, KI_WAIT_GUARD& Guard) {
    PKTHREAD thread = Block->Thread;
    if (!KiIsWaiting(thread->WaitStatus.load(std::memory_order_acquire))) return KiBlockPassed;
    if (Block->WaitType == WaitAny) {
        if (!KiClaimWait(thread, STATUS_WAIT_0 + Block->WaitKey)) return KiBlockPassed;
        KiConsume(Header, thread);
        KiEndSatisfiedWait(thread, Block, Guard);
        return KiBlockSatisfied;
    }
    if (!Guard.Extend(thread->WaitBlocks, thread->WaitCount)) return KiLocksTakenAgain;
    if (!KiAllSignaledFor(thread->WaitBlocks, thread->WaitCount, thread)) return KiBlockPassed;
    if (!KiClaimWait(thread, STATUS_SUCCESS)) return KiBlockPassed;
    for (ULONG i = 0; i < thread->WaitCount; i++) KiConsume(thread->WaitBlocks[i].Object, thread);
    // Its blocks stay on their lists for the waiter; the gate opens once the locks are left.
    if (!Guard.DeferGateOpen(&thread->WaitGate)) KiOpenGate(thread);
    return KiBlockSatisfied;
}

// The oldest waiters (at the tail) that have waited too long go first, oldest first.
VOID KiSatisfyStarvedWaits(PDISPATCHER_HEADER Header, KI_WAIT_GUARD& Guard) {
    if (Header->WaitListHead.Flink == Header->WaitListHead.Blink) return;  // one waiter or none
    LONGLONG starvedBefore = KiHostNow() - KiWaitStarvationNanoseconds;
    PLIST_ENTRY entry = Header->WaitListHead.Blink;
    while (entry != &Header->WaitListHead && Header->SignalState > 0) {
        PKWAIT_BLOCK oldest = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
        entry = entry->Blink;
        if (oldest->Thread->WaitSince > starvedBefore) return;
        // The walk from the newest, which comes next, starts again from the list as it is.
        if (KiTestBlock(Header, oldest, Guard) == KiLocksTakenAgain) return;
    }
}

}  // namespace

VOID KiInitializeDispatcherHeader(PDISPATCHER_HEADER Header, UCHAR Type, UCHAR Size, LONG SignalState) {
    Header->Type = Type;
    Header->Absolute = 0;
    Header->Size = Size;
    Header->Inserted = 0;
    Header->SignalState = SignalState;
    InitializeListHead(&Header->WaitListHead);
}

VOID KiWaitTest(PDISPATCHER_HEADER Header, KI_WAIT_GUARD& Guard) {
    KiSatisfyStarvedWaits(Header, Guard);
    PLIST_ENTRY entry = Header->WaitListHead.Flink;
    while (entry != &Header->WaitListHead && Header->SignalState > 0) {
        PKWAIT_BLOCK block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
        entry = entry->Flink;
        // Others may have changed the list while every lock was left.
        if (KiTestBlock(Header, block, Guard) == KiLocksTakenAgain) entry = Header->WaitListHead.Flink;
    }
}

VOID KiSignalObjectForever(PDISPATCHER_HEADER Header) {
    KI_WAIT_GUARD guard(Header);
    Header->SignalState = 1;
    KiWaitTest(Header, guard);
}

VOID KiTerminateThreadWaits(PKTHREAD Thread) {
    Thread->Terminating = true;
    NTSTATUS waiting = KiWaitingInUserMode;
    if (Thread->WaitStatus.compare_exchange_strong(waiting, STATUS_THREAD_IS_TERMINATING)) KiOpenGate(Thread);
}

BOOLEAN KiHoldThread(PKTHREAD Thread) {
    {
        KI_WAIT_GUARD guard(&Thread->Header);
        if (Thread->Header.SignalState) return FALSE;
        Thread->Held = true;
    }
    if (KiClaimWait(Thread, STATUS_THREAD_IS_TERMINATING)) KiOpenGate(Thread);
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
