// Byte-range locks of a file. A lock belongs to its file object, process and key. An
// exclusive lock conflicts with every lock it overlaps, a shared lock with the exclusive
// ones; a zero-length range overlaps nothing. Reads pass every lock but another owner's
// exclusive one; writes pass only their own owner's exclusive locks. A lock that conflicts
// fails at once (SL_FAIL_IMMEDIATELY) or waits, in arrival order, until unlocks let it in;
// a fast lock, which has no request to wait with, is refused instead.
//
// The granted list changes under the package's fast mutex; the waiting list besides under
// the cancel spin lock (fsrtlp.h). Requests are completed after the mutex is released.
#include "fsrtlp.h"

#include <vector>

namespace {

constexpr ULONG FSRTLP_TAG_LOCK_STATE = TORV_POOL_TAG('F', 's', 'L', 's');
constexpr ULONG FSRTLP_TAG_LOCK = TORV_POOL_TAG('F', 's', 'L', 'k');

// A lock, granted or waiting (then with its request and the context to complete it with).
struct FSRTLP_LOCK {
    LIST_ENTRY Links;
    FILE_LOCK_INFO Info;
    PIRP Irp;
    PVOID Context;
    PFILE_LOCK FileLock;
};

struct FSRTLP_LOCK_STATE {
    FAST_MUTEX Mutex;
    LIST_ENTRY Granted;
    LIST_ENTRY Waiting;
};

// The range [Start, Start + Length), with Length 0 empty.
struct FSRTLP_RANGE {
    ULONGLONG Start;
    ULONGLONG Length;
};

FSRTLP_RANGE FsRtlpRangeOf(const FILE_LOCK_INFO& Info) {
    return {(ULONGLONG)Info.StartingByte.QuadPart, (ULONGLONG)Info.Length.QuadPart};
}

BOOLEAN FsRtlpOverlaps(FSRTLP_RANGE A, FSRTLP_RANGE B) {
    if (A.Length == 0 || B.Length == 0) return FALSE;
    return A.Start <= B.Start + (B.Length - 1) && B.Start <= A.Start + (A.Length - 1);
}

BOOLEAN FsRtlpSameOwner(const FILE_LOCK_INFO& Lock, PVOID FileObject, PVOID ProcessId, ULONG Key) {
    return Lock.FileObject == FileObject && Lock.ProcessId == ProcessId && Lock.Key == Key;
}

FSRTLP_LOCK_STATE* FsRtlpState(PFILE_LOCK FileLock) {
    return (FSRTLP_LOCK_STATE*)__atomic_load_n(&FileLock->LockInformation, __ATOMIC_ACQUIRE);
}

// Made with the first lock; two first locks at once keep one state.
FSRTLP_LOCK_STATE* FsRtlpStateForLocking(PFILE_LOCK FileLock) {
    FSRTLP_LOCK_STATE* state = FsRtlpState(FileLock);
    if (state) return state;
    state = (FSRTLP_LOCK_STATE*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(*state), FSRTLP_TAG_LOCK_STATE);
    if (!state) return NULL;
    ExInitializeFastMutex(&state->Mutex);
    InitializeListHead(&state->Granted);
    InitializeListHead(&state->Waiting);
    PVOID raced = InterlockedCompareExchangePointer(&FileLock->LockInformation, state, NULL);
    if (!raced) return state;
    ExFreePoolWithTag(state, FSRTLP_TAG_LOCK_STATE);
    return (FSRTLP_LOCK_STATE*)raced;
}

BOOLEAN FsRtlpConflictsWithGranted(FSRTLP_LOCK_STATE* State, const FILE_LOCK_INFO& Request) {
    for (PLIST_ENTRY entry = State->Granted.Flink; entry != &State->Granted; entry = entry->Flink) {
        const FILE_LOCK_INFO& held = CONTAINING_RECORD(entry, FSRTLP_LOCK, Links)->Info;
        if (!FsRtlpOverlaps(FsRtlpRangeOf(held), FsRtlpRangeOf(Request))) continue;
        if (Request.ExclusiveLock || held.ExclusiveLock) return TRUE;
    }
    return FALSE;
}

// Whether an access to the range by the owner passes the granted locks; the mutex is held.
BOOLEAN FsRtlpAccessPasses(FSRTLP_LOCK_STATE* State, FSRTLP_RANGE Range, PVOID FileObject, PVOID ProcessId, ULONG Key,
                           BOOLEAN Write) {
    for (PLIST_ENTRY entry = State->Granted.Flink; entry != &State->Granted; entry = entry->Flink) {
        const FILE_LOCK_INFO& held = CONTAINING_RECORD(entry, FSRTLP_LOCK, Links)->Info;
        if (!FsRtlpOverlaps(FsRtlpRangeOf(held), Range)) continue;
        if (held.ExclusiveLock && FsRtlpSameOwner(held, FileObject, ProcessId, Key)) continue;
        if (!held.ExclusiveLock && !Write) continue;
        return FALSE;
    }
    return TRUE;
}

BOOLEAN FsRtlpCheckAccess(PFILE_LOCK FileLock, PLARGE_INTEGER StartingByte, ULONGLONG Length, ULONG Key,
                          PVOID FileObject, PVOID ProcessId, BOOLEAN Write) {
    FSRTLP_LOCK_STATE* state = FsRtlpState(FileLock);
    if (!state || Length == 0) return TRUE;
    ExAcquireFastMutex(&state->Mutex);
    BOOLEAN passes =
        FsRtlpAccessPasses(state, {(ULONGLONG)StartingByte->QuadPart, Length}, FileObject, ProcessId, Key, Write);
    ExReleaseFastMutex(&state->Mutex);
    return passes;
}

BOOLEAN FsRtlpCheckIrpAccess(PFILE_LOCK FileLock, PIRP Irp, BOOLEAN Write) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Read and Write share one layout.
    return FsRtlpCheckAccess(FileLock, &stack->Parameters.Read.ByteOffset, stack->Parameters.Read.Length,
                             stack->Parameters.Read.Key, stack->FileObject, IoGetRequestorProcess(Irp), Write);
}

