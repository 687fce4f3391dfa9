// Bitmaps: a handle is a key of the bitmap table, checked before any use, so a deleted
// bitmap's handle fails instead of reaching freed memory.
#include <string.h>
#include <windows.h>

#include <map>
#include <mutex>
#include <vector>

namespace {

// Keeps bitmaps in one table from handle to pixel data, under one lock. CreateBitmap fills a
// record and enters it under a fresh number, GetObjectW describes it by that handle, and
// DeleteObject drops record and pixels together.
struct GDIP_BITMAP {
    LONG Width;
    LONG Height;
    LONG RowBytes;
    WORD BitsPixel;
    std::vector<BYTE> Bits;
};

std::mutex GdipLock;
std::map<HBITMAP, GDIP_BITMAP> GdipBitmaps;
ULONG_PTR GdipNextBitmap = 0x30030;

}  // namespace

HBITMAP CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount, const VOID* lpBits) {
    if (nWidth <= 0 || nHeight <= 0 || nPlanes != 1 || nBitCount == 0 || nBitCount > 32 || nWidth > 0x4000 ||
        nHeight > 0x4000) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    GDIP_BITMAP bitmap;
    bitmap.Width = nWidth;
    bitmap.Height = nHeight;
    bitmap.BitsPixel = (WORD)nBitCount;
    // Rows are padded to whole 16-bit words: 3 pixels of 24 bits are 72 bits, (72 + 15) / 16 = 5
    // words, 10 bytes.
    bitmap.RowBytes = ((nWidth * (LONG)nBitCount + 15) / 16) * 2;
    bitmap.Bits.assign((SIZE_T)bitmap.RowBytes * nHeight, 0);
    // lpBits must hold RowBytes * nHeight bytes, padding included; without it the bitmap stays
    // zeroed.
    if (lpBits) memcpy(bitmap.Bits.data(), lpBits, bitmap.Bits.size());
    std::lock_guard<std::mutex> guard(GdipLock);
    HBITMAP handle = (HBITMAP)GdipNextBitmap;
    GdipNextBitmap += 4;
    GdipBitmaps[handle] = std::move(bitmap);
    return handle;
}

BOOL DeleteObject(HGDIOBJ ho) {
    std::lock_guard<std::mutex> guard(GdipLock);
    return GdipBitmaps.erase((HBITMAP)ho) != 0;
}

int GetObjectW(HANDLE h, int c, LPVOID pv) {
    std::lock_guard<std::mutex> guard(GdipLock);
    auto found = GdipBitmaps.find((HBITMAP)h);
    if (found == GdipBitmaps.end()) return 0;
    // Without a buffer the answer is the size needed, whatever c is.
    if (!pv) return sizeof(BITMAP);
    if (c < (int)sizeof(BITMAP)) return 0;
    BITMAP record = {0, found->second.Width, found->second.Height, found->second.RowBytes, 1,
                     found->second.BitsPixel, NULL};
    memcpy(pv, &record, sizeof(record));
    return sizeof(BITMAP);
}
