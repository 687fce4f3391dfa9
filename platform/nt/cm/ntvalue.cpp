// Value services: query, set, delete, enumerate.
#include "cmp.h"

namespace {

// Reads and changes the values of a key. Names and data are captured into locals before CmpWithKey
// runs, so a bad pointer fails the call before the key is touched; query results leave through
// CmpReturnRecord after the callback. The two reads share this builder, while set and delete pass
// TRUE to CmpWithKey and call CmpTouchKey once the change is made. The order of the Values vector
// is the order of enumeration.
NTSTATUS CmpBuildValueRecord(const CM_KEY_VALUE& Value, KEY_VALUE_INFORMATION_CLASS Class, CM_RECORD* Record) {
    ULONG nameLength = (ULONG)(Value.Name.size() * sizeof(WCHAR));
    ULONG dataLength = (ULONG)Value.Data.size();
    switch (Class) {
        case KeyValueBasicInformation: {
            // The trailing empty braces fill the placeholder array, which FixedLength cuts off
            // again so that the name takes its place.
            KEY_VALUE_BASIC_INFORMATION header = {0, Value.Type, nameLength, {}};
            Record->FixedLength = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
            Record->Append(&header, Record->FixedLength);
            Record->Append(Value.Name.data(), nameLength);
            return STATUS_SUCCESS;
        }
        case KeyValueFullInformation: {
            // The third field, DataOffset, is 0 for now: it depends on the name's length and is
            // filled in below.
            KEY_VALUE_FULL_INFORMATION header = {0, Value.Type, 0, dataLength, nameLength, {}};
            Record->FixedLength = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
            Record->Append(&header, Record->FixedLength);
            Record->Append(Value.Name.data(), nameLength);
            // The fixed part is 20 bytes. A three-character name ends at 26 and the data moves to
            // 28; "Blob" ends at 28 and needs no padding.
            Record->Align(sizeof(ULONG));
            ULONG dataOffset = Record->Append(Value.Data.data(), dataLength);
            Record->Header<KEY_VALUE_FULL_INFORMATION>()->DataOffset = dataOffset;
            return STATUS_SUCCESS;
        }
        case KeyValuePartialInformation: {
            KEY_VALUE_PARTIAL_INFORMATION header = {0, Value.Type, dataLength, {}};
            // This layout leaves the name out, so the data starts at byte 12 with no alignment
            // step.
            Record->FixedLength = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
            Record->Append(&header, Record->FixedLength);
            Record->Append(Value.Data.data(), dataLength);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS NtQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, ULONG Length,
                         PULONG ResultLength) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    std::u16string name;
    NTSTATUS status = ObpCaptureUnicodeString(mode, ValueName, &name);
    if (!NT_SUCCESS(status)) return status;
    CM_RECORD record;
    status = CmpWithKey(KeyHandle, KEY_QUERY_VALUE, mode, FALSE, [&](CM_KEY_NODE* key) {
        // The pointer leads into the key's vector, so it is used inside the callback and not kept;
        // the record takes the bytes out.
        CM_KEY_VALUE* value = CmpFindValue(key, name);
        return value ? CmpBuildValueRecord(*value, KeyValueInformationClass, &record) : STATUS_OBJECT_NAME_NOT_FOUND;
    });
    if (!NT_SUCCESS(status)) return status;
    return CmpReturnRecord(mode, record, KeyValueInformation, Length, ResultLength);
}

NTSTATUS NtEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    CM_RECORD record;
    NTSTATUS status = CmpWithKey(KeyHandle, KEY_QUERY_VALUE, mode, FALSE, [&](CM_KEY_NODE* key) {
        // The bound is tested before the element is touched, and an index equal to the count
        // already ends the enumeration.
        if (Index >= key->Values.size()) return STATUS_NO_MORE_ENTRIES;
        return CmpBuildValueRecord(key->Values[Index], KeyValueInformationClass, &record);
    });
    if (!NT_SUCCESS(status)) return status;
    return CmpReturnRecord(mode, record, KeyValueInformation, Length, ResultLength);
}

NTSTATUS NtSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    std::u16string name;
    std::vector<UCHAR> data;
    NTSTATUS status = ObpCaptureUnicodeString(mode, ValueName, &name);
    if (NT_SUCCESS(status)) status = CmpCaptureBytes(mode, Data, DataSize, &data);
    if (!NT_SUCCESS(status)) return status;
    // The limit counts characters, not bytes: 16383 pass and 16384 do not. It is tested before the
    // handle is looked at, so an overlong name is reported first.
    if (name.size() > CmpMaximumValueNameLength) return STATUS_INVALID_PARAMETER;
    return CmpWithKey(KeyHandle, KEY_SET_VALUE, mode, TRUE, [&](CM_KEY_NODE* key) {
        CM_KEY_VALUE* value = CmpFindValue(key, name);
        // A new value goes to the end. An existing one keeps its position and the spelling of its
        // name, because just the type and data are replaced: setting "blob" over "Blob" leaves
        // "Blob".
        if (!value) value = &key->Values.emplace_back(CM_KEY_VALUE{name, Type, {}});
        value->Type = Type;
        // The move empties the captured buffer, so this callback is good for a single run.
        value->Data = std::move(data);
        CmpTouchKey(key);
        return STATUS_SUCCESS;
    });
}

NTSTATUS NtDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    std::u16string name;
    NTSTATUS status = ObpCaptureUnicodeString(mode, ValueName, &name);
    if (!NT_SUCCESS(status)) return status;
    return CmpWithKey(KeyHandle, KEY_SET_VALUE, mode, TRUE, [&](CM_KEY_NODE* key) {
        CM_KEY_VALUE* value = CmpFindValue(key, name);
        if (!value) return STATUS_OBJECT_NAME_NOT_FOUND;
        // Pointer minus start of the vector gives the index to erase. Later values move down by
        // one, so a caller that deletes while counting its index up would skip the value after
        // each deleted one.
        key->Values.erase(key->Values.begin() + (value - key->Values.data()));
        CmpTouchKey(key);
        return STATUS_SUCCESS;
    });
}
