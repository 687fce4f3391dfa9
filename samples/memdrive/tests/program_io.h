// A program's side of the end-to-end tests: files made, written and read back through Win32,
// with buffers of the program's own memory. Call these on a program's thread.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

HANDLE ProgramOpen(const std::u16string& Path, DWORD Access, DWORD Share, DWORD Disposition, DWORD Flags = 0);
// TRUE when every byte went; the last error otherwise.
BOOL ProgramWrite(HANDLE File, const std::string& Data);
// From the file's position to its end, in reads of Chunk bytes.
std::string ProgramReadToEnd(HANDLE File, DWORD Chunk = 65536);
// A new file (CREATE_ALWAYS) holding Data, closed again.
BOOL ProgramMakeFile(const std::u16string& Path, const std::string& Data);
// The whole file, opened for reading; "(error N)" when it cannot be opened.
std::string ProgramReadFile(const std::u16string& Path);
// Length bytes that differ for each Seed and at each offset.
std::string ProgramPattern(size_t Length, unsigned Seed);

typedef std::vector<std::u16string> NAMES;
// Every name FindFirstFileExW and FindNextFileW give for the search path, in order; the last
// error of a failed first call as "(error N)".
NAMES ProgramList(const std::u16string& Search, FINDEX_INFO_LEVELS Level = FindExInfoStandard, DWORD Flags = 0);

// One ReadFile or WriteFile at Offset, given in an OVERLAPPED of the program's; TRUE when
// every byte moved, the last error otherwise.
BOOL ProgramTransferAt(HANDLE File, BOOL Write, LONGLONG Offset, PVOID Buffer, DWORD Length);
// Reads and writes at offsets below zero that are neither the end-of-file marker nor the
// position marker, each of which must fail with ERROR_INVALID_PARAMETER: "read at -5: error
// 38" for each that did not.
std::vector<std::string> ProgramUnrefusedNegativeOffsets(HANDLE File);
