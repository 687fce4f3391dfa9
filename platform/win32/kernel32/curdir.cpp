// The current directory of each process: a full DOS path with its final separator, set only
// to a directory that exists. A process starts in the system directory.
#include <platform/usermode.h>

#include <map>
#include <mutex>

#include "basep.h"

namespace {

const char16_t BaseInitialDirectory[] = u"C:\\Windows\\System32\\";

std::mutex BaseCurrentDirectoryLock;
// By process id; an entry of an earlier process of the same id is not the caller's.
struct BASE_CURRENT_DIRECTORY {
    ULONGLONG Process;  // its sequence number
    std::u16string Path;
};
std::map<ULONG, BASE_CURRENT_DIRECTORY> BaseCurrentDirectories;

}  // namespace

std::u16string BaseCurrentDirectory() {
    std::lock_guard<std::mutex> guard(BaseCurrentDirectoryLock);
    auto found = BaseCurrentDirectories.find(MachineUserCurrentProcessId());
    if (found == BaseCurrentDirectories.end() || found->second.Process != MachineUserCurrentProcessSequence())
        return BaseInitialDirectory;
    return found->second.Path;
}

// The directory without its final separator, but for a drive's root ("C:\").
DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
    std::u16string current = BaseCurrentDirectory();
    if (current.size() > 3 && current.back() == u'\\') current.pop_back();
    if (current.size() >= nBufferLength) return (DWORD)(current.size() + 1);
    memcpy(lpBuffer, current.c_str(), (current.size() + 1) * sizeof(WCHAR));
    return (DWORD)current.size();
}

BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) {
    if (!lpPathName || !*lpPathName) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    size_t filePart;
    std::u16string full = BaseFullPathName(lpPathName, &filePart);
    if (full.back() != u'\\') full += u'\\';
    HANDLE directory;
    NTSTATUS status = BaseOpenDosPath((LPCWSTR)full.c_str(), FILE_TRAVERSE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      FILE_DIRECTORY_FILE, &directory);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    NtClose(directory);
    std::lock_guard<std::mutex> guard(BaseCurrentDirectoryLock);
    BaseCurrentDirectories[MachineUserCurrentProcessId()] = {MachineUserCurrentProcessSequence(), full};
    return TRUE;
}
