// Key services: create, open, delete, flush.
#include "cmp.h"

namespace {

// The WOW64 view bits choose a registry view on Windows; this machine has one view.
constexpr ACCESS_MASK CmpViewBits = KEY_WOW64_32KEY | KEY_WOW64_64KEY;

}  // namespace

NTSTATUS NtCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    CM_PARSE_CONTEXT context = {CreateOptions, {}, 0};
    NTSTATUS status = ObpCaptureUnicodeString(mode, Class, &context.Class);
    if (!NT_SUCCESS(status)) return status;
    HANDLE handle;
    status = ObOpenObjectByName(ObjectAttributes, CmKeyObjectType, mode, NULL, DesiredAccess & ~CmpViewBits,
                                &context, &handle);
    if (!NT_SUCCESS(status)) return status;
    // Opening the object a name ends at does not reach the parse procedure.
    if (context.Disposition == 0) context.Disposition = REG_OPENED_EXISTING_KEY;
    status = CmpWriteHandle(mode, KeyHandle, handle);
    if (NT_SUCCESS(status)) status = CmpWriteUlong(mode, Disposition, context.Disposition);
    if (!NT_SUCCESS(status)) NtClose(handle);
    return status;
}

NTSTATUS NtOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    HANDLE handle;
    NTSTATUS status = ObOpenObjectByName(ObjectAttributes, CmKeyObjectType, mode, NULL, DesiredAccess & ~CmpViewBits,
                                         NULL, &handle);
    if (!NT_SUCCESS(status)) return status;
    status = CmpWriteHandle(mode, KeyHandle, handle);
    if (!NT_SUCCESS(status)) NtClose(handle);
    return status;
}

// Only a key without subkeys goes; handles still open on it then see STATUS_KEY_DELETED.
NTSTATUS NtDeleteKey(HANDLE KeyHandle) {
    return CmpWithKey(KeyHandle, DELETE, KeGetPreviousMode(), TRUE, [](CM_KEY_NODE* key) {
        BOOLEAN hiveRoot = !key->Parent || !key->Parent->Parent;
        if (hiveRoot || !key->SubKeys.empty()) return STATUS_CANNOT_DELETE;
        CmpTouchKey(key->Parent);
        CmpDetachKey(key);
        return STATUS_SUCCESS;
    });
}

NTSTATUS NtFlushKey(HANDLE KeyHandle) {
    NTSTATUS status = CmpWithKey(KeyHandle, 0, KeGetPreviousMode(), FALSE, [](CM_KEY_NODE*) { return STATUS_SUCCESS; });
    return NT_SUCCESS(status) ? CmpSaveHive() : status;
}
