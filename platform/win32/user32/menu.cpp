// Popup menus: items by position, each a string, a separator or a submenu with its command id
// and check-mark bitmaps. A menu handle is a key of the menu table, checked before any use.
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

namespace {

// The defaults describe an empty string item; the insert functions overwrite only what their
// caller supplies.
struct USERP_MENU_ITEM {
    UINT Type = MFT_STRING;
    UINT Id = 0;
    // A handle, not a pointer: it is looked up again on use, so it may outlive the menu it names.
    HMENU SubMenu = NULL;
    std::u16string Text;
    HBITMAP Checked = NULL;
    HBITMAP Unchecked = NULL;
};

struct USERP_MENU {
    std::vector<USERP_MENU_ITEM> Items;
};

// Guards the table, the handle counter and every menu's items. It is not recursive, so the
// exported functions or UserpInsert take it, and the find and destroy helpers expect it to be held
// already.
std::mutex UserpMenuLock;
std::map<HMENU, std::unique_ptr<USERP_MENU>> UserpMenus;
// Grows by 2 for each menu and is not wound back on destruction, so a destroyed menu's handle does
// not soon name a new one: 0x20020, then 0x20022.
ULONG_PTR UserpNextMenu = 0x20020;

// The pointer is good only while the caller holds the lock, since another thread could otherwise
// destroy the menu.
USERP_MENU* UserpFindMenu(HMENU Menu) {
    auto found = UserpMenus.find(Menu);
    if (found != UserpMenus.end()) return found->second.get();
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return nullptr;
}

// The item at the position, or NULL with ERROR_MENU_ITEM_NOT_FOUND; only positions are offered.
USERP_MENU_ITEM* UserpFindItem(HMENU Menu, UINT Position, BOOL ByPosition) {
    USERP_MENU* menu = UserpFindMenu(Menu);
    if (!menu) return nullptr;
    if (!ByPosition || Position >= menu->Items.size()) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return nullptr;
    }
    return &menu->Items[Position];
}

// Takes the item by value so that its text can be moved into the menu.
BOOL UserpInsert(HMENU Menu, UINT Position, BOOL ByPosition, USERP_MENU_ITEM Item) {
    std::lock_guard<std::mutex> guard(UserpMenuLock);
    USERP_MENU* menu = UserpFindMenu(Menu);
    if (!menu) return FALSE;
    // The submenu must exist at the time of insertion. A failed lookup sets
    // ERROR_INVALID_MENU_HANDLE, which is then replaced by ERROR_INVALID_PARAMETER.
    if (!ByPosition || (Item.SubMenu && !UserpFindMenu(Item.SubMenu))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A position past the end appends: with 3 items, both 3 and 0xFFFFFFFF insert at 3.
    SIZE_T at = Position < menu->Items.size() ? Position : menu->Items.size();
    menu->Items.insert(menu->Items.begin() + at, std::move(Item));
    return TRUE;
}

// Destroys the menu and, recursively, its submenus. A handle that is no longer in the table is
// passed over, as when a submenu was destroyed on its own before its parent.
VOID UserpDestroy(HMENU Menu) {
    auto found = UserpMenus.find(Menu);
    if (found == UserpMenus.end()) return;
    // The menu leaves the table before its items are walked, so a menu reached again through its
    // own submenus is not found and the recursion ends. The local pointer keeps the items alive
    // for the loop.
    std::unique_ptr<USERP_MENU> menu = std::move(found->second);
    UserpMenus.erase(found);
    for (const USERP_MENU_ITEM& item : menu->Items) {
        if (item.SubMenu) UserpDestroy(item.SubMenu);
    }
}

}  // namespace

HMENU CreatePopupMenu(void) {
    std::lock_guard<std::mutex> guard(UserpMenuLock);
    HMENU handle = (HMENU)UserpNextMenu;
    UserpNextMenu += 2;
    UserpMenus[handle] = std::make_unique<USERP_MENU>();
    return handle;
}

BOOL DestroyMenu(HMENU hMenu) {
    std::lock_guard<std::mutex> guard(UserpMenuLock);
    // Looked up first only for the error code, because UserpDestroy ignores an unknown handle
    // silently.
    if (!UserpFindMenu(hMenu)) return FALSE;
    UserpDestroy(hMenu);
    return TRUE;
}

