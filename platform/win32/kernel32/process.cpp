// Processes: programs started by path (CreateProcessW) with their command line, the handles
// they inherit, their standard handles and exit code, others opened by id with the access their security grants, and the base name of a
// process's main module.
#include <platform/usermode.h>
#include <psapi.h>

#include <algorithm>

#include "basep.h"

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) {
    if (!BaseFaultCheck("OpenProcess")) return NULL;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, bInheritHandle ? OBJ_INHERIT : 0, NULL, NULL);
    CLIENT_ID client = {(HANDLE)(ULONG_PTR)dwProcessId, NULL};
    HANDLE process;
    NTSTATUS status = NtOpenProcess(&process, dwDesiredAccess, &attributes, &client);
    if (!NT_SUCCESS(status)) {
        BaseSetLastNtError(status);
        return NULL;
    }
    return process;
}

// Images have no folder here beyond their name; a path would be cut at its last backslash.
DWORD GetModuleBaseNameW(HANDLE hProcess, HMODULE hModule, LPWSTR lpBaseName, DWORD nSize) {
    if (hModule) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::u16string image;
    NTSTATUS status = MachineUserProcessImageName(hProcess, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, &image);
    if (!NT_SUCCESS(status)) {
        BaseSetLastNtError(status);
        return 0;
    }
    std::u16string_view name(image);
    SIZE_T slash = name.find_last_of(u'\\');
    if (slash != std::u16string_view::npos) name.remove_prefix(slash + 1);
    DWORD count = (DWORD)std::min<SIZE_T>(name.size(), nSize);
    std::copy_n(name.data(), count, lpBaseName);
    if (count < nSize) lpBaseName[count] = 0;
    return count;
}

namespace {

// The image a command line names: its first token, quoted or up to a blank.
std::u16string BaseImageOfCommandLine(std::u16string_view CommandLine) {
    if (!CommandLine.empty() && CommandLine[0] == u'"') {
        SIZE_T end = CommandLine.find(u'"', 1);
        return std::u16string(CommandLine.substr(1, end == std::u16string_view::npos ? end : end - 1));
    }
    return std::u16string(CommandLine.substr(0, CommandLine.find_first_of(u" \t")));
}

// The caller must be able to execute the image, as Windows checks when it maps it.
NTSTATUS BaseCheckImage(const std::u16string& Path) {
    HANDLE file;
    NTSTATUS status = BaseOpenDosPath((LPCWSTR)Path.c_str(), FILE_EXECUTE | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_NON_DIRECTORY_FILE, &file);
    if (NT_SUCCESS(status)) NtClose(file);
    return status;
}

// What the creator hands the program besides its command line: its inheritable handles, and
// with STARTF_USESTDHANDLES its standard handles (the child's own values: inherited ones).
MACHINE_USER_START BaseStartOf(BOOL InheritHandles, LPSTARTUPINFOW StartupInfo) {
    MACHINE_USER_START start;
    start.InheritHandles = InheritHandles != FALSE;
    if (StartupInfo && (StartupInfo->dwFlags & STARTF_USESTDHANDLES)) {
        start.StandardHandles[0] = StartupInfo->hStdInput;
        start.StandardHandles[1] = StartupInfo->hStdOutput;
        start.StandardHandles[2] = StartupInfo->hStdError;
    }
    return start;
}

}  // namespace

// The image is an ELF program of the machine exporting wmain; no search path is tried. The
// machine has no windows, so CREATE_NO_WINDOW asks nothing; no other creation flag is served.
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation) {
    if ((!lpApplicationName && !lpCommandLine) || (dwCreationFlags & ~(DWORD)CREATE_NO_WINDOW) ||
        !lpProcessInformation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string commandLine = lpCommandLine ? (const char16_t*)lpCommandLine : (const char16_t*)lpApplicationName;
    std::u16string image = lpApplicationName ? (const char16_t*)lpApplicationName : BaseImageOfCommandLine(commandLine);
    size_t filePart;
    std::u16string path = BaseFullPathName(image, &filePart);
    std::string hostPath = MachineUserHostPath(path);
    NTSTATUS status = hostPath.empty() ? STATUS_OBJECT_PATH_NOT_FOUND : BaseCheckImage(path);
    MACHINE_USER_PROCESS created;
    if (NT_SUCCESS(status))
        status = MachineUserCreateProcess(hostPath, path, commandLine, BaseStartOf(bInheritHandles, lpStartupInfo),
                                          &created);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    *lpProcessInformation = {created.Process, created.Thread, created.ProcessId, created.ThreadId};
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    NTSTATUS exitStatus;
    NTSTATUS status = MachineUserProcessExitStatus(hProcess, &exitStatus);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    *lpExitCode = (DWORD)exitStatus;
    return TRUE;
}

// A process no program started has an empty command line.
LPWSTR GetCommandLineW(void) {
    PCWSTR commandLine = MachineUserCommandLine();
    return (LPWSTR)(commandLine ? commandLine : u"");
}
