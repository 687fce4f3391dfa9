// Oplocks of a file. An exclusive oplock (level 1, batch or filter) is granted to the only
// open of a file and held as its pending request; level 2 oplocks are shared by any opens
// while the file has no byte-range locks. A request of another open that conflicts breaks
// the oplock: the holder's request completes with what it was broken to, and the breaking
// request waits (here, or held and handed back through the file system's completion routine)
// until the holder acknowledges, cleans up, or the acknowledgement's time-out passes. Level 2
// oplocks break to none without an acknowledgement.
//
// The state changes under its fast mutex; held and waiting requests are queued as fsrtlp.h
// says. A reference for the owner, one for a cancel routine at work, and one while the break's
// timer or its work item is out keep the state until the last of them.
#include "fsrtlp.h"

#include <vector>

namespace {

constexpr ULONG FSRTLP_TAG_OPLOCK = TORV_POOL_TAG('F', 's', 'O', 'p');
constexpr ULONG FSRTLP_TAG_OPLOCK_WAITER = TORV_POOL_TAG('F', 's', 'O', 'w');
// How long a break waits for its acknowledgement, on the machine's clock.
constexpr LONGLONG FSRTLP_OPLOCK_BREAK_TIMEOUT = -35LL * 10 * 1000 * 1000;

enum FSRTLP_OPLOCK_KIND { FsRtlpNoOplock, FsRtlpLevel1, FsRtlpBatch, FsRtlpFilter, FsRtlpLevel2 };

struct FSRTLP_OPLOCK {
    FAST_MUTEX Mutex;
    LONG References;
    FSRTLP_OPLOCK_KIND Kind;
    PFILE_OBJECT ExclusiveFileObject;
    LIST_ENTRY ExclusiveIrps;  // the exclusive oplock's request while it is held
    LIST_ENTRY Level2Irps;
    BOOLEAN Breaking;      // the exclusive oplock was broken; its acknowledgement is awaited
    BOOLEAN BreakToLevel2;
    ULONG BreakSerial;
    KEVENT BreakDone;      // signalled while no break is in progress
    LIST_ENTRY Waiters;    // FSRTLP_OPLOCK_WAITER, requests waiting for the break's end
    KTIMER Timer;
    KDPC Dpc;
    WORK_QUEUE_ITEM Work;
    LONG WorkQueued;
    ULONG TimerSerial;  // the break the timer was set for
    ULONG FiredSerial;  // the latest break whose timer fired
};

// A request held until the break ends: resumed through the routine, or completed when it
// has none (a break notification).
struct FSRTLP_OPLOCK_WAITER {
    LIST_ENTRY Links;
    PIRP Irp;
    PVOID Context;
    POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine;
};

// What to do with a request once the mutex is released.
struct FSRTLP_OPLOCK_DONE {
    PIRP Irp;
    NTSTATUS Status;
    ULONG_PTR Information;
    POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine;
    PVOID Context;
};

VOID FsRtlpFinish(const std::vector<FSRTLP_OPLOCK_DONE>& Done) {
    for (const FSRTLP_OPLOCK_DONE& done : Done) {
        if (!done.CompletionRoutine) {
            FsRtlpCompleteRequest(done.Irp, done.Status, done.Information);
            continue;
        }
        done.Irp->IoStatus.Status = done.Status;
        done.Irp->IoStatus.Information = done.Information;
        done.CompletionRoutine(done.Context, done.Irp);
    }
}

VOID FsRtlpDereferenceOplock(FSRTLP_OPLOCK* Oplock) {
    if (InterlockedDecrement(&Oplock->References) == 0) ExFreePoolWithTag(Oplock, FSRTLP_TAG_OPLOCK);
}

BOOLEAN FsRtlpIsExclusive(FSRTLP_OPLOCK_KIND Kind) {
    return Kind == FsRtlpLevel1 || Kind == FsRtlpBatch || Kind == FsRtlpFilter;
}

// Takes every request of the queue out; the cancel spin lock is held.
VOID FsRtlpTakeHeldLocked(PLIST_ENTRY Queue, ULONG_PTR Information, std::vector<FSRTLP_OPLOCK_DONE>* Done,
                          PFILE_OBJECT OnlyOf = NULL) {
    for (PLIST_ENTRY entry = Queue->Flink, next; entry != Queue; entry = next) {
        next = entry->Flink;
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (OnlyOf && IoGetCurrentIrpStackLocation(irp)->FileObject != OnlyOf) continue;
        FsRtlpTakeQueuedLocked(entry, irp);
        Done->push_back({irp, STATUS_SUCCESS, Information, NULL, NULL});
    }
}

VOID FsRtlpTakeHeld(PLIST_ENTRY Queue, ULONG_PTR Information, std::vector<FSRTLP_OPLOCK_DONE>* Done,
                    PFILE_OBJECT OnlyOf = NULL) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    FsRtlpTakeHeldLocked(Queue, Information, Done, OnlyOf);
    IoReleaseCancelSpinLock(irql);
}

