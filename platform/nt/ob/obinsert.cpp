// Insertion: the object takes its name in the namespace (the directory named by everything
// before the last component, links followed) and, when asked, gets a handle that takes over
// the creation reference.
#include "obp.h"

namespace {

// The directory (referenced) and the last component of the name given at creation.
NTSTATUS ObpResolveParent(OBJECT_HEADER* Header, PVOID* Directory, std::u16string* Component) {
    const std::u16string& name = Header->CreationName;
    // For "\Device\Foo" split is 7, so the component is "Foo" and the parent is the first 7
    // characters, "\Device".
    size_t split = name.find_last_of(u'\\');
    *Component = split == std::u16string::npos ? name : name.substr(split + 1);
    // A name that ends in a backslash has no last component. The test comes before any reference
    // is taken, and it also guarantees that name[0] exists below.
    if (Component->empty()) return STATUS_OBJECT_NAME_INVALID;
    PVOID start = NULL;
    if (Header->RootDirectory) {
        NTSTATUS status = ObReferenceObjectByHandle(Header->RootDirectory, 0, NULL, KernelMode, &start, NULL);
        if (!NT_SUCCESS(status)) return status;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Both sides equal means a root directory with an absolute name, or a relative name with no
    // root directory; neither can be resolved.
    if ((start != NULL) == (name[0] == u'\\')) {
        status = STATUS_OBJECT_PATH_SYNTAX_BAD;
    } else if (split == std::u16string::npos) {
        // The result gets its own reference, because the one on start is dropped below whatever
        // the outcome.
        ObReferenceObject(*Directory = start);
    } else if (split == 0) {
        ObReferenceObject(*Directory = ObpRootDirectory);
    } else {
        // The parent string points into CreationName without a copy and is bounded by its length
        // alone: 14 bytes for "\Device".
        UNICODE_STRING parent = {(USHORT)(split * sizeof(WCHAR)), (USHORT)(split * sizeof(WCHAR)), (PWSTR)name.data()};
        BOOLEAN parsed;
        status = ObpLookupObjectNameEx(start, &parent, 0, ObDirectoryObjectType, KernelMode, NULL, NULL, Directory,
                                       &parsed);
        // Here the missing name is a directory on the way, not the object being inserted, so the
        // caller is told the path is wrong.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) status = STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (start) ObDereferenceObject(start);
    // The root handle was referenced without a type, so a relative name could otherwise be
    // inserted into something that is no directory.
    if (NT_SUCCESS(status) && ObGetObjectType(*Directory) != ObDirectoryObjectType) {
        ObDereferenceObject(*Directory);
        status = STATUS_OBJECT_TYPE_MISMATCH;
    }
    return status;
}

// Names the object, or finds the object already holding the name (OBJ_OPENIF): *Existing
// is then that object, referenced.
NTSTATUS ObpInsertName(PVOID Object, PVOID* Existing) {
    OBJECT_HEADER* header = ObpHeader(Object);
    PVOID directory;
    std::u16string component;
    NTSTATUS status = ObpResolveParent(header, &directory, &component);
    if (!NT_SUCCESS(status)) return status;
    {
        // The exclusive lock covers both the search and the insertion, so two creators of one name
        // cannot both find it free.
        std::unique_lock<std::shared_mutex> guard(ObpNamespaceLock);
        PVOID existing = ObpFindEntry((OBJECT_DIRECTORY*)directory, component.data(), component.size());
        if (existing && (header->Attributes & OBJ_OPENIF)) {
            ObReferenceObject(existing);
            *Existing = existing;
            // On a type mismatch *Existing is still set and referenced; ObInsertObject drops it.
            // STATUS_OBJECT_NAME_EXISTS counts as success.
            status = ObGetObjectType(existing) == header->Type ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_TYPE_MISMATCH;
        } else {
            status = ObpInsertEntry(directory, Object, component);
        }
    }
    // Done after the guard's scope ends, since a last dereference may run a delete procedure that
    // takes the namespace lock.
    ObDereferenceObject(directory);
    return status;
}

}  // namespace

// Consumes the creation reference on every failure, so the caller must not touch Object
// afterwards. With OBJ_OPENIF the result may be an older object of the same name, and the new one
// is dropped.
NTSTATUS ObInsertObject(PVOID Object, PACCESS_STATE AccessState, ACCESS_MASK DesiredAccess, ULONG ObjectPointerBias,
                        PVOID* NewObject, PHANDLE Handle) {
    NTSTATUS status = PlatFaultCheck("ObInsertObject");
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(Object);
        return status;
    }
    OBJECT_HEADER* header = ObpHeader(Object);
    ULONG attributes = header->Attributes;
    PVOID target = Object;
    if (!header->CreationName.empty()) {
        PVOID existing = NULL;
        status = ObpInsertName(Object, &existing);
        // Cleared before the dereference below, which may free the object together with its
        // header.
        ObpHeader(Object)->CreationName.clear();
        ObpHeader(Object)->RootDirectory = NULL;
        if (existing || !NT_SUCCESS(status)) ObDereferenceObject(Object);
        if (!NT_SUCCESS(status)) {
            if (existing) ObDereferenceObject(existing);
            return status;
        }
        if (existing) target = existing;
    }
    // Kept apart because status is reused for the handle; an open-if must still return
    // STATUS_OBJECT_NAME_EXISTS at the end.
    NTSTATUS inserted = status;
    if (Handle) {
        POBJECT_TYPE type = ObGetObjectType(target);
        ACCESS_MASK granted = ObpMapGeneric(type, DesiredAccess);
        if (granted & MAXIMUM_ALLOWED) granted = type->TypeInfo.ValidAccessMask;
        // An open-if that found someone else's object opens it as any open would.
        status = STATUS_SUCCESS;
        if (target != Object) {
            status = ObpCheckAccess(target, ObpMapGeneric(type, DesiredAccess), KeGetPreviousMode(), &granted);
        }
        if (NT_SUCCESS(status)) status = ObpCreateHandle(NULL, target, granted, attributes, Handle);
        if (!NT_SUCCESS(status)) {
            // Only a name this call inserted is taken back; an object found by open-if keeps its
            // own.
            if (target == Object) ObpDeleteNameEntry(target);
            ObDereferenceObject(target);
            return status;
        }
    }
    // The extra references come before the creation reference is given up. With a bias of 1 and a
    // handle, the caller ends up with one pointer reference besides the handle; without a handle
    // it keeps the creation reference as well.
    for (ULONG i = 0; i < ObjectPointerBias; i++) ObReferenceObject(target);
    if (NewObject) *NewObject = target;
    if (Handle) ObDereferenceObject(target);  // the handle holds it now
    return inserted;
}
