// SkarvelDriveCtxMenuExt: the context-menu handler Explorer makes for a selection of files
// and folders. It asks the client application's window which actions apply, shows them in one
// submenu and sends the picked verb and the selection back to that window.
#pragma once

#include <objbase.h>
#include <shlobj.h>

#include <atomic>
#include <string>
#include <vector>

inline constexpr CLSID CLSID_SkarvelDriveCtxMenuExt = {
    0x44C16A17, 0xEC72, 0x4AD9, {0xA3, 0x2E, 0x9D, 0x6F, 0x0F, 0xB6, 0x40, 0x87}};

// The client application's top-level window.
inline constexpr WCHAR CtxAppWindowClass[] = u"wxWindowNR";
inline constexpr WCHAR CtxAppWindowTitle[] = u"Skarvel Drive";
// WM_COPYDATA's dwData of the two exchanges.
inline constexpr ULONG_PTR CtxMenuQueryTag = 255;
inline constexpr ULONG_PTR CtxVerbCommandTag = 0;
inline constexpr UINT CtxMenuQueryTimeoutMs = 1000;

// This image, set by its DllMain.
extern HMODULE CtxModule;

// The module's lock count: live objects and class-factory locks (dllmain.cpp).
VOID CtxLockModule();
VOID CtxUnlockModule();

// The reference count of the library's COM objects: each goes with its last reference and
// holds the module while it lives.
template <typename... Interfaces>
class CTX_COM_OBJECT : public Interfaces... {
public:
    CTX_COM_OBJECT() { CtxLockModule(); }
    virtual ~CTX_COM_OBJECT() { CtxUnlockModule(); }
    ULONG AddRef() override { return ++References_; }
    ULONG Release() override {
        ULONG left = --References_;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> References_{1};
};

// A new handler answering Iid (ctxmenuext.cpp).
HRESULT CtxCreateContextMenu(REFIID Iid, void** Object);

// The application's window, or NULL when it is not there (appwindow.cpp).
HWND CtxFindAppWindow();
// Asks the application which actions apply to the text: its answer, 0 for none (no window,
// a hung one, no answer in time, no memory for the message).
DWORD_PTR CtxSendMenuQuery(const std::u16string& Text);
// Tells the application the command; nothing when the window is not there or memory is short.
VOID CtxSendVerbCommand(const std::u16string& Text);

// The menu's actions in the order they are shown, and their texts (menutext.cpp).
enum CTX_LANGUAGE { CtxEnglish, CtxJapanese, CtxKorean };
struct CTX_ACTION {
    DWORD Bit;
    LPCWSTR Verb;
    LPCWSTR Text[3];
};
extern const CTX_ACTION CtxActions[];
extern const SIZE_T CtxActionCount;
// The action shown last, after a separator: workflow.
extern const CTX_ACTION CtxLastAction;
CTX_LANGUAGE CtxCurrentLanguage();
LPCWSTR CtxSubmenuText(CTX_LANGUAGE Language);
