// Emulated paths to host paths: drive letters are folders of the root, \SystemRoot is
// C:\Windows, and \??\ prefixes the DOS name space.
#include "mip.h"

namespace {

BOOLEAN MipStartsWithInsensitive(const std::u16string& Text, const char16_t* Prefix) {
    SIZE_T length = RtlWcsLen(Prefix);
    return Text.size() >= length && RtlWcsICmp(Text.substr(0, length).c_str(), Prefix) == 0;
}

BOOLEAN MipIsDriveLetter(char16_t Char) { return (Char >= u'A' && Char <= u'Z') || (Char >= u'a' && Char <= u'z'); }

// The components of a path below a drive's root, with "." dropped and ".." taking its
// parent away, as Windows resolves them: never above the drive's root. A slash separates
// components as a backslash does, as in Win32 names, so the host never sees one.
std::vector<std::u16string> MipResolveComponents(const std::u16string& Path) {
    std::vector<std::u16string> components;
    SIZE_T start = 0;
    while (start <= Path.size()) {
        SIZE_T end = Path.find_first_of(u"\\/", start);
        if (end == std::u16string::npos) end = Path.size();
        std::u16string component = Path.substr(start, end - start);
        if (component == u"..") {
            if (!components.empty()) components.pop_back();
        } else if (!component.empty() && component != u".") {
            components.push_back(std::move(component));
        }
        start = end + 1;
    }
    return components;
}

// "\??\X:..." and "\SystemRoot..." as the DOS names they stand for.
std::u16string MipDosPathOf(std::u16string Path) {
    if (MipStartsWithInsensitive(Path, u"\\??\\")) Path.erase(0, 4);
    if (MipStartsWithInsensitive(Path, u"\\SystemRoot") && (Path.size() == 11 || Path[11] == u'\\')) {
        Path.replace(0, 11, u"C:\\Windows");
    }
    return Path;
}

}  // namespace

std::string MachineHostPath(const std::u16string& WindowsPath) {
    std::u16string path = MipDosPathOf(WindowsPath);
    if (path.size() < 2 || !MipIsDriveLetter(path[0]) || path[1] != u':') return {};
    // No machine, no drives: an empty root would put them at the host's own root.
    if (MachineRoot().empty()) return {};
    // Appended piece by piece: GCC's -O3 sees a false overlap in a chain of operator+.
    std::string host = MachineRoot();
    host += '/';
    host += (char)RtlUpcaseUnicodeChar(path[0]);
    for (const std::u16string& component : MipResolveComponents(path.substr(2))) {
        host += '/';
        host += MipNarrow(component);
    }
    return host;
}

// Windows' rules for ImagePath: a name relative to \SystemRoot, or an absolute name; none
// at all means System32\drivers\<service>.sys.
std::u16string MipImageDosPath(const std::u16string& ServiceName, const std::u16string& ImagePath) {
    std::u16string path = ImagePath.empty() ? u"System32\\drivers\\" + ServiceName + u".sys" : ImagePath;
    BOOLEAN absolute = path[0] == u'\\' || (path.size() > 1 && MipIsDriveLetter(path[0]) && path[1] == u':');
    return MipDosPathOf(absolute ? path : u"\\SystemRoot\\" + path);
}
