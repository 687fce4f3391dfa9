// Text values the base services read from the machine's registry through the system services.
#include "basep.h"

namespace {

// A value of this many characters at most is read; a longer one reads as none.
constexpr SIZE_T BaseMachineTextChars = 256;

struct BASE_TEXT_RECORDS {
    HANDLE Key;
    ULONG Returned;
    UNICODE_STRING Name;
    UNICODE_STRING ValueName;
    OBJECT_ATTRIBUTES Attributes;
    UCHAR Value[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + BaseMachineTextChars * sizeof(WCHAR)];
};

}  // namespace

std::u16string BaseQueryMachineText(LPCWSTR KeyName, LPCWSTR ValueName) {
    BASE_USER_RECORD<BASE_TEXT_RECORDS> records;
    if (!records) return u"";
    RtlInitUnicodeString(&records->Name, KeyName);
    RtlInitUnicodeString(&records->ValueName, ValueName);
    InitializeObjectAttributes(&records->Attributes, &records->Name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    if (!NT_SUCCESS(NtOpenKey(&records->Key, KEY_QUERY_VALUE, &records->Attributes))) return u"";
    NTSTATUS status = NtQueryValueKey(records->Key, &records->ValueName, KeyValuePartialInformation, records->Value,
                                      sizeof(records->Value), &records->Returned);
    NtClose(records->Key);
    auto value = (PKEY_VALUE_PARTIAL_INFORMATION)records->Value;
    if (!NT_SUCCESS(status) || value->Type != REG_SZ) return u"";
    std::u16string text((const char16_t*)value->Data, value->DataLength / sizeof(WCHAR));
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}
