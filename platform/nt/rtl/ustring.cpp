// Counted UTF-16 strings: initialisation, copy, append, comparison, case, duplication.
#include "rtlp.h"

namespace {

// The longest counted string: its length and the terminating NUL fit in a USHORT.
constexpr SIZE_T RtlpMaxStringBytes = MAXUSHORT - 1 - sizeof(WCHAR);

// Length counts bytes, so an odd last byte is dropped: a Length of 7 gives 3 units.
USHORT RtlpUnits(PCUNICODE_STRING String) { return String->Length / sizeof(WCHAR); }

VOID RtlpTerminateIfRoom(PUNICODE_STRING String) {
    // The NUL lies beyond Length and is written only if a whole unit still fits: Length 6 gets one
    // with MaximumLength 8, but not with 7. A caller cannot rely on a terminator being there.
    if (String->Length + sizeof(WCHAR) <= String->MaximumLength) String->Buffer[RtlpUnits(String)] = 0;
}

NTSTATUS RtlpAppend(PUNICODE_STRING Destination, PCWCH Source, SIZE_T Bytes) {
    // All or nothing: without enough room Destination keeps its text and Length. The sum is taken
    // in SIZE_T, so a long source cannot wrap it, and passing the check makes the USHORT cast
    // below exact.
    if (Destination->Length + Bytes > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    // Bytes came by value, so a string can be appended to itself although Length changes next.
    RtlMoveMemory((PUCHAR)Destination->Buffer + Destination->Length, Source, Bytes);
    Destination->Length = (USHORT)(Destination->Length + Bytes);
    RtlpTerminateIfRoom(Destination);
    return STATUS_SUCCESS;
}

// Gives Destination a buffer for Bytes (allocated from pool when asked) or checks its room.
NTSTATUS RtlpPrepareDestination(PUNICODE_STRING Destination, USHORT Bytes, BOOLEAN Allocate) {
    if (Allocate) {
        // An empty string still gets a one-unit block, so a NULL Buffer means only that the
        // allocation failed; MaximumLength is then 0 all the same.
        Destination->Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, Bytes ? Bytes : sizeof(WCHAR), RTLP_STRING_TAG);
        if (!Destination->Buffer) return STATUS_NO_MEMORY;
        Destination->MaximumLength = Bytes;
    } else if (Destination->MaximumLength < Bytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // Length is set before the units are there; the caller must fill all Bytes of them.
    Destination->Length = Bytes;
    return STATUS_SUCCESS;
}

NTSTATUS RtlpMapCase(PUNICODE_STRING Destination, PCUNICODE_STRING Source, BOOLEAN Allocate, WCHAR (*Map)(WCHAR)) {
    // The length and buffer of Source are taken before Destination is prepared, because both may
    // be the same string: with Allocate its Buffer is replaced, and the old units are still read
    // through the saved pointer.
    USHORT units = RtlpUnits(Source);
    PCWSTR source = Source->Buffer;
    NTSTATUS status = RtlpPrepareDestination(Destination, Source->Length, Allocate);
    if (!NT_SUCCESS(status)) return status;
    // Each unit maps to exactly one unit, so the result needs as many bytes as Source. No
    // terminator is added.
    for (USHORT i = 0; i < units; i++) Destination->Buffer[i] = Map(source[i]);
    return STATUS_SUCCESS;
}

WCHAR RtlpFold(WCHAR Char, BOOLEAN CaseInSensitive) { return CaseInSensitive ? RtlUpcaseUnicodeChar(Char) : Char; }

}  // namespace

// Nothing is copied: the string points at SourceString, which must live as long as it is used.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    DestinationString->Buffer = (PWSTR)SourceString;
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    SIZE_T bytes = RtlWcsLen(SourceString) * sizeof(WCHAR);
    // Longer text is cut silently: 40000 units are 80000 bytes and become Length 65532 with
    // MaximumLength 65534.
    if (bytes > RtlpMaxStringBytes) bytes = RtlpMaxStringBytes;
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
}

NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    // Checked first because RtlInitUnicodeString would cut the text instead of failing. On failure
    // DestinationString is untouched; a NULL source succeeds and gives an empty string.
    if (SourceString && RtlWcsLen(SourceString) * sizeof(WCHAR) > RtlpMaxStringBytes) return STATUS_NAME_TOO_LONG;
    RtlInitUnicodeString(DestinationString, SourceString);
    return STATUS_SUCCESS;
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    DestinationString->Buffer = (PCHAR)SourceString;
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    SIZE_T bytes = __builtin_strlen(SourceString);
    // Leaves room for the NUL in MaximumLength: the longest Length is 65534, with MaximumLength
    // 65535.
    if (bytes > MAXUSHORT - 1) bytes = MAXUSHORT - 1;
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = (USHORT)(bytes + 1);
}

