// Small services of the storage bus library that the file system core shares: counted
// strings, GUID text and UUIDs.
#include "storlib.h"

// Copies Source into a new pool block, which the caller frees with Tag. An absent or empty source
// counts as success and leaves a NULL Buffer, so test the buffer before freeing it. Destination is
// zeroed before Source is read, so the two must not be the same structure.
NTSTATUS DuplicateUnicodeString(BOOLEAN NulTerminate, POOL_TYPE PoolType, ULONG Tag, PCUNICODE_STRING Source,
                                PUNICODE_STRING Destination) {
    RtlZeroMemory(Destination, sizeof(*Destination));
    if (Source == NULL || Source->Length == 0) return STATUS_SUCCESS;

    // Three characters with a terminator take 6 + 2 = 8 bytes. The sum is a ULONG because a Length
    // of 65534 plus the terminator is 65536, more than MaximumLength can hold.
    ULONG size = Source->Length + (NulTerminate ? sizeof(WCHAR) : 0);
    if (size > MAXUSHORT) return STATUS_INVALID_PARAMETER;

    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(PoolType, size, Tag);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;

    RtlCopyMemory(buffer, Source->Buffer, Source->Length);
    if (NulTerminate) buffer[Source->Length / sizeof(WCHAR)] = UNICODE_NULL;
    Destination->Buffer = buffer;
    Destination->Length = Source->Length;
    Destination->MaximumLength = (USHORT)size;
    return STATUS_SUCCESS;
}

// Component becomes a view into Path's buffer and is valid only as long as that buffer is. Without
// a backslash it stays zeroed; a trailing backslash gives a zero Length with a non-NULL Buffer.
VOID LastNameComponent(PCUNICODE_STRING Path, PUNICODE_STRING Component) {
    RtlZeroMemory(Component, sizeof(*Component));
    USHORT count = Path->Length / sizeof(WCHAR);
    // The counter stands one past the character tested, so an unsigned type can end the loop at 0.
    // For "\Device\Abc" the count is 11, the backslash is met at i = 8, and Length is (11 - 8) * 2
    // = 6.
    for (USHORT i = count; i > 0; i--) {
        if (Path->Buffer[i - 1] == u'\\') {
            Component->Buffer = Path->Buffer + i;
            Component->Length = (USHORT)((count - i) * sizeof(WCHAR));
            Component->MaximumLength = Component->Length;
            return;
        }
    }
}

namespace {

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
constexpr USHORT GuidTextCharacters = 38;

// Writes exactly Digits characters, leading zeros included and no terminator: 0x1A with 4 digits
// gives "001A". The returned cursor is where the next piece goes.
PWSTR PutHex(PWSTR Cursor, ULONG Value, ULONG Digits) {
    static const char16_t HexDigits[] = u"0123456789ABCDEF";
    for (ULONG i = Digits; i > 0; i--) *Cursor++ = HexDigits[(Value >> (4 * (i - 1))) & 0xF];
    return Cursor;
}

PWSTR PutGuid(PWSTR Cursor, const GUID* Guid) {
    *Cursor++ = u'{';
    Cursor = PutHex(Cursor, Guid->Data1, 8);
    *Cursor++ = u'-';
    Cursor = PutHex(Cursor, Guid->Data2, 4);
    *Cursor++ = u'-';
    Cursor = PutHex(Cursor, Guid->Data3, 4);
    *Cursor++ = u'-';
    Cursor = PutHex(Cursor, Guid->Data4[0], 2);
    Cursor = PutHex(Cursor, Guid->Data4[1], 2);
    *Cursor++ = u'-';
    for (ULONG i = 2; i < 8; i++) Cursor = PutHex(Cursor, Guid->Data4[i], 2);
    *Cursor++ = u'}';
    return Cursor;
}

PWSTR PutString(PWSTR Cursor, PCUNICODE_STRING Text) {
    if (Text == NULL) return Cursor;
    RtlCopyMemory(Cursor, Text->Buffer, Text->Length);
    return Cursor + Text->Length / sizeof(WCHAR);
}

// The result is signed so that -1 can mark a character that is no digit; test it before casting to
// ULONG.
LONG HexDigitValue(WCHAR Character) {
    if (Character >= u'0' && Character <= u'9') return Character - u'0';
    if (Character >= u'A' && Character <= u'F') return Character - u'A' + 10;
    if (Character >= u'a' && Character <= u'f') return Character - u'a' + 10;
    return -1;
}

BOOLEAN IsDashPosition(ULONG Position) {
    return Position == 9 || Position == 14 || Position == 19 || Position == 24;
}

// Adds one digit at its text position (1 to 36, dash positions excluded) to the field the
// position belongs to, most significant digit first.
VOID AddGuidDigit(GUID* Guid, ULONG Position, ULONG Digit) {
    // Each field is shifted up one nibble per digit, so the GUID must start zeroed. "1A2B" takes
    // Data2 through 0x1, 0x1A and 0x1A2 to 0x1A2B.
    if (Position <= 8) {
        Guid->Data1 = (Guid->Data1 << 4) | Digit;
    } else if (Position <= 13) {
        Guid->Data2 = (USHORT)((Guid->Data2 << 4) | Digit);
    } else if (Position <= 18) {
        Guid->Data3 = (USHORT)((Guid->Data3 << 4) | Digit);
    } else {
        // Bytes 8 and 9 at positions 20-23, bytes 10 to 15 at 25-36; high nibble first.
        ULONG index = Position <= 23 ? (Position - 20) : (Position - 25 + 4);
        // Position 25 gives index 4 and so byte 2 of Data4; position 36 gives index 15 and byte 7.
        UCHAR* byte = &Guid->Data4[index / 2];
        *byte = (UCHAR)((*byte << 4) | Digit);
    }
}

}  // namespace