// The break is over: the waiting requests go on. The mutex is held.
VOID FsRtlpEndBreak(FSRTLP_OPLOCK* Oplock, std::vector<FSRTLP_OPLOCK_DONE>* Done) {
    if (!Oplock->Breaking) return;
    Oplock->Breaking = FALSE;
    if (KeCancelTimer(&Oplock->Timer)) InterlockedDecrement(&Oplock->References);  // the owner's stays
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    while (!IsListEmpty(&Oplock->Waiters)) {
        auto waiter = CONTAINING_RECORD(Oplock->Waiters.Flink, FSRTLP_OPLOCK_WAITER, Links);
        FsRtlpTakeQueuedLocked(&waiter->Links, waiter->Irp);
        Done->push_back({waiter->Irp, STATUS_SUCCESS, 0, waiter->CompletionRoutine, waiter->Context});
        ExFreePoolWithTag(waiter, FSRTLP_TAG_OPLOCK_WAITER);
    }
    IoReleaseCancelSpinLock(irql);
    KeSetEvent(&Oplock->BreakDone, IO_NO_INCREMENT, FALSE);
}

VOID FsRtlpReleaseExclusive(FSRTLP_OPLOCK* Oplock, std::vector<FSRTLP_OPLOCK_DONE>* Done) {
    FsRtlpTakeHeld(&Oplock->ExclusiveIrps, FILE_OPLOCK_BROKEN_TO_NONE, Done);
    FsRtlpEndBreak(Oplock, Done);
    Oplock->Kind = FsRtlpNoOplock;
    Oplock->ExclusiveFileObject = NULL;
}

VOID FsRtlpBreakLevel2(FSRTLP_OPLOCK* Oplock, std::vector<FSRTLP_OPLOCK_DONE>* Done) {
    FsRtlpTakeHeld(&Oplock->Level2Irps, FILE_OPLOCK_BROKEN_TO_NONE, Done);
    Oplock->Kind = FsRtlpNoOplock;
}

// Completes the exclusive oplock's request with what it is broken to and starts the wait for
// the acknowledgement. The mutex is held.
VOID FsRtlpStartBreak(FSRTLP_OPLOCK* Oplock, BOOLEAN ToLevel2, std::vector<FSRTLP_OPLOCK_DONE>* Done) {
    Oplock->Breaking = TRUE;
    Oplock->BreakToLevel2 = ToLevel2;
    Oplock->BreakSerial++;
    KeClearEvent(&Oplock->BreakDone);
    FsRtlpTakeHeld(&Oplock->ExclusiveIrps, ToLevel2 ? FILE_OPLOCK_BROKEN_TO_LEVEL_2 : FILE_OPLOCK_BROKEN_TO_NONE, Done);
    __atomic_store_n(&Oplock->TimerSerial, Oplock->BreakSerial, __ATOMIC_RELEASE);
    LARGE_INTEGER due;
    due.QuadPart = FSRTLP_OPLOCK_BREAK_TIMEOUT;
    if (!KeSetTimer(&Oplock->Timer, due, &Oplock->Dpc)) InterlockedIncrement(&Oplock->References);
}

