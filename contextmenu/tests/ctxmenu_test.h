// The context-menu extension as Explorer meets it: a 64-bit machine whose clock runs ten
// times fast, the library loaded by path into Explorer's process, a data object holding the
// selection as Explorer hands it over, and the client application: a program of its own whose
// thread owns the top-level window "Skarvel Drive" and runs its message loop, answering each
// menu query with the flags the test sets and keeping every WM_COPYDATA it gets.
#pragma once

#include <machine_test.h>
#include <objbase.h>
#include <shlobj.h>

#include "data_object.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

inline constexpr CLSID CLSID_SkarvelDriveCtxMenuExt = {
    0x44C16A17, 0xEC72, 0x4AD9, {0xA3, 0x2E, 0x9D, 0x6F, 0x0F, 0xB6, 0x40, 0x87}};

struct COPY_DATA {
    ULONG_PTR Tag;
    DWORD Bytes;
    std::u16string Text;  // the data up to its NUL
};

class ClientApplication {
public:
    // Starts the program's thread and returns once its window is there.
    ClientApplication(PEPROCESS Process, DWORD_PTR Answer);
    // Closes the window through the program's own loop and waits for its thread.
    ~ClientApplication();

    VOID SetAnswer(DWORD_PTR Answer);
    // The window procedure holds the next message it gets until Release.
    VOID HangAtNextMessage();
    // Waits until the window procedure is held.
    VOID WaitHung();
    VOID Release();
    std::vector<COPY_DATA> Received();

private:
    static LRESULT WindowProcedure(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(HWND Window, UINT Msg, LPARAM lParam);
    VOID Run();

    PEPROCESS process_;
    PETHREAD thread_ = nullptr;
    HWND window_ = NULL;
    std::mutex lock_;
    std::condition_variable changed_;
    BOOLEAN ready_ = FALSE;
    DWORD_PTR answer_;
    BOOLEAN hangNext_ = FALSE;
    BOOLEAN hung_ = FALSE;
    std::vector<COPY_DATA> received_;
};

// A menu as the shell reads it back: each item's type, id, text and submenu.
struct MENU_ITEM {
    UINT Type;
    UINT Id;
    std::u16string Text;
    HMENU SubMenu;
    HBITMAP Unchecked;
};
std::vector<MENU_ITEM> ReadMenu(HMENU Menu);

class ContextMenuTest : public MachineTest {
protected:
    static constexpr char16_t LibraryPath[] = u"C:\\Program Files\\Skarvel\\SkarvelDriveCtxMenuExt.dll";

    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.Is64Bit = TRUE;
        return config;
    }
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 10}; }
    void PrepareRoot() override;
    void SetUp() override;
    void TearDown() override;

    // Runs Body on a new thread of Explorer's process.
    void InExplorer(std::function<void()> Body) { PlatRunInProcess(explorer_, std::move(Body)); }
    // Starts the client application answering menu queries with Answer.
    void StartApplication(DWORD_PTR Answer) { application_ = std::make_unique<ClientApplication>(application(), Answer); }
    void StopApplication() { application_.reset(); }
    // Sets the system's default language (four hexadecimal digits).
    void SetSystemLanguage(const std::u16string& Language);

    // In Explorer: a new handler from the library's class object, or NULL.
    IContextMenu* NewHandler();
    // In Explorer: Initialize with a data object holding the paths (or failing as Mode says).
    static HRESULT Select(IContextMenu* Handler, const std::vector<std::u16string>& Paths,
                          DATA_OBJECT_MODE Mode = DataObjectHasList);

    std::unique_ptr<ClientApplication> application_;
    HMODULE library_ = NULL;

private:
    PEPROCESS application();

    PEPROCESS explorer_ = nullptr;
    PEPROCESS applicationProcess_ = nullptr;
};
