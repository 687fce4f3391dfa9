// Oplocks of a file. Each open that holds one is a holder: a legacy level 1, batch or filter
// oplock or a cache level with write (read-write, read-write-handle) is exclusive, granted to
// the only open of a file; level 2, read and read-handle oplocks are shared by any opens
// while the file has no byte-range locks. A holder's request is held until its oplock
// breaks. A request of another open (another key: here an open is its own key) that
// conflicts breaks what it conflicts with: the holder's request completes with what it was
// broken to, and when the break takes something cached by write or handle, the breaking
// request waits (here, or held and handed back through the file system's routine) until
// every holder it broke acknowledges, cleans up, or the acknowledgements' time-out passes.
// A break from read alone needs no acknowledgement.
//
// The state changes under its fast mutex; held and waiting requests are queued as fsrtlp.h
// says. A reference for the owner, one for a cancel routine at work, one for each request
// waiting here, and one while the break's timer or its work item is out keep the state until
// the last of them.
#include "fsrtlp.h"

#include <vector>

namespace {

constexpr ULONG FSRTLP_TAG_OPLOCK = TORV_POOL_TAG('F', 's', 'O', 'p');
constexpr ULONG FSRTLP_TAG_OPLOCK_HOLDER = TORV_POOL_TAG('F', 's', 'O', 'h');
constexpr ULONG FSRTLP_TAG_OPLOCK_WAITER = TORV_POOL_TAG('F', 's', 'O', 'w');
// How long a break waits for its acknowledgements, on the machine's clock.
constexpr LONGLONG FSRTLP_OPLOCK_BREAK_TIMEOUT = -35LL * 10 * 1000 * 1000;

constexpr ULONG R = OPLOCK_LEVEL_CACHE_READ;
constexpr ULONG H = OPLOCK_LEVEL_CACHE_HANDLE;
constexpr ULONG W = OPLOCK_LEVEL_CACHE_WRITE;
// A target level that leaves the holder as it is.
constexpr ULONG FSRTLP_NO_BREAK = ~0u;

// How a holder asked, which is how its break is told: the legacy codes by the request's
// Information, FSCTL_REQUEST_OPLOCK by its output record.
enum FSRTLP_STYLE { FsRtlpLevel1, FsRtlpBatch, FsRtlpFilter, FsRtlpLevel2, FsRtlpCaching };

struct FSRTLP_HOLDER {
    LIST_ENTRY Links;
    PFILE_OBJECT FileObject;
    FSRTLP_STYLE Style;
    ULONG Level;     // the cache levels held (level 1: read-write, batch and filter: all three)
    PIRP Irp;        // the held request; none while a break awaits the acknowledgement
    BOOLEAN Breaking;
    ULONG BreakTo;   // the level the break leaves
};

struct FSRTLP_OPLOCK {
    FAST_MUTEX Mutex;
    LONG References;
    LIST_ENTRY Holders;   // FSRTLP_HOLDER
    LIST_ENTRY Held;      // the holders' requests
    PFILE_OBJECT Reserved;  // a FILE_OPEN_REQUIRING_OPLOCK open whose request is to come
    ULONG Breaking;       // holders whose acknowledgement is awaited
    ULONG BreakSerial;    // counts the times Breaking left 0
    KEVENT BreakDone;     // signalled while no break is in progress
    LIST_ENTRY Waiters;   // FSRTLP_OPLOCK_WAITER, requests waiting for the break's end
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
using FSRTLP_DONE_LIST = std::vector<FSRTLP_OPLOCK_DONE>;

VOID FsRtlpFinish(const FSRTLP_DONE_LIST& Done) {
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

BOOLEAN FsRtlpIsLegacy(FSRTLP_STYLE Style) { return Style != FsRtlpCaching; }

FSRTLP_HOLDER* FsRtlpHolderOf(FSRTLP_OPLOCK* Oplock, PFILE_OBJECT FileObject) {
    for (PLIST_ENTRY link = Oplock->Holders.Flink; link != &Oplock->Holders; link = link->Flink) {
        auto holder = CONTAINING_RECORD(link, FSRTLP_HOLDER, Links);
        if (holder->FileObject == FileObject) return holder;
    }
    return NULL;
}

BOOLEAN FsRtlpHasExclusive(FSRTLP_OPLOCK* Oplock) {
    for (PLIST_ENTRY link = Oplock->Holders.Flink; link != &Oplock->Holders; link = link->Flink) {
        if (CONTAINING_RECORD(link, FSRTLP_HOLDER, Links)->Level & W) return TRUE;
    }
    return FALSE;
}

// The record of a cache-level break in the holder's request (its length was checked when it
// was granted).
ULONG_PTR FsRtlpTellCachingBreak(PIRP Irp, ULONG Original, ULONG New, BOOLEAN AckRequired) {
    auto output = (PREQUEST_OPLOCK_OUTPUT_BUFFER)Irp->AssociatedIrp.SystemBuffer;
    RtlZeroMemory(output, sizeof(*output));
    output->StructureVersion = REQUEST_OPLOCK_CURRENT_VERSION;
    output->StructureLength = sizeof(*output);
    output->OriginalOplockLevel = Original;
    output->NewOplockLevel = New;
    output->Flags = AckRequired ? REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED : 0;
    return sizeof(*output);
}

// Completes the holder's held request with the news of its break to the level. The request
// may be gone already (cancelled): then there is nothing to tell. The mutex is held.
VOID FsRtlpTellBreak(FSRTLP_HOLDER* Holder, ULONG To, BOOLEAN AckRequired, FSRTLP_DONE_LIST* Done) {
    PIRP irp = Holder->Irp;
    Holder->Irp = NULL;
    if (!irp) return;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    BOOLEAN queued = !IsListEmpty(&irp->Tail.Overlay.ListEntry);
    if (queued) FsRtlpTakeQueuedLocked(&irp->Tail.Overlay.ListEntry, irp);
    IoReleaseCancelSpinLock(irql);
    if (!queued) return;
    ULONG_PTR information = Holder->Style == FsRtlpCaching ? FsRtlpTellCachingBreak(irp, Holder->Level, To, AckRequired)
                            : (To & R) && Holder->Style != FsRtlpFilter ? FILE_OPLOCK_BROKEN_TO_LEVEL_2
                                                                         : FILE_OPLOCK_BROKEN_TO_NONE;
    Done->push_back({irp, STATUS_SUCCESS, information, NULL, NULL});
}

// The break is over: the waiting requests go on. The mutex is held.
VOID FsRtlpEndBreak(FSRTLP_OPLOCK* Oplock, FSRTLP_DONE_LIST* Done) {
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
    Oplock->BreakSerial++;
    KeSetEvent(&Oplock->BreakDone, IO_NO_INCREMENT, FALSE);
}

VOID FsRtlpStopBreaking(FSRTLP_OPLOCK* Oplock, FSRTLP_HOLDER* Holder, FSRTLP_DONE_LIST* Done) {
    if (!Holder->Breaking) return;
    Holder->Breaking = FALSE;
    if (--Oplock->Breaking == 0) FsRtlpEndBreak(Oplock, Done);
}

// The first break of a quiet file starts the wait for acknowledgements and its time-out.
VOID FsRtlpStartBreaking(FSRTLP_OPLOCK* Oplock, FSRTLP_HOLDER* Holder, ULONG To) {
    Holder->Breaking = TRUE;
    Holder->BreakTo = To;
    if (Oplock->Breaking++ != 0) return;
    KeClearEvent(&Oplock->BreakDone);
    __atomic_store_n(&Oplock->TimerSerial, Oplock->BreakSerial, __ATOMIC_RELEASE);
    LARGE_INTEGER due;
    due.QuadPart = FSRTLP_OPLOCK_BREAK_TIMEOUT;
    if (!KeSetTimer(&Oplock->Timer, due, &Oplock->Dpc)) InterlockedIncrement(&Oplock->References);
}

// The holder's oplock goes: its held request is told it broke to none, and a break it was
// to acknowledge ends. The mutex is held.
VOID FsRtlpRemoveHolder(FSRTLP_OPLOCK* Oplock, FSRTLP_HOLDER* Holder, FSRTLP_DONE_LIST* Done) {
    FsRtlpTellBreak(Holder, 0, FALSE, Done);
    FsRtlpStopBreaking(Oplock, Holder, Done);
    RemoveEntryList(&Holder->Links);
    ExFreePoolWithTag(Holder, FSRTLP_TAG_OPLOCK_HOLDER);
}

VOID FsRtlpRemoveEveryHolder(FSRTLP_OPLOCK* Oplock, BOOLEAN OnlyBreaking, FSRTLP_DONE_LIST* Done) {
    for (PLIST_ENTRY link = Oplock->Holders.Flink, next; link != &Oplock->Holders; link = next) {
        next = link->Flink;
        auto holder = CONTAINING_RECORD(link, FSRTLP_HOLDER, Links);
        if (!OnlyBreaking || holder->Breaking) FsRtlpRemoveHolder(Oplock, holder, Done);
    }
}

// Breaks the holder to the level. What was cached by write or handle is given back only with
// an acknowledgement; a holder left with nothing and nothing to acknowledge goes at once.
// A holder breaking already keeps its break: the request waits for it and looks again.
// TRUE while the holder's acknowledgement is awaited (a holder that went is freed).
BOOLEAN FsRtlpBreakHolder(FSRTLP_OPLOCK* Oplock, FSRTLP_HOLDER* Holder, ULONG To, FSRTLP_DONE_LIST* Done) {
    if (Holder->Breaking) return TRUE;
    BOOLEAN ackRequired = (Holder->Level & ~To & (W | H)) != 0;
    if (!ackRequired) {
        FsRtlpTellBreak(Holder, To, FALSE, Done);
        RemoveEntryList(&Holder->Links);
        ExFreePoolWithTag(Holder, FSRTLP_TAG_OPLOCK_HOLDER);
        return FALSE;
    }
    FsRtlpTellBreak(Holder, To, TRUE, Done);
    FsRtlpStartBreaking(Oplock, Holder, To);
    return TRUE;
}

// The acknowledgements did not come in time: the holders that owed one lose their oplocks.
VOID FsRtlpBreakTimedOut(PVOID Context) {
    auto oplock = (FSRTLP_OPLOCK*)Context;
    InterlockedExchange(&oplock->WorkQueued, 0);
    FSRTLP_DONE_LIST done;
    ExAcquireFastMutex(&oplock->Mutex);
    if (oplock->Breaking && oplock->BreakSerial == __atomic_load_n(&oplock->FiredSerial, __ATOMIC_ACQUIRE))
        FsRtlpRemoveEveryHolder(oplock, TRUE, &done);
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
    InitializeListHead(&oplock->Holders);
    InitializeListHead(&oplock->Held);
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
    FSRTLP_DONE_LIST done;
    ExAcquireFastMutex(&oplock->Mutex);
    FSRTLP_HOLDER* holder = FsRtlpHolderOf(oplock, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (holder && holder->Irp == Irp) FsRtlpRemoveHolder(oplock, holder, &done);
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

// The holder's oplock is held by the request; answers STATUS_PENDING. The mutex is held.
NTSTATUS FsRtlpHold(FSRTLP_OPLOCK* Oplock, FSRTLP_HOLDER* Holder, PIRP Irp, FSRTLP_DONE_LIST* Done) {
    IoMarkIrpPending(Irp);
    Holder->Irp = Irp;
    Irp->IoStatus.Information = (ULONG_PTR)Oplock;
    if (!FsRtlpQueueCancelable(&Oplock->Held, &Irp->Tail.Overlay.ListEntry, Irp, FsRtlpCancelHeld)) {
        // Cancelled before it was held: the oplock is not kept.
        Holder->Irp = NULL;
        RemoveEntryList(&Holder->Links);
        ExFreePoolWithTag(Holder, FSRTLP_TAG_OPLOCK_HOLDER);
        Done->push_back({Irp, STATUS_CANCELLED, 0, NULL, NULL});
    }
    return STATUS_PENDING;
}

NTSTATUS FsRtlpAnswer(PIRP Irp, NTSTATUS Status, FSRTLP_DONE_LIST* Done) {
    Done->push_back({Irp, Status, 0, NULL, NULL});
    return Status;
}

NTSTATUS FsRtlpGrant(FSRTLP_OPLOCK* Oplock, PIRP Irp, FSRTLP_STYLE Style, ULONG Level, FSRTLP_DONE_LIST* Done) {
    auto holder = (FSRTLP_HOLDER*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FSRTLP_HOLDER), FSRTLP_TAG_OPLOCK_HOLDER);
    if (!holder) return FsRtlpAnswer(Irp, STATUS_INSUFFICIENT_RESOURCES, Done);
    *holder = {{}, IoGetCurrentIrpStackLocation(Irp)->FileObject, Style, Level, NULL, FALSE, 0};
    InsertTailList(&Oplock->Holders, &holder->Links);
    return FsRtlpHold(Oplock, holder, Irp, Done);
}

// Holds the request until the break ends; without a routine it is then completed. The mutex
// is held.
NTSTATUS FsRtlpQueueWaiter(FSRTLP_OPLOCK* Oplock, PIRP Irp, PVOID Context,
                           POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine, FSRTLP_DONE_LIST* Done) {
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
VOID FsRtlpWaitHere(FSRTLP_OPLOCK* Oplock, FSRTLP_DONE_LIST* Done) {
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

ACCESS_MASK FsRtlpDesiredAccess(PIO_STACK_LOCATION Stack) {
    PIO_SECURITY_CONTEXT security = Stack->Parameters.Create.SecurityContext;
    return security ? security->DesiredAccess : 0;
}

// An open for attributes alone that keeps the data breaks no oplock.
BOOLEAN FsRtlpOpensAttributesOnly(PIO_STACK_LOCATION Stack) {
    ACCESS_MASK access = FsRtlpDesiredAccess(Stack);
    return !(access & ~(FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE)) && !FsRtlpOverwrites(Stack);
}

// Whether an open breaks a filter oplock: it writes or deletes, or does not let readers in.
BOOLEAN FsRtlpOpenBreaksFilter(PIO_STACK_LOCATION Stack) {
    if (FsRtlpDesiredAccess(Stack) & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE)) return TRUE;
    return !(Stack->Parameters.Create.ShareAccess & FILE_SHARE_READ) || FsRtlpOverwrites(Stack);
}

BOOLEAN FsRtlpChangesSize(PIO_STACK_LOCATION Stack) {
    FILE_INFORMATION_CLASS infoClass = Stack->Parameters.SetFile.FileInformationClass;
    return infoClass == FileEndOfFileInformation || infoClass == FileAllocationInformation ||
           infoClass == FileValidDataLengthInformation;
}

// A rename, a new link or a delete of the file.
BOOLEAN FsRtlpChangesNamespace(PIRP Irp) {
    auto disposition = (PFILE_DISPOSITION_INFORMATION)Irp->AssociatedIrp.SystemBuffer;
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.SetFile.FileInformationClass) {
    case FileRenameInformation:
    case FileLinkInformation:
        return TRUE;
    case FileDispositionInformation:
        return disposition != NULL && disposition->DeleteFile;
    default:
        return FALSE;
    }
}

// A change of names takes handle caching: a batch or filter oplock goes whole, a caching
// oplock keeps the rest; one without handle caching is not broken.
ULONG FsRtlpLevelAfterNameChange(const FSRTLP_HOLDER* Holder) {
    if (!(Holder->Level & H)) return FSRTLP_NO_BREAK;
    return Holder->Style == FsRtlpCaching ? Holder->Level & ~H : 0;
}

// The level a request of another open leaves the holder: an open takes write caching (all
// of it when it overwrites), a read takes write, a write, a lock or a size change takes
// everything, a change of names handle caching. A filter oplock lets readers that share
// reading in.
ULONG FsRtlpLevelAfter(const FSRTLP_HOLDER* Holder, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    BOOLEAN filter = Holder->Style == FsRtlpFilter;
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        if (FsRtlpOpensAttributesOnly(stack)) return FSRTLP_NO_BREAK;
        if (filter) return FsRtlpOpenBreaksFilter(stack) ? 0 : FSRTLP_NO_BREAK;
        return FsRtlpOverwrites(stack) ? 0 : Holder->Level & ~W;
    case IRP_MJ_READ:
        return filter ? FSRTLP_NO_BREAK : Holder->Level & ~W;
    case IRP_MJ_WRITE:
    case IRP_MJ_LOCK_CONTROL:
        return 0;
    case IRP_MJ_SET_INFORMATION:
        if (FsRtlpChangesSize(stack)) return 0;
        return FsRtlpChangesNamespace(Irp) ? FsRtlpLevelAfterNameChange(Holder) : FSRTLP_NO_BREAK;
    default:
        return FSRTLP_NO_BREAK;
    }
}

// Without an oplock key of its own an open is its own key; the parent directory's oplock
// is no open's, and the keys may be ignored altogether.
BOOLEAN FsRtlpSameKey(const FSRTLP_HOLDER* Holder, PFILE_OBJECT FileObject, ULONG Flags) {
    if (Flags & (OPLOCK_FLAG_IGNORE_OPLOCK_KEYS | OPLOCK_FLAG_PARENT_OBJECT)) return FALSE;
    return Holder->FileObject == FileObject;
}

// What the check breaks: per holder of another key the level it is left, from the
// request (FsRtlCheckOplockEx) or from a sharing violation (FsRtlOplockBreakH, which takes
// only handle caching).
struct FSRTLP_BREAK {
    FSRTLP_HOLDER* Holder;
    ULONG To;
};

std::vector<FSRTLP_BREAK> FsRtlpBreaksOf(FSRTLP_OPLOCK* Oplock, PIRP Irp, ULONG Flags,
                                         BOOLEAN HandleOnly) {
    std::vector<FSRTLP_BREAK> breaks;
    for (PLIST_ENTRY link = Oplock->Holders.Flink; link != &Oplock->Holders; link = link->Flink) {
        auto holder = CONTAINING_RECORD(link, FSRTLP_HOLDER, Links);
        if (FsRtlpSameKey(holder, IoGetCurrentIrpStackLocation(Irp)->FileObject, Flags)) continue;
        ULONG to = HandleOnly ? (holder->Style == FsRtlpCaching ? holder->Level & ~H : FSRTLP_NO_BREAK)
                   : (Flags & OPLOCK_FLAG_PARENT_OBJECT) ? 0
                                                         : FsRtlpLevelAfter(holder, Irp);
        if (to == FSRTLP_NO_BREAK || to == holder->Level) continue;
        breaks.push_back({holder, to});
    }
    return breaks;
}

// The holder's handle is cleaned up: what it held goes, and so does a reservation.
VOID FsRtlpCleanupHolder(FSRTLP_OPLOCK* Oplock, PFILE_OBJECT FileObject, FSRTLP_DONE_LIST* Done) {
    if (Oplock->Reserved == FileObject) Oplock->Reserved = NULL;
    FSRTLP_HOLDER* holder = FsRtlpHolderOf(Oplock, FileObject);
    if (holder) FsRtlpRemoveHolder(Oplock, holder, Done);
}

BOOLEAN FsRtlpCompletesIfOplocked(PIO_STACK_LOCATION Stack, ULONG Flags) {
    if (Flags & OPLOCK_FLAG_COMPLETE_IF_OPLOCKED) return TRUE;
    return Stack->MajorFunction == IRP_MJ_CREATE && (Stack->Parameters.Create.Options & FILE_COMPLETE_IF_OPLOCKED);
}

BOOLEAN FsRtlpRequiresOplock(PIO_STACK_LOCATION Stack) {
    return Stack->MajorFunction == IRP_MJ_CREATE && (Stack->Parameters.Create.Options & FILE_OPEN_REQUIRING_OPLOCK);
}

// One pass of a check: breaks what the request conflicts with, then lets it go on, answers
// that a break is in progress, holds it for the file system's routine, or (STATUS_PENDING
// with *WaitHere) has it wait and look again. The mutex is held.
NTSTATUS FsRtlpCheckLocked(FSRTLP_OPLOCK* Oplock, PIRP Irp, ULONG Flags, BOOLEAN HandleOnly, PVOID Context,
                           POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine, POPLOCK_FS_PREPOST_IRP PostIrpRoutine,
                           BOOLEAN* WaitHere, FSRTLP_DONE_LIST* Done) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    std::vector<FSRTLP_BREAK> breaks = FsRtlpBreaksOf(Oplock, Irp, Flags, HandleOnly);
    if (breaks.empty()) return STATUS_SUCCESS;
    // An open that is to get an oplock of its own never breaks another's.
    if (FsRtlpRequiresOplock(stack)) return STATUS_CANNOT_BREAK_OPLOCK;
    BOOLEAN awaited = FALSE;
    for (const FSRTLP_BREAK& each : breaks) awaited |= FsRtlpBreakHolder(Oplock, each.Holder, each.To, Done);
    if (!awaited) return STATUS_SUCCESS;
    if (FsRtlpCompletesIfOplocked(stack, Flags)) return STATUS_OPLOCK_BREAK_IN_PROGRESS;
    if (CompletionRoutine) {
        if (PostIrpRoutine) PostIrpRoutine(Context, Irp);
        return FsRtlpQueueWaiter(Oplock, Irp, Context, CompletionRoutine, Done);
    }
    *WaitHere = TRUE;
    return STATUS_PENDING;
}


NTSTATUS FsRtlpCheck(POPLOCK Oplock, PIRP Irp, ULONG Flags, BOOLEAN HandleOnly, PVOID Context,
                     POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine, POPLOCK_FS_PREPOST_IRP PostIrpRoutine) {
    FSRTLP_OPLOCK* oplock = FsRtlpOplock(Oplock);
    if (!oplock) return STATUS_SUCCESS;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    FSRTLP_DONE_LIST done;
    NTSTATUS status = STATUS_SUCCESS;
    ExAcquireFastMutex(&oplock->Mutex);
    if (Flags & OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK) {
        if (oplock->Reserved == stack->FileObject) oplock->Reserved = NULL;
    } else if (Flags & OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY) {
        // Only the keys are compared, and nothing breaks or waits. An open's key is its own
        // file object (no create carries a key for another), which no holder's key can
        // contradict: the check passes.
    } else if (stack->MajorFunction == IRP_MJ_CLEANUP && !HandleOnly && !(Flags & OPLOCK_FLAG_PARENT_OBJECT)) {
        FsRtlpCleanupHolder(oplock, stack->FileObject, &done);
    } else {
        for (;;) {
            BOOLEAN waitHere = FALSE;
            status = FsRtlpCheckLocked(oplock, Irp, Flags, HandleOnly, Context, CompletionRoutine, PostIrpRoutine,
                                       &waitHere, &done);
            if (!waitHere) break;
            FsRtlpWaitHere(oplock, &done);  // releases the mutex; the request looks again after the break
            ExAcquireFastMutex(&oplock->Mutex);
        }
    }
    ExReleaseFastMutex(&oplock->Mutex);
    FsRtlpFinish(done);
    return status;
}

NTSTATUS FsRtlpRequestExclusive(FSRTLP_OPLOCK* Oplock, PIRP Irp, FSRTLP_STYLE Style, ULONG Level, ULONG OpenCount,
                                FSRTLP_DONE_LIST* Done) {
    if (OpenCount != 1 || !IsListEmpty(&Oplock->Holders)) return FsRtlpAnswer(Irp, STATUS_OPLOCK_NOT_GRANTED, Done);
    return FsRtlpGrant(Oplock, Irp, Style, Level, Done);
}

// With byte-range locks on the file (OpenCount not 0) no shared oplock is granted.
NTSTATUS FsRtlpRequestShared(FSRTLP_OPLOCK* Oplock, PIRP Irp, FSRTLP_STYLE Style, ULONG Level, ULONG OpenCount,
                             FSRTLP_DONE_LIST* Done) {
    if (OpenCount != 0 || FsRtlpHasExclusive(Oplock)) return FsRtlpAnswer(Irp, STATUS_OPLOCK_NOT_GRANTED, Done);
    return FsRtlpGrant(Oplock, Irp, Style, Level, Done);
}

// No grant while a break is in progress, to an open that holds one already, or to another
// open than the one the file is reserved for. The reservation ends with its open's request.
BOOLEAN FsRtlpMayGrant(FSRTLP_OPLOCK* Oplock, PFILE_OBJECT FileObject) {
    BOOLEAN reservedForAnother = Oplock->Reserved && Oplock->Reserved != FileObject;
    if (Oplock->Reserved == FileObject) Oplock->Reserved = NULL;
    return !reservedForAnother && !Oplock->Breaking && !FsRtlpHolderOf(Oplock, FileObject);
}

NTSTATUS FsRtlpLegacyRequest(FSRTLP_OPLOCK* Oplock, PIRP Irp, ULONG Code, ULONG OpenCount, FSRTLP_DONE_LIST* Done) {
    if (!FsRtlpMayGrant(Oplock, IoGetCurrentIrpStackLocation(Irp)->FileObject))
        return FsRtlpAnswer(Irp, STATUS_OPLOCK_NOT_GRANTED, Done);
    switch (Code) {
    case FSCTL_REQUEST_OPLOCK_LEVEL_1: return FsRtlpRequestExclusive(Oplock, Irp, FsRtlpLevel1, R | W, OpenCount, Done);
    case FSCTL_REQUEST_BATCH_OPLOCK: return FsRtlpRequestExclusive(Oplock, Irp, FsRtlpBatch, R | W | H, OpenCount, Done);
    case FSCTL_REQUEST_FILTER_OPLOCK:
        return FsRtlpRequestExclusive(Oplock, Irp, FsRtlpFilter, R | W | H, OpenCount, Done);
    default: return FsRtlpRequestShared(Oplock, Irp, FsRtlpLevel2, R, OpenCount, Done);
    }
}

NTSTATUS FsRtlpLegacyAcknowledge(FSRTLP_OPLOCK* Oplock, PIRP Irp, ULONG Code, FSRTLP_DONE_LIST* Done) {
    FSRTLP_HOLDER* holder = FsRtlpHolderOf(Oplock, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (!holder || !holder->Breaking || !FsRtlpIsLegacy(holder->Style))
        return FsRtlpAnswer(Irp, STATUS_INVALID_OPLOCK_PROTOCOL, Done);
    // The holder is closing: the break ends with its cleanup.
    if (Code == FSCTL_OPBATCH_ACK_CLOSE_PENDING) return FsRtlpAnswer(Irp, STATUS_SUCCESS, Done);
    BOOLEAN toLevel2 = (holder->BreakTo & R) && Code == FSCTL_OPLOCK_BREAK_ACKNOWLEDGE;
    if (!toLevel2) {
        FsRtlpRemoveHolder(Oplock, holder, Done);
        return FsRtlpAnswer(Irp, STATUS_SUCCESS, Done);
    }
    // The acknowledgement itself becomes the level 2 oplock.
    holder->Style = FsRtlpLevel2;
    holder->Level = R;
    FsRtlpStopBreaking(Oplock, holder, Done);
    return FsRtlpHold(Oplock, holder, Irp, Done);
}

BOOLEAN FsRtlpIsRequestableLevel(ULONG Level) {
    return Level == R || Level == (R | H) || Level == (R | W) || Level == (R | W | H);
}

// The input record of FSCTL_REQUEST_OPLOCK, checked; NULL with the status otherwise. The
// output record must fit too: a break is told there.
PREQUEST_OPLOCK_INPUT_BUFFER FsRtlpCachingInput(PIRP Irp, NTSTATUS* Status) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    auto input = (PREQUEST_OPLOCK_INPUT_BUFFER)Irp->AssociatedIrp.SystemBuffer;
    if (stack->Parameters.FileSystemControl.InputBufferLength < sizeof(REQUEST_OPLOCK_INPUT_BUFFER) ||
        stack->Parameters.FileSystemControl.OutputBufferLength < sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER) || !input) {
        *Status = STATUS_BUFFER_TOO_SMALL;
        return NULL;
    }
    ULONG kind = input->Flags & (REQUEST_OPLOCK_INPUT_FLAG_REQUEST | REQUEST_OPLOCK_INPUT_FLAG_ACK);
    BOOLEAN known = !(input->Flags & ~(REQUEST_OPLOCK_INPUT_FLAG_REQUEST | REQUEST_OPLOCK_INPUT_FLAG_ACK));
    BOOLEAN levelOk = kind == REQUEST_OPLOCK_INPUT_FLAG_ACK ? (input->RequestedOplockLevel & ~(R | W | H)) == 0
                                                            : FsRtlpIsRequestableLevel(input->RequestedOplockLevel);
    if (input->StructureVersion != REQUEST_OPLOCK_CURRENT_VERSION || input->StructureLength < sizeof(*input) ||
        !known || (kind != REQUEST_OPLOCK_INPUT_FLAG_REQUEST && kind != REQUEST_OPLOCK_INPUT_FLAG_ACK) || !levelOk) {
        *Status = STATUS_INVALID_PARAMETER;
        return NULL;
    }
    return input;
}

// An acknowledgement names the level its break left, or none: the request then holds that
// level, or the oplock goes.
NTSTATUS FsRtlpCachingAcknowledge(FSRTLP_OPLOCK* Oplock, PIRP Irp, ULONG Level, FSRTLP_DONE_LIST* Done) {
    FSRTLP_HOLDER* holder = FsRtlpHolderOf(Oplock, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (!holder || !holder->Breaking || holder->Style != FsRtlpCaching || (Level != 0 && Level != holder->BreakTo))
        return FsRtlpAnswer(Irp, STATUS_INVALID_OPLOCK_PROTOCOL, Done);
    if (Level == 0) {
        FsRtlpRemoveHolder(Oplock, holder, Done);
        return FsRtlpAnswer(Irp, STATUS_SUCCESS, Done);
    }
    holder->Level = Level;
    FsRtlpStopBreaking(Oplock, holder, Done);
    return FsRtlpHold(Oplock, holder, Irp, Done);
}

NTSTATUS FsRtlpCachingRequest(FSRTLP_OPLOCK* Oplock, PIRP Irp, ULONG OpenCount, FSRTLP_DONE_LIST* Done) {
    NTSTATUS status;
    PREQUEST_OPLOCK_INPUT_BUFFER input = FsRtlpCachingInput(Irp, &status);
    if (!input) return FsRtlpAnswer(Irp, status, Done);
    ULONG level = input->RequestedOplockLevel;
    if (input->Flags & REQUEST_OPLOCK_INPUT_FLAG_ACK) return FsRtlpCachingAcknowledge(Oplock, Irp, level, Done);
    if (!FsRtlpMayGrant(Oplock, IoGetCurrentIrpStackLocation(Irp)->FileObject))
        return FsRtlpAnswer(Irp, STATUS_OPLOCK_NOT_GRANTED, Done);
    if (level & W) return FsRtlpRequestExclusive(Oplock, Irp, FsRtlpCaching, level, OpenCount, Done);
    return FsRtlpRequestShared(Oplock, Irp, FsRtlpCaching, level, OpenCount, Done);
}

// A FILE_OPEN_REQUIRING_OPLOCK create: the file is kept for its open's request unless no
// oplock could be granted to it (another open's exclusive oplock, a break, a reservation).
NTSTATUS FsRtlpReserve(FSRTLP_OPLOCK* Oplock, PIRP Irp) {
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (Oplock->Breaking || FsRtlpHasExclusive(Oplock) || (Oplock->Reserved && Oplock->Reserved != fileObject))
        return STATUS_OPLOCK_NOT_GRANTED;
    Oplock->Reserved = fileObject;
    return STATUS_SUCCESS;
}

NTSTATUS FsRtlpFsctrlLocked(FSRTLP_OPLOCK* Oplock, PIRP Irp, ULONG OpenCount, FSRTLP_DONE_LIST* Done) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL ? stack->Parameters.FileSystemControl.FsControlCode : 0;
    switch (code) {
    case FSCTL_REQUEST_OPLOCK_LEVEL_1:
    case FSCTL_REQUEST_BATCH_OPLOCK:
    case FSCTL_REQUEST_FILTER_OPLOCK:
    case FSCTL_REQUEST_OPLOCK_LEVEL_2:
        return FsRtlpLegacyRequest(Oplock, Irp, code, OpenCount, Done);
    case FSCTL_REQUEST_OPLOCK:
        return FsRtlpCachingRequest(Oplock, Irp, OpenCount, Done);
    case FSCTL_OPLOCK_BREAK_ACKNOWLEDGE:
    case FSCTL_OPLOCK_BREAK_ACK_NO_2:
    case FSCTL_OPBATCH_ACK_CLOSE_PENDING:
        return FsRtlpLegacyAcknowledge(Oplock, Irp, code, Done);
    case FSCTL_OPLOCK_BREAK_NOTIFY:
        if (Oplock->Breaking) return FsRtlpQueueWaiter(Oplock, Irp, NULL, NULL, Done);
        return FsRtlpAnswer(Irp, STATUS_SUCCESS, Done);
    default:
        return FsRtlpAnswer(Irp, STATUS_INVALID_PARAMETER, Done);
    }
}

}  // namespace

