// The library's shared services: CRC-32, logon ids, requests to other devices, its
// registry key and the identity strings of storages.
#include <vexoprocs.h>

#include "storlib_test.h"

#include <string>

namespace {

// The usual check input for CRC-32: these nine ASCII digits give 0xCBF43926. The array also holds
// a terminating zero, so the calls pass the length 9 explicitly rather than sizeof, which would be
// 10.
const char Digits[] = "123456789";

// Length counts bytes and leaves out any terminator, so it is divided by the size of a WCHAR. A
// string of 22 bytes gives 11 characters, and nothing past Length is read.
std::u16string Text(PCUNICODE_STRING String) { return std::u16string(String->Buffer, String->Length / sizeof(WCHAR)); }

}  // namespace

// The checksum is computed in one call and then in two calls, where the first result is the seed
// of the second. Both ways must agree for every place the input can be cut.
TEST_F(MachineTest, Crc32IsTheStandardCrcAndContinuesFromAPreviousResult) {
    RunAsSystemThread([&] {
        ULONG crc = 0;
        ASSERT_TRUE(Crc32(0, Digits, 9, &crc));
        EXPECT_EQ(crc, 0xCBF43926u);
        // The bounds include 0 and 9, so each half is empty once. With split 0 the first call must
        // turn seed 0 into 0 for the second call to start fresh; with split 9 the second call gets
        // no bytes and must hand its seed back unchanged.
        for (ULONG split = 0; split <= 9; split++) {
            ULONG first = 0, whole = 0;
            ASSERT_TRUE(Crc32(0, Digits, split, &first));
            ASSERT_TRUE(Crc32(first, Digits + split, 9 - split, &whole));
            EXPECT_EQ(whole, 0xCBF43926u) << "split after " << split << " bytes";
        }
        // Its table is made and freed on every call.
        EXPECT_EQ(PlatPoolOutstandingBytes(STORLIB_POOL_TAG), 0u);
        // The next pool allocation fails, which is the one for the table. The call must then
        // report FALSE.
        PlatFaultInject("ExAllocatePoolWithTag", 1, STATUS_INSUFFICIENT_RESOURCES);
        // A marker value in the output shows that a failing call leaves the caller's variable
        // alone; with 0 there, a stray write of 0 would pass unseen.
        crc = 0x12345678;
        EXPECT_FALSE(Crc32(0, Digits, 9, &crc));
        EXPECT_EQ(crc, 0x12345678u);
    });
}

namespace {

struct LOGON_CASE {
    const char* Name;
    // FALSE leaves the thread of the IRP NULL, so that no requesting process can be found from it.
    BOOLEAN WithProcess;
    const char* FailingRoutine;  // made to fail once, or none
    NTSTATUS FailStatus;
    // The status GetRequestorLogonId must return. It is not always FailStatus: a missing primary
    // token is still answered with success and the logon 0:0.
    NTSTATUS Expected;
    BOOLEAN ProgramLogon;  // the program's logon id comes back, else 0:0
};

class RequestorLogonTest : public StorLibTest, public ::testing::WithParamInterface<LOGON_CASE> {};

// Both halves are nonzero, so this id differs in each half from the 0:0 answer, and it also
// differs from the 1:1 the test puts into the output first.
const LUID ProgramLogon = {0x00C0FFEE, 0x7};

}  // namespace