// The acknowledgement did not come in time: the holder loses the oplock.
VOID FsRtlpBreakTimedOut(PVOID Context) {
    auto oplock = (FSRTLP_OPLOCK*)Context;
    InterlockedExchange(&oplock->WorkQueued, 0);
    std::vector<FSRTLP_OPLOCK_DONE> done;
    ExAcquireFastMutex(&oplock->Mutex);
    if (oplock->Breaking && oplock->BreakSerial == __atomic_load_n(&oplock->FiredSerial, __ATOMIC_ACQUIRE))
        FsRtlpReleaseExclusive(oplock, &done);
    ExReleaseFastMutex(&oplock->Mutex);
    FsRtlpFinish(done);
    FsRtlpDereferenceOplock(oplock);
}

// The timer's reference goes with the work item, or here when one is queued already (it
// looks at the latest fired break).
VOID FsRtlpBreakTimerFired(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2) {
    auto oplock = (FSRTLP_OPLOCK*)Context;
    __atomic_store_n(&oplock->FiredSerial, __atomic_load_n(&oplock->TimerSerial, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
    if (InterlockedExchange(&oplock->WorkQueued, 1) == 0) {
        ExQueueWorkItem(&oplock->Work, DelayedWorkQueue);
        return;
    }
    FsRtlpDereferenceOplock(oplock);
}

FSRTLP_OPLOCK* FsRtlpOplock(POPLOCK Oplock) { return (FSRTLP_OPLOCK*)__atomic_load_n(Oplock, __ATOMIC_ACQUIRE); }

// Made with the first oplock request; two at once keep one.
FSRTLP_OPLOCK* FsRtlpOplockForRequest(POPLOCK Oplock) {
    FSRTLP_OPLOCK* oplock = FsRtlpOplock(Oplock);
    if (oplock) return oplock;
    oplock = (FSRTLP_OPLOCK*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FSRTLP_OPLOCK), FSRTLP_TAG_OPLOCK);
    if (!oplock) return NULL;
    RtlZeroMemory(oplock, sizeof(*oplock));
    ExInitializeFastMutex(&oplock->Mutex);
    oplock->References = 1;
    InitializeListHead(&oplock->ExclusiveIrps);
    InitializeListHead(&oplock->Level2Irps);
    InitializeListHead(&oplock->Waiters);
    KeInitializeEvent(&oplock->BreakDone, NotificationEvent, TRUE);
    KeInitializeTimer(&oplock->Timer);
    KeInitializeDpc(&oplock->Dpc, FsRtlpBreakTimerFired, oplock);
    ExInitializeWorkItem(&oplock->Work, FsRtlpBreakTimedOut, oplock);
    PVOID raced = InterlockedCompareExchangePointer(Oplock, oplock, NULL);
    if (!raced) return oplock;
    ExFreePoolWithTag(oplock, FSRTLP_TAG_OPLOCK);
    return (FSRTLP_OPLOCK*)raced;
}

// A held oplock request was cancelled: the oplock it held goes. Runs under the cancel spin
// lock, which keeps the state alive until the reference is taken.
VOID FsRtlpCancelHeld(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto oplock = (FSRTLP_OPLOCK*)Irp->IoStatus.Information;
    InterlockedIncrement(&oplock->References);
    FsRtlpUnlinkCancelled(&Irp->Tail.Overlay.ListEntry, Irp);
    std::vector<FSRTLP_OPLOCK_DONE> done;
    ExAcquireFastMutex(&oplock->Mutex);
    // An exclusive oplock whose request went: a break that started meanwhile has no holder
    // left to acknowledge it.
    if (FsRtlpIsExclusive(oplock->Kind) && IsListEmpty(&oplock->ExclusiveIrps)) FsRtlpReleaseExclusive(oplock, &done);
    if (oplock->Kind == FsRtlpLevel2 && IsListEmpty(&oplock->Level2Irps)) oplock->Kind = FsRtlpNoOplock;
    ExReleaseFastMutex(&oplock->Mutex);
    FsRtlpFinish(done);
    FsRtlpCompleteRequest(Irp, STATUS_CANCELLED, 0);
    FsRtlpDereferenceOplock(oplock);
}

VOID FsRtlpCancelWaiter(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto waiter = (FSRTLP_OPLOCK_WAITER*)Irp->IoStatus.Information;
    FsRtlpUnlinkCancelled(&waiter->Links, Irp);
    FSRTLP_OPLOCK_DONE done = {Irp, STATUS_CANCELLED, 0, waiter->CompletionRoutine, waiter->Context};
    ExFreePoolWithTag(waiter, FSRTLP_TAG_OPLOCK_WAITER);
    FsRtlpFinish({done});
}

// Holds the request as an oplock on the queue; answers STATUS_PENDING. The mutex is held.
NTSTATUS FsRtlpHold(FSRTLP_OPLOCK* Oplock, PLIST_ENTRY Queue, PIRP Irp, std::vector<FSRTLP_OPLOCK_DONE>* Done) {
    IoMarkIrpPending(Irp);
    Irp->IoStatus.Information = (ULONG_PTR)Oplock;
    if (!FsRtlpQueueCancelable(Queue, &Irp->Tail.Overlay.ListEntry, Irp, FsRtlpCancelHeld))
        Done->push_back({Irp, STATUS_CANCELLED, 0, NULL, NULL});
    return STATUS_PENDING;
}

// Holds the request until the break ends; without a routine it is then completed. The mutex
// is held.
NTSTATUS FsRtlpQueueWaiter(FSRTLP_OPLOCK* Oplock, PIRP Irp, PVOID Context,
                           POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine, std::vector<FSRTLP_OPLOCK_DONE>* Done) {
    IoMarkIrpPending(Irp);
    auto waiter = (FSRTLP_OPLOCK_WAITER*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FSRTLP_OPLOCK_WAITER),
                                                                FSRTLP_TAG_OPLOCK_WAITER);
    if (!waiter) {
        Done->push_back({Irp, STATUS_INSUFFICIENT_RESOURCES, 0, CompletionRoutine, Context});
        return STATUS_PENDING;
    }
    *waiter = {{}, Irp, Context, CompletionRoutine};
    Irp->IoStatus.Information = (ULONG_PTR)waiter;
    if (!FsRtlpQueueCancelable(&Oplock->Waiters, &waiter->Links, Irp, FsRtlpCancelWaiter)) {
        ExFreePoolWithTag(waiter, FSRTLP_TAG_OPLOCK_WAITER);
        Done->push_back({Irp, STATUS_CANCELLED, 0, CompletionRoutine, Context});
    }
    return STATUS_PENDING;
}

