// Closing a channel: the shutdown that cancels everything, the cleanup of its handles, the
// closed notice, and the termination event that tells the serving process that the last
// handle is gone.
#include "chanp.h"

namespace {

constexpr LONGLONG UmcbTerminationWait = -150000000LL;  // 15 s for the closing thread to end

VOID ClosedNoticeWork(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    PUMCB_CHANNEL channel = (PUMCB_CHANNEL)Context;
    if (channel->ClosedRoutine) channel->ClosedRoutine(channel, channel->ClosedContext);
    ChannelDereference(channel);
}

VOID QueueClosedNotice(PUMCB_CHANNEL Channel) {
    if (Channel->ClosedNoticeQueued) return;
    Channel->ClosedNoticeQueued = TRUE;
    ChannelAddRef(Channel);
    IoQueueWorkItem(Channel->ClosedNoticeWorkItem, ClosedNoticeWork, DelayedWorkQueue, Channel);
}

// The channel forgets its termination event (lock held); the caller signals it.
VOID TakeTerminationEvent(PUMCB_CHANNEL Channel, PKEVENT* Event, PHANDLE Handle) {
    *Event = Channel->TerminationEvent;
    *Handle = Channel->TerminationEventHandle;
    Channel->TerminationEvent = NULL;
    Channel->TerminationEventHandle = NULL;
}

// The driver's handle goes before the signal: the event's name goes with its last handle, so
// a serving process that wakes and mounts again at once can create the same name anew.
VOID SignalTermination(PKEVENT Event, HANDLE Handle) {
    if (!Event) return;
    ZwClose(Handle);
    KeSetEvent(Event, EVENT_INCREMENT, FALSE);
    ObDereferenceObject(Event);
}

VOID TerminationWork(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    PUMCB_CHANNEL channel = (PUMCB_CHANNEL)Context;
    LARGE_INTEGER timeout;
    timeout.QuadPart = UmcbTerminationWait;
    KeWaitForSingleObject(channel->TerminationWaitThread, Executive, KernelMode, FALSE, &timeout);
    PKEVENT event;
    HANDLE handle;
    ChannelLock(channel);
    PETHREAD thread = channel->TerminationWaitThread;
    channel->TerminationWaitThread = NULL;
    TakeTerminationEvent(channel, &event, &handle);
    ChannelUnlock(channel);
    SignalTermination(event, handle);
    ObDereferenceObject(thread);
    ChannelDereference(channel);
}

// The last handle signals the termination event: at once, or when it was a thread's, once
// that thread has ended (or 15 s have passed). ClosingThread's reference is taken over.
VOID LowerHandleCount(PUMCB_CHANNEL Channel, PETHREAD ClosingThread) {
    PKEVENT event = NULL;
    HANDLE handle = NULL;
    ChannelLock(Channel);
    BOOLEAN last = --Channel->HandleCount == 0 && Channel->TerminationEvent;
    if (last && ClosingThread) {
        Channel->TerminationWaitThread = ClosingThread;
        ClosingThread = NULL;
        ChannelAddRef(Channel);
        IoQueueWorkItem(Channel->TerminationWorkItem, TerminationWork, DelayedWorkQueue, Channel);
    } else if (last) {
        TakeTerminationEvent(Channel, &event, &handle);
    }
    ChannelUnlock(Channel);
    SignalTermination(event, handle);
    if (ClosingThread) ObDereferenceObject(ClosingThread);
}

// The thread's handle is going: it leaves the attached list (lock held). Returns its thread
// object, whose reference the caller takes over. An exchange call still running keeps the
// views it uses and gives them back itself.
PETHREAD DetachThread(PUMCB_CHANNEL Channel, PUMCB_THREAD_CONTEXT Thread) {
    ChannelCleanUpThread(Thread);
    if (Channel->ThreadDetachedRoutine)
        Channel->ThreadDetachedRoutine(Channel->ThreadRoutineContext, Thread->ProcessId, Thread->ThreadId);
    RemoveEntryList(&Thread->ThreadLinks);
    Channel->AttachedThreadCount--;
    PETHREAD object = Thread->Thread;
    Thread->Thread = NULL;
    return object;
}

// Under the lock, as the channel begins to close: every thread waiting for a request wakes
// and finds it closing. Each stays in the idle list until it has the lock again.
VOID WakeIdleThreads(PUMCB_CHANNEL Channel) {
    for (PLIST_ENTRY entry = Channel->IdleThreads.Flink; entry != &Channel->IdleThreads; entry = entry->Flink)
        KeSetEvent(&CONTAINING_RECORD(entry, UMCB_THREAD_CONTEXT, IdleLinks)->WakeEvent, IO_NO_INCREMENT, FALSE);
}

}  // namespace

