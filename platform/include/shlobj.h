// The shell's interfaces and calls that shell extensions of the system use: the icon overlay
// identifier Explorer asks about each item it draws, and the context-menu handler it makes
// for a selection (initialised with the selection's data object, then asked for its items
// and told the one picked).
#pragma once

#include "objidl.h"
#include "shellapi.h"

// GetOverlayInfo's flags: the icon file and the icon index are given.
#define ISIOI_ICONFILE 0x00000001
#define ISIOI_ICONINDEX 0x00000002

// An icon location that is not a file name (SHUpdateImageW).
#define GIL_NOTFILENAME 0x0008

struct IShellIconOverlayIdentifier : IUnknown {
    virtual HRESULT IsMemberOf(LPCWSTR pwszPath, DWORD dwAttrib) = 0;
    virtual HRESULT GetOverlayInfo(LPWSTR pwszIconFile, int cchMax, int* pIndex, DWORD* pdwFlags) = 0;
    virtual HRESULT GetPriority(int* pPriority) = 0;
};

inline constexpr IID IID_IShellIconOverlayIdentifier = {
    0x0C6C4200, 0xC589, 0x11D0, {0x99, 0x9A, 0x00, 0xC0, 0x4F, 0xD6, 0x55, 0xE1}};

struct ITEMIDLIST;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;

struct IShellExtInit : IUnknown {
    virtual HRESULT Initialize(PCIDLIST_ABSOLUTE pidlFolder, IDataObject* pdtobj, HKEY hkeyProgID) = 0;
};

// QueryContextMenu's flags.
#define CMF_NORMAL 0x00000000
#define CMF_DEFAULTONLY 0x00000001

// GetCommandString's kinds.
#define GCS_VERBA 0x00000000
#define GCS_HELPTEXTA 0x00000001
#define GCS_VALIDATEA 0x00000002
#define GCS_VERBW 0x00000004
#define GCS_HELPTEXTW 0x00000005
#define GCS_VALIDATEW 0x00000006

// A command picked: lpVerb is a verb's text, or an offset from the first command id when its
// high word is 0 (MAKEINTRESOURCEA).
typedef struct _CMINVOKECOMMANDINFO {
    DWORD cbSize;
    DWORD fMask;
    HWND hwnd;
    LPCSTR lpVerb;
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    DWORD dwHotKey;
    HANDLE hIcon;
} CMINVOKECOMMANDINFO, *LPCMINVOKECOMMANDINFO;

struct IContextMenu : IUnknown {
    virtual HRESULT QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast, UINT uFlags) = 0;
    virtual HRESULT InvokeCommand(LPCMINVOKECOMMANDINFO pici) = 0;
    virtual HRESULT GetCommandString(UINT_PTR idCmd, UINT uType, UINT* pReserved, CHAR* pszName, UINT cchMax) = 0;
};

inline constexpr IID IID_IShellExtInit = {0x000214E8, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IContextMenu = {0x000214E4, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