// The breaking request waits in this thread until the break is over. The mutex is held on
// entry and released here; what was to be done is done before the wait.
VOID FsRtlpWaitHere(FSRTLP_OPLOCK* Oplock, std::vector<FSRTLP_OPLOCK_DONE>* Done) {
    ULONG serial = Oplock->BreakSerial;
    InterlockedIncrement(&Oplock->References);
    ExReleaseFastMutex(&Oplock->Mutex);
    FsRtlpFinish(*Done);
    Done->clear();
    for (BOOLEAN over = FALSE; !over;) {
        KeWaitForSingleObject(&Oplock->BreakDone, Executive, KernelMode, FALSE, NULL);
        ExAcquireFastMutex(&Oplock->Mutex);
        over = !Oplock->Breaking || Oplock->BreakSerial != serial;
        ExReleaseFastMutex(&Oplock->Mutex);
    }
    FsRtlpDereferenceOplock(Oplock);
}

BOOLEAN FsRtlpOverwrites(PIO_STACK_LOCATION Stack) {
    ULONG disposition = Stack->Parameters.Create.Options >> 24;
    return disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF;
}

// Whether an open breaks a filter oplock: it writes or deletes, or does not let readers in.
BOOLEAN FsRtlpOpenBreaksFilter(PIO_STACK_LOCATION Stack) {
    PIO_SECURITY_CONTEXT security = Stack->Parameters.Create.SecurityContext;
    ACCESS_MASK access = security ? security->DesiredAccess : 0;
    if (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE)) return TRUE;
    return !(Stack->Parameters.Create.ShareAccess & FILE_SHARE_READ) || FsRtlpOverwrites(Stack);
}

