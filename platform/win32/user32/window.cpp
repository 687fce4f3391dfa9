// Window classes and top-level windows. A window belongs to the thread that creates it; its
// handle is a value of the window table, checked before any use.
#include <map>

#include "userp.h"

// Keeps the tables of window classes and windows behind the calls that register, create, find and
// destroy them. Registration stores a procedure under an upper-case name; creation copies it into
// a window together with the caller's thread, process and queue, and returns the table key as the
// handle. The public calls take UserpLock themselves where they touch the tables, while the lookup
// and removal helpers expect it to be held already. A window procedure is called without the lock,
// since it may call back into these functions.
std::mutex UserpLock;

namespace {

struct USERP_CLASS {
    WNDPROC Procedure;
    ATOM Atom;
};

std::map<std::u16string, USERP_CLASS> UserpClasses;
std::map<HWND, std::shared_ptr<USERP_WINDOW>> UserpWindows;
// Handles go up by 2 and are not given out again when a window dies, so an old handle does not
// come to name a newer window.
ULONG_PTR UserpNextWindow = 0x10010;
ATOM UserpNextAtom = 0xC000;

// Folds only a to z; other letters keep their case and so must match exactly. Text must not be
// NULL.
std::u16string UserpUpcase(LPCWSTR Text) {
    std::u16string upper(Text);
    for (WCHAR& c : upper) {
        if (c >= u'a' && c <= u'z') c = (WCHAR)(c - (u'a' - u'A'));
    }
    return upper;
}

// A NULL Wanted matches anything. Upper must already be in upper case, as the stored class names
// and titles are.
BOOLEAN UserpMatches(LPCWSTR Wanted, const std::u16string& Upper) { return !Wanted || UserpUpcase(Wanted) == Upper; }

}  // namespace

// The returned pointer keeps the window's data alive even if another thread erases the entry once
// the lock is released.
std::shared_ptr<USERP_WINDOW> UserpFindWindow(HWND Window) {
    auto found = UserpWindows.find(Window);
    return found == UserpWindows.end() ? nullptr : found->second;
}

ATOM RegisterClassW(const WNDCLASSW* lpWndClass) {
    if (!lpWndClass || !lpWndClass->lpszClassName || !lpWndClass->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> guard(UserpLock);
    std::u16string name = UserpUpcase(lpWndClass->lpszClassName);
    if (UserpClasses.count(name)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    ATOM atom = UserpNextAtom++;
    UserpClasses[name] = {lpWndClass->lpfnWndProc, atom};
    return atom;
}

// Windows of the class live on, since each holds its own copy of the procedure.
BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance) {
    std::lock_guard<std::mutex> guard(UserpLock);
    if (!lpClassName || UserpClasses.erase(UserpUpcase(lpClassName)) == 0) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    return TRUE;
}

// Makes top-level windows only, so a parent or a menu is refused. The procedure is not called
// here, so it sees no creation message.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
    if (hWndParent || hMenu || !lpClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    std::lock_guard<std::mutex> guard(UserpLock);
    auto windowClass = UserpClasses.find(UserpUpcase(lpClassName));
    if (windowClass == UserpClasses.end()) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return NULL;
    }
    auto window = std::make_shared<USERP_WINDOW>();
    window->ClassName = windowClass->first;
    window->Title = UserpUpcase(lpWindowName ? lpWindowName : u"");
    window->Procedure = windowClass->second.Procedure;
    window->ThreadId = GetCurrentThreadId();
    window->ProcessId = GetCurrentProcessId();
    window->Queue = UserpCurrentQueue();
    HWND handle = (HWND)UserpNextWindow;
    UserpNextWindow += 2;
    UserpWindows[handle] = window;
    return handle;
}

BOOL DestroyWindow(HWND hWnd) {
    std::shared_ptr<USERP_WINDOW> window;
    {
        std::lock_guard<std::mutex> guard(UserpLock);
        window = UserpFindWindow(hWnd);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (window->ThreadId != GetCurrentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    // The lock is not recursive and the procedure may need it, so it is free during this call. The
    // window is still in the table while WM_DESTROY is handled.
    window->Procedure(hWnd, WM_DESTROY, 0, 0);
    std::lock_guard<std::mutex> guard(UserpLock);
    UserpWindows.erase(hWnd);
    UserpAbandonSent(window->Queue.get(), hWnd);
    return TRUE;
}

// Sends no WM_DESTROY, because the thread that would run the procedure has ended. Windows are
// matched by queue, and erase returns the next entry so the walk can go on.
VOID UserpRemoveThreadWindows(USERP_QUEUE* Queue) {
    for (auto window = UserpWindows.begin(); window != UserpWindows.end();) {
        if (window->second->Queue.get() != Queue) {
            window++;
            continue;
        }
        UserpAbandonSent(Queue, window->first);
        window = UserpWindows.erase(window);
    }
}

BOOL IsWindow(HWND hWnd) {
    std::lock_guard<std::mutex> guard(UserpLock);
    return UserpFindWindow(hWnd) != nullptr;
}

// The map is ordered by handle, so of several matches the lowest handle wins.
HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    std::lock_guard<std::mutex> guard(UserpLock);
    for (const auto& [handle, window] : UserpWindows) {
        if (UserpMatches(lpClassName, window->ClassName) && UserpMatches(lpWindowName, window->Title)) return handle;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return NULL;
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    std::lock_guard<std::mutex> guard(UserpLock);
    std::shared_ptr<USERP_WINDOW> window = UserpFindWindow(hWnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpdwProcessId) *lpdwProcessId = window->ProcessId;
    return window->ThreadId;
}

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (Msg == WM_CLOSE) DestroyWindow(hWnd);
    return 0;
}
