// Plug and Play notification of device interface changes and of a target device's custom
// events. Interfaces enabled already are announced during the registration, on the
// registering thread; later changes go out in order from a system worker thread, each to the
// entries registered before it. Unregistering waits for the entry's callbacks in progress,
// except the one it is called from.
#include "iop.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

const GUID GUID_DEVICE_INTERFACE_ARRIVAL = {
    0xCB3A4004, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
const GUID GUID_DEVICE_INTERFACE_REMOVAL = {
    0xCB3A4005, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};

// Guards the entries, the queue, the change counter and the worker flag, and each entry's Active
// and FreeWhenIdle. It is released before a callback runs, so a callback can itself register,
// unregister or report a change.
std::mutex IopPnpLock;

namespace {

// An entry is listed in IopNotifyEntries from registration until it is unregistered, but its
// memory may outlive the listing: it goes only once Active has fallen to zero.
struct IOP_NOTIFY_ENTRY {
    IO_NOTIFICATION_EVENT_CATEGORY Category;
    GUID ClassGuid;               // an interface change entry's
    PDEVICE_OBJECT TargetDevice;  // a target device entry's, referenced while registered
    PFILE_OBJECT FileObject;      // the target device entry's own, handed back in its events
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE Callback;
    PVOID Context;
    PDRIVER_OBJECT DriverObject;  // referenced while registered
    ULONGLONG RegisteredAfter;    // the last change queued before the registration
    // Raised under the lock before the callbacks start, so it also covers calls that are promised
    // but not yet begun.
    ULONG Active;                 // callbacks running now
    BOOLEAN FreeWhenIdle;         // unregistered from inside its own callback
};

// An interface change, or a target device's custom event (TargetDevice referenced while
// queued, the reporter's record copied).
struct IOP_PNP_CHANGE {
    // Assigned when the change is queued, counting up from 1; compared with an entry's
    // RegisteredAfter to tell which came first.
    ULONGLONG Sequence;
    GUID Event;
    GUID ClassGuid;
    std::u16string SymbolicLinkName;
    // NULL marks an interface change; the worker and the listener test both choose the kind of
    // delivery by it.
    PDEVICE_OBJECT TargetDevice;
    std::vector<UCHAR> Custom;
    PDEVICE_CHANGE_COMPLETE_CALLBACK Callback;
    PVOID CallbackContext;
};

// Signalled both when a callback ends and when the worker runs out of changes, so each waiter
// checks its own condition again.
std::condition_variable IopPnpIdle;
std::vector<IOP_NOTIFY_ENTRY*> IopNotifyEntries;
std::deque<IOP_PNP_CHANGE> IopPnpChanges;
ULONGLONG IopLastChange;
// TRUE from the queuing of the work item until the worker has found the queue empty. It keeps a
// single worker at a time, which is what keeps the changes in order, and keeps the one static work
// item from being queued twice.
BOOLEAN IopPnpWorkerQueued;
WORK_QUEUE_ITEM IopPnpWorkItem;
// The entry whose callback this thread is running, NULL outside any. It lets an unregistration
// recognise that it was called from the entry's own callback.
thread_local IOP_NOTIFY_ENTRY* IopCallbackEntry;

VOID IopFreeNotifyEntry(IOP_NOTIFY_ENTRY* Entry) {
    if (Entry->TargetDevice) ObDereferenceObject(Entry->TargetDevice);
    ObDereferenceObject(Entry->DriverObject);
    ExFreePoolWithTag(Entry, IOP_TAG_PNP_ENTRY);
}

// Runs the entry's callback on a record built for it; the caller counted the entry as active.
VOID IopCallEntry(IOP_NOTIFY_ENTRY* Entry, PVOID Notification) {
    // A callback may register another entry and have existing interfaces announced to it on this
    // same thread, so the outer entry is saved and put back afterwards.
    IOP_NOTIFY_ENTRY* outer = std::exchange(IopCallbackEntry, Entry);
    Entry->Callback(Notification, Entry->Context);
    IopCallbackEntry = outer;
    BOOLEAN free;
    {
        std::lock_guard<std::mutex> guard(IopPnpLock);
        // The decision is taken under the lock and kept in a local. When FreeWhenIdle is not set,
        // a waiting unregistration may free the entry as soon as the lock is released, so the
        // entry must not be read after that.
        free = --Entry->Active == 0 && Entry->FreeWhenIdle;
        IopPnpIdle.notify_all();
    }
    if (free) IopFreeNotifyEntry(Entry);
}

// The name and the record live on this stack frame, so they are valid only during the callback.
// The lengths are in bytes without a terminator: a name of 10 characters gives 20.
VOID IopDeliver(IOP_NOTIFY_ENTRY* Entry, const GUID& Event, const GUID& ClassGuid, const std::u16string& Name) {
    std::u16string text = Name;
    UNICODE_STRING link = {(USHORT)(text.size() * sizeof(WCHAR)), (USHORT)(text.size() * sizeof(WCHAR)), text.data()};
    DEVICE_INTERFACE_CHANGE_NOTIFICATION notification = {1, sizeof(notification), Event, ClassGuid, &link};
    IopCallEntry(Entry, &notification);
}

// Each registrant gets a copy of its own, carrying its file object.
VOID IopDeliverCustom(IOP_NOTIFY_ENTRY* Entry, const std::vector<UCHAR>& Custom) {
    // The copy also keeps one callback's writes to the record from reaching the next listener.
    std::vector<UCHAR> copy = Custom;
    auto notification = (PTARGET_DEVICE_CUSTOM_NOTIFICATION)copy.data();
    notification->FileObject = Entry->FileObject;
    IopCallEntry(Entry, notification);
}

BOOLEAN IopEntryListensTo(const IOP_NOTIFY_ENTRY* Entry, const IOP_PNP_CHANGE& Change) {
    // With RegisteredAfter 5, change 5 is skipped even if it is still queued, and change 6 is the
    // first delivered.
    if (Entry->RegisteredAfter >= Change.Sequence) return FALSE;
    if (Change.TargetDevice)
        return Entry->Category == EventCategoryTargetDeviceChange && Entry->TargetDevice == Change.TargetDevice;
    return Entry->Category == EventCategoryDeviceInterfaceChange && Entry->ClassGuid == Change.ClassGuid;
}

// Called with the lock held. Counting every listener as active here keeps the entries allocated
// after the worker drops the lock, even if one is unregistered before its turn comes.
std::vector<IOP_NOTIFY_ENTRY*> IopTakeListeners(const IOP_PNP_CHANGE& Change) {
    std::vector<IOP_NOTIFY_ENTRY*> listeners;
    for (IOP_NOTIFY_ENTRY* entry : IopNotifyEntries) {
        if (!IopEntryListensTo(entry, Change)) continue;
        entry->Active++;
        listeners.push_back(entry);
    }
    return listeners;
}

VOID IopPnpWorker(PVOID Parameter) {
    std::unique_lock<std::mutex> guard(IopPnpLock);
    while (!IopPnpChanges.empty()) {
        IOP_PNP_CHANGE change = std::move(IopPnpChanges.front());
        IopPnpChanges.pop_front();
        std::vector<IOP_NOTIFY_ENTRY*> listeners = IopTakeListeners(change);
        guard.unlock();
        for (IOP_NOTIFY_ENTRY* entry : listeners) {
            if (change.TargetDevice) IopDeliverCustom(entry, change.Custom);
            else IopDeliver(entry, change.Event, change.ClassGuid, change.SymbolicLinkName);
        }
        // The reporter's completion callback runs once, after the last listener has returned, and
        // also when nobody listened.
        if (change.Callback) change.Callback(change.CallbackContext);
        // Drops the reference taken when the event was reported; the listeners compared and used
        // the device until now.
        if (change.TargetDevice) ObDereferenceObject(change.TargetDevice);
        guard.lock();
    }
    // Cleared in the same hold of the lock that found the queue empty. A change queued earlier is
    // seen by the loop, and a later one finds the flag FALSE and queues the worker again, so none
    // is stranded.
    IopPnpWorkerQueued = FALSE;
    IopPnpIdle.notify_all();
}

IOP_NOTIFY_ENTRY* IopAllocateNotifyEntry(IO_NOTIFICATION_EVENT_CATEGORY Category, PDRIVER_OBJECT DriverObject,
                                         PDRIVER_NOTIFICATION_CALLBACK_ROUTINE Callback, PVOID Context) {
    auto entry = (IOP_NOTIFY_ENTRY*)ExpAllocatePool(PagedPool, sizeof(IOP_NOTIFY_ENTRY), IOP_TAG_PNP_ENTRY);
    if (!entry) return NULL;
    *entry = {Category, {}, NULL, NULL, Callback, Context, DriverObject, 0, 0, FALSE};
    ObReferenceObject(DriverObject);
    return entry;
}

// The lock held.
VOID IopQueuePnpChangeLocked(IOP_PNP_CHANGE Change) {
    // Numbering and queuing under one hold of the lock makes queue order and sequence order the
    // same. The caller's value is overwritten.
    Change.Sequence = ++IopLastChange;
    IopPnpChanges.push_back(std::move(Change));
    if (IopPnpWorkerQueued) return;
    IopPnpWorkerQueued = TRUE;
    ExInitializeWorkItem(&IopPnpWorkItem, IopPnpWorker, NULL);
    ExQueueWorkItem(&IopPnpWorkItem, DelayedWorkQueue);
}

// Stops the completion so that the IRP stays with IopGetRelatedTargetDevice, which still has to
// read its status and free it.
NTSTATUS IopPnpIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Only events reported after the registration reach the entry.
NTSTATUS IopRegisterTargetNotification(PFILE_OBJECT FileObject, PDRIVER_OBJECT DriverObject,
                                       PDRIVER_NOTIFICATION_CALLBACK_ROUTINE Callback, PVOID Context,
                                       PVOID* NotificationEntry) {
    PDEVICE_OBJECT target;
    NTSTATUS status = IopGetRelatedTargetDevice(FileObject, &target);
    if (!NT_SUCCESS(status)) return status;
    auto entry = IopAllocateNotifyEntry(EventCategoryTargetDeviceChange, DriverObject, Callback, Context);
    if (!entry) {
        ObDereferenceObject(target);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The entry takes over the reference that came with the target device; IopFreeNotifyEntry
    // drops it.
    entry->TargetDevice = target;
    entry->FileObject = FileObject;
    std::lock_guard<std::mutex> guard(IopPnpLock);
    entry->RegisteredAfter = IopLastChange;
    IopNotifyEntries.push_back(entry);
    *NotificationEntry = entry;
    return STATUS_SUCCESS;
}

}  // namespace

// The caller holds IopPnpLock. The NULL target device makes this an interface change, and there is
// no completion callback.
VOID IopQueueInterfaceChangeLocked(const GUID& Event, const GUID& ClassGuid, const std::u16string& SymbolicLinkName) {
    IopQueuePnpChangeLocked({0, Event, ClassGuid, SymbolicLinkName, NULL, {}, NULL, NULL});
}

// Asks the file's device stack for its target device. On success the caller owns a reference to
// the device; on failure the output is NULL.
NTSTATUS IopGetRelatedTargetDevice(PFILE_OBJECT FileObject, PDEVICE_OBJECT* TargetDevice) {
    *TargetDevice = NULL;
    PDEVICE_OBJECT top = IoGetRelatedDeviceObject(FileObject);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    // A PnP request that no driver handles comes back with its status untouched, so it must start
    // out as a failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
    stack->FileObject = FileObject;
    stack->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, IopPnpIrpDone, &done, TRUE, TRUE, TRUE);
    // The completion routine sets the event even when the call finishes at once; the wait is
    // needed only for a pending request.
    if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = irp->IoStatus.Status;
    auto relations = NT_SUCCESS(status) ? (PDEVICE_RELATIONS)irp->IoStatus.Information : NULL;
    IoFreeIrp(irp);
    // A success without a relations list counts as not supported.
    if (!relations) return NT_SUCCESS(status) ? STATUS_NOT_SUPPORTED : status;
    *TargetDevice = relations->Count == 1 ? relations->Objects[0] : NULL;
    // Exactly one device is a usable answer, and its reference passes to the caller. With two,
    // both references are dropped here and the result is STATUS_NOT_SUPPORTED.
    if (relations->Count != 1) {
        for (ULONG i = 0; i < relations->Count; i++) ObDereferenceObject(relations->Objects[i]);
    }
    ExFreePool(relations);
    return *TargetDevice ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NTSTATUS IoReportTargetDeviceChangeAsynchronous(PDEVICE_OBJECT PhysicalDeviceObject, PVOID NotificationStructure,
                                                PDEVICE_CHANGE_COMPLETE_CALLBACK Callback, PVOID Context) {
    PLAT_FAULT_POINT();
    auto notification = (PTARGET_DEVICE_CUSTOM_NOTIFICATION)NotificationStructure;
    // The record must cover at least its fixed part, and its file object must be empty because
    // each listener's own is filled in at delivery.
    if (notification->Size < FIELD_OFFSET(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer) ||
        notification->FileObject)
        return STATUS_INVALID_DEVICE_REQUEST;
    IOP_PNP_CHANGE change = {0, notification->Event, {}, {}, PhysicalDeviceObject, {}, Callback, Context};
    const UCHAR* bytes = (const UCHAR*)notification;
    // The whole record, Size bytes from its start, is copied, so the reporter's buffer is not
    // needed after the return.
    change.Custom.assign(bytes, bytes + notification->Size);
    // Taken before the change becomes visible to the worker, which drops it after delivery.
    ObReferenceObject(PhysicalDeviceObject);
    std::lock_guard<std::mutex> guard(IopPnpLock);
    IopQueuePnpChangeLocked(std::move(change));
    return STATUS_PENDING;
}

NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory, ULONG EventCategoryFlags,
                                        PVOID EventCategoryData, PDRIVER_OBJECT DriverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
                                        PVOID* NotificationEntry) {
    PLAT_FAULT_POINT();
    if (EventCategory == EventCategoryTargetDeviceChange)
        return IopRegisterTargetNotification((PFILE_OBJECT)EventCategoryData, DriverObject, CallbackRoutine, Context,
                                             NotificationEntry);
    if (EventCategory != EventCategoryDeviceInterfaceChange) return STATUS_NOT_SUPPORTED;
    auto entry = IopAllocateNotifyEntry(EventCategory, DriverObject, CallbackRoutine, Context);
    if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
    entry->ClassGuid = *(const GUID*)EventCategoryData;
    std::vector<std::u16string> existing;
    {
        std::lock_guard<std::mutex> guard(IopPnpLock);
        // The change number, the listing and the snapshot of enabled interfaces are taken in one
        // hold of the lock, so a change queued under it falls either before the registration or
        // after it.
        entry->RegisteredAfter = IopLastChange;
        IopNotifyEntries.push_back(entry);
        if (EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) {
            existing = IopEnabledInterfacesLocked(entry->ClassGuid);
            // Counts all the announcements in advance. If three interfaces exist and the first
            // callback unregisters the entry, Active goes 3, 2, 1, 0 and the entry is freed only
            // after the third, so the loop below never touches freed memory.
            entry->Active += (ULONG)existing.size();
        }
    }
    *NotificationEntry = entry;
    for (const std::u16string& name : existing)
        IopDeliver(entry, GUID_DEVICE_INTERFACE_ARRIVAL, entry->ClassGuid, name);
    return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry) {
    auto entry = (IOP_NOTIFY_ENTRY*)NotificationEntry;
    std::unique_lock<std::mutex> guard(IopPnpLock);
    // The pointer is only compared until it is found in the list, so an entry already unregistered
    // gives STATUS_INVALID_PARAMETER without being read.
    auto found = std::find(IopNotifyEntries.begin(), IopNotifyEntries.end(), entry);
    if (found == IopNotifyEntries.end()) return STATUS_INVALID_PARAMETER;
    // Removed before the wait, so that no new change can count the entry as active again.
    IopNotifyEntries.erase(found);
    // Waiting here would never end, since Active includes the callback making this call. The last
    // callback to finish frees the entry instead.
    if (IopCallbackEntry == entry) {
        entry->FreeWhenIdle = TRUE;
        return STATUS_SUCCESS;
    }
    // The wait releases the lock, which the running callbacks need to lower Active.
    IopPnpIdle.wait(guard, [&] { return entry->Active == 0; });
    guard.unlock();
    IopFreeNotifyEntry(entry);
    return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry) {
    return IoUnregisterPlugPlayNotificationEx(NotificationEntry);
}

// Adds one finding for each entry the driver still has registered: two entries give the same text
// twice, none gives no finding. The entries themselves stay registered.
VOID IopReportLeftoverNotifications(PDRIVER_OBJECT DriverObject) {
    ptrdiff_t left;
    {
        std::lock_guard<std::mutex> guard(IopPnpLock);
        left = std::count_if(IopNotifyEntries.begin(), IopNotifyEntries.end(),
                             [&](IOP_NOTIFY_ENTRY* entry) { return entry->DriverObject == DriverObject; });
    }
    std::string finding = "leftover PnP notification of driver " + IopNarrow(&DriverObject->DriverName);
    for (; left > 0; left--) IopAddVerifierFinding(finding);
}

// Changes still queued are delivered before the machine stops. The entries are freed
// outside the lock: dropping the last reference to a driver object deletes it.
VOID IopResetPlugPlay() {
    std::vector<IOP_NOTIFY_ENTRY*> left;
    {
        std::unique_lock<std::mutex> guard(IopPnpLock);
        // The flag is FALSE only when the queue is empty, so this waits for the deliveries as well
        // as for the worker.
        IopPnpIdle.wait(guard, [] { return !IopPnpWorkerQueued; });
        left.swap(IopNotifyEntries);
        // The numbering can restart because no queued change and no listed entry still carries an
        // old number; an entry left with RegisteredAfter 7 would miss the next seven changes.
        IopLastChange = 0;
    }
    for (IOP_NOTIFY_ENTRY* entry : left) IopFreeNotifyEntry(entry);
    IopResetDeviceInterfaces();
}
