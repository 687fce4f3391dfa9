// The system buffer of a program's buffered request is charged to the program's pool quota:
// a request beyond it is refused before any memory is taken, and what a request holds comes
// back when it completes.
#include "iotest.h"

#include <platform/program.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr SIZE_T MiB = 1024 * 1024;

// The host process's resident memory now, and at its peak since the peak was last reset.
SIZE_T ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    SIZE_T size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (SIZE_T)sysconf(_SC_PAGESIZE);
}

VOID ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

SIZE_T PeakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Committed user memory of the current process, not yet touched.
PVOID AllocateUserMemory(SIZE_T Size) {
    PVOID base = NULL;
    EXPECT_EQ(NtAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &Size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE),
              STATUS_SUCCESS);
    return base;
}

VOID FreeUserMemory(PVOID Base) {
    SIZE_T size = 0;
    NtFreeVirtualMemory(NtCurrentProcess(), &Base, &size, MEM_RELEASE);
}

NTSTATUS Control(HANDLE Handle, ULONG Code, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength) {
    IO_STATUS_BLOCK ioStatus = {};
    return NtDeviceIoControlFile(Handle, NULL, NULL, NULL, &ioStatus, Code, In, InLength, Out, OutLength);
}

NTSTATUS Succeed(PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

}  // namespace

TEST_F(IoTest, ABufferedRequestBeyondTheQuotaIsRefusedWithoutTakingMemory) {
    constexpr ULONG Huge = 512 * MiB;
    struct CASE {
        const char* Name;
        ULONG Code;
        BOOLEAN HugeInput;
        BOOLEAN HugeOutput;
        NTSTATUS Expected;
    };
    const CASE cases[] = {
        {"buffered input", IOCTL_IOTEST_ECHO, TRUE, FALSE, STATUS_QUOTA_EXCEEDED},
        {"buffered output", IOCTL_IOTEST_ECHO, FALSE, TRUE, STATUS_QUOTA_EXCEEDED},
        {"direct input", IOCTL_IOTEST_OUT_DIRECT, TRUE, FALSE, STATUS_QUOTA_EXCEEDED},
        {"neither is buffered", IOCTL_IOTEST_NEITHER, TRUE, TRUE, STATUS_SUCCESS},
    };
    std::atomic<LONG> requests{0};
    IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) {
        requests++;
        return Succeed(Irp);
    };
    RunAsUser([&] {
        HANDLE handle;
        ASSERT_EQ(IoTestOpen(u"\\??\\IoTest", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
        PUCHAR huge = (PUCHAR)AllocateUserMemory(Huge);
        ASSERT_NE(huge, nullptr);
        UCHAR small[16] = {};
        for (const CASE& c : cases) {
            SCOPED_TRACE(c.Name);
            LONG before = requests;
            SIZE_T resident = ResidentBytes();
            ResetPeakResident();
            EXPECT_EQ(Control(handle, c.Code, c.HugeInput ? huge : small, c.HugeInput ? Huge : sizeof(small),
                              c.HugeOutput ? huge : small, c.HugeOutput ? Huge : sizeof(small)),
                      c.Expected);
            EXPECT_LT(PeakResidentBytes(), resident + 64 * MiB) << "no memory was taken for the request";
            EXPECT_EQ(requests - before, NT_SUCCESS(c.Expected) ? 1 : 0);
        }
        // A refusal charges nothing: a request that fits still gets its buffer.
        EXPECT_EQ(Control(handle, IOCTL_IOTEST_ECHO, small, sizeof(small), small, sizeof(small)), STATUS_SUCCESS);
        FreeUserMemory(huge);
        NtClose(handle);
    });
}

// Two requests of one program that each fit its quota but not together: the second is
// refused while the first is pending, and fits once the first has completed.
TEST_F(IoTest, APendingRequestHoldsItsQuotaUntilItCompletes) {
    constexpr ULONG Large = 132 * MiB;
    std::atomic<PIRP> held{NULL};
    IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) {
        PIRP none = NULL;
        IoMarkIrpPending(Irp);
        if (held.compare_exchange_strong(none, Irp)) return STATUS_PENDING;
        Succeed(Irp);
        return STATUS_PENDING;  // as a driver that completes what it pended answers
    };
    PEPROCESS program = CreateProcess();
    ASSERT_NE(program, nullptr);
    HANDLE handle = NULL;
    PVOID output = NULL;
    PlatRunInProcess(program, [&] {
        ASSERT_EQ(IoTestOpen(u"\\??\\IoTest", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
        output = AllocateUserMemory(Large);
    });
    ASSERT_NE(output, nullptr);
    // The first request's thread stays until its request is done, as a thread that ended
    // would wait for it.
    std::optional<UserBuffer<IO_STATUS_BLOCK>> first;
    std::atomic<NTSTATUS> answered{STATUS_UNSUCCESSFUL};
    std::thread firstThread([&] {
        PlatRunInProcess(program, [&] {
            first.emplace();
            HANDLE done;
            ASSERT_EQ(NtCreateEvent(&done, EVENT_ALL_ACCESS, NULL, NotificationEvent, FALSE), STATUS_SUCCESS);
            answered =
                NtDeviceIoControlFile(handle, done, NULL, NULL, *first, IOCTL_IOTEST_ECHO, NULL, 0, output, Large);
            NtWaitForSingleObject(done, FALSE, NULL);
            NtClose(done);
        });
    });
    ASSERT_TRUE(Eventually([&] { return held.load() != NULL; }));
    PlatRunInProcess(program, [&] {
        EXPECT_EQ(Control(handle, IOCTL_IOTEST_ECHO, NULL, 0, output, Large), STATUS_QUOTA_EXCEEDED);
    });
    RunAsSystemThread([&] { Succeed(held.load()); });
    firstThread.join();
    EXPECT_EQ(answered, STATUS_PENDING);
    EXPECT_EQ((*first)->Status, STATUS_SUCCESS);
    PlatRunInProcess(program, [&] {
        EXPECT_EQ(Control(handle, IOCTL_IOTEST_ECHO, NULL, 0, output, Large), STATUS_PENDING) << "and is done";
        FreeUserMemory(output);
        NtClose(handle);
    });
}
