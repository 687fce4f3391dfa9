// The DOS path forms: a path's kind, its full form (relative names completed from the
// process's current directory, "." and ".." resolved, "/" read as "\", the trailing dots and
// spaces of the last name dropped) and its NT name. "\\?\" paths are taken as they stand.
// UNC paths take their NT form (\??\UNC\server\share), which leads to the multiple UNC
// provider and through it to the redirector that claims the server.
#include <vector>

#include "basep.h"

namespace {

BOOLEAN BaseIsSeparator(WCHAR Char) { return Char == u'\\' || Char == u'/'; }

BOOLEAN BaseIsDriveLetter(WCHAR Char) { return (Char >= u'A' && Char <= u'Z') || (Char >= u'a' && Char <= u'z'); }

}  // namespace

RTL_PATH_TYPE RtlDetermineDosPathNameType_U(PCWSTR Path) {
    std::u16string_view path(Path);
    auto at = [&](size_t Index) { return Index < path.size() ? path[Index] : u'\0'; };
    if (BaseIsSeparator(at(0)) && BaseIsSeparator(at(1))) {
        if (at(2) != u'.' && at(2) != u'?') return RtlPathTypeUncAbsolute;
        if (BaseIsSeparator(at(3))) return RtlPathTypeLocalDevice;
        return at(3) ? RtlPathTypeUncAbsolute : RtlPathTypeRootLocalDevice;
    }
    if (BaseIsSeparator(at(0))) return RtlPathTypeRooted;
    if (BaseIsDriveLetter(at(0)) && at(1) == u':') return BaseIsSeparator(at(2)) ? RtlPathTypeDriveAbsolute
                                                                              : RtlPathTypeDriveRelative;
    return path.empty() ? RtlPathTypeUnknown : RtlPathTypeRelative;
}

namespace {

// The part of a full path that ".." never climbs above: "C:", "\\server\share", "\\.".
size_t BaseRootLength(std::u16string_view Path, RTL_PATH_TYPE Type) {
    if (Type == RtlPathTypeDriveAbsolute) return 2;
    if (Type == RtlPathTypeLocalDevice || Type == RtlPathTypeRootLocalDevice) return 3;
    // "\\server\share": past the server's name and the share's.
    size_t server = Path.find_first_of(u"\\/", 2);
    if (server == std::u16string_view::npos) return Path.size();
    size_t share = Path.find_first_of(u"\\/", server + 1);
    return share == std::u16string_view::npos ? Path.size() : share;
}

// The path made absolute, before its names are resolved.
std::u16string BaseAbsolutePath(std::u16string_view Path, RTL_PATH_TYPE Type) {
    std::u16string current = BaseCurrentDirectory();
    switch (Type) {
    case RtlPathTypeDriveRelative: {
        // The current directory when it is on that drive, else the drive's root.
        BOOLEAN same = RtlUpcaseUnicodeChar(current[0]) == RtlUpcaseUnicodeChar(Path[0]) && current[1] == u':';
        std::u16string base = same ? current : std::u16string(Path.substr(0, 2)) + u"\\";
        return base + std::u16string(Path.substr(2));
    }
    case RtlPathTypeRooted: {
        RTL_PATH_TYPE currentType = RtlDetermineDosPathNameType_U((PCWSTR)current.c_str());
        return current.substr(0, BaseRootLength(current, currentType)) + std::u16string(Path);
    }
    case RtlPathTypeRelative: return current + std::u16string(Path);
    default: return std::u16string(Path);
    }
}

}  // namespace

std::u16string BaseFullPathName(std::u16string_view Path, size_t* FilePart) {
    *FilePart = std::u16string::npos;
    RTL_PATH_TYPE type = RtlDetermineDosPathNameType_U(std::u16string(Path).c_str());
    if (type == RtlPathTypeLocalDevice && Path[2] == u'?') {
        size_t last = Path.find_last_of(u"\\");
        if (last + 1 < Path.size()) *FilePart = last + 1;
        return std::u16string(Path);
    }
    std::u16string absolute = BaseAbsolutePath(Path, type);
    if (type == RtlPathTypeRooted || type == RtlPathTypeRelative || type == RtlPathTypeDriveRelative)
        type = RtlDetermineDosPathNameType_U((PCWSTR)absolute.c_str());
    size_t rootLength = BaseRootLength(absolute, type);
    std::u16string root = absolute.substr(0, rootLength);
    for (char16_t& c : root) c = c == u'/' ? u'\\' : c;
    std::vector<std::u16string> names;
    std::u16string name;
    auto flush = [&] {
        if (name == u"..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != u".") {
            names.push_back(name);
        }
        name.clear();
    };
    for (size_t i = rootLength; i < absolute.size(); i++) {
        if (BaseIsSeparator(absolute[i])) flush();
        else name += absolute[i];
    }
    BOOLEAN trailing = absolute.size() > rootLength && BaseIsSeparator(absolute.back());
    // The last name loses its trailing dots and spaces, as Windows forms names.
    if (name != u"." && name != u"..") {
        while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.pop_back();
        if (name.empty() && absolute.size() > rootLength && !trailing) trailing = TRUE;
    }
    flush();
    std::u16string full = root;
    for (const std::u16string& component : names) full += u"\\" + component;
    BOOLEAN drive = type == RtlPathTypeDriveAbsolute;
    if (names.empty()) {
        if (drive || type == RtlPathTypeLocalDevice || type == RtlPathTypeRootLocalDevice || trailing) full += u"\\";
        return full;
    }
    if (trailing) {
        full += u"\\";
        return full;
    }
    *FilePart = full.size() - names.back().size();
    return full;
}

