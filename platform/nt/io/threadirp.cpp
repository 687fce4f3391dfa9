// The requests of the system services: each IRP a service sends is on its thread's IRP list
// until it completes. NtCancelIoFile cancels the thread's requests on one file,
// NtCancelIoFileEx those of any thread of the process, and a thread that ends cancels all of
// its own and waits for them. The list lock is held while an IRP is
// cancelled, so a completion racing the cancel (which takes the IRP off the list first)
// cannot free it under the canceller; it is recursive for the completions cancel routines
// make on the cancelling thread.
#include "iop.h"
#include "../ps/psp.h"

namespace {

std::recursive_mutex IopThreadIrpLock;

// A thread that ends waits this long (machine time) for its cancelled requests; one that a
// driver never completes is left off the list after it.
constexpr LONGLONG IopThreadIoWait = 5LL * 60 * 1000 * 10000;
constexpr LONGLONG IopCancelPoll = 10 * 10000;

VOID IopQueueThreadIrp(PIRP Irp) {
    std::lock_guard<std::recursive_mutex> guard(IopThreadIrpLock);
    InsertTailList(&PsGetThreadIoState(Irp->Tail.Overlay.Thread)->IrpList, &Irp->ThreadListEntry);
}

}  // namespace

BOOLEAN PlatThreadHasRequests(PETHREAD Thread) {
    std::lock_guard<std::recursive_mutex> guard(IopThreadIrpLock);
    return !IsListEmpty(&PsGetThreadIoState(Thread)->IrpList);
}

namespace {

// Cancels the thread's requests on the file whose status block is Request (every one for
// none), each once; FALSE when there is none.
BOOLEAN IopCancelMatchingIrps(PETHREAD Thread, PFILE_OBJECT FileObject, PIO_STATUS_BLOCK Request) {
    std::lock_guard<std::recursive_mutex> guard(IopThreadIrpLock);
    PLIST_ENTRY head = &PsGetThreadIoState(Thread)->IrpList;
    BOOLEAN found = FALSE;
    for (PLIST_ENTRY entry = head->Flink; entry != head;) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, ThreadListEntry);
        entry = entry->Flink;
        if (irp->Tail.Overlay.OriginalFileObject != FileObject) continue;
        if (Request && irp->UserIosb != Request) continue;
        found = TRUE;
        if (irp->Cancel) continue;
        IoCancelIrp(irp);
        entry = head->Flink;  // the cancel may have completed any of them
    }
    return found;
}

// The same for every thread of the process: its requests are on its threads' lists, so a
// service call keeps no record of its IRP beyond its own thread's.
BOOLEAN IopCancelProcessIrps(PEPROCESS Process, PFILE_OBJECT FileObject, PIO_STATUS_BLOCK Request) {
    BOOLEAN found = FALSE;
    for (PETHREAD thread : PspReferenceProcessThreads(Process)) {
        found |= IopCancelMatchingIrps(thread, FileObject, Request);
        ObDereferenceObject(thread);
    }
    return found;
}

// Cancels the thread's requests on the file (all of them for NULL), each once; TRUE while
// any are left.
BOOLEAN IopCancelThreadIrps(PETHREAD Thread, PFILE_OBJECT FileObject, BOOLEAN Cancel) {
    std::lock_guard<std::recursive_mutex> guard(IopThreadIrpLock);
    PLIST_ENTRY head = &PsGetThreadIoState(Thread)->IrpList;
    BOOLEAN left = FALSE;
    for (PLIST_ENTRY entry = head->Flink; entry != head;) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, ThreadListEntry);
        if (FileObject && irp->Tail.Overlay.OriginalFileObject != FileObject) {
            entry = entry->Flink;
            continue;
        }
        left = TRUE;
        if (!Cancel || irp->Cancel) {
            entry = entry->Flink;
            continue;
        }
        IoCancelIrp(irp);
        entry = head->Flink;  // the cancel may have completed any of them
    }
    return left;
}

VOID IopWaitForThreadIrps(PETHREAD Thread, PFILE_OBJECT FileObject, LONGLONG Limit) {
    IopCancelThreadIrps(Thread, FileObject, TRUE);
    LARGE_INTEGER poll;
    poll.QuadPart = -IopCancelPoll;
    for (LONGLONG waited = 0; IopCancelThreadIrps(Thread, FileObject, FALSE); waited += IopCancelPoll) {
        if (Limit && waited >= Limit) break;
        KeDelayExecutionThread(KernelMode, FALSE, &poll);
    }
}

// A caller's wait ends when its thread is ended: its request is cancelled, and the status
// block on the caller's stack is written before the event is set.
VOID IopWaitForThreadRequest(PVOID Done, KPROCESSOR_MODE WaitMode, PFILE_OBJECT FileObject) {
    if (KeWaitForSingleObject(Done, Executive, WaitMode, FALSE, NULL) == STATUS_SUCCESS) return;
    IopCancelThreadIrps(PsGetCurrentThread(), FileObject, TRUE);
    KeWaitForSingleObject(Done, Executive, KernelMode, FALSE, NULL);
}

