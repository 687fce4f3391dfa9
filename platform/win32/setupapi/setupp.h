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
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"; FALSE for anything else.
BOOLEAN SetupapipParseGuid(std::u16string_view Text, LPGUID Guid);
// The same form, upper-case hex digits, as the Enum keys keep class GUIDs.
std::u16string SetupapipFormatGuid(const GUID& Guid);
BOOL SetupapipFail(DWORD Error);

// The machine's enumeration tree: every device's instance id ("ROOT\\VPNPBUS\\0000"), a
// device's hardware ids, and whether any device's driver runs as the service.
std::vector<std::u16string> SetupapipRegisteredDevices();
std::vector<std::u16string> SetupapipHardwareIds(const std::u16string& InstanceId);
BOOLEAN SetupapipDeviceOfServiceExists(const std::u16string& Service);
// The service a registered device's driver runs as, and the software key of its driver
// (HKLM-relative, "SYSTEM\\CurrentControlSet\\Control\\Class\\{class}\\<nnnn>"); empty without one.
std::u16string SetupapipServiceOf(const std::u16string& InstanceId);
std::u16string SetupapipDriverKey(const std::u16string& InstanceId);
// Deletes the HKLM-relative key and its subkeys, the deepest first.
DWORD SetupapipDeleteTree(const std::u16string& Name);
// "<Windows>\inf\<FileName>".
std::u16string SetupapipOemInfPath(const std::u16string& FileName);
