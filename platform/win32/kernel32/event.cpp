// Events, named or not. Creating an event whose name exists opens it and says so with
// ERROR_ALREADY_EXISTS.
#include "basep.h"

// Wraps the native event services, turning a failed status into the last error plus NULL or FALSE.
// Creation passes OBJ_OPENIF for a named event, so a name already in use yields a handle to the
// existing event under a success status of its own. Opening needs a name, and the handle from
// either call is what the set and reset calls take.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    BASE_OBJECT_ATTRIBUTES object;
    POBJECT_ATTRIBUTES attributes =
        BaseFormatObjectAttributes(&object, lpName, lpName ? OBJ_OPENIF : 0, lpEventAttributes);
    HANDLE handle;
    NTSTATUS status = NtCreateEvent(&handle, EVENT_ALL_ACCESS, attributes,
                                    bManualReset ? NotificationEvent : SynchronizationEvent, (BOOLEAN)!!bInitialState);
    if (!NT_SUCCESS(status)) {
        BaseSetLastNtError(status);
        return NULL;
    }
    // Set on success too, so that a caller testing for ERROR_ALREADY_EXISTS does not read an older
    // error.
    SetLastError(status == STATUS_OBJECT_NAME_EXISTS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    BASE_OBJECT_ATTRIBUTES object;
    // Inheritance is a property of the new handle, not of the event.
    POBJECT_ATTRIBUTES attributes = BaseFormatObjectAttributes(&object, lpName, bInheritHandle ? OBJ_INHERIT : 0, NULL);
    HANDLE handle;
    NTSTATUS status = NtOpenEvent(&handle, dwDesiredAccess, attributes);
    if (!NT_SUCCESS(status)) {
        BaseSetLastNtError(status);
        return NULL;
    }
    return handle;
}

BOOL SetEvent(HANDLE hEvent) {
    NTSTATUS status = NtSetEvent(hEvent, NULL);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}

BOOL ResetEvent(HANDLE hEvent) {
    NTSTATUS status = NtResetEvent(hEvent, NULL);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}
