// The UniqueStorageIds records: their text, and reading, walking, writing and deleting the
// values of the key.
#include <ntstrsafe.h>

#include "eventlog.h"
#include "storlibp.h"
#include "uniqueid.h"

namespace {

// Partial information of a value that can be a record; a longer value is none.
constexpr ULONG RecordQueryBytes = 66;
// Full information of one value as a walk reads it; a longer value is skipped.
constexpr ULONG WalkValueBytes = 4096;
// The time is written as two groups of eight zero-padded digits, so the NUL behind it stands at
// index 16 and the number starts at 17.
constexpr ULONG TimeDigits = 16;

LONG HexDigitValue(WCHAR Character) {
    if (Character >= u'0' && Character <= u'9') return Character - u'0';
    if (Character >= u'A' && Character <= u'F') return Character - u'A' + 10;
    if (Character >= u'a' && Character <= u'f') return Character - u'a' + 10;
    return -1;
}

// Count (1 to 8) hexadecimal digits, most significant first.
BOOLEAN ReadHex(PCWSTR Text, ULONG Count, PULONG Value) {
    // Eight digits fill a ULONG, so a ninth would push the first one out. No digits at all is
    // refused rather than read as 0.
    if (Count == 0 || Count > 8) return FALSE;
    ULONG value = 0;
    for (ULONG i = 0; i < Count; i++) {
        LONG digit = HexDigitValue(Text[i]);
        if (digit < 0) return FALSE;
        // Each digit moves the earlier ones up four bits: "fe" gives 0xf, then 0xfe, which is 254.
        value = (value << 4) | (ULONG)digit;
    }
    *Value = value;
    return TRUE;
}

// Checked both when a record is written and when it is parsed, so 0 or 255 is neither stored nor
// accepted from the registry.
BOOLEAN IsRecordNumber(ULONG Number) { return Number >= 1 && Number <= UNIQUE_ID_MAX_NUMBER; }

// On success the name's buffer is the caller's to release with FreeRecordName; on failure there is
// nothing to release.
NTSTATUS FormatRecordName(const GUID* UniqueId, PUNICODE_STRING Name) {
    NTSTATUS status = FormatGuidString(UniqueId, NULL, NULL, STORLIB_POOL_TAG, Name);
    if (!NT_SUCCESS(status)) EVENTLOG_WRITE(status, __LINE__, NULL);
    return status;
}

VOID FreeRecordName(PUNICODE_STRING Name) { ExFreePoolWithTag(Name->Buffer, STORLIB_POOL_TAG); }

// A given time is stored unchanged, so a record written back keeps its age for
// FindOldestUniqueIdRecord; NULL stamps it as used now.
NTSTATUS SetRecord(HANDLE Key, PUNICODE_STRING Name, ULONG Number, const LARGE_INTEGER* Time) {
    LARGE_INTEGER time;
    if (Time != NULL) {
        time = *Time;
    } else {
        KeQuerySystemTime(&time);
    }
    WCHAR record[UNIQUE_ID_RECORD_CHARACTERS];
    ULONG length;
    NTSTATUS status = FormatUniqueIdRecord(time, Number, record, &length);
    if (NT_SUCCESS(status)) status = ZwSetValueKey(Key, Name, 0, REG_MULTI_SZ, record, length);
    if (!NT_SUCCESS(status)) EVENTLOG_WRITE(status, __LINE__, NULL);
    return status;
}

// A value that cannot be a record goes, so that its unique id starts afresh.
NTSTATUS DeleteDamagedRecord(HANDLE Key, PUNICODE_STRING Name) {
    NTSTATUS status = ZwDeleteValueKey(Key, Name);
    if (!NT_SUCCESS(status)) EVENTLOG_WRITE(status, __LINE__, NULL);
    // The answer is the same when the deletion fails: the caller sees no record, and the failure
    // shows up in the event log alone.
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// The buffer's 66 bytes are the 12-byte header and 54 bytes of data, or 27 characters. That is the
// longest text ParseUniqueIdRecord accepts: 16 time digits, a NUL, eight number digits and two
// NULs.
NTSTATUS QueryRecord(HANDLE Key, PUNICODE_STRING Name, PLARGE_INTEGER Time, PULONG Number) {
    union {
        KEY_VALUE_PARTIAL_INFORMATION Information;
        UCHAR Bytes[RecordQueryBytes];
    } value;
    ULONG resultLength;
    NTSTATUS status = ZwQueryValueKey(Key, Name, KeyValuePartialInformation, &value, RecordQueryBytes, &resultLength);
    // A unique id without a record is an ordinary case and is not logged.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return status;
    // Data beyond 54 bytes cannot parse as a record, so it counts as damaged without being read.
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) return DeleteDamagedRecord(Key, Name);
    if (!NT_SUCCESS(status)) {
        EVENTLOG_WRITE(status, __LINE__, NULL);
        return status;
    }
    if (value.Information.Type != REG_MULTI_SZ ||
        !NT_SUCCESS(ParseUniqueIdRecord((PCWSTR)value.Information.Data, value.Information.DataLength, Time, Number))) {
        return DeleteDamagedRecord(Key, Name);
    }
    return STATUS_SUCCESS;
}

// One walked value as a record: FALSE for a value of another type, a damaged text or a name
// that is no GUID.
BOOLEAN ReadWalkedRecord(PKEY_VALUE_FULL_INFORMATION Value, GUID* UniqueId, PLARGE_INTEGER Time, PULONG Number) {
    // Unlike QueryRecord, the walk leaves unsuitable values in place: its key is open for queries
    // only, and a deletion would shift the indexes of the values still to come.
    if (Value->Type != REG_MULTI_SZ) return FALSE;
    // DataOffset counts from the start of the structure, not from the end of the name.
    PCWSTR data = (PCWSTR)((PUCHAR)Value + Value->DataOffset);
    if (!NT_SUCCESS(ParseUniqueIdRecord(data, Value->DataLength, Time, Number))) return FALSE;
    UNICODE_STRING name;
    name.Buffer = Value->Name;
    // The registry gives the name without a closing NUL, so its length must come from NameLength,
    // in bytes. The value fitted into 4096 bytes, so the length fits a USHORT.
    name.Length = name.MaximumLength = (USHORT)Value->NameLength;
    return NT_SUCCESS(ParseGuidString(&name, UniqueId));
}

// Called for every record of the key, in the key's order, until it answers FALSE.
typedef BOOLEAN (*PRECORD_VISITOR)(PVOID Context, const GUID* UniqueId, LARGE_INTEGER Time, ULONG Number);

// One buffer serves the whole walk, and the visitor gets a pointer to a local GUID, so it must
// copy what it wants to keep. An enumeration error ends the walk and is returned even if earlier
// records were visited.
NTSTATUS WalkRecords(PRECORD_VISITOR Visit, PVOID Context) {
    HANDLE key;
    NTSTATUS status = OpenUniqueStorageIdsKey(&key, KEY_QUERY_VALUE);
    if (!NT_SUCCESS(status)) return status;
    PKEY_VALUE_FULL_INFORMATION value =
        (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(PagedPool, WalkValueBytes, STORLIB_POOL_TAG);
    if (value == NULL) {
        ZwClose(key);
        EVENTLOG_WRITE(STATUS_INSUFFICIENT_RESOURCES, __LINE__, NULL);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG index = 0;; index++) {
        ULONG resultLength;
        status = ZwEnumerateValueKey(key, index, KeyValueFullInformation, value, WalkValueBytes, &resultLength);
        if (status == STATUS_NO_MORE_ENTRIES) {
            status = STATUS_SUCCESS;
            break;
        }
        // The loop still advances the index here, so an oversized value is passed over once and
        // does not hold up the walk.
        if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) continue;
        if (!NT_SUCCESS(status)) {
            EVENTLOG_WRITE(status, __LINE__, NULL);
            break;
        }
        GUID uniqueId;
        LARGE_INTEGER time;
        ULONG number;
        // A visitor's stop leaves the status of the successful enumeration, so callers learn from
        // their own context whether something was found.
        if (ReadWalkedRecord(value, &uniqueId, &time, &number) && !Visit(Context, &uniqueId, time, number)) break;
    }
    ExFreePoolWithTag(value, STORLIB_POOL_TAG);
    ZwClose(key);
    return status;
}

// Number is what VisitForNumber looks for but a result of VisitForOldest. Both searches must start
// zeroed, with Found FALSE.
struct RECORD_SEARCH {
    BOOLEAN Found;
    ULONG Number;
    LARGE_INTEGER Time;
    GUID UniqueId;
};

// The walk stops at the first match, so a second record with the same number is not seen.
BOOLEAN VisitForNumber(PVOID Context, const GUID* UniqueId, LARGE_INTEGER Time, ULONG Number) {
    RECORD_SEARCH* search = (RECORD_SEARCH*)Context;
    if (Number != search->Number) return TRUE;
    search->Found = TRUE;
    search->Time = Time;
    CopyGuid(UniqueId, &search->UniqueId);
    return FALSE;
}

// On equal times the first one found stays.
BOOLEAN VisitForOldest(PVOID Context, const GUID* UniqueId, LARGE_INTEGER Time, ULONG Number) {
    RECORD_SEARCH* search = (RECORD_SEARCH*)Context;
    // Found is tested first because the zeroed time would otherwise look older than every real
    // one. With times 30, 10, 10 the first record is taken, then the second; the third is not
    // older and changes nothing.
    if (!search->Found || Time.QuadPart < search->Time.QuadPart) {
        search->Found = TRUE;
        search->Number = Number;
        search->Time = Time;
        CopyGuid(UniqueId, &search->UniqueId);
    }
    return TRUE;
}

}  // namespace

