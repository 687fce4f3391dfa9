// The native routines bound by name from ntdll: each wrapper reaches its routine, a routine
// that cannot be bound answers its explicit failure, and threads binding at once agree.
#include <drvsup.h>
#include <machine_test.h>
#include <platform/fault.h>
#include <user_buffer.h>

namespace {

class DsNtApiTest : public MachineTest {};

TEST_F(DsNtApiTest, WrappersReachTheirRoutinesFromManyThreadsAtOnce) {
    RunAsProgram({}, [] {
        LONG failures = 0;
        auto body = [](LPVOID Parameter) -> DWORD {
            UserBuffer<LARGE_INTEGER> time;
            for (int i = 0; i < 100; i++) {
                if (DsNtQuerySystemTime(time) != STATUS_SUCCESS || time->QuadPart == 0 ||
                    DsRtlNtStatusToDosError(STATUS_ACCESS_DENIED) != ERROR_ACCESS_DENIED) {
                    InterlockedIncrement((LONG*)Parameter);
                }
            }
            return 0;
        };
        HANDLE threads[8];
        for (HANDLE& thread : threads) thread = CreateThread(NULL, 0, body, &failures, 0, NULL);
        EXPECT_EQ(WaitForMultipleObjects(8, threads, TRUE, INFINITE), WAIT_OBJECT_0);
        for (HANDLE thread : threads) CloseHandle(thread);
        EXPECT_EQ(failures, 0);
    });
}

TEST_F(DsNtApiTest, ARoutineThatCannotBeBoundAnswersItsFailure) {
    for (PCSTR routine : {"NtQuerySystemTime", "RtlNtStatusToDosError", "RtlCompareUnicodeString", "NtClose"}) {
        PlatRemoveSystemRoutine(routine);
    }
    RunAsProgram({}, [] {
        EXPECT_FALSE(DsResolveNtApi());
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
        UserBuffer<LARGE_INTEGER> time;
        EXPECT_EQ(DsNtQuerySystemTime(time), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(DsRtlNtStatusToDosError(STATUS_ACCESS_DENIED), (ULONG)STATUS_UNSUCCESSFUL);
        EXPECT_EQ(DsNtClose((HANDLE)(ULONG_PTR)0x1234), STATUS_UNSUCCESSFUL);
        UNICODE_STRING one, two;
        DsRtlInitUnicodeString(&one, u"same");  // still bound
        DsRtlInitUnicodeString(&two, u"same");
        EXPECT_EQ(one.Length, 8);
        EXPECT_EQ(DsRtlCompareUnicodeString(&one, &two, TRUE), -1);
    });
    PlatRestoreSystemRoutines();
    RunAsProgram({}, [] {
        UserBuffer<LARGE_INTEGER> time;
        EXPECT_EQ(DsNtQuerySystemTime(time), STATUS_SUCCESS);
    });
}

}  // namespace
