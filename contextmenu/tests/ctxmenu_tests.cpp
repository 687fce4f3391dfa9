// The context menu as Explorer and the client application meet it: the application's answer
// decides the submenu's items, in the system's language; a picked item sends its verb and the
// selection back; without the window, or with a hung one, Explorer gets no submenu and is not
// held; the selection is read from the data object, whose medium is always released.
#include <platform/machine.h>

#include "ctxmenu_test.h"

namespace {

// The handler may take ids from FirstId to LastId. The shell's own item gets id 1, below that
// range, and a base of 100 keeps an id apart from its offset: id 102 is offset 2.
constexpr UINT FirstId = 100;
constexpr UINT LastId = 0x7FFF;
constexpr char16_t ShellItem[] = u"Open";

// The shell's menu with one item of its own and the submenu inserted after it.
struct SHELL_MENU {
    HRESULT Result;
    std::vector<MENU_ITEM> Items;  // the shell's items
    std::vector<MENU_ITEM> Submenu;
};

// Call it on a thread of Explorer's process with a handler made there. The handler inserts at
// position 1, right after the shell's item, so Items[1] is the handler's entry if there is one.
SHELL_MENU QueryMenu(IContextMenu* Handler, UINT Last = LastId, UINT Flags = CMF_NORMAL) {
    HMENU menu = CreatePopupMenu();
    EXPECT_TRUE(InsertMenuW(menu, 0, MF_BYPOSITION | MF_STRING, 1, ShellItem));
    SHELL_MENU shell;
    // On success the result is a count of ids, not just a status: the highest offset used plus
    // one. A result of 3 means the offsets 0 to 2 are taken, and 0 means nothing was added.
    shell.Result = Handler->QueryContextMenu(menu, 1, FirstId, Last, Flags);
    shell.Items = ReadMenu(menu);
    if (shell.Items.size() > 1 && shell.Items[1].SubMenu) shell.Submenu = ReadMenu(shell.Items[1].SubMenu);
    // Destroying the menu destroys its submenus too, so both levels are read before this. The
    // SubMenu handles in the returned items are dead afterwards; a bitmap set on an item is not
    // freed with the menu.
    EXPECT_TRUE(DestroyMenu(menu));
    return shell;
}

// The submenu's items as texts, "-" for a separator, each with its offset from the first id.
std::vector<std::pair<std::u16string, UINT>> Texts(const std::vector<MENU_ITEM>& Items) {
    std::vector<std::pair<std::u16string, UINT>> texts;
    for (const MENU_ITEM& item : Items) {
        if (item.Type & MFT_SEPARATOR) {
            // A separator uses up no id of the handler's, so its offset is given as a fixed 0 and
            // whatever id it carries is not compared.
            texts.push_back({u"-", 0});
        } else {
            // The subtraction is unsigned: an id below FirstId wraps to a huge offset and fails
            // the comparison instead of passing as a small one.
            texts.push_back({item.Text, item.Id - FirstId});
        }
    }
    return texts;
}

// The verb is either an item's offset made by Offset or a pointer to text. The other fields stay
// zero, so no window, parameters or directory are given.
HRESULT Invoke(IContextMenu* Handler, LPCSTR Verb) {
    CMINVOKECOMMANDINFO info = {};
    info.cbSize = sizeof(info);
    info.lpVerb = Verb;
    return Handler->InvokeCommand(&info);
}

// Packs the offset into the pointer's low word with the rest zero, which is how the shell marks an
// offset rather than a verb's text. Offset(0) is therefore a null pointer and still means the
// first item.
LPCSTR Offset(UINT Value) { return MAKEINTRESOURCEA(Value); }

const std::vector<std::u16string> TwoPaths = {u"C:\\a1", u"C:\\b2"};

TEST_F(ContextMenuTest, TheAnswerBitsGiveTheSubmenuItemsInTheirOrderWithinTheShellsIds) {
    struct CASE {
        DWORD_PTR Answer;
        // The last id the handler may use, inclusive: FirstId + 2 allows the three ids 100, 101
        // and 102, and FirstId alone allows one, which goes to the submenu's own item and leaves
        // the submenu empty.
        UINT Last;
        std::vector<std::pair<std::u16string, UINT>> Items;
        // One id for each item that is not a separator, plus one for the submenu's own item: 0x7F
        // gives 7 + 1 = 8. An answer with no known bit, 0x80, still gives the submenu, so 1. The
        // separator appears only between Workflow and items before it.
        HRESULT Result;
    } cases[] = {
        {0x03, LastId, {{u"Download", 0}, {u"-", 0}, {u"Workflow", 1}}, 3},
        {0x01, LastId, {{u"Workflow", 0}}, 2},
        {0x80, LastId, {}, 1},
        {0x7F,
         LastId,
         {{u"Download", 0}, {u"Create Link", 1}, {u" Request", 2}, {u"Preview", 3}, {u"Previous Versions", 4},
          {u"File Lock", 5}, {u"-", 0}, {u"Workflow", 6}},
         8},
        // Bits the menu does not know are left out; only the seven are items.
        {0xFF00 | 0x48, LastId, {{u"Preview", 0}, {u"File Lock", 1}}, 3},
        // Three ids from the shell: two items and the submenu's.
        {0x7F, FirstId + 2, {{u"Download", 0}, {u"Create Link", 1}}, 3},
        {0x01, FirstId, {}, 1},
    };
    // The 0 is a placeholder: each case sets its own answer before its query.
    StartApplication(0);
    InExplorer([&] {
        IContextMenu* handler = NewHandler();
        ASSERT_TRUE(handler);
        ASSERT_EQ(Select(handler, TwoPaths), S_OK);
        // One handler serves all cases, so each query must build its menu from the new answer
        // alone, with nothing left from the case before.
        for (const CASE& c : cases) {
            application_->SetAnswer(c.Answer);
            SHELL_MENU shell = QueryMenu(handler, c.Last);
            SCOPED_TRACE(testing::Message() << "answer " << std::hex << c.Answer << " last " << c.Last);
            EXPECT_EQ(shell.Result, c.Result);
            ASSERT_EQ(shell.Items.size(), 2u);
            EXPECT_EQ(shell.Items[0].Text, ShellItem);
            EXPECT_EQ(shell.Items[1].Text, u"Skarvel-Drive");
            // The submenu's own item takes the last id used, after its items. With a result of 3
            // that is 100 + 3 - 1 = 102, while the items have 100 and 101.
            EXPECT_EQ(shell.Items[1].Id, FirstId + (UINT)c.Result - 1);
            EXPECT_EQ(Texts(shell.Submenu), c.Items);
        }
        handler->Release();
    });
}

TEST_F(ContextMenuTest, NoSubmenuForANoneAnswerNoWindowOrTheDefaultOnlyMenu) {
    StartApplication(0x7F);
    InExplorer([&] {
        IContextMenu* handler = NewHandler();
        ASSERT_TRUE(handler);
        ASSERT_EQ(Select(handler, TwoPaths), S_OK);
        SHELL_MENU defaultOnly = QueryMenu(handler, LastId, CMF_DEFAULTONLY);
        EXPECT_EQ(defaultOnly.Result, 0);
        EXPECT_EQ(defaultOnly.Items.size(), 1u);
        // An answer of 0 means no submenu at all, unlike a nonzero answer without known bits,
        // which gives an empty one with a result of 1.
        application_->SetAnswer(0);
        SHELL_MENU none = QueryMenu(handler);
        EXPECT_EQ(none.Result, 0);
        EXPECT_EQ(none.Items.size(), 1u);
        handler->Release();
    });
    // The default-only menu asks nothing.
    EXPECT_EQ(application_->Received().size(), 1u);
    // Returns once the application's thread has ended, so the query below cannot still find the
    // window.
    StopApplication();
    InExplorer([&] {
        IContextMenu* handler = NewHandler();
        ASSERT_EQ(Select(handler, TwoPaths), S_OK);
        SHELL_MENU shell = QueryMenu(handler);
        EXPECT_EQ(shell.Result, 0);
        EXPECT_EQ(shell.Items.size(), 1u);
        handler->Release();
    });
}

TEST_F(ContextMenuTest, TheSubmenuItemShowsTheLibrarysBitmapWhileTheHandlerLives) {
    StartApplication(0x02);
    InExplorer([&] {
        IContextMenu* handler = NewHandler();
        ASSERT_EQ(Select(handler, TwoPaths), S_OK);
        SHELL_MENU shell = QueryMenu(handler);
        ASSERT_EQ(shell.Items.size(), 2u);
        // QueryMenu has already destroyed the menu, so a handle that still works here belongs to
        // the handler and not to the menu.
        HBITMAP bitmap = shell.Items[1].Unchecked;
        BITMAP record = {};
        // GetObjectW returns the number of bytes it wrote, or 0 for a handle that is no longer an
        // object. The same call after the Release below relies on that 0.
        ASSERT_EQ(GetObjectW(bitmap, sizeof(record), &record), (int)sizeof(record));
        EXPECT_EQ(record.bmWidth, 16);
        EXPECT_EQ(record.bmHeight, 16);
        EXPECT_EQ(record.bmBitsPixel, 24);
        EXPECT_EQ(shell.Submenu[0].Unchecked, nullptr);
        handler->Release();
        EXPECT_EQ(GetObjectW(bitmap, sizeof(record), &record), 0) << "the bitmap goes with its handler";
    });
}

TEST_F(ContextMenuTest, TheItemTextsFollowTheSystemsDefaultLanguage) {
    struct CASE {
        // A language id keeps its primary language in the low ten bits: 0x0411 and 0x0811 both
        // give 0x11, Japanese, while 0x0412 gives 0x12, Korean. 0x0804 gives 0x04, for which
        // English is expected.
        std::u16string Language;
        std::u16string Submenu;
        std::vector<std::u16string> Items;
    } cases[] = {
        {u"0409", u"Skarvel-Drive",
         {u"Download", u"Create Link", u" Request", u"Preview", u"Previous Versions", u"File Lock", u"-", u"Workflow"}},
        {u"0411", u"Skarvel ドライブ",
         {u"ダウンロード", u"リンクの作成", u"受取フォルダ", u"プレビュー", u"以前のバージョン", u"ファイルロック", u"-",
          u"承認ワークフロー"}},
        {u"0412", u"Skarvel-Drive",
         {u"다운로드", u"링크생성", u"업로드 요청", u"미리보기", u"이전버전", u"파일잠금", u"-", u"워크플로우"}},
        // Another sublanguage of Japanese is Japanese; Chinese falls back to English.
        {u"0811", u"Skarvel ドライブ",
         {u"ダウンロード", u"リンクの作成", u"受取フォルダ", u"プレビュー", u"以前のバージョン", u"ファイルロック", u"-",
          u"承認ワークフロー"}},
        {u"0804", u"Skarvel-Drive",
         {u"Download", u"Create Link", u" Request", u"Preview", u"Previous Versions", u"File Lock", u"-", u"Workflow"}},
    };
    StartApplication(0x7F);
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.Language.begin(), c.Language.end()));
        // Set before the handler is made, so the case holds whether the handler reads the language
        // at its creation or at the query.
        SetSystemLanguage(c.Language);
        InExplorer([&] {
            IContextMenu* handler = NewHandler();
            ASSERT_EQ(Select(handler, TwoPaths), S_OK);
            SHELL_MENU shell = QueryMenu(handler);
            ASSERT_EQ(shell.Items.size(), 2u);
            EXPECT_EQ(shell.Items[1].Text, c.Submenu);
            std::vector<std::u16string> texts;
            // The offsets are dropped here, since the language changes the texts and not the ids.
            for (const auto& [text, offset] : Texts(shell.Submenu)) texts.push_back(text);
            EXPECT_EQ(texts, c.Items);
            handler->Release();
        });
    }
}

