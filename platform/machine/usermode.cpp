// The machine's entry for the user-mode libraries (platform/usermode.h): what they read of
// the system, the calling thread and its process, and the start of a program's threads.
#include <platform/program.h>
#include <platform/usermode.h>

#include "mip.h"

#include <vector>

// Wraps kernel routines so that callers get plain ids, flags and status codes. Work on a handle or
// process id follows one path: take a referenced object, test the status, use the object, drop the
// reference. Where a routine returns a status and fills outputs, it writes them on success alone,
// so callers must test the status first. No state is kept here between calls.
std::string MachineUserHostPath(const std::u16string& WindowsPath) { return MachineHostPath(WindowsPath); }

BOOLEAN MachineUserIs64BitSystem() { return KiSystemConfiguration.Is64Bit; }

BOOLEAN MachineUserIsWow64Process() { return IoIs32bitProcess(NULL); }

ULONG MachineUserCurrentProcessId() { return (ULONG)(ULONG_PTR)PsGetCurrentProcessId(); }

ULONG MachineUserCurrentThreadId() { return (ULONG)(ULONG_PTR)PsGetCurrentThreadId(); }

BOOLEAN MachineUserCurrentThreadTerminating() { return PsIsThreadTerminating(PsGetCurrentThread()); }

VOID MachineUserCancelThreadIo() { IoCancelThreadIo(PsGetCurrentThread()); }

ULONGLONG MachineUserCurrentProcessSequence() { return PsGetProcessSequenceNumber(PsGetCurrentProcess()); }

// The handle is opened before the thread may end, so it always refers to the thread started.
NTSTATUS MachineUserStartThread(std::function<void()> Body, PHANDLE ThreadHandle, PULONG ThreadId) {
    PETHREAD thread;
    NTSTATUS status = PlatStartThreadInProcess(PsGetCurrentProcess(), std::move(Body), &thread);
    if (!NT_SUCCESS(status)) return status;
    HANDLE handle;
    // KernelMode skips the access check, so THREAD_ALL_ACCESS is not refused; without
    // OBJ_KERNEL_HANDLE the handle lands in the current process's table, where its user code can
    // use it.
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
    // UserMode makes the call test the handle's granted access against Access; a handle to another
    // type of object fails too.
    NTSTATUS status = ObReferenceObjectByHandle(ThreadHandle, Access, PsThreadType, UserMode, (PVOID*)&thread, NULL);
    if (!NT_SUCCESS(status)) return status;
    *ThreadId = (ULONG)(ULONG_PTR)PsGetThreadId(thread);
    ObDereferenceObject(thread);
    return STATUS_SUCCESS;
}

// The caller's handle is checked for the access; the name is read through a kernel handle.
NTSTATUS MachineUserProcessImageName(HANDLE ProcessHandle, ACCESS_MASK Access, std::u16string* ImageName) {
    PEPROCESS process;
    NTSTATUS status =
        ObReferenceObjectByHandle(ProcessHandle, Access, PsProcessType, UserMode, (PVOID*)&process, NULL);
    if (!NT_SUCCESS(status)) return status;
    HANDLE kernelHandle;
    status = ObOpenObjectByPointer(process, OBJ_KERNEL_HANDLE, NULL, PROCESS_QUERY_INFORMATION, PsProcessType,
                                   KernelMode, &kernelHandle);
    ObDereferenceObject(process);
    if (!NT_SUCCESS(status)) return status;
    // A UNICODE_STRING counts its bytes in a USHORT, at most 65535, so the 65536 * 2 = 131072
    // bytes after the header hold the longest name without a retry.
    std::vector<UCHAR> buffer(sizeof(UNICODE_STRING) + (MAXUSHORT + 1) * sizeof(WCHAR));
    ULONG needed;
    status = ZwQueryInformationProcess(kernelHandle, ProcessImageFileName, buffer.data(), (ULONG)buffer.size(), &needed);
    ZwClose(kernelHandle);
    if (!NT_SUCCESS(status)) return status;
    PUNICODE_STRING name = (PUNICODE_STRING)buffer.data();
    // Length is in bytes: 46 bytes give 23 characters.
    ImageName->assign(name->Buffer, name->Length / sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS MachineUserAddHeapMemory(PVOID Address, SIZE_T Size) {
    return MmpAddUserRegion(PsGetCurrentProcess(), Address, Size);
}

BOOLEAN MachineUserRemoveHeapMemory(ULONG ProcessId, PVOID Address, BOOLEAN Retire) {
    PEPROCESS process;
    // The lookup references the process, hence the dereference below; an id without a process
    // gives FALSE.
    if (!NT_SUCCESS(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)ProcessId, &process))) return FALSE;
    BOOLEAN removed = MmpRemoveUserRegion(process, Address, Retire);
    ObDereferenceObject(process);
    return removed;
}
