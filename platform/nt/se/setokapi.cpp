// Token system services: opening the token of a process or thread, querying it, turning its
// privileges on and off.
#include "sep.h"
#include "../ps/psp.h"

namespace {

// Opens handles to process and thread tokens, copies token information out, and switches held
// privileges on or off. The Nt routines turn a handle into a referenced object, work on it, and
// drop the reference before returning; the Zw routines put a KI_KERNEL_MODE_CALL object around the
// same work. Adjusting goes in stages: capture the request, measure and apply it under the token's
// PrivilegeLock, then write the previous states once the lock is free. Buffers are read and
// written inside try blocks that turn a raised status into the return value.
NTSTATUS SepOpenToken(PACCESS_TOKEN Token, ACCESS_MASK DesiredAccess, ULONG HandleAttributes, PHANDLE TokenHandle) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    // Opened into a local first, so the caller's variable keeps its value when opening fails.
    HANDLE handle;
    NTSTATUS status = ObOpenObjectByPointer(Token, HandleAttributes, NULL, DesiredAccess, SeTokenObjectType, mode, &handle);
    if (NT_SUCCESS(status)) *TokenHandle = handle;
    return status;
}

// The new states asked for, captured from the caller's buffer: the count first, then the array.
NTSTATUS SepCaptureNewState(KPROCESSOR_MODE Mode, PTOKEN_PRIVILEGES NewState,
                            std::vector<LUID_AND_ATTRIBUTES>* Captured) {
    try {
        // Only the count can be probed at first, since the length of the array is not known until
        // it has been read.
        if (Mode == UserMode) ProbeForRead(NewState, sizeof(ULONG), sizeof(ULONG));
        // Read once into a local: the second probe and the copy then work with the same number,
        // even if the caller's memory changes in between.
        ULONG count = NewState->PrivilegeCount;
        if (Mode == UserMode) {
            ProbeForRead(NewState, FIELD_OFFSET(TOKEN_PRIVILEGES, Privileges) + count * sizeof(LUID_AND_ATTRIBUTES),
                         sizeof(ULONG));
        }
        Captured->assign(NewState->Privileges, NewState->Privileges + count);
    } catch (const NT_RAISED_STATUS& raised) {
        return raised.Status;
    }
    // The check runs on the captured copy, so what passes here is what gets applied later.
    for (const LUID_AND_ATTRIBUTES& entry : *Captured) {
        if (entry.Attributes & ~(SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT)) {
            return STATUS_INVALID_PARAMETER;  // removing a privilege is not done here
        }
    }
    return STATUS_SUCCESS;
}

// The result points into the token's own list, so writing through it changes the token. It is
// meant to be used while PrivilegeLock is held; NULL means the token does not hold the privilege.
LUID_AND_ATTRIBUTES* SepFindPrivilege(SEP_TOKEN* Token, LUID Luid) {
    for (LUID_AND_ATTRIBUTES& held : Token->Privileges) {
        if (held.Luid.LowPart == Luid.LowPart && held.Luid.HighPart == Luid.HighPart) return &held;
    }
    return NULL;
}