VOID FsRtlpNoteQuestionable(PFILE_LOCK FileLock, FSRTLP_LOCK_STATE* State) {
    FileLock->FastIoIsQuestionable = !IsListEmpty(&State->Granted) || !IsListEmpty(&State->Waiting);
}

// A fast lock or unlock has no request to complete.
VOID FsRtlpCompleteLockIrp(PFILE_LOCK FileLock, PIRP Irp, PVOID Context, NTSTATUS Status) {
    if (!Irp) return;
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    if (FileLock->CompleteLockIrpRoutine) {
        FileLock->CompleteLockIrpRoutine(Context, Irp);
        return;
    }
    IoCompleteRequest(Irp, IO_DISK_INCREMENT);
}

// A waiting request taken out of the queue, to be completed once the mutex is released.
struct FSRTLP_TAKEN {
    PIRP Irp;
    PVOID Context;
};

VOID FsRtlpCompleteTaken(PFILE_LOCK FileLock, const std::vector<FSRTLP_TAKEN>& Taken, NTSTATUS Status) {
    for (const FSRTLP_TAKEN& taken : Taken) FsRtlpCompleteLockIrp(FileLock, taken.Irp, taken.Context, Status);
}

// Takes the waiting lock out of the queue; the cancel spin lock is held.
FSRTLP_TAKEN FsRtlpTakeWaiting(FSRTLP_LOCK* Waiting) {
    FSRTLP_TAKEN taken = {Waiting->Irp, Waiting->Context};
    FsRtlpTakeQueuedLocked(&Waiting->Links, Waiting->Irp);
    Waiting->Irp = NULL;
    return taken;
}

// After locks went: grants the waiting locks that fit now, in arrival order; their requests
// are to be completed. The mutex is held.
VOID FsRtlpGrantWaiting(FSRTLP_LOCK_STATE* State, std::vector<FSRTLP_TAKEN>* Granted) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    for (PLIST_ENTRY entry = State->Waiting.Flink, next; entry != &State->Waiting; entry = next) {
        next = entry->Flink;
        FSRTLP_LOCK* waiting = CONTAINING_RECORD(entry, FSRTLP_LOCK, Links);
        if (FsRtlpConflictsWithGranted(State, waiting->Info)) continue;
        Granted->push_back(FsRtlpTakeWaiting(waiting));
        InsertTailList(&State->Granted, &waiting->Links);
    }
    IoReleaseCancelSpinLock(irql);
}

// Which granted locks an unlock takes away.
enum FSRTLP_UNLOCK_KIND { FsRtlpUnlockSingle, FsRtlpUnlockAll, FsRtlpUnlockByKey };

