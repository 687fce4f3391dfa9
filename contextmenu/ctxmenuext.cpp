// CSkarvelDriveCtxMenuExt, one object per context menu Explorer opens: Initialize keeps the
// selected paths, QueryContextMenu asks the application and fills the submenu, InvokeCommand
// sends the picked verb. Each call starts its list afresh, so a command offset always names
// an item of the last menu and a command always carries the last selection. Used by one
// Explorer thread (apartment-threaded), so the object keeps no lock.
#include <new>

#include "ctxmenu.h"

namespace {

// A path with this character would split in the "|"-joined texts; no file name holds one.
constexpr WCHAR CtxpSeparator = u'|';

std::u16string CtxpJoined(const std::vector<std::u16string>& Paths) {
    std::u16string text;
    for (const std::u16string& path : Paths) {
        if (!text.empty()) text += CtxpSeparator;
        text += path;
    }
    return text;
}

// The submenu item's picture, a bitmap resource of this image.
constexpr WORD CtxpMenuBitmap = 201;

// The names of the drop list; FALSE when one cannot be read whole or holds the separator.
BOOL CtxpReadDropList(HDROP Drop, std::vector<std::u16string>* Paths) {
    UINT count = DragQueryFileW(Drop, 0xFFFFFFFF, NULL, 0);
    if (count == 0) return FALSE;
    for (UINT i = 0; i < count; i++) {
        WCHAR name[MAX_PATH];
        UINT length = DragQueryFileW(Drop, i, NULL, 0);
        if (length == 0 || length >= MAX_PATH || DragQueryFileW(Drop, i, name, MAX_PATH) != length) return FALSE;
        std::u16string path(name, length);
        if (path.find(CtxpSeparator) != std::u16string::npos) return FALSE;
        Paths->push_back(std::move(path));
    }
    return TRUE;
}

class CSkarvelDriveCtxMenuExt : public CTX_COM_OBJECT<IShellExtInit, IContextMenu> {
public:
    CSkarvelDriveCtxMenuExt()
        : Bitmap_((HBITMAP)LoadImageW(CtxModule, MAKEINTRESOURCEW(CtxpMenuBitmap), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR)) {}
    ~CSkarvelDriveCtxMenuExt() override {
        if (Bitmap_) DeleteObject(Bitmap_);
    }

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (!ppvObject) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IShellExtInit) {
            *ppvObject = static_cast<IShellExtInit*>(this);
        } else if (riid == IID_IContextMenu) {
            *ppvObject = static_cast<IContextMenu*>(this);
        } else {
            *ppvObject = NULL;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    HRESULT Initialize(PCIDLIST_ABSOLUTE pidlFolder, IDataObject* pdtobj, HKEY hkeyProgID) override {
        SelectedPaths_.clear();
        if (!pdtobj) return E_INVALIDARG;
        FORMATETC format = {CF_HDROP, NULL, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium = {};
        if (FAILED(pdtobj->GetData(&format, &medium))) return E_INVALIDARG;
        std::vector<std::u16string> paths;
        BOOL read = medium.tymed == TYMED_HGLOBAL && GlobalLock(medium.hGlobal) &&
                    CtxpReadDropList((HDROP)medium.hGlobal, &paths);
        if (medium.tymed == TYMED_HGLOBAL) GlobalUnlock(medium.hGlobal);
        ReleaseStgMedium(&medium);
        if (!read) return E_INVALIDARG;
        SelectedPaths_ = std::move(paths);
        return S_OK;
    }

    HRESULT QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast, UINT uFlags) override {
        VerbTable_.clear();
        if (uFlags & CMF_DEFAULTONLY) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
        DWORD_PTR answer = CtxSendMenuQuery(CtxpJoined(SelectedPaths_));
        if (answer == 0 || idCmdLast < idCmdFirst) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
        HMENU popup = CreatePopupMenu();
        if (!popup) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
        // The items' ids and the submenu item's must stay within the range the shell gave.
        SIZE_T room = (SIZE_T)(idCmdLast - idCmdFirst);
        CTX_LANGUAGE language = CtxCurrentLanguage();
        UINT position = 0;
        for (SIZE_T i = 0; i < CtxActionCount; i++) {
            if ((answer & CtxActions[i].Bit) && VerbTable_.size() < room) {
                AddItem(popup, &position, idCmdFirst, CtxActions[i], language);
            }
        }
        if ((answer & CtxLastAction.Bit) && VerbTable_.size() < room) {
            if (!VerbTable_.empty()) InsertMenuW(popup, position++, MF_BYPOSITION | MF_SEPARATOR, 0, NULL);
            AddItem(popup, &position, idCmdFirst, CtxLastAction, language);
        }
        MENUITEMINFOW item = {};
        item.cbSize = sizeof(item);
        item.fMask = MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
        item.wID = idCmdFirst + (UINT)VerbTable_.size();
        item.hSubMenu = popup;
        item.dwTypeData = (LPWSTR)CtxSubmenuText(language);
        if (!InsertMenuItemW(hmenu, indexMenu, TRUE, &item)) {
            DestroyMenu(popup);
            VerbTable_.clear();
            return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
        }
        if (Bitmap_) SetMenuItemBitmaps(hmenu, indexMenu, MF_BYPOSITION, Bitmap_, NULL);
        return MAKE_HRESULT(SEVERITY_SUCCESS, 0, VerbTable_.size() + 1);
    }

    HRESULT InvokeCommand(LPCMINVOKECOMMANDINFO pici) override {
        if (!pici || !IS_INTRESOURCE(pici->lpVerb)) return E_INVALIDARG;
        SIZE_T offset = (SIZE_T)(ULONG_PTR)pici->lpVerb;
        if (offset >= VerbTable_.size()) return E_INVALIDARG;
        CtxSendVerbCommand(VerbTable_[offset] + CtxpSeparator + CtxpJoined(SelectedPaths_));
        return S_OK;
    }

    HRESULT GetCommandString(UINT_PTR idCmd, UINT uType, UINT* pReserved, CHAR* pszName, UINT cchMax) override {
        return idCmd == 0 && (uType & (GCS_HELPTEXTA | GCS_VERBW)) ? S_OK : E_INVALIDARG;
    }

private:
    VOID AddItem(HMENU Popup, UINT* Position, UINT First, const CTX_ACTION& Action, CTX_LANGUAGE Language) {
        UINT id = First + (UINT)VerbTable_.size();
        if (!InsertMenuW(Popup, *Position, MF_BYPOSITION | MF_STRING, id, Action.Text[Language])) return;
        (*Position)++;
        VerbTable_.push_back(Action.Verb);
    }

    HBITMAP Bitmap_;
    std::vector<std::u16string> SelectedPaths_;
    std::vector<std::u16string> VerbTable_;
};

}  // namespace

HRESULT CtxCreateContextMenu(REFIID Iid, void** Object) {
    CSkarvelDriveCtxMenuExt* menu = new (std::nothrow) CSkarvelDriveCtxMenuExt();
    if (!menu) return E_OUTOFMEMORY;
    HRESULT result = menu->QueryInterface(Iid, Object);
    menu->Release();
    return result;
}