TEST_F(ContextMenuTest, TheQueryAndThePickedVerbCarryTheSelectionJoinedByBars) {
    StartApplication(0x03);
    InExplorer([&] {
        IContextMenu* handler = NewHandler();
        ASSERT_EQ(Select(handler, {u"C:\\a", u"D:\\b"}), S_OK);
        EXPECT_EQ(QueryMenu(handler).Result, 3);
        // Picked in reverse order, so the verbs sent must follow the offsets and not the order of
        // the calls: with the answer 0x03, offset 0 is download and offset 1 is workflow.
        EXPECT_EQ(Invoke(handler, Offset(1)), S_OK);
        EXPECT_EQ(Invoke(handler, Offset(0)), S_OK);
        // A new selection replaces the old one.
        ASSERT_EQ(Select(handler, {u"E:\\only one.txt"}), S_OK);
        EXPECT_EQ(QueryMenu(handler).Result, 3);
        EXPECT_EQ(Invoke(handler, Offset(0)), S_OK);
        handler->Release();
    });
    std::vector<COPY_DATA> received = application_->Received();
    ASSERT_EQ(received.size(), 5u);
    struct EXPECTED {
        // Tells the two kinds of message apart: 255 is the menu query, whose text is the bare
        // selection, and 0 is a picked command, whose text starts with the verb and a bar.
        ULONG_PTR Tag;
        std::u16string Text;
    } expected[] = {
        {255, u"C:\\a|D:\\b"},
        {0, u"workflow|C:\\a|D:\\b"},
        {0, u"download|C:\\a|D:\\b"},
        {255, u"E:\\only one.txt"},
        {0, u"download|E:\\only one.txt"},
    };
    for (SIZE_T i = 0; i < received.size(); i++) {
        EXPECT_EQ(received[i].Tag, expected[i].Tag) << i;
        EXPECT_EQ(received[i].Text, expected[i].Text) << i;
        // The size counts the closing NUL, in bytes of UTF-16.
        EXPECT_EQ(received[i].Bytes, (expected[i].Text.size() + 1) * sizeof(WCHAR)) << i;
    }
    // The size worked out by hand as a check on the formula above: the two paths of 4 characters,
    // the bar and the NUL make 10 characters, or 20 bytes.
    EXPECT_EQ(received[0].Bytes, 20u);
    EXPECT_NE(MachineDebugOutput().find("DataSize = 20"), std::string::npos);
}

