// Windows' case mapping of UTF-16 units: the upcase table covers ASCII, Latin-1, Latin
// Extended-A, Greek, Cyrillic and the full-width Latin letters; ß and the dotted/dotless i
// have no single-unit partner and stay as they are, as on Windows. One table holds the
// upper cases; the file systems' case-insensitive names use the same table.
#include "rtlp.h"

#include <vector>

namespace {

// A run of lower-case letters [First, Last] whose upper case is Delta below; with Alternating,
// only every other unit starting at First is lower case (the upper case precedes it).
struct RTLP_CASE_RANGE {
    WCHAR First;
    WCHAR Last;
    SHORT Delta;
    BOOLEAN Alternating;
};

const RTLP_CASE_RANGE RtlpCaseRanges[] = {
    {0x0061, 0x007A, 32, FALSE}, {0x00E0, 0x00F6, 32, FALSE}, {0x00F8, 0x00FE, 32, FALSE}, {0x0101, 0x012F, 1, TRUE},
    {0x0133, 0x0137, 1, TRUE},   {0x013A, 0x0148, 1, TRUE},   {0x014B, 0x0177, 1, TRUE},   {0x017A, 0x017E, 1, TRUE},
    {0x03B1, 0x03C1, 32, FALSE}, {0x03C3, 0x03CB, 32, FALSE}, {0x0430, 0x044F, 32, FALSE}, {0x0450, 0x045F, 80, FALSE},
    {0x0461, 0x0481, 1, TRUE},   {0x048B, 0x04BF, 1, TRUE},   {0xFF41, 0xFF5A, 32, FALSE},
};

// Pairs outside the regular runs.
struct RTLP_CASE_PAIR {
    WCHAR Lower;
    WCHAR Upper;
};

const RTLP_CASE_PAIR RtlpCasePairs[] = {
    {0x00FF, 0x0178},  // ÿ Ÿ
    {0x03C2, 0x03A3},  // final sigma
    {0x03AC, 0x0386}, {0x03AD, 0x0388}, {0x03AE, 0x0389}, {0x03AF, 0x038A},
    {0x03CC, 0x038C}, {0x03CD, 0x038E}, {0x03CE, 0x038F},
};

BOOLEAN RtlpInRange(const RTLP_CASE_RANGE& Range, WCHAR Char) {
    if (Char < Range.First || Char > Range.Last) return FALSE;
    return !Range.Alternating || ((Char - Range.First) % 2) == 0;
}

WCHAR RtlpMapUpcase(WCHAR Char) {
    for (const RTLP_CASE_RANGE& range : RtlpCaseRanges) {
        if (RtlpInRange(range, Char)) return (WCHAR)(Char - range.Delta);
    }
    for (const RTLP_CASE_PAIR& pair : RtlpCasePairs) {
        if (pair.Lower == Char) return pair.Upper;
    }
    return Char;
}

}  // namespace

const WCHAR* RtlpUpcaseTable() {
    static const std::vector<WCHAR> table = [] {
        std::vector<WCHAR> upper(0x10000);
        for (ULONG unit = 0; unit < upper.size(); unit++) upper[unit] = RtlpMapUpcase((WCHAR)unit);
        return upper;
    }();
    return table.data();
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) { return RtlpUpcaseTable()[SourceCharacter]; }

WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter) {
    for (const RTLP_CASE_RANGE& range : RtlpCaseRanges) {
        WCHAR lower = (WCHAR)(SourceCharacter + range.Delta);
        if (RtlpInRange(range, lower)) return lower;
    }
    for (const RTLP_CASE_PAIR& pair : RtlpCasePairs) {
        // Final sigma is a second lower case of Σ; Σ goes down to σ through the Greek run.
        if (pair.Upper == SourceCharacter && pair.Lower != 0x03C2) return pair.Lower;
    }
    return SourceCharacter;
}

SIZE_T RtlWcsLen(PCWSTR String) {
    SIZE_T length = 0;
    while (String[length]) length++;
    return length;
}

LONG RtlWcsICmp(PCWSTR String1, PCWSTR String2) {
    for (;; String1++, String2++) {
        LONG difference = (LONG)RtlUpcaseUnicodeChar(*String1) - (LONG)RtlUpcaseUnicodeChar(*String2);
        if (difference != 0 || *String1 == 0) return difference;
    }
}