// Each case runs inside a program whose logon id is known, builds an IRP by hand and compares
// three things: the status, the id and the token's reference count before and after the call.
TEST_P(RequestorLogonTest, AnswersTheLogonOfTheRequestingProcess) {
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
    const LOGON_CASE& c = GetParam();
    PLAT_PROCESS_OPTIONS options;
    options.LogonId = ProgramLogon;
    RunAsProgram(options, [&] {
        PIRP irp = IoAllocateIrp(1, FALSE);
        ASSERT_NE(irp, nullptr);
        // IoAllocateIrp ties the IRP to no thread. The requestor of an IRP is found through this
        // field, so the test fills it in itself.
        irp->Tail.Overlay.Thread = c.WithProcess ? PsGetCurrentThread() : NULL;
        PACCESS_TOKEN token = PsGetProcessPrimaryTokenNoReference(PsGetCurrentProcess());
        // The count is taken before the call and compared after it. A path that returns early
        // without dropping its reference, such as the failing query, would leave the count one
        // higher.
        LONG_PTR references = ObGetObjectPointerCount(token);
        if (c.FailingRoutine != nullptr) PlatFaultInject(c.FailingRoutine, 1, c.FailStatus);
        // The value 1:1 is neither of the two possible answers, so an output the routine never
        // wrote fails the comparison, in the failing cases too.
        LUID logon = {1, 1};
        EXPECT_EQ(GetRequestorLogonId(irp, &logon), c.Expected);
        // Cleared before the second half of the test, so that a fault still armed cannot hit
        // GetCurrentLogonId below.
        PlatFaultClearAll();
        LUID expected = c.ProgramLogon ? ProgramLogon : LUID{0, 0};
        EXPECT_EQ(logon.LowPart, expected.LowPart);
        EXPECT_EQ(logon.HighPart, expected.HighPart);
        EXPECT_EQ(ObGetObjectPointerCount(token), references) << "the token reference is dropped";
        IoFreeIrp(irp);

        // The current logon does not depend on the IRP, so it must be the program's in every case,
        // even where the requestor's logon came back as 0:0.
        LUID current = {};
        EXPECT_EQ(GetCurrentLogonId(&current), STATUS_SUCCESS);
        EXPECT_EQ(current.LowPart, ProgramLogon.LowPart);
        EXPECT_EQ(current.HighPart, ProgramLogon.HighPart);
    });
}

// Only a failing query of the token reaches the caller as an error. No process and no primary
// token both count as success with 0:0, which a caller cannot tell from each other by the status.
INSTANTIATE_TEST_SUITE_P(
    Requestors, RequestorLogonTest,
    ::testing::Values(LOGON_CASE{"Program", TRUE, nullptr, 0, STATUS_SUCCESS, TRUE},
                      LOGON_CASE{"NoProcess", FALSE, nullptr, 0, STATUS_SUCCESS, FALSE},
                      LOGON_CASE{"NoPrimaryToken", TRUE, "PsReferencePrimaryToken", STATUS_NO_TOKEN, STATUS_SUCCESS,
                                 FALSE},
                      LOGON_CASE{"FailingQuery", TRUE, "SeQueryAuthenticationIdToken", STATUS_ACCESS_DENIED,
                                 STATUS_ACCESS_DENIED, FALSE}),
    [](const ::testing::TestParamInfo<LOGON_CASE>& info) { return std::string(info.param.Name); });

namespace {

// Windows 2000 drops the token reference another way; the reference is dropped all the same.
class Windows2000LogonTest : public StorLibTest {
protected:
    // Reports version 5.0 build 2195, which is Windows 2000, and leaves the rest of the machine at
    // its defaults. The version is what makes the library take its other way of dropping the
    // token.
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.MajorVersion = 5;
        config.MinorVersion = 0;
        config.BuildNumber = 2195;
        return config;
    }
};

}  // namespace

// The success case of the test above, repeated on the older system: the right logon must come back
// and the token's count must be the same before and after.
TEST_F(Windows2000LogonTest, DropsTheTokenReference) {
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
    PLAT_PROCESS_OPTIONS options;
    options.LogonId = ProgramLogon;
    RunAsProgram(options, [&] {
        PIRP irp = IoAllocateIrp(1, FALSE);
        irp->Tail.Overlay.Thread = PsGetCurrentThread();
        PACCESS_TOKEN token = PsGetProcessPrimaryTokenNoReference(PsGetCurrentProcess());
        LONG_PTR references = ObGetObjectPointerCount(token);
        LUID logon = {};
        EXPECT_EQ(GetRequestorLogonId(irp, &logon), STATUS_SUCCESS);
        EXPECT_EQ(logon.LowPart, ProgramLogon.LowPart);
        EXPECT_EQ(ObGetObjectPointerCount(token), references);
        IoFreeIrp(irp);
    });
}

