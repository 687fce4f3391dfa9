// Bitmaps loaded from an image's resources (LoadImageW, LoadBitmapW): the resource's header
// and bits are checked against the resource's size before a bitmap is made of them.
#include <string.h>

#include "userp.h"

namespace {

HBITMAP UserpLoadBitmap(HINSTANCE Instance, LPCWSTR Name) {
    HRSRC found = FindResourceW((HMODULE)Instance, Name, RT_BITMAP);
    if (!found) return NULL;
    auto header = (const BITMAPINFOHEADER*)LockResource(LoadResource((HMODULE)Instance, found));
    DWORD size = SizeofResource((HMODULE)Instance, found);
    // Uncompressed bitmaps of more than 8 bits a pixel, bottom-up, with no colour table.
    if (!header || size < sizeof(*header) || header->biSize != sizeof(*header) || header->biCompression != BI_RGB ||
        header->biBitCount <= 8 || header->biPlanes != 1 || header->biWidth <= 0 || header->biHeight <= 0 ||
        header->biWidth > 0x4000 || header->biHeight > 0x4000) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return NULL;
    }
    SIZE_T row = (((SIZE_T)header->biWidth * header->biBitCount + 31) / 32) * 4;
    if (row * (SIZE_T)header->biHeight > size - sizeof(*header)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return NULL;
    }
    // A bitmap's rows run top-down and are padded to 16 bits; the resource's to 32, bottom-up.
    SIZE_T target = (((SIZE_T)header->biWidth * header->biBitCount + 15) / 16) * 2;
    std::vector<BYTE> bits(target * (SIZE_T)header->biHeight);
    auto source = (const BYTE*)(header + 1);
    for (LONG y = 0; y < header->biHeight; y++) {
        memcpy(&bits[(SIZE_T)y * target], source + (SIZE_T)(header->biHeight - 1 - y) * row, target);
    }
    return CreateBitmap(header->biWidth, header->biHeight, 1, header->biBitCount, bits.data());
}

}  // namespace

// Only bitmaps at their own size are offered (no file, no scaling, no other image kind).
HANDLE LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad) {
    if (type != IMAGE_BITMAP || (fuLoad & LR_LOADFROMFILE) || cx != 0 || cy != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    return UserpLoadBitmap(hInst, name);
}

HBITMAP LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName) { return UserpLoadBitmap(hInstance, lpBitmapName); }
