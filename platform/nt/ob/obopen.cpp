// Opening objects by name and by pointer. A user-mode open of a named object is checked
// against its security descriptor (none: everyone is allowed); objects that a parse
// procedure returns were checked by it (OBJ_FORCE_ACCESS_CHECK makes it check a kernel-mode
// open as a user-mode one).
#include "obp.h"

namespace {

NTSTATUS ObpStartObject(POBJECT_ATTRIBUTES ObjectAttributes, KPROCESSOR_MODE AccessMode, PVOID* Start) {
    *Start = NULL;
    if (!ObjectAttributes->RootDirectory) return STATUS_SUCCESS;
    return ObReferenceObjectByHandle(ObjectAttributes->RootDirectory, 0, NULL, AccessMode, Start, NULL);
}

// What a handle to an object a parse procedure returned grants: what the parse left in the
// access state (granted, and still asked for), or without one the access asked for; a
// MAXIMUM_ALLOWED that no check resolved stands for every valid right.
ACCESS_MASK ObpParsedAccess(POBJECT_TYPE Type, PACCESS_STATE AccessState, ACCESS_MASK DesiredAccess) {
    ACCESS_MASK granted = ObpMapGeneric(Type, DesiredAccess);
    if (AccessState) granted = AccessState->PreviouslyGrantedAccess | AccessState->RemainingDesiredAccess;
    if (!(granted & MAXIMUM_ALLOWED)) return granted;
    if (AccessState && AccessState->PreviouslyGrantedAccess) return AccessState->PreviouslyGrantedAccess;
    return Type->TypeInfo.ValidAccessMask;
}

// Looks the name up and decides the access a handle to the result gets.
NTSTATUS ObpOpenByName(POBJECT_ATTRIBUTES ObjectAttributes, POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                       PACCESS_STATE AccessState, ACCESS_MASK DesiredAccess, PVOID ParseContext, PVOID* Object,
                       PACCESS_MASK Granted) {
    if (!ObjectAttributes) return STATUS_INVALID_PARAMETER;
    PVOID start;
    NTSTATUS status = ObpStartObject(ObjectAttributes, AccessMode, &start);
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN parsed;
    PVOID object;
    status = ObpLookupObjectNameEx(start, ObjectAttributes->ObjectName, ObjectAttributes->Attributes, ObjectType,
                                   AccessMode, AccessState, ParseContext, &object, &parsed);
    if (start) ObDereferenceObject(start);
    if (!NT_SUCCESS(status)) return status;
    POBJECT_TYPE type = ObGetObjectType(object);
    if (parsed) {
        *Granted = ObpParsedAccess(type, AccessState, DesiredAccess);
    } else {
        NTSTATUS access = ObpCheckAccess(object, ObpMapGeneric(type, DesiredAccess),
                                         ObpAccessCheckMode(ObjectAttributes->Attributes, AccessMode), Granted);
        if (!NT_SUCCESS(access)) {
            ObDereferenceObject(object);
            return access;
        }
    }
    *Object = object;
    return status;
}

ULONG ObpHandleAttributes(ULONG Attributes, KPROCESSOR_MODE AccessMode) {
    return Attributes & (AccessMode == KernelMode ? OBJ_KERNEL_HANDLE | OBJ_INHERIT : OBJ_INHERIT);
}

}  // namespace

NTSTATUS ObOpenObjectByName(POBJECT_ATTRIBUTES ObjectAttributes, POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                            PACCESS_STATE AccessState, ACCESS_MASK DesiredAccess, PVOID ParseContext, PHANDLE Handle) {
    OB_CAPTURED_ATTRIBUTES captured;
    NTSTATUS status = ObpCaptureObjectAttributes(AccessMode, ObjectAttributes, &captured);
    if (!NT_SUCCESS(status)) return status;
    PVOID object;
    ACCESS_MASK granted;
    // The descriptor given for an object a parse procedure makes (a file, a mailslot) reaches
    // it in the access state, for the open's time.
    if (AccessState && captured.SecurityDescriptor) AccessState->SecurityDescriptor = captured.SecurityDescriptor;
    status = ObpOpenByName(captured.Attributes, ObjectType, AccessMode, AccessState, DesiredAccess, ParseContext,
                           &object, &granted);
    if (AccessState && captured.SecurityDescriptor) AccessState->SecurityDescriptor = NULL;
    if (!NT_SUCCESS(status)) return status;
    NTSTATUS opened = ObpCreateHandle(NULL, object, granted,
                                      ObpHandleAttributes(captured.Attributes->Attributes, AccessMode), Handle);
    ObDereferenceObject(object);
    return NT_SUCCESS(opened) ? status : opened;
}

NTSTATUS ObReferenceObjectByName(PUNICODE_STRING ObjectName, ULONG Attributes, PACCESS_STATE AccessState,
                                 ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                 PVOID ParseContext, PVOID* Object) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, ObjectName, Attributes, NULL, NULL);
    ACCESS_MASK granted;
    NTSTATUS status = ObpOpenByName(&attributes, ObjectType, AccessMode, AccessState, DesiredAccess, ParseContext,
                                    Object, &granted);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

NTSTATUS ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PACCESS_STATE PassedAccessState,
                               ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                               PHANDLE Handle) {
    POBJECT_TYPE type = ObGetObjectType(Object);
    if (ObjectType && type != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
    ACCESS_MASK granted;
    NTSTATUS status = ObpCheckAccess(Object, ObpMapGeneric(type, DesiredAccess), AccessMode, &granted);
    if (!NT_SUCCESS(status)) return status;
    return ObpCreateHandle(NULL, Object, granted, ObpHandleAttributes(HandleAttributes, AccessMode), Handle);
}