VOID FsRtlInitializeOplock(POPLOCK Oplock) { *Oplock = NULL; }

VOID FsRtlUninitializeOplock(POPLOCK Oplock) {
    FSRTLP_OPLOCK* oplock = FsRtlpOplock(Oplock);
    if (!oplock) return;
    FSRTLP_DONE_LIST done;
    ExAcquireFastMutex(&oplock->Mutex);
    FsRtlpRemoveEveryHolder(oplock, FALSE, &done);
    oplock->Reserved = NULL;
    ExReleaseFastMutex(&oplock->Mutex);
    *Oplock = NULL;
    FsRtlpFinish(done);
    FsRtlpDereferenceOplock(oplock);
}

// The create of a FILE_OPEN_REQUIRING_OPLOCK open stays the file system's to complete.
NTSTATUS FsRtlOplockFsctrl(POPLOCK Oplock, PIRP Irp, ULONG OpenCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    BOOLEAN create = stack->MajorFunction == IRP_MJ_CREATE;
    if (create && !FsRtlpRequiresOplock(stack)) return STATUS_INVALID_PARAMETER;
    FSRTLP_OPLOCK* oplock = FsRtlpOplockForRequest(Oplock);
    if (!oplock) {
        if (!create) FsRtlpCompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    FSRTLP_DONE_LIST done;
    ExAcquireFastMutex(&oplock->Mutex);
    NTSTATUS status = create ? FsRtlpReserve(oplock, Irp) : FsRtlpFsctrlLocked(oplock, Irp, OpenCount, &done);
    ExReleaseFastMutex(&oplock->Mutex);
    FsRtlpFinish(done);
    return status;
}

NTSTATUS FsRtlCheckOplock(POPLOCK Oplock, PIRP Irp, PVOID Context, POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                          POPLOCK_FS_PREPOST_IRP PostIrpRoutine) {
    return FsRtlpCheck(Oplock, Irp, 0, FALSE, Context, CompletionRoutine, PostIrpRoutine);
}

NTSTATUS FsRtlCheckOplockEx(POPLOCK Oplock, PIRP Irp, ULONG Flags, PVOID Context,
                            POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine, POPLOCK_FS_PREPOST_IRP PostIrpRoutine) {
    return FsRtlpCheck(Oplock, Irp, Flags, (Flags & OPLOCK_FLAG_CLOSING_DELETE_ON_CLOSE) != 0, Context,
                       CompletionRoutine, PostIrpRoutine);
}

NTSTATUS FsRtlOplockBreakH(POPLOCK Oplock, PIRP Irp, ULONG Flags, PVOID Context,
                           POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine, POPLOCK_FS_PREPOST_IRP PostIrpRoutine) {
    return FsRtlpCheck(Oplock, Irp, Flags & ~(OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY | OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK),
                       TRUE, Context, CompletionRoutine, PostIrpRoutine);
}

// An acknowledgement without write caching is shared as the request it answers was: the
// holder of a directory's oplock acknowledges through the same checks it asked through.
BOOLEAN FsRtlOplockIsSharedRequest(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction != IRP_MJ_FILE_SYSTEM_CONTROL) return FALSE;
    ULONG code = stack->Parameters.FileSystemControl.FsControlCode;
    if (code == FSCTL_REQUEST_OPLOCK_LEVEL_2) return TRUE;
    if (code != FSCTL_REQUEST_OPLOCK) return FALSE;
    NTSTATUS status;
    PREQUEST_OPLOCK_INPUT_BUFFER input = FsRtlpCachingInput(Irp, &status);
    return input && !(input->RequestedOplockLevel & W);
}

