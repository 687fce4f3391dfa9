// A module's path: the Windows path LoadLibraryW loaded an image by, or for the process
// itself the image name the machine gave it. A buffer too small gets the path cut, with its
// NUL, and ERROR_INSUFFICIENT_BUFFER, as Windows from 6.0 on answers.
#include <platform/usermode.h>

#include "basep.h"

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::u16string path;
    if (hModule) {
        if (!BaseModulePath(hModule, &path)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
    } else {
        NTSTATUS status = MachineUserProcessImageName(GetCurrentProcess(), PROCESS_QUERY_LIMITED_INFORMATION, &path);
        if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    }
    if (!lpFilename || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() < nSize) {
        memcpy(lpFilename, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
        return (DWORD)path.size();
    }
    memcpy(lpFilename, path.data(), (nSize - 1) * sizeof(WCHAR));
    lpFilename[nSize - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
}