BOOLEAN FsRtlpUnlockMatches(const FILE_LOCK_INFO& Held, FSRTLP_UNLOCK_KIND Kind, const FILE_LOCK_INFO& Request) {
    if (Held.FileObject != Request.FileObject || Held.ProcessId != Request.ProcessId) return FALSE;
    if (Kind == FsRtlpUnlockAll) return TRUE;
    if (Held.Key != Request.Key) return FALSE;
    if (Kind == FsRtlpUnlockByKey) return TRUE;
    return Held.StartingByte.QuadPart == Request.StartingByte.QuadPart &&
           Held.Length.QuadPart == Request.Length.QuadPart;
}

// Fails the owner's waiting locks (every waiting lock without an owner to match); the mutex
// is held.
VOID FsRtlpTakeFailedWaiting(FSRTLP_LOCK_STATE* State, const FILE_LOCK_INFO* Match, std::vector<FSRTLP_TAKEN>* Failed) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    for (PLIST_ENTRY entry = State->Waiting.Flink, next; entry != &State->Waiting; entry = next) {
        next = entry->Flink;
        FSRTLP_LOCK* waiting = CONTAINING_RECORD(entry, FSRTLP_LOCK, Links);
        if (Match && !FsRtlpUnlockMatches(waiting->Info, FsRtlpUnlockAll, *Match)) continue;
        Failed->push_back(FsRtlpTakeWaiting(waiting));
        ExFreePoolWithTag(waiting, FSRTLP_TAG_LOCK);
    }
    IoReleaseCancelSpinLock(irql);
}

// Takes away the matching locks (only the first for a single unlock) and tells the unlock
// routine of each; waiting locks that fit then are granted and completed. Answers whether any
// lock went. With FailWaiting, the owner's waiting locks fail with STATUS_RANGE_NOT_LOCKED.
BOOLEAN FsRtlpUnlock(PFILE_LOCK FileLock, FSRTLP_UNLOCK_KIND Kind, const FILE_LOCK_INFO& Request, PVOID Context,
                     BOOLEAN FailWaiting) {
    FSRTLP_LOCK_STATE* state = FsRtlpState(FileLock);
    if (!state) return FALSE;
    std::vector<FILE_LOCK_INFO> released;
    std::vector<FSRTLP_TAKEN> granted, failed;
    ExAcquireFastMutex(&state->Mutex);
    for (PLIST_ENTRY entry = state->Granted.Flink, next; entry != &state->Granted; entry = next) {
        next = entry->Flink;
        FSRTLP_LOCK* held = CONTAINING_RECORD(entry, FSRTLP_LOCK, Links);
        if (!FsRtlpUnlockMatches(held->Info, Kind, Request)) continue;
        released.push_back(held->Info);
        RemoveEntryList(entry);
        ExFreePoolWithTag(held, FSRTLP_TAG_LOCK);
        if (Kind == FsRtlpUnlockSingle) break;
    }
    if (FailWaiting) FsRtlpTakeFailedWaiting(state, &Request, &failed);
    if (!released.empty()) FsRtlpGrantWaiting(state, &granted);
    FsRtlpNoteQuestionable(FileLock, state);
    ExReleaseFastMutex(&state->Mutex);

    if (FileLock->UnlockRoutine) {
        for (FILE_LOCK_INFO& info : released) FileLock->UnlockRoutine(Context, &info);
    }
    FsRtlpCompleteTaken(FileLock, failed, STATUS_RANGE_NOT_LOCKED);
    FsRtlpCompleteTaken(FileLock, granted, STATUS_SUCCESS);
    return !released.empty();
}

VOID FsRtlpCancelWaitingLock(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    FSRTLP_LOCK* waiting = (FSRTLP_LOCK*)Irp->IoStatus.Information;
    FsRtlpUnlinkCancelled(&waiting->Links, Irp);
    PFILE_LOCK fileLock = waiting->FileLock;
    PVOID context = waiting->Context;
    ExFreePoolWithTag(waiting, FSRTLP_TAG_LOCK);
    FsRtlpCompleteLockIrp(fileLock, Irp, context, STATUS_CANCELLED);
}

