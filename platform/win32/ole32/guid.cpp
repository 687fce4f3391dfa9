// New GUIDs: random bytes with the version (4) and variant (10xx) bits of a random GUID.
#include <objbase.h>

HRESULT CoCreateGuid(GUID* pguid) {
    if (!pguid) return E_INVALIDARG;
    if (!RtlGenRandom(pguid, sizeof(*pguid))) return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    pguid->Data3 = (USHORT)((pguid->Data3 & 0x0FFF) | 0x4000);
    pguid->Data4[0] = (BYTE)((pguid->Data4[0] & 0x3F) | 0x80);
    return S_OK;
}
