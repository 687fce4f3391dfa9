// GUID texts in the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": written with
// upper-case digits, read in either case and only whole.
#include <objbase.h>

namespace {

// Both directions go through a 16-byte array held in text order. Writing fills that array from the
// GUID and emits a digit for each half byte; reading gathers half bytes into the array and builds
// the GUID only once the whole text has passed. The two loops walk positions 1 to 36 and share the
// dash table, so what one writes the other reads.
constexpr int OlepGuidChars = 38;

// The byte order of the text: Data1, Data2, Data3 as numbers, then Data4 byte by byte, with
// the dashes at fixed places.
constexpr int OlepDashes[] = {9, 14, 19, 24};

BOOLEAN OlepIsDash(int Position) {
    for (int dash : OlepDashes) {
        if (dash == Position) return TRUE;
    }
    return FALSE;
}

int OlepDigitValue(WCHAR Char) {
    if (Char >= u'0' && Char <= u'9') return Char - u'0';
    if (Char >= u'A' && Char <= u'F') return Char - u'A' + 10;
    if (Char >= u'a' && Char <= u'f') return Char - u'a' + 10;
    return -1;
}

// The GUID's 16 bytes in the order the text writes them.
void OlepTextOrder(const GUID& Guid, BYTE Bytes[16]) {
    for (int i = 0; i < 4; i++) Bytes[i] = (BYTE)(Guid.Data1 >> (24 - 8 * i));
    Bytes[4] = (BYTE)(Guid.Data2 >> 8);
    Bytes[5] = (BYTE)Guid.Data2;
    Bytes[6] = (BYTE)(Guid.Data3 >> 8);
    Bytes[7] = (BYTE)Guid.Data3;
    for (int i = 0; i < 8; i++) Bytes[8 + i] = Guid.Data4[i];
}

GUID OlepFromTextOrder(const BYTE Bytes[16]) {
    GUID guid;
    guid.Data1 = (ULONG)Bytes[0] << 24 | (ULONG)Bytes[1] << 16 | (ULONG)Bytes[2] << 8 | Bytes[3];
    guid.Data2 = (USHORT)(Bytes[4] << 8 | Bytes[5]);
    guid.Data3 = (USHORT)(Bytes[6] << 8 | Bytes[7]);
    for (int i = 0; i < 8; i++) guid.Data4[i] = Bytes[8 + i];
    return guid;
}

}  // namespace

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    // The 38 characters need a NUL after them, so 38 is refused and 39 is enough; a refusal leaves
    // the buffer untouched.
    if (!lpsz || cchMax < OlepGuidChars + 1) return 0;
    static constexpr char digits[] = "0123456789ABCDEF";
    BYTE bytes[16];
    OlepTextOrder(rguid, bytes);
    int next = 0;
    lpsz[0] = u'{';
    for (int position = 1; position < OlepGuidChars - 1; position++) {
        if (OlepIsDash(position)) {
            lpsz[position] = u'-';
            continue;
        }
        BYTE byte = bytes[next / 2];
        // next counts digits, not positions: at position 10 it is 8, the high half of bytes[4].
        lpsz[position] = (WCHAR)digits[next % 2 ? byte & 0xF : byte >> 4];
        next++;
    }
    lpsz[OlepGuidChars - 1] = u'}';
    lpsz[OlepGuidChars] = 0;
    return OlepGuidChars + 1;
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    if (!lplpsz) return E_INVALIDARG;
    *lplpsz = (LPOLESTR)CoTaskMemAlloc((OlepGuidChars + 1) * sizeof(OLECHAR));
    if (!*lplpsz) return E_OUTOFMEMORY;
    StringFromGUID2(rclsid, *lplpsz, OlepGuidChars + 1);
    return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (!pclsid) return E_INVALIDARG;
    *pclsid = {};
    // The result is zeroed already, so every refusal from here on leaves an all-zero GUID.
    if (!lpsz || lpsz[0] != u'{') return CO_E_CLASSSTRING;
    BYTE bytes[16] = {};
    int next = 0;
    // A short text is refused at its NUL, which is neither dash nor digit, so nothing past it is
    // read.
    for (int position = 1; position < OlepGuidChars - 1; position++) {
        if (OlepIsDash(position)) {
            if (lpsz[position] != u'-') return CO_E_CLASSSTRING;
            continue;
        }
        int value = OlepDigitValue(lpsz[position]);
        if (value < 0) return CO_E_CLASSSTRING;
        // Digits 'A' then '8' make 0x0A and then 0xA8.
        bytes[next / 2] = (BYTE)(bytes[next / 2] << 4 | value);
        next++;
    }
    if (lpsz[OlepGuidChars - 1] != u'}' || lpsz[OlepGuidChars] != 0) return CO_E_CLASSSTRING;
    *pclsid = OlepFromTextOrder(bytes);
    return S_OK;
}
