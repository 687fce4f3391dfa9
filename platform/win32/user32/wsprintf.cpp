// wvsprintfW and wsprintfW: Windows' own small printf. The output holds at most 1024
// characters with its NUL; longer text is cut. A field is %[-][#][0][width][.precision][size]type
// with the sizes h (narrow text, 16-bit numbers), l and w (UTF-16 text, 32-bit numbers) and I64
// (64-bit numbers), and the types c C d i u x X s S p. In the W form %s and %c are UTF-16, %S
// and %C narrow. A NULL string prints "(null)"; any other character after '%' prints itself.
#include <windows.h>

#include <type_traits>

namespace {

// Formats UTF-16 text into the caller's buffer. wvsprintfW walks the format, copies plain
// characters and, at a percent sign, has the field parsed into a USER_FIELD and then printed by
// its type. All output goes through one USER_OUTPUT, which drops what exceeds the limit, so the
// printing helpers need not check for room. The argument list travels by reference, so each field
// goes on where the last one stopped. The buffer's size is not passed in, so the caller must
// provide for the full 1024 characters.
constexpr int UserPrintfLimit = 1024;

enum USER_ARGUMENT_SIZE { UserSizeDefault, UserSizeShort, UserSizeLong, UserSize64 };

struct USER_FIELD {
    BOOLEAN LeftAlign = FALSE;
    BOOLEAN Prefix = FALSE;    // '#': 0x before hexadecimal
    BOOLEAN ZeroPad = FALSE;
    int Width = 0;
    // -1 means no precision was given; 0 is a real one and prints an empty string.
    int Precision = -1;
    USER_ARGUMENT_SIZE Size = UserSizeDefault;
};

class USER_OUTPUT {
public:
    explicit USER_OUTPUT(LPWSTR Buffer) : Buffer_(Buffer) {}

