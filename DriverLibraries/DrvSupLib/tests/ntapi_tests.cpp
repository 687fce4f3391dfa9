// The native routines bound by name from ntdll: each wrapper reaches its routine, a routine
// that cannot be bound answers its explicit failure, and threads binding at once agree.
#include <drvsup.h>
#include <machine_test.h>
#include <platform/fault.h>
#include <user_buffer.h>

namespace {

// Runs the Ds wrappers inside simulated programs and compares their answers with known values.
// Arguments the native routines fill in mostly live in UserBuffer objects, while plain locals
// serve the time and bit map routines. The removal of system routines happens outside the program
// body, so it has to come before RunAsProgram and be undone before the next run that needs them.
class DsNtApiTest : public MachineTest {};

TEST_F(DsNtApiTest, WrappersReachTheirRoutinesFromManyThreadsAtOnce) {
    RunAsProgram({}, [] {
        LONG failures = 0;
        // The lambda captures nothing, since only then does it convert to a thread routine
        // pointer; the counter therefore travels through Parameter.
        auto body = [](LPVOID Parameter) -> DWORD {
            UserBuffer<LARGE_INTEGER> time;
            for (int i = 0; i < 100; i++) {
                // Either wrong answer counts the round once, so eight threads of 100 rounds could
                // report at most 800 failures.
                if (DsNtQuerySystemTime(time) != STATUS_SUCCESS || time->QuadPart == 0 ||
                    DsRtlNtStatusToDosError(STATUS_ACCESS_DENIED) != ERROR_ACCESS_DENIED) {
                    InterlockedIncrement((LONG*)Parameter);
                }
            }
            return 0;
        };
        HANDLE threads[8];
        for (HANDLE& thread : threads) thread = CreateThread(NULL, 0, body, &failures, 0, NULL);
        // Waiting for all eight without a time limit also keeps the counter alive, because the
        // threads write to a local of this body.
        EXPECT_EQ(WaitForMultipleObjects(8, threads, TRUE, INFINITE), WAIT_OBJECT_0);
        for (HANDLE thread : threads) CloseHandle(thread);
        EXPECT_EQ(failures, 0);
    });
}

TEST_F(DsNtApiTest, ARoutineThatCannotBeBoundAnswersItsFailure) {
    for (PCSTR routine : {"NtQuerySystemTime", "RtlNtStatusToDosError", "RtlCompareUnicodeString", "NtClose"}) {
        // The routines go before the program starts, so its first attempt to bind them already
        // fails.
        PlatRemoveSystemRoutine(routine);
    }
    RunAsProgram({}, [] {
        // One missing routine is enough to make the resolve call report failure, yet the routines
        // that are present stay usable, as the string initialisation below shows.
        EXPECT_FALSE(DsResolveNtApi());
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
        UserBuffer<LARGE_INTEGER> time;
        EXPECT_EQ(DsNtQuerySystemTime(time), STATUS_UNSUCCESSFUL);
        // This wrapper returns a Win32 error code, so its failure is the status value cast to
        // ULONG, which differs from the ERROR_ACCESS_DENIED a bound routine gives.
        EXPECT_EQ(DsRtlNtStatusToDosError(STATUS_ACCESS_DENIED), (ULONG)STATUS_UNSUCCESSFUL);
        // The handle value is arbitrary: with NtClose unbound the answer doesn't depend on it.
        EXPECT_EQ(DsNtClose((HANDLE)(ULONG_PTR)0x1234), STATUS_UNSUCCESSFUL);
        UNICODE_STRING one, two;
        DsRtlInitUnicodeString(&one, u"same");  // still bound
        DsRtlInitUnicodeString(&two, u"same");
        // Length counts bytes without the terminator: four characters of two bytes make 8.
        EXPECT_EQ(one.Length, 8);
        // The strings are equal, so a bound routine would answer 0; -1 here can only be the
        // failure value. A caller that uses the result for ordering can't tell it from "less
        // than".
        EXPECT_EQ(DsRtlCompareUnicodeString(&one, &two, TRUE), -1);
    });
    PlatRestoreSystemRoutines();
    // A fresh program after the restore binds the routine again, so the earlier failure doesn't
    // outlast the program that met it.
    RunAsProgram({}, [] {
        UserBuffer<LARGE_INTEGER> time;
        EXPECT_EQ(DsNtQuerySystemTime(time), STATUS_SUCCESS);
    });
}

// The file and string routines through their wrappers on a real file of C:.
TEST_F(DsNtApiTest, AFileIsOpenedAndQueriedThroughTheWrappers) {
    RunAsProgram({}, [] {
        HANDLE created = CreateFileW(u"C:\\probe.txt", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
        ASSERT_NE(created, INVALID_HANDLE_VALUE);
        // The file was opened with share mode 0, so this handle must be closed before the native
        // open below can succeed.
        CloseHandle(created);

        UserBuffer<ANSI_STRING> ansi;
        UserBuffer<UNICODE_STRING> name;
        const char path[] = "\\??\\C:\\probe.txt";
        UserBuffer<char> text(sizeof(path));
        memcpy(text, path, sizeof(path));
        DsRtlInitAnsiString(ansi, text);
        UserBuffer<WCHAR> wide(32);
        // The last argument FALSE below asks for no allocation, so the destination needs its
        // buffer and its capacity in bytes beforehand. The path has 16 characters and takes 34
        // bytes with its terminator.
        name->Buffer = wide;
        name->MaximumLength = (USHORT)wide.Bytes();
        ASSERT_EQ(DsRtlAnsiStringToUnicodeString(name, ansi, FALSE), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(name->Buffer, name->Length / 2), u"\\??\\C:\\probe.txt");

        UserBuffer<OBJECT_ATTRIBUTES> attributes;
        InitializeObjectAttributes(attributes, name, OBJ_CASE_INSENSITIVE, NULL, NULL);
        UserBuffer<HANDLE> file;
        UserBuffer<IO_STATUS_BLOCK> io;
        // Synchronous I/O mode requires SYNCHRONIZE in the access mask; without it the open is
        // refused as an invalid parameter.
        ASSERT_EQ(DsNtOpenFile(file, FILE_READ_ATTRIBUTES | SYNCHRONIZE, attributes, io, FILE_SHARE_READ,
                               FILE_SYNCHRONOUS_IO_NONALERT),
                  STATUS_SUCCESS);
        UserBuffer<FILE_STANDARD_INFORMATION> standard;
        EXPECT_EQ(DsNtQueryInformationFile(*file, io, standard, standard.Bytes(), FileStandardInformation),
                  STATUS_SUCCESS);
        EXPECT_FALSE(standard->Directory);
        // The open shared the file for reading only, so the delete that follows would meet a
        // sharing violation while this handle was open.
        EXPECT_EQ(DsNtClose(*file), STATUS_SUCCESS);
        EXPECT_TRUE(DeleteFileW(u"C:\\probe.txt"));
    });
}

// The bit map routines and the time conversions are the machine's: each wrapper calls its
// routine.
TEST_F(DsNtApiTest, RoutinesTheMachineHasAreCalled) {
    RunAsProgram({}, [] {
        TIME_FIELDS fields = {2026, 12, 27, 4, 30, 0, 0, 0};
        LARGE_INTEGER time = {};
        EXPECT_TRUE(DsRtlTimeFieldsToTime(&fields, &time));
        // The value counts 100-nanosecond units since 1601: 155588 days and 16200 seconds, which
        // is 04:30 on 27 December 2026.
        EXPECT_EQ(time.QuadPart, 134428194000000000LL);
        DsRtlTimeToTimeFields(&time, &fields);
        EXPECT_EQ(fields.Year, 2026);
        ULONG bits[2] = {~0u, ~0u};
        RTL_BITMAP map = {};
        DsRtlInitializeBitMap(&map, bits, 64);
        // Clears bits 4 to 11, which leaves a single clear run of eight in a map otherwise full of
        // ones.
        DsRtlClearBits(&map, 4, 8);
        EXPECT_EQ(bits[0], ~0xFF0u);
        EXPECT_EQ(DsRtlFindClearBits(&map, 8, 0), 4u);
        // Nine bits don't fit in the run of eight, so the answer is all ones and no bit is set.
        EXPECT_EQ(DsRtlFindClearBitsAndSet(&map, 9, 0), ~0u);
        // The search starts at the hint, so bits 6 to 8 are taken although 4 is clear too. Bits 4,
        // 5 and 9 to 11 stay clear, which is the mask 0xE30.
        EXPECT_EQ(DsRtlFindClearBitsAndSet(&map, 3, 6), 6u);
        EXPECT_EQ(bits[0], ~0xE30u);
        EXPECT_EQ(DsRtlFindClearBits(&map, 3, 12), 9u) << "wrapped to the map's start";
        DsRtlClearAllBits(&map);
        EXPECT_EQ(bits[0] | bits[1], 0u);
        // NtQueryObject is the machine's: the wrapper answers what the routine does.
        EXPECT_EQ(DsNtQueryObject(NULL, ObjectBasicInformation, NULL, 0, NULL), STATUS_INVALID_HANDLE);
    });
}

}  // namespace
