// The notification of a storage's end: one registration a storage, each with a thread that
// waits for the storage's state event or the registration's stop event. The table is guarded
// by one critical section, under which the callback runs. A thread is handed its registration's
// stop event and serial number when it is created, so it never mistakes a later registration
// in the same slot for its own.
#include <mutex>

#include "storlibup.h"

namespace {

constexpr ULONG StorLibpSlots = 255;  // device numbers 0 to 254 of bus 0

struct STORLIBP_SLOT {
    STORLIB_NOTIFICATION_CALLBACK Callback;  // NULL: free
    PVOID Context;
    HANDLE StopEvent;
    ULONGLONG Serial;
};

struct STORLIBP_GLOBAL {
    std::once_flag Initialized;
    CRITICAL_SECTION Lock;
    STORLIBP_SLOT Slots[StorLibpSlots];
    ULONGLONG NextSerial = 1;
};
STORLIBP_GLOBAL StorLibGlobal;

// What a thread is given at its start; it frees it.
struct STORLIBP_WAIT {
    StorageId Id;
    ULONGLONG Serial;
    HANDLE StateEvent;
    HANDLE StopEvent;  // the thread's own handle of the slot's event
};

VOID StorLibpInitialize() {
    std::call_once(StorLibGlobal.Initialized, [] { InitializeCriticalSection(&StorLibGlobal.Lock); });
}

VOID StorLibpFreeSlot(STORLIBP_SLOT* Slot) {
    *Slot = {};
}

DWORD WINAPI StorLibStorageNotificationThread(LPVOID Parameter) {
    STORLIBP_WAIT* wait = (STORLIBP_WAIT*)Parameter;
    HANDLE handles[2] = {wait->StateEvent, wait->StopEvent};
    DWORD signalled = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    EnterCriticalSection(&StorLibGlobal.Lock);
    STORLIBP_SLOT* slot = &StorLibGlobal.Slots[wait->Id];
    if (slot->Callback && slot->Serial == wait->Serial) {
        if (signalled == WAIT_OBJECT_0) slot->Callback(wait->Id, slot->Context);
        CloseHandle(slot->StopEvent);
        StorLibpFreeSlot(slot);
    }
    LeaveCriticalSection(&StorLibGlobal.Lock);
    CloseHandle(wait->StopEvent);
    CloseHandle(wait->StateEvent);
    HeapFree(GetProcessHeap(), 0, wait);
    return 0;
}

// Fills the slot and starts its thread; on failure closes what it opened, the slot left free.
BOOL StorLibpStartRegistration(StorageId Id, STORLIB_NOTIFICATION_CALLBACK Callback, PVOID Context,
                               STORLIBP_SLOT* Slot) {
    STORLIBP_WAIT* wait = (STORLIBP_WAIT*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(STORLIBP_WAIT));
    if (!wait) return STORLIBP_FAIL_LOGGED(ERROR_NOT_ENOUGH_MEMORY);
    wait->Id = Id;
    wait->Serial = StorLibGlobal.NextSerial++;
    wait->StateEvent = StorLibGetStorageEvent(Id);
    HANDLE stop = wait->StateEvent ? CreateEventW(NULL, TRUE, FALSE, NULL) : NULL;
    BOOL started = stop && DuplicateHandle(GetCurrentProcess(), stop, GetCurrentProcess(), &wait->StopEvent, 0,
                                           FALSE, DUPLICATE_SAME_ACCESS);
    HANDLE thread = NULL;
    if (started) {
        *Slot = {Callback, Context, stop, wait->Serial};
        thread = CreateThread(NULL, 0, StorLibStorageNotificationThread, wait, 0, NULL);
        started = thread != NULL;
    }
    if (started) {
        CloseHandle(thread);
        return TRUE;
    }
    STORLIBP_LOG_ERROR();
    DS_KEEP_ERROR keep;
    StorLibpFreeSlot(Slot);
    if (wait->StopEvent) CloseHandle(wait->StopEvent);
    if (stop) CloseHandle(stop);
    if (wait->StateEvent) CloseHandle(wait->StateEvent);
    HeapFree(GetProcessHeap(), 0, wait);
    return FALSE;
}

}  // namespace

BOOL StorLibRegisterStorageNotification(StorageId Id, STORLIB_NOTIFICATION_CALLBACK Callback, PVOID Context) {
    if (!Callback) return STORLIBP_FAIL_LOGGED(ERROR_INVALID_PARAMETER);
    // Only ids the driver hands out have a slot.
    if (Id >= StorLibpSlots) return STORLIBP_FAIL_LOGGED(ERROR_INVALID_PARAMETER);
    StorLibpInitialize();
    EnterCriticalSection(&StorLibGlobal.Lock);
    STORLIBP_SLOT* slot = &StorLibGlobal.Slots[Id];
    BOOL done = slot->Callback ? STORLIBP_FAIL_LOGGED(ERROR_ALREADY_EXISTS)
                               : StorLibpStartRegistration(Id, Callback, Context, slot);
    DS_KEEP_ERROR keep;
    LeaveCriticalSection(&StorLibGlobal.Lock);
    return done;
}

VOID StorLibUnregisterStorageNotification(StorageId Id) {
    if (Id >= StorLibpSlots) return;
    StorLibpInitialize();
    EnterCriticalSection(&StorLibGlobal.Lock);
    STORLIBP_SLOT* slot = &StorLibGlobal.Slots[Id];
    HANDLE stop = slot->Callback ? slot->StopEvent : NULL;
    if (stop) StorLibpFreeSlot(slot);
    LeaveCriticalSection(&StorLibGlobal.Lock);
    if (!stop) return;
    SetEvent(stop);
    CloseHandle(stop);
}
