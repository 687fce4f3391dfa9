// Channels: creation in the serving process, the named termination event, the channel lock,
// and the reference count that keeps the record until its last user is gone.
#include "chanp.h"

namespace {

constexpr LONG UmcbDefaultWaitingLimit = 16;

// Grants LocalSystem and the Administrators group every right on the event and everyone
// else only the wait: a serving process of any user learns of the channel's end, and no
// other process can signal it.
NTSTATUS CreateTerminationEvent(PCUNICODE_STRING Name, PHANDLE Handle, PKEVENT* Event) {
    ULONG aceBase = sizeof(ACCESS_ALLOWED_ACE) - sizeof(ULONG);
    ULONG aclSize = sizeof(ACL) + 3 * aceBase + RtlLengthSid(SeLocalSystemSid) + RtlLengthSid(SeAliasAdminsSid) +
                    RtlLengthSid(SeWorldSid);
    PACL acl = (PACL)ExAllocatePoolWithTag(PagedPool, aclSize, UMCB_POOL_TAG);
    if (!acl) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCreateAcl(acl, aclSize, ACL_REVISION);
    RtlAddAccessAllowedAce(acl, ACL_REVISION, EVENT_ALL_ACCESS, SeLocalSystemSid);
    RtlAddAccessAllowedAce(acl, ACL_REVISION, EVENT_ALL_ACCESS, SeAliasAdminsSid);
    RtlAddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE, SeWorldSid);
    SECURITY_DESCRIPTOR descriptor;
    RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    RtlSetDaclSecurityDescriptor(&descriptor, TRUE, acl, FALSE);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, (PUNICODE_STRING)Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               &descriptor);
    // Not open-if: a name someone already holds fails the creation with its status.
    NTSTATUS status = ZwCreateEvent(Handle, EVENT_ALL_ACCESS, &attributes, NotificationEvent, FALSE);
    ExFreePoolWithTag(acl, UMCB_POOL_TAG);
    if (!NT_SUCCESS(status)) return status;
    status = ObReferenceObjectByHandle(*Handle, 0, ExEventObjectType, KernelMode, (PVOID*)Event, NULL);
    if (!NT_SUCCESS(status)) ZwClose(*Handle);
    return status;
}

// What a creation has made so far, undone when a later step fails.
struct CHANNEL_CREATION {
    HANDLE ProcessHandle = NULL;
    HANDLE ChannelHandle = NULL;
    PFILE_OBJECT FileObject = NULL;
    HANDLE EventHandle = NULL;
    PKEVENT Event = NULL;
    PIO_WORKITEM ClosedNoticeWorkItem = NULL;
    PIO_WORKITEM TerminationWorkItem = NULL;
    PUMCB_WAIT_BLOCK DefaultQueue = NULL;
    PUMCB_VIEW_POOL ViewPool = NULL;

    VOID Undo() {
        if (ViewPool) ViewPoolDereference(ViewPool);
        if (DefaultQueue) ChannelFreeQueue(DefaultQueue);
        if (TerminationWorkItem) IoFreeWorkItem(TerminationWorkItem);
        if (ClosedNoticeWorkItem) IoFreeWorkItem(ClosedNoticeWorkItem);
        if (Event) ObDereferenceObject(Event);
        if (EventHandle) ZwClose(EventHandle);
        if (ChannelHandle) ZwClose(ChannelHandle);
        if (ProcessHandle) ZwClose(ProcessHandle);
    }
};

NTSTATUS CreateChannelParts(PCUNICODE_STRING TerminationEventName, CHANNEL_CREATION* Creation) {
    NTSTATUS status = ObOpenObjectByPointer(PsGetCurrentProcess(), OBJ_KERNEL_HANDLE, NULL, PROCESS_ALL_ACCESS,
                                            PsProcessType, KernelMode, &Creation->ProcessHandle);
    if (!NT_SUCCESS(status)) return status;
    status = ChannelOpenDevice(&Creation->ChannelHandle, &Creation->FileObject);
    if (!NT_SUCCESS(status)) return status;
    if (TerminationEventName) {
        status = CreateTerminationEvent(TerminationEventName, &Creation->EventHandle, &Creation->Event);
        if (!NT_SUCCESS(status)) return status;
    }
    Creation->ClosedNoticeWorkItem = IoAllocateWorkItem(UmcbData.Device);
    Creation->TerminationWorkItem = IoAllocateWorkItem(UmcbData.Device);
    Creation->DefaultQueue = ChannelAllocateQueue();
    if (!Creation->ClosedNoticeWorkItem || !Creation->TerminationWorkItem || !Creation->DefaultQueue)
        return STATUS_INSUFFICIENT_RESOURCES;
    return ViewPoolReference(&Creation->ViewPool);
}

