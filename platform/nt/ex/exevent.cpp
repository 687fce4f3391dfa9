// Event objects: the system services that create, open, set and reset them. Named events
// live where their name puts them (\BaseNamedObjects for the Win32 layer's names); opening
// one by name is checked against its security descriptor. An event lives while a handle or
// a reference to it remains; its name goes with its last handle.
#include "ntos.h"

namespace {

// Hands a new handle to the caller; a caller pointer that cannot take it loses the handle.
NTSTATUS ExpReturnHandle(KPROCESSOR_MODE Mode, HANDLE Handle, PHANDLE Target) {
    NTSTATUS status = ExGuarded([&] {
        if (Mode == UserMode) ProbeForWrite(Target, sizeof(HANDLE), sizeof(ULONG));
        *Target = Handle;
    });
    if (!NT_SUCCESS(status)) NtClose(Handle);  // the previous mode is the caller's
    return status;
}

NTSTATUS ExpReturnState(KPROCESSOR_MODE Mode, LONG State, PLONG Target) {
    if (!Target) return STATUS_SUCCESS;
    return ExGuarded([&] {
        if (Mode == UserMode) ProbeForWrite(Target, sizeof(LONG), sizeof(LONG));
        *Target = State;
    });
}

// Sets or resets the event behind the handle and reports its state before.
NTSTATUS ExpChangeEvent(HANDLE EventHandle, PLONG PreviousState, LONG (*Change)(PRKEVENT)) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    PKEVENT event;
    NTSTATUS status =
        ObReferenceObjectByHandle(EventHandle, EVENT_MODIFY_STATE, ExEventObjectType, mode, (PVOID*)&event, NULL);
    if (!NT_SUCCESS(status)) return status;
    LONG previous = Change(event);
    ObDereferenceObject(event);
    return ExpReturnState(mode, previous, PreviousState);
}

LONG ExpSetEvent(PRKEVENT Event) { return KeSetEvent(Event, EVENT_INCREMENT, FALSE); }

}  // namespace

NTSTATUS NtCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       EVENT_TYPE EventType, BOOLEAN InitialState) {
    if (EventType != NotificationEvent && EventType != SynchronizationEvent) return STATUS_INVALID_PARAMETER;
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    PKEVENT event;
    NTSTATUS status = ObCreateObject(mode, ExEventObjectType, ObjectAttributes, sizeof(KEVENT), (PVOID*)&event);
    if (!NT_SUCCESS(status)) return status;
    KeInitializeEvent(event, EventType, InitialState);
    HANDLE handle;
    status = ObInsertObject(event, NULL, DesiredAccess, 0, NULL, &handle);
    if (!NT_SUCCESS(status)) return status;
    NTSTATUS returned = ExpReturnHandle(mode, handle, EventHandle);
    return NT_SUCCESS(returned) ? status : returned;
}

NTSTATUS ZwCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       EVENT_TYPE EventType, BOOLEAN InitialState) {
    KI_KERNEL_MODE_CALL kernel;
    return NtCreateEvent(EventHandle, DesiredAccess, ObjectAttributes, EventType, InitialState);
}

NTSTATUS NtOpenEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    HANDLE handle;
    NTSTATUS status = ObOpenObjectByName(ObjectAttributes, ExEventObjectType, mode, NULL, DesiredAccess, NULL, &handle);
    if (!NT_SUCCESS(status)) return status;
    return ExpReturnHandle(mode, handle, EventHandle);
}

NTSTATUS NtSetEvent(HANDLE EventHandle, PLONG PreviousState) {
    return ExpChangeEvent(EventHandle, PreviousState, ExpSetEvent);
}

NTSTATUS NtResetEvent(HANDLE EventHandle, PLONG PreviousState) {
    return ExpChangeEvent(EventHandle, PreviousState, KeResetEvent);
}
