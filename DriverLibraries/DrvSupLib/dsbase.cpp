// What the helpers share: failures, routines bound by name, the system's folders, and
// case-insensitive text.
#include "dsp.h"

// Small helpers the rest of the library leans on: they report failure through the last error, bind
// routines by name, and read and compare paths as text. The folder helpers signal failure by an
// empty string, so callers test the text itself.
BOOL DspFail(DWORD Error) {
    SetLastError(Error);
    return FALSE;
}

// The last error is restored even when loading or lookup fails, so NULL is the only sign of
// failure.
FARPROC DspBindRoutine(LPCWSTR Library, LPCSTR Routine) {
    DS_KEEP_ERROR keep;
    HMODULE module = LoadLibraryW(Library);
    return module ? GetProcAddress(module, Routine) : NULL;  // the module stays for the process
}

std::u16string DspWindowsFolder() {
    WCHAR folder[DspMaxPath];
    UINT length = GetWindowsDirectoryW(folder, DspMaxPath);
    // A buffer that is too short makes the call return the size needed, which is not below
    // DspMaxPath and so gives an empty string.
    return length && length < DspMaxPath ? std::u16string(folder, length) : std::u16string();
}

std::u16string DspSystemFolder() {
    WCHAR folder[DspMaxPath];
    UINT length = GetSystemDirectoryW(folder, DspMaxPath);
    return length && length < DspMaxPath ? std::u16string(folder, length) : std::u16string();
}

BOOLEAN DspSameText(std::u16string_view Text1, std::u16string_view Text2) {
    if (Text1.size() != Text2.size()) return FALSE;
    for (SIZE_T i = 0; i < Text1.size(); i++) {
        if (RtlUpcaseUnicodeChar(Text1[i]) != RtlUpcaseUnicodeChar(Text2[i])) return FALSE;
    }
    return TRUE;
}

// Compares text, not path levels: "C:\Windows2" starts with "C:\Windows", so a caller testing
// folders must also check for the backslash. An empty Prefix matches any text.
BOOLEAN DspStartsWith(std::u16string_view Text, std::u16string_view Prefix) {
    return Text.size() >= Prefix.size() && DspSameText(Text.substr(0, Prefix.size()), Prefix);
}
