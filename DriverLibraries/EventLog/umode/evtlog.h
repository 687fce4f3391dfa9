// The user-mode event-log writer: how every user-mode library of the system reports a failure.
// Silent unless the machine-wide switch HKLM\SOFTWARE\Quillon\EventLog "Enabled" (a non-zero
// REG_DWORD, 64-bit view) is on; the switch is read once per process. Each entry has event id
// 1, the caller's type, one string (the text) and as raw data the source line (u32), the build
// date and the source path (narrow, each with its NUL). No call changes the caller's last
// error, except EvtLogFormat's and EvtLogRegisterSource's failures.
#pragma once

#include <windows.h>

// The driver's base service name, the source of every entry.
extern const WCHAR EvtLogSourceName[];

// Writes one entry when the switch is on; frees Text (from EvtLogFormat) when FreeText says
// so, also when the switch is off. Type: EVENTLOG_ERROR_TYPE, _WARNING_TYPE or _INFORMATION_TYPE.
VOID EvtLogWrite(WORD Type, LPCSTR BuildDate, LPCSTR SourcePath, DWORD Line, LPWSTR Text, BOOL FreeText);

// A new process-heap buffer of 2048 bytes with the text wvsprintfW makes (at most 1023
// characters); NULL when Format is NULL, user32's wvsprintfW cannot be had or memory is short.
LPWSTR EvtLogFormat(LPCWSTR Format, ...);

// Creates or opens HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\<source> with
// EventMessageFile "%SystemRoot%\System32\<MessageLibraryFileName>" and TypesSupported 7;
// FALSE with the registry's error as the last error.
BOOL EvtLogRegisterSource(LPCWSTR MessageLibraryFileName);

// The switch, as read the first time it was needed.
BOOL EvtLogIsEnabled();
