// The OS version tests on machines of each version the system tells apart, and the shutdown
// a program asks for: allowed by the enabled privilege, recorded once for the machine's host.
#include <drvsup.h>
#include <machine_test.h>
#include <platform/machine.h>
#include <user_buffer.h>

namespace {

struct DSP_VERSION_CASE {
    ULONG Major, Minor;
    BOOL Windows2000, WindowsXp, XpOrLater, Is2003OrLater, VistaOrLater, Windows7OrLater, Windows8OrLater,
        Windows10OrLater;
};

class DsOsVersionTest : public MachineTest, public ::testing::WithParamInterface<DSP_VERSION_CASE> {
protected:
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.MajorVersion = GetParam().Major;
        config.MinorVersion = GetParam().Minor;
        return config;
    }
};

TEST_P(DsOsVersionTest, EachTestAnswersForTheMachinesVersion) {
    const DSP_VERSION_CASE& c = GetParam();
    RunAsProgram({}, [&] {
        DWORD major = 0, minor = 0;
        ASSERT_TRUE(DsGetOsVersion(&major, &minor));
        EXPECT_EQ(major, c.Major);
        EXPECT_EQ(minor, c.Minor);
        EXPECT_EQ(DsIsWindows2000(), c.Windows2000);
        EXPECT_EQ(DsIsWindowsXp(), c.WindowsXp);
        EXPECT_EQ(DsIsXpOrLater(), c.XpOrLater);
        EXPECT_EQ(DsIs2003OrLater(), c.Is2003OrLater);
        EXPECT_EQ(DsIsVistaOrLater(), c.VistaOrLater);
        EXPECT_EQ(DsIsWindows7OrLater(), c.Windows7OrLater);
        EXPECT_EQ(DsIsWindows8OrLater(), c.Windows8OrLater);
        EXPECT_EQ(DsIsWindows10OrLater(), c.Windows10OrLater);
    });
}

INSTANTIATE_TEST_SUITE_P(Versions, DsOsVersionTest,
                         ::testing::Values(DSP_VERSION_CASE{5, 0, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE},
                                           DSP_VERSION_CASE{5, 1, FALSE, TRUE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE},
                                           DSP_VERSION_CASE{5, 2, FALSE, FALSE, TRUE, TRUE, FALSE, FALSE, FALSE, FALSE},
                                           DSP_VERSION_CASE{6, 0, FALSE, FALSE, TRUE, TRUE, TRUE, FALSE, FALSE, FALSE},
                                           DSP_VERSION_CASE{6, 1, FALSE, FALSE, TRUE, TRUE, TRUE, TRUE, FALSE, FALSE},
                                           DSP_VERSION_CASE{6, 3, FALSE, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE, FALSE},
                                           DSP_VERSION_CASE{10, 0, FALSE, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE}));

class DsSystemTest : public MachineTest {};

// Two threads ask at once: the machine records one request, the other is told a shutdown is
// already under way. A caller whose privilege is off, or who names another computer, is refused.
// A new boot starts with nothing asked for.
TEST_F(DsSystemTest, OneShutdownIsRecordedForTheHost) {
    MACHINE_SHUTDOWN_REQUEST request;
    EXPECT_FALSE(MachineShutdownRequested(&request));
    RunAsProgram({}, [] {
        HANDLE token;
        ASSERT_TRUE(DsOpenToken(TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, &token));
        UserBuffer<TOKEN_PRIVILEGES> off;
        off->PrivilegeCount = 1;
        ASSERT_TRUE(LookupPrivilegeValueW(NULL, SE_SHUTDOWN_NAME, &off->Privileges[0].Luid));
        off->Privileges[0].Attributes = 0;
        ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, off, 0, NULL, NULL));
        EXPECT_FALSE(InitiateSystemShutdownW(NULL, NULL, 0, FALSE, TRUE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PRIVILEGE_NOT_HELD);
        CloseHandle(token);
        WCHAR other[] = u"\\\\OTHER";
        EXPECT_FALSE(InitiateSystemShutdownW(other, NULL, 0, FALSE, TRUE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_NETPATH);

        LONG done = 0, refused = 0;
        struct RESULTS {
            LONG* Done;
            LONG* Refused;
        } results = {&done, &refused};
        auto body = [](LPVOID Parameter) -> DWORD {
            RESULTS* r = (RESULTS*)Parameter;
            if (DsShutdownSystem(30, TRUE, TRUE)) {
                InterlockedIncrement(r->Done);
            } else if (GetLastError() == ERROR_SHUTDOWN_IN_PROGRESS) {
                InterlockedIncrement(r->Refused);
            }
            return 0;
        };
        HANDLE threads[4];
        for (HANDLE& thread : threads) thread = CreateThread(NULL, 0, body, &results, 0, NULL);
        EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, INFINITE), WAIT_OBJECT_0);
        for (HANDLE thread : threads) CloseHandle(thread);
        EXPECT_EQ(done, 1);
        EXPECT_EQ(refused, 3);
    });
    ASSERT_TRUE(MachineShutdownRequested(&request));
    EXPECT_EQ(request.Timeout, 30u);
    EXPECT_TRUE(request.ForceAppsClosed);
    EXPECT_TRUE(request.Reboot);
    EXPECT_NE(request.ProcessId, 0u);
    Reboot();  // the host carried it out: the machine that comes up has none pending
    EXPECT_FALSE(MachineShutdownRequested(&request));
}

}  // namespace
