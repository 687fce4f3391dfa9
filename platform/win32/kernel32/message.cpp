// FormatMessageW over the system's message table. The escapes of message texts are
// expanded (%n a line break, %0 the end without one, %% %. %! % %t %r the characters); an
// insert %1..%99 is kept as it stands with FORMAT_MESSAGE_IGNORE_INSERTS and otherwise
// replaced by the string argument of that number. FORMAT_MESSAGE_MAX_WIDTH_MASK joins the
// text's own lines; other line widths are not supported.
#include <string>

#include "basep.h"

namespace {

constexpr DWORD BaseSupportedSources = FORMAT_MESSAGE_FROM_SYSTEM;

BOOLEAN BaseIsEnglish(DWORD LanguageId) {
    WORD primary = PRIMARYLANGID(LanguageId);
    return primary == LANG_NEUTRAL || primary == LANG_ENGLISH;
}

BOOLEAN BaseIsDigit(WCHAR c) { return c >= u'0' && c <= u'9'; }

// The string argument of insert Number (1-based).
LPCWSTR BaseInsertArgument(DWORD Flags, va_list* Arguments, ULONG Number) {
    if (Flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) return (LPCWSTR)((const DWORD_PTR*)Arguments)[Number - 1];
    va_list walk;
    va_copy(walk, *Arguments);
    LPCWSTR value = NULL;
    for (ULONG i = 0; i < Number; i++) value = va_arg(walk, LPCWSTR);
    va_end(walk);
    return value;
}

// Expands one escape at Text[*Index] (just past the '%'); FALSE ends the message (%0), and
// *Failed says the insert could not be made.
BOOLEAN BaseExpandEscape(LPCWSTR Text, SIZE_T* Index, DWORD Flags, va_list* Arguments, std::u16string* Out,
                         BOOLEAN* Failed) {
    WCHAR c = Text[*Index];
    if (c == u'0') return FALSE;
    if (BaseIsDigit(c)) {
        SIZE_T start = *Index;
        ULONG number = 0;
        while (BaseIsDigit(Text[*Index]) && *Index - start < 2) number = number * 10 + (Text[(*Index)++] - u'0');
        if (Flags & FORMAT_MESSAGE_IGNORE_INSERTS) {
            Out->append(u"%").append(Text + start, *Index - start);
            return TRUE;
        }
        LPCWSTR value = Arguments ? BaseInsertArgument(Flags, Arguments, number) : NULL;
        if (!value || Text[*Index] == u'!') {
            *Failed = TRUE;
            return FALSE;
        }
        Out->append(value);
        return TRUE;
    }
    (*Index)++;
    switch (c) {
    case u'n': Out->append(u"\r\n"); break;
    case u't': Out->push_back(u'\t'); break;
    case u'r': Out->push_back(u'\r'); break;
    case 0: (*Index)--; break;
    default: Out->push_back(c); break;
    }
    return TRUE;
}

// The text's own line breaks: kept, or joined into one line without a final break.
VOID BaseCopyLineBreak(LPCWSTR Text, SIZE_T* Index, DWORD Flags, std::u16string* Out) {
    *Index += 2;
    if ((Flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == 0) {
        Out->append(u"\r\n");
    } else if (Text[*Index]) {
        Out->push_back(u' ');
    }
}

BOOLEAN BaseFormatText(LPCWSTR Text, DWORD Flags, va_list* Arguments, std::u16string* Out) {
    BOOLEAN failed = FALSE;
    for (SIZE_T i = 0; Text[i];) {
        if (Text[i] == u'%') {
            i++;
            if (!BaseExpandEscape(Text, &i, Flags, Arguments, Out, &failed)) break;
        } else if (Text[i] == u'\r' && Text[i + 1] == u'\n') {
            BaseCopyLineBreak(Text, &i, Flags, Out);
        } else {
            Out->push_back(Text[i++]);
        }
    }
    return !failed;
}

DWORD BaseStoreMessage(const std::u16string& Text, DWORD Flags, LPWSTR lpBuffer, DWORD nSize) {
    SIZE_T needed = Text.size() + 1;
    LPWSTR buffer = lpBuffer;
    if (Flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        buffer = (LPWSTR)LocalAlloc(LMEM_FIXED, (needed > nSize ? needed : nSize) * sizeof(WCHAR));
        if (!buffer) return 0;
        *(LPWSTR*)lpBuffer = buffer;
    } else if (needed > nSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    Text.copy(buffer, Text.size());
    buffer[Text.size()] = 0;
    return (DWORD)Text.size();
}

}  // namespace

DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, va_list* Arguments) {
    DWORD width = dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
    if (!(dwFlags & BaseSupportedSources) || !lpBuffer || (width != 0 && width != FORMAT_MESSAGE_MAX_WIDTH_MASK)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!BaseIsEnglish(dwLanguageId)) {
        SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return 0;
    }
    LPCWSTR text = BaseFindSystemMessage(dwMessageId);
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    std::u16string message;
    if (!BaseFormatText(text, dwFlags, Arguments, &message)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return BaseStoreMessage(message, dwFlags, lpBuffer, nSize);
}
