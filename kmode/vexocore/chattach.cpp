// The channel handle's control codes: attaching a serving thread, which gets a thread handle
// of its own, and the waiting limit.
#include "chanp.h"

namespace {

// Call it with the channel lock held, since the walk follows links that attaching changes under
// that lock.
BOOLEAN IsAttached(PUMCB_CHANNEL Channel, HANDLE ThreadId) {
    for (PLIST_ENTRY entry = Channel->AttachedThreads.Flink; entry != &Channel->AttachedThreads; entry = entry->Flink) {
        if (CONTAINING_RECORD(entry, UMCB_THREAD_CONTEXT, ThreadLinks)->ThreadId == ThreadId) return TRUE;
    }
    return FALSE;
}

// The zeroing gives the thread no current request, no views and an exchange word with no bits set.
// The caller owns the context, and frees it on failure, until AttachContext links it into the
// channel.
PUMCB_THREAD_CONTEXT AllocateThreadContext() {
    PUMCB_THREAD_CONTEXT thread = (PUMCB_THREAD_CONTEXT)ExAllocatePoolWithTag(
        UmcbData.NonPagedPoolType, sizeof(UMCB_THREAD_CONTEXT), UMCB_POOL_TAG);
    if (!thread) return NULL;
    RtlZeroMemory(thread, sizeof(*thread));
    thread->NodeTypeCode = VEXO_NTC_UMCB_THREAD_CONTEXT;
    thread->NodeByteSize = sizeof(*thread);
    return thread;
}

// Under the channel lock: the context joins the channel and the handle carries it.
VOID AttachContext(PUMCB_CHANNEL Channel, PUMCB_THREAD_CONTEXT Thread, PFILE_OBJECT FileObject) {
    Thread->Thread = PsGetCurrentThread();
    ObReferenceObject(Thread->Thread);
    Thread->ThreadId = PsGetCurrentThreadId();
    Thread->ProcessId = PsGetCurrentProcessId();
    Thread->Channel = Channel;
    KeInitializeEvent(&Thread->WakeEvent, SynchronizationEvent, FALSE);
    InitializeListHead(&Thread->IdleLinks);
    Channel->ServingProcessId = Thread->ProcessId;
    InsertTailList(&Channel->AttachedThreads, &Thread->ThreadLinks);
    Channel->AttachedThreadCount++;
    // The handle count and the reference rise together: each attached thread's handle counts as
    // one of the channel's handles and also keeps the channel's memory.
    Channel->HandleCount++;
    ChannelAddRef(Channel);
    FileObject->FsContext2 = Thread;
    if (Channel->ThreadAttachedRoutine)
        Channel->ThreadAttachedRoutine(Channel->ThreadRoutineContext, Thread->ProcessId, Thread->ThreadId);
}

}  // namespace

NTSTATUS ChannelAttachThread(PUMCB_CHANNEL Channel, PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength != sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    // The lock can be left after this check without risking a double attachment: AttachContext
    // records only the calling thread's own id, so no other thread can add it meanwhile.
    ChannelLock(Channel);
    BOOLEAN attached = IsAttached(Channel, PsGetCurrentThreadId());
    ChannelUnlock(Channel);
    if (attached) return STATUS_UNSUCCESSFUL;
    // ChannelOpenDevice makes the handle in the current process, so a caller from another process
    // would get one the serving process could not use.
    if (PsGetCurrentProcessId() != Channel->ServingProcessId) return STATUS_ACCESS_DENIED;

    PUMCB_THREAD_CONTEXT thread = AllocateThreadContext();
    if (!thread) return STATUS_INSUFFICIENT_RESOURCES;
    HANDLE handle;
    PFILE_OBJECT file;
    NTSTATUS status = ChannelOpenDevice(&handle, &file);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(thread, UMCB_POOL_TAG);
        return status;
    }
    ChannelLock(Channel);
    // Closing is read under the same hold that links the context, so no thread joins a channel
    // already marked as closing while the lock was left.
    BOOLEAN closing = Channel->Closing;
    if (!closing) AttachContext(Channel, thread, file);
    ChannelUnlock(Channel);
    if (closing) {
        // The handle the serving process would have had goes again.
        ZwClose(handle);
        ExFreePoolWithTag(thread, UMCB_POOL_TAG);
        return STATUS_ACCESS_DENIED;
    }
    *(PULONG)Irp->AssociatedIrp.SystemBuffer = (ULONG)(ULONG_PTR)handle;
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS ChannelSetMaxWaitingThreads(PUMCB_CHANNEL Channel, PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength != sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    ULONG limit = *(PULONG)Irp->AssociatedIrp.SystemBuffer;
    // The limit is kept as a signed LONG: 0x7FFFFFFF is accepted, while 0x80000000 would be stored
    // as a negative number.
    if (limit > (ULONG)MAXLONG) return STATUS_INVALID_PARAMETER;
    if (PsGetCurrentProcessId() != Channel->ServingProcessId) return STATUS_ACCESS_DENIED;
    InterlockedExchange(&Channel->WaitingLimit, (LONG)limit);
    return STATUS_SUCCESS;
}
