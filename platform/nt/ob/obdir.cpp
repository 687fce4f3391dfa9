// Directories of the namespace: named objects in insertion order, names compared without
// regard to case. A name entry holds a reference on its object, and a named object one on
// its directory.
#include "obp.h"

// Keeps the tree of names under one lock. ObpInsertEntry ties an object and its directory to each
// other and takes a reference on both; ObpUnlinkName undoes the tie, and the references are
// dropped only after the lock is released, since a last dereference runs delete code. ObpFindEntry
// relies on its caller to hold the lock, shared to read and exclusive to change. Closing handles
// reaches the tree through ObpDeleteNameCheck, while ObpDeleteNamespace takes everything down at
// shutdown.
POBJECT_TYPE ObDirectoryObjectType;
std::shared_mutex ObpNamespaceLock;
PVOID ObpRootDirectory;

namespace {

// Length counts characters, not bytes, and Other need not end in a zero, so a component can be
// compared inside a longer path. "Foo" matches "FOO", while "Foo" and "Foo1" already differ in
// size.
BOOLEAN ObpNameEquals(const std::u16string& Name, const char16_t* Other, size_t Length) {
    if (Name.size() != Length) return FALSE;
    for (size_t i = 0; i < Length; i++) {
        if (RtlUpcaseUnicodeChar(Name[i]) != RtlUpcaseUnicodeChar(Other[i])) return FALSE;
    }
    return TRUE;
}

// Takes the name away under the namespace lock; the caller drops the references after.
BOOLEAN ObpUnlinkName(PVOID Object, PVOID* Directory) {
    OBJECT_HEADER* header = ObpHeader(Object);
    // An object without a directory has no entry, so a second removal reports FALSE and the
    // references are dropped only once.
    if (!header->Directory) return FALSE;
    OBJECT_DIRECTORY* directory = (OBJECT_DIRECTORY*)header->Directory;
    std::erase(directory->Entries, Object);
    *Directory = header->Directory;
    header->Directory = NULL;
    header->Name.clear();
    return TRUE;
}

// Gives back the two references ObpInsertEntry took. Call it without ObpNamespaceLock: either
// dereference may be the last and run a delete procedure, and the lock is not recursive.
VOID ObpDropName(PVOID Object, PVOID Directory) {
    ObDereferenceObject(Object);
    ObDereferenceObject(Directory);
}

}  // namespace

PVOID ObpFindEntry(OBJECT_DIRECTORY* Directory, const char16_t* Name, size_t Length) {
    for (PVOID entry : Directory->Entries) {
        if (ObpNameEquals(ObpHeader(entry)->Name, Name, Length)) return entry;
    }
    return NULL;
}

// The caller must hold ObpNamespaceLock exclusively, so that no equal name can appear between the
// search and the push_back. A collision returns before any reference is taken.
NTSTATUS ObpInsertEntry(PVOID Directory, PVOID Object, const std::u16string& Name) {
    OBJECT_DIRECTORY* directory = (OBJECT_DIRECTORY*)Directory;
    if (ObpFindEntry(directory, Name.data(), Name.size())) return STATUS_OBJECT_NAME_COLLISION;
    OBJECT_HEADER* header = ObpHeader(Object);
    ObReferenceObject(Object);
    ObReferenceObject(Directory);
    header->Directory = Directory;
    header->Name = Name;
    directory->Entries.push_back(Object);
    return STATUS_SUCCESS;
}

VOID ObpDeleteNameEntry(PVOID Object) {
    PVOID directory;
    BOOLEAN unlinked;
    {
        std::unique_lock<std::shared_mutex> guard(ObpNamespaceLock);
        unlinked = ObpUnlinkName(Object, &directory);
    }
    if (unlinked) ObpDropName(Object, directory);
}

VOID ObpDeleteNameCheck(PVOID Object) {
    OBJECT_HEADER* header = ObpHeader(Object);
    PVOID directory;
    BOOLEAN unlinked = FALSE;
    {
        std::unique_lock<std::shared_mutex> guard(ObpNamespaceLock);
        // The count is read again here because another handle may have been made since the caller
        // saw zero; the name then stays.
        if (header->HandleCount == 0 && !(header->Flags & OBP_FLAG_PERMANENT)) unlinked = ObpUnlinkName(Object, &directory);
    }
    if (unlinked) ObpDropName(Object, directory);
}

VOID ObMakeTemporaryObject(PVOID Object) {
    {
        std::unique_lock<std::shared_mutex> guard(ObpNamespaceLock);
        ObpHeader(Object)->Flags &= ~OBP_FLAG_PERMANENT;
    }
    // The check takes the lock itself, so the scope above has to end first. With handles still
    // open, the name stays until the last of them closes.
    ObpDeleteNameCheck(Object);
}

