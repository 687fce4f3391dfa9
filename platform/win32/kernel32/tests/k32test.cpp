// What the kernel32 tests share.
#include "k32test.h"

std::string K32TestReadFile(const std::u16string& Path, DWORD* Error) {
    HANDLE file = CreateFileW((LPCWSTR)Path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
    if (Error) *Error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string content;
    // A file of 1500 bytes arrives as 700, 700 and 100; the next read succeeds with 0 bytes and
    // ends the loop. A failing read ends it too, keeping what came before.
    char chunk[700];
    DWORD read = 0;
    while (ReadFile(file, chunk, sizeof(chunk), &read, NULL) && read) content.append(chunk, read);
    CloseHandle(file);
    return content;
}
