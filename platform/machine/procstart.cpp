// Programs that other programs start (CreateProcessW): an ELF image by path, entered at
// wWinMain on the first thread of a new process whose token is a copy of its creator's, with
// its command line in the new process's own memory. The process ends with the entry's result
// as its exit status. A program's image stays loaded for the rest of the host process, as a
// driver's does while it is referenced: its code may still run on a thread it started.
#include <platform/program.h>
#include <platform/usermode.h>

#include <map>
#include <mutex>

#include "mip.h"

namespace {

typedef int (*MIP_PROGRAM_ENTRY)(PVOID Instance, PVOID PreviousInstance, PWSTR CommandLine, int ShowCommand);
constexpr int MipShowNormal = 1;

std::mutex MipCommandLinesLock;
std::map<ULONGLONG, PWSTR> MipCommandLines;  // by process sequence; memory of that process

// The command line as memory of the calling process, the new program's.
PWSTR MipPlaceCommandLine(const std::u16string& CommandLine) {
    PVOID base = NULL;
    SIZE_T bytes = (CommandLine.size() + 1) * sizeof(WCHAR);
    SIZE_T size = bytes;
    if (!NT_SUCCESS(NtAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &size, MEM_RESERVE | MEM_COMMIT,
                                            PAGE_READWRITE))) {
        return NULL;
    }
    RtlCopyMemory(base, CommandLine.c_str(), bytes);
    return (PWSTR)base;
}

VOID MipRunProgram(PEPROCESS Process, PVOID Image, MIP_PROGRAM_ENTRY Entry, const std::u16string& CommandLine) {
    ULONGLONG sequence = PsGetProcessSequenceNumber(Process);
    PWSTR commandLine = MipPlaceCommandLine(CommandLine);
    NTSTATUS exitStatus = STATUS_NO_MEMORY;
    if (commandLine) {
        {
            std::lock_guard<std::mutex> guard(MipCommandLinesLock);
            MipCommandLines[sequence] = commandLine;
        }
        exitStatus = (NTSTATUS)Entry(Image, NULL, commandLine, MipShowNormal);
        std::lock_guard<std::mutex> guard(MipCommandLinesLock);
        MipCommandLines.erase(sequence);
    }
    PlatTerminateProcess(Process, exitStatus);
}

// A handle in the creator's process with all access, as CreateProcess returns them.
NTSTATUS MipCreatorHandle(PVOID Object, POBJECT_TYPE Type, ACCESS_MASK Access, PHANDLE Handle) {
    return ObOpenObjectByPointer(Object, 0, NULL, Access, Type, KernelMode, Handle);
}

}  // namespace

NTSTATUS MachineUserCreateProcess(const std::string& HostPath, const std::u16string& ImageName,
                                  const std::u16string& CommandLine, MACHINE_USER_PROCESS* Created) {
    PVOID image, entry;
    NTSTATUS status = MipOpenImage(HostPath, "wWinMain", &image, &entry);
    if (!NT_SUCCESS(status)) return status;
    PLAT_PROCESS_OPTIONS options;
    options.ImageName = ImageName;
    options.Is32Bit = IoIs32bitProcess(NULL);
    options.TokenToCopy = PsReferencePrimaryToken(PsGetCurrentProcess());
    PEPROCESS process;
    status = PlatCreateProcess(options, &process);
    PsDereferencePrimaryToken(options.TokenToCopy);
    if (!NT_SUCCESS(status)) return status;
    HANDLE processHandle;
    status = MipCreatorHandle(process, PsProcessType, PROCESS_ALL_ACCESS, &processHandle);
    PETHREAD thread = NULL;
    if (NT_SUCCESS(status)) {
        status = PlatStartThreadInProcess(
            process, [=] { MipRunProgram(process, image, (MIP_PROGRAM_ENTRY)entry, CommandLine); }, &thread);
        if (!NT_SUCCESS(status)) ZwClose(processHandle);
    }
    if (!NT_SUCCESS(status)) {
        PlatTerminateProcess(process, status);
        ObDereferenceObject(process);
        return status;
    }
    HANDLE threadHandle;
    status = MipCreatorHandle(thread, PsThreadType, THREAD_ALL_ACCESS, &threadHandle);
    if (NT_SUCCESS(status)) {
        *Created = {processHandle, threadHandle, (ULONG)(ULONG_PTR)PsGetProcessId(process),
                    (ULONG)(ULONG_PTR)PsGetThreadId(thread)};
    } else {
        ZwClose(processHandle);
    }
    ObDereferenceObject(thread);
    ObDereferenceObject(process);
    return status;
}

PCWSTR MachineUserCommandLine() {
    std::lock_guard<std::mutex> guard(MipCommandLinesLock);
    auto found = MipCommandLines.find(PsGetProcessSequenceNumber(PsGetCurrentProcess()));
    return found == MipCommandLines.end() ? NULL : found->second;
}

NTSTATUS MachineUserProcessExitStatus(HANDLE ProcessHandle, PNTSTATUS ExitStatus) {
    PEPROCESS process;
    NTSTATUS status = ObReferenceObjectByHandle(ProcessHandle, PROCESS_QUERY_INFORMATION, PsProcessType, UserMode,
                                                (PVOID*)&process, NULL);
    if (!NT_SUCCESS(status)) return status;
    *ExitStatus = PsGetProcessExitStatus(process);
    ObDereferenceObject(process);
    return STATUS_SUCCESS;
}
