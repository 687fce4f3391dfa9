// The registry as the machine reads it, through the kernel's own key services, and the keys
// it makes for the event-log service.
#include "mip.h"

namespace {

// Reads a value into a buffer that grows to what the registry says it needs.
NTSTATUS MipQueryValue(HANDLE Key, const char16_t* Name, ULONG* Type, std::vector<UCHAR>* Data) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    // Room for 64 bytes of data lets a short value be read with one call.
    std::vector<UCHAR> buffer(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + 64);
    for (;;) {
        ULONG needed = 0;
        NTSTATUS status =
            ZwQueryValueKey(Key, &name, KeyValuePartialInformation, buffer.data(), (ULONG)buffer.size(), &needed);
        // A loop and not a single retry, since the value may grow between two calls.
        if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
            buffer.resize(needed);
            continue;
        }
        if (!NT_SUCCESS(status)) return status;
        PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer.data();
        *Type = info->Type;
        // Both outputs are written only on success; a caller's data is untouched when the query
        // fails.
        Data->assign(info->Data, info->Data + info->DataLength);
        return STATUS_SUCCESS;
    }
}

}  // namespace

NTSTATUS MipOpenKey(const std::u16string& Path, ACCESS_MASK DesiredAccess, PHANDLE Key) {
    UNICODE_STRING name;
    // The name points into Path's own characters, so Path has to outlive the open call.
    RtlInitUnicodeString(&name, Path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    return ZwOpenKey(Key, DesiredAccess, &attributes);
}

NTSTATUS MipQueryDword(HANDLE Key, const char16_t* Name, ULONG* Value) {
    ULONG type;
    std::vector<UCHAR> data;
    NTSTATUS status = MipQueryValue(Key, Name, &type, &data);
    if (!NT_SUCCESS(status)) return status;
    // The length is checked as well as the type, because a value's data can have any size whatever
    // its type says; the copy below takes exactly four bytes.
    if (type != REG_DWORD || data.size() != sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
    RtlCopyMemory(Value, data.data(), sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS MipQueryString(HANDLE Key, const char16_t* Name, std::u16string* Value) {
    ULONG type;
    std::vector<UCHAR> data;
    NTSTATUS status = MipQueryValue(Key, Name, &type, &data);
    if (!NT_SUCCESS(status)) return status;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return STATUS_OBJECT_TYPE_MISMATCH;
    // The stored length is in bytes and may or may not count a terminating null, so trailing nulls
    // are dropped: 6 bytes holding "ab" and a null become 3 characters, then "ab".
    Value->assign((const char16_t*)data.data(), data.size() / sizeof(WCHAR));
    while (!Value->empty() && Value->back() == u'\0') Value->pop_back();
    return STATUS_SUCCESS;
}

std::vector<std::u16string> MipSubKeyNames(HANDLE Key) {
    std::vector<std::u16string> names;
    std::vector<UCHAR> buffer(512);
    // The index moves on only after a name is stored, so a retry with a larger buffer asks for the
    // same subkey again.
    for (ULONG index = 0;;) {
        ULONG needed = 0;
        NTSTATUS status = ZwEnumerateKey(Key, index, KeyBasicInformation, buffer.data(), (ULONG)buffer.size(), &needed);
        if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
            buffer.resize(needed);
            continue;
        }
        // The end of the list and a real failure both finish here, so a caller gets the names read
        // so far and cannot tell the two apart.
        if (!NT_SUCCESS(status)) return names;
        PKEY_BASIC_INFORMATION info = (PKEY_BASIC_INFORMATION)buffer.data();
        // NameLength counts bytes and the name has no terminating null, so 12 bytes make a name of
        // 6 characters.
        names.emplace_back(info->Name, info->NameLength / sizeof(WCHAR));
        index++;
    }
}

NTSTATUS MipDeleteKeyTree(HANDLE Key) {
    // The names are all collected before anything is deleted, as deleting during the enumeration
    // would shift the indexes and skip subkeys. Children go first because a key that still has
    // subkeys cannot be deleted.
    for (const std::u16string& subKey : MipSubKeyNames(Key)) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, subKey.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, Key, NULL);
        HANDLE child;
        NTSTATUS status = ZwOpenKey(&child, KEY_ALL_ACCESS, &attributes);
        if (NT_SUCCESS(status)) {
            status = MipDeleteKeyTree(child);
            ZwClose(child);
        }
        // The first failure stops the walk: subkeys already deleted stay deleted, and Key itself
        // remains. In either case the handle is still the caller's to close.
        if (!NT_SUCCESS(status)) return status;
    }
    return ZwDeleteKey(Key);
}

// Every Windows has a key per event log, under which event sources register, with the log's
// MaxSize. They are made the first time a root boots and kept from then on.
NTSTATUS MipCreateEventLogKeys() {
    // The parent comes first in the list, since creating a key does not create missing parents.
    for (const char16_t* path : {MIP_SERVICES_PATH u"\\EventLog", MIP_SERVICES_PATH u"\\EventLog\\System",
                                 MIP_SERVICES_PATH u"\\EventLog\\Application"}) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        HANDLE key;
        ULONG disposition;
        NTSTATUS status =
            ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, &disposition);
        if (!NT_SUCCESS(status)) return status;
        BOOLEAN log = RtlWcsICmp(path, MIP_SERVICES_PATH u"\\EventLog") != 0;
        // Only the two log keys get a MaxSize, and only when this call created them, so a size set
        // later survives the next boot.
        if (log && disposition == REG_CREATED_NEW_KEY) {
            UNICODE_STRING valueName;
            RtlInitUnicodeString(&valueName, u"MaxSize");
            ULONG maxSize = ELF_DEFAULT_MAX_SIZE;
            status = ZwSetValueKey(key, &valueName, 0, REG_DWORD, &maxSize, sizeof(maxSize));
        }
        // Closed before the status is looked at, so a failed value write does not leave the key
        // open.
        ZwClose(key);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}
