// Conversions between UTF-16 and UTF-8 (CP_UTF8), as Windows makes them: an ill-formed
// sequence becomes U+FFFD, or fails the call with ERROR_NO_UNICODE_TRANSLATION when the
// caller asks (MB_ERR_INVALID_CHARS, WC_ERR_INVALID_CHARS). No other code page is served.
#include <string>

#include "basep.h"

namespace {

const char32_t BaseReplacement = 0xFFFD;

bool BaseIsHigh(char32_t Unit) { return Unit >= 0xD800 && Unit < 0xDC00; }
bool BaseIsLow(char32_t Unit) { return Unit >= 0xDC00 && Unit < 0xE000; }

// The next character of UTF-8 text; FALSE for an ill-formed sequence, of which the longest
// start that could have begun a character is skipped, as Unicode recommends and Windows does:
// each such part becomes one U+FFFD.
BOOL BaseNextUtf8(const UCHAR*& Text, const UCHAR* End, char32_t* Character) {
    UCHAR lead = *Text++;
    if (lead < 0x80) {
        *Character = lead;
        return TRUE;
    }
    int more;
    char32_t c;
    UCHAR low = 0x80, high = 0xBF;  // the second byte's range, narrower after some leads
    if (lead >= 0xC2 && lead <= 0xDF) more = 1, c = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) more = 2, c = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) more = 3, c = lead & 0x07;
    else return FALSE;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    for (int i = 0; i < more; i++) {
        UCHAR first = i == 0 ? low : 0x80, last = i == 0 ? high : 0xBF;
        if (Text == End || *Text < first || *Text > last) return FALSE;
        c = (c << 6) | (*Text++ & 0x3F);
    }
    *Character = c;
    return TRUE;
}

VOID BaseAppendUtf8(std::string* Out, char32_t c) {
    if (c < 0x80) {
        Out->push_back((char)c);
    } else if (c < 0x800) {
        Out->push_back((char)(0xC0 | c >> 6));
        Out->push_back((char)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        Out->push_back((char)(0xE0 | c >> 12));
        Out->push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        Out->push_back((char)(0x80 | (c & 0x3F)));
    } else {
        Out->push_back((char)(0xF0 | c >> 18));
        Out->push_back((char)(0x80 | ((c >> 12) & 0x3F)));
        Out->push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        Out->push_back((char)(0x80 | (c & 0x3F)));
    }
}

// The count the caller's buffer receives: 0 with ERROR_INSUFFICIENT_BUFFER when it is too
// small; the count needed when the buffer's size is 0.
template <typename Unit>
int BaseDeliver(const std::basic_string<Unit>& Converted, Unit* Buffer, int Size) {
    if (Size == 0) return (int)Converted.size();
    if ((SIZE_T)Size < Converted.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(Converted.begin(), Converted.end(), Buffer);
    return (int)Converted.size();
}

BOOL BaseBadArguments(UINT CodePage, const void* Text, int Length, const void* Buffer, int Size) {
    if (CodePage != CP_UTF8 || !Text || Length == 0 || Length < -1 || Size < 0 || (Size && !Buffer)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

std::string BaseUtf8FromUtf16(const WCHAR* Text, SIZE_T Length, BOOL* Invalid) {
    std::string narrow;
    *Invalid = FALSE;
    for (SIZE_T i = 0; i < Length; i++) {
        char32_t c = Text[i];
        if (BaseIsHigh(c) && i + 1 < Length && BaseIsLow(Text[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (Text[++i] - 0xDC00);
        } else if (BaseIsHigh(c) || BaseIsLow(c)) {
            c = BaseReplacement;
            *Invalid = TRUE;
        }
        BaseAppendUtf8(&narrow, c);
    }
    return narrow;
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
    if (BaseBadArguments(CodePage, lpMultiByteStr, cbMultiByte, lpWideCharStr, cchWideChar)) return 0;
    SIZE_T length = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : (SIZE_T)cbMultiByte;
    const UCHAR* text = (const UCHAR*)lpMultiByteStr;
    const UCHAR* end = text + length;
    std::u16string wide;
    while (text < end) {
        char32_t c;
        if (!BaseNextUtf8(text, end, &c)) {
            if (dwFlags & MB_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            c = BaseReplacement;
        }
        if (c < 0x10000) {
            wide.push_back((char16_t)c);
            continue;
        }
        wide.push_back((char16_t)(0xD800 + ((c - 0x10000) >> 10)));
        wide.push_back((char16_t)(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
    return BaseDeliver(wide, (char16_t*)lpWideCharStr, cchWideChar);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    if (BaseBadArguments(CodePage, lpWideCharStr, cchWideChar, lpMultiByteStr, cbMultiByte)) return 0;
    // UTF-8 has no default character.
    if (lpDefaultChar || lpUsedDefaultChar) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    SIZE_T length = cchWideChar == -1 ? std::char_traits<WCHAR>::length(lpWideCharStr) + 1 : (SIZE_T)cchWideChar;
    BOOL invalid;
    std::string narrow = BaseUtf8FromUtf16(lpWideCharStr, length, &invalid);
    if (invalid && (dwFlags & WC_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return BaseDeliver(narrow, lpMultiByteStr, cbMultiByte);
}
