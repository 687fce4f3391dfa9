// Object manager internals: the header in front of every object body, object types,
// directories and symbolic links, handle tables.
//
// Lock order: the namespace lock (directories' entries, objects' names) comes before a handle
// table's lock; neither is held while a parse, close or delete procedure runs or while an
// object is dereferenced, since the last dereference may run a delete procedure that takes
// them again. The type list lock is a leaf, and so is the security lock (objects'
// descriptors): the access check under it reads only tokens, which do not change.
#pragma once

#include "ntos.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

struct _OBJECT_TYPE {
    std::u16string Name;
    OB_TYPE_INITIALIZER TypeInfo;  // TypeInfo.Name points into Name
    ULONG PoolTag;                 // the first four characters of the name
};

#define OBP_HEADER_MAGIC TORV_POOL_TAG('O', 'b', 'H', 'd')
#define OBP_FLAG_PERMANENT 0x1

struct alignas(16) OBJECT_HEADER {
    ULONG Magic;
    ULONG Flags;
    std::atomic<LONG_PTR> PointerCount;
    std::atomic<LONG> HandleCount;
    POBJECT_TYPE Type;
    ULONG Attributes;                // OBJ_* given at creation
    HANDLE RootDirectory;            // of the name given at creation, until inserted
    std::u16string CreationName;     // the name given at creation, until inserted
    PVOID Directory;                 // the directory holding the name (referenced), or NULL
    std::u16string Name;             // the last component, while in a directory
    PSECURITY_DESCRIPTOR SecurityDescriptor;  // self-relative pool copy, or NULL; under the security lock
};

inline OBJECT_HEADER* ObpHeader(PVOID Object) { return (OBJECT_HEADER*)Object - 1; }
inline PVOID ObpBody(OBJECT_HEADER* Header) { return Header + 1; }

extern std::shared_mutex ObpNamespaceLock;
extern PVOID ObpRootDirectory;

// Objects the kernel makes for itself: no name, no fault point.
NTSTATUS ObpCreateObject(POBJECT_TYPE Type, ULONG BodySize, PVOID* Object);
// A reference unless the object is already on its way out (pointer count 0).
BOOLEAN ObReferenceObjectSafe(PVOID Object);
ACCESS_MASK ObpMapGeneric(POBJECT_TYPE Type, ACCESS_MASK Access);
// A kernel-mode open that forces the access check is checked, by a parse procedure too, as
// if it came from user mode.
inline KPROCESSOR_MODE ObpAccessCheckMode(ULONG Attributes, KPROCESSOR_MODE AccessMode) {
    return (Attributes & OBJ_FORCE_ACCESS_CHECK) ? UserMode : AccessMode;
}
// Access the subject of the current thread is granted on the object, for a user-mode open.
NTSTATUS ObpCheckAccess(PVOID Object, ACCESS_MASK DesiredAccess, KPROCESSOR_MODE AccessMode, PACCESS_MASK Granted);

// Directories.
struct OBJECT_DIRECTORY {
    std::vector<PVOID> Entries;  // named objects (each referenced by its entry), in insertion order
};
NTSTATUS ObpCreateDirectory(PVOID Parent, PCWSTR Name, PVOID* Directory);
PVOID ObpFindEntry(OBJECT_DIRECTORY* Directory, const char16_t* Name, size_t Length);  // namespace lock held
NTSTATUS ObpInsertEntry(PVOID Directory, PVOID Object, const std::u16string& Name);   // namespace lock held
// Removes the name of a temporary object whose last handle went away.
VOID ObpDeleteNameCheck(PVOID Object);
VOID ObpDeleteNamespace();

// Symbolic links.
struct OBJECT_SYMBOLIC_LINK {
    LARGE_INTEGER CreationTime;
    std::u16string LinkTarget;
};
NTSTATUS ObpCreateSymbolicLink(PVOID Directory, PCWSTR Name, PCWSTR Target);

// Per-session DOS devices (obdevmap): whether the link is the root's "\??" or "\DosDevices",
// and the directory it leads the current thread to for the rest of the name.
BOOLEAN ObpIsDosDevicesLink(PVOID Link);
std::u16string ObpDosDevicesTarget(const char16_t* Rest, size_t Length);

// Name lookup from a start object (NULL: the root) with the remaining name.
NTSTATUS ObpLookupObjectNameEx(PVOID StartObject, PCUNICODE_STRING Name, ULONG Attributes, POBJECT_TYPE ObjectType,
                               KPROCESSOR_MODE AccessMode, PACCESS_STATE AccessState, PVOID ParseContext,
                               PVOID* Object, BOOLEAN* Parsed);

// Handle tables.
struct OBP_HANDLE_ENTRY {
    PVOID Object;  // NULL: free slot
    ACCESS_MASK GrantedAccess;
    ULONG Attributes;
};
struct OBP_HANDLE_TABLE {
    std::mutex Lock;
    PEPROCESS Process;  // NULL for the kernel table
    BOOLEAN Killed;
    std::vector<OBP_HANDLE_ENTRY> Entries;
    std::vector<ULONG> FreeSlots;
    std::vector<OBP_HANDLE_ENTRY> Closing;  // taken from Entries by the shut, until the kill closes them
};
OBP_HANDLE_TABLE* ObpCreateHandleTable(PEPROCESS Process);
VOID ObpDestroyHandleTable(OBP_HANDLE_TABLE* Table);
// Process exit, first: the process's handles can no longer be found or made, though none has
// closed yet (ObpKillProcessHandles closes them).
VOID ObpShutProcessHandles(PEPROCESS Process);
NTSTATUS ObpCloseHandle(HANDLE Handle, KPROCESSOR_MODE PreviousMode);
NTSTATUS ObpCloseProcessHandle(PEPROCESS Process, HANDLE Handle);
NTSTATUS ObpReferenceHandleEntry(HANDLE Handle, KPROCESSOR_MODE AccessMode, PEPROCESS Process, OBP_HANDLE_ENTRY* Entry);
// The slot of a handle value, without its kernel bits; FALSE for a value no handle has.
BOOLEAN ObpSlotOf(HANDLE Handle, ULONG* Slot);
// A new process's table gets the creator's inheritable handles, at the same values.
VOID ObpInheritHandles(PEPROCESS Creator, PEPROCESS Process);
VOID ObpInitializeKernelHandleTable();
VOID ObpKillKernelHandleTable();

// Types.
VOID ObpDeleteAllTypes();

VOID ObpInitialize();
VOID ObpShutdownNamespace();  // kernel handles and names
VOID ObpShutdown();           // the types