TEST_F(ContextMenuTest, CommandsOutsideTheLastMenuAreRefusedAndSendNothing) {
    StartApplication(0x7F);
    InExplorer([&] {
        IContextMenu* handler = NewHandler();
        ASSERT_EQ(Select(handler, TwoPaths), S_OK);
        EXPECT_EQ(Invoke(handler, Offset(0)), E_INVALIDARG) << "no menu yet";
        EXPECT_EQ(QueryMenu(handler).Result, 8);
        application_->SetAnswer(0x01);
        // The second menu is shorter than the first, so offsets valid in the first must now be
        // refused. Offset 7 was the first menu's submenu item, and offset 1 was one of its
        // commands.
        EXPECT_EQ(QueryMenu(handler).Result, 2);
        // The last menu has one item: offset 1 is its submenu, a verb's text is not taken.
        struct CASE {
            LPCSTR Verb;
            HRESULT Result;
        } cases[] = {{Offset(1), E_INVALIDARG}, {Offset(7), E_INVALIDARG}, {"download", E_INVALIDARG},
                     {Offset(0), S_OK}};
        // The accepted command comes last, which shows that the refusals before it left the
        // handler usable.
        for (const CASE& c : cases) EXPECT_EQ(Invoke(handler, c.Verb), c.Result);
        EXPECT_EQ(handler->InvokeCommand(NULL), E_INVALIDARG);
        handler->Release();
    });
    std::vector<COPY_DATA> received = application_->Received();
    // Two menu queries and the one accepted command; a refused command that had been sent anyway
    // would raise the count.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2].Text, u"workflow|C:\\a1|C:\\b2");
}

