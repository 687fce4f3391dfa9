// The machine's entry for the user-mode libraries (platform/usermode.h): what they read of
// the system, the calling thread and its process, and the start of a program's threads.
#include <platform/program.h>
#include <platform/usermode.h>

#include "mip.h"

std::string MachineUserHostPath(const std::u16string& WindowsPath) { return MachineHostPath(WindowsPath); }

BOOLEAN MachineUserIs64BitSystem() { return KiSystemConfiguration.Is64Bit; }

BOOLEAN MachineUserIsWow64Process() { return IoIs32bitProcess(NULL); }

ULONG MachineUserCurrentProcessId() { return (ULONG)(ULONG_PTR)PsGetCurrentProcessId(); }

ULONG MachineUserCurrentThreadId() { return (ULONG)(ULONG_PTR)PsGetCurrentThreadId(); }

ULONGLONG MachineUserCurrentProcessSequence() { return PsGetProcessSequenceNumber(PsGetCurrentProcess()); }

// The handle is opened before the thread may end, so it always refers to the thread started.
NTSTATUS MachineUserStartThread(std::function<void()> Body, PHANDLE ThreadHandle, PULONG ThreadId) {
    PETHREAD thread;
    NTSTATUS status = PlatStartThreadInProcess(PsGetCurrentProcess(), std::move(Body), &thread);
    if (!NT_SUCCESS(status)) return status;
    HANDLE handle;
    status = ObOpenObjectByPointer(thread, 0, NULL, THREAD_ALL_ACCESS, PsThreadType, KernelMode, &handle);
    if (NT_SUCCESS(status)) {
        *ThreadHandle = handle;
        *ThreadId = (ULONG)(ULONG_PTR)PsGetThreadId(thread);
    }
    ObDereferenceObject(thread);
    return status;
}

NTSTATUS MachineUserThreadIdOfHandle(HANDLE ThreadHandle, ACCESS_MASK Access, PULONG ThreadId) {
    PETHREAD thread;
    NTSTATUS status = ObReferenceObjectByHandle(ThreadHandle, Access, PsThreadType, UserMode, (PVOID*)&thread, NULL);
    if (!NT_SUCCESS(status)) return status;
    *ThreadId = (ULONG)(ULONG_PTR)PsGetThreadId(thread);
    ObDereferenceObject(thread);
    return STATUS_SUCCESS;
}

NTSTATUS MachineUserAddHeapMemory(PVOID Address, SIZE_T Size) {
    return MmpAddUserRegion(PsGetCurrentProcess(), Address, Size);
}

BOOLEAN MachineUserRemoveHeapMemory(ULONG ProcessId, PVOID Address, BOOLEAN Retire) {
    PEPROCESS process;
    if (!NT_SUCCESS(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)ProcessId, &process))) return FALSE;
    BOOLEAN removed = MmpRemoveUserRegion(process, Address, Retire);
    ObDereferenceObject(process);
    return removed;
}
