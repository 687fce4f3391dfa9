// The part of gdi32 the system uses: bitmaps (a menu item's check-mark picture) and their
// deletion. A bitmap keeps its own copy of its bits.
#pragma once

#include "winnt.h"

typedef HANDLE HGDIOBJ;
typedef struct HBITMAP__* HBITMAP;

typedef struct tagBITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
} BITMAP, *PBITMAP;

// A bitmap resource: this header, then the bits (no colour table above 8 bits a pixel).
typedef struct tagBITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} BITMAPINFOHEADER, *PBITMAPINFOHEADER;

#define BI_RGB 0

NT_EXTERN_C_BEGIN

// A bitmap of one plane whose rows are padded to 16 bits, as CreateBitmap's are; the bits
// are copied when given.
HBITMAP CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount, const VOID* lpBits);
BOOL DeleteObject(HGDIOBJ ho);
// Only bitmaps: the BITMAP record (bmBits NULL), or 0 for a handle that is none.
int GetObjectW(HANDLE h, int c, LPVOID pv);

NT_EXTERN_C_END