NTSTATUS ChannelShutdown(PUMCB_CHANNEL Channel, BOOLEAN Force) {
    if (Channel->Closing) return STATUS_SUCCESS;
    if (!Force && (!IsListEmpty(&Channel->PendingList) || !IsListEmpty(&Channel->InServiceList)))
        return STATUS_ACCESS_DENIED;
    Channel->Closing = TRUE;
    WakeIdleThreads(Channel);
    while (!ChannelCancelAll(Channel, STATUS_CANCELLED)) {
        ChannelUnlock(Channel);
        ChannelSleep(UMCB_RETRY_INTERVAL);
        ChannelLock(Channel);
    }
    PUMCB_WAIT_BLOCK queue = Channel->DefaultQueue;
    HANDLE process = Channel->ServingProcessHandle;
    Channel->DefaultQueue = NULL;
    Channel->ServingProcessHandle = NULL;
    ChannelUnlock(Channel);
    if (queue) ChannelFreeQueue(queue);
    if (process) ZwClose(process);
    ChannelLock(Channel);
    return STATUS_SUCCESS;
}

// A refused thread's handle leaves the channel open; any other handle closes it.
VOID ChannelCleanup(PFILE_OBJECT FileObject) {
    PVOID context = FileObject->FsContext2;
    PUMCB_THREAD_CONTEXT thread =
        NodeType(context) == VEXO_NTC_UMCB_THREAD_CONTEXT ? (PUMCB_THREAD_CONTEXT)context : NULL;
    PUMCB_CHANNEL channel = thread ? thread->Channel : (PUMCB_CHANNEL)context;
    PETHREAD closingThread = NULL;
    ChannelLock(channel);
    if (thread) closingThread = DetachThread(channel, thread);
    if (!thread || !thread->Refused) {
        QueueClosedNotice(channel);
        ChannelShutdown(channel, TRUE);
    }
    ChannelUnlock(channel);
    LowerHandleCount(channel, closingThread);
}

// A thread's request may outlive its handle while a shutdown that began before the cleanup
// still waits for other requests: the request forgets the context that goes.
VOID ChannelCloseFile(PFILE_OBJECT FileObject) {
    PVOID context = FileObject->FsContext2;
    FileObject->FsContext2 = NULL;
    PUMCB_CHANNEL channel = (PUMCB_CHANNEL)context;
    if (NodeType(context) == VEXO_NTC_UMCB_THREAD_CONTEXT) {
        PUMCB_THREAD_CONTEXT thread = (PUMCB_THREAD_CONTEXT)context;
        channel = thread->Channel;
        ChannelLock(channel);
        if (thread->CurrentRequest) thread->CurrentRequest->ServingThread = NULL;
        ChannelUnlock(channel);
        // A waker that took the thread from the idle list may still be setting its event;
        // none takes it any more, its calls are over.
        while (InterlockedCompareExchange(&thread->Wakers, 0, 0)) ChannelSleep(UMCB_WAKER_INTERVAL);
        ExFreePoolWithTag(thread, UMCB_POOL_TAG);
    }
    ChannelDereference(channel);
}

// The owner's close sends no closed notice: it knows.
NTSTATUS ChannelClose(PUMCB_CHANNEL Channel, BOOLEAN Force) {
    ChannelLock(Channel);
    BOOLEAN noticeQueued = Channel->ClosedNoticeQueued;
    Channel->ClosedNoticeQueued = TRUE;
    NTSTATUS status = ChannelShutdown(Channel, Force);
    if (!NT_SUCCESS(status)) Channel->ClosedNoticeQueued = noticeQueued;
    ChannelUnlock(Channel);
    if (NT_SUCCESS(status)) ChannelDereference(Channel);
    return status;
}
