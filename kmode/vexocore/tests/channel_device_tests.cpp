// The channel device and its handles: which handle takes which code, the lengths each code
// names, attaching serving threads, the waiting limit, and the device's number.
#include "channel_test.h"

#include <ntstrsafe.h>

#include <string>

namespace {

struct CONTROL_CASE {
    const char* Name;
    ULONG Code;
    ULONG InputLength;
    ULONG OutputLength;
};

// The lengths fit the known codes, so a refusal with STATUS_INVALID_DEVICE_REQUEST is about the
// handle and not about a size.
const CONTROL_CASE EveryCode[] = {
    {"Attach", UMCB_IOCTL_ATTACH_THREAD, 0, 4},
    {"Exchange", UMCB_IOCTL_EXCHANGE, sizeof(UMCB_EXCHANGE_BLOCK), 0},
    {"OriginatorName", UMCB_IOCTL_GET_ORIGINATOR_PROCESS_NAME, 0, 64},
    {"OriginatorToken", UMCB_IOCTL_GET_ORIGINATOR_TOKEN, 0, 4},
    {"ResetTimeout", UMCB_IOCTL_RESET_TIMEOUT, 4, 0},
    {"OriginatorProcessId", UMCB_IOCTL_GET_ORIGINATOR_PROCESS_ID, 0, 4},
    {"MaxWaitingThreads", UMCB_IOCTL_SET_MAX_WAITING_THREADS, 4, 0},
    {"OriginatorThreadId", UMCB_IOCTL_GET_ORIGINATOR_THREAD_ID, 0, 4},
    {"ThreadToken", UMCB_IOCTL_GET_THREAD_TOKEN, 4, 4},
    {"ProcessImageName", UMCB_IOCTL_GET_PROCESS_IMAGE_NAME, 4, 64},
    {"Unknown", UMCB_CTL_CODE(0x80A, 0), 4, 4},
};

NTSTATUS Control(HANDLE Handle, const CONTROL_CASE& Case, PVOID Buffer) {
    return UmcbControl(Handle, Case.Code, Case.InputLength ? Buffer : NULL, Case.InputLength,
                       Case.OutputLength ? Buffer : NULL, Case.OutputLength);
}

// Only attaching and the waiting limit belong to the channel handle; every other code counts as a
// thread handle's. That includes Unknown, which the wrong-handle test therefore sends on the
// channel handle.
BOOLEAN IsThreadCode(ULONG Code) {
    return Code != UMCB_IOCTL_ATTACH_THREAD && Code != UMCB_IOCTL_SET_MAX_WAITING_THREADS;
}

// The program's own copy of the name: the driver's record of it is no user's memory.
NTSTATUS OpenChannelDeviceByName(PHANDLE Handle) {
    // Length counts bytes and the view counts characters, hence the division. The copy has to live
    // until NtCreateFile returns, since name only points into it.
    UserBuffer<WCHAR> text =
        UserString(std::u16string_view(UmcbData.DeviceName.Buffer, UmcbData.DeviceName.Length / sizeof(WCHAR)));
    UNICODE_STRING name = {UmcbData.DeviceName.Length, UmcbData.DeviceName.Length, text};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    IO_STATUS_BLOCK ioStatus;
    HANDLE handle = NULL;  // the program's own, whoever keeps it
    NTSTATUS status = NtCreateFile(&handle, FILE_READ_DATA | FILE_WRITE_DATA, &attributes, &ioStatus, NULL, 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, NULL, 0);
    *Handle = handle;
    return status;
}

// A handle of the channel handle's file object in another process.
HANDLE OpenChannelFileIn(PEPROCESS Owner, HANDLE ChannelHandle, PEPROCESS Other) {
    // A handle value means something only in its own process, so the file object is referenced in
    // the owner and a new handle is opened from that pointer in the other. The reference keeps the
    // object alive between the two steps.
    PFILE_OBJECT file = NULL;
    PlatRunInProcess(Owner, [&] {
        EXPECT_EQ(ObReferenceObjectByHandle(ChannelHandle, 0, IoFileObjectType, KernelMode, (PVOID*)&file, NULL),
                  STATUS_SUCCESS);
    });
    HANDLE handle = NULL;
    PlatRunInProcess(Other, [&] {
        EXPECT_EQ(ObOpenObjectByPointer(file, 0, NULL, 0, IoFileObjectType, KernelMode, &handle), STATUS_SUCCESS);
    });
    // The new handle holds its own reference; the caller closes it in the process it was opened
    // in.
    ObDereferenceObject(file);
    return handle;
}

}  // namespace

