// The part of user32 the system uses: formatted text into a buffer of at most 1024 characters
// (the NUL included; the W forms take %s as UTF-16 text, as %ws; %hs is narrow text), and
// system messages broadcast to the machine's top-level receivers, and message boxes recorded for
// the machine's host (platform/msgbox.h).
#pragma once

#include <stdarg.h>

#include "winnt.h"

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
// A window: the machine has none of its own; callers pass NULL.
typedef struct HWND__* HWND;

#define WM_DEVICECHANGE 0x0219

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

NT_EXTERN_C_BEGIN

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