NTSTATUS BaseDosPathToNtPath(LPCWSTR DosPath, USER_U16STRING* NtPath) {
    if (!DosPath || !*DosPath) return STATUS_OBJECT_NAME_INVALID;
    std::u16string_view path(DosPath);
    RTL_PATH_TYPE type = RtlDetermineDosPathNameType_U(DosPath);
    if (type == RtlPathTypeLocalDevice && path[2] == u'?') {
        *NtPath = u"\\??\\";
        NtPath->append(path.substr(4));
        return STATUS_SUCCESS;
    }
    size_t filePart;
    std::u16string full = BaseFullPathName(path, &filePart);
    type = RtlDetermineDosPathNameType_U((PCWSTR)full.c_str());
    *NtPath = u"\\??\\";
    if (type == RtlPathTypeUncAbsolute) {
        NtPath->append(u"UNC\\");
        NtPath->append(full.substr(2));
    } else if (type == RtlPathTypeLocalDevice || type == RtlPathTypeRootLocalDevice) {
        NtPath->append(full.substr(std::min<size_t>(4, full.size())));
    } else {
        NtPath->append(full);
    }
    return NtPath->size() * sizeof(WCHAR) > MAXUSHORT - sizeof(WCHAR) ? STATUS_NAME_TOO_LONG : STATUS_SUCCESS;
}

// The NT name is the process heap's: the caller frees NtName->Buffer with HeapFree. The
// relative name is not formed (RelativeName is cleared).
NTSTATUS RtlDosPathNameToNtPathName_U_WithStatus(PCWSTR DosFileName, PUNICODE_STRING NtFileName, PWSTR* FilePart,
                                                 PRTL_RELATIVE_NAME_U RelativeName) {
    if (RelativeName) memset(RelativeName, 0, sizeof(*RelativeName));
    if (FilePart) *FilePart = NULL;
    USER_U16STRING path;
    NTSTATUS status = BaseDosPathToNtPath(DosFileName, &path);
    if (!NT_SUCCESS(status)) return status;
    SIZE_T bytes = (path.size() + 1) * sizeof(WCHAR);
    auto buffer = (PWCH)HeapAlloc(GetProcessHeap(), 0, bytes);
    if (!buffer) return STATUS_NO_MEMORY;
    memcpy(buffer, path.c_str(), bytes);
    NtFileName->Buffer = buffer;
    NtFileName->Length = (USHORT)(bytes - sizeof(WCHAR));
    NtFileName->MaximumLength = (USHORT)bytes;
    size_t last = path.find_last_of(u'\\');
    if (FilePart && last + 1 < path.size()) *FilePart = buffer + last + 1;
    return STATUS_SUCCESS;
}

BOOLEAN RtlDosPathNameToNtPathName_U(PCWSTR DosFileName, PUNICODE_STRING NtFileName, PWSTR* FilePart,
                                     PRTL_RELATIVE_NAME_U RelativeName) {
    return NT_SUCCESS(RtlDosPathNameToNtPathName_U_WithStatus(DosFileName, NtFileName, FilePart, RelativeName));
}

// The length without the NUL when the full path fits, else the length the buffer needs.
DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart) {
    if (!lpFileName || !*lpFileName) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    size_t filePart;
    std::u16string full = BaseFullPathName(lpFileName, &filePart);
    if (full.size() >= nBufferLength) return (DWORD)(full.size() + 1);
    memcpy(lpBuffer, full.c_str(), (full.size() + 1) * sizeof(WCHAR));
    if (lpFilePart) *lpFilePart = filePart == std::u16string::npos ? NULL : lpBuffer + filePart;
    return (DWORD)full.size();
}
