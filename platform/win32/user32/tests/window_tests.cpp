// Top-level windows and the messages between their threads, with real program threads: a
// window is found by class and title; a message sent from another process waits for the
// owner's message loop, and WM_COPYDATA reaches it as its own copy, so a sender that gave up
// may free its data at once; a window destroyed answers the messages still sent to it.
#include <machine_test.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// Runs window owners on real threads of simulated processes while other programs find their
// windows, post to them and send to them. The fixture starts an owner whose loop feeds one shared
// window procedure; the procedure reports into a global record, and the tests steer it through the
// events there. A test that needs the owner stuck clears Busy, posts WM_USER and waits on Held
// before it goes on. Destroying the window ends the loop, after which the thread is joined by the
// test or by TearDown.
constexpr char16_t ClassName[] = u"TestWindowClass";

// Shared by the test and the owner's thread. Window is written before Ready is set and read after
// it; Copied is written before CopyCalls goes up, so whoever has seen the new count may read the
// text.
struct OWNER {
    HWND Window = NULL;
    KEVENT Ready;            // set once the window is there
    KEVENT Busy;             // while not signalled, the next WM_USER holds the thread
    KEVENT Held;             // set once WM_USER holds it
    std::u16string Copied;   // the last WM_COPYDATA's text
    std::atomic<LONG> CopyCalls{0};
    std::atomic<LONG> Others{0};  // messages the procedure does not know
};
// A window procedure gets no context of the test's own, so it finds the record here. StartOwner
// sets the pointer, and TearDown clears it only after the owner's thread has been joined.
OWNER* Owner = nullptr;

// Runs on the owner's thread. Its answers can be told from the 0 of a message that was never
// handled: a tag of 41 gives 42, and WM_USER + 5 gives 5.
LRESULT OwnerProcedure(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
    switch (Msg) {
    case WM_COPYDATA: {
        auto data = (const COPYDATASTRUCT*)lParam;
        // cbData counts bytes and includes the NUL: for "first" it is 12, and 12 / 2 - 1 leaves 5
        // characters. The data must hold at least the NUL.
        Owner->Copied.assign((const char16_t*)data->lpData, data->cbData / sizeof(WCHAR) - 1);
        Owner->CopyCalls++;
        return (LRESULT)data->dwData + 1;
    }
    case WM_USER:
        // Held is set before the wait, so with Busy clear whoever sees it knows that the thread
        // takes no further message until Busy is set.
        KeSetEvent(&Owner->Held, 0, FALSE);
        KeWaitForSingleObject(&Owner->Busy, Executive, KernelMode, FALSE, NULL);
        if (wParam == 1) DestroyWindow(Window);
        return 0;
    case WM_USER + 1:
        DestroyWindow(Window);
        return 0;
    case WM_DESTROY:
        // Makes GetMessageW return 0 and end the loop; the 7 arrives as the quit message's wParam
        // and tells a proper end from the -1 that quit_ starts with.
        PostQuitMessage(7);
        return 0;
    case WM_USER + 5:
        Owner->Others++;
        return 5;
    default:
        return DefWindowProcW(Window, Msg, wParam, lParam);
    }
}

