// Texts and GUIDs: GUIDs parsed from their registry form, items of separated lists, and
// file-name patterns.
#include <evtlog.h>

#include <algorithm>

#include "dsp.h"

namespace {

// Parses GUIDs from wide or narrow text, compares names, finds whole items in separated lists and
// matches file names against wildcard patterns. The narrow GUID call widens its text into a fixed
// buffer and passes it to the wide parser, which reports bad text to the event log. The matcher
// runs a strict comparison first and then allows for patterns that end in a dot part.
constexpr SIZE_T DspMaxGuidText = 100;

// Setting bit 0x20 turns "A" to "F" into lower case. The value 16 marks a character that is no hex
// digit, so callers test for less than 16.
UINT DspHexDigit(char16_t Character) {
    if (Character >= u'0' && Character <= u'9') return Character - u'0';
    char16_t lower = Character | 0x20;
    return lower >= u'a' && lower <= u'f' ? lower - u'a' + 10 : 16;
}

BOOLEAN DspSameCharacter(char16_t Character1, char16_t Character2, BOOL ExactCase) {
    return ExactCase ? Character1 == Character2 : RtlUpcaseUnicodeChar(Character1) == RtlUpcaseUnicodeChar(Character2);
}

// The greedy walk that goes back to the last "*" on a mismatch: no backtracking blow-up.
BOOLEAN DspMatch(std::u16string_view Name, std::u16string_view Pattern, BOOL ExactCase) {
    // star is the place of the last "*" and resume the first name character it has not swallowed.
    // For "aab" against "*ab", the "b" fails at the second "a", so the star takes one character
    // and "ab" is tried again from there and fits.
    SIZE_T name = 0, pattern = 0, star = std::u16string_view::npos, resume = 0;
    while (name < Name.size()) {
        if (pattern < Pattern.size() && Pattern[pattern] == u'*') {
            star = pattern++;
            resume = name;
        } else if (pattern < Pattern.size() &&
                   (Pattern[pattern] == u'?' || DspSameCharacter(Pattern[pattern], Name[name], ExactCase))) {
            pattern++;
            name++;
        } else if (star != std::u16string_view::npos) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return FALSE;
        }
    }
    while (pattern < Pattern.size() && Pattern[pattern] == u'*') pattern++;
    // Stars left over match nothing, so the pattern counts as used up once they are skipped.
    return pattern == Pattern.size();
}

}  // namespace

// Accepts just the 38-character form: 32 digits, 4 hyphens and 2 braces. Guid is written only
// after the whole text has passed, and NULL is treated as empty text.
BOOL DsStringToGuid(LPCWSTR Text, LPGUID Guid) {
    std::u16string_view text = Text ? Text : u"";
    UCHAR bytes[16] = {};
    BOOLEAN valid = text.size() == 38 && text.front() == u'{' && text.back() == u'}';
    for (SIZE_T i = 1, digits = 0; valid && i < 37; i++) {
        // With the brace at 0, groups of 8, 4, 4, 4 and 12 digits put the hyphens at these places.
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            valid = text[i] == u'-';
            continue;
        }
        UINT digit = DspHexDigit(text[i]);
        valid = digit < 16;
        // Two digits make a byte, the high one first: "1F" gives 0x01 and then 0x1F.
        bytes[digits / 2] = (UCHAR)((bytes[digits / 2] << 4) | (valid ? digit : 0));
        digits++;
    }
    if (!valid) {
        EvtLogWrite(EVENTLOG_ERROR_TYPE, __DATE__, __FILE__, __LINE__, EvtLogFormat(u"not a GUID: %s", text.data()),
                    TRUE);
        return DspFail(ERROR_INVALID_PARAMETER);
    }
    // The first three fields are numbers, so they are put together from the high byte down; a
    // plain copy would swap their bytes on a little-endian machine. Data4 is a byte array and
    // keeps the text's order.
    Guid->Data1 = ((ULONG)bytes[0] << 24) | ((ULONG)bytes[1] << 16) | ((ULONG)bytes[2] << 8) | bytes[3];
    Guid->Data2 = (USHORT)((bytes[4] << 8) | bytes[5]);
    Guid->Data3 = (USHORT)((bytes[6] << 8) | bytes[7]);
    memcpy(Guid->Data4, bytes + 8, 8);
    return TRUE;
}

