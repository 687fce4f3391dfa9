/*
 * Sets up both ends of the handler's exchange: the library loaded in an explorer.exe process, and
 * a window that answers WM_COPYDATA on a thread of another process. That thread and the test share
 * the answer, the received messages and the hang flags under lock_, and changed_ wakes whoever
 * waits for a change. A hang goes in order: HangAtNextMessage, a message, WaitHung, Release.
 */
#include "ctxmenu_test.h"

#include <filesystem>

namespace {

constexpr char16_t WindowClass[] = u"wxWindowNR";
constexpr char16_t WindowTitle[] = u"Skarvel Drive";

// The window procedure gets no object pointer and finds its application here, so only one
// ClientApplication may live at a time.
ClientApplication* CurrentApplication = nullptr;

PLAT_PROCESS_OPTIONS ProgramOf(const char16_t* Image) {
    PLAT_PROCESS_OPTIONS options;
    options.ImageName = Image;
    options.Is32Bit = FALSE;
    return options;
}

typedef HRESULT (*GET_CLASS_OBJECT)(REFCLSID, REFIID, LPVOID*);

}  // namespace

ClientApplication::ClientApplication(PEPROCESS Process, DWORD_PTR Answer) : process_(Process), answer_(Answer) {
    // Set before the thread starts, because CreateWindowExW already calls the window procedure.
    CurrentApplication = this;
    EXPECT_EQ(PlatStartThreadInProcess(process_, [this] { Run(); }, &thread_), STATUS_SUCCESS);
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return ready_; });
}

ClientApplication::~ClientApplication() {
    // A window thread still held in a hang would never reach WM_CLOSE, and the wait below would
    // not end.
    Release();
    if (window_) PlatRunInProcess(process_, [&] { EXPECT_TRUE(PostMessageW(window_, WM_CLOSE, 0, 0)); });
    if (thread_) {
        KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(thread_);
    }
    // Cleared only after the thread has ended, since its last messages still go through this
    // pointer.
    CurrentApplication = nullptr;
}

VOID ClientApplication::Run() {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.lpszClassName = WindowClass;
    HWND window = RegisterClassW(&windowClass)
                      ? CreateWindowExW(0, WindowClass, WindowTitle, 0, 0, 0, 100, 100, NULL, NULL, NULL, NULL)
                      : NULL;
    {
        std::lock_guard<std::mutex> guard(lock_);
        window_ = window;
        // Set even when no window could be made, so the constructor stops waiting; window_ is then
        // NULL.
        ready_ = TRUE;
    }
    changed_.notify_all();
    if (!window) return;
    // WM_CLOSE destroys the window, WM_DESTROY posts the quit message, and GetMessageW then
    // returns 0, which ends the loop and the thread.
    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0) DispatchMessageW(&message);
    UnregisterClassW(WindowClass, NULL);
}

LRESULT ClientApplication::WindowProcedure(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return CurrentApplication->Handle(Window, Msg, lParam);
}

LRESULT ClientApplication::Handle(HWND Window, UINT Msg, LPARAM lParam) {
    if (Msg == WM_CLOSE) {
        DestroyWindow(Window);
        return 0;
    }
    if (Msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    if (Msg != WM_COPYDATA) return 0;
    auto data = (const COPYDATASTRUCT*)lParam;
    std::unique_lock<std::mutex> guard(lock_);
    // Only one message hangs, as the flag is cleared first. The wait gives up lock_, so the test
    // can still call SetAnswer, Received or Release meanwhile. The message is recorded and
    // answered after the release, even if its sender has timed out.
    if (hangNext_) {
        hangNext_ = FALSE;
        hung_ = TRUE;
        changed_.notify_all();
        changed_.wait(guard, [&] { return !hung_; });
    }
    // The text is copied now because the sender's buffer is valid only during the message. It is
    // read up to its NUL, while cbData keeps the sent size: "a|b" arrives with 8 bytes.
    received_.push_back({data->dwData, data->cbData, std::u16string((const char16_t*)data->lpData)});
    return data->dwData == 255 ? (LRESULT)answer_ : 0;
}

VOID ClientApplication::SetAnswer(DWORD_PTR Answer) {
    std::lock_guard<std::mutex> guard(lock_);
    answer_ = Answer;
}

VOID ClientApplication::HangAtNextMessage() {
    std::lock_guard<std::mutex> guard(lock_);
    hangNext_ = TRUE;
}

// Returns once the window thread is held inside a message; without HangAtNextMessage and a
// WM_COPYDATA to follow it, this waits forever.
VOID ClientApplication::WaitHung() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return hung_; });
}

