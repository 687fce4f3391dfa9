// The computer's NetBIOS name, as Windows keeps it in the registry; a machine whose registry
// names none is "NTMACHINE", the name its event log records carry.
#include "basep.h"

namespace {

constexpr const char16_t* BaseComputerNameKey =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
constexpr const char16_t* BaseDefaultComputerName = u"NTMACHINE";

}  // namespace

BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) {
    std::u16string name = BaseQueryMachineText(BaseComputerNameKey, u"ComputerName");
    if (name.empty() || name.size() > MAX_COMPUTERNAME_LENGTH) name = BaseDefaultComputerName;
    DWORD needed = (DWORD)name.size() + 1;
    if (!lpBuffer || *nSize < needed) {
        *nSize = needed;
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    memcpy(lpBuffer, name.c_str(), needed * sizeof(WCHAR));
    *nSize = needed - 1;
    return TRUE;
}
