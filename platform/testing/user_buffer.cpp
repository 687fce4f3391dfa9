/*
 * Allocates pages in the current process and frees them through a reference to that process, so
 * the release may run from another one.
 */
#include "user_buffer.h"

#include <ntifs.h>

PVOID MachineTestAllocateUser(SIZE_T Bytes, PEPROCESS* Owner) {
    *Owner = NULL;
    PVOID base = NULL;
    // A zero-byte request still gets memory, as a region of size 0 cannot be allocated.
    SIZE_T size = Bytes ? Bytes : 1;
    if (!NT_SUCCESS(ZwAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &size, MEM_RESERVE | MEM_COMMIT,
                                            PAGE_READWRITE)))
        return NULL;
    *Owner = PsGetCurrentProcess();
    ObReferenceObject(*Owner);
    return base;
}

VOID MachineTestFreeUser(PEPROCESS Owner, PVOID Memory) {
    // No owner means the allocation failed or the buffer was moved from.
    if (!Owner) return;
    HANDLE process;
    if (NT_SUCCESS(ObOpenObjectByPointer(Owner, OBJ_KERNEL_HANDLE, NULL, PROCESS_ALL_ACCESS, PsProcessType,
                                         KernelMode, &process))) {
        // MEM_RELEASE takes size 0 and frees the whole region.
        SIZE_T size = 0;
        ZwFreeVirtualMemory(process, &Memory, &size, MEM_RELEASE);
        ZwClose(process);
    }
    ObDereferenceObject(Owner);
}

UserBuffer<WCHAR> UserString(std::u16string_view Text) {
    UserBuffer<WCHAR> text(Text.size() + 1);
    if (text.get() && !Text.empty()) memcpy(text.get(), Text.data(), Text.size() * sizeof(WCHAR));
    return text;
}
