// Waits on dispatcher objects. One machine-wide dispatcher lock guards every object's signal
// state and wait list; a waiter links a wait block into each object and sleeps on its own
// condition variable. Whoever changes an object's state satisfies the waits it allows right
// there (KiWaitTest), so a pulse or a synchronization event wakes exactly the waiters it
// should, and no wake-up is lost.
#include "ki.h"

std::mutex KiDispatcherLock;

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

VOID KiUnwaitThread(PKTHREAD Thread, NTSTATUS Status) {
    for (ULONG i = 0; i < Thread->WaitCount; i++) RemoveEntryList(&Thread->WaitBlocks[i].WaitListEntry);
    Thread->WaitCount = 0;
    Thread->Waiting = FALSE;
    Thread->WaitStatus = Status;
    Thread->WaitCondition.notify_one();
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

std::chrono::steady_clock::time_point KiDeadline(PLARGE_INTEGER Timeout) {
    if (Timeout->QuadPart < 0) return KiRelativeToHostDeadline(Timeout->QuadPart);
    return KiSystemTimeToHostDeadline(Timeout->QuadPart);
}

NTSTATUS KiWait(PKWAIT_BLOCK Blocks, ULONG Count, WAIT_TYPE WaitType, KPROCESSOR_MODE WaitMode,
                PLARGE_INTEGER Timeout) {
    PKTHREAD thread = KeGetCurrentThread();
    if (thread->Irql >= DISPATCH_LEVEL && (Timeout == NULL || Timeout->QuadPart != 0)) {
        PlatVerifierFail("wait at IRQL %u with a non-zero timeout", thread->Irql);
    }
    auto deadline = Timeout ? KiDeadline(Timeout) : std::chrono::steady_clock::time_point::max();

    KI_DISPATCHER_GUARD guard(KiDispatcherLock);
    if (WaitMode == UserMode && thread->Terminating) return STATUS_THREAD_IS_TERMINATING;
    NTSTATUS status = KiTrySatisfy(Blocks, Count, WaitType, thread);
    if (status != STATUS_PENDING) return status;
    if (Timeout && (Timeout->QuadPart == 0 || std::chrono::steady_clock::now() >= deadline)) return STATUS_TIMEOUT;

    for (ULONG i = 0; i < Count; i++) {
        Blocks[i].Thread = thread;
        Blocks[i].WaitType = WaitType;
        InsertTailList(&Blocks[i].Object->WaitListHead, &Blocks[i].WaitListEntry);
    }
    thread->WaitBlocks = Blocks;
    thread->WaitCount = Count;
    thread->WaitMode = WaitMode;
    thread->WaitStatus = STATUS_PENDING;
    thread->Waiting = TRUE;
    while (thread->Waiting) {
        if (!Timeout) {
            thread->WaitCondition.wait(guard);
        } else if (thread->WaitCondition.wait_until(guard, deadline) == std::cv_status::timeout && thread->Waiting) {
            KiUnwaitThread(thread, STATUS_TIMEOUT);
        }
    }
    return thread->WaitStatus;
}

PDISPATCHER_HEADER KiCheckedObject(PVOID Object) {
    PDISPATCHER_HEADER header = (PDISPATCHER_HEADER)Object;
    if (!header || !KiIsDispatcherObject(header)) PlatVerifierFail("wait on %p, which is not a dispatcher object", Object);
    return header;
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

VOID KiWaitTest(PDISPATCHER_HEADER Header) {
    PLIST_ENTRY entry = Header->WaitListHead.Flink;
    while (entry != &Header->WaitListHead && Header->SignalState > 0) {
        PKWAIT_BLOCK block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
        PKTHREAD thread = block->Thread;
        entry = entry->Flink;
        if (block->WaitType == WaitAny) {
            KiConsume(Header, thread);
            KiUnwaitThread(thread, STATUS_WAIT_0 + block->WaitKey);
        } else if (KiAllSignaledFor(thread->WaitBlocks, thread->WaitCount, thread)) {
            for (ULONG i = 0; i < thread->WaitCount; i++) KiConsume(thread->WaitBlocks[i].Object, thread);
            KiUnwaitThread(thread, STATUS_SUCCESS);
        } else {
            continue;
        }
        // The satisfied thread's blocks left every list, possibly the next one of this list.
        entry = Header->WaitListHead.Flink;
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
