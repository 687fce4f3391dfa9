// Device-change broadcasts as the storage bus client sends them for a new drive letter: every
// receiver gets the volume record, a query is stopped by a receiver's refusal, and a receiver
// unregistering while a broadcast is in it is waited for, on real threads.
#include <dbt.h>
#include <machine_test.h>
#include <platform/broadcast.h>
#include <windows.h>

#include <atomic>

namespace {

// What one receiver saw, and how it should behave. It is passed as the registration's context, so
// it must outlive the registration.
struct RECEIVED {
    std::atomic<LONG> Calls{0};
    DWORD UnitMask = 0;
    WPARAM Event = 0;
    LRESULT Answer = TRUE;
    HANDLE Entered = NULL;  // set when inside; the receiver then waits for Release
    HANDLE Release = NULL;
};

// Other messages are answered before lParam is touched, since only a device change is taken to
// carry a record there.
LRESULT Receiver(PVOID Context, UINT Msg, WPARAM wParam, LPARAM lParam) {
    RECEIVED* received = (RECEIVED*)Context;
    if (Msg != WM_DEVICECHANGE) return TRUE;
    PDEV_BROADCAST_HDR header = (PDEV_BROADCAST_HDR)lParam;
    if (header->dbch_devicetype == DBT_DEVTYP_VOLUME) received->UnitMask = ((PDEV_BROADCAST_VOLUME)header)->dbcv_unitmask;
    received->Event = wParam;
    // Counted before Entered is set, so a test woken by that event already sees the call.
    received->Calls++;
    if (received->Entered) {
        SetEvent(received->Entered);
        WaitForSingleObject(received->Release, INFINITE);
    }
    return received->Answer;
}

// One bit per drive letter, counted from A: X is 23 places after A, giving 1u << 23. Only capital
// letters fit.
DEV_BROADCAST_VOLUME Volume(char16_t Letter) {
    DEV_BROADCAST_VOLUME volume{sizeof(volume), DBT_DEVTYP_VOLUME, 0, 1u << (Letter - u'A'), 0};
    return volume;
}

TEST_F(MachineTest, EveryReceiverGetsTheVolumeAndARefusalStopsAQuery) {
    RunAsProgram({}, [] {
        RECEIVED first, second;
        // Receivers are called in the order they were registered, so the first one's refusal below
        // comes before the second is asked.
        PVOID one = PlatRegisterBroadcastReceiver(Receiver, &first);
        PVOID two = PlatRegisterBroadcastReceiver(Receiver, &second);
        DEV_BROADCAST_VOLUME volume = Volume(u'X');
        DWORD recipients = BSM_ALLCOMPONENTS;
        EXPECT_GT(BroadcastSystemMessageW(BSF_NOHANG | BSF_FORCEIFHUNG, &recipients, WM_DEVICECHANGE,
                                          DBT_DEVICEARRIVAL, (LPARAM)&volume),
                  0);
        EXPECT_EQ(first.UnitMask, 1u << 23);
        EXPECT_EQ(second.Event, (WPARAM)DBT_DEVICEARRIVAL);
        first.Answer = BROADCAST_QUERY_DENY;
        EXPECT_EQ(BroadcastSystemMessageW(BSF_QUERY, &recipients, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                                          (LPARAM)&volume),
                  0);
        // The first was asked in both broadcasts, while the second got only the arrival because
        // the refusal ended the query.
        EXPECT_EQ(first.Calls, 2);
        EXPECT_EQ(second.Calls, 1);
        // Posting is refused before any receiver is called, so the null record is never read and
        // the counts stay as they were.
        EXPECT_EQ(BroadcastSystemMessageW(BSF_POSTMESSAGE, &recipients, WM_DEVICECHANGE, 0, 0), -1);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
        PlatUnregisterBroadcastReceiver(one);
        PlatUnregisterBroadcastReceiver(two);
        // With no receivers left a broadcast still succeeds; the total stays at 2 + 1 = 3.
        EXPECT_GT(BroadcastSystemMessageW(0, &recipients, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, (LPARAM)&volume), 0);
        EXPECT_EQ(first.Calls + second.Calls, 3);
    });
}

TEST_F(MachineTest, AReceiverLeavingWhileABroadcastIsInItIsWaitedFor) {
    RunAsProgram({}, [] {
        RECEIVED received;
        // Both events are manual-reset and stay set once signalled.
        received.Entered = CreateEventW(NULL, TRUE, FALSE, NULL);
        received.Release = CreateEventW(NULL, TRUE, FALSE, NULL);
        PVOID cookie = PlatRegisterBroadcastReceiver(Receiver, &received);
        DEV_BROADCAST_VOLUME volume = Volume(u'Y');
        // A lambda must capture nothing to serve as a thread's start function, so the record
        // travels through the thread parameter.
        auto broadcast = [](LPVOID Parameter) -> DWORD {
            return (DWORD)BroadcastSystemMessageW(0, NULL, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, (LPARAM)Parameter);
        };
        HANDLE sender = CreateThread(NULL, 0, broadcast, &volume, 0, NULL);
        // Shows that the broadcast is inside the receiver before the other thread tries to
        // unregister it; otherwise the unregistration could find nothing to wait for.
        ASSERT_EQ(WaitForSingleObject(received.Entered, INFINITE), WAIT_OBJECT_0);
        std::atomic<BOOLEAN> unregistered{FALSE};
        auto leave = [](LPVOID Parameter) -> DWORD {
            auto* args = (std::pair<PVOID, std::atomic<BOOLEAN>*>*)Parameter;
            PlatUnregisterBroadcastReceiver(args->first);
            *args->second = TRUE;
            return 0;
        };
        std::pair<PVOID, std::atomic<BOOLEAN>*> args{cookie, &unregistered};
        HANDLE leaver = CreateThread(NULL, 0, leave, &args, 0, NULL);
        // The timeout is the expected result: the unregistration must still be blocked after 100
        // ms, because the receiver is waiting for Release.
        EXPECT_EQ(WaitForSingleObject(leaver, 100), (DWORD)WAIT_TIMEOUT);  // held by the broadcast in it
        EXPECT_FALSE(unregistered);
        SetEvent(received.Release);
        // Both threads use locals of this function, so they are waited for before it goes on to
        // return.
        EXPECT_EQ(WaitForSingleObject(leaver, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(sender, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(unregistered);
        // A receiver still registered would raise the count to 2. As Release stays set, that would
        // show as a failed check and not as a hang.
        BroadcastSystemMessageW(0, NULL, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, (LPARAM)&volume);
        EXPECT_EQ(received.Calls, 1);
        for (HANDLE handle : {sender, leaver, received.Entered, received.Release}) CloseHandle(handle);
    });
}

}  // namespace