PCWSTR ObGetObjectNameBuffer(PVOID Object, PUSHORT LengthInBytes) {
    OBJECT_HEADER* header = ObpHeader(Object);
    *LengthInBytes = (USHORT)(header->Name.size() * sizeof(WCHAR));
    // This is the header's own string, not a copy, so it is valid only while the object lives and
    // keeps its name. An unnamed object gives length 0 and an empty string.
    return header->Name.c_str();
}

NTSTATUS ObpCreateDirectory(PVOID Parent, PCWSTR Name, PVOID* Directory) {
    PVOID body;
    NTSTATUS status = ObpCreateObject(ObDirectoryObjectType, sizeof(OBJECT_DIRECTORY), &body);
    if (!NT_SUCCESS(status)) return status;
    // The body is only zeroed bytes so far, so the list inside must be constructed before anything
    // touches Entries or destroys it.
    new (body) OBJECT_DIRECTORY();
    ObpHeader(body)->Flags |= OBP_FLAG_PERMANENT;
    if (Parent) {
        std::unique_lock<std::shared_mutex> guard(ObpNamespaceLock);
        status = ObpInsertEntry(Parent, body, Name);
    }
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(body);
        return status;
    }
    *Directory = body;
    // With a parent the count is now two, one reference for the name entry and one for the caller.
    // Without a parent the directory is unnamed and only the caller's reference exists.
    return STATUS_SUCCESS;
}

// Destroys just the C++ body; the header and the memory are left to ObpFreeObject.
VOID ObpDeleteDirectory(PVOID Object) { ((OBJECT_DIRECTORY*)Object)->~OBJECT_DIRECTORY(); }

// Shutdown: every name goes, depth first, permanent or not.
VOID ObpDeleteNamespace() {
    std::vector<PVOID> pending = {ObpRootDirectory};
    while (!pending.empty()) {
        PVOID directory = pending.back();
        pending.pop_back();
        std::vector<PVOID> entries;
        {
            std::shared_lock<std::shared_mutex> guard(ObpNamespaceLock);
            entries = ((OBJECT_DIRECTORY*)directory)->Entries;
            // The copied pointers need references of their own, since removing a name below may
            // drop the last other one.
            for (PVOID entry : entries) ObReferenceObject(entry);
        }
        for (PVOID entry : entries) {
            // A subdirectory keeps its reference while it waits in pending and gives it up once
            // its own entries are gone.
            if (ObGetObjectType(entry) == ObDirectoryObjectType) pending.push_back(entry);
            ObpDeleteNameEntry(entry);
        }
        for (PVOID entry : entries) {
            if (ObGetObjectType(entry) != ObDirectoryObjectType) ObDereferenceObject(entry);
        }
        if (directory != ObpRootDirectory) ObDereferenceObject(directory);
    }
    // The loop took no extra reference on the root, so the one ObpRootDirectory stands for is
    // dropped here.
    ObDereferenceObject(ObpRootDirectory);
    ObpRootDirectory = NULL;
}

NTSTATUS ObpEnumerateDirectory(PCUNICODE_STRING DirectoryName, std::function<void(const OBP_DIRECTORY_ENTRY&)> Visit) {
    PVOID directory;
    NTSTATUS status = ObpLookupObjectName((PUNICODE_STRING)DirectoryName, 0, ObDirectoryObjectType, KernelMode, NULL,
                                          NULL, &directory);
    if (!NT_SUCCESS(status)) return status;
    // The names are copied under the shared lock and visited after its release, so Visit may take
    // the lock itself.
    std::vector<OBP_DIRECTORY_ENTRY> entries;
    {
        std::shared_lock<std::shared_mutex> guard(ObpNamespaceLock);
        for (PVOID entry : ((OBJECT_DIRECTORY*)directory)->Entries) {
            OBP_DIRECTORY_ENTRY visit;
            visit.Name = ObpHeader(entry)->Name;
            visit.TypeName = ObGetObjectType(entry)->Name;
            if (ObGetObjectType(entry) == ObSymbolicLinkObjectType) visit.LinkTarget = ((OBJECT_SYMBOLIC_LINK*)entry)->LinkTarget;
            entries.push_back(std::move(visit));
        }
    }
    ObDereferenceObject(directory);
    for (const OBP_DIRECTORY_ENTRY& entry : entries) Visit(entry);
    return STATUS_SUCCESS;
}
