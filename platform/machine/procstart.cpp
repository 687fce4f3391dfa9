// Programs that other programs start (CreateProcessW): an ELF image by path, entered at its
// exported wmain (as `ntmachine run` enters it) on the first thread of a new process whose
// token is a copy of its creator's, with its command line and the arguments split from it as
// Windows' C run-time splits them, in the new process's own memory, and the standard handles
// and inherited handles its creator hands it. The process ends with the entry's result as its
// exit status. A program's image stays loaded for the rest of the host process, as a driver's
// does while it is referenced: its code may still run on a thread it started.
#include <platform/program.h>
#include <platform/usermode.h>

#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "mip.h"

namespace {

typedef int (*MIP_PROGRAM_ENTRY)(int Argc, PWSTR* Argv);

// What Windows keeps in a process's parameters block: its command line (memory of that
// process) and its standard handles.
struct MIP_PROCESS_PARAMETERS {
    PWSTR CommandLine = NULL;
    HANDLE StandardHandles[3] = {};
};
std::mutex MipParametersLock;
std::map<ULONGLONG, MIP_PROCESS_PARAMETERS> MipParameters;  // by process sequence

constexpr USHORT MipNoMachine = 0;

// The arguments of a command line: blanks separate them outside quotes; 2n backslashes before
// a quote are n and the quote opens or closes, 2n+1 are n and a quote of the argument;
// backslashes before anything else stay.
std::vector<std::u16string> MipSplitCommandLine(const std::u16string& Line) {
    std::vector<std::u16string> arguments;
    SIZE_T i = 0;
    for (;;) {
        while (i < Line.size() && (Line[i] == u' ' || Line[i] == u'\t')) i++;
        if (i == Line.size()) return arguments;
        std::u16string argument;
        BOOLEAN quoted = FALSE;
        for (; i < Line.size() && (quoted || (Line[i] != u' ' && Line[i] != u'\t')); i++) {
            SIZE_T slashes = 0;
            while (i < Line.size() && Line[i] == u'\\') slashes++, i++;
            if (i < Line.size() && Line[i] == u'"') {
                argument.append(slashes / 2, u'\\');
                if (slashes % 2) argument.push_back(u'"');
                else quoted = !quoted;
                continue;
            }
            argument.append(slashes, u'\\');
            if (i == Line.size()) break;
            if (!quoted && (Line[i] == u' ' || Line[i] == u'\t')) break;
            argument.push_back(Line[i]);
        }
        arguments.push_back(argument);
    }
}

// One block of the calling process, the new program's: the command line, then the argument
// vector and its texts.
struct MIP_PROGRAM_MEMORY {
    PWSTR CommandLine;
    PWSTR* Argv;
    int Argc;
};

BOOLEAN MipPlaceProgramMemory(const std::u16string& CommandLine, MIP_PROGRAM_MEMORY* Memory) {
    std::vector<std::u16string> arguments = MipSplitCommandLine(CommandLine);
    SIZE_T characters = CommandLine.size() + 1;
    for (const std::u16string& argument : arguments) characters += argument.size() + 1;
    SIZE_T vector = (arguments.size() + 1) * sizeof(PWSTR);
    PVOID base = NULL;
    SIZE_T size = vector + characters * sizeof(WCHAR);
    if (!NT_SUCCESS(NtAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &size, MEM_RESERVE | MEM_COMMIT,
                                            PAGE_READWRITE))) {
        return FALSE;
    }
    Memory->Argv = (PWSTR*)base;
    PWSTR text = (PWSTR)((PUCHAR)base + vector);
    Memory->CommandLine = text;
    RtlCopyMemory(text, CommandLine.c_str(), (CommandLine.size() + 1) * sizeof(WCHAR));
    text += CommandLine.size() + 1;
    for (SIZE_T a = 0; a < arguments.size(); a++) {
        Memory->Argv[a] = text;
        RtlCopyMemory(text, arguments[a].c_str(), (arguments[a].size() + 1) * sizeof(WCHAR));
        text += arguments[a].size() + 1;
    }
    Memory->Argv[arguments.size()] = NULL;
    Memory->Argc = (int)arguments.size();
    return TRUE;
}

VOID MipForgetParameters(PEPROCESS Process) {
    std::lock_guard<std::mutex> guard(MipParametersLock);
    MipParameters.erase(PsGetProcessSequenceNumber(Process));
}