// Fast I/O must see every write while a shared oplock stands (the write breaks it) and
// nothing may pass a break.
BOOLEAN FsRtlOplockIsFastIoPossible(POPLOCK Oplock) {
    FSRTLP_OPLOCK* oplock = FsRtlpOplock(Oplock);
    if (!oplock) return TRUE;
    ExAcquireFastMutex(&oplock->Mutex);
    BOOLEAN possible = !oplock->Breaking && (IsListEmpty(&oplock->Holders) || FsRtlpHasExclusive(oplock));
    ExReleaseFastMutex(&oplock->Mutex);
    return possible;
}

BOOLEAN FsRtlCurrentBatchOplock(POPLOCK Oplock) {
    FSRTLP_OPLOCK* oplock = FsRtlpOplock(Oplock);
    if (!oplock) return FALSE;
    ExAcquireFastMutex(&oplock->Mutex);
    BOOLEAN batch = FALSE;
    for (PLIST_ENTRY link = oplock->Holders.Flink; link != &oplock->Holders; link = link->Flink) {
        FSRTLP_STYLE style = CONTAINING_RECORD(link, FSRTLP_HOLDER, Links)->Style;
        batch |= style == FsRtlpBatch || style == FsRtlpFilter;
    }
    ExReleaseFastMutex(&oplock->Mutex);
    return batch;
}
