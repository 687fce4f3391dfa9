// Global memory, as 32-bit Windows keeps it: blocks of the process heap. A moveable block
// never moves here, so its handle is its address and a lock only checks the handle.
#include "basep.h"

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    LPVOID memory = HeapAlloc(GetProcessHeap(), (uFlags & GMEM_ZEROINIT) ? HEAP_ZERO_MEMORY : 0, dwBytes);
    if (!memory) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

LPVOID GlobalLock(HGLOBAL hMem) {
    if (hMem && HeapSize(GetProcessHeap(), 0, hMem) != (SIZE_T)-1) return hMem;
    SetLastError(ERROR_INVALID_HANDLE);
    return NULL;
}

// No lock count is kept: every unlock answers an unlocked block.
BOOL GlobalUnlock(HGLOBAL hMem) {
    SetLastError(GlobalLock(hMem) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
    return FALSE;
}

SIZE_T GlobalSize(HGLOBAL hMem) {
    SIZE_T size = hMem ? HeapSize(GetProcessHeap(), 0, hMem) : (SIZE_T)-1;
    if (size != (SIZE_T)-1) return size;
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}

HGLOBAL GlobalFree(HGLOBAL hMem) { return LocalFree(hMem); }
