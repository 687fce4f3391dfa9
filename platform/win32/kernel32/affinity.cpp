// The processors a process may run on, as the kernel records them for it, within those of
// the system the caller sees (the first 32 for a 32-bit process on 64-bit Windows).
#include "basep.h"

BOOL GetProcessAffinityMask(HANDLE hProcess, PDWORD_PTR lpProcessAffinityMask, PDWORD_PTR lpSystemAffinityMask) {
    BASE_USER_RECORD<PROCESS_BASIC_INFORMATION> basic;
    if (!basic) return BaseSetLastNtError(STATUS_NO_MEMORY);
    NTSTATUS status =
        NtQueryInformationProcess(hProcess, ProcessBasicInformation, basic.get(), sizeof(*basic.get()), NULL);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    *lpSystemAffinityMask = system.dwActiveProcessorMask;
    *lpProcessAffinityMask = basic->AffinityMask & system.dwActiveProcessorMask;
    return TRUE;
}
