// GetProcessAffinityMask tells a program the processors its process may run on: those the
// host let the machine's first thread use, handed down from process to process.
#include <host_affinity.h>
#include <user_buffer.h>

#include "k32test.h"

namespace {

// A machine booted by a thread the host keeps on the first Pinned processors (0: all it may
// use). The pinning is made before the fixture boots the machine and undone after its end.
class PinnedMachineTest : public Kernel32Test, public ::testing::WithParamInterface<int> {
protected:
    TEST_HOST_PINNING pinning_{GetParam()};
    const DWORD_PTR hostMask_ = (DWORD_PTR)TestHostAffinityMask();
};

TEST_P(PinnedMachineTest, ProgramsRunWhereTheHostLetsTheMachineRun) {
    DWORD_PTR process = 0, system = 0;
    RunAsUser([&] { ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system)); });
    EXPECT_EQ(process, hostMask_ & system);
    EXPECT_NE(process, 0u);
    EXPECT_EQ(process & ~system, 0u) << "a process's processors lie within the system's";
    SYSTEM_INFO info;
    RunAsUser([&] { GetSystemInfo(&info); });
    EXPECT_EQ(system, info.dwActiveProcessorMask);
}

// A process runs where the process that created it runs, wherever the host keeps the
// creating thread meanwhile.
TEST_P(PinnedMachineTest, AProcessTakesItsCreatorsProcessorsNotItsThreads) {
    DWORD_PTR process = 0, system = 0;
    RunAsUser([&] {
        TestPinToProcessors(1);
        PEPROCESS child = CreateProcess();
        ASSERT_NE(child, nullptr);
        PlatRunInProcess(child, [&] { ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system)); });
    });
    EXPECT_EQ(process, hostMask_ & system);
}

INSTANTIATE_TEST_SUITE_P(Pinnings, PinnedMachineTest, ::testing::Values(1, 3, 0));

TEST_F(Kernel32Test, AffinityOfAnotherProcessNeedsAHandleThatMayQueryIt) {
    PEPROCESS other = CreateProcess();
    HANDLE otherId = PsGetProcessId(other);
    RunAsUser([&] {
        DWORD_PTR process = 0, system = 0;
        SetLastError(0);
        EXPECT_FALSE(GetProcessAffinityMask((HANDLE)(ULONG_PTR)0x1234, &process, &system));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        HANDLE synchronize = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)(ULONG_PTR)otherId);
        ASSERT_NE(synchronize, nullptr);
        EXPECT_FALSE(GetProcessAffinityMask(synchronize, &process, &system));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        CloseHandle(synchronize);
        HANDLE query = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, (DWORD)(ULONG_PTR)otherId);
        ASSERT_NE(query, nullptr);
        EXPECT_TRUE(GetProcessAffinityMask(query, &process, &system));
        EXPECT_NE(process, 0u);
        CloseHandle(query);
    });
}

// The basic record as a program reads it: its own ids, still active, and a record of the
// exact size only.
TEST_F(Kernel32Test, BasicInformationTellsTheProcessItsIdsAndState) {
    DWORD parent = (DWORD)(ULONG_PTR)PsGetCurrentProcessId();
    RunAsUser([&] {
        UserBuffer<PROCESS_BASIC_INFORMATION> basic;
        UserBuffer<ULONG> needed;
        EXPECT_EQ(NtQueryInformationProcess(NtCurrentProcess(), ProcessBasicInformation, basic.get(),
                                            basic.Bytes() - 1, needed.get()),
                  STATUS_INFO_LENGTH_MISMATCH);
        EXPECT_EQ(*needed, sizeof(PROCESS_BASIC_INFORMATION));
        ASSERT_EQ(NtQueryInformationProcess(NtCurrentProcess(), ProcessBasicInformation, basic.get(), basic.Bytes(),
                                            needed.get()),
                  STATUS_SUCCESS);
        EXPECT_EQ(basic->UniqueProcessId, (ULONG_PTR)GetCurrentProcessId());
        EXPECT_EQ(basic->InheritedFromUniqueProcessId, (ULONG_PTR)parent);
        EXPECT_EQ(basic->ExitStatus, (NTSTATUS)STILL_ACTIVE);
        EXPECT_EQ(NtQueryInformationProcess(NtCurrentProcess(), ProcessBasicInformation, (PVOID)(ULONG_PTR)0x10,
                                            basic.Bytes(), NULL),
                  STATUS_ACCESS_VIOLATION);
    });
}

}  // namespace
