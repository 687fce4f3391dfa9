// The computer's NetBIOS name, as Windows keeps it in the registry; a machine whose registry
// names none is "NTMACHINE", the name its event log records carry.
#include "basep.h"

namespace {

constexpr const char16_t* BaseComputerNameKey =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
constexpr const char16_t* BaseDefaultComputerName = u"NTMACHINE";

struct BASE_NAME_RECORDS {
    HANDLE Key;
    ULONG Returned;
    UNICODE_STRING Name;
    UNICODE_STRING ValueName;
    OBJECT_ATTRIBUTES Attributes;
    UCHAR Value[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + (MAX_COMPUTERNAME_LENGTH + 1) * sizeof(WCHAR)];
};

std::u16string BaseRegisteredComputerName() {
    BASE_USER_RECORD<BASE_NAME_RECORDS> records;
    if (!records) return u"";
    RtlInitUnicodeString(&records->Name, BaseComputerNameKey);
    RtlInitUnicodeString(&records->ValueName, u"ComputerName");
    InitializeObjectAttributes(&records->Attributes, &records->Name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    if (!NT_SUCCESS(NtOpenKey(&records->Key, KEY_QUERY_VALUE, &records->Attributes))) return u"";
    NTSTATUS status = NtQueryValueKey(records->Key, &records->ValueName, KeyValuePartialInformation, records->Value,
                                      sizeof(records->Value), &records->Returned);
    NtClose(records->Key);
    auto value = (PKEY_VALUE_PARTIAL_INFORMATION)records->Value;
    if (!NT_SUCCESS(status) || value->Type != REG_SZ) return u"";
    std::u16string name((const char16_t*)value->Data, value->DataLength / sizeof(WCHAR));
    while (!name.empty() && name.back() == u'\0') name.pop_back();
    return name;
}

}  // namespace

BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) {
    std::u16string name = BaseRegisteredComputerName();
    if (name.empty()) name = BaseDefaultComputerName;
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
