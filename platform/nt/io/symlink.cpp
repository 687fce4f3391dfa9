// Symbolic links that drivers create for their devices (\DosDevices\X -> \Device\X). They
// are permanent: they stay until the driver deletes them.
#include "iop.h"

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    PLAT_FAULT_POINT();
    OBJECT_ATTRIBUTES attributes;
    // OBJ_PERMANENT keeps the name in place after the handle is closed below; without it the link
    // would vanish with that close.
    InitializeObjectAttributes(&attributes, SymbolicLinkName, OBJ_PERMANENT | OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               NULL, NULL);
    HANDLE handle;
    NTSTATUS status = ZwCreateSymbolicLinkObject(&handle, SYMBOLIC_LINK_ALL_ACCESS, &attributes, DeviceName);
    if (!NT_SUCCESS(status)) return status;
    ZwClose(handle);
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    OBJECT_ATTRIBUTES attributes;
    // OBJ_OPENLINK opens the link itself; without it the lookup would follow the link to the
    // device.
    InitializeObjectAttributes(&attributes, SymbolicLinkName, OBJ_OPENLINK | OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               NULL, NULL);
    HANDLE handle;
    NTSTATUS status = ZwOpenSymbolicLinkObject(&handle, DELETE, &attributes);
    if (!NT_SUCCESS(status)) return status;
    // This takes away the permanence, so the link goes once its last handle is closed, normally by
    // the next line.
    status = ZwMakeTemporaryObject(handle);
    ZwClose(handle);
    return status;
}
