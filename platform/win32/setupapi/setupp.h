// setupapi internals: whole files read and written through the system services, and the
// parsed INF.
#pragma once

#include <platform/userheap.h>
#include <setupapi.h>
#include <winternl.h>

#include <string>
#include <vector>

// The file's bytes, or the Win32 error of the open or read.
DWORD SetupapipReadFile(PCWSTR Path, std::vector<UCHAR>* Data);
// Creates or replaces the file with the bytes; the Win32 error, or ERROR_SUCCESS.
DWORD SetupapipWriteFile(PCWSTR Path, const UCHAR* Data, SIZE_T Size);

// An INF: its sections in file order, each line's key (empty when none) and fields, the
// %strings% already replaced.
struct SETUPAPIP_INF_LINE {
    std::u16string Key;
    BOOLEAN HasKey;
    std::vector<std::u16string> Fields;
};
struct SETUPAPIP_INF_SECTION {
    std::u16string Name;
    std::vector<SETUPAPIP_INF_LINE> Lines;
};
struct SETUPAPIP_INF {
    ULONG Magic;
    std::vector<SETUPAPIP_INF_SECTION> Sections;
};
constexpr ULONG SetupapipInfMagic = 0x46666e49;  // "InfF"

// Parses the text; FALSE with the 1-based line of the first error.
BOOLEAN SetupapipParseInf(std::u16string_view Text, SETUPAPIP_INF* Inf, PUINT ErrorLine);
BOOLEAN SetupapipSameText(std::u16string_view Text1, std::u16string_view Text2);  // case-insensitive