namespace {

// A device below the test: it answers the capabilities query, or pends an IRP and
// completes it from a system worker.
struct LOWER_DEVICE {
    // The work item lives in the global and not on the stack of the dispatch routine, because the
    // system's queue refers to it after that routine has returned.
    WORK_QUEUE_ITEM WorkItem;
    PIRP Pending;
    // The capabilities record as it arrived, copied before the device writes its own answer into
    // it.
    DEVICE_CAPABILITIES Seen;
    // When FALSE, the capabilities query is completed like any request the device does not know.
    BOOLEAN AnswerCapabilities;
};
// One instance shared by the dispatch routines, the worker and the tests, since a dispatch routine
// has no other way to reach the test's state. SetUp clears it, so nothing carries over from one
// test to the next.
LOWER_DEVICE Lower;

// Runs on a system worker thread. The information value 42 is the length of the read that the
// forwarding test sends, so that test can recognise this completion.
VOID CompletePending(PVOID Parameter) {
    LARGE_INTEGER delay;
    // A negative time is relative and counts units of 100 ns: 50 * 10000 units are 50 ms. The
    // delay makes sure the forwarding code has met STATUS_PENDING and must really wait.
    delay.QuadPart = -50 * 10000LL;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    StorLibCompleteIrp(Lower.Pending, STATUS_SUCCESS, 42);
}

// Handles the PnP requests that reach the lower device. Only a capabilities query with
// AnswerCapabilities set gets an answer; everything else is completed untouched.
NTSTATUS LowerPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MinorFunction != IRP_MN_QUERY_CAPABILITIES || !Lower.AnswerCapabilities) {
        // A request it does not know keeps the status it came with.
        NTSTATUS status = Irp->IoStatus.Status;
        // The status was read before this call, because the IRP may be freed as soon as it is
        // completed and must not be touched afterwards.
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
    PDEVICE_CAPABILITIES capabilities = stack->Parameters.DeviceCapabilities.Capabilities;
    // Copied before the two fields below are changed, otherwise the test would see the answer
    // instead of what the library prepared.
    Lower.Seen = *capabilities;
    capabilities->Removable = 1;
    capabilities->UINumber = 7;
    return StorLibCompleteIrp(Irp, STATUS_SUCCESS, 0);
}

// Takes the read, leaves it unfinished and hands it to the worker that runs CompletePending.
NTSTATUS LowerPending(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // The IRP is marked before it is queued: the worker may complete it before this routine
    // returns. A dispatch routine that marks its IRP pending must also return STATUS_PENDING.
    IoMarkIrpPending(Irp);
    // Stored before the work item is queued, because the worker reads it as soon as it runs.
    Lower.Pending = Irp;
    ExInitializeWorkItem(&Lower.WorkItem, CompletePending, NULL);
    ExQueueWorkItem(&Lower.WorkItem, DelayedWorkQueue);
    return STATUS_PENDING;
}

class LowerDeviceTest : public StorLibTest {
protected:
    // The library is started first and the state cleared before the device exists, so no request
    // can reach the lower device with leftovers of an earlier test.
    void SetUp() override {
        StorLibTest::SetUp();
        ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
        Lower = {};
        // The test's driver serves as the lower driver as well. Its table entries are set after
        // the library's start, so they hold whatever the start did to the driver.
        driver_->MajorFunction[IRP_MJ_PNP] = LowerPnp;
        driver_->MajorFunction[IRP_MJ_READ] = LowerPending;
        ASSERT_EQ(IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower_), STATUS_SUCCESS);
        // IoCreateDevice sets this flag, and a device made outside a driver's entry routine has to
        // have it cleared by its creator.
        lower_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    // The device is deleted before the base class takes the driver down. The pointer is still NULL
    // if SetUp stopped before creating it.
    void TearDown() override {
        if (lower_ != nullptr) IoDeleteDevice(lower_);
        StorLibTest::TearDown();
    }
    PDEVICE_OBJECT lower_ = nullptr;
};

}  // namespace

