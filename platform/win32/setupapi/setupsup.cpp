// What the setupapi files share: failures and the text form of GUIDs.
#include <string.h>

#include "setupp.h"

// Gives the setupapi files a one-step failure return, and converts GUIDs to and from their braced
// text.
BOOL SetupapipFail(DWORD Error) {
    SetLastError(Error);
    return FALSE;
}

// The length is fixed: 32 digits, 4 dashes and 2 braces make 38. Guid is written only once the
// whole text has passed.
BOOLEAN SetupapipParseGuid(std::u16string_view Text, LPGUID Guid) {
    if (Text.size() != 38 || Text[0] != u'{' || Text[37] != u'}') return FALSE;
    UCHAR bytes[16];
    UINT count = 0;
    for (SIZE_T i = 1; i < 37; i++) {
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (Text[i] != u'-') return FALSE;
            continue;
        }
        char16_t c = Text[i] | 0x20;
        UINT digit = Text[i] >= u'0' && Text[i] <= u'9' ? Text[i] - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : 16;
        if (digit > 15) return FALSE;
        // The high digit comes first: "4d" stores 0x04, then 0x4d.
        bytes[count / 2] = (UCHAR)((count % 2 ? bytes[count / 2] << 4 : 0) | digit);
        count++;
    }
    // Built by shifts, so the text order holds whatever the machine's byte order.
    Guid->Data1 = ((ULONG)bytes[0] << 24) | ((ULONG)bytes[1] << 16) | ((ULONG)bytes[2] << 8) | bytes[3];
    Guid->Data2 = (USHORT)((bytes[4] << 8) | bytes[5]);
    Guid->Data3 = (USHORT)((bytes[6] << 8) | bytes[7]);
    memcpy(Guid->Data4, bytes + 8, 8);
    return TRUE;
}

std::u16string SetupapipFormatGuid(const GUID& Guid) {
    char text[40];
    snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned)Guid.Data1,
             Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4],
             Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
    return std::u16string(text, text + strlen(text));
}