// Opening the device by its name succeeds, but the resulting file object belongs to no channel, so
// each code is refused, the attach included.
TEST_F(ChannelTest, AHandleOpenedByNameCarriesNoChannel) {
    CreateChannel();
    RunAsProgram({}, [] {
        HANDLE handle;
        ASSERT_EQ(OpenChannelDeviceByName(&handle), STATUS_SUCCESS);
        UCHAR buffer[sizeof(UMCB_EXCHANGE_BLOCK)] = {};
        for (const CONTROL_CASE& code : EveryCode)
            EXPECT_EQ(Control(handle, code, buffer), STATUS_INVALID_DEVICE_REQUEST) << code.Name;
        EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    });
}

// Runs on the attached thread with the handle its attach gave. First each code goes to the other
// kind of handle; then the right handle gets wrong lengths, unreadable blocks and a query out of
// turn.
TEST_F(ChannelTest, EachHandleTakesOnlyItsOwnCodesWithTheirLengths) {
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_);
    ASSERT_EQ(serving.AttachStatus(), STATUS_SUCCESS);
    serving.Run([&](HANDLE Thread) {
        UCHAR buffer[sizeof(UMCB_EXCHANGE_BLOCK)] = {};
        for (const CONTROL_CASE& code : EveryCode) {
            HANDLE wrong = IsThreadCode(code.Code) ? channelHandle_ : Thread;
            EXPECT_EQ(Control(wrong, code, buffer), STATUS_INVALID_DEVICE_REQUEST) << code.Name;
        }
        // A length other than the one named.
        ULONG value = 0;
        EXPECT_EQ(UmcbControl(channelHandle_, UMCB_IOCTL_ATTACH_THREAD, NULL, 0, buffer, 8), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(UmcbControl(channelHandle_, UMCB_IOCTL_SET_MAX_WAITING_THREADS, &value, 2, NULL, 0),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_EXCHANGE, buffer, sizeof(UMCB_EXCHANGE_BLOCK) - 1, NULL, 0),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_RESET_TIMEOUT, buffer, 8, NULL, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_GET_ORIGINATOR_PROCESS_ID, NULL, 0, buffer, 8),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_GET_ORIGINATOR_PROCESS_NAME, NULL, 0, buffer, 3),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_GET_THREAD_TOKEN, &value, 4, buffer, 8), STATUS_INVALID_PARAMETER);
        // An exchange block the caller cannot read: in kernel memory, or nowhere.
        PVOID pool =
            ExAllocatePoolWithTag(NonPagedPool, sizeof(UMCB_EXCHANGE_BLOCK), TORV_POOL_TAG('T', 'e', 's', 't'));
        // Code, handle and length are all right here, which leaves the address as the ground for
        // the refusal. Both bad addresses must come back as a status, not as a fault in the
        // driver.
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_EXCHANGE, pool, sizeof(UMCB_EXCHANGE_BLOCK), NULL, 0),
                  STATUS_INVALID_PARAMETER);
        ExFreePoolWithTag(pool, TORV_POOL_TAG('T', 'e', 's', 't'));
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_EXCHANGE, (PVOID)0x1000, sizeof(UMCB_EXCHANGE_BLOCK), NULL, 0),
                  STATUS_INVALID_PARAMETER);
        // The originator queries need a request in service.
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_GET_ORIGINATOR_PROCESS_ID, NULL, 0, buffer, 4), STATUS_CANCELLED);
    });
}