NTSTATUS FormatGuidString(const GUID* Guid, PCUNICODE_STRING Prefix, PCUNICODE_STRING Suffix, ULONG Tag,
                          PUNICODE_STRING Result) {
    RtlZeroMemory(Result, sizeof(*Result));
    // A bare GUID takes 38 * 2 = 76 bytes. This sum must match what the Put helpers write below,
    // since they check no bounds.
    ULONG length = (GuidTextCharacters * sizeof(WCHAR)) + (Prefix != NULL ? Prefix->Length : 0) +
                   (Suffix != NULL ? Suffix->Length : 0);
    if (length + sizeof(WCHAR) > MAXUSHORT) return STATUS_INVALID_PARAMETER;

    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, length + sizeof(WCHAR), Tag);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;

    PWSTR cursor = PutString(buffer, Prefix);
    cursor = PutGuid(cursor, Guid);
    cursor = PutString(cursor, Suffix);
    *cursor = UNICODE_NULL;

    Result->Buffer = buffer;
    Result->Length = (USHORT)length;
    Result->MaximumLength = (USHORT)(length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS ParseGuidString(PCUNICODE_STRING Text, GUID* Guid) {
    // The digits are shifted into the fields, so they must start at zero. A failure further on
    // leaves the digits read so far in Guid.
    RtlZeroMemory(Guid, sizeof(*Guid));
    if ((Text->Length & ~1) != GuidTextCharacters * sizeof(WCHAR)) return STATUS_INVALID_PARAMETER_1;
    PCWSTR text = Text->Buffer;
    if (text[0] != u'{' || text[GuidTextCharacters - 1] != u'}') return STATUS_INVALID_PARAMETER_1;

    for (ULONG position = 1; position <= 36; position++) {
        LONG digit = HexDigitValue(text[position]);
        if (IsDashPosition(position)) {
            // A dash belongs here; a hexadecimal digit in its place is skipped as well.
            if (text[position] != u'-' && digit < 0) return STATUS_INVALID_PARAMETER_1;
            continue;
        }
        if (digit < 0) return STATUS_INVALID_PARAMETER_1;
        AddGuidDigit(Guid, position, (ULONG)digit);
    }
    return STATUS_SUCCESS;
}

BOOLEAN IsZeroGuid(const GUID* Guid) {
    static const GUID Zero = {};
    // RtlCompareMemory returns the number of leading bytes that match, so equality means the full
    // size, not zero.
    return RtlCompareMemory(Guid, &Zero, sizeof(GUID)) == sizeof(GUID);
}

VOID CopyGuid(const GUID* Source, GUID* Destination) { RtlCopyMemory(Destination, Source, sizeof(GUID)); }

VOID CreateUuid(GUID* Guid) {
    if (NT_SUCCESS(ExUuidCreate(Guid))) return;

    // Without the system's generator: fixed fields and the clock, 10 ms after the failure so
    // that two such identifiers differ.
    LARGE_INTEGER delay;
    // A negative time is relative and counted in 100 ns units: 100000 of them are 10 ms.
    delay.QuadPart = -10 * 1000 * 10;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);

    ULONGLONG counter = (ULONGLONG)KeQueryPerformanceCounter(NULL).QuadPart;
    Guid->Data1 = 0x0B2FE29C;
    Guid->Data2 = 0xE310;
    Guid->Data3 = 0x47F3;
    // The counter goes in lowest byte first, so its fastest-changing part lands in Data4[0].
    for (ULONG i = 0; i < 8; i++) Guid->Data4[i] = (UCHAR)(counter >> (8 * i));
}