VOID MipRunProgram(PEPROCESS Process, MIP_PROGRAM_ENTRY Entry, const std::u16string& CommandLine) {
    ULONGLONG sequence = PsGetProcessSequenceNumber(Process);
    MIP_PROGRAM_MEMORY memory;
    NTSTATUS exitStatus = STATUS_NO_MEMORY;
    if (MipPlaceProgramMemory(CommandLine, &memory)) {
        {
            std::lock_guard<std::mutex> guard(MipParametersLock);
            MipParameters[sequence].CommandLine = memory.CommandLine;
        }
        exitStatus = (NTSTATUS)Entry(memory.Argc, memory.Argv);
    }
    MipForgetParameters(Process);
    PlatTerminateProcess(Process, exitStatus);
}

// A handle in the creator's process with all access, as CreateProcess returns them.
NTSTATUS MipCreatorHandle(PVOID Object, POBJECT_TYPE Type, ACCESS_MASK Access, PHANDLE Handle) {
    return ObOpenObjectByPointer(Object, 0, NULL, Access, Type, KernelMode, Handle);
}

// The bitness the image is built for; a 64-bit image does not run on a 32-bit Windows.
NTSTATUS MipImageBitness(PVOID Image, BOOLEAN* Is32Bit) {
    auto machine = (const USHORT*)dlsym(Image, "ImageFileMachine");
    switch (machine ? *machine : MipNoMachine) {
    case MipNoMachine: *Is32Bit = IoIs32bitProcess(NULL); return STATUS_SUCCESS;
    case IMAGE_FILE_MACHINE_I386: *Is32Bit = TRUE; return STATUS_SUCCESS;
    case IMAGE_FILE_MACHINE_AMD64:
        *Is32Bit = FALSE;
        return KiSystemConfiguration.Is64Bit ? STATUS_SUCCESS : STATUS_INVALID_IMAGE_FORMAT;
    default: return STATUS_INVALID_IMAGE_FORMAT;
    }
}

}  // namespace

NTSTATUS MachineUserCreateProcess(const std::string& HostPath, const std::u16string& ImageName,
                                  const std::u16string& CommandLine, const MACHINE_USER_START& Start,
                                  MACHINE_USER_PROCESS* Created) {
    PVOID image, entry;
    NTSTATUS status = MipOpenImage(HostPath, "wmain", &image, &entry);
    if (!NT_SUCCESS(status)) return status;
    PLAT_PROCESS_OPTIONS options;
    options.ImageName = ImageName;
    status = MipImageBitness(image, &options.Is32Bit);
    if (!NT_SUCCESS(status)) return status;
    options.InheritHandles = Start.InheritHandles;
    options.TokenToCopy = PsReferencePrimaryToken(PsGetCurrentProcess());
    PEPROCESS process;
    status = PlatCreateProcess(options, &process);
    PsDereferencePrimaryToken(options.TokenToCopy);
    if (!NT_SUCCESS(status)) return status;
    {
        std::lock_guard<std::mutex> guard(MipParametersLock);
        MIP_PROCESS_PARAMETERS& parameters = MipParameters[PsGetProcessSequenceNumber(process)];
        std::copy(std::begin(Start.StandardHandles), std::end(Start.StandardHandles), parameters.StandardHandles);
    }
    HANDLE processHandle;
    status = MipCreatorHandle(process, PsProcessType, PROCESS_ALL_ACCESS, &processHandle);
    PETHREAD thread = NULL;
    if (NT_SUCCESS(status)) {
        status = PlatStartThreadInProcess(
            process, [=] { MipRunProgram(process, (MIP_PROGRAM_ENTRY)entry, CommandLine); }, &thread);
        if (!NT_SUCCESS(status)) ZwClose(processHandle);
    }
    if (!NT_SUCCESS(status)) {
        MipForgetParameters(process);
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
    std::lock_guard<std::mutex> guard(MipParametersLock);
    auto found = MipParameters.find(PsGetProcessSequenceNumber(PsGetCurrentProcess()));
    return found == MipParameters.end() ? NULL : found->second.CommandLine;
}

HANDLE MachineUserStandardHandle(ULONG Index) {
    std::lock_guard<std::mutex> guard(MipParametersLock);
    auto found = MipParameters.find(PsGetProcessSequenceNumber(PsGetCurrentProcess()));
    return found == MipParameters.end() ? NULL : found->second.StandardHandles[Index];
}

// A process no program started keeps what it sets for the rest of the host process.
VOID MachineUserSetStandardHandle(ULONG Index, HANDLE Handle) {
    std::lock_guard<std::mutex> guard(MipParametersLock);
    MipParameters[PsGetProcessSequenceNumber(PsGetCurrentProcess())].StandardHandles[Index] = Handle;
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
