// Objects: a header in front of a zeroed body, from pool tagged with the type's name.
// Reference counts are atomic; the last dereference runs the type's delete procedure.
#include "obp.h"
#include "../se/sep.h"

namespace {

// Carries an object from creation to its free. ObCreateObject copies the caller's attributes,
// takes a security descriptor, and has ObpCreateObject build the header and return a body holding
// one reference. The reference routines then work on the count in the header, which they find from
// the body pointer, and the dereference that reaches zero runs the delete procedure and then
// ObpFreeObject. The header's magic is set at creation and zeroed at the free, so the routines
// that check it can stop on a pointer that is not an object.
VOID ObpCheckHeader(OBJECT_HEADER* Header, PCSTR Routine) {
    if (Header->Magic != OBP_HEADER_MAGIC) PlatVerifierFail("%s on %p, which is not an object", Routine, (void*)(Header + 1));
}

VOID ObpFreeObject(OBJECT_HEADER* Header) {
    // The type pointer is read before the header's destructor runs, because the last call still
    // needs its pool tag.
    POBJECT_TYPE type = Header->Type;
    if (Header->SecurityDescriptor) ExFreePoolWithTag(Header->SecurityDescriptor, SEP_DESCRIPTOR_TAG);
    Header->Magic = 0;
    Header->~OBJECT_HEADER();
    ExFreePoolWithTag(Header, type->PoolTag);
}

// The object's own copy of the descriptor: the one captured from a UserMode caller, or a copy
// of a KernelMode caller's.
NTSTATUS ObpTakeSecurityDescriptor(OB_CAPTURED_ATTRIBUTES* Captured, PSECURITY_DESCRIPTOR* Descriptor) {
    *Descriptor = NULL;
    if (Captured->SecurityDescriptor) {
        *Descriptor = Captured->SecurityDescriptor;
        // The destructor of the captured attributes frees whatever pointer is left there, so
        // clearing it hands over ownership and avoids a second free.
        Captured->SecurityDescriptor = NULL;
        return STATUS_SUCCESS;
    }
    // In the KernelMode case Attributes still points at the caller's own structure, so its
    // descriptor has to be copied before the object may own it.
    POBJECT_ATTRIBUTES attributes = Captured->Attributes;
    if (!attributes || !attributes->SecurityDescriptor) return STATUS_SUCCESS;
    return SepCaptureSecurityDescriptor(KernelMode, attributes->SecurityDescriptor, Descriptor);
}

}  // namespace

NTSTATUS ObpCreateObject(POBJECT_TYPE Type, ULONG BodySize, PVOID* Object) {
    SIZE_T size = sizeof(OBJECT_HEADER) + BodySize;
    PVOID block = ExpAllocatePool(NonPagedPool, size, Type->PoolTag);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    // Header and body both start as zeros. A caller whose body has a C++ type must construct it in
    // place before using it.
    RtlZeroMemory(block, size);
    OBJECT_HEADER* header = new (block) OBJECT_HEADER();
    header->Magic = OBP_HEADER_MAGIC;
    header->PointerCount = 1;
    header->Type = Type;
    *Object = ObpBody(header);
    return STATUS_SUCCESS;
}

NTSTATUS ObCreateObject(KPROCESSOR_MODE ProbeMode, POBJECT_TYPE ObjectType, POBJECT_ATTRIBUTES ObjectAttributes,
                        ULONG ObjectBodySize, PVOID* Object) {
    PLAT_FAULT_POINT();
    OB_CAPTURED_ATTRIBUTES captured;
    NTSTATUS status = ObpCaptureObjectAttributes(ProbeMode, ObjectAttributes, &captured);
    if (!NT_SUCCESS(status)) return status;
    ObjectAttributes = captured.Attributes;
    PSECURITY_DESCRIPTOR descriptor;
    status = ObpTakeSecurityDescriptor(&captured, &descriptor);
    if (!NT_SUCCESS(status)) return status;
    PVOID body;
    status = ObpCreateObject(ObjectType, ObjectBodySize, &body);
    if (!NT_SUCCESS(status)) {
        // No header owns the descriptor yet, so this path frees it by hand; once it is stored in
        // the header, ObpFreeObject does that.
        if (descriptor) ExFreePoolWithTag(descriptor, SEP_DESCRIPTOR_TAG);
        return status;
    }
    OBJECT_HEADER* header = ObpHeader(body);
    header->SecurityDescriptor = descriptor;
    if (ObjectAttributes) {
        header->Attributes = ObjectAttributes->Attributes;
        header->RootDirectory = ObjectAttributes->RootDirectory;
        PUNICODE_STRING name = ObjectAttributes->ObjectName;
        // The name is only kept in CreationName here. Name and Directory stay empty until
        // ObpInsertEntry links the object.
        if (name && name->Length) header->CreationName.assign(name->Buffer, name->Length / sizeof(WCHAR));
    }
    if (ProbeMode == UserMode) header->Attributes &= ~(ULONG)OBJ_KERNEL_HANDLE;
    if (header->Attributes & OBJ_PERMANENT) header->Flags |= OBP_FLAG_PERMANENT;
    *Object = body;
    return STATUS_SUCCESS;
}

POBJECT_TYPE ObGetObjectType(PVOID Object) { return ObpHeader(Object)->Type; }

LONG_PTR ObfReferenceObject(PVOID Object) {
    OBJECT_HEADER* header = ObpHeader(Object);
    ObpCheckHeader(header, "ObReferenceObject");
    LONG_PTR count = ++header->PointerCount;
    // A live object has at least one reference, so the new count should be 2 or more; a result of
    // 1 means the count was 0 and the delete had already begun.
    if (count <= 1) PlatVerifierFail("ObReferenceObject on %p after its last reference went away", Object);
    return count;
}

// Raises the count only from a value above zero, for callers that may meet an object whose last
// reference is going. A failed exchange reloads count, so a race from 1 to 0 ends the loop with
// FALSE. The header's memory must still be valid.
BOOLEAN ObReferenceObjectSafe(PVOID Object) {
    OBJECT_HEADER* header = ObpHeader(Object);
    LONG_PTR count = header->PointerCount.load();
    while (count > 0) {
        if (header->PointerCount.compare_exchange_weak(count, count + 1)) return TRUE;
    }
    return FALSE;
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
    OBJECT_HEADER* header = ObpHeader(Object);
    ObpCheckHeader(header, "ObDereferenceObject");
    LONG_PTR count = --header->PointerCount;
    if (count < 0) PlatVerifierFail("ObDereferenceObject on %p below zero references", Object);
    if (count > 0) return count;
    // Only the call that brings the count to exactly zero gets here. The delete procedure runs
    // while header and body are intact, and the free follows.
    OB_DELETE_METHOD deleteProcedure = header->Type->TypeInfo.DeleteProcedure;
    if (deleteProcedure) deleteProcedure(Object);
    ObpFreeObject(header);
    return 0;
}

NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                    KPROCESSOR_MODE AccessMode) {
    // The type is compared before the count is raised, so a mismatch leaves nothing to undo. A
    // NULL ObjectType accepts any type.
    if (ObjectType && ObGetObjectType(Object) != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
    ObReferenceObject(Object);
    return STATUS_SUCCESS;
}

ULONG ObGetObjectHandleCount(PVOID Object) { return (ULONG)ObpHeader(Object)->HandleCount.load(); }
LONG_PTR ObGetObjectPointerCount(PVOID Object) { return ObpHeader(Object)->PointerCount.load(); }