int GetMenuItemCount(HMENU hMenu) {
    std::lock_guard<std::mutex> guard(UserpMenuLock);
    USERP_MENU* menu = UserpFindMenu(hMenu);
    return menu ? (int)menu->Items.size() : -1;
}

BOOL InsertMenuW(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem) {
    USERP_MENU_ITEM item;
    // The separator flag wins over MF_POPUP, and a separator keeps neither id nor text. For a
    // popup the id argument carries the submenu's handle, so its Id stays 0.
    if (uFlags & MF_SEPARATOR) {
        item.Type = MFT_SEPARATOR;
    } else if (uFlags & MF_POPUP) {
        item.SubMenu = (HMENU)uIDNewItem;
    } else {
        item.Id = (UINT)uIDNewItem;
    }
    if (!(uFlags & MF_SEPARATOR) && lpNewItem) item.Text = lpNewItem;
    return UserpInsert(hMenu, uPosition, (uFlags & MF_BYPOSITION) != 0, std::move(item));
}

BOOL InsertMenuItemW(HMENU hmenu, UINT item, BOOL fByPosition, LPCMENUITEMINFOW lpmi) {
    if (!lpmi || lpmi->cbSize != sizeof(MENUITEMINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    USERP_MENU_ITEM entry;
    // Fields not named in fMask are not read from the caller's record and keep the item's
    // defaults.
    if (lpmi->fMask & MIIM_FTYPE) entry.Type = lpmi->fType;
    if (lpmi->fMask & MIIM_ID) entry.Id = lpmi->wID;
    if (lpmi->fMask & MIIM_SUBMENU) entry.SubMenu = lpmi->hSubMenu;
    if ((lpmi->fMask & MIIM_STRING) && lpmi->dwTypeData) entry.Text = lpmi->dwTypeData;
    if (lpmi->fMask & MIIM_CHECKMARKS) {
        entry.Checked = lpmi->hbmpChecked;
        entry.Unchecked = lpmi->hbmpUnchecked;
    }
    return UserpInsert(hmenu, item, fByPosition, std::move(entry));
}

// MIIM_STRING copies the text cut to cch characters with its NUL and sets cch to the text's
// length; a NULL dwTypeData only asks the length.
BOOL GetMenuItemInfoW(HMENU hmenu, UINT item, BOOL fByPosition, LPMENUITEMINFOW lpmii) {
    if (!lpmii || lpmii->cbSize != sizeof(MENUITEMINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(UserpMenuLock);
    const USERP_MENU_ITEM* entry = UserpFindItem(hmenu, item, fByPosition);
    if (!entry) return FALSE;
    if (lpmii->fMask & MIIM_FTYPE) lpmii->fType = entry->Type;
    if (lpmii->fMask & MIIM_ID) lpmii->wID = entry->Id;
    if (lpmii->fMask & MIIM_SUBMENU) lpmii->hSubMenu = entry->SubMenu;
    if (lpmii->fMask & MIIM_CHECKMARKS) {
        lpmii->hbmpChecked = entry->Checked;
        lpmii->hbmpUnchecked = entry->Unchecked;
    }
    if (lpmii->fMask & MIIM_STRING) {
        if (lpmii->dwTypeData && lpmii->cch > 0) {
            // One place is kept for the NUL: with "Copy" and cch 4, length is 3 and the caller
            // gets "Cop".
            SIZE_T length = entry->Text.size() < lpmii->cch ? entry->Text.size() : lpmii->cch - 1;
            memcpy(lpmii->dwTypeData, entry->Text.data(), length * sizeof(WCHAR));
            lpmii->dwTypeData[length] = 0;
        }
        // Must come after the copy, which still needs cch as the buffer's size. The length leaves
        // out the NUL, so a caller allocating from it adds one.
        lpmii->cch = (UINT)entry->Text.size();
    }
    return TRUE;
}

BOOL SetMenuItemBitmaps(HMENU hMenu, UINT uPosition, UINT uFlags, HBITMAP hBitmapUnchecked, HBITMAP hBitmapChecked) {
    std::lock_guard<std::mutex> guard(UserpMenuLock);
    USERP_MENU_ITEM* entry = UserpFindItem(hMenu, uPosition, (uFlags & MF_BYPOSITION) != 0);
    if (!entry) return FALSE;
    // Only the handles are stored; destroying the menu does not delete the bitmaps.
    entry->Unchecked = hBitmapUnchecked;
    entry->Checked = hBitmapChecked;
    return TRUE;
}
