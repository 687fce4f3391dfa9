// The release of a storage medium a data object handed out.
#include <objidl.h>

VOID ReleaseStgMedium(LPSTGMEDIUM pmedium) {
    if (!pmedium) return;
    if (pmedium->pUnkForRelease) {
        pmedium->pUnkForRelease->Release();
    } else if (pmedium->tymed == TYMED_HGLOBAL && pmedium->hGlobal) {
        GlobalFree(pmedium->hGlobal);
    }
    pmedium->tymed = TYMED_NULL;
    pmedium->hGlobal = NULL;
    pmedium->pUnkForRelease = NULL;
}