// The cancels' common start: the caller's status block probed, the file referenced.
NTSTATUS IopReferenceCancelledFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PFILE_OBJECT* File) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    if (mode == UserMode) {
        NTSTATUS status = ExGuarded([&] { ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), sizeof(ULONG)); });
        if (!NT_SUCCESS(status)) return status;
    }
    return ObReferenceObjectByHandle(FileHandle, 0, IoFileObjectType, mode, (PVOID*)File, NULL);
}

}  // namespace

VOID IopDequeueThreadIrp(PIRP Irp) {
    std::lock_guard<std::recursive_mutex> guard(IopThreadIrpLock);
    RemoveEntryList(&Irp->ThreadListEntry);
    InitializeListHead(&Irp->ThreadListEntry);
}

NTSTATUS IopCallFileDriver(PFILE_OBJECT FileObject, PIRP Irp, KPROCESSOR_MODE RequestorMode, PKEVENT UserEvent,
                           PIO_STATUS_BLOCK UserIosb, BOOLEAN Wait) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(FileObject);
    BOOLEAN synchronous = (FileObject->Flags & FO_SYNCHRONOUS_IO) != 0;
    BOOLEAN waits = synchronous || Wait;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    if (synchronous) {
        Irp->Flags |= IRP_SYNCHRONOUS_API;
        KeClearEvent(&FileObject->Event);
    }
    if (UserEvent) {
        Irp->UserEvent = UserEvent;
        Irp->Flags |= IOP_IRP_DEREFERENCE_USER_EVENT;
    } else if (!synchronous && Wait) {
        Irp->UserEvent = &event;
    }
    Irp->RequestorMode = RequestorMode;
    Irp->UserIosb = waits ? &ioStatus : UserIosb;
    if (!waits && RequestorMode == UserMode) Irp->Flags |= IOP_IRP_USER_STATUS_BLOCK;
    Irp->Tail.Overlay.Thread = PsGetCurrentThread();
    ObReferenceObject(FileObject);
    Irp->Tail.Overlay.OriginalFileObject = FileObject;
    IopQueueThreadIrp(Irp);
    NTSTATUS status = IoCallDriver(device, Irp);
    if (!waits) return status;
    if (status == STATUS_PENDING) {
        PVOID done = synchronous ? (PVOID)&FileObject->Event : UserEvent ? (PVOID)UserEvent : (PVOID)&event;
        IopWaitForThreadRequest(done, RequestorMode, FileObject);
        status = ioStatus.Status;
    }
    *UserIosb = ioStatus;
    return status;
}

NTSTATUS IopSendCreateIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, PFILE_OBJECT FileObject, PIO_STATUS_BLOCK IoStatus) {
    KEVENT event;
    IopPrepareSynchronousIrp(Irp, &event, IoStatus);
    ObReferenceObject(FileObject);
    Irp->Tail.Overlay.OriginalFileObject = FileObject;
    IopQueueThreadIrp(Irp);
    NTSTATUS status = IoCallDriver(DeviceObject, Irp);
    if (status != STATUS_PENDING) return status;
    IopWaitForThreadRequest(&event, Irp->RequestorMode, FileObject);
    return IoStatus->Status;
}

// The caller's status block tells that the cancels were made; the service returns when the
// thread's requests on the file are done.
NTSTATUS NtCancelIoFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
    PFILE_OBJECT file;
    NTSTATUS status = IopReferenceCancelledFile(FileHandle, IoStatusBlock, &file);
    if (!NT_SUCCESS(status)) return status;
    IopWaitForThreadIrps(PsGetCurrentThread(), file, 0);
    ObDereferenceObject(file);
    return ExGuarded([&] { *IoStatusBlock = {{STATUS_SUCCESS}, 0}; });
}

// Unlike NtCancelIoFile it does not wait: the requests end as their drivers complete them.
NTSTATUS NtCancelIoFileEx(HANDLE FileHandle, PIO_STATUS_BLOCK IoRequestToCancel, PIO_STATUS_BLOCK IoStatusBlock) {
    PFILE_OBJECT file;
    NTSTATUS status = IopReferenceCancelledFile(FileHandle, IoStatusBlock, &file);
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN found = IopCancelProcessIrps(PsGetCurrentProcess(), file, IoRequestToCancel);
    ObDereferenceObject(file);
    if (!found) return STATUS_NOT_FOUND;
    return ExGuarded([&] { *IoStatusBlock = {{STATUS_SUCCESS}, 0}; });
}

VOID IoCancelThreadIo(PETHREAD Thread) {
    IopWaitForThreadIrps(Thread, NULL, IopThreadIoWait);
    std::lock_guard<std::recursive_mutex> guard(IopThreadIrpLock);
    PLIST_ENTRY head = &PsGetThreadIoState(Thread)->IrpList;
    while (!IsListEmpty(head)) InitializeListHead(RemoveHeadList(head));
}
