// Token system services: opening the token of a process or thread, querying it.
#include "sep.h"
#include "../ps/psp.h"

namespace {

NTSTATUS SepOpenToken(PACCESS_TOKEN Token, ACCESS_MASK DesiredAccess, ULONG HandleAttributes, PHANDLE TokenHandle) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    HANDLE handle;
    NTSTATUS status = ObOpenObjectByPointer(Token, HandleAttributes, NULL, DesiredAccess, SeTokenObjectType, mode, &handle);
    if (NT_SUCCESS(status)) *TokenHandle = handle;
    return status;
}

}  // namespace

NTSTATUS NtOpenProcessTokenEx(HANDLE ProcessHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes,
                              PHANDLE TokenHandle) {
    PEPROCESS process;
    NTSTATUS status = ObReferenceObjectByHandle(ProcessHandle, PROCESS_QUERY_INFORMATION, PsProcessType,
                                                KeGetPreviousMode(), (PVOID*)&process, NULL);
    if (!NT_SUCCESS(status)) return status;
    PACCESS_TOKEN token = PsReferencePrimaryToken(process);
    ObDereferenceObject(process);
    status = SepOpenToken(token, DesiredAccess, HandleAttributes, TokenHandle);
    PsDereferencePrimaryToken(token);
    return status;
}

NTSTATUS NtOpenProcessToken(HANDLE ProcessHandle, ACCESS_MASK DesiredAccess, PHANDLE TokenHandle) {
    return NtOpenProcessTokenEx(ProcessHandle, DesiredAccess, 0, TokenHandle);
}

NTSTATUS ZwOpenProcessTokenEx(HANDLE ProcessHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes,
                              PHANDLE TokenHandle) {
    KI_KERNEL_MODE_CALL kernel;
    return NtOpenProcessTokenEx(ProcessHandle, DesiredAccess, HandleAttributes, TokenHandle);
}

NTSTATUS ZwOpenProcessToken(HANDLE ProcessHandle, ACCESS_MASK DesiredAccess, PHANDLE TokenHandle) {
    KI_KERNEL_MODE_CALL kernel;
    return NtOpenProcessTokenEx(ProcessHandle, DesiredAccess, 0, TokenHandle);
}

NTSTATUS NtOpenThreadTokenEx(HANDLE ThreadHandle, ACCESS_MASK DesiredAccess, BOOLEAN OpenAsSelf, ULONG HandleAttributes,
                             PHANDLE TokenHandle) {
    PETHREAD thread;
    NTSTATUS status = ObReferenceObjectByHandle(ThreadHandle, THREAD_QUERY_INFORMATION, PsThreadType,
                                                KeGetPreviousMode(), (PVOID*)&thread, NULL);
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN copyOnOpen, effectiveOnly;
    SECURITY_IMPERSONATION_LEVEL level;
    PACCESS_TOKEN token = PsReferenceImpersonationToken(thread, &copyOnOpen, &effectiveOnly, &level);
    ObDereferenceObject(thread);
    if (!token) return STATUS_NO_TOKEN;
    status = SepOpenToken(token, DesiredAccess, HandleAttributes, TokenHandle);
    PsDereferenceImpersonationToken(token);
    return status;
}

NTSTATUS NtOpenThreadToken(HANDLE ThreadHandle, ACCESS_MASK DesiredAccess, BOOLEAN OpenAsSelf, PHANDLE TokenHandle) {
    return NtOpenThreadTokenEx(ThreadHandle, DesiredAccess, OpenAsSelf, 0, TokenHandle);
}

NTSTATUS ZwOpenThreadTokenEx(HANDLE ThreadHandle, ACCESS_MASK DesiredAccess, BOOLEAN OpenAsSelf, ULONG HandleAttributes,
                             PHANDLE TokenHandle) {
    KI_KERNEL_MODE_CALL kernel;
    return NtOpenThreadTokenEx(ThreadHandle, DesiredAccess, OpenAsSelf, HandleAttributes, TokenHandle);
}

NTSTATUS ZwOpenThreadToken(HANDLE ThreadHandle, ACCESS_MASK DesiredAccess, BOOLEAN OpenAsSelf, PHANDLE TokenHandle) {
    KI_KERNEL_MODE_CALL kernel;
    return NtOpenThreadTokenEx(ThreadHandle, DesiredAccess, OpenAsSelf, 0, TokenHandle);
}

NTSTATUS NtQueryInformationToken(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                 PVOID TokenInformation, ULONG TokenInformationLength, PULONG ReturnLength) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    SEP_TOKEN* token;
    NTSTATUS status = ObReferenceObjectByHandle(TokenHandle, TOKEN_QUERY, SeTokenObjectType, mode, (PVOID*)&token, NULL);
    if (!NT_SUCCESS(status)) return status;
    try {
        if (mode == UserMode) ProbeForWrite(TokenInformation, TokenInformationLength, sizeof(ULONG));
        ULONG needed = 0;
        status = SepQueryToken(token, TokenInformationClass, TokenInformation, TokenInformationLength, &needed);
        if (ReturnLength) *ReturnLength = needed;
    } catch (const NT_RAISED_STATUS& raised) {
        status = raised.Status;
    }
    ObDereferenceObject(token);
    return status;
}

NTSTATUS ZwQueryInformationToken(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                 PVOID TokenInformation, ULONG TokenInformationLength, PULONG ReturnLength) {
    KI_KERNEL_MODE_CALL kernel;
    return NtQueryInformationToken(TokenHandle, TokenInformationClass, TokenInformation, TokenInformationLength,
                                   ReturnLength);
}