namespace {

// Filled by the two callbacks below through their Context pointer, so it has to outlive the
// serving thread's handle, whose close leads to NoteDetached.
struct ATTACH_NOTICES {
    ULONG Attached = 0;
    ULONG Detached = 0;
    HANDLE ThreadId = NULL;
};

VOID NoteAttached(PVOID Context, HANDLE ProcessId, HANDLE ThreadId) {
    ((ATTACH_NOTICES*)Context)->Attached++;
    ((ATTACH_NOTICES*)Context)->ThreadId = ThreadId;
}

VOID NoteDetached(PVOID Context, HANDLE ProcessId, HANDLE ThreadId) { ((ATTACH_NOTICES*)Context)->Detached++; }

}  // namespace

TEST_F(ChannelTest, AttachesEachThreadOfTheServingProcessOnce) {
    CreateChannel();
    ATTACH_NOTICES notices;
    // Set before the serving thread exists, because creating a SERVING_THREAD attaches it:
    // Attached is already 1 right after.
    ChannelSetThreadCallbacks(channel_, NoteAttached, NoteDetached, &notices);
    SERVING_THREAD serving(server_, channelHandle_);
    EXPECT_EQ(notices.Attached, 1u);
    EXPECT_EQ(notices.ThreadId, PsGetThreadId(serving.Thread));
    ASSERT_EQ(serving.AttachStatus(), STATUS_SUCCESS);
    EXPECT_NE(serving.ThreadHandle, (HANDLE)NULL);
    EXPECT_FALSE(ObIsKernelHandle(serving.ThreadHandle)) << "a handle of the serving process";
    serving.Run([&](HANDLE) {
        HANDLE again;
        EXPECT_EQ(UmcbAttach(channelHandle_, &again), STATUS_UNSUCCESSFUL);
        // Asks about the calling thread, so the answer is TRUE inside Run and FALSE below on the
        // test's own thread.
        EXPECT_TRUE(ChannelIsThreadAttached(channel_));
    });
    EXPECT_FALSE(ChannelIsThreadAttached(channel_)) << "the test's own thread is no serving thread";

    PEPROCESS other = CreateProcess();
    // Refers to the same file object as the channel handle, so the refusal comes from the calling
    // process and not from the handle.
    HANDLE foreign = OpenChannelFileIn(server_, channelHandle_, other);
    PlatRunInProcess(other, [&] {
        HANDLE thread;
        EXPECT_EQ(UmcbAttach(foreign, &thread), STATUS_ACCESS_DENIED);
        EXPECT_FALSE(ChannelIsThreadAttached(channel_));
        EXPECT_EQ(NtClose(foreign), STATUS_SUCCESS);
    });
    serving.CloseThreadHandle();
    EXPECT_EQ(notices.Detached, 1u);
}

// The thread handle that the attach opened for a closing channel is closed again.
TEST_F(ChannelTest, AttachToAClosingChannelLeavesNoHandle) {
    CreateChannel();
    // Counted with the channel handle already open; a thread handle left behind by the refused
    // attach would show as one more.
    LONG opens = UmcbData.Device->ReferenceCount;
    // The owner closes the channel while the channel handle stays open, so the attach still
    // reaches the device and finds the channel closing.
    ASSERT_EQ(ChannelClose(channel_, TRUE), STATUS_SUCCESS);
    channel_ = nullptr;
    SERVING_THREAD serving(server_, channelHandle_);
    EXPECT_EQ(serving.AttachStatus(), STATUS_ACCESS_DENIED);
    EXPECT_EQ(UmcbData.Device->ReferenceCount, opens);
}

TEST_F(ChannelTest, WaitingLimitTakesAnyValueUpToMaxLong) {
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_);
    serving.Run([&](HANDLE) {
        // 0x80000000 is one above the largest LONG and is refused; 0x7FFFFFFF and 0 are the ends
        // of the accepted range. 0 is set last because the exchange below depends on it.
        EXPECT_EQ(UmcbSetMaxWaitingThreads(channelHandle_, 0x80000000), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(UmcbSetMaxWaitingThreads(channelHandle_, 0x7FFFFFFF), STATUS_SUCCESS);
        EXPECT_EQ(UmcbSetMaxWaitingThreads(channelHandle_, 0), STATUS_SUCCESS);
    });
    // With a limit of 0 no thread may wait.
    EXPECT_EQ(serving.Exchange(), STATUS_TOO_MANY_THREADS);
}

