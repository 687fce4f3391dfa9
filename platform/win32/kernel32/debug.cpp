// Debug output goes where DbgPrint's goes: into the machine's capture, which tests read, as
// UTF-8.
#include "basep.h"

VOID OutputDebugStringA(LPCSTR lpOutputString) {
    if (lpOutputString) DbgPrint("%s", lpOutputString);
}

VOID OutputDebugStringW(LPCWSTR lpOutputString) {
    if (!lpOutputString) return;
    BOOL invalid;
    std::string text = BaseUtf8FromUtf16(lpOutputString, std::char_traits<WCHAR>::length(lpOutputString), &invalid);
    DbgPrint("%s", text.c_str());
}
