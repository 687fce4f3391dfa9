// Run-time library internals shared by its files: the printf engine behind DbgPrint and ntstrsafe.
#pragma once

#include <ntos.h>
#include <ntstrsafe.h>
#include <stdarg.h>

#include <string>

// Windows' ANSI code page here is Latin-1: a UTF-16 unit above 0xFF has no ANSI form.
inline CHAR RtlpUnicodeToAnsiChar(WCHAR Char) { return Char <= 0xFF ? (CHAR)Char : '?'; }
inline WCHAR RtlpAnsiToUnicodeChar(CHAR Char) { return (WCHAR)(UCHAR)Char; }

// Where formatted text goes: a bounded buffer that remembers whether it had to cut.
template <typename CharT>
struct RTLP_FORMAT_SINK {
    CharT* Buffer;
    SIZE_T Capacity;  // characters, the terminating NUL included when Terminate
    SIZE_T Length = 0;
    BOOLEAN Truncated = FALSE;

    void Put(CharT Char) {
        if (Length + 1 < Capacity) {
            Buffer[Length++] = Char;
            return;
        }
        Truncated = TRUE;
    }
};

// Formats with Windows' printf rules: %s follows the width of the format, %S and %ws take
// UTF-16 text, %hs narrow text, %wZ a PUNICODE_STRING, %Z a PANSI_STRING; %l is 32 bits,
// %ll and %I64 64 bits, %I pointer-sized; %p prints all digits of a pointer in upper case.
// The sink stops at Capacity - 1 characters; the caller adds the NUL.
VOID RtlpFormatA(RTLP_FORMAT_SINK<CHAR>* Sink, PCSTR Format, va_list Args);
VOID RtlpFormatW(RTLP_FORMAT_SINK<WCHAR>* Sink, PCWSTR Format, va_list Args);

// Formats without a bound, for debug output.
std::string RtlpFormatToString(PCSTR Format, va_list Args);
