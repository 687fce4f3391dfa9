// The program's file calls over its own buffers.
#include "program_io.h"

#include <user_buffer.h>

#include <gtest/gtest.h>

#include <string.h>

HANDLE ProgramOpen(const std::u16string& Path, DWORD Access, DWORD Share, DWORD Disposition, DWORD Flags) {
    return CreateFileW(Path.c_str(), Access, Share, NULL, Disposition, Flags, NULL);
}

BOOL ProgramWrite(HANDLE File, const std::string& Data) {
    UserBuffer<char> buffer(Data.data(), Data.size() ? Data.size() : 1);
    UserBuffer<DWORD> written;
    if (!WriteFile(File, buffer, (DWORD)Data.size(), written, NULL)) return FALSE;
    if (*written == Data.size()) return TRUE;
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
}

std::string ProgramReadToEnd(HANDLE File, DWORD Chunk) {
    UserBuffer<char> buffer(Chunk);
    UserBuffer<DWORD> read;
    std::string data;
    while (ReadFile(File, buffer, Chunk, read, NULL) && *read != 0) data.append(buffer.get(), *read);
    return data;
}

BOOL ProgramMakeFile(const std::u16string& Path, const std::string& Data) {
    HANDLE file = ProgramOpen(Path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    BOOL written = ProgramWrite(file, Data);
    DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return written;
}

std::string ProgramReadFile(const std::u16string& Path) {
    HANDLE file = ProgramOpen(Path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return "(error " + std::to_string(GetLastError()) + ")";
    std::string data = ProgramReadToEnd(file);
    CloseHandle(file);
    return data;
}

std::string ProgramPattern(size_t Length, unsigned Seed) {
    std::string data(Length, '\0');
    for (size_t i = 0; i < Length; i++) data[i] = (char)('a' + (i * 7 + i / 4093 + Seed * 13) % 26);
    return data;
}

NAMES ProgramList(const std::u16string& Search, FINDEX_INFO_LEVELS Level, DWORD Flags) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW((LPCWSTR)Search.c_str(), Level, &data, FindExSearchNameMatch, NULL, Flags);
    if (find == INVALID_HANDLE_VALUE) {
        std::string error = "(error " + std::to_string(GetLastError()) + ")";
        return {std::u16string(error.begin(), error.end())};
    }
    NAMES names;
    do {
        names.emplace_back((const char16_t*)data.cFileName);
    } while (FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(find));
    return names;
}
