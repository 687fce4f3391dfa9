// The two exchanges with the client application's window, both WM_COPYDATA: the menu query,
// which waits at most a second and not at all for a hung window, and the verb command, which
// waits until the application has handled it. The text travels with its NUL in a zeroed block
// of the process heap that lives for the call.
#include "ctxmenu.h"

#include <string.h>

namespace {

// The text with its NUL in a zeroed process-heap block, the record pointing at it.
class CTXP_COPY_DATA {
public:
    CTXP_COPY_DATA(ULONG_PTR Tag, const std::u16string& Text) {
        Record_.dwData = Tag;
        Record_.cbData = (DWORD)((Text.size() + 1) * sizeof(WCHAR));
        Record_.lpData = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, Record_.cbData);
        if (Record_.lpData) memcpy(Record_.lpData, Text.data(), Text.size() * sizeof(WCHAR));
    }
    ~CTXP_COPY_DATA() {
        if (Record_.lpData) HeapFree(GetProcessHeap(), 0, Record_.lpData);
    }
    CTXP_COPY_DATA(const CTXP_COPY_DATA&) = delete;
    CTXP_COPY_DATA& operator=(const CTXP_COPY_DATA&) = delete;

    BOOL Allocated() const { return Record_.lpData != NULL; }
    DWORD Size() const { return Record_.cbData; }
    LPARAM Message() { return (LPARAM)&Record_; }

private:
    COPYDATASTRUCT Record_{};
};

}  // namespace

HWND CtxFindAppWindow() {
    HWND window = FindWindowW(CtxAppWindowClass, CtxAppWindowTitle);
    return window && IsWindow(window) ? window : NULL;
}

DWORD_PTR CtxSendMenuQuery(const std::u16string& Text) {
    CTXP_COPY_DATA data(CtxMenuQueryTag, Text);
    if (!data.Allocated()) return 0;
    WCHAR line[40];
    wsprintfW(line, u"DataSize = %d", data.Size());
    OutputDebugStringW(line);
    DWORD_PTR answer = 0;
    HWND window = CtxFindAppWindow();
    if (window) {
        SendMessageTimeoutW(window, WM_COPYDATA, 0, data.Message(), SMTO_ABORTIFHUNG, CtxMenuQueryTimeoutMs, &answer);
    }
    return answer;
}

VOID CtxSendVerbCommand(const std::u16string& Text) {
    CTXP_COPY_DATA data(CtxVerbCommandTag, Text);
    if (!data.Allocated()) return;
    HWND window = CtxFindAppWindow();
    if (window) SendMessageW(window, WM_COPYDATA, 0, data.Message());
}
