// The library's registry key, "StorLib" under the driver's service key: the parent of the
// storage bus's registry records.
#include "storlibp.h"

NTSTATUS OpenStorLibRegistryKey(PHANDLE Key, ACCESS_MASK DesiredAccess) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &StorLibData.RegistryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    HANDLE serviceKey;
    NTSTATUS status = ZwOpenKey(&serviceKey, KEY_READ | KEY_CREATE_SUB_KEY, &attributes);
    if (!NT_SUCCESS(status)) return status;

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"StorLib");
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, serviceKey, NULL);
    status = ZwCreateKey(Key, DesiredAccess, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
    ZwClose(serviceKey);
    return status;
}
