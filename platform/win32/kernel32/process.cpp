// Other processes of the machine: opened by id, with the access their security grants, and
// the base name of their main module.
#include <platform/usermode.h>
#include <psapi.h>

#include <algorithm>

#include "basep.h"

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) {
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
