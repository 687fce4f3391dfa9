// Symbolic links: a target name that lookups follow, and their system services.
#include "obp.h"

POBJECT_TYPE ObSymbolicLinkObjectType;

// Ends the lifetime begun by placement new in ObpNewSymbolicLink, which frees the text LinkTarget
// holds. The body's own storage is not released here.
VOID ObpDeleteSymbolicLink(PVOID Object) { ((OBJECT_SYMBOLIC_LINK*)Object)->~OBJECT_SYMBOLIC_LINK(); }

namespace {

// With attributes the link is created from them in the caller's mode; without, it starts with no
// name and the caller enters it in a directory itself. On success the caller owns the creation
// reference.
NTSTATUS ObpNewSymbolicLink(POBJECT_ATTRIBUTES ObjectAttributes, KPROCESSOR_MODE Mode, const std::u16string& Target,
                            PVOID* Link) {
    PVOID body;
    NTSTATUS status = ObjectAttributes ? ObCreateObject(Mode, ObSymbolicLinkObjectType, ObjectAttributes,
                                                        sizeof(OBJECT_SYMBOLIC_LINK), &body)
                                       : ObpCreateObject(ObSymbolicLinkObjectType, sizeof(OBJECT_SYMBOLIC_LINK), &body);
    if (!NT_SUCCESS(status)) return status;
    // The body is raw storage until this constructor runs, so LinkTarget cannot be assigned any
    // earlier.
    OBJECT_SYMBOLIC_LINK* link = new (body) OBJECT_SYMBOLIC_LINK();
    KeQuerySystemTime(&link->CreationTime);
    link->LinkTarget = Target;
    *Link = body;
    return STATUS_SUCCESS;
}

}  // namespace

// For links the kernel makes itself: the link is created nameless, flagged, entered in Directory
// under Name, and then the creation reference is dropped.
NTSTATUS ObpCreateSymbolicLink(PVOID Directory, PCWSTR Name, PCWSTR Target) {
    PVOID link;
    NTSTATUS status = ObpNewSymbolicLink(NULL, KernelMode, Target, &link);
    if (!NT_SUCCESS(status)) return status;
    // Set before the insertion, so no lookup can reach the link without the flag.
    ObpHeader(link)->Flags |= OBP_FLAG_PERMANENT;
    {
        // Inserting changes the directory, so the namespace lock is held exclusively. The block
        // ends that hold before the dereference below, which runs whether or not the insertion
        // worked.
        std::unique_lock<std::shared_mutex> guard(ObpNamespaceLock);
        status = ObpInsertEntry(Directory, link, Name);
    }
    ObDereferenceObject(link);
    return status;
}

NTSTATUS NtCreateSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    PUNICODE_STRING LinkTarget) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    std::u16string target;
    // The target is captured before any object exists, so a bad string fails the call with nothing
    // to undo.
    NTSTATUS status = ObpCaptureUnicodeString(mode, LinkTarget, &target);
    if (!NT_SUCCESS(status)) return status;
    PVOID link;
    status = ObpNewSymbolicLink(ObjectAttributes, mode, target, &link);
    if (!NT_SUCCESS(status)) return status;
    // No dereference follows on either outcome, because ObInsertObject takes over the creation
    // reference.
    return ObInsertObject(link, NULL, DesiredAccess, 0, NULL, LinkHandle);
}

NTSTATUS ZwCreateSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    PUNICODE_STRING LinkTarget) {
    KI_KERNEL_MODE_CALL kernel;
    return NtCreateSymbolicLinkObject(LinkHandle, DesiredAccess, ObjectAttributes, LinkTarget);
}

NTSTATUS NtOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    return ObOpenObjectByName(ObjectAttributes, ObSymbolicLinkObjectType, KeGetPreviousMode(), NULL, DesiredAccess,
                              NULL, LinkHandle);
}

NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    KI_KERNEL_MODE_CALL kernel;
    return NtOpenSymbolicLinkObject(LinkHandle, DesiredAccess, ObjectAttributes);
}

// Copies the target; a buffer too small for it gets STATUS_BUFFER_TOO_SMALL and the size
// needed. The copy carries a terminating NUL when there is room for one.
NTSTATUS NtQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    OBJECT_SYMBOLIC_LINK* link;
    // Naming the type is what makes the cast to OBJECT_SYMBOLIC_LINK valid, since a handle to
    // another kind of object fails here.
    NTSTATUS status = ObReferenceObjectByHandle(LinkHandle, SYMBOLIC_LINK_QUERY, ObSymbolicLinkObjectType, mode,
                                                (PVOID*)&link, NULL);
    if (!NT_SUCCESS(status)) return status;
    ULONG length = (ULONG)(link->LinkTarget.size() * sizeof(WCHAR));
    // The caller's memory is touched only inside this block, so a status raised there is caught
    // and the reference is still dropped below.
    try {
        if (mode == UserMode) {
            ProbeForWrite(LinkTarget, sizeof(UNICODE_STRING), sizeof(ULONG));
            ProbeForWrite(LinkTarget->Buffer, LinkTarget->MaximumLength, sizeof(WCHAR));
            if (ReturnedLength) ProbeForWrite(ReturnedLength, sizeof(ULONG), sizeof(ULONG));
        }
        if (length > LinkTarget->MaximumLength) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            RtlCopyMemory(LinkTarget->Buffer, link->LinkTarget.data(), length);
            // For the target "\Device", 14 bytes long, a MaximumLength of 14 gets the text alone,
            // while 16 also gets a NUL at index 7.
            if (length + sizeof(WCHAR) <= LinkTarget->MaximumLength) LinkTarget->Buffer[length / sizeof(WCHAR)] = 0;
            LinkTarget->Length = (USHORT)length;
        }
        // Counts the NUL, although a buffer without room for it is accepted: "\Device" reports 16.
        // It is written for a buffer that is too small as well.
        if (ReturnedLength) *ReturnedLength = length + sizeof(WCHAR);
    } catch (const NT_RAISED_STATUS& raised) {
        status = raised.Status;
    }
    ObDereferenceObject(link);
    return status;
}

NTSTATUS ZwQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength) {
    // Lasts until the service returns, so the kernel caller's own pointers are used without
    // probing.
    KI_KERNEL_MODE_CALL kernel;
    return NtQuerySymbolicLinkObject(LinkHandle, LinkTarget, ReturnedLength);
}