class WindowTest : public MachineTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 10}; }

    // Runs the owner's loop on a thread of its own process until its window is destroyed.
    void StartOwner() {
        Owner = &owner_;
        KeInitializeEvent(&owner_.Ready, NotificationEvent, FALSE);
        // Busy starts signalled, so WM_USER holds nobody until a test clears it. Notification
        // events stay set until cleared, so a wait that begins after the set still passes.
        KeInitializeEvent(&owner_.Busy, NotificationEvent, TRUE);
        KeInitializeEvent(&owner_.Held, NotificationEvent, FALSE);
        ownerProcess_ = CreateProcess({.ImageName = u"owner.exe"});
        ASSERT_EQ(PlatStartThreadInProcess(ownerProcess_, [this] {
            WNDCLASSW windowClass = {};
            windowClass.lpfnWndProc = OwnerProcedure;
            windowClass.lpszClassName = ClassName;
            EXPECT_TRUE(RegisterClassW(&windowClass));
            owner_.Window = CreateWindowExW(0, ClassName, u"Owner Title", 0, 0, 0, 0, 0, NULL, NULL, NULL, NULL);
            // Set even if no window was made, so StartOwner wakes and fails on the NULL handle
            // instead of waiting for good.
            KeSetEvent(&owner_.Ready, 0, FALSE);
            MSG message;
            while (GetMessageW(&message, NULL, 0, 0) > 0) DispatchMessageW(&message);
            quit_ = (int)message.wParam;
            // A class name can be registered only once at a time, so it is given back when the
            // loop ends.
            UnregisterClassW(ClassName, NULL);
        }, &ownerThread_), STATUS_SUCCESS);
        KeWaitForSingleObject(&owner_.Ready, Executive, KernelMode, FALSE, NULL);
        ASSERT_TRUE(owner_.Window);
    }
    // Joins the owner's thread. It returns only after the loop has ended, so the window's
    // destruction must have been asked for before. The pointer is nulled so that TearDown does not
    // join a second time.
    void WaitOwner() {
        KeWaitForSingleObject(ownerThread_, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(ownerThread_);
        ownerThread_ = nullptr;
    }
    void TearDown() override {
        if (ownerThread_) {
            // A test that stopped early may have left the owner held, and a held owner would never
            // take the message that destroys its window.
            KeSetEvent(&owner_.Busy, 0, FALSE);
            RunAsProgram({}, [&] { PostMessageW(owner_.Window, WM_USER + 1, 0, 0); });
            WaitOwner();
        }
        Owner = nullptr;
        MachineTest::TearDown();
    }

    OWNER owner_;
    PEPROCESS ownerProcess_ = nullptr;
    PETHREAD ownerThread_ = nullptr;
    int quit_ = -1;
};

TEST_F(WindowTest, AWindowIsFoundByClassAndTitleWithoutCaseUntilItIsDestroyed) {
    StartOwner();
    RunAsProgram({}, [&] {
        struct CASE {
            LPCWSTR Class;
            LPCWSTR Title;
            BOOL Found;
        } cases[] = {
            {ClassName, u"Owner Title", TRUE}, {u"testwindowCLASS", u"OWNER title", TRUE}, {NULL, u"Owner Title", TRUE},
            {ClassName, NULL, TRUE},           {ClassName, u"Owner", FALSE},              {u"Other", NULL, FALSE},
        };
        // Letter case does not count, but the whole title must match, so "Owner" alone finds
        // nothing. A NULL class or title leaves that side open.
        for (const CASE& c : cases) EXPECT_EQ(FindWindowW(c.Class, c.Title) == owner_.Window, c.Found);
        EXPECT_TRUE(IsWindow(owner_.Window));
        EXPECT_FALSE(DestroyWindow(owner_.Window)) << "only its own thread destroys a window";
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(CreateWindowExW(0, u"Other", u"", 0, 0, 0, 0, 0, NULL, NULL, NULL, NULL), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_CANNOT_FIND_WND_CLASS);
        WNDCLASSW again = {};
        again.lpfnWndProc = OwnerProcedure;
        // The same name as ClassName but for its case, which makes it a duplicate.
        again.lpszClassName = u"TESTWINDOWCLASS";
        EXPECT_EQ(RegisterClassW(&again), 0);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLASS_ALREADY_EXISTS);
        // The owner's thread has to destroy the window itself, so it is asked to by a message.
        EXPECT_TRUE(PostMessageW(owner_.Window, WM_USER + 1, 0, 0));
    });
    WaitOwner();
    EXPECT_EQ(quit_, 7);
    RunAsProgram({}, [&] {
        EXPECT_FALSE(IsWindow(owner_.Window));
        EXPECT_EQ(FindWindowW(ClassName, NULL), nullptr);
        // A procedure may answer 0 as well, so the last error is what shows the failure.
        EXPECT_EQ(SendMessageW(owner_.Window, WM_USER, 0, 0), 0);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    });
}

