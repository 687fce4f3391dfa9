// DrvSupLib internals.
#pragma once

#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "drvsup.h"

constexpr UINT DspMaxPath = 260;

// A block of the process heap, as the buffers the system services are handed must be.
class DSP_HEAP_BUFFER {
public:
    explicit DSP_HEAP_BUFFER(SIZE_T Bytes = 0) { Resize(Bytes); }
    ~DSP_HEAP_BUFFER() {
        if (Data_) HeapFree(GetProcessHeap(), 0, Data_);
    }
    DSP_HEAP_BUFFER(const DSP_HEAP_BUFFER&) = delete;
    DSP_HEAP_BUFFER& operator=(const DSP_HEAP_BUFFER&) = delete;
    // Zeroed; FALSE when the heap has no room.
    BOOL Resize(SIZE_T Bytes) {
        if (Data_) HeapFree(GetProcessHeap(), 0, Data_);
        Data_ = Bytes ? (PBYTE)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, Bytes) : NULL;
        Size_ = Data_ ? Bytes : 0;
        return Data_ || !Bytes;
    }
    PBYTE Data() const { return Data_; }
    DWORD Size() const { return (DWORD)Size_; }

private:
    PBYTE Data_ = NULL;
    SIZE_T Size_ = 0;
};

BOOL DspFail(DWORD Error);
// A routine of a platform library by name, or NULL.
FARPROC DspBindRoutine(LPCWSTR Library, LPCSTR Routine);
// The Windows folder and System32 ("C:\Windows", "C:\Windows\System32").
std::u16string DspWindowsFolder();
std::u16string DspSystemFolder();
BOOLEAN DspSameText(std::u16string_view Text1, std::u16string_view Text2);  // case-insensitive
BOOLEAN DspStartsWith(std::u16string_view Text, std::u16string_view Prefix);  // case-insensitive
// The narrow text in the ANSI code page widened into Wide (Capacity characters with the NUL);
// ERROR_BUFFER_OVERFLOW when it does not fit.
BOOL DspWidenAnsi(LPCSTR Text, LPWSTR Wide, SIZE_T Capacity);