TEST_F(ContextMenuTest, APickedCommandWithoutTheWindowIsDropped) {
    StartApplication(0x02);
    InExplorer([&] {
        IContextMenu* handler = NewHandler();
        ASSERT_EQ(Select(handler, TwoPaths), S_OK);
        EXPECT_EQ(QueryMenu(handler).Result, 2);
        // The application goes away between the menu and the pick, so the handler holds a valid
        // command but has no window to send it to. The pick still reports success.
        StopApplication();
        EXPECT_EQ(Invoke(handler, Offset(0)), S_OK);
        handler->Release();
    });
}

TEST_F(ContextMenuTest, GetCommandStringAnswersOnlyTheFirstOffsetsHelpOrWideVerb) {
    struct CASE {
        UINT_PTR Offset;
        UINT Type;
        HRESULT Result;
    } cases[] = {
        {0, GCS_HELPTEXTA, S_OK}, {0, GCS_VERBW, S_OK},          {0, GCS_HELPTEXTW, S_OK},
        {0, GCS_VERBA, E_INVALIDARG}, {0, GCS_VALIDATEA, E_INVALIDARG}, {1, GCS_VERBW, E_INVALIDARG},
    };
    // No application is started and no selection made, so these answers must depend on the offset
    // and the type alone.
    InExplorer([&] {
        IContextMenu* handler = NewHandler();
        CHAR name[16] = "unchanged";
        for (const CASE& c : cases) {
            EXPECT_EQ(handler->GetCommandString(c.Offset, c.Type, NULL, name, sizeof(name)), c.Result)
                << c.Offset << " " << c.Type;
        }
        // Checked after all the calls, the accepted ones included: S_OK here comes without any
        // text being written to the buffer.
        EXPECT_STREQ(name, "unchanged");
        handler->Release();
    });
}

