// The service keys as the service control manager reads and writes them: a service's
// configuration values, its mark for deletion, and the removal of its key.
#include "mip.h"

namespace {

// MachineReadServiceConfig reports this start type for a key that has no Start value.
constexpr ULONG MipDefaultStart = 3;  // on demand

// The callers keep the result in a variable, or pass it straight into a call, because a
// UNICODE_STRING made from it would only point at its buffer.
std::u16string MipServiceKeyPath(const std::u16string& Name) { return MIP_SERVICES_PATH u"\\" + Name; }

NTSTATUS MipSetValue(HANDLE Key, const char16_t* Name, ULONG Type, const void* Data, ULONG Size) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    return ZwSetValueKey(Key, &name, 0, Type, (PVOID)Data, Size);
}

// MACHINE_SERVICE_NO_CHANGE leaves the stored value alone and counts as success, so a caller can
// change one field and the chain in MipWriteServiceConfig goes on.
NTSTATUS MipSetDword(HANDLE Key, const char16_t* Name, ULONG Value) {
    if (Value == MACHINE_SERVICE_NO_CHANGE) return STATUS_SUCCESS;
    return MipSetValue(Key, Name, REG_DWORD, &Value, sizeof(Value));
}

// No value leaves the key as it is, while an empty string is written as a lone terminator. The
// size is in bytes and counts the terminator: "x.sys" has 5 characters and is stored as (5 + 1) *
// 2 = 12 bytes.
NTSTATUS MipSetString(HANDLE Key, const char16_t* Name, ULONG Type, const std::optional<std::u16string>& Value) {
    if (!Value) return STATUS_SUCCESS;
    return MipSetValue(Key, Name, Type, Value->c_str(), (ULONG)((Value->size() + 1) * sizeof(WCHAR)));
}

}  // namespace

NTSTATUS MipCreateServiceKey(const std::u16string& Name, PHANDLE Key, PULONG Disposition) {
    std::u16string path = MipServiceKeyPath(Name);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    // An existing key is opened rather than refused; Disposition tells the caller which of the two
    // happened.
    return ZwCreateKey(Key, KEY_ALL_ACCESS, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, Disposition);
}

// The first failure ends the writing and is returned. Values written before it stay in the key, as
// nothing is rolled back.
NTSTATUS MipWriteServiceConfig(HANDLE Key, const MACHINE_SERVICE_CONFIG& Config) {
    NTSTATUS status = MipSetDword(Key, u"Type", Config.Type);
    if (NT_SUCCESS(status)) status = MipSetDword(Key, u"Start", Config.Start);
    if (NT_SUCCESS(status)) status = MipSetDword(Key, u"ErrorControl", Config.ErrorControl);
    if (NT_SUCCESS(status)) status = MipSetString(Key, u"ImagePath", REG_EXPAND_SZ, Config.ImagePath);
    if (NT_SUCCESS(status)) status = MipSetString(Key, u"Group", REG_SZ, Config.Group);
    if (NT_SUCCESS(status)) status = MipSetString(Key, u"DisplayName", REG_SZ, Config.DisplayName);
    return status;
}

// A key that cannot be opened counts as not marked, so a caller learns that a service is missing
// from its own open of the key.
BOOLEAN MipServiceMarked(const std::u16string& Name) {
    HANDLE key;
    if (!NT_SUCCESS(MipOpenKey(MipServiceKeyPath(Name), KEY_READ, &key))) return FALSE;
    ULONG flag = 0;
    MipQueryDword(key, u"DeleteFlag", &flag);
    ZwClose(key);
    return flag != 0;
}

NTSTATUS MipMarkServiceKey(const std::u16string& Name) {
    HANDLE key;
    NTSTATUS status = MipOpenKey(MipServiceKeyPath(Name), KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    status = MipSetDword(key, u"DeleteFlag", 1);
    ZwClose(key);
    return status;
}

NTSTATUS MipDeleteServiceKey(const std::u16string& Name) {
    HANDLE key;
    NTSTATUS status = MipOpenKey(MipServiceKeyPath(Name), KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    status = MipDeleteKeyTree(key);
    ZwClose(key);
    return status;
}

NTSTATUS MachineReadServiceConfig(const std::u16string& Name, MACHINE_SERVICE_CONFIG* Config) {
    HANDLE key;
    NTSTATUS status = MipOpenKey(MipServiceKeyPath(Name), KEY_READ, &key);
    if (!NT_SUCCESS(status)) return status;
    *Config = {};
    // The defaults go in before the queries, whose results are ignored.
    Config->Start = MipDefaultStart;
    Config->ErrorControl = 0;
    MipQueryDword(key, u"Type", &Config->Type);
    MipQueryDword(key, u"Start", &Config->Start);
    MipQueryDword(key, u"ErrorControl", &Config->ErrorControl);
    for (auto [name, value] : {std::pair{u"ImagePath", &Config->ImagePath}, std::pair{u"Group", &Config->Group},
                               std::pair{u"DisplayName", &Config->DisplayName}}) {
        std::u16string text;
        // A string is set only when its query succeeds, so a missing value stays distinct from an
        // empty one.
        if (NT_SUCCESS(MipQueryString(key, name, &text))) *value = text;
    }
    ZwClose(key);
    return STATUS_SUCCESS;
}

NTSTATUS MachineChangeServiceConfig(const std::u16string& Name, const MACHINE_SERVICE_CONFIG& Config) {
    // A service without a key passes this test and gets its error from the open below.
    if (MipServiceMarked(Name)) return STATUS_DELETE_PENDING;
    HANDLE key;
    NTSTATUS status = MipOpenKey(MipServiceKeyPath(Name), KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    status = MipWriteServiceConfig(key, Config);
    ZwClose(key);
    return status;
}

// A services key that cannot be opened gives an empty list, just as one without subkeys does.
std::vector<std::u16string> MachineServiceNames() {
    HANDLE services;
    if (!NT_SUCCESS(MipOpenKey(MIP_SERVICES_PATH, KEY_READ, &services))) return {};
    std::vector<std::u16string> names = MipSubKeyNames(services);
    ZwClose(services);
    return names;
}

BOOLEAN MachineServiceMarkedForDeletion(const std::u16string& Name) { return MipServiceMarked(Name); }