VOID ClientApplication::Release() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Also cancels a hang that was asked for but not reached, so the destructor may call this
        // at any point.
        hangNext_ = FALSE;
        hung_ = FALSE;
    }
    changed_.notify_all();
}

std::vector<COPY_DATA> ClientApplication::Received() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

std::vector<MENU_ITEM> ReadMenu(HMENU Menu) {
    std::vector<MENU_ITEM> items;
    int count = GetMenuItemCount(Menu);
    for (int i = 0; i < count; i++) {
        WCHAR text[100] = {};
        // Filled afresh for each item, because GetMenuItemInfoW overwrites cch with the length of
        // the text it found.
        MENUITEMINFOW info = {};
        info.cbSize = sizeof(info);
        info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING | MIIM_SUBMENU | MIIM_CHECKMARKS;
        info.dwTypeData = text;
        info.cch = RTL_NUMBER_OF(text);
        EXPECT_TRUE(GetMenuItemInfoW(Menu, i, TRUE, &info)) << GetLastError();
        // SetMenuItemBitmaps stores the handler's picture as the unchecked bitmap, so that is the
        // one read back.
        items.push_back({info.fType, info.wID, text, info.hSubMenu, info.hbmpUnchecked});
    }
    return items;
}

void ContextMenuTest::PrepareRoot() {
    std::filesystem::create_directories(root_ + "/C/Program Files/Skarvel");
    std::error_code error;
    std::filesystem::copy_file(CTXMENU_LIBRARY, root_ + "/C/Program Files/Skarvel/SkarvelDriveCtxMenuExt.dll",
                               std::filesystem::copy_options::overwrite_existing, error);
    ASSERT_FALSE(error) << error.message();
}

void ContextMenuTest::SetUp() {
    MachineTest::SetUp();
    explorer_ = CreateProcess(ProgramOf(u"explorer.exe"));
    ASSERT_TRUE(explorer_);
    InExplorer([&] { library_ = LoadLibraryW(LibraryPath); });
    ASSERT_TRUE(library_);
}

void ContextMenuTest::TearDown() {
    // The window's thread is ended first, while its process is still there. library_ is checked
    // because TearDown also runs after a failed assertion in SetUp.
    application_.reset();
    if (library_) InExplorer([&] { FreeLibrary(library_); });
    MachineTest::TearDown();
}

PEPROCESS ContextMenuTest::application() {
    // Made on first use, so a test that never asks for it runs without the application's process.
    if (!applicationProcess_) applicationProcess_ = CreateProcess(ProgramOf(u"SkarvelDrive.exe"));
    return applicationProcess_;
}

void ContextMenuTest::SetSystemLanguage(const std::u16string& Language) {
    RunAsProgram(AdministratorOptions(), [&] {
        HKEY key;
        // A failed ASSERT_EQ leaves only this lambda, not the calling test.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", 0, NULL, 0,
                                  KEY_SET_VALUE, NULL, &key, NULL),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, u"Default", 0, REG_SZ, (const BYTE*)Language.c_str(),
                                 (DWORD)((Language.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    });
}

IContextMenu* ContextMenuTest::NewHandler() {
    auto getClassObject = (GET_CLASS_OBJECT)GetProcAddress(library_, "DllGetClassObject");
    IClassFactory* factory = nullptr;
    if (!getClassObject || FAILED(getClassObject(CLSID_SkarvelDriveCtxMenuExt, IID_IClassFactory, (void**)&factory))) {
        return nullptr;
    }
    IContextMenu* handler = nullptr;
    factory->CreateInstance(NULL, IID_IContextMenu, (void**)&handler);
    // The handler holds its own reference and its own module lock, so the factory can go; the
    // caller must release the handler.
    factory->Release();
    return handler;
}

HRESULT ContextMenuTest::Select(IContextMenu* Handler, const std::vector<std::u16string>& Paths,
                                DATA_OBJECT_MODE Mode) {
    IShellExtInit* init = nullptr;
    EXPECT_EQ(Handler->QueryInterface(IID_IShellExtInit, (void**)&init), S_OK);
    if (!init) return E_NOINTERFACE;
    TestDataObject* data = new TestDataObject(Paths, Mode);
    HRESULT result = init->Initialize(NULL, data, NULL);
    // Checked for failed calls too, and before the release below, which may delete the data
    // object.
    EXPECT_EQ(data->MediaOut(), 0) << "a medium handed to Initialize was not released";
    data->Release();
    init->Release();
    return result;
}
