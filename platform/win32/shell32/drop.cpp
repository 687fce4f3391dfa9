// The list of dropped files of a CF_HDROP block. Every offset in the block is checked against
// the block's size before it is read, so a malformed list reads as shorter, never past its end.
#include <shellapi.h>
#include <string.h>

namespace {

// The names of the list: each from its start to its NUL within the block.
struct SHELLP_NAMES {
    const WCHAR* Next;
    const WCHAR* End;
};

BOOLEAN ShellpOpenList(HDROP Drop, SHELLP_NAMES* Names) {
    auto block = (const BYTE*)GlobalLock(Drop);
    if (!block) return FALSE;
    SIZE_T size = GlobalSize(Drop);
    auto header = (const DROPFILES*)block;
    BOOLEAN formed = size >= sizeof(DROPFILES) && header->fWide && header->pFiles >= sizeof(DROPFILES) &&
                     header->pFiles <= size;
    if (formed) {
        Names->Next = (const WCHAR*)(block + header->pFiles);
        Names->End = Names->Next + (size - header->pFiles) / sizeof(WCHAR);
    }
    GlobalUnlock(Drop);
    return formed;
}

// The next name and its length; FALSE at the list's end or where a name runs past the block.
BOOLEAN ShellpNextName(SHELLP_NAMES* Names, const WCHAR** Name, SIZE_T* Length) {
    const WCHAR* at = Names->Next;
    if (at >= Names->End || *at == 0) return FALSE;
    const WCHAR* end = at;
    while (end < Names->End && *end) end++;
    if (end == Names->End) return FALSE;
    *Name = at;
    *Length = (SIZE_T)(end - at);
    Names->Next = end + 1;
    return TRUE;
}

}  // namespace

UINT DragQueryFileW(HDROP hDrop, UINT iFile, LPWSTR lpszFile, UINT cch) {
    SHELLP_NAMES names;
    if (!ShellpOpenList(hDrop, &names)) return 0;
    const WCHAR* name = NULL;
    SIZE_T length = 0;
    UINT index = 0;
    while (ShellpNextName(&names, &name, &length)) {
        if (index++ != iFile) continue;
        if (!lpszFile) return (UINT)length;
        if (cch == 0) return 0;
        SIZE_T copied = length < cch ? length : cch - 1;
        memcpy(lpszFile, name, copied * sizeof(WCHAR));
        lpszFile[copied] = 0;
        return (UINT)copied;
    }
    return iFile == 0xFFFFFFFF ? index : 0;
}