BOOLEAN FsRtlpChangesSize(PIO_STACK_LOCATION Stack) {
    FILE_INFORMATION_CLASS infoClass = Stack->Parameters.SetFile.FileInformationClass;
    return infoClass == FileEndOfFileInformation || infoClass == FileAllocationInformation ||
           infoClass == FileValidDataLengthInformation;
}

// What a request of another open does to the oplock.
struct FSRTLP_CONFLICT {
    BOOLEAN BreaksExclusive;
    BOOLEAN ToLevel2;
    BOOLEAN BreaksLevel2;
};

FSRTLP_CONFLICT FsRtlpConflictOf(FSRTLP_OPLOCK* Oplock, PIO_STACK_LOCATION Stack) {
    BOOLEAN filter = Oplock->Kind == FsRtlpFilter;
    switch (Stack->MajorFunction) {
    case IRP_MJ_CREATE:
        if (filter) return {FsRtlpOpenBreaksFilter(Stack), FALSE, FALSE};
        return {TRUE, !FsRtlpOverwrites(Stack), FsRtlpOverwrites(Stack)};
    case IRP_MJ_READ:
        return {!filter, TRUE, FALSE};
    case IRP_MJ_WRITE:
    case IRP_MJ_LOCK_CONTROL:
        return {TRUE, FALSE, TRUE};
    case IRP_MJ_SET_INFORMATION:
        return {FsRtlpChangesSize(Stack), FALSE, FsRtlpChangesSize(Stack)};
    default:
        return {FALSE, FALSE, FALSE};
    }
}

// The holder's handle is cleaned up: what it held goes, and a break it was to acknowledge ends.
VOID FsRtlpCleanupHolder(FSRTLP_OPLOCK* Oplock, PFILE_OBJECT FileObject, std::vector<FSRTLP_OPLOCK_DONE>* Done) {
    if (FsRtlpIsExclusive(Oplock->Kind) && Oplock->ExclusiveFileObject == FileObject) {
        FsRtlpReleaseExclusive(Oplock, Done);
        return;
    }
    if (Oplock->Kind != FsRtlpLevel2) return;
    FsRtlpTakeHeld(&Oplock->Level2Irps, FILE_OPLOCK_BROKEN_TO_NONE, Done, FileObject);
    if (IsListEmpty(&Oplock->Level2Irps)) Oplock->Kind = FsRtlpNoOplock;
}

NTSTATUS FsRtlpRequestExclusive(FSRTLP_OPLOCK* Oplock, PIRP Irp, FSRTLP_OPLOCK_KIND Kind, ULONG OpenCount,
                                std::vector<FSRTLP_OPLOCK_DONE>* Done) {
    if (OpenCount != 1 || Oplock->Kind != FsRtlpNoOplock) {
        Done->push_back({Irp, STATUS_OPLOCK_NOT_GRANTED, 0, NULL, NULL});
        return STATUS_OPLOCK_NOT_GRANTED;
    }
    Oplock->Kind = Kind;
    Oplock->ExclusiveFileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    return FsRtlpHold(Oplock, &Oplock->ExclusiveIrps, Irp, Done);
}

