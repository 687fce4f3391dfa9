// The user-mode event-log writer.
#include "evtlog.h"

#include <string.h>

#include <atomic>
#include <string>

// Turns a failure report into one Application log entry, provided the machine-wide switch is on.
// Callers usually build the text with EvtLogFormat and pass it to EvtLogWrite, which asks
// EvtLogIsEnabled, packs the source position into raw data, reports the entry and frees what it
// was given to free. The switch state is the only data shared between calls and stays as first
// read until the process ends. EvtLogRegisterSource stands apart from this path: it writes the
// source's registry key whether the switch is on or off.
const WCHAR EvtLogSourceName[] = u"torv6";

namespace {

constexpr LPCWSTR EvtLogSwitchKey = u"SOFTWARE\\Quillon\\EventLog";
constexpr LPCWSTR EvtLogSwitchValue = u"Enabled";
// Ends in a backslash because the source name is appended directly.
constexpr LPCWSTR EvtLogSourceKeys = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr DWORD EvtLogEventId = 1;
constexpr DWORD EvtLogTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
// Room for 1024 WCHARs: the 1023 characters wvsprintfW writes at most, and the NUL.
constexpr SIZE_T EvtLogTextBytes = 2048;

enum EVTLOG_SWITCH : LONG { EvtLogSwitchUnread, EvtLogSwitchOff, EvtLogSwitchOn };

// Read without a lock: threads that race on the first read read the same value.
std::atomic<LONG> EvtLogSwitch{EvtLogSwitchUnread};

typedef int (*EVTLOG_WVSPRINTFW)(LPWSTR Output, LPCWSTR Format, va_list Arguments);

BOOL EvtLogReadSwitch() {
    HKEY key;
    // Without KEY_WOW64_64KEY a 32-bit process would be redirected to Wow6432Node and miss the
    // switch.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, EvtLogSwitchKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return FALSE;
    DWORD type = REG_NONE, value = 0, size = sizeof(value);
    LSTATUS error = RegQueryValueExW(key, EvtLogSwitchValue, NULL, &type, (LPBYTE)&value, &size);
    RegCloseKey(key);
    // The type is checked as well as the size, since a four-byte REG_BINARY would fill the
    // variable just as a DWORD does. Longer data fails the query with ERROR_MORE_DATA.
    return error == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(value) && value != 0;
}

// The raw data: line (u32, little-endian), build date and source path with their NULs.
PUCHAR EvtLogEventData(LPCSTR BuildDate, LPCSTR SourcePath, DWORD Line, PDWORD Size) {
    SIZE_T dateLength = strlen(BuildDate) + 1, pathLength = strlen(SourcePath) + 1;
    *Size = (DWORD)(sizeof(DWORD) + dateLength + pathLength);
    PUCHAR data = (PUCHAR)HeapAlloc(GetProcessHeap(), 0, *Size);
    if (!data) return NULL;
    for (int i = 0; i < 4; i++) data[i] = (UCHAR)(Line >> (8 * i));
    memcpy(data + sizeof(DWORD), BuildDate, dateLength);
    memcpy(data + sizeof(DWORD) + dateLength, SourcePath, pathLength);
    return data;
}

// Nothing that fails here is reported: the entry is dropped.
VOID EvtLogReport(WORD Type, LPCWSTR Text, PUCHAR Data, DWORD Size) {
    HANDLE source = RegisterEventSourceW(NULL, EvtLogSourceName);
    if (!source) return;
    // A NULL text becomes an empty string, so the entry still carries its one string.
    LPCWSTR strings[] = {Text ? Text : u""};
    ReportEventW(source, Type, 0, EvtLogEventId, NULL, 1, Size, strings, Data);
    DeregisterEventSource(source);
}

LSTATUS EvtLogSetSourceValues(HKEY Key, LPCWSTR MessageLibraryFileName) {
    // %SystemRoot% is stored unexpanded, hence REG_EXPAND_SZ below; readers of the value expand
    // it.
    std::u16string file = std::u16string(u"%SystemRoot%\\System32\\") + MessageLibraryFileName;
    LSTATUS error = RegSetValueExW(Key, u"EventMessageFile", 0, REG_EXPAND_SZ, (const BYTE*)file.c_str(),
                                   (DWORD)((file.size() + 1) * sizeof(WCHAR)));
    if (error != ERROR_SUCCESS) return error;
    return RegSetValueExW(Key, u"TypesSupported", 0, REG_DWORD, (const BYTE*)&EvtLogTypesSupported,
                          sizeof(EvtLogTypesSupported));
}

}  // namespace

BOOL EvtLogIsEnabled() {
    LONG state = EvtLogSwitch.load();
    // Threads that arrive together may each read the registry, and each then stores its own
    // result. Afterwards the registry is not consulted again.
    if (state == EvtLogSwitchUnread) {
        state = EvtLogReadSwitch() ? EvtLogSwitchOn : EvtLogSwitchOff;
        EvtLogSwitch.store(state);
    }
    return state == EvtLogSwitchOn;
}

VOID EvtLogWrite(WORD Type, LPCSTR BuildDate, LPCSTR SourcePath, DWORD Line, LPWSTR Text, BOOL FreeText) {
    // Saved before anything else, because the registry, heap and event-log calls below may change
    // the last error.
    DWORD savedError = GetLastError();
    PUCHAR data = NULL;
    DWORD size = 0;
    if (EvtLogIsEnabled()) data = EvtLogEventData(BuildDate, SourcePath, Line, &size);
    if (data) EvtLogReport(Type, Text, data, size);
    // data is NULL when the switch is off or memory is short; HeapFree accepts NULL.
    HeapFree(GetProcessHeap(), 0, data);
    // Outside the switch check, so a caller that hands over its text never has to free it.
    if (FreeText) HeapFree(GetProcessHeap(), 0, Text);
    SetLastError(savedError);
}

// user32 is bound at each call and let go again: a library that writes no entry never keeps it.
LPWSTR EvtLogFormat(LPCWSTR Format, ...) {
    if (!Format) return NULL;
    HMODULE user32 = LoadLibraryW(u"user32.dll");
    if (!user32) return NULL;
    EVTLOG_WVSPRINTFW format = (EVTLOG_WVSPRINTFW)GetProcAddress(user32, "wvsprintfW");
    // Allocated only once wvsprintfW is found, so no path leaves a buffer behind without returning
    // it.
    LPWSTR text = format ? (LPWSTR)HeapAlloc(GetProcessHeap(), 0, EvtLogTextBytes) : NULL;
    if (text) {
        va_list arguments;
        va_start(arguments, Format);
        format(text, Format, arguments);
        va_end(arguments);
    }
    // The text lives in the process heap, so it outlasts user32 being let go.
    FreeLibrary(user32);
    return text;
}

BOOL EvtLogRegisterSource(LPCWSTR MessageLibraryFileName) {
    std::u16string path = std::u16string(EvtLogSourceKeys) + EvtLogSourceName;
    HKEY key;
    LSTATUS error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, NULL, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                    NULL, &key, NULL);
    if (error == ERROR_SUCCESS) {
        error = EvtLogSetSourceValues(key, MessageLibraryFileName);
        RegCloseKey(key);
    }
    if (error == ERROR_SUCCESS) return TRUE;
    // Registry functions return their error and do not set the last error, so it is set here,
    // after the key is closed.
    SetLastError(error);
    return FALSE;
}
