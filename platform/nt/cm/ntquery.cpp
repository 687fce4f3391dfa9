// Key information: enumeration of subkeys and the key's own information.
#include <algorithm>

#include "cmp.h"

namespace {

// Builds variable-length records that describe a key and hands them back to the caller.
// NtEnumerateKey describes a subkey picked by position, NtQueryKey the key behind the handle; both
// go through CmpBuildKeyRecord, which picks the layout for the information class. The record is
// filled in a local CM_RECORD inside the CmpWithKey callback, and CmpReturnRecord passes it on
// after the callback has returned with success.
constexpr ULONG CmpNoClass = 0xFFFFFFFF;

// Lengths are in bytes without a terminator: a name of four characters gives 8.
ULONG CmpBytes(const std::u16string& Text) { return (ULONG)(Text.size() * sizeof(WCHAR)); }

VOID CmpBuildBasicRecord(const CM_KEY_NODE& Key, CM_RECORD* Record) {
    KEY_BASIC_INFORMATION header = {};
    header.LastWriteTime.QuadPart = Key.LastWriteTime;
    header.NameLength = CmpBytes(Key.Name);
    // The offset of Name, not sizeof, ends the fixed part: sizeof would also count the placeholder
    // array and padding, and the name must start right at Name.
    Record->FixedLength = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
    Record->Append(&header, Record->FixedLength);
    Record->Append(Key.Name.data(), header.NameLength);
}

VOID CmpBuildNodeRecord(const CM_KEY_NODE& Key, CM_RECORD* Record) {
    KEY_NODE_INFORMATION header = {};
    header.LastWriteTime.QuadPart = Key.LastWriteTime;
    header.NameLength = CmpBytes(Key.Name);
    header.ClassLength = CmpBytes(Key.Class);
    // Stays in place for a key without a class; otherwise the offset is patched in once the name's
    // length has fixed where the class starts.
    header.ClassOffset = CmpNoClass;
    Record->FixedLength = FIELD_OFFSET(KEY_NODE_INFORMATION, Name);
    Record->Append(&header, Record->FixedLength);
    Record->Append(Key.Name.data(), header.NameLength);
    if (Key.Class.empty()) return;
    // A name with an odd number of characters ends off a ULONG boundary: "S" ends at 24 + 2 = 26,
    // so the class starts at 28.
    Record->Align(sizeof(ULONG));
    Record->Header<KEY_NODE_INFORMATION>()->ClassOffset = Record->Append(Key.Class.data(), header.ClassLength);
}

VOID CmpBuildFullRecord(const CM_KEY_NODE& Key, CM_RECORD* Record) {
    KEY_FULL_INFORMATION header = {};
    header.LastWriteTime.QuadPart = Key.LastWriteTime;
    // This layout carries no name, so the class directly follows the fixed part and its offset is
    // known up front.
    header.ClassOffset = Key.Class.empty() ? CmpNoClass : (ULONG)FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
    header.ClassLength = CmpBytes(Key.Class);
    header.SubKeys = (ULONG)Key.SubKeys.size();
    header.Values = (ULONG)Key.Values.size();
    // The maxima are byte counts over direct subkeys and start at 0, which is what a key without
    // subkeys reports.
    for (const CM_KEY_REF& subKey : Key.SubKeys) {
        header.MaxNameLen = std::max(header.MaxNameLen, CmpBytes(subKey->Name));
        header.MaxClassLen = std::max(header.MaxClassLen, CmpBytes(subKey->Class));
    }
    for (const CM_KEY_VALUE& value : Key.Values) {
        header.MaxValueNameLen = std::max(header.MaxValueNameLen, CmpBytes(value.Name));
        header.MaxValueDataLen = std::max(header.MaxValueDataLen, (ULONG)value.Data.size());
    }
    Record->FixedLength = FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
    Record->Append(&header, Record->FixedLength);
    Record->Append(Key.Class.data(), header.ClassLength);
}

NTSTATUS CmpBuildKeyRecord(const CM_KEY_NODE& Key, KEY_INFORMATION_CLASS Class, CM_RECORD* Record) {
    switch (Class) {
        case KeyBasicInformation: CmpBuildBasicRecord(Key, Record); return STATUS_SUCCESS;
        case KeyNodeInformation: CmpBuildNodeRecord(Key, Record); return STATUS_SUCCESS;
        case KeyFullInformation: CmpBuildFullRecord(Key, Record); return STATUS_SUCCESS;
    }
    // Nothing has been appended here, and both services return this status before they reach
    // CmpReturnRecord.
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS NtEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                        ULONG Length, PULONG ResultLength) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    CM_RECORD record;
    NTSTATUS status = CmpWithKey(KeyHandle, KEY_ENUMERATE_SUB_KEYS, mode, FALSE, [&](CM_KEY_NODE* key) {
        // Index is a position in the current list, so keys added or deleted between calls shift
        // it. The end of the list is reported before the information class is looked at.
        if (Index >= key->SubKeys.size()) return STATUS_NO_MORE_ENTRIES;
        return CmpBuildKeyRecord(*key->SubKeys[Index], KeyInformationClass, &record);
    });
    if (!NT_SUCCESS(status)) return status;
    return CmpReturnRecord(mode, record, KeyInformation, Length, ResultLength);
}

NTSTATUS NtQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    CM_RECORD record;
    // Even the subkey counts of the full record need KEY_QUERY_VALUE here, not the enumeration
    // right.
    NTSTATUS status = CmpWithKey(KeyHandle, KEY_QUERY_VALUE, mode, FALSE, [&](CM_KEY_NODE* key) {
        return CmpBuildKeyRecord(*key, KeyInformationClass, &record);
    });
    if (!NT_SUCCESS(status)) return status;
    return CmpReturnRecord(mode, record, KeyInformation, Length, ResultLength);
}