// With byte-range locks on the file (OpenCount not 0) no level 2 oplock is granted.
NTSTATUS FsRtlpRequestLevel2(FSRTLP_OPLOCK* Oplock, PIRP Irp, ULONG OpenCount, std::vector<FSRTLP_OPLOCK_DONE>* Done) {
    if (OpenCount != 0 || (Oplock->Kind != FsRtlpNoOplock && Oplock->Kind != FsRtlpLevel2)) {
        Done->push_back({Irp, STATUS_OPLOCK_NOT_GRANTED, 0, NULL, NULL});
        return STATUS_OPLOCK_NOT_GRANTED;
    }
    Oplock->Kind = FsRtlpLevel2;
    return FsRtlpHold(Oplock, &Oplock->Level2Irps, Irp, Done);
}

NTSTATUS FsRtlpAcknowledge(FSRTLP_OPLOCK* Oplock, PIRP Irp, ULONG Code, std::vector<FSRTLP_OPLOCK_DONE>* Done) {
    if (!Oplock->Breaking || IoGetCurrentIrpStackLocation(Irp)->FileObject != Oplock->ExclusiveFileObject) {
        Done->push_back({Irp, STATUS_INVALID_OPLOCK_PROTOCOL, 0, NULL, NULL});
        return STATUS_INVALID_OPLOCK_PROTOCOL;
    }
    // The holder is closing: the break ends with its cleanup.
    if (Code == FSCTL_OPBATCH_ACK_CLOSE_PENDING) {
        Done->push_back({Irp, STATUS_SUCCESS, 0, NULL, NULL});
        return STATUS_SUCCESS;
    }
    BOOLEAN toLevel2 = Oplock->BreakToLevel2 && Code == FSCTL_OPLOCK_BREAK_ACKNOWLEDGE;
    FsRtlpReleaseExclusive(Oplock, Done);
    if (!toLevel2) {
        Done->push_back({Irp, STATUS_SUCCESS, 0, NULL, NULL});
        return STATUS_SUCCESS;
    }
    // The acknowledgement itself becomes the level 2 oplock.
    Oplock->Kind = FsRtlpLevel2;
    return FsRtlpHold(Oplock, &Oplock->Level2Irps, Irp, Done);
}

}  // namespace

VOID FsRtlInitializeOplock(POPLOCK Oplock) { *Oplock = NULL; }

VOID FsRtlUninitializeOplock(POPLOCK Oplock) {
    FSRTLP_OPLOCK* oplock = FsRtlpOplock(Oplock);
    if (!oplock) return;
    std::vector<FSRTLP_OPLOCK_DONE> done;
    ExAcquireFastMutex(&oplock->Mutex);
    FsRtlpReleaseExclusive(oplock, &done);
    FsRtlpBreakLevel2(oplock, &done);
    ExReleaseFastMutex(&oplock->Mutex);
    *Oplock = NULL;
    FsRtlpFinish(done);
    FsRtlpDereferenceOplock(oplock);
}