// Grants the lock, fails it, or queues it to wait; answers the request's status. Without a
// request a lock that would wait answers STATUS_PENDING and nothing changes.
NTSTATUS FsRtlpLock(PFILE_LOCK FileLock, PIRP Irp, PVOID Context, const FILE_LOCK_INFO& Request, BOOLEAN FailImmediately) {
    FSRTLP_LOCK_STATE* state = FsRtlpStateForLocking(FileLock);
    FSRTLP_LOCK* lock = (FSRTLP_LOCK*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FSRTLP_LOCK), FSRTLP_TAG_LOCK);
    if (!state || !lock) {
        if (lock) ExFreePoolWithTag(lock, FSRTLP_TAG_LOCK);
        FsRtlpCompleteLockIrp(FileLock, Irp, Context, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *lock = {{}, Request, NULL, Context, FileLock};
    ExAcquireFastMutex(&state->Mutex);
    if (!FsRtlpConflictsWithGranted(state, Request)) {
        InsertTailList(&state->Granted, &lock->Links);
        FsRtlpNoteQuestionable(FileLock, state);
        ExReleaseFastMutex(&state->Mutex);
        FsRtlpCompleteLockIrp(FileLock, Irp, Context, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }
    if (FailImmediately) {
        ExReleaseFastMutex(&state->Mutex);
        ExFreePoolWithTag(lock, FSRTLP_TAG_LOCK);
        FsRtlpCompleteLockIrp(FileLock, Irp, Context, STATUS_LOCK_NOT_GRANTED);
        return STATUS_LOCK_NOT_GRANTED;
    }
    if (!Irp) {
        ExReleaseFastMutex(&state->Mutex);
        ExFreePoolWithTag(lock, FSRTLP_TAG_LOCK);
        return STATUS_PENDING;
    }
    lock->Irp = Irp;
    Irp->IoStatus.Information = (ULONG_PTR)lock;
    IoMarkIrpPending(Irp);
    BOOLEAN queued = FsRtlpQueueCancelable(&state->Waiting, &lock->Links, Irp, FsRtlpCancelWaitingLock);
    FsRtlpNoteQuestionable(FileLock, state);
    ExReleaseFastMutex(&state->Mutex);
    if (queued) return STATUS_PENDING;
    ExFreePoolWithTag(lock, FSRTLP_TAG_LOCK);
    FsRtlpCompleteLockIrp(FileLock, Irp, Context, STATUS_CANCELLED);
    return STATUS_PENDING;
}

// Every lock goes and every waiting request fails: the file's lock is being torn down.
VOID FsRtlpReleaseEverything(PFILE_LOCK FileLock, FSRTLP_LOCK_STATE* State) {
    std::vector<FSRTLP_TAKEN> failed;
    ExAcquireFastMutex(&State->Mutex);
    FsRtlpTakeFailedWaiting(State, NULL, &failed);
    while (!IsListEmpty(&State->Granted))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&State->Granted), FSRTLP_LOCK, Links), FSRTLP_TAG_LOCK);
    ExReleaseFastMutex(&State->Mutex);
    FsRtlpCompleteTaken(FileLock, failed, STATUS_RANGE_NOT_LOCKED);
}

// A lock's or an unlock's range and owner. The end is counted unsigned: a range may wrap.
FILE_LOCK_INFO FsRtlpRequest(PFILE_OBJECT FileObject, PVOID ProcessId, ULONG Key, PLARGE_INTEGER Offset,
                             PLARGE_INTEGER Length, BOOLEAN Exclusive) {
    FILE_LOCK_INFO info = {};
    info.FileObject = FileObject;
    info.ProcessId = ProcessId;
    info.Key = Key;
    if (Offset) info.StartingByte = *Offset;
    if (Length) info.Length = *Length;
    info.ExclusiveLock = Exclusive;
    info.EndingByte.QuadPart =
        (LONGLONG)((ULONGLONG)info.StartingByte.QuadPart + (ULONGLONG)info.Length.QuadPart - 1);
    return info;
}

FILE_LOCK_INFO FsRtlpRequestOf(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    return FsRtlpRequest(stack->FileObject, IoGetRequestorProcess(Irp), stack->Parameters.LockControl.Key,
                         &stack->Parameters.LockControl.ByteOffset, stack->Parameters.LockControl.Length,
                         (stack->Flags & SL_EXCLUSIVE_LOCK) != 0);
}

// A range whose last byte lies past the largest offset is refused.
BOOLEAN FsRtlpValidRange(const FILE_LOCK_INFO& Info) {
    ULONGLONG start = (ULONGLONG)Info.StartingByte.QuadPart;
    ULONGLONG length = (ULONGLONG)Info.Length.QuadPart;
    return length == 0 || start + (length - 1) >= start;
}

}  // namespace