// Seen shows what the library sends down, and the caller's record shows what comes back up; the
// two are checked separately.
TEST_F(LowerDeviceTest, CapabilitiesAreAskedWithTheRecordWindowsPrepares) {
    RunAsSystemThread([&] {
        Lower.AnswerCapabilities = TRUE;
        DEVICE_CAPABILITIES capabilities;
        // Filled with a pattern so that the zeroes and the all-ones values found in Seen must have
        // been written by the library and cannot be what the caller happened to pass.
        RtlFillMemory(&capabilities, sizeof(capabilities), 0x5A);
        EXPECT_EQ(QueryDeviceCapabilities(lower_, &capabilities), STATUS_SUCCESS);
        EXPECT_EQ(Lower.Seen.Size, sizeof(DEVICE_CAPABILITIES));
        EXPECT_EQ(Lower.Seen.Version, 1);
        // All ones in Address and UINumber mean that the value is unknown, so a driver that leaves
        // them alone does not claim address 0 or slot 0.
        EXPECT_EQ(Lower.Seen.Address, MAXULONG);
        EXPECT_EQ(Lower.Seen.UINumber, MAXULONG);
        EXPECT_EQ(Lower.Seen.Removable, 0u) << "the rest of the record starts zeroed";
        EXPECT_EQ(capabilities.Removable, 1u);
        EXPECT_EQ(capabilities.UINumber, 7u);

        // A stack that does not answer leaves the request's first status.
        Lower.AnswerCapabilities = FALSE;
        // A PnP request starts with STATUS_NOT_SUPPORTED. LowerPnp completes it without changing
        // that, so the caller learns that nobody answered.
        EXPECT_EQ(QueryDeviceCapabilities(lower_, &capabilities), STATUS_NOT_SUPPORTED);
    });
}

// The test plays the upper layer. The read goes down to LowerPending, is completed later by the
// worker, and must come back to the test still usable.
TEST_F(LowerDeviceTest, ForwardingWaitsForAPendingLowerDeviceAndKeepsTheIrp) {
    RunAsSystemThread([&] {
        // A read that reached an upper layer, with a location left for the device below.
        PIRP irp = IoAllocateIrp(2, FALSE);
        ASSERT_NE(irp, nullptr);
        // A new IRP has no current location yet. This step makes the first of the two the test's
        // own, and the second remains for the lower device.
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_READ;
        stack->Parameters.Read.Length = 42;
        // Success, not STATUS_PENDING, must come back: the call may return only after the worker
        // has completed the IRP about 50 ms later.
        EXPECT_EQ(ForwardIrpSynchronously(lower_, irp), STATUS_SUCCESS);
        EXPECT_EQ(irp->IoStatus.Information, 42u);
        // The same location must be current again. Had the completion run on past this layer, the
        // IRP would be finished and could not be read or freed here.
        EXPECT_EQ(IoGetCurrentIrpStackLocation(irp), stack) << "the IRP is back at the forwarding layer";
        // The location below must have received a copy of this layer's parameters, so the length
        // 42 is found there too.
        EXPECT_EQ(IoGetNextIrpStackLocation(irp)->Parameters.Read.Length, 42u);
        IoFreeIrp(irp);
    });
}

