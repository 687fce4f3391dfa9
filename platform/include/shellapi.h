// The shell's program start (ShellExecuteExW of shell32), for callers that bind it by name,
// and the list of dropped files (CF_HDROP) that shell32 reads.
#pragma once

#include "windows.h"

#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SW_SHOWNORMAL 1

typedef struct _SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    PVOID lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    HANDLE hIcon;
    HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;


// A CF_HDROP block: the record, then at pFiles the names, each with its NUL, and a final NUL.
typedef HGLOBAL HDROP;
typedef struct _DROPFILES {
    DWORD pFiles;
    POINT pt;
    BOOL fNC;
    BOOL fWide;
} DROPFILES, *LPDROPFILES;

NT_EXTERN_C_BEGIN

// iFile 0xFFFFFFFF: the number of names. Otherwise the name's length without its NUL when
// lpszFile is NULL, else the characters copied (cut to cch - 1, with the NUL); 0 for a name
// that is not there. Only wide lists (fWide) are read.
UINT DragQueryFileW(HDROP hDrop, UINT iFile, LPWSTR lpszFile, UINT cch);

NT_EXTERN_C_END
