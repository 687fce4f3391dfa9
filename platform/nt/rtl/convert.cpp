// Conversions: UTF-16 to and from ANSI (Latin-1), integers to and from text.
#include "rtlp.h"

namespace {

// Converts counted strings between UTF-16 and ANSI, and 32-bit integers to and from text. Lengths
// are in bytes without the terminator, but each routine that writes a string also needs room for a
// terminating null. The string converters either fill the caller's buffer or allocate one from
// paged pool. The integer routines share the check for bases 2, 8, 10 and 16 and treat base 0 as a
// default.
BOOLEAN RtlpValidBase(ULONG Base) { return Base == 2 || Base == 8 || Base == 10 || Base == 16; }

// Accepts hexadecimal digits whatever the base, so 'F' gives 15; the caller must reject values not
// below its base.
LONG RtlpDigitValue(WCHAR Char) {
    if (Char >= '0' && Char <= '9') return Char - '0';
    if (Char >= 'a' && Char <= 'f') return Char - 'a' + 10;
    if (Char >= 'A' && Char <= 'F') return Char - 'A' + 10;
    return -1;
}

// "0x", "0o" and "0b" choose the base when the caller leaves it to the text.
ULONG RtlpBaseFromPrefix(PCWCH& Text, PCWCH End) {
    // Without a prefix the base is 10 and Text stays put, so a leading zero is read as a digit.
    if (End - Text < 2 || Text[0] != '0') return 10;
    switch (Text[1]) {
        // Text is a reference, so the caller continues after the prefix. Only lowercase letters
        // match.
        case 'x': Text += 2; return 16;
        case 'o': Text += 2; return 8;
        case 'b': Text += 2; return 2;
    }
    return 10;
}

}  // namespace

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    SIZE_T units = SourceString->Length / sizeof(WCHAR);
    if (units + 1 > MAXUSHORT) return STATUS_INVALID_PARAMETER_2;
    if (AllocateDestinationString) {
        // On success the new buffer replaces the old pointer and is the caller's to free.
        DestinationString->Buffer = (PCHAR)ExAllocatePoolWithTag(PagedPool, units + 1, RTLP_STRING_TAG);
        if (!DestinationString->Buffer) return STATUS_NO_MEMORY;
        DestinationString->MaximumLength = (USHORT)(units + 1);
    } else if (units >= DestinationString->MaximumLength) {
        // Equality is refused too, because the null needs a place: 5 characters need a
        // MaximumLength of 6.
        return STATUS_BUFFER_OVERFLOW;
    }
    for (SIZE_T i = 0; i < units; i++) DestinationString->Buffer[i] = RtlpUnicodeToAnsiChar(SourceString->Buffer[i]);
    DestinationString->Buffer[units] = 0;
    DestinationString->Length = (USHORT)units;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    SIZE_T bytes = (SIZE_T)SourceString->Length * sizeof(WCHAR);
    // The size with its null must fit a USHORT: 32766 characters need 65534 bytes and pass, 32767
    // need 65536 and are refused.
    if (bytes + sizeof(WCHAR) > MAXUSHORT) return STATUS_INVALID_PARAMETER_2;
    if (AllocateDestinationString) {
        DestinationString->Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), RTLP_STRING_TAG);
        if (!DestinationString->Buffer) return STATUS_NO_MEMORY;
        DestinationString->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    } else if (bytes + sizeof(WCHAR) > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < SourceString->Length; i++) {
        DestinationString->Buffer[i] = RtlpAnsiToUnicodeChar(SourceString->Buffer[i]);
    }
    DestinationString->Buffer[SourceString->Length] = 0;
    DestinationString->Length = (USHORT)bytes;
    return STATUS_SUCCESS;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0) Base = 10;
    if (!RtlpValidBase(Base)) return STATUS_INVALID_PARAMETER;
    // Base 2 is the longest case, with 32 digits for a 32-bit value.
    WCHAR digits[33];
    USHORT count = 0;
    // The body runs at least once, so zero becomes "0". Digits come out lowest first and are
    // reversed when copied.
    do {
        digits[count++] = (WCHAR) "0123456789ABCDEF"[Value % Base];
        Value /= Base;
    } while (Value != 0);
    // Checked before anything is written. 255 in base 16 is "FF" and needs 6 bytes with its null.
    if ((count + 1) * sizeof(WCHAR) > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (USHORT i = 0; i < count; i++) String->Buffer[i] = digits[count - 1 - i];
    String->Buffer[count] = 0;
    String->Length = (USHORT)(count * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Leading white space and a sign are skipped; the digits end at the first character that is
// not one of the base, as on Windows.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    if (Base != 0 && !RtlpValidBase(Base)) return STATUS_INVALID_PARAMETER;
    if (!Value) return STATUS_ACCESS_VIOLATION;
    PCWCH text = String->Buffer;
    PCWCH end = text + String->Length / sizeof(WCHAR);
    while (text < end && *text <= ' ') text++;
    BOOLEAN negative = FALSE;
    // The sign comes before any prefix, so "-0x10" with base 0 gives 0xFFFFFFF0.
    if (text < end && (*text == '-' || *text == '+')) negative = *text++ == '-';
    if (Base == 0) Base = RtlpBaseFromPrefix(text, end);
    ULONG result = 0;
    for (; text < end; text++) {
        LONG digit = RtlpDigitValue(*text);
        // Stopping is not an error: "12z" in base 10 gives 12, and text without digits gives 0
        // with STATUS_SUCCESS.
        if (digit < 0 || (ULONG)digit >= Base) break;
        // Overflow wraps modulo 2^32 without being reported: "4294967296" gives 0.
        result = result * Base + (ULONG)digit;
    }
    *Value = negative ? 0 - result : result;
    return STATUS_SUCCESS;
}
