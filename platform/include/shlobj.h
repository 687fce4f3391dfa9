// The shell's interfaces and calls that shell extensions of the system use: the icon overlay
// identifier Explorer asks about each item it draws.
#pragma once

#include "unknwn.h"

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