BOOL DspWidenAnsi(LPCSTR Text, LPWSTR Wide, SIZE_T Capacity) {
    SIZE_T length = strlen(Text);
    if (length >= Capacity) return DspFail(ERROR_BUFFER_OVERFLOW);
    ANSI_STRING ansi = {(USHORT)length, (USHORT)(length + 1), (PCHAR)Text};
    // The converter is offered one character less than Capacity, which leaves room for the NUL
    // added below. FALSE in the call makes it use this buffer instead of allocating one.
    UNICODE_STRING unicode = {0, (USHORT)((Capacity - 1) * sizeof(WCHAR)), Wide};
    NTSTATUS status = DsRtlAnsiStringToUnicodeString(&unicode, &ansi, FALSE);
    if (!NT_SUCCESS(status)) return DspFail(DsRtlNtStatusToDosError(status));
    Wide[unicode.Length / sizeof(WCHAR)] = 0;
    return TRUE;
}

// Text over 100 characters fails with ERROR_BUFFER_OVERFLOW before it is parsed.
BOOL DsNarrowStringToGuid(LPCSTR Text, LPGUID Guid) {
    WCHAR wide[DspMaxGuidText + 1];
    return DspWidenAnsi(Text, wide, DspMaxGuidText + 1) && DsStringToGuid(wide, Guid);
}

LONG DsCompareNames(LPCWSTR Name1, LPCWSTR Name2, SIZE_T Length) {
    UNICODE_STRING name1, name2;
    DsRtlInitUnicodeString(&name1, Name1);
    DsRtlInitUnicodeString(&name2, Name2);
    // UNICODE_STRING lengths are in bytes, hence the factor. Shortening the counts limits the
    // comparison: "driver" and "drives" are equal for a Length of 5. Case is ignored.
    name1.Length = (USHORT)std::min<SIZE_T>(name1.Length, Length * sizeof(WCHAR));
    name2.Length = (USHORT)std::min<SIZE_T>(name2.Length, Length * sizeof(WCHAR));
    return DsRtlCompareUnicodeString(&name1, &name2, TRUE);
}

// Returns a pointer into List, or NULL. The token must be bounded on both sides by a separator or
// the list's end: "ab" in "abc,ab" is refused at 0, because "c" follows, and found at 4.
LPCWSTR DsFindToken(LPCWSTR List, LPCWSTR Token, LPCWSTR Separators) {
    std::u16string_view list = List, token = Token, separators = Separators;
    if (token.empty()) return NULL;
    for (SIZE_T at = list.find(token); at != list.npos; at = list.find(token, at + 1)) {
        BOOLEAN starts = at == 0 || separators.find(list[at - 1]) != separators.npos;
        SIZE_T end = at + token.size();
        BOOLEAN ends = end == list.size() || separators.find(list[end]) != separators.npos;
        if (starts && ends) return List + at;
    }
    return NULL;
}

BOOL DsMatchWildcard(LPCWSTR Name, LPCWSTR Pattern, BOOL ExactCase) {
    std::u16string_view name = Name, pattern = Pattern;
    if (DspMatch(name, pattern, ExactCase)) return TRUE;
    // "x." and "x.*" also match "x" without a dot.
    if (name.find(u'.') != name.npos) return FALSE;
    // "readme" against "readme.*" is tried again with the pattern cut to "readme". Only one ending
    // is cut.
    for (std::u16string_view ending : {std::u16string_view(u".*"), std::u16string_view(u".")}) {
        if (pattern.size() >= ending.size() && pattern.substr(pattern.size() - ending.size()) == ending) {
            return DspMatch(name, pattern.substr(0, pattern.size() - ending.size()), ExactCase);
        }
    }
    return FALSE;
}
