// Emulated paths to host paths: drive letters are folders of the root, \SystemRoot is
// C:\Windows, and \??\ prefixes the DOS name space.
#include "mip.h"

namespace {

BOOLEAN MipStartsWithInsensitive(const std::u16string& Text, const char16_t* Prefix) {
    SIZE_T length = RtlWcsLen(Prefix);
    return Text.size() >= length && RtlWcsICmp(Text.substr(0, length).c_str(), Prefix) == 0;
}

BOOLEAN MipIsDriveLetter(char16_t Char) { return (Char >= u'A' && Char <= u'Z') || (Char >= u'a' && Char <= u'z'); }

}  // namespace

std::string MachineHostPath(const std::u16string& WindowsPath) {
    std::u16string path = WindowsPath;
    if (MipStartsWithInsensitive(path, u"\\??\\")) path.erase(0, 4);
    if (MipStartsWithInsensitive(path, u"\\SystemRoot") && (path.size() == 11 || path[11] == u'\\')) {
        path = u"C:\\Windows" + path.substr(11);
    }
    if (path.size() < 2 || !MipIsDriveLetter(path[0]) || path[1] != u':') return {};
    std::string host = MachineRoot() + "/" + (char)RtlUpcaseUnicodeChar(path[0]);
    for (char16_t c : MipNarrow(path.substr(2))) host.push_back(c == '\\' ? '/' : (char)c);
    return host;
}

// Windows' rules for ImagePath: a name relative to \SystemRoot, or an absolute name; none
// at all means System32\drivers\<service>.sys.
std::string MipImageHostPath(const std::u16string& ServiceName, const std::u16string& ImagePath) {
    std::u16string path = ImagePath.empty() ? u"System32\\drivers\\" + ServiceName + u".sys" : ImagePath;
    BOOLEAN absolute = path[0] == u'\\' || (path.size() > 1 && MipIsDriveLetter(path[0]) && path[1] == u':');
    return MachineHostPath(absolute ? path : u"\\SystemRoot\\" + path);
}
