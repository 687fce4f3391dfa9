// GUID text in Windows' registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#include "rtlp.h"

namespace {

// Converts between a GUID and its 38-character braced text. RtlStringFromGUID allocates a pool
// buffer and prints into it; RtlGUIDFromString checks length and punctuation, then reads the five
// hex groups through RtlpReadHex. The first three groups are whole integers, while the last two
// map to Data4 byte by byte in text order.
constexpr USHORT RtlpGuidChars = 38;

// Reads Digits hex digits at Text; FALSE on anything else.
BOOLEAN RtlpReadHex(PCWCH Text, ULONG Digits, ULONGLONG* Value) {
    ULONGLONG result = 0;
    for (ULONG i = 0; i < Digits; i++) {
        WCHAR c = Text[i];
        ULONG digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return FALSE;
        // Each digit adds four bits, so the 12-digit group fills 48 of the 64.
        result = result << 4 | digit;
    }
    *Value = result;
    return TRUE;
}

}  // namespace

NTSTATUS RtlStringFromGUID(const GUID* Guid, PUNICODE_STRING GuidString) {
    const SIZE_T bytes = (RtlpGuidChars + 1) * sizeof(WCHAR);
    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, bytes, RTLP_STRING_TAG);
    if (!buffer) return STATUS_NO_MEMORY;
    RtlStringCbPrintfW(buffer, bytes, u"{%08lX-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid->Data1,
                       Guid->Data2, Guid->Data3, Guid->Data4[0], Guid->Data4[1], Guid->Data4[2], Guid->Data4[3],
                       Guid->Data4[4], Guid->Data4[5], Guid->Data4[6], Guid->Data4[7]);
    // The caller now owns the buffer. Length is 76 bytes without the terminator, MaximumLength 78
    // with it.
    GuidString->Buffer = buffer;
    GuidString->Length = RtlpGuidChars * sizeof(WCHAR);
    GuidString->MaximumLength = (USHORT)bytes;
    return STATUS_SUCCESS;
}

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid) {
    // The exact length makes the fixed indexes up to 37 valid without a terminator.
    if (GuidString->Length != RtlpGuidChars * sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
    PCWCH text = GuidString->Buffer;
    if (text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') {
        return STATUS_INVALID_PARAMETER;
    }
    // Guid is written only after all five groups have parsed, so a failure leaves it unchanged.
    ULONGLONG data1, data2, data3, clock, node;
    if (!RtlpReadHex(text + 1, 8, &data1) || !RtlpReadHex(text + 10, 4, &data2) || !RtlpReadHex(text + 15, 4, &data3) ||
        !RtlpReadHex(text + 20, 4, &clock) || !RtlpReadHex(text + 25, 12, &node)) {
        return STATUS_INVALID_PARAMETER;
    }
    Guid->Data1 = (ULONG)data1;
    Guid->Data2 = (USHORT)data2;
    Guid->Data3 = (USHORT)data3;
    Guid->Data4[0] = (UCHAR)(clock >> 8);
    Guid->Data4[1] = (UCHAR)clock;
    // The shift runs from 40 down to 0, so the first two digits land in Data4[2].
    for (int i = 0; i < 6; i++) Guid->Data4[2 + i] = (UCHAR)(node >> (8 * (5 - i)));
    return STATUS_SUCCESS;
}
