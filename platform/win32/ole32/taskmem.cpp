// The task allocator: blocks that one module allocates and another frees, such as the texts
// StringFromCLSID hands out. They come from the process heap.
#include <objbase.h>

LPVOID CoTaskMemAlloc(SIZE_T cb) { return HeapAlloc(GetProcessHeap(), 0, cb ? cb : 1); }

VOID CoTaskMemFree(LPVOID pv) {
    if (pv) HeapFree(GetProcessHeap(), 0, pv);
}
