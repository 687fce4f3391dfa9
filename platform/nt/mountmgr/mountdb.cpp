// The MountedDevices database: one value per point, named by the point, whose binary data is
// the unique id of the volume it belongs to; a volume that comes back gets the same points.
// Also the manager's own NoAutoMount setting under its service key.
#include "mountmgrp.h"

namespace {

constexpr WCHAR MountedDevicesKey[] = u"\\Registry\\Machine\\System\\MountedDevices";

// ZwCreateKey opens the key if it exists and makes it if not, so a first write needs no separate
// set-up. On success the caller owns the handle and must close it.
NTSTATUS OpenKey(const std::u16string& Path, PHANDLE Key) {
    UNICODE_STRING name{(USHORT)(Path.size() * sizeof(WCHAR)), (USHORT)(Path.size() * sizeof(WCHAR)),
                        (PWSTR)Path.c_str()};
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle stays out of the calling process's own handle table; requests can run in the
    // context of the thread that sent them.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    return ZwCreateKey(Key, KEY_ALL_ACCESS, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
}

// Every value of MountedDevices as (name, data); values that cannot be read are skipped.
std::vector<std::pair<std::u16string, std::string>> ReadAll() {
    std::vector<std::pair<std::u16string, std::string>> values;
    HANDLE key;
    if (!NT_SUCCESS(OpenKey(MountedDevicesKey, &key))) return values;
    std::vector<UCHAR> buffer(1024);
    for (ULONG index = 0;; ++index) {
        ULONG returned = 0;
        NTSTATUS status =
            ZwEnumerateValueKey(key, index, KeyValueFullInformation, buffer.data(), (ULONG)buffer.size(), &returned);
        // The same index is asked again with the room the call said it needs. At index 0 the
        // decrement wraps to the largest ULONG and the loop's increment brings it back to 0.
        if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
            buffer.resize(returned);
            --index;
            continue;
        }
        // The end of the values arrives here as a failure status too; what was read up to then is
        // returned.
        if (!NT_SUCCESS(status)) break;
        auto info = (PKEY_VALUE_FULL_INFORMATION)buffer.data();
        // Name and data are copied out because the next round overwrites the buffer. The name is
        // counted in bytes and has no terminator, and the data starts DataOffset bytes from the
        // start of the structure.
        values.emplace_back(MountMgrText(info->Name, info->NameLength),
                            std::string((const char*)buffer.data() + info->DataOffset, info->DataLength));
    }
    ZwClose(key);
    return values;
}

// Registry value names ignore case, so points are compared the same way.
BOOLEAN SameName(const std::u16string& A, const std::u16string& B) {
    UNICODE_STRING a = MountMgrCounted(A), b = MountMgrCounted(B);
    return RtlEqualUnicodeString(&a, &b, TRUE);
}

}  // namespace

std::u16string MountMgrText(const WCHAR* Text, ULONG Bytes) { return std::u16string(Text, Bytes / sizeof(WCHAR)); }

UNICODE_STRING MountMgrCounted(const std::u16string& Text) {
    return {(USHORT)(Text.size() * sizeof(WCHAR)), (USHORT)(Text.size() * sizeof(WCHAR)), (PWSTR)Text.c_str()};
}

std::vector<std::u16string> MountMgrRecordsOf(const std::string& UniqueId) {
    std::vector<std::u16string> names;
    for (auto& [name, data] : ReadAll()) {
        // Ids are compared byte for byte, length included. A volume with several points yields one
        // name for each, and no match yields an empty list.
        if (data == UniqueId) names.push_back(name);
    }
    return names;
}

BOOLEAN MountMgrRecordedForOther(const std::u16string& Point, const std::string& UniqueId) {
    for (auto& [name, data] : ReadAll()) {
        // A record with the volume's own id does not count, so its remembered letter stays open to
        // it.
        if (SameName(name, Point) && data != UniqueId) return TRUE;
    }
    return FALSE;
}

NTSTATUS MountMgrWriteRecord(const std::u16string& Point, const std::string& UniqueId) {
    HANDLE key;
    NTSTATUS status = OpenKey(MountedDevicesKey, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name = MountMgrCounted(Point);
    // Setting a value that exists replaces its data, so a point has one owner: writing X: for one
    // volume takes the record from the volume that had it.
    status = ZwSetValueKey(key, &name, 0, REG_BINARY, (PVOID)UniqueId.data(), (ULONG)UniqueId.size());
    ZwClose(key);
    return status;
}

NTSTATUS MountMgrDeleteRecord(const std::u16string& Point) {
    HANDLE key;
    NTSTATUS status = OpenKey(MountedDevicesKey, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name = MountMgrCounted(Point);
    status = ZwDeleteValueKey(key, &name);
    ZwClose(key);
    return status;
}

// NoAutoMount 1 turns automatic mounting of new volumes off; no value leaves it on.
VOID MountMgrLoadAutoMount() {
    HANDLE key;
    if (!NT_SUCCESS(OpenKey(MountMgrState.ServiceKey, &key))) return;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"NoAutoMount");
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    ULONG returned;
    auto info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
    // A value of another type or size is ignored. AutoMount then keeps what it held before the
    // call, so the caller sets the default first.
    if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &returned)) &&
        info->Type == REG_DWORD && info->DataLength == sizeof(ULONG)) {
        MountMgrState.AutoMount = *(PULONG)info->Data == 0;
    }
    ZwClose(key);
}

NTSTATUS MountMgrStoreAutoMount(BOOLEAN Enabled) {
    HANDLE key;
    NTSTATUS status = OpenKey(MountMgrState.ServiceKey, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"NoAutoMount");
    // The stored sense is the reverse of the argument: enabled is written as 0 and disabled as 1,
    // which MountMgrLoadAutoMount turns back by testing for 0.
    ULONG value = Enabled ? 0 : 1;
    status = ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value));
    ZwClose(key);
    return status;
}
