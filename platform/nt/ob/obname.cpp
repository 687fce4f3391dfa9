// An object's full name (its directories walked up to the root, or what its type names it)
// and making it temporary.
#include "obp.h"

namespace {

std::u16string ObpFullName(PVOID Object) {
    // Held for the whole walk, so no name or parent changes between two steps.
    std::shared_lock<std::shared_mutex> guard(ObpNamespaceLock);
    // The loop below stops at the root without adding anything, so the root itself would come out
    // empty.
    if (Object == ObpRootDirectory) return u"\\";
    std::u16string name;
    for (PVOID current = Object; current && current != ObpRootDirectory; current = ObpHeader(current)->Directory) {
        if (!ObpHeader(current)->Directory) return u"";  // not reachable from the root
        // Built from the last component backwards: "\Foo" first, then "\Device\Foo".
        name = u"\\" + ObpHeader(current)->Name + name;
    }
    return name;
}

}  // namespace

NTSTATUS ObQueryNameString(PVOID Object, PVOID ObjectNameInfo, ULONG Length, PULONG ReturnLength) {
    std::u16string name;
    OB_QUERYNAME_METHOD query = ObpHeader(Object)->Type->TypeInfo.QueryNameProcedure;
    if (query) {
        NTSTATUS status = query(Object, &name);
        if (!NT_SUCCESS(status)) return status;
    } else {
        name = ObpFullName(Object);
    }
    ULONG bytes = (ULONG)(name.size() * sizeof(WCHAR));
    // An empty name needs the structure alone; "\Device" adds 14 bytes and 2 for the terminator.
    // The size is reported before the length test, so a caller with too small a buffer can retry.
    ULONG needed = sizeof(OBJECT_NAME_INFORMATION) + (name.empty() ? 0 : bytes + sizeof(WCHAR));
    *ReturnLength = needed;
    if (Length < needed) return STATUS_INFO_LENGTH_MISMATCH;
    POBJECT_NAME_INFORMATION info = (POBJECT_NAME_INFORMATION)ObjectNameInfo;
    if (name.empty()) {
        info->Name = {0, 0, NULL};
        return STATUS_SUCCESS;
    }
    // The text follows the structure in the caller's buffer and Name.Buffer points at it, so
    // moving the buffer's contents breaks the pointer.
    PWCHAR text = (PWCHAR)(info + 1);
    RtlCopyMemory(text, name.data(), bytes);
    text[name.size()] = 0;
    info->Name = {(USHORT)bytes, (USHORT)(bytes + sizeof(WCHAR)), text};
    return STATUS_SUCCESS;
}

NTSTATUS NtMakeTemporaryObject(HANDLE Handle) {
    PVOID object;
    // The handle must grant DELETE, and the reference keeps the object alive until the call below
    // is done.
    NTSTATUS status = ObReferenceObjectByHandle(Handle, DELETE, NULL, KeGetPreviousMode(), &object, NULL);
    if (!NT_SUCCESS(status)) return status;
    ObMakeTemporaryObject(object);
    ObDereferenceObject(object);
    return STATUS_SUCCESS;
}

NTSTATUS ZwMakeTemporaryObject(HANDLE Handle) {
    KI_KERNEL_MODE_CALL kernel;
    return NtMakeTemporaryObject(Handle);
}
