// Object manager: the namespace, object references and handles.
#pragma once

#include "ex.h"
#include "setypes.h"

// Gives named and handle-based access to kernel objects whose lifetime is governed by reference
// counts. Kernel code turns a handle, name or pointer into a counted reference, checked against
// one of the object types below, and gives it back with ObDereferenceObject. Handles are a
// separate claim on the object and end with NtClose or ZwClose. Directories and symbolic links
// form the namespace in which names are looked up, and they are themselves objects reached through
// handles.
typedef struct _OBJECT_TYPE OBJECT_TYPE, *POBJECT_TYPE;
typedef struct _ACCESS_STATE ACCESS_STATE, *PACCESS_STATE;

// Optional output of ObReferenceObjectByHandle: it tells what the handle itself was granted, which
// can be less than the object would allow.
typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

// Name.Buffer points into the same allocation, so copying only this record leaves the copy
// pointing at the old buffer.
typedef struct _OBJECT_NAME_INFORMATION {
    UNICODE_STRING Name;  // the text follows the record
} OBJECT_NAME_INFORMATION, *POBJECT_NAME_INFORMATION;


NT_EXTERN_C_BEGIN

// Object types, for ObReferenceObjectByHandle and friends.
extern POBJECT_TYPE IoFileObjectType;
extern POBJECT_TYPE IoDeviceObjectType;
extern POBJECT_TYPE IoDriverObjectType;
extern POBJECT_TYPE ExEventObjectType;
extern POBJECT_TYPE ExSemaphoreObjectType;
extern POBJECT_TYPE PsProcessType;
extern POBJECT_TYPE PsThreadType;
extern POBJECT_TYPE SeTokenObjectType;
extern POBJECT_TYPE MmSectionObjectType;
extern POBJECT_TYPE ObDirectoryObjectType;
extern POBJECT_TYPE ObSymbolicLinkObjectType;
extern POBJECT_TYPE CmKeyObjectType;

LONG_PTR ObfReferenceObject(PVOID Object);
// Dropping the last reference can delete the object, so the pointer must not be used after the
// caller gives up its own reference.
LONG_PTR ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(o) ObfReferenceObject(o)
#define ObDereferenceObject(o) ObfDereferenceObject(o)
// Adds a reference to an object the caller already has a valid pointer to. It cannot revive one
// whose last reference is gone.
NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                    KPROCESSOR_MODE AccessMode);
// On success Object holds a new reference that the caller must balance with ObDereferenceObject,
// even if the handle is closed meanwhile. Naming an ObjectType keeps a handle of another kind from
// being treated as the expected structure. Handles that came from user mode should be passed with
// the caller's mode, because KernelMode skips the access check.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
// Looks the object up by its path in the namespace and, like the handle form, returns a reference
// that the caller must drop.
NTSTATUS ObReferenceObjectByName(PUNICODE_STRING ObjectName, ULONG Attributes, PACCESS_STATE AccessState,
                                 ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                 KPROCESSOR_MODE AccessMode, PVOID ParseContext, PVOID* Object);
// The new handle holds its own claim on the object, so the caller's existing reference still has
// to be released separately.
NTSTATUS ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PACCESS_STATE PassedAccessState,
                               ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                               KPROCESSOR_MODE AccessMode, PHANDLE Handle);
// Length is in bytes and covers both the record and the text behind it. ReturnLength reports the
// size needed, so a caller can ask once, allocate and ask again.
NTSTATUS ObQueryNameString(PVOID Object, PVOID ObjectNameInfo, ULONG Length, PULONG ReturnLength);
// Removes the permanence of a named object, so that it can go away once its handles and references
// are gone. It does not drop the caller's reference.
VOID ObMakeTemporaryObject(PVOID Object);
// Replaces the owner and the DACL of an object's descriptor (the parts SecurityInformation
// names; other parts are refused with STATUS_NOT_IMPLEMENTED). No access check: kernel callers.
NTSTATUS ObSetSecurityObjectByPointer(PVOID Object, SECURITY_INFORMATION SecurityInformation,
                                      PSECURITY_DESCRIPTOR SecurityDescriptor);