// ZwCreateKey opens the key or creates it on first use, so even a reader may bring it into being.
// The caller closes the returned handle.
NTSTATUS OpenUniqueStorageIdsKey(PHANDLE Key, ACCESS_MASK DesiredAccess) {
    HANDLE storLibKey;
    NTSTATUS status = OpenStorLibRegistryKey(&storLibKey, KEY_CREATE_SUB_KEY);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"UniqueStorageIds");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, storLibKey, NULL);
        status = ZwCreateKey(Key, DesiredAccess, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
        // The parent handle is needed only to resolve the relative name; the opened subkey stays
        // valid without it.
        ZwClose(storLibKey);
    }
    if (!NT_SUCCESS(status)) EVENTLOG_WRITE(status, __LINE__, NULL);
    return status;
}

// The record is zeroed first and QueryRecord fills in time and number only on success, so Present
// stays FALSE on every failure.
NTSTATUS ReadUniqueIdRecord(const GUID* UniqueId, UNIQUE_ID_RECORD* Record) {
    RtlZeroMemory(Record, sizeof(*Record));
    UNICODE_STRING name;
    NTSTATUS status = FormatRecordName(UniqueId, &name);
    if (!NT_SUCCESS(status)) return status;
    HANDLE key;
    // Set access: a damaged record is deleted.
    status = OpenUniqueStorageIdsKey(&key, KEY_QUERY_VALUE | KEY_SET_VALUE);
    if (NT_SUCCESS(status)) {
        status = QueryRecord(key, &name, &Record->Time, &Record->Number);
        ZwClose(key);
    }
    FreeRecordName(&name);
    if (!NT_SUCCESS(status)) return status;
    Record->Present = TRUE;
    CopyGuid(UniqueId, &Record->UniqueId);
    return STATUS_SUCCESS;
}

