// The kernel-mode entries of the key services: each is a fault point and runs its Nt*
// service with KernelMode as the previous mode (no access checks, no probes).
#include "cmp.h"

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    // Comes ahead of the mode switch, so the fault point still runs under the caller's own
    // previous mode.
    PLAT_FAULT_POINT();
    // Works by scope: it has to be a named local declared before the call. The return expression
    // is evaluated before locals are destroyed, so the kernel previous mode covers the whole
    // service and ends with this function. An unnamed temporary would end before the service ran.
    KI_KERNEL_MODE_CALL kernel;
    return NtCreateKey(KeyHandle, DesiredAccess, ObjectAttributes, TitleIndex, Class, CreateOptions, Disposition);
}

// A failure status reaches the caller unchanged; ElfpQueryMaxSize relies on that to fall back to
// the default size when a log has no key.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    PLAT_FAULT_POINT();
    KI_KERNEL_MODE_CALL kernel;
    return NtOpenKey(KeyHandle, DesiredAccess, ObjectAttributes);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    PLAT_FAULT_POINT();
    KI_KERNEL_MODE_CALL kernel;
    return NtDeleteKey(KeyHandle);
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
    PLAT_FAULT_POINT();
    KI_KERNEL_MODE_CALL kernel;
    return NtFlushKey(KeyHandle);
}

// Length is the room in bytes at KeyValueInformation, header included. ElfpQueryMaxSize passes
// exactly enough for a ULONG of data, so a longer value comes back as a non-success status.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, ULONG Length,
                         PULONG ResultLength) {
    PLAT_FAULT_POINT();
    KI_KERNEL_MODE_CALL kernel;
    return NtQueryValueKey(KeyHandle, ValueName, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

// DataSize counts bytes and has to fit Type: a REG_DWORD goes with sizeof(ULONG), the only pairing
// ElfpQueryMaxSize accepts when it reads the value back.
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    PLAT_FAULT_POINT();
    KI_KERNEL_MODE_CALL kernel;
    return NtSetValueKey(KeyHandle, ValueName, TitleIndex, Type, Data, DataSize);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    PLAT_FAULT_POINT();
    KI_KERNEL_MODE_CALL kernel;
    return NtDeleteValueKey(KeyHandle, ValueName);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                        ULONG Length, PULONG ResultLength) {
    PLAT_FAULT_POINT();
    KI_KERNEL_MODE_CALL kernel;
    return NtEnumerateKey(KeyHandle, Index, KeyInformationClass, KeyInformation, Length, ResultLength);
}

// Index counts the key's values here, not its subkeys as in ZwEnumerateKey, so a position in one
// walk means nothing in the other.
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    PLAT_FAULT_POINT();
    KI_KERNEL_MODE_CALL kernel;
    return NtEnumerateValueKey(KeyHandle, Index, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength) {
    PLAT_FAULT_POINT();
    KI_KERNEL_MODE_CALL kernel;
    return NtQueryKey(KeyHandle, KeyInformationClass, KeyInformation, Length, ResultLength);
}
