// ntstrsafe: bounded copies, concatenation, lengths and printf into counted buffers. Every
// routine leaves a NUL-terminated (or counted) result and reports a cut with
// STATUS_BUFFER_OVERFLOW.
#include "rtlp.h"

namespace {

// Puts the NUL at Sink.Length, inside the buffer only if the sink has at least one character of
// capacity; callers therefore reject a zero size before building one.
template <typename CharT>
NTSTATUS RtlpFinishSink(RTLP_FORMAT_SINK<CharT>& Sink) {
    Sink.Buffer[Sink.Length] = 0;
    return Sink.Truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Feeds the source to the sink until its NUL or the first cut, so a long source is not read to its
// end. "abcd" into four characters leaves "abc" and returns STATUS_BUFFER_OVERFLOW.
template <typename CharT>
NTSTATUS RtlpCopy(CharT* Dest, SIZE_T cchDest, const CharT* Src) {
    if (cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    RTLP_FORMAT_SINK<CharT> sink{Dest, cchDest};
    for (; *Src && !sink.Truncated; Src++) sink.Put(*Src);
    return RtlpFinishSink(sink);
}

// Appends by running RtlpCopy on the tail that starts at the existing NUL. With "abc" in six
// characters the tail is three long, so adding "defg" gives "abcde" and an overflow status.
template <typename CharT>
NTSTATUS RtlpCat(CharT* Dest, SIZE_T cchDest, const CharT* Src) {
    if (cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    SIZE_T used = 0;
    while (used < cchDest && Dest[used]) used++;
    // No NUL within the bound means there is no string to extend; returning here also keeps the
    // tail passed on at least one character long.
    if (used == cchDest) return STATUS_INVALID_PARAMETER;
    return RtlpCopy(Dest + used, cchDest - used, Src);
}

template <typename CharT>
NTSTATUS RtlpLength(const CharT* Psz, SIZE_T cchMax, PSIZE_T pcchLength) {
    // Cleared before the checks, so a caller that ignores the status still reads 0 after a
    // failure.
    if (pcchLength) *pcchLength = 0;
    if (!Psz || cchMax == 0 || cchMax > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    SIZE_T length = 0;
    while (length < cchMax && Psz[length]) length++;
    // The scan stopped at the bound and not at a NUL. A string needs room for its NUL within
    // cchMax, so three characters in a bound of three fail.
    if (length == cchMax) return STATUS_INVALID_PARAMETER;
    if (pcchLength) *pcchLength = length;
    return STATUS_SUCCESS;
}

NTSTATUS RtlpVPrintfA(PSTR Dest, SIZE_T cchDest, PCSTR Format, va_list Args) {
    if (cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    RTLP_FORMAT_SINK<CHAR> sink{Dest, cchDest};
    // The outcome is read from the sink afterwards: a cut shows in Truncated, which RtlpFinishSink
    // turns into the status.
    RtlpFormatA(&sink, Format, Args);
    return RtlpFinishSink(sink);
}

NTSTATUS RtlpVPrintfW(PWSTR Dest, SIZE_T cchDest, PCWSTR Format, va_list Args) {
    if (cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    RTLP_FORMAT_SINK<WCHAR> sink{Dest, cchDest};
    RtlpFormatW(&sink, Format, Args);
    return RtlpFinishSink(sink);
}

// A counted destination: MaximumLength even, a buffer whenever it has room.
BOOLEAN RtlpValidUnicodeDestination(PCUNICODE_STRING Destination) {
    if (!Destination || (Destination->MaximumLength & 1) || Destination->Length > Destination->MaximumLength) {
        return FALSE;
    }
    return Destination->Buffer || Destination->MaximumLength == 0;
}

// Writes Count units after Offset characters of the destination, cutting at its maximum.
NTSTATUS RtlpPutCounted(PUNICODE_STRING Destination, USHORT Offset, PCWCH Text, SIZE_T Count) {
    // Needs Offset to be no more than the maximum in characters, or the unsigned subtraction
    // wraps. RtlpValidUnicodeDestination ensures it by checking Length against MaximumLength.
    SIZE_T room = Destination->MaximumLength / sizeof(WCHAR) - Offset;
    SIZE_T copied = Count < room ? Count : room;
    // A move and not a plain copy, since source and destination may overlap, as when a string is
    // appended to itself.
    RtlMoveMemory(Destination->Buffer + Offset, Text, copied * sizeof(WCHAR));
    // Set after a cut as well, so the destination counts exactly the characters that fitted.
    Destination->Length = (USHORT)((Offset + copied) * sizeof(WCHAR));
    return copied < Count ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlStringCbVPrintfA(PSTR Dest, SIZE_T cbDest, PCSTR Format, va_list Args) {
    return RtlpVPrintfA(Dest, cbDest, Format, Args);
}

NTSTATUS RtlStringCbPrintfA(PSTR Dest, SIZE_T cbDest, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    NTSTATUS status = RtlpVPrintfA(Dest, cbDest, Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfA(PSTR Dest, SIZE_T cchDest, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    NTSTATUS status = RtlpVPrintfA(Dest, cchDest, Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbVPrintfW(PWSTR Dest, SIZE_T cbDest, PCWSTR Format, va_list Args) {
    // The division rounds down: an odd last byte is ignored, and a one-byte buffer becomes zero
    // characters, which RtlpVPrintfW rejects.
    return RtlpVPrintfW(Dest, cbDest / sizeof(WCHAR), Format, Args);
}

NTSTATUS RtlStringCbPrintfW(PWSTR Dest, SIZE_T cbDest, PCWSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    NTSTATUS status = RtlpVPrintfW(Dest, cbDest / sizeof(WCHAR), Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfW(PWSTR Dest, SIZE_T cchDest, PCWSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    NTSTATUS status = RtlpVPrintfW(Dest, cchDest, Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbCopyW(PWSTR Dest, SIZE_T cbDest, PCWSTR Src) { return RtlpCopy(Dest, cbDest / sizeof(WCHAR), Src); }

NTSTATUS RtlStringCchCopyW(PWSTR Dest, SIZE_T cchDest, PCWSTR Src) { return RtlpCopy(Dest, cchDest, Src); }

NTSTATUS RtlStringCbCopyA(PSTR Dest, SIZE_T cbDest, PCSTR Src) { return RtlpCopy(Dest, cbDest, Src); }

NTSTATUS RtlStringCbCatW(PWSTR Dest, SIZE_T cbDest, PCWSTR Src) { return RtlpCat(Dest, cbDest / sizeof(WCHAR), Src); }

NTSTATUS RtlStringCbLengthW(PCWSTR Psz, SIZE_T cbMax, PSIZE_T pcbLength) {
    // Needs no initial value, because RtlpLength writes through a non-null pointer on each of its
    // paths.
    SIZE_T cch;
    NTSTATUS status = RtlpLength(Psz, cbMax / sizeof(WCHAR), &cch);
    if (pcbLength) *pcbLength = NT_SUCCESS(status) ? cch * sizeof(WCHAR) : 0;
    return status;
}

NTSTATUS RtlStringCbLengthA(PCSTR Psz, SIZE_T cbMax, PSIZE_T pcbLength) { return RtlpLength(Psz, cbMax, pcbLength); }

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR Format, ...) {
    if (!RtlpValidUnicodeDestination(DestinationString)) return STATUS_INVALID_PARAMETER;
    // The sink keeps a character for a NUL that a counted string does not need.
    RTLP_FORMAT_SINK<WCHAR> sink{DestinationString->Buffer, DestinationString->MaximumLength / sizeof(WCHAR) + 1u};
    va_list args;
    va_start(args, Format);
    RtlpFormatW(&sink, Format, args);
    va_end(args);
    DestinationString->Length = (USHORT)(sink.Length * sizeof(WCHAR));
    return sink.Truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!RtlpValidUnicodeDestination(DestinationString) || !SourceString) return STATUS_INVALID_PARAMETER;
    return RtlpPutCounted(DestinationString, 0, SourceString->Buffer, SourceString->Length / sizeof(WCHAR));
}

NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!RtlpValidUnicodeDestination(DestinationString) || !SourceString) return STATUS_INVALID_PARAMETER;
    // Appending starts at the current Length. With 12 of 16 bytes used, the offset is 6 and the
    // room 2, so "xyz" is cut to "xy".
    return RtlpPutCounted(DestinationString, DestinationString->Length / sizeof(WCHAR), SourceString->Buffer,
                          SourceString->Length / sizeof(WCHAR));
}
