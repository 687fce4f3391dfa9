// Conversions between Python objects and the system's texts, numbers and times. Python 2.7
// here keeps unicode as UCS4, WCHAR is UTF-16: the two meet code unit by code unit.
#include "pyvexo.h"

#include <vector>

namespace bp = boost::python;

namespace {

// Seconds from 1601 to 1970, in FILETIME units.
const ULONGLONG PyUnixEpoch = 116444736000000000ULL;

bool PyIsHighSurrogate(char32_t Unit) { return Unit >= 0xD800 && Unit < 0xDC00; }
bool PyIsLowSurrogate(char32_t Unit) { return Unit >= 0xDC00 && Unit < 0xE000; }

[[noreturn]] void PyRaise(PyObject* Type, const char* Text) {
    PyErr_SetString(Type, Text);
    throw bp::error_already_set();
}

}  // namespace

// Length counts UTF-16 units, not characters; a NUL inside it is kept as a character.
bp::object PyFromUtf16(PCWSTR Text, SIZE_T Length) {
    std::vector<Py_UNICODE> characters;
    characters.reserve(Length);
    for (SIZE_T i = 0; i < Length; i++) {
        char32_t unit = Text[i];
        // The bound is tested first, so a high surrogate in the last place does not read past the
        // text.
        if (PyIsHighSurrogate(unit) && i + 1 < Length && PyIsLowSurrogate(Text[i + 1])) {
            // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; ++i skips the low half just
            // used.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (Text[++i] - 0xDC00);
        }
        characters.push_back((Py_UNICODE)unit);
    }
    return bp::object(bp::handle<>(PyUnicode_FromUnicode(characters.data(), (Py_ssize_t)characters.size())));
}

bp::object PyFromUtf16(PCWSTR Text) {
    SIZE_T length = 0;
    while (Text[length]) length++;
    return PyFromUtf16(Text, length);
}

std::u16string PyToUtf16(const bp::object& Text) {
    // Checked first because PyUnicode_FromObject would also decode other objects that offer a
    // character buffer.
    if (!PyUnicode_Check(Text.ptr()) && !PyString_Check(Text.ptr())) PyRaise(PyExc_TypeError, "a text is expected");
    bp::object unicode(bp::handle<>(PyUnicode_FromObject(Text.ptr())));
    const Py_UNICODE* characters = PyUnicode_AS_UNICODE(unicode.ptr());
    Py_ssize_t count = PyUnicode_GET_SIZE(unicode.ptr());
    std::u16string utf16;
    utf16.reserve(count);
    for (Py_ssize_t i = 0; i < count; i++) {
        char32_t c = (char32_t)characters[i];
        // Past this limit the split below breaks: 0x110000 would give 0xDC00, a low surrogate, as
        // its first half.
        if (c > 0x10FFFF) PyRaise(PyExc_ValueError, "a character beyond U+10FFFF");
        if (c < 0x10000) {
            utf16.push_back((char16_t)c);
            continue;
        }
        c -= 0x10000;
        // 0x1F600 less 0x10000 is 0xF600: its top bits 0x3D give 0xD83D, its low ten bits 0x200
        // give 0xDE00.
        utf16.push_back((char16_t)(0xD800 + (c >> 10)));
        utf16.push_back((char16_t)(0xDC00 + (c & 0x3FF)));
    }
    return utf16;
}

bp::object PyFromU32(ULONG Value) {
    if (Value & 0x80000000) return bp::object(bp::handle<>(PyLong_FromUnsignedLong(Value)));
    return bp::object(bp::handle<>(PyInt_FromLong((long)Value)));
}

bp::object PyFromPosition(LONGLONG Value) { return bp::object(bp::handle<>(PyLong_FromLongLong(Value))); }

LONGLONG PySize(const bp::object& Value) {
    if (!PyInt_Check(Value.ptr()) && !PyLong_Check(Value.ptr())) PyRaise(PyExc_TypeError, "a size is an int");
    LONGLONG size = PyLong_AsLongLong(Value.ptr());
    // -1 is both the error return and a possible value; a real -1 has no error pending and falls
    // to the test for negatives.
    if (size == -1 && PyErr_Occurred()) bp::throw_error_already_set();
    if (size < 0) PyRaise(PyExc_OverflowError, "a size is not negative");
    return size;
}

ULONGLONG PyFileTime(const bp::object& Seconds) {
    long double seconds;
    if (PyFloat_Check(Seconds.ptr())) {
        // A float beyond 64 bits (or NaN) is out of range however it truncates.
        double value = PyFloat_AS_DOUBLE(Seconds.ptr());
        if (!(value > -9.2e18 && value < 9.2e18)) PyRaise(PyExc_OverflowError, "a time out of range");
        // The cast truncates toward zero, so -1.5 becomes -1.
        seconds = (long double)(LONGLONG)value;
    } else if (PyInt_Check(Seconds.ptr()) || PyLong_Check(Seconds.ptr())) {
        int overflow = 0;
        LONGLONG value = PyLong_AsLongLongAndOverflow(Seconds.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) bp::throw_error_already_set();
        // On overflow the call returns -1 without raising, so the flag has to be tested on its
        // own.
        if (overflow) PyRaise(PyExc_OverflowError, "a time out of range");
        seconds = (long double)value;
    } else {
        PyRaise(PyExc_TypeError, "a time is a number of seconds");
    }
    // Worked in floating point so that a huge count can't wrap before the range test. One second
    // gives 116444736010000000; -11644473600 gives 0, the earliest time accepted.
    long double time = seconds * 10000000.0L + (long double)PyUnixEpoch;
    if (time < 0 || time > 9223372036854775807.0L) PyRaise(PyExc_OverflowError, "a time out of range");
    return (ULONGLONG)time;
}

ULONG PyU32(const bp::object& Value) {
    if (!PyInt_Check(Value.ptr()) && !PyLong_Check(Value.ptr())) PyRaise(PyExc_TypeError, "an int is expected");
    int overflow = 0;
    LONGLONG value = PyLong_AsLongLongAndOverflow(Value.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) bp::throw_error_already_set();
    // Signed and unsigned ranges are both taken, so -1 and 4294967295 give the same 0xFFFFFFFF;
    // PyOnOpenFile relies on this for its -1 reply.
    if (overflow || value < -2147483648LL || value > 0xFFFFFFFFLL) PyRaise(PyExc_OverflowError, "beyond 32 bits");
    return (ULONG)value;
}
