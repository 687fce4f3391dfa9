// The Windows folder, the system folder and the temporary folder: the machine's \SystemRoot
// is C:\Windows.
#include <platform/usermode.h>
#include <string.h>

#include <string_view>

#include "basep.h"

namespace {

// The text with its NUL when it fits: its length; else the size it needs, NUL included.
UINT BaseCopyFolder(std::u16string_view Folder, LPWSTR Buffer, UINT Size) {
    if (!Buffer || Size <= Folder.size()) return (UINT)Folder.size() + 1;
    memcpy(Buffer, Folder.data(), Folder.size() * sizeof(WCHAR));
    Buffer[Folder.size()] = 0;
    return (UINT)Folder.size();
}

}  // namespace

UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) { return BaseCopyFolder(u"C:\\Windows", lpBuffer, uSize); }

UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return BaseCopyFolder(u"C:\\Windows\\System32", lpBuffer, uSize);
}

// The processes carry the machine's system environment alone, whose TEMP is
// %SystemRoot%\TEMP, as a service's or an elevated installer's would be.
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
    return BaseCopyFolder(u"C:\\Windows\\Temp\\", lpBuffer, nBufferLength);
}

// A 32-bit Windows has no 32-bit system folder of its own.
UINT GetSystemWow64DirectoryW(LPWSTR lpBuffer, UINT uSize) {
    if (!MachineUserIs64BitSystem()) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return 0;
    }
    return BaseCopyFolder(u"C:\\Windows\\SysWOW64", lpBuffer, uSize);
}
