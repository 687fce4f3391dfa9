// The Windows folder and the system folder: the machine's \SystemRoot is C:\Windows.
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
