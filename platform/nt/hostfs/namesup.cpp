// Names: the host's UTF-8 and Windows' UTF-16, the components Windows allows, and
// case-insensitive comparison with Windows' up-case table.
#include "hostfsp.h"

#include <algorithm>

namespace {

// Characters Windows forbids in a component, besides the control characters.
BOOLEAN HostFsIsForbidden(char16_t Char) {
    if (Char < 0x20) return TRUE;
    for (char16_t forbidden : u"<>:\"/|?*\\") {
        // The array includes the literal's terminating zero, which the first test skips.
        if (forbidden && Char == forbidden) return TRUE;
    }
    return FALSE;
}

// "." and ".." would leave the directory; a trailing dot or space is one the Win32 layer
// strips, so a name that still has one is not a Windows name of this volume.
BOOLEAN HostFsIsValidComponent(const std::u16string& Component) {
    // The limit counts UTF-16 units, so a surrogate pair takes two of the 255. The empty case must
    // be refused before back() is called.
    if (Component.empty() || Component.size() > 255) return FALSE;
    if (Component.back() == u'.' || Component.back() == u' ') return FALSE;
    for (char16_t c : Component) {
        if (HostFsIsForbidden(c)) return FALSE;
    }
    return TRUE;
}

// Writes one code point in one to four bytes: U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC. An
// unpaired surrogate takes the three-byte branch (D800 becomes ED A0 80), and HostFsFromHost turns
// it back into the same unit.
VOID HostFsAppendUtf8(std::string* Out, char32_t Code) {
    if (Code < 0x80) {
        Out->push_back((char)Code);
    } else if (Code < 0x800) {
        Out->push_back((char)(0xC0 | (Code >> 6)));
        Out->push_back((char)(0x80 | (Code & 0x3F)));
    } else if (Code < 0x10000) {
        Out->push_back((char)(0xE0 | (Code >> 12)));
        Out->push_back((char)(0x80 | ((Code >> 6) & 0x3F)));
        Out->push_back((char)(0x80 | (Code & 0x3F)));
    } else {
        Out->push_back((char)(0xF0 | (Code >> 18)));
        Out->push_back((char)(0x80 | ((Code >> 12) & 0x3F)));
        Out->push_back((char)(0x80 | ((Code >> 6) & 0x3F)));
        Out->push_back((char)(0x80 | (Code & 0x3F)));
    }
}

}  // namespace

std::string HostFsToHost(const std::u16string& Name) {
    std::string out;
    for (SIZE_T i = 0; i < Name.size(); i++) {
        char32_t code = Name[i];
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < Name.size() && Name[i + 1] >= 0xDC00 && Name[i + 1] < 0xE000) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment consumes the low
            // half, so the loop does not encode it again.
            code = 0x10000 + ((code - 0xD800) << 10) + (Name[++i] - 0xDC00);
        }
        HostFsAppendUtf8(&out, code);
    }
    return out;
}

std::u16string HostFsFromHost(const std::string& Name) {
    std::u16string out;
    for (SIZE_T i = 0; i < Name.size();) {
        auto byte = (unsigned char)Name[i];
        char32_t code = byte;
        SIZE_T extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
        // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
        // following bytes. For C3 A9 that is 3, then 3 << 6 | 0x29 = 0xE9.
        if (extra) code = byte & (0x3F >> extra);
        i++;
        // A sequence cut off by the end of the name stops there instead of reading past it.
        for (SIZE_T k = 0; k < extra && i < Name.size(); k++, i++) code = (code << 6) | (Name[i] & 0x3F);
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back((char16_t)(0xD800 + (code >> 10)));
            out.push_back((char16_t)(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back((char16_t)code);
        }
    }
    return out;
}

NTSTATUS HostFsSplitName(const std::u16string& Path, std::vector<std::u16string>* Components) {
    Components->clear();
    SIZE_T start = 0;
    if (!Path.empty() && Path[0] == u'\\') start = 1;
    while (start < Path.size()) {
        SIZE_T end = Path.find(u'\\', start);
        if (end == std::u16string::npos) end = Path.size();
        std::u16string component = Path.substr(start, end - start);
        // A trailing backslash names the directory itself.
        if (component.empty() && end == Path.size()) break;
        if (!HostFsIsValidComponent(component)) return STATUS_OBJECT_NAME_INVALID;
        Components->push_back(std::move(component));
        start = end + 1;
    }
    return STATUS_SUCCESS;
}

std::u16string HostFsUpcase(const std::u16string& Name) {
    std::u16string upper = Name;
    for (char16_t& c : upper) c = RtlUpcaseUnicodeChar(c);
    return upper;
}

// Compared a unit at a time: a directory lookup compares every entry's name.
BOOLEAN HostFsEqualNames(const std::u16string& Left, const std::u16string& Right) {
    // Up-casing maps one unit to one unit, so names of different lengths cannot be equal.
    if (Left.size() != Right.size()) return FALSE;
    for (SIZE_T i = 0; i < Left.size(); i++) {
        if (RtlUpcaseUnicodeChar(Left[i]) != RtlUpcaseUnicodeChar(Right[i])) return FALSE;
    }
    return TRUE;
}

// Agrees with HostFsEqualNames: of two names that differ only in case, neither comes before the
// other. A name that is a prefix of another sorts first.
BOOLEAN HostFsNameBefore(const std::u16string& Left, const std::u16string& Right) {
    return std::lexicographical_compare(Left.begin(), Left.end(), Right.begin(), Right.end(), [](WCHAR a, WCHAR b) {
        return RtlUpcaseUnicodeChar(a) < RtlUpcaseUnicodeChar(b);
    });
}

std::u16string HostFsJoin(const std::u16string& Parent, const std::u16string& Leaf) {
    return Parent == u"\\" ? u"\\" + Leaf : Parent + u"\\" + Leaf;
}

std::u16string HostFsLeafOf(const std::u16string& Path) { return Path.substr(Path.rfind(u'\\') + 1); }

// Expects a full path starting with a backslash: \a\b gives \a, and \a gives the root, as the root
// does itself.
std::u16string HostFsParentOf(const std::u16string& Path) {
    SIZE_T slash = Path.rfind(u'\\');
    return slash == 0 ? u"\\" : Path.substr(0, slash);
}
