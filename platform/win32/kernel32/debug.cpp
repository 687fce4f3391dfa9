// Debug output goes where DbgPrint's goes: into the machine's capture, which tests read.
#include <string>

#include "basep.h"

namespace {

// UTF-8, as the capture holds text.
std::string BaseNarrow(LPCWSTR Text) {
    std::string narrow;
    for (; *Text; Text++) {
        char32_t c = *Text;
        if (c >= 0xD800 && c < 0xDC00 && Text[1] >= 0xDC00 && Text[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (*++Text - 0xDC00);
        }
        if (c < 0x80) {
            narrow.push_back((char)c);
        } else if (c < 0x800) {
            narrow.push_back((char)(0xC0 | c >> 6));
            narrow.push_back((char)(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            narrow.push_back((char)(0xE0 | c >> 12));
            narrow.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            narrow.push_back((char)(0x80 | (c & 0x3F)));
        } else {
            narrow.push_back((char)(0xF0 | c >> 18));
            narrow.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
            narrow.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            narrow.push_back((char)(0x80 | (c & 0x3F)));
        }
    }
    return narrow;
}

}  // namespace

VOID OutputDebugStringA(LPCSTR lpOutputString) {
    if (lpOutputString) DbgPrint("%s", lpOutputString);
}

VOID OutputDebugStringW(LPCWSTR lpOutputString) {
    if (lpOutputString) DbgPrint("%s", BaseNarrow(lpOutputString).c_str());
}
