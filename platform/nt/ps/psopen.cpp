// Opening a process by its id: the handle grants what the process object's security allows
// the caller.
#include "psp.h"

// Turns a process id into a handle: copies the caller's id, looks the process up by it, opens a
// handle with the requested access for the caller's mode, and stores that handle in the caller's
// memory.
NTSTATUS NtOpenProcess(PHANDLE ProcessHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       PCLIENT_ID ClientId) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    CLIENT_ID client;
    try {
        if (mode == UserMode) {
            ProbeForWrite(ProcessHandle, sizeof(HANDLE), sizeof(ULONG));
            ProbeForRead(ClientId, sizeof(CLIENT_ID), sizeof(ULONG));
        }
        // One copy is taken, so the lookup uses a value the caller can no longer change.
        client = *ClientId;
    } catch (const NT_RAISED_STATUS& raised) {
        return raised.Status;
    }
    PEPROCESS process;
    NTSTATUS status = PsLookupProcessByProcessId(client.UniqueProcess, &process);
    if (!NT_SUCCESS(status)) return STATUS_INVALID_PARAMETER;
    HANDLE handle;
    status = ObOpenObjectByPointer(process, 0, NULL, DesiredAccess, PsProcessType, mode, &handle);
    ObDereferenceObject(process);
    if (!NT_SUCCESS(status)) return status;
    try {
        *ProcessHandle = handle;
    } catch (const NT_RAISED_STATUS& raised) {
        // The caller never learns the handle, so it is closed here rather than leaked.
        NtClose(handle);
        return raised.Status;
    }
    return STATUS_SUCCESS;
}