// Values are named by unique id, not by number, so finding a number takes a walk over the key. The
// outputs stay untouched unless a record is found.
NTSTATUS FindUniqueIdByStorageId(ULONG Number, GUID* UniqueId, UNIQUE_ID_RECORD* Record) {
    RECORD_SEARCH search = {};
    search.Number = Number;
    NTSTATUS status = WalkRecords(VisitForNumber, &search);
    if (!NT_SUCCESS(status)) return status;
    if (!search.Found) return STATUS_OBJECT_NAME_NOT_FOUND;
    CopyGuid(&search.UniqueId, UniqueId);
    // The stored time goes along, so the caller can later restore the record through
    // WriteUniqueIdRecord without making it look newly used.
    if (Record != NULL) *Record = {TRUE, search.UniqueId, search.Time, Number};
    return STATUS_SUCCESS;
}

NTSTATUS FindOldestUniqueIdRecord(PULONG Number, GUID* UniqueId) {
    RECORD_SEARCH search = {};
    NTSTATUS status = WalkRecords(VisitForOldest, &search);
    if (!NT_SUCCESS(status)) return status;
    if (!search.Found) return STATUS_OBJECT_NAME_NOT_FOUND;
    *Number = search.Number;
    CopyGuid(&search.UniqueId, UniqueId);
    return STATUS_SUCCESS;
}

// The key is opened once to find the id and again to delete its value. If the record vanishes in
// between, DeleteUniqueIdRecord still reports success. One call removes one record, the first that
// holds the number.
NTSTATUS DeleteUniqueIdRecordForStorageId(ULONG Number) {
    GUID uniqueId;
    NTSTATUS status = FindUniqueIdByStorageId(Number, &uniqueId, NULL);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    return DeleteUniqueIdRecord(&uniqueId);
}

