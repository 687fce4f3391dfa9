// Listings: FindFirstFileW opens the directory of the path and lists it with the path's last
// name as its pattern, the DOS wildcards translated as Windows translates them ("*.*" is
// every name; "?" is DOS_QM, a "." before a wildcard or at the end DOS_DOT, a "*" before a "."
// DOS_STAR);
// FindNextFileW resumes where the last buffer ended. A find handle is kernel32's own record,
// its queries one at a time; FIND_FIRST_EX_LARGE_FETCH gives it a 64 KiB buffer, so a long
// listing takes a quarter of the queries.
#include <memory>
#include <mutex>

#include "basep.h"

namespace {

constexpr ULONG BaseFindMagic = 0x646e6946;  // "Find"
constexpr ULONG BaseFindBuffer = 16 * 1024;
constexpr ULONG BaseFindLargeBuffer = 64 * 1024;

struct BASE_FIND {
    explicit BASE_FIND(ULONG Length) : BufferLength(Length), Buffer(Length) {}

    ULONG Magic;
    std::mutex Lock;
    HANDLE Directory;
    FINDEX_INFO_LEVELS Level;
    ULONG BufferLength;
    BASE_USER_RECORD<UCHAR> Buffer;
    BASE_USER_RECORD<IO_STATUS_BLOCK> IoStatus;
    ULONG Next = 0;     // offset of the next entry in Buffer
    BOOLEAN Left = FALSE;  // entries from Next on are still to be handed out
};

std::u16string BaseTranslatePattern(const std::u16string& Pattern) {
    if (Pattern == u"*.*") return u"*";
    std::u16string translated = Pattern;
    for (size_t i = 0; i < translated.size(); i++) {
        char16_t next = i + 1 < Pattern.size() ? Pattern[i + 1] : u'\0';
        if (Pattern[i] == u'?') translated[i] = u'>';
        else if (Pattern[i] == u'.' && (next == u'?' || next == u'*' || next == u'\0')) translated[i] = u'"';
        else if (Pattern[i] == u'*' && next == u'.') translated[i] = u'<';
    }
    return translated;
}

// The directory to list (in full) and the pattern, the last name as the caller wrote it: a
// full path would lose the pattern's final dot.
VOID BaseSplitSearch(std::u16string_view Path, std::u16string* Directory, std::u16string* Pattern) {
    size_t separator = Path.find_last_of(u"\\/");
    size_t start = separator != std::u16string_view::npos ? separator + 1
                   : Path.size() >= 2 && Path[1] == u':' ? 2
                                                        : 0;
    *Pattern = std::u16string(Path.substr(start));
    std::u16string directory = start ? std::u16string(Path.substr(0, start)) : std::u16string(1, u'.');
    size_t filePart;
    *Directory = BaseFullPathName(directory, &filePart);
    if (Directory->back() != u'\\') *Directory += u'\\';
}

// The next query's entries; the pattern goes with the first.
NTSTATUS BaseFindQuery(BASE_FIND* Find, const std::u16string* Pattern) {
    FILE_INFORMATION_CLASS infoClass =
        Find->Level == FindExInfoBasic ? FileFullDirectoryInformation : FileBothDirectoryInformation;
    BASE_USER_RECORD<UNICODE_STRING> name(sizeof(UNICODE_STRING) + (Pattern ? Pattern->size() * sizeof(WCHAR) : 0));
    if (!name) return STATUS_NO_MEMORY;
    if (Pattern) {
        name->Buffer = (PWCH)(name.get() + 1);
        name->Length = name->MaximumLength = (USHORT)(Pattern->size() * sizeof(WCHAR));
        memcpy(name->Buffer, Pattern->data(), name->Length);
    }
    NTSTATUS status = NtQueryDirectoryFile(Find->Directory, NULL, NULL, NULL, Find->IoStatus.get(), Find->Buffer.get(),
                                           Find->BufferLength, infoClass, FALSE, Pattern ? name.get() : NULL, FALSE);
    Find->Next = 0;
    Find->Left = NT_SUCCESS(status);
    return status;
}

// Both directory records start alike; the both-names one adds the short name.
VOID BaseFillFindData(BASE_FIND* Find, LPWIN32_FIND_DATAW Data) {
    auto entry = (PFILE_FULL_DIR_INFORMATION)(Find->Buffer.get() + Find->Next);
    memset(Data, 0, sizeof(*Data));
    Data->dwFileAttributes = entry->FileAttributes;
    Data->ftCreationTime = BaseFileTimeOf(entry->CreationTime);
    Data->ftLastAccessTime = BaseFileTimeOf(entry->LastAccessTime);
    Data->ftLastWriteTime = BaseFileTimeOf(entry->LastWriteTime);
    Data->nFileSizeHigh = (DWORD)entry->EndOfFile.HighPart;
    Data->nFileSizeLow = entry->EndOfFile.LowPart;
    if (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) Data->dwReserved0 = entry->EaSize;
    PCWSTR name = entry->FileName;
    if (Find->Level != FindExInfoBasic) {
        auto both = (PFILE_BOTH_DIR_INFORMATION)entry;
        name = both->FileName;
        ULONG shortChars = std::min<ULONG>((ULONG)both->ShortNameLength / sizeof(WCHAR), 13);
        memcpy(Data->cAlternateFileName, both->ShortName, shortChars * sizeof(WCHAR));
    }
    ULONG chars = std::min<ULONG>(entry->FileNameLength / sizeof(WCHAR), MAX_PATH - 1);
    memcpy(Data->cFileName, name, chars * sizeof(WCHAR));
    Find->Next = entry->NextEntryOffset ? Find->Next + entry->NextEntryOffset : 0;
    Find->Left = entry->NextEntryOffset != 0;
}

BASE_FIND* BaseFindOf(HANDLE Handle) {
    auto find = (BASE_FIND*)Handle;
    if (!find || Handle == INVALID_HANDLE_VALUE || find->Magic != BaseFindMagic) return NULL;
    return find;
}

HANDLE BaseFindFailed(DWORD Error) {
    SetLastError(Error);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

HANDLE FindFirstFileExW(LPCWSTR lpFileName, FINDEX_INFO_LEVELS fInfoLevelId, LPVOID lpFindFileData,
                        FINDEX_SEARCH_OPS fSearchOp, LPVOID lpSearchFilter, DWORD dwAdditionalFlags) {
    if (fInfoLevelId >= FindExInfoMaxInfoLevel || fSearchOp >= FindExSearchLimitToDevices || lpSearchFilter ||
        (dwAdditionalFlags & ~(FIND_FIRST_EX_CASE_SENSITIVE | FIND_FIRST_EX_LARGE_FETCH)))
        return BaseFindFailed(ERROR_INVALID_PARAMETER);
    if (!lpFileName || !*lpFileName) return BaseFindFailed(ERROR_PATH_NOT_FOUND);
    std::u16string directoryPath, pattern;
    BaseSplitSearch(lpFileName, &directoryPath, &pattern);
    if (pattern.empty()) return BaseFindFailed(ERROR_FILE_NOT_FOUND);
    pattern = BaseTranslatePattern(pattern);
    auto find = std::make_unique<BASE_FIND>((dwAdditionalFlags & FIND_FIRST_EX_LARGE_FETCH) ? BaseFindLargeBuffer
                                                                                            : BaseFindBuffer);
    find->Magic = BaseFindMagic;
    find->Level = fInfoLevelId;
    if (!find->Buffer || !find->IoStatus) return BaseFindFailed(ERROR_NOT_ENOUGH_MEMORY);
    NTSTATUS status = BaseOpenDosPath((LPCWSTR)directoryPath.c_str(), FILE_LIST_DIRECTORY,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, &find->Directory);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return BaseFindFailed(ERROR_PATH_NOT_FOUND);
    if (!NT_SUCCESS(status)) return BaseFindFailed(RtlNtStatusToDosError(status));
    status = BaseFindQuery(find.get(), &pattern);
    if (!NT_SUCCESS(status)) {
        NtClose(find->Directory);
        return BaseFindFailed(status == STATUS_NO_SUCH_FILE || status == STATUS_NO_MORE_FILES
                                  ? ERROR_FILE_NOT_FOUND
                                  : RtlNtStatusToDosError(status));
    }
    BaseFillFindData(find.get(), (LPWIN32_FIND_DATAW)lpFindFileData);
    return (HANDLE)find.release();
}

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    return FindFirstFileExW(lpFileName, FindExInfoStandard, lpFindFileData, FindExSearchNameMatch, NULL, 0);
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    BASE_FIND* find = BaseFindOf(hFindFile);
    if (!find) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(find->Lock);
    if (!find->Left) {
        NTSTATUS status = BaseFindQuery(find, NULL);
        if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    }
    BaseFillFindData(find, lpFindFileData);
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
    BASE_FIND* find = BaseFindOf(hFindFile);
    if (!find) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    NtClose(find->Directory);
    find->Magic = 0;
    delete find;
    return TRUE;
}