TEST_F(WindowTest, CopiedDataOutlivesASenderThatTimedOut) {
    StartOwner();
    RunAsProgram({}, [&] {
        DWORD_PTR answer = 0;
        std::u16string text = u"first";
        // Five characters and the NUL make 12 bytes; the tag 41 is answered with 42.
        COPYDATASTRUCT data = {41, (DWORD)((text.size() + 1) * sizeof(WCHAR)), text.data()};
        EXPECT_EQ(SendMessageTimeoutW(owner_.Window, WM_COPYDATA, 0, (LPARAM)&data, SMTO_NORMAL, 1000, &answer), 1);
        EXPECT_EQ(answer, 42u);
        EXPECT_EQ(owner_.Copied, u"first");
        // The owner is held: the next copy times out, and its sender's text changes at once.
        KeClearEvent(&owner_.Busy);
        EXPECT_TRUE(PostMessageW(owner_.Window, WM_USER, 0, 0));
        // Without this wait the owner might still be free and answer the copy in time.
        KeWaitForSingleObject(&owner_.Held, Executive, KernelMode, FALSE, NULL);
        text = u"second";
        data.cbData = (DWORD)((text.size() + 1) * sizeof(WCHAR));
        data.lpData = text.data();
        answer = 0;
        EXPECT_EQ(SendMessageTimeoutW(owner_.Window, WM_COPYDATA, 0, (LPARAM)&data, SMTO_NORMAL, 500, &answer), 0);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_TIMEOUT);
        EXPECT_EQ(answer, 0u);
        // Overwrites the text the sender handed over. A delivery that still read the sender's
        // memory would leave the Xs in Copied.
        text.assign(u"XXXXXX");
        KeSetEvent(&owner_.Busy, 0, FALSE);
    });
    // One call is the answered copy, the second the one that timed out. It is delivered after the
    // release with no sender waiting for it, so the test has to poll.
    ASSERT_TRUE(Eventually([&] { return owner_.CopyCalls == 2; }));
    EXPECT_EQ(owner_.Copied, u"second");
}

TEST_F(WindowTest, AWindowDestroyedAnswersTheMessagesStillSentToIt) {
    StartOwner();
    // Cleared before the post; otherwise the owner would run straight through WM_USER and destroy
    // the window before anything was sent to it.
    KeClearEvent(&owner_.Busy);
    // The owner is held in a posted message that destroys its window once released.
    RunAsProgram({}, [&] { EXPECT_TRUE(PostMessageW(owner_.Window, WM_USER, 1, 0)); });
    KeWaitForSingleObject(&owner_.Held, Executive, KernelMode, FALSE, NULL);
    std::atomic<BOOL> answered{FALSE};
    PEPROCESS sender = CreateProcess({.ImageName = u"sender.exe"});
    PETHREAD senderThread = nullptr;
    ASSERT_EQ(PlatStartThreadInProcess(sender, [&] {
        // 0 is the answer of a window that went away; its procedure would have said 5.
        EXPECT_EQ(SendMessageW(owner_.Window, WM_USER + 5, 0, 0), 0);
        answered = TRUE;
    }, &senderThread), STATUS_SUCCESS);
    RunAsProgram({}, [&] {
        // Gives the sender time to reach its wait, so that an early answer would show.
        Sleep(1000);
        EXPECT_FALSE(answered) << "a sender waits for the owner";
    });
    KeSetEvent(&owner_.Busy, 0, FALSE);
    KeWaitForSingleObject(senderThread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(senderThread);
    EXPECT_TRUE(answered);
    EXPECT_EQ(owner_.Others, 0) << "the destroyed window's procedure heard the message";
    WaitOwner();
    EXPECT_EQ(quit_, 7);
}

TEST_F(WindowTest, AThreadThatEndsTakesItsWindowsAndAnswersTheirSenders) {
    std::atomic<HWND> window{NULL};
    std::atomic<BOOL> answered{FALSE};
    KEVENT created;
    KeInitializeEvent(&created, NotificationEvent, FALSE);
    PEPROCESS owner = CreateProcess({.ImageName = u"owner.exe"});
    PETHREAD ownerThread = nullptr;
    // The owner makes a window and ends without a message loop or a DestroyWindow.
    ASSERT_EQ(PlatStartThreadInProcess(owner, [&] {
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.lpszClassName = u"Short";
        RegisterClassW(&windowClass);
        window = CreateWindowExW(0, u"Short", u"", 0, 0, 0, 0, 0, NULL, NULL, NULL, NULL);
        KeSetEvent(&created, 0, FALSE);
        // Keeps the window alive while the message below is sent. The thread never takes messages,
        // so only its end can answer the sender.
        Sleep(1000);
    }, &ownerThread), STATUS_SUCCESS);
    KeWaitForSingleObject(&created, Executive, KernelMode, FALSE, NULL);
    ASSERT_TRUE(window.load());
    RunAsProgram({}, [&] {
        EXPECT_EQ(SendMessageW(window, WM_USER, 0, 0), 0);
        answered = TRUE;
        // The windows are removed and their senders answered under one hold of UserpLock, so a
        // sender that is back no longer finds the window.
        EXPECT_FALSE(IsWindow(window));
    });
    EXPECT_TRUE(answered);
    KeWaitForSingleObject(ownerThread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(ownerThread);
}

}  // namespace
