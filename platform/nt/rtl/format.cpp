// The printf engine of DbgPrint and the ntstrsafe printf family, with Windows' conversions.
#include "rtlp.h"

namespace {

// Turns a printf format and its argument list into characters, pushed one at a time into a sink
// that offers Put. RtlpFormat is the loop: it copies literal text, parses one conversion into an
// RTLP_SPEC, fetches the argument and hands it to RtlpPutInteger or RtlpPutText. The parsers
// advance the caller's Format by reference, so they must run in the order flags, width, precision,
// size. Everything is templated on the output unit and the sink, so narrow, UTF-16, bounded and
// growing output share one engine.
enum class RTLP_SIZE { Default, Short, Long, LongLong, Pointer, Wide };

struct RTLP_SPEC {
    BOOLEAN Left = FALSE;
    BOOLEAN Zero = FALSE;
    BOOLEAN Plus = FALSE;
    BOOLEAN Space = FALSE;
    BOOLEAN Alternate = FALSE;
    LONG Width = 0;
    // -1 means no precision was given, which differs from 0: "%.0d" of 0 prints no digits, while
    // "%d" prints 0.
    LONG Precision = -1;
    RTLP_SIZE Size = RTLP_SIZE::Default;
};

// A sink that grows without bound, for debug output.
struct RTLP_STRING_SINK {
    std::string Text;
    void Put(CHAR Char) { Text.push_back(Char); }
};

template <typename CharT>
CharT RtlpConvertChar(CHAR Char) {
    if constexpr (sizeof(CharT) == 1)
        return Char;
    else
        return RtlpAnsiToUnicodeChar(Char);
}

template <typename CharT>
CharT RtlpConvertChar(WCHAR Char) {
    if constexpr (sizeof(CharT) == 1)
        return RtlpUnicodeToAnsiChar(Char);
    else
        return Char;
}

template <typename CharT, typename Sink>
void RtlpPad(Sink& Out, LONG Count, CharT Fill) {
    for (LONG i = 0; i < Count; i++) Out.Put(Fill);
}

// Emits Length units of Text (narrow or UTF-16), padded to the width.
template <typename CharT, typename Sink, typename TextT>
void RtlpPutText(Sink& Out, const RTLP_SPEC& Spec, const TextT* Text, SIZE_T Length) {
    // Precision cuts the text before the padding is computed: "%5.2s" of "abc" gets length 2 and
    // padding 3, so three spaces and "ab". The Zero flag has no effect on text.
    if (Spec.Precision >= 0 && (SIZE_T)Spec.Precision < Length) Length = Spec.Precision;
    LONG padding = Spec.Width > (LONG)Length ? Spec.Width - (LONG)Length : 0;
    if (!Spec.Left) RtlpPad<CharT>(Out, padding, (CharT)' ');
    for (SIZE_T i = 0; i < Length; i++) Out.Put(RtlpConvertChar<CharT>(Text[i]));
    if (Spec.Left) RtlpPad<CharT>(Out, padding, (CharT)' ');
}

template <typename CharT, typename Sink>
void RtlpPutNull(Sink& Out, const RTLP_SPEC& Spec) {
    static const CHAR null[] = "(null)";
    RtlpPutText<CharT>(Out, Spec, null, sizeof(null) - 1);
}

// The precision is tested before the unit is read, so "%.3s" touches at most three units and the
// text then needs no terminator.
template <typename TextT>
SIZE_T RtlpTextLength(const TextT* Text, LONG Precision) {
    SIZE_T length = 0;
    while ((Precision < 0 || length < (SIZE_T)Precision) && Text[length]) length++;
    return length;
}

template <typename CharT, typename Sink>
void RtlpPutInteger(Sink& Out, const RTLP_SPEC& Spec, ULONGLONG Magnitude, BOOLEAN Negative, ULONG Base,
                    BOOLEAN Upper) {
    // 64 bits need at most 22 octal digits and the '#' flag can add one zero, so 23 places are the
    // most used.
    CHAR digits[24];
    LONG count = 0;
    const CHAR* alphabet = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits are stored lowest first and sent out backwards at the end. Zero yields none here; the
    // next line adds a single '0' unless the precision is 0.
    for (ULONGLONG v = Magnitude; v != 0; v /= Base) digits[count++] = alphabet[v % Base];
    if (count == 0 && Spec.Precision != 0) digits[count++] = '0';

    CHAR prefix[3] = {};
    LONG prefixLength = 0;
    if (Negative)
        prefix[prefixLength++] = '-';
    else if (Spec.Plus)
        prefix[prefixLength++] = '+';
    else if (Spec.Space)
        prefix[prefixLength++] = ' ';
    if (Spec.Alternate && Magnitude != 0 && Base == 16) {
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = Upper ? 'X' : 'x';
    }
    // Appended last, the octal zero is printed first: 8 becomes "10", then "010". It counts as a
    // digit toward the precision, and a value already printed as "0" gets no second one.
    if (Spec.Alternate && Base == 8 && (count == 0 || digits[count - 1] != '0')) digits[count++] = '0';

    LONG zeros = Spec.Precision > count ? Spec.Precision - count : 0;
    LONG body = prefixLength + zeros + count;
    LONG padding = Spec.Width > body ? Spec.Width - body : 0;
    // Zero filling moves the padding behind the sign or prefix: "%06d" of -42 has body 3 and
    // padding 3, giving "-00042". Left alignment or a precision turns it off, so "%6.4d" of -42
    // gives one space and "-0042".
    if (Spec.Zero && !Spec.Left && Spec.Precision < 0) {
        zeros += padding;
        padding = 0;
    }
    if (!Spec.Left) RtlpPad<CharT>(Out, padding, (CharT)' ');
    for (LONG i = 0; i < prefixLength; i++) Out.Put((CharT)prefix[i]);
    RtlpPad<CharT>(Out, zeros, (CharT)'0');
    while (count > 0) Out.Put((CharT)digits[--count]);
    if (Spec.Left) RtlpPad<CharT>(Out, padding, (CharT)' ');
}

// Returns 0 when no digit is present, so an absent width means no padding and "%.d" means
// precision 0.
template <typename CharT>
LONG RtlpParseNumber(const CharT*& Format) {
    LONG value = 0;
    while (*Format >= '0' && *Format <= '9') value = value * 10 + (*Format++ - '0');
    return value;
}

template <typename CharT>
void RtlpParseFlags(const CharT*& Format, RTLP_SPEC& Spec) {
    // A flag continues with the loop's increment; anything else leaves the switch and returns with
    // Format still on it. A leading 0 is taken here, so "%08x" leaves 8 for the width.
    for (;; Format++) {
        switch (*Format) {
            case '-': Spec.Left = TRUE; continue;
            case '0': Spec.Zero = TRUE; continue;
            case '+': Spec.Plus = TRUE; continue;
            case ' ': Spec.Space = TRUE; continue;
            case '#': Spec.Alternate = TRUE; continue;
        }
        return;
    }
}

template <typename CharT>
BOOLEAN RtlpStartsWith(const CharT* Format, const char* Text) {
    for (; *Text; Text++, Format++) {
        if (*Format != (CharT)*Text) return FALSE;
    }
    return TRUE;
}

template <typename CharT>
void RtlpParseSize(const CharT*& Format, RTLP_SPEC& Spec) {
    if (RtlpStartsWith(Format, "I64") || RtlpStartsWith(Format, "ll")) {
        Format += *Format == 'I' ? 3 : 2;
        Spec.Size = RTLP_SIZE::LongLong;
    } else if (RtlpStartsWith(Format, "I32")) {
        Format += 3;
        Spec.Size = RTLP_SIZE::Long;
    } else if (*Format == 'I' || *Format == 'z' || *Format == 'j' || *Format == 't') {
        Format++;
        Spec.Size = RTLP_SIZE::Pointer;
    } else if (*Format == 'h') {
        Format += Format[1] == 'h' ? 2 : 1;
        Spec.Size = RTLP_SIZE::Short;
    } else if (*Format == 'l') {
        Format++;
        Spec.Size = RTLP_SIZE::Long;
    } else if (*Format == 'w') {
        Format++;
        Spec.Size = RTLP_SIZE::Wide;
    }
}

// Whether a character or string conversion takes UTF-16: %S/%C flip the format's own width,
// h forces narrow, l and w force wide.
template <typename CharT>
BOOLEAN RtlpIsWideText(const RTLP_SPEC& Spec, BOOLEAN Flipped) {
    if (Spec.Size == RTLP_SIZE::Short) return FALSE;
    if (Spec.Size == RTLP_SIZE::Long || Spec.Size == RTLP_SIZE::Wide) return TRUE;
    BOOLEAN wideFormat = sizeof(CharT) == sizeof(WCHAR);
    return Flipped ? !wideFormat : wideFormat;
}

template <typename CharT, typename Sink>
void RtlpFormat(Sink& Out, const CharT* Format, va_list Args) {
    while (*Format) {
        if (*Format != '%') {
            Out.Put(*Format++);
            continue;
        }
        Format++;
        RTLP_SPEC spec;
        RtlpParseFlags(Format, spec);
        if (*Format == '*') {
            Format++;
            spec.Width = va_arg(Args, int);
            // A negative width argument asks for left alignment: -8 acts like "%-8".
            if (spec.Width < 0) {
                spec.Left = TRUE;
                spec.Width = -spec.Width;
            }
        } else {
            spec.Width = RtlpParseNumber(Format);
        }
        if (*Format == '.') {
            Format++;
            if (*Format == '*') {
                Format++;
                // A negative argument counts as no precision, because the code that uses it tests
                // the sign.
                spec.Precision = va_arg(Args, int);
            } else {
                spec.Precision = RtlpParseNumber(Format);
            }
        }
        RtlpParseSize(Format, spec);
        CharT conversion = *Format;
        // The format ended inside a conversion; returning here keeps Format from stepping over the
        // NUL.
        if (conversion == 0) return;
        Format++;

        switch (conversion) {
            case 'd':
            case 'i': {
                // Each branch must name the type the caller passed, since va_arg advances by it. A
                // short arrives promoted to int and is cut back, so 0xFFFF under %hd prints -1.
                LONGLONG value;
                if (spec.Size == RTLP_SIZE::LongLong)
                    value = va_arg(Args, long long);
                else if (spec.Size == RTLP_SIZE::Pointer)
                    value = va_arg(Args, LONG_PTR);
                else if (spec.Size == RTLP_SIZE::Short)
                    value = (SHORT)va_arg(Args, int);
                else
                    value = va_arg(Args, int);
                BOOLEAN negative = value < 0;
                // Negating in unsigned arithmetic also covers the smallest LONGLONG, whose
                // magnitude 2^63 has no signed form.
                ULONGLONG magnitude = negative ? 0 - (ULONGLONG)value : (ULONGLONG)value;
                RtlpPutInteger<CharT>(Out, spec, magnitude, negative, 10, FALSE);
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                ULONGLONG value;
                if (spec.Size == RTLP_SIZE::LongLong)
                    value = va_arg(Args, unsigned long long);
                else if (spec.Size == RTLP_SIZE::Pointer)
                    value = va_arg(Args, ULONG_PTR);
                else if (spec.Size == RTLP_SIZE::Short)
                    value = (USHORT)va_arg(Args, unsigned int);
                else
                    value = va_arg(Args, unsigned int);
                ULONG base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
                RtlpPutInteger<CharT>(Out, spec, value, FALSE, base, conversion == 'X');
                break;
            }
            case 'p': {
                RTLP_SPEC pointer = spec;
                // With 8-byte pointers that is 16 digits: 0x1234 prints as 0000000000001234 and a
                // null pointer as sixteen zeros.
                if (pointer.Precision < 0) pointer.Precision = (LONG)(2 * sizeof(PVOID));
                RtlpPutInteger<CharT>(Out, pointer, (ULONG_PTR)va_arg(Args, PVOID), FALSE, 16, TRUE);
                break;
            }
            case 'c':
            case 'C': {
                int value = va_arg(Args, int);
                if (RtlpIsWideText<CharT>(spec, conversion == 'C')) {
                    WCHAR wide = (WCHAR)value;
                    RtlpPutText<CharT>(Out, spec, &wide, 1);
                } else {
                    CHAR narrow = (CHAR)value;
                    RtlpPutText<CharT>(Out, spec, &narrow, 1);
                }
                break;
            }
            case 's':
            case 'S': {
                PVOID text = va_arg(Args, PVOID);
                if (!text) {
                    RtlpPutNull<CharT>(Out, spec);
                } else if (RtlpIsWideText<CharT>(spec, conversion == 'S')) {
                    PCWSTR wide = (PCWSTR)text;
                    RtlpPutText<CharT>(Out, spec, wide, RtlpTextLength(wide, spec.Precision));
                } else {
                    PCSTR narrow = (PCSTR)text;
                    RtlpPutText<CharT>(Out, spec, narrow, RtlpTextLength(narrow, spec.Precision));
                }
                break;
            }
            case 'Z': {
                PVOID counted = va_arg(Args, PVOID);
                // Unlike %s, %Z ignores the width of the format: it is narrow unless w or l is
                // given.
                BOOLEAN wide = spec.Size == RTLP_SIZE::Wide || spec.Size == RTLP_SIZE::Long;
                if (wide && counted && ((PCUNICODE_STRING)counted)->Buffer) {
                    PCUNICODE_STRING string = (PCUNICODE_STRING)counted;
                    // Length counts bytes, so 6 bytes give 3 units, and no terminator is needed. A
                    // zero Length with a Buffer prints nothing, not "(null)".
                    RtlpPutText<CharT>(Out, spec, string->Buffer, string->Length / sizeof(WCHAR));
                } else if (!wide && counted && ((PCANSI_STRING)counted)->Buffer) {
                    PCANSI_STRING string = (PCANSI_STRING)counted;
                    RtlpPutText<CharT>(Out, spec, string->Buffer, string->Length);
                } else {
                    RtlpPutNull<CharT>(Out, spec);
                }
                break;
            }
            case '%': Out.Put((CharT)'%'); break;
            // An unknown conversion prints its own letter and fetches no value, though a * before
            // it has already taken one.
            default: Out.Put(conversion); break;
        }
    }
}

}  // namespace

VOID RtlpFormatA(RTLP_FORMAT_SINK<CHAR>* Sink, PCSTR Format, va_list Args) { RtlpFormat(*Sink, Format, Args); }

VOID RtlpFormatW(RTLP_FORMAT_SINK<WCHAR>* Sink, PCWSTR Format, va_list Args) { RtlpFormat(*Sink, Format, Args); }

std::string RtlpFormatToString(PCSTR Format, va_list Args) {
    RTLP_STRING_SINK sink;
    RtlpFormat(sink, Format, Args);
    return sink.Text;
}