VOID FsRtlInitializeFileLock(PFILE_LOCK FileLock, PCOMPLETE_LOCK_IRP_ROUTINE CompleteLockIrpRoutine,
                             PUNLOCK_ROUTINE UnlockRoutine) {
    *FileLock = {};
    FileLock->CompleteLockIrpRoutine = CompleteLockIrpRoutine;
    FileLock->UnlockRoutine = UnlockRoutine;
}

VOID FsRtlUninitializeFileLock(PFILE_LOCK FileLock) {
    FSRTLP_LOCK_STATE* state = FsRtlpState(FileLock);
    if (!state) return;
    FsRtlpReleaseEverything(FileLock, state);
    FileLock->LockInformation = NULL;
    FileLock->FastIoIsQuestionable = FALSE;
    ExFreePoolWithTag(state, FSRTLP_TAG_LOCK_STATE);
}

PFILE_LOCK FsRtlAllocateFileLock(PCOMPLETE_LOCK_IRP_ROUTINE CompleteLockIrpRoutine, PUNLOCK_ROUTINE UnlockRoutine) {
    PFILE_LOCK fileLock = (PFILE_LOCK)ExAllocatePoolWithTag(PagedPool, sizeof(FILE_LOCK), FSRTLP_TAG_LOCK_STATE);
    if (fileLock) FsRtlInitializeFileLock(fileLock, CompleteLockIrpRoutine, UnlockRoutine);
    return fileLock;
}

VOID FsRtlFreeFileLock(PFILE_LOCK FileLock) {
    FsRtlUninitializeFileLock(FileLock);
    ExFreePoolWithTag(FileLock, FSRTLP_TAG_LOCK_STATE);
}

