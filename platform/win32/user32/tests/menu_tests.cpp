// Popup menus as a shell extension fills them and the shell reads them back: items by
// position, texts cut to the reader's buffer, submenus destroyed with their menu, and handles
// that are no menu's refused.
#include <machine_test.h>
#include <windows.h>

#include <string>

namespace {

std::u16string TextAt(HMENU Menu, UINT Position, UINT Chars = 64) {
    WCHAR text[64] = {};
    MENUITEMINFOW info = {};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_STRING;
    info.dwTypeData = text;
    info.cch = Chars;
    if (!GetMenuItemInfoW(Menu, Position, TRUE, &info)) return u"<none>";
    return text;
}

TEST_F(MachineTest, MenuItemsStandByPositionAndGoWithTheirMenu) {
    RunAsProgram({}, [] {
        HMENU menu = CreatePopupMenu(), sub = CreatePopupMenu();
        ASSERT_TRUE(menu && sub);
        struct CASE {
            UINT Position;
            LPCWSTR Text;
        } inserts[] = {{0, u"b"}, {0, u"a"}, {99, u"d"}, {2, u"c"}};
        // A position past the end appends. The menu grows as b, then a b, then a b d (99 goes
        // last), and 2 puts c in front of d: a b c d.
        for (const CASE& c : inserts) EXPECT_TRUE(InsertMenuW(menu, c.Position, MF_BYPOSITION | MF_STRING, 1, c.Text));
        EXPECT_TRUE(InsertMenuW(menu, 4, MF_BYPOSITION | MF_SEPARATOR, 0, NULL));
        EXPECT_FALSE(InsertMenuW(menu, 0, MF_BYCOMMAND, 1, u"x")) << "only positions are offered";
        MENUITEMINFOW item = {};
        item.cbSize = sizeof(item);
        item.fMask = MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
        item.wID = 9;
        item.hSubMenu = sub;
        item.dwTypeData = (LPWSTR)u"submenu";
        EXPECT_TRUE(InsertMenuItemW(menu, 5, TRUE, &item));
        EXPECT_EQ(GetMenuItemCount(menu), 6);
        struct READ {
            UINT Position;
            UINT Chars;
            std::u16string Text;
        } reads[] = {{0, 64, u"a"}, {1, 64, u"b"}, {2, 64, u"c"}, {3, 64, u"d"}, {4, 64, u""},
                     {5, 64, u"submenu"}, {5, 4, u"sub"}, {6, 64, u"<none>"}};
        // Room for 4 characters means three and the NUL, so submenu comes back as sub. Position 6
        // is one past the last of the six items.
        for (const READ& r : reads) EXPECT_EQ(TextAt(menu, r.Position, r.Chars), r.Text) << r.Position;
        MENUITEMINFOW read = {};
        read.cbSize = sizeof(read);
        read.fMask = MIIM_FTYPE | MIIM_ID | MIIM_SUBMENU;
        ASSERT_TRUE(GetMenuItemInfoW(menu, 5, TRUE, &read));
        EXPECT_EQ(read.wID, 9u);
        EXPECT_EQ(read.hSubMenu, sub);
        ASSERT_TRUE(GetMenuItemInfoW(menu, 4, TRUE, &read));
        EXPECT_EQ(read.fType, (UINT)MFT_SEPARATOR);
        EXPECT_TRUE(SetMenuItemBitmaps(menu, 5, MF_BYPOSITION, (HBITMAP)0x40, NULL));
        // Position 5 held the last item; 6 is the first that names none.
        EXPECT_FALSE(SetMenuItemBitmaps(menu, 6, MF_BYPOSITION, (HBITMAP)0x40, NULL));
        EXPECT_TRUE(DestroyMenu(menu));
        EXPECT_EQ(GetMenuItemCount(sub), -1) << "a submenu goes with its menu";
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_MENU_HANDLE);
        // The handle died with the first call, so a second destroy must fail.
        EXPECT_FALSE(DestroyMenu(menu));
        EXPECT_FALSE(InsertMenuW((HMENU)0x1234, 0, MF_BYPOSITION, 1, u"x"));
    });
}

}  // namespace
