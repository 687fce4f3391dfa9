// The wait services: a caller waits on objects by handle. Dispatcher objects are waited on
// themselves, a file on its event; the handle must grant SYNCHRONIZE. A user-mode wait ends
// early when its thread is terminated.
#include "obp.h"

namespace {

// Stands in for a handle during a wait: the referenced object and what to wait on.
struct OBP_WAIT_TARGET {
    PVOID Object = NULL;
    PVOID Dispatcher = NULL;
    ~OBP_WAIT_TARGET() {
        if (Object) ObDereferenceObject(Object);
    }
};

NTSTATUS ObpReferenceWaitTarget(HANDLE Handle, KPROCESSOR_MODE Mode, OBP_WAIT_TARGET* Target) {
    NTSTATUS status = ObReferenceObjectByHandle(Handle, SYNCHRONIZE, NULL, Mode, &Target->Object, NULL);
    if (!NT_SUCCESS(status)) return status;
    POBJECT_TYPE type = ObGetObjectType(Target->Object);
    if (type == IoFileObjectType) {
        Target->Dispatcher = &((PFILE_OBJECT)Target->Object)->Event;
    } else if (type->TypeInfo.Waitable) {
        Target->Dispatcher = Target->Object;
    } else {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    return STATUS_SUCCESS;
}

// A caller's time-out, read once before the wait.
NTSTATUS ObpCaptureTimeout(KPROCESSOR_MODE Mode, PLARGE_INTEGER Timeout, LARGE_INTEGER* Captured) {
    if (!Timeout) return STATUS_SUCCESS;
    try {
        if (Mode == UserMode) ProbeForRead(Timeout, sizeof(LARGE_INTEGER), sizeof(ULONG));
        *Captured = *Timeout;
    } catch (const NT_RAISED_STATUS& raised) {
        return raised.Status;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    LARGE_INTEGER timeout;
    NTSTATUS status = ObpCaptureTimeout(mode, Timeout, &timeout);
    if (!NT_SUCCESS(status)) return status;
    OBP_WAIT_TARGET target;
    status = ObpReferenceWaitTarget(Handle, mode, &target);
    if (!NT_SUCCESS(status)) return status;
    return KeWaitForSingleObject(target.Dispatcher, UserRequest, mode, Alertable, Timeout ? &timeout : NULL);
}

NTSTATUS NtWaitForMultipleObjects(ULONG Count, PHANDLE Handles, WAIT_TYPE WaitType, BOOLEAN Alertable,
                                  PLARGE_INTEGER Timeout) {
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) return STATUS_INVALID_PARAMETER_1;
    if (WaitType != WaitAll && WaitType != WaitAny) return STATUS_INVALID_PARAMETER_3;
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    LARGE_INTEGER timeout;
    NTSTATUS status = ObpCaptureTimeout(mode, Timeout, &timeout);
    if (!NT_SUCCESS(status)) return status;
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    try {
        if (mode == UserMode) ProbeForRead(Handles, Count * sizeof(HANDLE), sizeof(ULONG));
        RtlCopyMemory(handles, Handles, Count * sizeof(HANDLE));
    } catch (const NT_RAISED_STATUS& raised) {
        return raised.Status;
    }
    OBP_WAIT_TARGET targets[MAXIMUM_WAIT_OBJECTS];
    PVOID objects[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < Count; i++) {
        status = ObpReferenceWaitTarget(handles[i], mode, &targets[i]);
        if (!NT_SUCCESS(status)) return status;
        objects[i] = targets[i].Dispatcher;
    }
    return KeWaitForMultipleObjects(Count, objects, WaitType, UserRequest, mode, Alertable, Timeout ? &timeout : NULL,
                                    NULL);
}