// Checks AccessState's remaining desired access against the object's descriptor for the
// subject the state holds; what is granted moves to its previously granted access.
BOOLEAN ObCheckObjectAccess(PVOID Object, PACCESS_STATE AccessState, BOOLEAN TypeMutexLocked,
                            KPROCESSOR_MODE AccessMode, PNTSTATUS AccessStatus);

NTSTATUS NtClose(HANDLE Handle);
NTSTATUS ZwClose(HANDLE Handle);
// SourceHandle is looked up in the source process, and the value written to TargetHandle has
// meaning only in the target process.
NTSTATUS NtDuplicateObject(HANDLE SourceProcessHandle, HANDLE SourceHandle, HANDLE TargetProcessHandle,
                           PHANDLE TargetHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes,
                           ULONG Options);
NTSTATUS ZwDuplicateObject(HANDLE SourceProcessHandle, HANDLE SourceHandle, HANDLE TargetProcessHandle,
                           PHANDLE TargetHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes,
                           ULONG Options);
// Bits of Options that may be combined: 0x3 moves a handle to the target with unchanged rights.
// DUPLICATE_SAME_ACCESS makes DesiredAccess irrelevant.
#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

NTSTATUS NtCreateDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess,
                                 POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS ZwCreateDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess,
                                 POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS NtOpenDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess,
                               POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS ZwOpenDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess,
                               POBJECT_ATTRIBUTES ObjectAttributes);
// Context keeps the position between calls, so pass the same variable back to continue a listing;
// RestartScan begins again from the first entry.
NTSTATUS NtQueryDirectoryObject(HANDLE DirectoryHandle, PVOID Buffer, ULONG Length,
                                BOOLEAN ReturnSingleEntry, BOOLEAN RestartScan, PULONG Context,
                                PULONG ReturnLength);
NTSTATUS ZwQueryDirectoryObject(HANDLE DirectoryHandle, PVOID Buffer, ULONG Length,
                                BOOLEAN ReturnSingleEntry, BOOLEAN RestartScan, PULONG Context,
                                PULONG ReturnLength);
// The target is stored as text and resolved when the link is followed, so it need not exist yet.
NTSTATUS NtCreateSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, PUNICODE_STRING LinkTarget);
NTSTATUS ZwCreateSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, PUNICODE_STRING LinkTarget);
NTSTATUS NtOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes);
// The caller supplies the buffer in LinkTarget, with MaximumLength set to its size in bytes.
// ReturnedLength helps to size a retry.
NTSTATUS NtQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength);
NTSTATUS ZwQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength);
// The handle counterpart of ObMakeTemporaryObject; the handle stays open and must still be closed.
NTSTATUS NtMakeTemporaryObject(HANDLE Handle);
NTSTATUS NtQueryObject(HANDLE Handle, OBJECT_INFORMATION_CLASS ObjectInformationClass, PVOID ObjectInformation,
                       ULONG ObjectInformationLength, PULONG ReturnLength);
// ObjectHandleFlagInformation: whether the handle is inherited by the processes its process
// creates with inheritance (protection from close is not served).
NTSTATUS NtSetInformationObject(HANDLE Handle, OBJECT_INFORMATION_CLASS ObjectInformationClass,
                                PVOID ObjectInformation, ULONG ObjectInformationLength);
NTSTATUS ZwQueryObject(HANDLE Handle, OBJECT_INFORMATION_CLASS ObjectInformationClass, PVOID ObjectInformation,
                       ULONG ObjectInformationLength, PULONG ReturnLength);
NTSTATUS ZwMakeTemporaryObject(HANDLE Handle);

NT_EXTERN_C_END