NTSTATUS FsRtlProcessFileLock(PFILE_LOCK FileLock, PIRP Irp, PVOID Context) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    FILE_LOCK_INFO request = FsRtlpRequestOf(Irp);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_LOCK:
        if (!FsRtlpValidRange(request)) break;
        return FsRtlpLock(FileLock, Irp, Context, request, (stack->Flags & SL_FAIL_IMMEDIATELY) != 0);
    case IRP_MN_UNLOCK_SINGLE:
        status = FsRtlpUnlock(FileLock, FsRtlpUnlockSingle, request, Context, FALSE) ? STATUS_SUCCESS : STATUS_RANGE_NOT_LOCKED;
        FsRtlpCompleteLockIrp(FileLock, Irp, Context, status);
        return status;
    case IRP_MN_UNLOCK_ALL:
        FsRtlpUnlock(FileLock, FsRtlpUnlockAll, request, Context, FALSE);
        FsRtlpCompleteLockIrp(FileLock, Irp, Context, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    case IRP_MN_UNLOCK_ALL_BY_KEY:
        FsRtlpUnlock(FileLock, FsRtlpUnlockByKey, request, Context, FALSE);
        FsRtlpCompleteLockIrp(FileLock, Irp, Context, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    default:
        FsRtlpCompleteLockIrp(FileLock, Irp, Context, STATUS_INVALID_DEVICE_REQUEST);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    FsRtlpCompleteLockIrp(FileLock, Irp, Context, STATUS_INVALID_LOCK_RANGE);
    return STATUS_INVALID_LOCK_RANGE;
}

BOOLEAN FsRtlCheckLockForReadAccess(PFILE_LOCK FileLock, PIRP Irp) { return FsRtlpCheckIrpAccess(FileLock, Irp, FALSE); }

BOOLEAN FsRtlCheckLockForWriteAccess(PFILE_LOCK FileLock, PIRP Irp) { return FsRtlpCheckIrpAccess(FileLock, Irp, TRUE); }

BOOLEAN FsRtlFastCheckLockForRead(PFILE_LOCK FileLock, PLARGE_INTEGER StartingByte, PLARGE_INTEGER Length, ULONG Key,
                                  PFILE_OBJECT FileObject, PVOID ProcessId) {
    return FsRtlpCheckAccess(FileLock, StartingByte, (ULONGLONG)Length->QuadPart, Key, FileObject, ProcessId, FALSE);
}

BOOLEAN FsRtlFastCheckLockForWrite(PFILE_LOCK FileLock, PLARGE_INTEGER StartingByte, PLARGE_INTEGER Length, ULONG Key,
                                   PVOID FileObject, PVOID ProcessId) {
    return FsRtlpCheckAccess(FileLock, StartingByte, (ULONGLONG)Length->QuadPart, Key, FileObject, ProcessId, TRUE);
}

NTSTATUS FsRtlFastUnlockAll(PFILE_LOCK FileLock, PFILE_OBJECT FileObject, PEPROCESS ProcessId, PVOID Context) {
    FILE_LOCK_INFO request = FsRtlpRequest(FileObject, ProcessId, 0, NULL, NULL, FALSE);
    FsRtlpUnlock(FileLock, FsRtlpUnlockAll, request, Context, TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS FsRtlFastUnlockAllByKey(PFILE_LOCK FileLock, PFILE_OBJECT FileObject, PEPROCESS ProcessId, ULONG Key,
                                 PVOID Context) {
    FILE_LOCK_INFO request = FsRtlpRequest(FileObject, ProcessId, Key, NULL, NULL, FALSE);
    FsRtlpUnlock(FileLock, FsRtlpUnlockByKey, request, Context, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS FsRtlFastUnlockSingle(PFILE_LOCK FileLock, PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset,
                               PLARGE_INTEGER Length, PEPROCESS ProcessId, ULONG Key, PVOID Context,
                               BOOLEAN AlreadySynchronized) {
    FILE_LOCK_INFO request = FsRtlpRequest(FileObject, ProcessId, Key, FileOffset, Length, FALSE);
    return FsRtlpUnlock(FileLock, FsRtlpUnlockSingle, request, Context, FALSE) ? STATUS_SUCCESS
                                                                               : STATUS_RANGE_NOT_LOCKED;
}

// The package keeps its own mutex, so AlreadySynchronized changes nothing. A request's lock
// is always answered (the request completed or pending); a fast lock that would have to
// wait, or finds no memory, is refused, and the caller sends a request.
BOOLEAN FsRtlPrivateLock(PFILE_LOCK FileLock, PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset,
                         PLARGE_INTEGER Length, PEPROCESS ProcessId, ULONG Key, BOOLEAN FailImmediately,
                         BOOLEAN ExclusiveLock, PIO_STATUS_BLOCK Iosb, PIRP Irp, PVOID Context,
                         BOOLEAN AlreadySynchronized) {
    FILE_LOCK_INFO request = FsRtlpRequest(FileObject, ProcessId, Key, FileOffset, Length, ExclusiveLock);
    NTSTATUS status;
    if (!FsRtlpValidRange(request)) {
        status = STATUS_INVALID_LOCK_RANGE;
        FsRtlpCompleteLockIrp(FileLock, Irp, Context, status);
    } else {
        status = FsRtlpLock(FileLock, Irp, Context, request, FailImmediately);
        if (!Irp && (status == STATUS_PENDING || status == STATUS_INSUFFICIENT_RESOURCES)) return FALSE;
    }
    Iosb->Status = status;
    Iosb->Information = 0;
    return TRUE;
}

BOOLEAN FsRtlAreThereCurrentOrInProgressFileLocks(PFILE_LOCK FileLock) {
    // A lock in progress here is one waiting, which the questionable mark counts already.
    return FileLock->FastIoIsQuestionable;
}

BOOLEAN FsRtlAreThereWaitingFileLocks(PFILE_LOCK FileLock) {
    FSRTLP_LOCK_STATE* state = FsRtlpState(FileLock);
    if (!state) return FALSE;
    ExAcquireFastMutex(&state->Mutex);
    BOOLEAN waiting = !IsListEmpty(&state->Waiting);
    ExReleaseFastMutex(&state->Mutex);
    return waiting;
}

// An oplock may stand beside locks only past the allocation: no lock waits and none granted
// reaches below it.
BOOLEAN FsRtlCheckLockForOplockRequest(PFILE_LOCK FileLock, PLARGE_INTEGER AllocationSize) {
    FSRTLP_LOCK_STATE* state = FsRtlpState(FileLock);
    if (!state) return TRUE;
    FSRTLP_RANGE allocation = {0, (ULONGLONG)AllocationSize->QuadPart};
    ExAcquireFastMutex(&state->Mutex);
    BOOLEAN clear = IsListEmpty(&state->Waiting);
    for (PLIST_ENTRY entry = state->Granted.Flink; clear && entry != &state->Granted; entry = entry->Flink) {
        clear = !FsRtlpOverlaps(FsRtlpRangeOf(CONTAINING_RECORD(entry, FSRTLP_LOCK, Links)->Info), allocation);
    }
    ExReleaseFastMutex(&state->Mutex);
    return clear;
}