VOID InitializeChannel(PUMCB_CHANNEL Channel, ULONG DefaultTimeoutMs, PUMCB_CLOSED_ROUTINE ClosedRoutine,
                       PVOID ClosedContext, const CHANNEL_CREATION& Creation) {
    RtlZeroMemory(Channel, sizeof(*Channel));
    Channel->NodeTypeCode = VEXO_NTC_UMCB_CHANNEL;
    Channel->NodeByteSize = sizeof(*Channel);
    Channel->DefaultTimeout = DefaultTimeoutMs ? -(LONGLONG)DefaultTimeoutMs * 10000 : UMCB_INFINITE_TIMEOUT;
    Channel->ViewPool = Creation.ViewPool;
    InitializeListHead(&Channel->InServiceList);
    InitializeListHead(&Channel->PendingList);
    InitializeListHead(&Channel->QueueList);
    InitializeListHead(&Channel->AttachedThreads);
    ExInitializeResourceLite(&Channel->Lock);
    InitializeListHead(&Channel->CompletedCarriers);
    InitializeListHead(&Channel->FreedRequests);
    InitializeListHead(&Channel->IdleThreads);
    Channel->ClosedNoticeWorkItem = Creation.ClosedNoticeWorkItem;
    Channel->TerminationWorkItem = Creation.TerminationWorkItem;
    Channel->DefaultQueue = Creation.DefaultQueue;
    Channel->ClosedRoutine = ClosedRoutine;
    Channel->ClosedContext = ClosedContext;
    Channel->HandleCount = 1;
    Channel->ReferenceCount = 2;  // the channel handle's and the creator's
    Channel->WaitingLimit = UmcbDefaultWaitingLimit;
    Channel->ServingProcessHandle = Creation.ProcessHandle;
    Channel->ServingProcess = PsGetCurrentProcess();
    Channel->ServingProcessId = PsGetCurrentProcessId();
    Channel->TerminationEvent = Creation.Event;
    Channel->TerminationEventHandle = Creation.EventHandle;
}

// Moves what From holds to To, and leaves From empty.
VOID TakeList(PLIST_ENTRY From, PLIST_ENTRY To) {
    InitializeListHead(To);
    if (IsListEmpty(From)) return;
    *To = *From;
    To->Flink->Blink = To;
    To->Blink->Flink = To;
    InitializeListHead(From);
}

// Leaves the lock with what was completed and freed under it.
VOID LeaveLock(PUMCB_CHANNEL Channel, PLIST_ENTRY Completed, PLIST_ENTRY Freed) {
    TakeList(&Channel->CompletedCarriers, Completed);
    TakeList(&Channel->FreedRequests, Freed);
    ExReleaseResourceLite(&Channel->Lock);
    KeLeaveCriticalRegion();
}

}  // namespace

VOID ChannelLock(PUMCB_CHANNEL Channel) {
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&Channel->Lock, TRUE);
}

VOID ChannelUnlock(PUMCB_CHANNEL Channel) {
    LIST_ENTRY completed, freed;
    LeaveLock(Channel, &completed, &freed);
    // Before the carriers: once a sender hears of its request, the module may stop, and its
    // lookasides with it.
    ChannelReleaseFreedRequests(&freed);
    ChannelFinishCarriers(&completed);
}

VOID ChannelUnlockInCall(PUMCB_CHANNEL Channel) {
    LIST_ENTRY completed, freed;
    LeaveLock(Channel, &completed, &freed);
    ChannelFinishCarriers(&completed);
    ChannelReleaseFreedRequests(&freed);
}

VOID ChannelSleep(LONGLONG Relative100ns) {
    LARGE_INTEGER interval;
    interval.QuadPart = Relative100ns;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

NTSTATUS ChannelOpenDevice(PHANDLE Handle, PFILE_OBJECT* FileObject) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &UmcbData.DeviceName, OBJ_CASE_INSENSITIVE, NULL, NULL);
    IO_STATUS_BLOCK ioStatus;
    NTSTATUS status = ZwCreateFile(Handle, 0, &attributes, &ioStatus, NULL, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   FILE_OPEN, FILE_NON_DIRECTORY_FILE, NULL, 0);
    if (!NT_SUCCESS(status)) return status;
    status = ObReferenceObjectByHandle(*Handle, 0, IoFileObjectType, KernelMode, (PVOID*)FileObject, NULL);
    if (!NT_SUCCESS(status)) {
        ZwClose(*Handle);
        return status;
    }
    ObDereferenceObject(*FileObject);  // the handle keeps it
    return STATUS_SUCCESS;
}

