// The notifier as Explorer's windows meet it: the letters a storage of another logon session
// gets and loses arrive as WM_DEVICECHANGE broadcasts from the host program, the letters
// present when the notifier starts are announced, notices that name no letter do nothing, and
// class-object requests from many threads at once start one notifier. The library refuses to
// load into one host program.
#include <platform/fault.h>

#include <atomic>
#include <thread>

#include "notifier_test.h"

namespace {

TEST_F(MountNotifierTest, LettersOfAStorageOfAnotherSessionReachTheHostsWindows) {
    StartNotifier();
    StorageId id = 0;
    AsMounter([&] { id = CreateStorage({u"Q:"}); });
    EXPECT_EQ(TakeHostChanges(2), (std::vector<DRIVE_CHANGE>{{u'D', TRUE}, {u'Q', TRUE}}));
    AsMounter([&] { ASSERT_TRUE(StorLibRemoveMountPoint(id, STORLIB_MP_SYMLINK, NULL, u"Q:")) << GetLastError(); });
    EXPECT_EQ(TakeHostChanges(1), (std::vector<DRIVE_CHANGE>{{u'Q', FALSE}}));
}

TEST_F(MountNotifierTest, AnnouncesTheDriveLettersPresentAtItsStartLastStorageFirst) {
    AsMounter([&] {
        CreateStorage({u"X:", u"Storage One", u"q1"});
        CreateStorage({u"Y:"});
    });
    StartNotifier();
    // Mount points last to first: "q1" and "Storage One" name no drive.
    EXPECT_EQ(TakeHostChanges(4),
              (std::vector<DRIVE_CHANGE>{{u'Y', TRUE}, {u'E', TRUE}, {u'X', TRUE}, {u'D', TRUE}}));
}

TEST_F(MountNotifierTest, EachNoticeNamingALetterBecomesOneBroadcast) {
    StartNotifier();
    // A digit, a character past the letters and a lower-case letter's arrival, in order.
    SendNotices({0x31, 0xB1, 0xC4, 0x5B, 0x44, 0xE5});
    EXPECT_EQ(TakeHostChanges(3), (std::vector<DRIVE_CHANGE>{{u'D', TRUE}, {u'D', FALSE}, {u'E', TRUE}}));
}

TEST_F(MountNotifierTest, ConcurrentClassObjectRequestsStartOneNotifier) {
    auto getClassObject = HostExport<HRESULT (*)(REFCLSID, REFIID, LPVOID*)>("DllGetClassObject");
    ASSERT_TRUE(getClassObject);
    constexpr int Requesters = 8;
    ULONG loadsBefore = PlatFaultCallCount("LoadLibraryW");
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Requesters; i++) {
        threads.emplace_back([&] {
            InHost([&] {
                ready++;
                while (ready < Requesters) std::this_thread::yield();
                LPVOID object = NULL;
                EXPECT_EQ(getClassObject(GUID{0x1}, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
            });
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Each start loads the library once more to keep it while its thread runs.
    EXPECT_EQ(PlatFaultCallCount("LoadLibraryW") - loadsBefore, 1u);
    StartNotifier();
    SendNotices({0xD2});
    EXPECT_EQ(TakeHostChanges(1), (std::vector<DRIVE_CHANGE>{{u'R', TRUE}}));
}

TEST_F(MountNotifierTest, TheLibraryRefusesAHostNamedAfterTheBrowserItKeepsOutOf) {
    struct CASE {
        const char16_t* Image;
        BOOL Loads;
    } cases[] = {{u"IExplorer.exe", FALSE}, {u"iexplore.exe", TRUE}};
    for (const CASE& row : cases) {
        PLAT_PROCESS_OPTIONS options;
        options.ImageName = row.Image;
        options.Is32Bit = FALSE;
        RunAsProgram(options, [&] {
            DWORD error = LoadLibraryW(LibraryPath) ? (DWORD)ERROR_SUCCESS : GetLastError();
            EXPECT_EQ(error, row.Loads ? (DWORD)ERROR_SUCCESS : (DWORD)ERROR_DLL_INIT_FAILED) << "row " << (&row - cases);
        });
    }
}

}  // namespace