NTSTATUS DeleteUniqueIdRecord(const GUID* UniqueId) {
    UNICODE_STRING name;
    NTSTATUS status = FormatRecordName(UniqueId, &name);
    if (!NT_SUCCESS(status)) return status;
    HANDLE key;
    status = OpenUniqueStorageIdsKey(&key, KEY_SET_VALUE);
    if (NT_SUCCESS(status)) {
        status = ZwDeleteValueKey(key, &name);
        // Gone meanwhile is gone all the same.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) status = STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) EVENTLOG_WRITE(status, __LINE__, NULL);
        ZwClose(key);
    }
    FreeRecordName(&name);
    return status;
}

NTSTATUS WriteUniqueIdRecord(const GUID* UniqueId, ULONG Number, const LARGE_INTEGER* Time) {
    // A number out of range must not reach the registry: the next ReadUniqueIdRecord would take
    // the record for damaged and delete it.
    if (!IsRecordNumber(Number)) {
        EVENTLOG_WRITE(STATUS_INVALID_PARAMETER, __LINE__, NULL);
        return STATUS_INVALID_PARAMETER;
    }
    UNICODE_STRING name;
    NTSTATUS status = FormatRecordName(UniqueId, &name);
    if (!NT_SUCCESS(status)) return status;
    HANDLE key;
    status = OpenUniqueStorageIdsKey(&key, KEY_SET_VALUE);
    if (NT_SUCCESS(status)) {
        status = SetRecord(key, &name, Number, Time);
        ZwClose(key);
    }
    FreeRecordName(&name);
    return status;
}

// "<16 time digits>\0<number digits>\0\0"
NTSTATUS ParseUniqueIdRecord(PCWSTR Data, ULONG Length, PLARGE_INTEGER Time, PULONG Number) {
    ULONG count = Length / sizeof(WCHAR);
    // The count is checked before the last two characters are read; with fewer than two, the
    // unsigned indexes would wrap around.
    if (Length % sizeof(WCHAR) != 0 || count < 2 || Data[count - 1] != UNICODE_NULL ||
        Data[count - 2] != UNICODE_NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The number's digits lie between the time's NUL and the list's last two NULs.
    if (count < TimeDigits + 4 || Data[TimeDigits] != UNICODE_NULL) return STATUS_INVALID_PARAMETER;
    ULONG high, low, number;
    if (!ReadHex(Data, 8, &high) || !ReadHex(Data + 8, 8, &low)) return STATUS_INVALID_PARAMETER;
    // With the number "fe" the value has 21 characters, and 21 - 16 - 3 leaves 2 digits. The
    // minimum of 20 leaves 1, and more than 27 leaves over 8, which ReadHex refuses. A NUL among
    // the digits fails there too.
    if (!ReadHex(Data + TimeDigits + 1, count - TimeDigits - 3, &number) || !IsRecordNumber(number)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The outputs are set after the last check, so a refused text leaves them as they were.
    Time->HighPart = (LONG)high;
    Time->LowPart = low;
    *Number = number;
    return STATUS_SUCCESS;
}

// The number's range is not checked here, but any ULONG fits: 16 digits, a separator, eight
// digits, a separator and the closing NUL make 27 characters.
NTSTATUS FormatUniqueIdRecord(LARGE_INTEGER Time, ULONG Number, PWSTR Buffer, PULONG Length) {
    // Each "@" becomes one NUL of the string list.
    NTSTATUS status = RtlStringCchPrintfW(Buffer, UNIQUE_ID_RECORD_CHARACTERS, u"%08x%08x@%x@", (ULONG)Time.HighPart,
                                          Time.LowPart, Number);
    if (!NT_SUCCESS(status)) return status;
    SIZE_T bytes;
    // The length is measured before the separators turn into NULs; afterwards the string would
    // seem to end after the 16 time digits. For number 254 it is 20 characters, and the closing
    // NUL makes 21, or 42 bytes.
    RtlStringCbLengthW(Buffer, UNIQUE_ID_RECORD_CHARACTERS * sizeof(WCHAR), &bytes);
    SIZE_T characters = bytes / sizeof(WCHAR);
    for (SIZE_T i = 0; i < characters; i++) {
        if (Buffer[i] == u'@') Buffer[i] = UNICODE_NULL;
    }
    *Length = (ULONG)((characters + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}