// The library creates or opens the key, and the test then looks for it by its full path without
// the library's help.
TEST_F(StorLibTest, TheRegistryKeyIsCreatedOnceUnderTheServiceKey) {
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
    RunAsSystemThread([&] {
        // The first round meets no key and the second meets the one just made; both must succeed
        // and give a handle.
        for (int i = 0; i < 2; i++) {
            HANDLE key = NULL;
            ASSERT_EQ(OpenStorLibRegistryKey(&key, KEY_ALL_ACCESS), STATUS_SUCCESS);
            ZwClose(key);
        }
        std::u16string path = std::u16string(StorLibTestServiceKey) + u"\\storlib";
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        HANDLE key;
        // ZwOpenKey never creates a key, so success here proves that the key was left behind by
        // the calls above, under the expected path.
        ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
        ZwClose(key);
    });
}

TEST_F(MachineTest, InstanceIdsCarryTheBusGuidAndTheStorageId) {
    // The values have leading zeroes and distinct bytes on purpose: 0x0001 must print as 0001, and
    // the bytes A2 20 form the fourth group while the remaining six form the fifth.
    FsStorLibBusGuid = {0x1234ABCD, 0x0001, 0x00F0, {0xA2, 0x20, 0x04, 0xD0, 0xDD, 0xA7, 0x05, 0x50}};
    RunAsSystemThread([&] {
        UNICODE_STRING id;
        // The TRUE argument becomes the middle number 1 and the 5 the last one, giving #1#5 after
        // the GUID. Each successful call allocates the buffer, which the test frees with the
        // library's tag.
        ASSERT_EQ(FormatInstanceId(5, TRUE, &id), STATUS_SUCCESS);
        EXPECT_EQ(Text(&id), u"{1234ABCD-0001-00F0-A220-04D0DDA70550}#1#5");
        // The character just past the counted length is zero, so the text can also be used as a C
        // string; MaximumLength has to leave room for it.
        EXPECT_EQ(id.Buffer[id.Length / sizeof(WCHAR)], u'\0');
        EXPECT_GT(id.MaximumLength, id.Length);
        ExFreePoolWithTag(id.Buffer, STORLIB_POOL_TAG);

        // FALSE gives 0 in the middle, and the number 0 must print as a single digit rather than
        // as nothing.
        ASSERT_EQ(FormatInstanceId(0, FALSE, &id), STATUS_SUCCESS);
        EXPECT_EQ(Text(&id), u"{1234ABCD-0001-00F0-A220-04D0DDA70550}#0#0");
        ExFreePoolWithTag(id.Buffer, STORLIB_POOL_TAG);

        // The storage form has only one number after the GUID, without the middle part of the form
        // above.
        ASSERT_EQ(FormatStorageInstanceId(254, &id), STATUS_SUCCESS);
        EXPECT_EQ(Text(&id), u"{1234ABCD-0001-00F0-A220-04D0DDA70550}#254");
        ExFreePoolWithTag(id.Buffer, STORLIB_POOL_TAG);

        // The first and then the second allocation of the formatting fails. With the second one
        // failing, the first has already been made and must be given back, which the pool check
        // below would show.
        for (ULONG nth = 1; nth <= 2; nth++) {
            PlatFaultInject("ExAllocatePoolWithTag", nth, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(FormatStorageInstanceId(1, &id), STATUS_INSUFFICIENT_RESOURCES);
            // The buffer of a failed call is NULL, so a caller that frees only a non-NULL buffer
            // cannot free the one of an earlier call again.
            EXPECT_EQ(id.Buffer, nullptr);
            PlatFaultClearAll();
        }
        EXPECT_EQ(PlatPoolOutstandingBytes(STORLIB_POOL_TAG), 0u);
    });
}

TEST_F(MachineTest, GuidHelpers) {
    GUID zero = {}, copy;
    EXPECT_TRUE(IsZeroGuid(&zero));
    // Only the very last byte is set, so a comparison that looks at the first fields alone would
    // wrongly take this GUID for zero.
    GUID one = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    EXPECT_FALSE(IsZeroGuid(&one));
    CopyGuid(&one, &copy);
    EXPECT_TRUE(copy == one);
}