TEST_F(ContextMenuTest, ASelectionThatCannotBeReadWholeIsRefusedAndItsMediumReleased) {
    struct CASE {
        const char* What;
        // The longest path taken has 3 + 256 = 259 characters, which with its NUL fills a buffer
        // of MAX_PATH, 260; the refused one has 3 + 260 = 263. A bar is refused because it
        // separates paths in the message: C:\a|C:\b would read as two. In the cases with two paths
        // the first is good, so keeping only the readable part would show up in the query.
        std::vector<std::u16string> Paths;
        DATA_OBJECT_MODE Mode;
        HRESULT Result;
    } cases[] = {
        {"one path", {u"C:\\x"}, DataObjectHasList, S_OK},
        {"a full-length path", {u"C:\\" + std::u16string(MAX_PATH - 4, u'n')}, DataObjectHasList, S_OK},
        {"no data", {u"C:\\x"}, DataObjectRefuses, E_INVALIDARG},
        {"memory not lockable", {u"C:\\x"}, DataObjectNoMemory, E_INVALIDARG},
        {"an empty list", {}, DataObjectHasList, E_INVALIDARG},
        {"a path longer than a name buffer", {u"C:\\x", u"C:\\" + std::u16string(MAX_PATH, u'n')}, DataObjectHasList,
         E_INVALIDARG},
        {"a path with a bar", {u"C:\\x", u"C:\\a|C:\\b"}, DataObjectHasList, E_INVALIDARG},
    };
    StartApplication(0x02);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.What);
        InExplorer([&] {
            IContextMenu* handler = NewHandler();
            // A selection refused leaves none: the query then carries no path.
            ASSERT_EQ(Select(handler, {u"C:\\before"}), S_OK);
            EXPECT_EQ(Select(handler, c.Paths, c.Mode), c.Result);
            // The menu itself does not matter here. The query is sent so that the application
            // records which selection the handler holds.
            QueryMenu(handler);
            handler->Release();
        });
        std::vector<COPY_DATA> received = application_->Received();
        ASSERT_FALSE(received.empty());
        // The application lives through all cases and its list keeps growing, so the last entry is
        // this case's query. Paths[0] is read only for an accepted selection, which matters
        // because one refused case has no paths.
        EXPECT_EQ(received.back().Text, c.Result == S_OK ? c.Paths[0] : u"");
    }
}

TEST_F(ContextMenuTest, AHungApplicationCostsTheMenuAtMostItsSecondAndThenNothing) {
    StartApplication(0x7F);
    // Holds one message only; after Release the window procedure answers normally again.
    application_->HangAtNextMessage();
    InExplorer([&] {
        IContextMenu* handler = NewHandler();
        ASSERT_EQ(Select(handler, {u"C:\\first"}), S_OK);
        // The application takes the query and is held in it: no answer within the second.
        SHELL_MENU timedOut = QueryMenu(handler);
        EXPECT_EQ(timedOut.Result, 0);
        EXPECT_EQ(timedOut.Items.size(), 1u);
        // Makes sure the window procedure really is inside the held message before the wait below
        // is counted as time spent hanging.
        application_->WaitHung();
        // Held for more than five seconds it is hung: the next query is not even sent.
        Sleep(6000);
        // Each query carries a different path, so the messages received show which of the queries
        // were sent.
        ASSERT_EQ(Select(handler, {u"C:\\second"}), S_OK);
        EXPECT_EQ(QueryMenu(handler).Result, 0);
        application_->Release();
        handler->Release();
    });
    // The window procedure finishes the held message on its own thread after Release, so its
    // record may come a little later than the handler's return.
    ASSERT_TRUE(Eventually([&] { return application_->Received().size() == 1; }));
    EXPECT_EQ(application_->Received()[0].Text, u"C:\\first");
    // Free again, it answers.
    InExplorer([&] {
        IContextMenu* handler = NewHandler();
        ASSERT_EQ(Select(handler, {u"C:\\third"}), S_OK);
        // Seven items and the submenu, as from an application that never hung: the earlier
        // time-out leaves nothing behind that stops a new handler.
        EXPECT_EQ(QueryMenu(handler).Result, 8);
        handler->Release();
    });
}

