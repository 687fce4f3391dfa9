// Virtual memory of the calling process, from the kernel's user address space (below 2 GiB).
// The process owns it: what it still holds goes when it exits.
#include "basep.h"

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
    if (!BaseFaultCheck("VirtualAlloc")) return NULL;
    PVOID base = lpAddress;
    SIZE_T size = dwSize;
    NTSTATUS status = NtAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &size, flAllocationType, flProtect);
    if (!NT_SUCCESS(status)) {
        BaseSetLastNtError(status);
        return NULL;
    }
    return base;
}

BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
    PVOID base = lpAddress;
    SIZE_T size = dwSize;
    NTSTATUS status = NtFreeVirtualMemory(NtCurrentProcess(), &base, &size, dwFreeType);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}

// The pages were never locked (nothing here locks them): the call fails with ERROR_NOT_LOCKED,
// as it does for unlocked pages on Windows.
BOOL VirtualUnlock(LPVOID lpAddress, SIZE_T dwSize) {
    PVOID base = lpAddress;
    SIZE_T size = dwSize;
    NTSTATUS status = NtUnlockVirtualMemory(NtCurrentProcess(), &base, &size, 1);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}
