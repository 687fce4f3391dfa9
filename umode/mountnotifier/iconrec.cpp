// Storage icon records as this library writes and reads them: u32 8 (where the text starts),
// u32 the text's bytes with its NUL, the UTF-16 icon id, 4 reserved zero bytes. A record read
// back counts only when it is exactly that long and its text ends with its NUL. SetIcon and
// ResetIcon store or clear a storage's record and ask Explorer to redraw the overlay.
#include <drvsup.h>

#include "kxmntntf.h"

namespace {

constexpr ULONG KxpRecordOverhead = sizeof(StorageIconRecord) + 4;
constexpr int KxpShellUpdateImageOrdinal = 192;

typedef int (*KXP_GET_OVERLAY_INDEX)(LPCWSTR, int);
typedef VOID (*KXP_UPDATE_IMAGE)(LPCWSTR, int, UINT, int);

// The icon id of the storage's record; FALSE when it has none or a malformed one.
BOOL QueryStorageIconRecord(StorageId Id, std::u16string* IconId) {
    ULONG length = KxpRecordOverhead;
    PBYTE record = (PBYTE)HeapAlloc(GetProcessHeap(), 0, length);
    BOOL read = record && StorLibGetStorageIcon(Id, record, &length);
    if (record && !read && GetLastError() == ERROR_MORE_DATA) {
        HeapFree(GetProcessHeap(), 0, record);
        record = (PBYTE)HeapAlloc(GetProcessHeap(), 0, length);
        read = record && StorLibGetStorageIcon(Id, record, &length);
    }
    BOOL formed = FALSE;
    if (read && length >= KxpRecordOverhead) {
        auto head = (const StorageIconRecord*)record;
        auto text = (LPCWSTR)(record + sizeof(StorageIconRecord));
        ULONG chars = head->TextLength / sizeof(WCHAR);
        formed = length == head->TextLength + KxpRecordOverhead && head->TextLength % sizeof(WCHAR) == 0 && chars &&
                 text[chars - 1] == 0;
        if (formed) *IconId = std::u16string(text, chars - 1);
    }
    if (record) HeapFree(GetProcessHeap(), 0, record);
    return formed;
}

// Explorer redraws the overlay of the icon's private copy; nothing when the shell cannot be
// had or knows no overlay for it.
VOID KxpRefreshOverlay(LPCWSTR IconId) {
    std::u16string copy;
    if (!GetMappingTempIconPath(IconId, &copy)) return;
    HMODULE shell = LoadLibraryW(u"shell32.dll");
    if (!shell) return;
    auto overlayIndex = (KXP_GET_OVERLAY_INDEX)GetProcAddress(shell, "SHGetIconOverlayIndexW");
    auto updateImage = (KXP_UPDATE_IMAGE)GetProcAddress(shell, (LPCSTR)(ULONG_PTR)KxpShellUpdateImageOrdinal);
    int index = overlayIndex ? overlayIndex(copy.c_str(), 0) : -1;
    if (updateImage && index >= 0) updateImage(copy.c_str(), 0, GIL_NOTFILENAME, index);
    FreeLibrary(shell);
}

}  // namespace

HRESULT IsDriveOfIcon(LPCWSTR Path, LPCWSTR IconId) {
    if (!Path || !KxIsDriveLetter(Path[0]) || Path[1] != u':' || Path[2] != u'\\' || Path[3] != 0) return S_FALSE;
    WCHAR drive[] = {Path[0], u':', 0};
    StorageId id;
    std::u16string recorded;
    if (!StorLibGetStorageForPath(drive, &id) || !QueryStorageIconRecord(id, &recorded)) return S_FALSE;
    SIZE_T length = std::char_traits<char16_t>::length(IconId);
    if (recorded.size() != length || DsCompareNames(recorded.c_str(), IconId, length) != 0) return S_FALSE;
    return FindMappingByIconId(IconId, NULL) ? S_OK : S_FALSE;
}

extern "C" BOOL SetIcon(StorageId Id, LPCWSTR IconId) {
    ULONG textBytes = (ULONG)((std::char_traits<char16_t>::length(IconId) + 1) * sizeof(WCHAR));
    ULONG length = textBytes + KxpRecordOverhead;
    PBYTE record = (PBYTE)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, length);
    if (!record) {
        SetLastError(ERROR_OUTOFMEMORY);
        return FALSE;
    }
    auto head = (StorageIconRecord*)record;
    head->TextOffset = sizeof(StorageIconRecord);
    head->TextLength = textBytes;
    memcpy(record + sizeof(StorageIconRecord), IconId, textBytes);
    BOOL stored = StorLibSetStorageIcon(Id, record, length);
    {
        DS_KEEP_ERROR keep;
        HeapFree(GetProcessHeap(), 0, record);
    }
    if (stored) KxpRefreshOverlay(IconId);
    return stored;
}

extern "C" BOOL ResetIcon(StorageId Id) {
    std::u16string old;
    BOOL formed = QueryStorageIconRecord(Id, &old);
    if (!StorLibSetStorageIcon(Id, NULL, 0)) return FALSE;
    if (formed) KxpRefreshOverlay(old.c_str());
    return TRUE;
}
