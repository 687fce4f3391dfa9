// Control requests from a program: each transfer method's buffers, copy-back on success and
// on warnings, the access the code asks of the handle, bad user buffers, and requests the
// driver pends on an asynchronous handle.
#include "iotest.h"

#include <sys/mman.h>

#include <optional>
#include <thread>

namespace {

// A user address that nothing is mapped at.
PVOID UnmappedAddress() {
    // MAP_32BIT puts the page in the low part of the address space, so the address passes for a
    // program's own. Mapping it and taking it away again leaves an address that has the right
    // range but no memory behind it, until a later mapping takes the place.
    PVOID page = mmap(NULL, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    munmap(page, PAGE_SIZE);
    return page;
}

// Passes no event and no APC, so a caller learns the outcome from the returned status and from
// IoStatus alone.
NTSTATUS Control(HANDLE Handle, ULONG Code, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength,
                 PIO_STATUS_BLOCK IoStatus) {
    return NtDeviceIoControlFile(Handle, NULL, NULL, NULL, IoStatus, Code, In, InLength, Out, OutLength);
}

}  // namespace

TEST_F(IoTest, EachTransferMethodDeliversTheCallersBuffers) {
    struct CASE {
        const char* Name;
        ULONG Code;
        std::string Input;
        ULONG OutputLength;
        NTSTATUS Status;
        ULONG_PTR Information;
        // Compared over its full length, so bytes past Information must still hold the fill.
        std::string Output;  // the caller's buffer afterwards
    };
    // The neither case sends the bytes of 7 and expects those of 8. A reply that differs from the
    // request shows that the driver both read the input and wrote the output.
    ULONG seven = 7;
    std::string sevenText((char*)&seven, sizeof(seven));
    ULONG eight = 8;
    std::string eightText((char*)&eight, sizeof(eight));
    // Each output buffer starts as dots. Echoing "abcd" into 8 bytes answers Information 4, so
    // four bytes are copied and "abcd...." remains. The failing request also reports 6 bytes, yet
    // its dots stay: the status decides whether anything is copied back, and the count decides how
    // much.
    const CASE cases[] = {
        {"buffered echo", IOCTL_IOTEST_ECHO, "abcd", 8, STATUS_SUCCESS, 4, "abcd...."},
        {"buffered output larger than input", IOCTL_IOTEST_ECHO, "abcdefgh", 4, STATUS_SUCCESS, 4, "abcd"},
        {"buffered copy-back on a warning", IOCTL_IOTEST_OVERFLOW, "", 6, STATUS_BUFFER_OVERFLOW, 6, "OOOOOO"},
        {"no copy-back on an error", IOCTL_IOTEST_FAIL, "", 6, STATUS_UNSUCCESSFUL, 6, "......"},
        {"neither", IOCTL_IOTEST_NEITHER, sevenText, 4, STATUS_SUCCESS, 4, eightText},
        {"out direct", IOCTL_IOTEST_OUT_DIRECT, "in", 5, STATUS_SUCCESS, 5, "DDDDD"},
        {"unknown code", CTL_CODE(IOTEST_TYPE, 0x8ff, METHOD_BUFFERED, FILE_ANY_ACCESS), "", 2,
         STATUS_INVALID_DEVICE_REQUEST, 0, ".."},
    };
    // An ASSERT inside the lambda returns from the lambda alone, so statements after RunAsUser
    // would still run.
    RunAsUser([&] {
        HANDLE handle;
        // Both kinds of access are asked for, so that no row can fail because of its code's access
        // bits.
        ASSERT_EQ(IoTestOpen(u"\\??\\IoTest", GENERIC_READ | GENERIC_WRITE, 0, &handle), STATUS_SUCCESS);
        for (const CASE& c : cases) {
            SCOPED_TRACE(c.Name);
            // The row is const, while the service takes a plain pointer, so each call gets its own
            // copy of the input.
            std::string input = c.Input;
            std::string output(c.OutputLength, '.');
            IO_STATUS_BLOCK ioStatus = {};
            EXPECT_EQ(
                Control(handle, c.Code, input.data(), (ULONG)input.size(), output.data(), c.OutputLength, &ioStatus),
                c.Status);
            EXPECT_EQ(ioStatus.Status, c.Status);
            EXPECT_EQ(ioStatus.Information, c.Information);
            EXPECT_EQ(output, c.Output);
        }
        NtClose(handle);
    });
}

TEST_F(IoTest, AFileSystemControlIsAUserRequestOfTheFileSystemControlMajor) {
    RunAsUser([] {
        HANDLE handle;
        ASSERT_EQ(IoTestOpen(u"\\??\\IoTest", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
        // Starts at 0, so the value checked below can only have come from the driver's reply,
        // which is the control code it was sent.
        ULONG code = 0;
        IO_STATUS_BLOCK ioStatus = {};
        EXPECT_EQ(NtFsControlFile(handle, NULL, NULL, NULL, &ioStatus, FSCTL_IOTEST_CODE, NULL, 0, &code, sizeof(code)),
                  STATUS_SUCCESS);
        EXPECT_EQ(code, (ULONG)FSCTL_IOTEST_CODE);
        EXPECT_EQ(ioStatus.Information, sizeof(ULONG));
        // This minor function tells a program's request from the others that share the major, such
        // as a mount.
        EXPECT_EQ(IoTestState.LastMinorFunction, IRP_MN_USER_FS_REQUEST);
        EXPECT_EQ(IoTestState.LastRequestorMode, UserMode);
        EXPECT_EQ(IoTestState.LastRequestorProcessId, (ULONG)(ULONG_PTR)PsGetCurrentProcessId());
        NtClose(handle);
    });
}

TEST_F(IoTest, TheCodesAccessBitsMustBeGrantedToTheHandle) {
    struct CASE {
        ACCESS_MASK Access;
        ULONG Code;
        NTSTATUS Status;
    };
    // The echo code passes on a handle that may only read attributes, so it asks for neither
    // right. The read-write code is refused on a handle with read access alone: every right the
    // code names must be held, not just one of them.
    const CASE cases[] = {
        {FILE_READ_ATTRIBUTES, IOCTL_IOTEST_ECHO, STATUS_SUCCESS},
        {FILE_READ_DATA, IOCTL_IOTEST_READ, STATUS_SUCCESS},
        {FILE_READ_DATA, IOCTL_IOTEST_WRITE, STATUS_ACCESS_DENIED},
        {FILE_WRITE_DATA, IOCTL_IOTEST_WRITE, STATUS_SUCCESS},
        {FILE_WRITE_DATA, IOCTL_IOTEST_READ, STATUS_ACCESS_DENIED},
        {FILE_READ_DATA, IOCTL_IOTEST_READ_WRITE, STATUS_ACCESS_DENIED},
        {GENERIC_READ | GENERIC_WRITE, IOCTL_IOTEST_READ_WRITE, STATUS_SUCCESS},
    };
    RunAsUser([&] {
        for (const CASE& c : cases) {
            SCOPED_TRACE(testing::Message() << "access 0x" << std::hex << c.Access << " code 0x" << c.Code);
            HANDLE handle;
            ASSERT_EQ(IoTestOpen(u"\\??\\IoTest", c.Access, 0, &handle), STATUS_SUCCESS);
            IO_STATUS_BLOCK ioStatus;
            EXPECT_EQ(Control(handle, c.Code, NULL, 0, NULL, 0, &ioStatus), c.Status);
            NtClose(handle);
        }
    });
    // Kernel-mode callers are trusted with their handles.
    RunAsSystemThread([] {
        HANDLE handle;
        UNICODE_STRING name = IoTestString(u"\\Device\\IoTest");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, NULL, NULL);
        IO_STATUS_BLOCK ioStatus;
        // The handle gets read access only, and the write code is then sent through it. The table
        // above expects STATUS_ACCESS_DENIED for that same pair from a program; here the previous
        // mode is kernel, so it succeeds.
        ASSERT_EQ(ZwOpenFile(&handle, FILE_READ_DATA, &attributes, &ioStatus, 0, 0), STATUS_SUCCESS);
        EXPECT_EQ(ZwDeviceIoControlFile(handle, NULL, NULL, NULL, &ioStatus, IOCTL_IOTEST_WRITE, NULL, 0, NULL, 0),
                  STATUS_SUCCESS);
        ZwClose(handle);
    });
}

TEST_F(IoTest, BadUserBuffersFailTheRequestWithoutReachingTheDriver) {
    // Pool memory is mapped, so touching it would not fault. It has to be refused for its address,
    // unlike the unmapped page, whose address is in range.
    PVOID pool = ExAllocatePoolWithTag(NonPagedPool, 64, TORV_POOL_TAG('I', 'T', 's', 't'));
    PVOID unmapped = UnmappedAddress();
    struct CASE {
        const char* Name;
        ULONG Code;
        PVOID Input;
        ULONG InputLength;
        PVOID Output;
        ULONG OutputLength;
    };
    // The wrapping row starts at 0xFFFFFFFFFFFFFFF8 and is 16 bytes long, so its end comes out as
    // 8. A check that looked at the end address alone would let it through.
    const CASE cases[] = {
        {"buffered input in pool", IOCTL_IOTEST_ECHO, pool, 8, NULL, 0},
        {"buffered output in pool", IOCTL_IOTEST_ECHO, NULL, 0, pool, 8},
        {"buffered input unmapped", IOCTL_IOTEST_ECHO, unmapped, 8, NULL, 0},
        {"buffered output wrapping", IOCTL_IOTEST_ECHO, NULL, 0, (PVOID) ~(ULONG_PTR)7, 16},
        {"direct output unmapped", IOCTL_IOTEST_OUT_DIRECT, NULL, 0, unmapped, 8},
        {"direct output in pool", IOCTL_IOTEST_OUT_DIRECT, NULL, 0, pool, 8},
    };
    std::atomic<LONG> requests{0};
    // Answers success to whatever arrives, so a request that slipped past the checks would show
    // twice: in its returned status and in the count.
    IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) {
        requests++;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    RunAsUser([&] {
        HANDLE handle;
        ASSERT_EQ(IoTestOpen(u"\\??\\IoTest", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
        for (const CASE& c : cases) {
            SCOPED_TRACE(c.Name);
            IO_STATUS_BLOCK ioStatus = {};
            EXPECT_EQ(Control(handle, c.Code, c.Input, c.InputLength, c.Output, c.OutputLength, &ioStatus),
                      STATUS_ACCESS_VIOLATION);
        }
        // There are no data buffers here, so the status block is the one thing that can be
        // refused. The answer can be read from the return value alone.
        EXPECT_EQ(Control(handle, IOCTL_IOTEST_ECHO, NULL, 0, NULL, 0, (PIO_STATUS_BLOCK)pool),
                  STATUS_ACCESS_VIOLATION);
        NtClose(handle);
    });
    EXPECT_EQ(requests, 0);
    ExFreePoolWithTag(pool, TORV_POOL_TAG('I', 'T', 's', 't'));
}

// A driver that pends every control request until it is cancelled: the caller's thread
// cancelling its requests, or ending.
class PendingControlTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        // The request is marked pending before STATUS_PENDING is returned, as the two must agree.
        // The cancel routine is the one way these requests end; without it the tests below would
        // have nothing to complete them.
        IoTestState.Handler = [this](PDEVICE_OBJECT DeviceObject, PIRP Irp) {
            IoMarkIrpPending(Irp);
            IoSetCancelRoutine(Irp, CancelPending);
            pended_++;
            return STATUS_PENDING;
        };
    }

    // A cancel routine is entered with the cancel spin lock held. It gives the lock back at the
    // IRQL saved in the request before completing it.
    static VOID CancelPending(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
        IoReleaseCancelSpinLock(Irp->CancelIrql);
        IoTestFinish(Irp, STATUS_CANCELLED, 0);
    }

    std::atomic<LONG> pended_{0};
};

TEST_F(PendingControlTest, OnAnAsynchronousHandleEachServiceAnswersPendingUntilTheRequestIsCancelled) {
    using SERVICE = decltype(&NtFsControlFile);
    const struct {
        const char* Name;
        SERVICE Service;
    } cases[] = {{"file system control", NtFsControlFile}, {"device control", NtDeviceIoControlFile}};
    RunAsUser([&] {
        HANDLE handle;
        ASSERT_EQ(IoTestOpen(u"\\??\\IoTest", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
        HANDLE event;
        // Created signalled, so the timed-out poll below proves that the service cleared it.
        ASSERT_EQ(NtCreateEvent(&event, EVENT_ALL_ACCESS, NULL, NotificationEvent, TRUE), STATUS_SUCCESS);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            UserBuffer<IO_STATUS_BLOCK> ioStatus, cancelStatus;
            *ioStatus = {{STATUS_PENDING}, 7};
            EXPECT_EQ(c.Service(handle, event, NULL, NULL, ioStatus, IOCTL_IOTEST_ECHO, NULL, 0, NULL, 0),
                      STATUS_PENDING);
            // A zero timeout makes the wait a poll that returns at once.
            LARGE_INTEGER poll = {};
            EXPECT_EQ(NtWaitForSingleObject(event, FALSE, &poll), STATUS_TIMEOUT) << "the event was cleared";
            EXPECT_EQ(ioStatus->Status, STATUS_PENDING) << "nothing is written before completion";
            // The cancel call reports into a block of its own. The request's block is read right
            // after it without a wait, so the request must have completed by the time the call
            // returns.
            EXPECT_EQ(NtCancelIoFile(handle, cancelStatus), STATUS_SUCCESS);
            EXPECT_EQ(ioStatus->Status, STATUS_CANCELLED);
            EXPECT_EQ(ioStatus->Information, 0u);
            EXPECT_EQ(NtWaitForSingleObject(event, FALSE, &poll), STATUS_SUCCESS);
        }
        NtClose(event);
        NtClose(handle);
    });
    // One request from each service.
    EXPECT_EQ(pended_, 2);
}

TEST_F(PendingControlTest, APendingControlRequestIsCancelledWhenItsThreadEnds) {
    // Filled in by the program but declared out here, because the cancelled request writes to it
    // while the thread is ending and the test reads it after that.
    std::optional<UserBuffer<IO_STATUS_BLOCK>> ioStatus;  // outlives the program's thread
    std::thread program([&] {
        RunAsUser([&] {
            ioStatus.emplace();
            **ioStatus = {{STATUS_PENDING}, 0};
            HANDLE handle;
            ASSERT_EQ(IoTestOpen(u"\\??\\IoTest", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
            ASSERT_EQ(Control(handle, IOCTL_IOTEST_ECHO, NULL, 0, NULL, 0, *ioStatus), STATUS_PENDING);
            NtClose(handle);  // the request keeps its file
        });
    });
    // Nobody cancels the request explicitly; the thread just leaves with it outstanding. Once join
    // returns, the cancellation must already show in the status block.
    program.join();
    ASSERT_TRUE(ioStatus);
    EXPECT_EQ((*ioStatus)->Status, STATUS_CANCELLED);
    EXPECT_EQ(IoTestState.Closes, IoTestState.Creates) << "the file went with its last request";
}