TEST_F(ContextMenuTest, TheClassIsNotAggregatedAndHoldsTheModuleWhileItsObjectsLive) {
    typedef HRESULT (*CAN_UNLOAD)();
    typedef HRESULT (*GET_CLASS_OBJECT)(REFCLSID, REFIID, LPVOID*);
    InExplorer([&] {
        auto canUnload = (CAN_UNLOAD)GetProcAddress(library_, "DllCanUnloadNow");
        auto getClassObject = (GET_CLASS_OBJECT)GetProcAddress(library_, "DllGetClassObject");
        ASSERT_TRUE(canUnload && getClassObject);
        EXPECT_EQ(canUnload(), S_OK);
        // Starts as a non-null pointer, so the null check below proves that the failing call
        // cleared it. The same is done with object further down.
        void* other = &other;
        // An interface id stands in for a class id here: any GUID other than the library's class
        // will do.
        EXPECT_EQ(getClassObject(IID_IContextMenu, IID_IClassFactory, &other), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(other, nullptr);
        IClassFactory* factory = nullptr;
        ASSERT_EQ(getClassObject(CLSID_SkarvelDriveCtxMenuExt, IID_IClassFactory, (void**)&factory), S_OK);
        // Any non-null outer object asks for aggregation, so the factory itself serves. The
        // interface asked for is IUnknown, the one COM allows with an outer object, so the refusal
        // is about aggregation and not the interface.
        IUnknown* outer = factory;
        void* object = &object;
        EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(object, nullptr);
        IShellExtInit* init = nullptr;
        ASSERT_EQ(factory->CreateInstance(NULL, IID_IShellExtInit, (void**)&init), S_OK);
        // The lock has to outlive the factory it was taken through, which is released next.
        EXPECT_EQ(factory->LockServer(TRUE), S_OK);
        factory->Release();
        EXPECT_EQ(canUnload(), S_FALSE);
        // Both interfaces are one object.
        IContextMenu* menu = nullptr;
        IUnknown *fromInit = nullptr, *fromMenu = nullptr;
        ASSERT_EQ(init->QueryInterface(IID_IContextMenu, (void**)&menu), S_OK);
        init->QueryInterface(IID_IUnknown, (void**)&fromInit);
        menu->QueryInterface(IID_IUnknown, (void**)&fromMenu);
        // COM identity: asking any interface of an object for IUnknown must give the same pointer,
        // and that is how a caller tells that two interfaces are one object.
        EXPECT_EQ(fromInit, fromMenu);
        EXPECT_EQ(menu->QueryInterface(IID_IClassFactory, &object), E_NOINTERFACE);
        // Gives back all four references, the one from CreateInstance and the three from
        // QueryInterface, so that only the server lock is left to hold the module.
        for (IUnknown* reference : {(IUnknown*)menu, fromInit, fromMenu, (IUnknown*)init}) reference->Release();
        EXPECT_EQ(canUnload(), S_FALSE) << "the server lock holds the module";
        // The lock is lifted through a new factory, since the first is gone. This works only if
        // the count belongs to the module and not to one factory.
        ASSERT_EQ(getClassObject(CLSID_SkarvelDriveCtxMenuExt, IID_IClassFactory, (void**)&factory), S_OK);
        EXPECT_EQ(factory->LockServer(FALSE), S_OK);
        factory->Release();
        EXPECT_EQ(canUnload(), S_OK);
    });
}

}  // namespace
