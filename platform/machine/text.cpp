// UTF-16 and UTF-8 for host paths and messages.
#include "mip.h"

// Converts between UTF-16 and UTF-8 one code point per loop round and reports no malformed input;
// an unpaired surrogate becomes three bytes here, which MipWiden turns back into the same unit.
std::string MipNarrow(const std::u16string& Text) {
    std::string out;
    for (SIZE_T i = 0; i < Text.size(); i++) {
        ULONG c = Text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 && Text[i + 1] < 0xE000) {
            // The increment consumes the low half, so it is not encoded again: D83D DE00 gives
            // 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (Text[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out.push_back((char)c);
        } else if (c < 0x800) {
            out.push_back((char)(0xC0 | c >> 6));
            out.push_back((char)(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back((char)(0xE0 | c >> 12));
            out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        } else {
            out.push_back((char)(0xF0 | c >> 18));
            out.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
            out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string MipWiden(const std::string& Text) {
    std::u16string out;
    for (SIZE_T i = 0; i < Text.size();) {
        UCHAR lead = (UCHAR)Text[i];
        ULONG length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
        ULONG c = length == 1 ? lead : lead & (0x3F >> (length - 1));
        // A sequence cut short by the end of Text stops here, and the bits gathered so far are
        // still written out.
        for (ULONG k = 1; k < length && i + k < Text.size(); k++) c = c << 6 | ((UCHAR)Text[i + k] & 0x3F);
        i += length;
        if (c < 0x10000) {
            out.push_back((char16_t)c);
        } else {
            // 0x1F600 leaves 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give D83D
            // DE00.
            c -= 0x10000;
            out.push_back((char16_t)(0xD800 + (c >> 10)));
            out.push_back((char16_t)(0xDC00 + (c & 0x3FF)));
        }
    }
    return out;
}