NTSTATUS ChannelCreate(ULONG DefaultTimeoutMs, PUMCB_CLOSED_ROUTINE ClosedRoutine, PVOID ClosedContext,
                       PCUNICODE_STRING TerminationEventName, PUMCB_CHANNEL* Channel, PHANDLE ChannelHandle) {
    CHANNEL_CREATION creation;
    NTSTATUS status = CreateChannelParts(TerminationEventName, &creation);
    PUMCB_CHANNEL channel = NULL;
    if (NT_SUCCESS(status)) {
        channel = (PUMCB_CHANNEL)ExAllocatePoolWithTag(UmcbData.NonPagedPoolType, sizeof(UMCB_CHANNEL), UMCB_POOL_TAG);
        if (!channel) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status)) {
        creation.Undo();
        return status;
    }
    InitializeChannel(channel, DefaultTimeoutMs, ClosedRoutine, ClosedContext, creation);
    ExAcquireFastMutex(&UmcbData.ChannelListMutex);
    InsertTailList(&UmcbData.ChannelList, &channel->ChannelLinks);
    KeClearEvent(&UmcbData.NoChannelsEvent);
    ExReleaseFastMutex(&UmcbData.ChannelListMutex);
    creation.FileObject->FsContext2 = channel;
    *Channel = channel;
    *ChannelHandle = creation.ChannelHandle;
    return STATUS_SUCCESS;
}

VOID ChannelSetThreadCallbacks(PUMCB_CHANNEL Channel, PUMCB_THREAD_ROUTINE Attached, PUMCB_THREAD_ROUTINE Detached,
                               PVOID Context) {
    ChannelLock(Channel);
    Channel->ThreadAttachedRoutine = Attached;
    Channel->ThreadDetachedRoutine = Detached;
    Channel->ThreadRoutineContext = Context;
    ChannelUnlock(Channel);
}

VOID ChannelSetClosedContextRelease(PUMCB_CHANNEL Channel, PUMCB_RELEASE_ROUTINE Release) {
    Channel->ClosedContextRelease = Release;
}

BOOLEAN ChannelIsThreadAttached(PUMCB_CHANNEL Channel) {
    HANDLE process = PsGetCurrentProcessId();
    HANDLE thread = PsGetCurrentThreadId();
    BOOLEAN attached = FALSE;
    ChannelLock(Channel);
    if (process == Channel->ServingProcessId) {
        for (PLIST_ENTRY entry = Channel->AttachedThreads.Flink; entry != &Channel->AttachedThreads;
             entry = entry->Flink) {
            if (CONTAINING_RECORD(entry, UMCB_THREAD_CONTEXT, ThreadLinks)->ThreadId == thread) attached = TRUE;
        }
    }
    ChannelUnlock(Channel);
    return attached;
}

VOID ChannelAddRef(PUMCB_CHANNEL Channel) { InterlockedIncrement(&Channel->ReferenceCount); }

// Every handle holds a reference, so the last reference goes after the last handle. The
// last one may be a work item's, after the last handle: the channel leaves the list only
// when it holds nothing more, and the module may stop once the list is empty.
VOID ChannelDereference(PUMCB_CHANNEL Channel) {
    if (InterlockedDecrement(&Channel->ReferenceCount) != 0) return;
    if (Channel->ClosedContextRelease) Channel->ClosedContextRelease(Channel->ClosedContext);
    ViewPoolDereference(Channel->ViewPool);
    IoFreeWorkItem(Channel->ClosedNoticeWorkItem);
    IoFreeWorkItem(Channel->TerminationWorkItem);
    ExDeleteResourceLite(&Channel->Lock);
    ExAcquireFastMutex(&UmcbData.ChannelListMutex);
    RemoveEntryList(&Channel->ChannelLinks);
    BOOLEAN none = IsListEmpty(&UmcbData.ChannelList);
    ExFreePoolWithTag(Channel, UMCB_POOL_TAG);
    ExReleaseFastMutex(&UmcbData.ChannelListMutex);
    // The last touch of the module's state: its stop may follow at once.
    if (none) KeSetEvent(&UmcbData.NoChannelsEvent, IO_NO_INCREMENT, FALSE);
}