NTSTATUS FsRtlOplockFsctrl(POPLOCK Oplock, PIRP Irp, ULONG OpenCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL ? stack->Parameters.FileSystemControl.FsControlCode : 0;
    FSRTLP_OPLOCK* oplock = FsRtlpOplockForRequest(Oplock);
    if (!oplock) {
        FsRtlpCompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::vector<FSRTLP_OPLOCK_DONE> done;
    NTSTATUS status;
    ExAcquireFastMutex(&oplock->Mutex);
    switch (code) {
    case FSCTL_REQUEST_OPLOCK_LEVEL_1:
        status = FsRtlpRequestExclusive(oplock, Irp, FsRtlpLevel1, OpenCount, &done);
        break;
    case FSCTL_REQUEST_BATCH_OPLOCK:
        status = FsRtlpRequestExclusive(oplock, Irp, FsRtlpBatch, OpenCount, &done);
        break;
    case FSCTL_REQUEST_FILTER_OPLOCK:
        status = FsRtlpRequestExclusive(oplock, Irp, FsRtlpFilter, OpenCount, &done);
        break;
    case FSCTL_REQUEST_OPLOCK_LEVEL_2:
        status = FsRtlpRequestLevel2(oplock, Irp, OpenCount, &done);
        break;
    case FSCTL_OPLOCK_BREAK_ACKNOWLEDGE:
    case FSCTL_OPLOCK_BREAK_ACK_NO_2:
    case FSCTL_OPBATCH_ACK_CLOSE_PENDING:
        status = FsRtlpAcknowledge(oplock, Irp, code, &done);
        break;
    case FSCTL_OPLOCK_BREAK_NOTIFY:
        if (oplock->Breaking) {
            status = FsRtlpQueueWaiter(oplock, Irp, NULL, NULL, &done);
        } else {
            done.push_back({Irp, STATUS_SUCCESS, 0, NULL, NULL});
            status = STATUS_SUCCESS;
        }
        break;
    default:
        done.push_back({Irp, STATUS_INVALID_PARAMETER, 0, NULL, NULL});
        status = STATUS_INVALID_PARAMETER;
    }
    ExReleaseFastMutex(&oplock->Mutex);
    FsRtlpFinish(done);
    return status;
}

NTSTATUS FsRtlCheckOplock(POPLOCK Oplock, PIRP Irp, PVOID Context, POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                          POPLOCK_FS_PREPOST_IRP PostIrpRoutine) {
    FSRTLP_OPLOCK* oplock = FsRtlpOplock(Oplock);
    if (!oplock) return STATUS_SUCCESS;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    std::vector<FSRTLP_OPLOCK_DONE> done;
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN released = FALSE;
    ExAcquireFastMutex(&oplock->Mutex);
    if (stack->MajorFunction == IRP_MJ_CLEANUP) {
        FsRtlpCleanupHolder(oplock, stack->FileObject, &done);
    } else if (FsRtlpIsExclusive(oplock->Kind) && stack->FileObject != oplock->ExclusiveFileObject) {
        FSRTLP_CONFLICT conflict = FsRtlpConflictOf(oplock, stack);
        if (conflict.BreaksExclusive || oplock->Breaking) {
            if (!oplock->Breaking) FsRtlpStartBreak(oplock, conflict.ToLevel2 && oplock->Kind != FsRtlpFilter, &done);
            BOOLEAN completeIfOplocked = stack->MajorFunction == IRP_MJ_CREATE &&
                                         (stack->Parameters.Create.Options & FILE_COMPLETE_IF_OPLOCKED);
            if (completeIfOplocked) {
                status = STATUS_OPLOCK_BREAK_IN_PROGRESS;
            } else if (CompletionRoutine) {
                if (PostIrpRoutine) PostIrpRoutine(Context, Irp);
                status = FsRtlpQueueWaiter(oplock, Irp, Context, CompletionRoutine, &done);
            } else {
                FsRtlpWaitHere(oplock, &done);
                released = TRUE;
            }
        }
    } else if (oplock->Kind == FsRtlpLevel2 && FsRtlpConflictOf(oplock, stack).BreaksLevel2) {
        FsRtlpBreakLevel2(oplock, &done);
    }
    if (!released) ExReleaseFastMutex(&oplock->Mutex);
    FsRtlpFinish(done);
    return status;
}

BOOLEAN FsRtlOplockIsFastIoPossible(POPLOCK Oplock) {
    FSRTLP_OPLOCK* oplock = FsRtlpOplock(Oplock);
    if (!oplock) return TRUE;
    ExAcquireFastMutex(&oplock->Mutex);
    BOOLEAN possible = oplock->Kind != FsRtlpLevel2 && !oplock->Breaking;
    ExReleaseFastMutex(&oplock->Mutex);
    return possible;
}

BOOLEAN FsRtlCurrentBatchOplock(POPLOCK Oplock) {
    FSRTLP_OPLOCK* oplock = FsRtlpOplock(Oplock);
    if (!oplock) return FALSE;
    ExAcquireFastMutex(&oplock->Mutex);
    BOOLEAN batch = oplock->Kind == FsRtlpBatch || oplock->Kind == FsRtlpFilter;
    ExReleaseFastMutex(&oplock->Mutex);
    return batch;
}
