// Plug and Play notification of device interface changes. Interfaces enabled already are
// announced during the registration, on the registering thread; later changes go out in
// order from a system worker thread, each to the entries registered before it. Unregistering
// waits for the entry's callbacks in progress, except the one it is called from.
#include "iop.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

const GUID GUID_DEVICE_INTERFACE_ARRIVAL = {
    0xCB3A4004, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
const GUID GUID_DEVICE_INTERFACE_REMOVAL = {
    0xCB3A4005, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};

std::mutex IopPnpLock;

namespace {

struct IOP_NOTIFY_ENTRY {
    GUID ClassGuid;
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE Callback;
    PVOID Context;
    PDRIVER_OBJECT DriverObject;  // referenced while registered
    ULONGLONG RegisteredAfter;    // the last change queued before the registration
    ULONG Active;                 // callbacks running now
    BOOLEAN FreeWhenIdle;         // unregistered from inside its own callback
};

struct IOP_INTERFACE_CHANGE {
    ULONGLONG Sequence;
    GUID Event;
    GUID ClassGuid;
    std::u16string SymbolicLinkName;
};

std::condition_variable IopPnpIdle;
std::vector<IOP_NOTIFY_ENTRY*> IopNotifyEntries;
std::deque<IOP_INTERFACE_CHANGE> IopInterfaceChanges;
ULONGLONG IopLastChange;
BOOLEAN IopPnpWorkerQueued;
WORK_QUEUE_ITEM IopPnpWorkItem;
thread_local IOP_NOTIFY_ENTRY* IopCallbackEntry;

VOID IopFreeNotifyEntry(IOP_NOTIFY_ENTRY* Entry) {
    ObDereferenceObject(Entry->DriverObject);
    ExFreePoolWithTag(Entry, IOP_TAG_PNP_ENTRY);
}

// Calls one entry for one change; the caller counted the entry as active.
VOID IopDeliver(IOP_NOTIFY_ENTRY* Entry, const GUID& Event, const GUID& ClassGuid, const std::u16string& Name) {
    std::u16string text = Name;
    UNICODE_STRING link = {(USHORT)(text.size() * sizeof(WCHAR)), (USHORT)(text.size() * sizeof(WCHAR)), text.data()};
    DEVICE_INTERFACE_CHANGE_NOTIFICATION notification = {1, sizeof(notification), Event, ClassGuid, &link};
    IOP_NOTIFY_ENTRY* outer = std::exchange(IopCallbackEntry, Entry);
    Entry->Callback(&notification, Entry->Context);
    IopCallbackEntry = outer;
    BOOLEAN free;
    {
        std::lock_guard<std::mutex> guard(IopPnpLock);
        free = --Entry->Active == 0 && Entry->FreeWhenIdle;
        IopPnpIdle.notify_all();
    }
    if (free) IopFreeNotifyEntry(Entry);
}

std::vector<IOP_NOTIFY_ENTRY*> IopTakeListeners(const IOP_INTERFACE_CHANGE& Change) {
    std::vector<IOP_NOTIFY_ENTRY*> listeners;
    for (IOP_NOTIFY_ENTRY* entry : IopNotifyEntries) {
        if (!(entry->ClassGuid == Change.ClassGuid) || entry->RegisteredAfter >= Change.Sequence) continue;
        entry->Active++;
        listeners.push_back(entry);
    }
    return listeners;
}

VOID IopPnpWorker(PVOID Parameter) {
    std::unique_lock<std::mutex> guard(IopPnpLock);
    while (!IopInterfaceChanges.empty()) {
        IOP_INTERFACE_CHANGE change = std::move(IopInterfaceChanges.front());
        IopInterfaceChanges.pop_front();
        std::vector<IOP_NOTIFY_ENTRY*> listeners = IopTakeListeners(change);
        guard.unlock();
        for (IOP_NOTIFY_ENTRY* entry : listeners)
            IopDeliver(entry, change.Event, change.ClassGuid, change.SymbolicLinkName);
        guard.lock();
    }
    IopPnpWorkerQueued = FALSE;
    IopPnpIdle.notify_all();
}

}  // namespace

VOID IopQueueInterfaceChangeLocked(const GUID& Event, const GUID& ClassGuid, const std::u16string& SymbolicLinkName) {
    IopInterfaceChanges.push_back({++IopLastChange, Event, ClassGuid, SymbolicLinkName});
    if (IopPnpWorkerQueued) return;
    IopPnpWorkerQueued = TRUE;
    ExInitializeWorkItem(&IopPnpWorkItem, IopPnpWorker, NULL);
    ExQueueWorkItem(&IopPnpWorkItem, DelayedWorkQueue);
}

NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory, ULONG EventCategoryFlags,
                                        PVOID EventCategoryData, PDRIVER_OBJECT DriverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
                                        PVOID* NotificationEntry) {
    PLAT_FAULT_POINT();
    if (EventCategory != EventCategoryDeviceInterfaceChange) return STATUS_NOT_SUPPORTED;
    auto entry = (IOP_NOTIFY_ENTRY*)ExpAllocatePool(PagedPool, sizeof(IOP_NOTIFY_ENTRY), IOP_TAG_PNP_ENTRY);
    if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
    *entry = {*(const GUID*)EventCategoryData, CallbackRoutine, Context, DriverObject, 0, 0, FALSE};
    ObReferenceObject(DriverObject);
    std::vector<std::u16string> existing;
    {
        std::lock_guard<std::mutex> guard(IopPnpLock);
        entry->RegisteredAfter = IopLastChange;
        IopNotifyEntries.push_back(entry);
        if (EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) {
            existing = IopEnabledInterfacesLocked(entry->ClassGuid);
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
    auto found = std::find(IopNotifyEntries.begin(), IopNotifyEntries.end(), entry);
    if (found == IopNotifyEntries.end()) return STATUS_INVALID_PARAMETER;
    IopNotifyEntries.erase(found);
    if (IopCallbackEntry == entry) {
        entry->FreeWhenIdle = TRUE;
        return STATUS_SUCCESS;
    }
    IopPnpIdle.wait(guard, [&] { return entry->Active == 0; });
    guard.unlock();
    IopFreeNotifyEntry(entry);
    return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry) {
    return IoUnregisterPlugPlayNotificationEx(NotificationEntry);
}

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
        IopPnpIdle.wait(guard, [] { return !IopPnpWorkerQueued; });
        left.swap(IopNotifyEntries);
        IopLastChange = 0;
    }
    for (IOP_NOTIFY_ENTRY* entry : left) IopFreeNotifyEntry(entry);
    IopResetDeviceInterfaces();
}