VOID RtlInitString(PSTRING DestinationString, PCSTR SourceString) {
    RtlInitAnsiString(DestinationString, SourceString);
}

// Copies what fits and reports no truncation; a NULL source only empties the destination and keeps
// its buffer.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!SourceString) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                           : DestinationString->MaximumLength;
    // An odd room must not split a unit: 10 source bytes into a MaximumLength of 7 give 7, rounded
    // down to 6, and no terminator fits after them.
    bytes &= ~(USHORT)1;
    RtlMoveMemory(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    RtlpTerminateIfRoom(DestinationString);
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    return RtlpAppend(Destination, Source->Buffer, Source->Length);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    // A NULL source counts as empty text, so Destination stays as it is.
    if (!Source) return STATUS_SUCCESS;
    return RtlpAppend(Destination, Source, RtlWcsLen(Source) * sizeof(WCHAR));
}

// Negative, zero or positive by the first differing unit, upcased when case is ignored. Units
// compare by numeric value, not by any language's sorting.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    USHORT units1 = RtlpUnits(String1), units2 = RtlpUnits(String2);
    USHORT common = units1 < units2 ? units1 : units2;
    for (USHORT i = 0; i < common; i++) {
        LONG difference =
            (LONG)RtlpFold(String1->Buffer[i], CaseInSensitive) - (LONG)RtlpFold(String2->Buffer[i], CaseInSensitive);
        if (difference != 0) return difference;
    }
    // With equal common units the shorter string comes first: "ab" against "abc" gives 2 - 3 = -1.
    return (LONG)units1 - (LONG)units2;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    // Case mapping never changes a length, so unequal lengths settle the answer without reading
    // the units.
    return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    // String1 is the prefix looked for in String2; an empty String1 matches every string.
    if (String1->Length > String2->Length) return FALSE;
    for (USHORT i = 0; i < RtlpUnits(String1); i++) {
        if (RtlpFold(String1->Buffer[i], CaseInSensitive) != RtlpFold(String2->Buffer[i], CaseInSensitive)) {
            return FALSE;
        }
    }
    return TRUE;
}

NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString) {
    return RtlpMapCase(DestinationString, SourceString, AllocateDestinationString, RtlUpcaseUnicodeChar);
}

NTSTATUS RtlDowncaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                  BOOLEAN AllocateDestinationString) {
    return RtlpMapCase(DestinationString, SourceString, AllocateDestinationString, RtlDowncaseUnicodeChar);
}

NTSTATUS RtlDuplicateUnicodeString(ULONG Flags, PCUNICODE_STRING StringIn, PUNICODE_STRING StringOut) {
    const ULONG validFlags =
        RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE | RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING;
    if (!StringIn || !StringOut || (Flags & ~validFlags) || (StringIn->Length & 1)) return STATUS_INVALID_PARAMETER;
    BOOLEAN terminate = (Flags & RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE) != 0;
    // By default an empty input gives an empty string without a buffer, even if a terminator was
    // asked for; only the allocate flag forces a block.
    if (StringIn->Length == 0 && !(Flags & RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING)) {
        StringOut->Length = StringOut->MaximumLength = 0;
        StringOut->Buffer = NULL;
        return STATUS_SUCCESS;
    }
    SIZE_T bytes = StringIn->Length + (terminate ? sizeof(WCHAR) : 0);
    // The terminator counts in MaximumLength, a USHORT: a Length of 65534 passes without it, but
    // needs 65536 with it and is refused.
    if (bytes > MAXUSHORT) return STATUS_NAME_TOO_LONG;
    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, bytes ? bytes : sizeof(WCHAR), RTLP_STRING_TAG);
    if (!buffer) return STATUS_NO_MEMORY;
    RtlCopyMemory(buffer, StringIn->Buffer, StringIn->Length);
    if (terminate) buffer[StringIn->Length / sizeof(WCHAR)] = 0;
    // StringOut is written only once nothing can fail any more. The caller owns the buffer and
    // releases it with RtlFreeUnicodeString, which uses the same pool tag.
    StringOut->Buffer = buffer;
    StringOut->Length = StringIn->Length;
    StringOut->MaximumLength = (USHORT)bytes;
    return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    // Only for buffers allocated under this tag, not for strings that RtlInitUnicodeString pointed
    // at other memory. Clearing the fields makes a second call harmless.
    if (UnicodeString->Buffer) ExFreePoolWithTag(UnicodeString->Buffer, RTLP_STRING_TAG);
    UnicodeString->Buffer = NULL;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (AnsiString->Buffer) ExFreePoolWithTag(AnsiString->Buffer, RTLP_STRING_TAG);
    AnsiString->Buffer = NULL;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}
