// The part of user32 the system uses: formatted text into a buffer of at most 1024 characters
// (the NUL included; the W forms take %s as UTF-16 text, as %ws; %hs is narrow text), and
// system messages broadcast to the machine's top-level receivers, and message boxes recorded for
// the machine's host (platform/msgbox.h).
#pragma once

#include <stdarg.h>

#include "winnt.h"
#include "wingdi.h"

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
// A window (window.cpp): a top-level window of a program's thread, found by class and title.
typedef struct HWND__* HWND;
typedef struct HMENU__* HMENU;
typedef WORD ATOM;
typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);

#define WM_DEVICECHANGE 0x0219

// A resource named by a number: its high bits are 0.
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))

// BroadcastSystemMessageW: what it does and to whom.
#define BSF_QUERY 0x00000001
#define BSF_IGNORECURRENTTASK 0x00000002
#define BSF_FLUSHDISK 0x00000004
#define BSF_NOHANG 0x00000008
#define BSF_POSTMESSAGE 0x00000010
#define BSF_FORCEIFHUNG 0x00000020
#define BSF_NOTIMEOUTIFNOTHUNG 0x00000040
#define BSM_ALLCOMPONENTS 0x00000000
#define BSM_APPLICATIONS 0x00000008
#define BSM_ALLDESKTOPS 0x00000010
#define BROADCAST_QUERY_DENY 0x424D5144

// MessageBoxW: the buttons (only MB_OK is offered), the icons, and the answer.
#define MB_OK 0x00000000
#define MB_TYPEMASK 0x0000000F
#define MB_ICONERROR 0x00000010
#define MB_ICONWARNING 0x00000030
#define MB_ICONINFORMATION 0x00000040
#define IDOK 1

// Window classes and windows. Only top-level windows are offered (no parent, no menu bar);
// a window belongs to the thread that creates it.
typedef struct tagWNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HANDLE hIcon;
    HANDLE hCursor;
    HANDLE hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
} WNDCLASSW;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG;

// WM_COPYDATA's record: the data reaches the receiving window as its own copy, valid while
// its window procedure runs.
typedef struct tagCOPYDATASTRUCT {
    ULONG_PTR dwData;
    DWORD cbData;
    PVOID lpData;
} COPYDATASTRUCT, *PCOPYDATASTRUCT;

#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_COPYDATA 0x004A
#define WM_USER 0x0400

// SendMessageTimeoutW: a receiving thread that has not taken its messages for 5 seconds is hung.
#define SMTO_NORMAL 0x0000
#define SMTO_BLOCK 0x0001
#define SMTO_ABORTIFHUNG 0x0002

// Menus (menu.cpp): popup menus of items by position, each a string, a separator or a submenu.
#define MF_BYCOMMAND 0x00000000
#define MF_STRING 0x00000000
#define MF_BYPOSITION 0x00000400
#define MF_SEPARATOR 0x00000800
#define MF_POPUP 0x00000010
#define MFT_STRING MF_STRING
#define MFT_SEPARATOR MF_SEPARATOR
#define MIIM_STATE 0x00000001
#define MIIM_ID 0x00000002
#define MIIM_SUBMENU 0x00000004
#define MIIM_CHECKMARKS 0x00000008
#define MIIM_TYPE 0x00000010
#define MIIM_DATA 0x00000020
#define MIIM_STRING 0x00000040
#define MIIM_BITMAP 0x00000080
#define MIIM_FTYPE 0x00000100

typedef struct tagMENUITEMINFOW {
    UINT cbSize;
    UINT fMask;
    UINT fType;
    UINT fState;
    UINT wID;
    HMENU hSubMenu;
    HBITMAP hbmpChecked;
    HBITMAP hbmpUnchecked;
    ULONG_PTR dwItemData;
    LPWSTR dwTypeData;
    UINT cch;
    HBITMAP hbmpItem;
} MENUITEMINFOW, *LPMENUITEMINFOW;
typedef const MENUITEMINFOW* LPCMENUITEMINFOW;

NT_EXTERN_C_BEGIN

// A class name registered twice fails with ERROR_CLASS_ALREADY_EXISTS.
ATOM RegisterClassW(const WNDCLASSW* lpWndClass);
BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
// A top-level window of the calling thread; hWndParent and hMenu must be NULL.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
// Only the window's own thread destroys it; its procedure hears WM_DESTROY, and messages
// other threads are still sending to it answer 0.
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
// The first top-level window whose class and title match (NULL for either matches any),
// compared without case.
HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);

// The window procedure runs on the window's thread: at once when that is the caller's,
// otherwise when that thread next takes its messages (GetMessageW), while the sender waits.
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// As SendMessageW, waiting at most uTimeout ms (0 with ERROR_TIMEOUT then; the message is
// still delivered later), and with SMTO_ABORTIFHUNG not at all for a hung thread.
LRESULT SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                            PDWORD_PTR lpdwResult);
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
VOID PostQuitMessage(int nExitCode);
// Delivers the messages sent to the thread's windows, then returns the next posted one: 0 for
// WM_QUIT. The filters are not offered: hWnd NULL, both bounds 0 (else -1, ERROR_INVALID_PARAMETER).
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
LRESULT DispatchMessageW(const MSG* lpMsg);
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Images of an image's resources: bitmaps at their own size (cx and cy 0), no files.
#define IMAGE_BITMAP 0
#define LR_DEFAULTCOLOR 0x00000000
#define LR_LOADFROMFILE 0x00000010
HANDLE LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad);
HBITMAP LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName);

HMENU CreatePopupMenu(void);
// Destroys the menu and its submenus.
BOOL DestroyMenu(HMENU hMenu);
int GetMenuItemCount(HMENU hMenu);
// Items are placed by position (MF_BYPOSITION, fByPosition); a position past the end appends.
BOOL InsertMenuW(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem);
BOOL InsertMenuItemW(HMENU hmenu, UINT item, BOOL fByPosition, LPCMENUITEMINFOW lpmi);
BOOL GetMenuItemInfoW(HMENU hmenu, UINT item, BOOL fByPosition, LPMENUITEMINFOW lpmii);
BOOL SetMenuItemBitmaps(HMENU hMenu, UINT uPosition, UINT uFlags, HBITMAP hBitmapUnchecked, HBITMAP hBitmapChecked);

int wvsprintfW(LPWSTR lpOutput, LPCWSTR lpFormat, va_list arglist);
int wsprintfW(LPWSTR lpOutput, LPCWSTR lpFormat, ...);

// Sends the message to every receiver (platform/broadcast.h) in turn and returns a positive
// value; with BSF_QUERY a receiver's BROADCAST_QUERY_DENY stops it and it returns 0.
// Posting (BSF_POSTMESSAGE) is not offered: -1 with ERROR_NOT_SUPPORTED.
long BroadcastSystemMessageW(DWORD flags, LPDWORD lpInfo, UINT Msg, WPARAM wParam, LPARAM lParam);

// Records the box for the host and answers IDOK; buttons other than MB_OK answer 0 with
// ERROR_NOT_SUPPORTED, since no one could press them.
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

NT_EXTERN_C_END