// Another process that holds the channel handle cannot refuse the serving threads.
TEST_F(ChannelTest, OnlyTheServingProcessSetsTheWaitingLimit) {
    CreateChannel();
    PEPROCESS other = CreateProcess();
    HANDLE foreign = OpenChannelFileIn(server_, channelHandle_, other);
    PlatRunInProcess(other, [&] {
        EXPECT_EQ(UmcbSetMaxWaitingThreads(foreign, 0), STATUS_ACCESS_DENIED);
        EXPECT_EQ(NtClose(foreign), STATUS_SUCCESS);
    });
    SERVING_THREAD serving(server_, channelHandle_);
    serving.StartExchange();
    // Had the foreign 0 been taken, the exchange would have returned STATUS_TOO_MANY_THREADS
    // instead of still waiting here.
    EXPECT_EQ(serving.WaitCall(50), STATUS_TIMEOUT) << "the thread waits: the limit is unchanged";
    CHANNEL_HARNESS_REQUEST request;
    ASSERT_EQ(request.Send(channel_), STATUS_PENDING);
    EXPECT_EQ(serving.WaitCall(), STATUS_SUCCESS);
    serving.StartExchange();
    EXPECT_EQ(request.Wait(), STATUS_SUCCESS);
}

// The device takes the first number from 0 to 99 whose name is free; with all taken the
// module does not start.
TEST_F(ChannelTest, DeviceTakesTheFirstFreeNumber) {
    // The running module's device holds a number itself, so the module stops before the squatter
    // takes the first ones.
    ASSERT_EQ(ChannelHarnessStop(), STATUS_SUCCESS);
    // Static, since the driver entry is a lambda without captures and could not reach a local
    // variable.
    static ULONG taken;
    auto squatter = [](PDRIVER_OBJECT Driver, PUNICODE_STRING) -> NTSTATUS {
        // Takes the numbers 0 to taken - 1. With 5, the numbers 0 to 4 are gone and the module
        // gets 5; with 100, the numbers 0 to 99 are gone and its start fails with a name
        // collision.
        for (ULONG number = 0; number < taken; number++) {
            WCHAR buffer[UMCB_DEVICE_NAME_CHARACTERS];
            RtlStringCbPrintfW(buffer, sizeof(buffer), u"\\Device\\{066B0CB8-ADD8-4d50-ACE4-AFA10257284E}-%d",
                               (int)number);
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, buffer);
            PDEVICE_OBJECT device;
            NTSTATUS status = IoCreateDevice(Driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
            if (!NT_SUCCESS(status)) return status;
        }
        // IoDeleteDevice takes the device off the driver's list, so DeviceObject moves on until it
        // is NULL. If the devices stayed, the next round's squatter would collide with the old
        // names.
        Driver->DriverUnload = [](PDRIVER_OBJECT Driver) {
            while (Driver->DeviceObject) IoDeleteDevice(Driver->DeviceObject);
        };
        return STATUS_SUCCESS;
    };
    for (ULONG count : {5u, 100u}) {
        taken = count;
        ASSERT_EQ(MachineStartLinkedDriver(u"Squatter", squatter, NULL), STATUS_SUCCESS);
        NTSTATUS status = ChannelHarnessStart();
        if (count == 100) {
            EXPECT_EQ(status, STATUS_OBJECT_NAME_COLLISION);
        } else {
            ASSERT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(std::u16string(UmcbData.DeviceName.Buffer, UmcbData.DeviceName.Length / sizeof(WCHAR)),
                      u"\\Device\\{066B0CB8-ADD8-4d50-ACE4-AFA10257284E}-5");
            ASSERT_EQ(ChannelHarnessStop(), STATUS_SUCCESS);
        }
        ASSERT_EQ(MachineStopService(u"Squatter"), STATUS_SUCCESS);
    }
    // Leaves the module running, as the test found it, for the teardown and the tests that follow.
    ASSERT_EQ(ChannelHarnessStart(), STATUS_SUCCESS);
}