    // Keeps one place back for the NUL: the last index filled here is 1022, so Finish writes at
    // 1023 at the latest.
    VOID Put(WCHAR c) {
        if (Length_ < UserPrintfLimit - 1) Buffer_[Length_++] = c;
    }
    VOID Repeat(WCHAR c, int Count) {
        for (int i = 0; i < Count; i++) Put(c);
    }
    int Finish() {
        Buffer_[Length_] = 0;
        return Length_;
    }

private:
    LPWSTR Buffer_;
    int Length_ = 0;
};

// Moves the caller's pointer past the digits: "12d" gives 12 and leaves it at d. Without digits
// the result is 0 and the pointer stays.
int UserParseNumber(LPCWSTR* Format) {
    int value = 0;
    while (**Format >= u'0' && **Format <= u'9') value = value * 10 + (*(*Format)++ - u'0');
    return value;
}

// Leaves the pointer at the type character. Flags may come in any order, and zeros before the
// width count as a flag: "08x" gives ZeroPad and a width of 8.
USER_FIELD UserParseField(LPCWSTR* Format) {
    USER_FIELD field;
    for (;; (*Format)++) {
        if (**Format == u'-') field.LeftAlign = TRUE;
        else if (**Format == u'#') field.Prefix = TRUE;
        else if (**Format == u'0') field.ZeroPad = TRUE;
        else break;
    }
    field.Width = UserParseNumber(Format);
    if (**Format == u'.') {
        (*Format)++;
        // A dot without digits means precision 0.
        field.Precision = UserParseNumber(Format);
    }
    if (**Format == u'h') {
        field.Size = UserSizeShort;
        (*Format)++;
    } else if (**Format == u'l' || **Format == u'w') {
        field.Size = UserSizeLong;
        (*Format)++;
    } else if ((*Format)[0] == u'I' && (*Format)[1] == u'6' && (*Format)[2] == u'4') {
        field.Size = UserSize64;
        *Format += 3;
    }
    return field;
}

// Text of Length characters, padded to the field's width.
template <typename CHARACTER>
VOID UserPutText(USER_OUTPUT& Out, const USER_FIELD& Field, const CHARACTER* Text, int Length) {
    int padding = Field.Width > Length ? Field.Width - Length : 0;
    if (!Field.LeftAlign) Out.Repeat(Field.ZeroPad ? u'0' : u' ', padding);
    // Going through the unsigned type keeps a narrow character from being sign-extended: the byte
    // 0xE9 becomes 0x00E9, not 0xFFE9.
    for (int i = 0; i < Length; i++) Out.Put((WCHAR)(std::make_unsigned_t<CHARACTER>)Text[i]);
    if (Field.LeftAlign) Out.Repeat(u' ', padding);
}

template <typename CHARACTER>
VOID UserPutString(USER_OUTPUT& Out, const USER_FIELD& Field, const CHARACTER* Text) {
    // Spelled as single characters so that one template serves both narrow and UTF-16 text.
    static const CHARACTER null[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (!Text) Text = null;
    // Precision caps the length: "%.3s" of abcdef counts 3.
    int length = 0;
    while (Text[length] && (Field.Precision < 0 || length < Field.Precision)) length++;
    UserPutText(Out, Field, Text, length);
}

VOID UserPutNumber(USER_OUTPUT& Out, const USER_FIELD& Field, ULONGLONG Magnitude, BOOLEAN Negative, ULONG Base,
                   BOOLEAN Upper) {
    // The longest value, a 64-bit number in decimal, has 20 digits. Precision may add zeros up to
    // 24 places and no further.
    WCHAR digits[24];
    int count = 0;
    // The digits come out lowest first and are printed backwards below. The loop runs at least
    // once, so 0 still prints a digit.
    do {
        ULONG digit = (ULONG)(Magnitude % Base);
        digits[count++] = (WCHAR)(digit < 10 ? u'0' + digit : (Upper ? u'A' : u'a') + digit - 10);
        Magnitude /= Base;
    } while (Magnitude);
    while (count < Field.Precision && count < (int)ARRAYSIZE(digits)) digits[count++] = u'0';
    // Two places are enough because Negative is passed only with base 10 and the 0x prefix belongs
    // to base 16, so they never meet.
    WCHAR sign[2];
    int signLength = 0;
    if (Negative) sign[signLength++] = u'-';
    if (Field.Prefix && Base == 16) {
        sign[signLength++] = u'0';
        sign[signLength++] = Upper ? u'X' : u'x';
    }
    int length = signLength + count;
    int padding = Field.Width > length ? Field.Width - length : 0;
    // Spaces go before the sign and zeros after it: -42 in five places is "  -42" or "-0042". Left
    // alignment overrides zero padding.
    if (!Field.LeftAlign && !Field.ZeroPad) Out.Repeat(u' ', padding);
    for (int i = 0; i < signLength; i++) Out.Put(sign[i]);
    if (!Field.LeftAlign && Field.ZeroPad) Out.Repeat(u'0', padding);
    while (count) Out.Put(digits[--count]);
    if (Field.LeftAlign) Out.Repeat(u' ', padding);
}

// Variable arguments shorter than int arrive widened, so h still takes 32 bits and cuts
// afterwards: 0x12345 becomes 0x2345. l reads the same 32 bits as no size at all.
ULONGLONG UserUnsignedArgument(const USER_FIELD& Field, va_list& Arguments) {
    if (Field.Size == UserSize64) return va_arg(Arguments, ULONGLONG);
    ULONG value = va_arg(Arguments, ULONG);
    return Field.Size == UserSizeShort ? (USHORT)value : value;
}

// As for unsigned values, but h cuts to a signed 16-bit number, so 0xFFFF becomes -1.
LONGLONG UserSignedArgument(const USER_FIELD& Field, va_list& Arguments) {
    if (Field.Size == UserSize64) return va_arg(Arguments, LONGLONG);
    LONG value = va_arg(Arguments, LONG);
    return Field.Size == UserSizeShort ? (SHORT)value : value;
}

// A narrow character is widened byte for byte, without a code page.
VOID UserPutCharacter(USER_OUTPUT& Out, const USER_FIELD& Field, BOOLEAN Narrow, va_list& Arguments) {
    int value = va_arg(Arguments, int);
    WCHAR c = Narrow ? (WCHAR)(UCHAR)value : (WCHAR)value;
    UserPutText(Out, Field, &c, 1);
}

VOID UserPutField(USER_OUTPUT& Out, USER_FIELD Field, WCHAR Type, va_list& Arguments) {
    switch (Type) {
    case u'c':
    case u'C':
        // A size outranks the letter: hc is narrow and lC is UTF-16. Only without a size does the
        // letter's case decide; strings follow the same rule.
        UserPutCharacter(Out, Field, Field.Size == UserSizeShort || (Type == u'C' && Field.Size != UserSizeLong),
                         Arguments);
        return;
    case u's':
    case u'S':
        if (Field.Size == UserSizeShort || (Type == u'S' && Field.Size != UserSizeLong)) {
            UserPutString(Out, Field, va_arg(Arguments, LPCSTR));
        } else {
            UserPutString(Out, Field, va_arg(Arguments, LPCWSTR));
        }
        return;
    case u'd':
    case u'i': {
        LONGLONG value = UserSignedArgument(Field, Arguments);
        // Negates in unsigned arithmetic, because the lowest 64-bit number has no positive
        // counterpart and a signed negation would overflow.
        UserPutNumber(Out, Field, value < 0 ? 0 - (ULONGLONG)value : (ULONGLONG)value, value < 0, 10, FALSE);
        return;
    }
    case u'u': UserPutNumber(Out, Field, UserUnsignedArgument(Field, Arguments), FALSE, 10, FALSE); return;
    case u'x':
    case u'X': UserPutNumber(Out, Field, UserUnsignedArgument(Field, Arguments), FALSE, 16, Type == u'X'); return;
    case u'p':
        // Replaces any width in the format, which is why Field is taken by value: two hexadecimal
        // digits for each byte of a pointer.
        Field.ZeroPad = TRUE;
        Field.Width = 2 * sizeof(PVOID);
        UserPutNumber(Out, Field, (ULONG_PTR)va_arg(Arguments, PVOID), FALSE, 16, TRUE);
        return;
    // Takes no argument, so "100%%" prints 100% and later fields stay in step.
    default: Out.Put(Type); return;
    }
}

}  // namespace

int wvsprintfW(LPWSTR lpOutput, LPCWSTR lpFormat, va_list arglist) {
    USER_OUTPUT out(lpOutput);
    va_list arguments;
    // Where va_list is an array type, the parameter is really a pointer and cannot bind to
    // va_list&; a local copy can. It also leaves the caller's list where it was.
    va_copy(arguments, arglist);
    for (LPCWSTR format = lpFormat; *format;) {
        if (*format != u'%') {
            out.Put(*format++);
            continue;
        }
        format++;
        USER_FIELD field = UserParseField(&format);
        // A format that ends inside a field, such as "50%", prints nothing for that field.
        if (!*format) break;
        UserPutField(out, field, *format++, arguments);
    }
    va_end(arguments);
    return out.Finish();
}

int wsprintfW(LPWSTR lpOutput, LPCWSTR lpFormat, ...) {
    va_list arguments;
    va_start(arguments, lpFormat);
    int length = wvsprintfW(lpOutput, lpFormat, arguments);
    va_end(arguments);
    return length;
}