// Under the token's privilege lock: the privileges that would change with their current
// states, then (when Apply) the change. NotAll: one asked for is not held.
VOID SepAdjustPrivileges(SEP_TOKEN* Token, BOOLEAN DisableAll, const std::vector<LUID_AND_ATTRIBUTES>& NewState,
                         BOOLEAN Apply, std::vector<LUID_AND_ATTRIBUTES>* Previous, BOOLEAN* NotAll) {
    *NotAll = FALSE;
    // NtAdjustPrivilegesToken passes the same vector to both of its passes, so entries left from
    // the first must go.
    Previous->clear();
    auto change = [&](LUID_AND_ATTRIBUTES* held, BOOLEAN enable) {
        // A privilege already in the wanted state is neither recorded nor touched, so Previous
        // lists changes, not requests.
        if (((held->Attributes & SE_PRIVILEGE_ENABLED) != 0) == enable) return;
        // Recorded before the attributes are altered, which is what makes it the previous state.
        Previous->push_back(*held);
        if (!Apply) return;
        // Only the enabled bit moves. A privilege holding both bits (value 3) becomes 1 when
        // disabled, keeping SE_PRIVILEGE_ENABLED_BY_DEFAULT.
        held->Attributes = enable ? held->Attributes | SE_PRIVILEGE_ENABLED : held->Attributes & ~SE_PRIVILEGE_ENABLED;
    };
    // NewState is not looked at here, and NotAll stays FALSE because no privilege was asked for by
    // name.
    if (DisableAll) {
        for (LUID_AND_ATTRIBUTES& held : Token->Privileges) change(&held, FALSE);
        return;
    }
    for (const LUID_AND_ATTRIBUTES& entry : NewState) {
        LUID_AND_ATTRIBUTES* held = SepFindPrivilege(Token, entry.Luid);
        // A privilege that is not held is noted and skipped; the rest of the list is still carried
        // out.
        if (!held) {
            *NotAll = TRUE;
            continue;
        }
        // The enabled bit alone decides. An entry with just SE_PRIVILEGE_ENABLED_BY_DEFAULT passes
        // the capture check but asks for the privilege to be turned off.
        change(held, (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0);
    }
}

// The previous states as TOKEN_PRIVILEGES in the caller's buffer.
NTSTATUS SepWritePreviousState(KPROCESSOR_MODE Mode, const std::vector<LUID_AND_ATTRIBUTES>& Previous,
                               PTOKEN_PRIVILEGES PreviousState, ULONG BufferLength, PULONG ReturnLength) {
    try {
        // The length goes out before the test of PreviousState, so a caller without a buffer still
        // learns the size.
        if (ReturnLength) {
            if (Mode == UserMode) ProbeForWrite(ReturnLength, sizeof(ULONG), sizeof(ULONG));
            *ReturnLength = FIELD_OFFSET(TOKEN_PRIVILEGES, Privileges) +
                            (ULONG)Previous.size() * sizeof(LUID_AND_ATTRIBUTES);
        }
        if (!PreviousState) return STATUS_SUCCESS;
        if (Mode == UserMode) ProbeForWrite(PreviousState, BufferLength, sizeof(ULONG));
        PreviousState->PrivilegeCount = (ULONG)Previous.size();
        for (SIZE_T i = 0; i < Previous.size(); i++) PreviousState->Privileges[i] = Previous[i];
    } catch (const NT_RAISED_STATUS& raised) {
        return raised.Status;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Enables or disables privileges the token holds; STATUS_NOT_ALL_ASSIGNED (a success) when
// one asked for is not held. A previous-state buffer too small for what changes fails the
// call before anything changes.
NTSTATUS NtAdjustPrivilegesToken(HANDLE TokenHandle, BOOLEAN DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                 ULONG BufferLength, PTOKEN_PRIVILEGES PreviousState, PULONG ReturnLength) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    std::vector<LUID_AND_ATTRIBUTES> newState;
    if (!DisableAllPrivileges) {
        // A list is required unless everything is to be disabled, in which case NewState is
        // ignored, even when given.
        if (!NewState) return STATUS_INVALID_PARAMETER;
        NTSTATUS status = SepCaptureNewState(mode, NewState, &newState);
        if (!NT_SUCCESS(status)) return status;
    }
    // Handing back previous states reveals what the token holds, so the handle then needs query
    // access as well.
    ACCESS_MASK access = TOKEN_ADJUST_PRIVILEGES | (PreviousState ? TOKEN_QUERY : 0);
    SEP_TOKEN* token;
    NTSTATUS status = ObReferenceObjectByHandle(TokenHandle, access, SeTokenObjectType, mode, (PVOID*)&token, NULL);
    if (!NT_SUCCESS(status)) return status;
    std::vector<LUID_AND_ATTRIBUTES> previous;
    BOOLEAN notAll;
    {
        std::lock_guard<std::mutex> guard(token->PrivilegeLock);
        // A pass with Apply FALSE only collects what would change, so the buffer size can be
        // judged while the token is still as it was. Two changes need 4 + 2 * 12 = 28 bytes. Both
        // passes sit under one lock, which keeps another adjustment from slipping in between them.
        SepAdjustPrivileges(token, DisableAllPrivileges, newState, FALSE, &previous, &notAll);
        ULONG needed = FIELD_OFFSET(TOKEN_PRIVILEGES, Privileges) + (ULONG)previous.size() * sizeof(LUID_AND_ATTRIBUTES);
        if (PreviousState && BufferLength < needed) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            SepAdjustPrivileges(token, DisableAllPrivileges, newState, TRUE, &previous, &notAll);
        }
    }
    // Comes after the guard's scope has closed, because the mutex lives in the token and this may
    // be its last reference.
    ObDereferenceObject(token);
    // Runs without the lock, since touching the caller's memory can raise. When the buffer was too
    // small, NULL goes in its place: only ReturnLength is written, with the size found by the
    // measuring pass.
    NTSTATUS written = SepWritePreviousState(mode, previous, status == STATUS_BUFFER_TOO_SMALL ? NULL : PreviousState,
                                             BufferLength, ReturnLength);
    // The adjustment's own status outranks that of the write, so STATUS_BUFFER_TOO_SMALL is
    // reported even if storing the length failed too.
    if (!NT_SUCCESS(status)) return status;
    if (!NT_SUCCESS(written)) return written;
    return notAll ? STATUS_NOT_ALL_ASSIGNED : STATUS_SUCCESS;
}

NTSTATUS ZwAdjustPrivilegesToken(HANDLE TokenHandle, BOOLEAN DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                 ULONG BufferLength, PTOKEN_PRIVILEGES PreviousState, PULONG ReturnLength) {
    // Lives until the function returns, so the whole Nt call falls within its scope.
    KI_KERNEL_MODE_CALL kernel;
    return NtAdjustPrivilegesToken(TokenHandle, DisableAllPrivileges, NewState, BufferLength, PreviousState,
                                   ReturnLength);
}

// Two separate rights are involved: the process handle must grant PROCESS_QUERY_INFORMATION, while
// DesiredAccess is asked of the token itself in SepOpenToken.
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
    // Dropped before the token is tested, so both ways out release the thread; the token is held
    // by its own reference.
    ObDereferenceObject(thread);
    // A thread that is not impersonating is reported as such; the process token does not stand in
    // for it.
    if (!token) return STATUS_NO_TOKEN;
    status = SepOpenToken(token, DesiredAccess, HandleAttributes, TokenHandle);
    // An opened handle keeps its own reference, so the one taken for this call goes back whether
    // or not opening worked.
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
    // SepQueryToken writes straight into the caller's buffer, so a status raised in there is
    // caught here too, after its lock guard has unwound.
    try {
        if (mode == UserMode) ProbeForWrite(TokenInformation, TokenInformationLength, sizeof(ULONG));
        // Stays 0 for an unknown class, for which SepQueryToken sets no size.
        ULONG needed = 0;
        status = SepQueryToken(token, TokenInformationClass, TokenInformation, TokenInformationLength, &needed);
        if (ReturnLength) *ReturnLength = needed;
    } catch (const NT_RAISED_STATUS& raised) {
        status = raised.Status;
    }
    // Reached after a raised status as well, because the catch block falls through to it.
    ObDereferenceObject(token);
    return status;
}

NTSTATUS ZwQueryInformationToken(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                 PVOID TokenInformation, ULONG TokenInformationLength, PULONG ReturnLength) {
    KI_KERNEL_MODE_CALL kernel;
    return NtQueryInformationToken(TokenHandle, TokenInformationClass, TokenInformation, TokenInformationLength,
                                   ReturnLength);
}
