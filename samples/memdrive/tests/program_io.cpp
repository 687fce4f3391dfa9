// The program's file calls over its own buffers.
#include "program_io.h"

#include <user_buffer.h>

#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

HANDLE ProgramOpen(const std::u16string& Path, DWORD Access, DWORD Share, DWORD Disposition, DWORD Flags) {
    return CreateFileW(Path.c_str(), Access, Share, NULL, Disposition, Flags, NULL);
}

BOOL ProgramWrite(HANDLE File, const std::string& Data) {
    // Empty Data still gets a buffer of one byte, filled from the string's terminating null, while
    // WriteFile is told a length of 0.
    UserBuffer<char> buffer(Data.data(), Data.size() ? Data.size() : 1);
    UserBuffer<DWORD> written;
    if (!WriteFile(File, buffer, (DWORD)Data.size(), written, NULL)) return FALSE;
    // WriteFile can succeed with a smaller count and set no error, so a short write is given one
    // here for callers that report GetLastError.
    if (*written == Data.size()) return TRUE;
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
}

// A read of zero bytes and a failed read both end the loop, and either way the bytes gathered so
// far are returned.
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
    // CloseHandle may change the last error, so the write's is kept across it for the caller.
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
    // The i / 4093 term shifts the 26-letter cycle by one every 4093 bytes. With Seed 0, byte 4 is
    // 28 % 26 = 2, 'c', and byte 4093 is (28651 + 1) % 26 = 0, 'a', where the plain cycle would
    // give 'z'.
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
    // FindNextFileW returns FALSE at the end and on failure alike; only the last error tells them
    // apart, and it must be read before FindClose.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(find));
    return names;
}

BOOL ProgramTransferAt(HANDLE File, BOOL Write, LONGLONG Offset, PVOID Buffer, DWORD Length) {
    UserBuffer<OVERLAPPED> at;
    UserBuffer<DWORD> done;
    *at = {};
    at->Offset = (DWORD)Offset;
    // The unsigned cast keeps the shift free of sign bits: -3 gives Offset 0xFFFFFFFD and
    // OffsetHigh 0xFFFFFFFF.
    at->OffsetHigh = (DWORD)((ULONGLONG)Offset >> 32);
    BOOL moved = Write ? WriteFile(File, Buffer, Length, done, at) : ReadFile(File, Buffer, Length, done, at);
    if (!moved) return FALSE;
    if (*done == Length) return TRUE;
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
}

std::vector<std::string> ProgramUnrefusedNegativeOffsets(HANDLE File) {
    // Either half alone of a marker is no marker.
    const LONGLONG offsets[] = {-3, -5, -4096, -(1LL << 32), -(1LL << 32) - 1, -(1LL << 32) - 2, LLONG_MIN};
    UserBuffer<char> buffer(16);
    memset(buffer.get(), 'n', 16);
    std::vector<std::string> unrefused;
    for (LONGLONG offset : offsets) {
        for (BOOL write : {FALSE, TRUE}) {
            // Clears the ERROR_INVALID_PARAMETER of the round before, which would otherwise pass
            // for a refusal if a call failed without setting an error.
            SetLastError(NO_ERROR);
            DWORD error = ProgramTransferAt(File, write, offset, buffer, 16) ? NO_ERROR : GetLastError();
            if (error == ERROR_INVALID_PARAMETER) continue;
            // A transfer that went through is listed too, as "error 0".
            unrefused.push_back(std::string(write ? "write" : "read") + " at " + std::to_string(offset) + ": error " +
                                std::to_string(error));
        }
    }
    return unrefused;
}
