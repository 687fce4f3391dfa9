// Storage contexts as the storage bus creates and frees them, the start of filter support
// by the first storage, the wait for a volume and the queued teardown.
#include <platform/verifier.h>

#include <busfdo.h>

#include "storage_test.h"

namespace {

// One row of the creation table. Characteristics go to the created device, and Removable is what
// the context must make of them. The rows show that FILE_REMOVABLE_MEDIA decides: 0 gives FALSE,
// and the flag gives TRUE both alone and together with FILE_DEVICE_SECURE_OPEN.
struct CONTEXT_CASE {
    const char* Name;
    ULONG Characteristics;
    BOOLEAN Removable;
};

class StorageContextTest : public StorageTest, public ::testing::WithParamInterface<CONTEXT_CASE> {};

// Masks the state down to the two filter bits, so that other bits in StateFlags cannot disturb a
// comparison. 0 means no start was made, STARTING that one is under way, and STARTED alone that
// one has finished.
LONG FilterStateFlags() {
    return FsData.StateFlags & (GLOBAL_STATE_FILTER_STARTED | GLOBAL_STATE_FILTER_STARTING);
}

}  // namespace

TEST_P(StorageContextTest, RecordsTheDeviceItsIdAndWhetherItsMediaIsRemovable) {
    const CONTEXT_CASE& each = GetParam();
    TEST_STORAGE storage = CreateStorage(42, 512, each.Characteristics);
    PSTORAGE_CONTEXT context = (PSTORAGE_CONTEXT)storage.Context;
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(NodeType(context), VEXO_NTC_STORAGE_CONTEXT);
    EXPECT_EQ(NodeSize(context), sizeof(STORAGE_CONTEXT));
    EXPECT_EQ(context->StorageDevice, storage.Device);
    EXPECT_EQ(context->StorageId, 42u);
    EXPECT_EQ(context->Removable, each.Removable);
    EXPECT_EQ(context->Channel, nullptr) << "no media before the mount";

    // The context already answers for its identity before a mount, but with a null process and
    // zero sizes, because it is the mount that fills these in.
    STORAGE_IDENTITY identity = Identity(storage);
    EXPECT_EQ(identity.ProcessId, (HANDLE)NULL);
    EXPECT_EQ(identity.MountFlags, 0u);
    EXPECT_EQ(identity.SectorSize, 0u);
    EXPECT_EQ(identity.FileSystemNameLength, 0u);
}

INSTANTIATE_TEST_SUITE_P(Devices, StorageContextTest,
                         ::testing::Values(CONTEXT_CASE{"Fixed", 0, FALSE},
                                           CONTEXT_CASE{"Removable", FILE_REMOVABLE_MEDIA, TRUE},
                                           CONTEXT_CASE{"RemovableAmongOthers",
                                                        FILE_REMOVABLE_MEDIA | FILE_DEVICE_SECURE_OPEN, TRUE}),
                         [](const ::testing::TestParamInfo<CONTEXT_CASE>& info) {
                             return std::string(info.param.Name);
                         });

// Covers two callers without a usable storage context: a NULL context, and a device the storage
// bus does not know. Both get STATUS_INVALID_DEVICE_STATE.
TEST_F(StorageTest, AnIdentityNeedsAContext) {
    STORAGE_IDENTITY identity;
    EXPECT_EQ(StorageGetIdentity(NULL, &identity), STATUS_INVALID_DEVICE_STATE);
    // A non-null start value, never dereferenced here, so that the null check below proves the
    // failing call cleared its output.
    PUMCB_CHANNEL channel = (PUMCB_CHANNEL)1;
    TEST_STORAGE storage = CreateStorage(1);
    // Storages of the bus come later: no device answers for a core context yet.
    EXPECT_EQ(StorageReferenceOwner(storage.Device, &channel), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(channel, nullptr);
}

TEST_F(StorageTest, FreeingAContextReturnsItsMemory) {
    // Whatever the start of filter support allocates under the same tag would otherwise fall
    // between the two measurements and be counted as part of the second context.
    CreateStorage(1);  // filter support has started now
    SIZE_T before = PlatPoolOutstandingBytes(VEXO_POOL_TAG);
    PDEVICE_OBJECT device = CreateStorageDevice();
    PVOID context = nullptr;
    ASSERT_EQ(CreateContext(device, 2, &context), STATUS_SUCCESS);
    // The equality is exact: a context costs one STORAGE_CONTEXT under this tag and nothing else.
    // A further allocation at creation would need this sum changed.
    EXPECT_EQ(PlatPoolOutstandingBytes(VEXO_POOL_TAG), before + sizeof(STORAGE_CONTEXT));
    FreeContext(device, context);
    EXPECT_EQ(PlatPoolOutstandingBytes(VEXO_POOL_TAG), before);
}

TEST_F(StorageTest, TheFirstStorageStartsFilterSupportWhichKeepsTheDriverLoaded) {
    EXPECT_EQ(FilterStateFlags(), 0);
    TEST_STORAGE storage = CreateStorage(1);
    EXPECT_EQ(FilterStateFlags(), GLOBAL_STATE_FILTER_STARTED);
    // STATUS_PENDING is a value the unload is not expected to give, so a lambda that never ran
    // cannot pass the check below.
    NTSTATUS status = STATUS_PENDING;
    // The context goes first, so the refusal below cannot come from a storage that still exists;
    // what remains is the started filter support.
    FreeContext(storage.Device, storage.Context);
    RunAsSystemThread([&] {
        // An executive resource must be taken with normal kernel APCs disabled, hence the critical
        // region around it. The release runs in reverse order, the resource before the region.
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
        status = PrepareDriverUnload();
        ExReleaseResourceLite(&FsData.Resource);
        KeLeaveCriticalRegion();
    });
    EXPECT_EQ(status, STATUS_NOT_SUPPORTED) << "filter devices cannot be taken off again";
    // A refused unload must not leave the prepared bit behind, since the driver goes on running.
    EXPECT_EQ(FsData.UnloadFlags & GLOBAL_UNLOAD_PREPARED, 0u);
}

TEST_F(StorageTest, FirstStoragesCreatedTogetherAllSucceedAndStartFilterSupportOnce) {
    constexpr ULONG Count = 8;
    PDEVICE_OBJECT devices[Count];
    // Starting from null lets the clean-up loop skip a storage whose creation failed.
    PVOID contexts[Count] = {};
    NTSTATUS statuses[Count];
    for (ULONG i = 0; i < Count; i++) devices[i] = CreateStorageDevice();
    // Holds the threads back until the last of them has been set up, so that the eight creations
    // are likely to overlap in the first start of filter support.
    std::atomic<BOOLEAN> go{FALSE};
    {
        std::vector<std::unique_ptr<SYSTEM_CALL>> calls;
        for (ULONG i = 0; i < Count; i++) {
            // The index is captured by value because the loop changes it while the threads run.
            // The arrays are captured by reference and are declared outside the block, so they
            // outlive the calls.
            calls.push_back(std::make_unique<SYSTEM_CALL>([&, i] {
                while (!go) std::this_thread::yield();
                statuses[i] = Slots().CreateContext(devices[i], i + 1, 0, 0, 0, &contexts[i]);
            }));
        }
        go = TRUE;
        // The results are read after the waits, when no thread writes to the arrays any more.
        for (auto& call : calls) EXPECT_TRUE(call->Wait());
    }
    for (ULONG i = 0; i < Count; i++) {
        EXPECT_EQ(statuses[i], STATUS_SUCCESS) << i;
        if (contexts[i]) FreeContext(devices[i], contexts[i]);
    }
    // STARTED alone also means that no racing storage left the STARTING bit set, which would keep
    // later storages waiting.
    EXPECT_EQ(FilterStateFlags(), GLOBAL_STATE_FILTER_STARTED);
}

// While another storage is starting filter support, a new storage looks again every 300 ms
// and is created once the start has succeeded.
TEST_F(StorageTest, AStorageWaitsForTheStartAnotherStorageIsMaking) {
    // The test plays the storage that is making the start. No real start is running, so the wait
    // lasts until the flags are changed below.
    InterlockedOr(&FsData.StateFlags, GLOBAL_STATE_FILTER_STARTING);
    PDEVICE_OBJECT device = CreateStorageDevice();
    PVOID context = nullptr;
    NTSTATUS status = STATUS_PENDING;
    // The creation blocks while the flag is set, so it needs a thread of its own.
    SYSTEM_CALL call([&] { status = Slots().CreateContext(device, 3, 0, 0, 0, &context); });
    // A wait of 100 here is 10 s of the machine, time for about 33 looks at 300 ms each, so the
    // creation is really waiting and not just slow.
    EXPECT_FALSE(call.Wait(100)) << "10 s of the machine pass without a start";
    EXPECT_EQ(context, nullptr);

    // STARTED is set before STARTING is cleared, so at least one bit is set at every moment. In
    // the other order a look in between would find neither, as if no start had been made.
    InterlockedOr(&FsData.StateFlags, GLOBAL_STATE_FILTER_STARTED);
    InterlockedAnd(&FsData.StateFlags, ~GLOBAL_STATE_FILTER_STARTING);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(context, nullptr);
    FreeContext(device, context);
}

TEST_F(StorageTest, AContextWithoutMemoryFailsTheStorageAndIsLogged) {
    // The first storage gets the start of filter support out of the way, so that the injected
    // failure meets the allocation for the second context.
    CreateStorage(1);
    PDEVICE_OBJECT device = CreateStorageDevice();
    // Non-null, so that the null check below shows the failing creation overwrote it.
    PVOID context = (PVOID)1;
    PlatFaultInject("ExAllocatePoolWithTag", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(CreateContext(device, 2, &context), STATUS_INSUFFICIENT_RESOURCES);
    // The fault is lifted before the events are read, so that it cannot hit allocations outside
    // the creation under test.
    PlatFaultClear("ExAllocatePoolWithTag");
    EXPECT_EQ(context, nullptr);
    std::vector<DRIVER_EVENT> events = Events("storemul.cpp");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Status, STATUS_INSUFFICIENT_RESOURCES);
    // The event's line number is pinned here, so edits that move the logging code in storemul.cpp
    // need this number changed too.
    EXPECT_EQ(events[0].Data.Line, 806u);
    EXPECT_FALSE(events[0].Data.HasText);
}

// Until the storage device exists no volume is mounted on it: the wait gives the file
// system ten chances, half a second apart.
TEST_F(StorageTest, WaitingForTheVolumeGivesUpAfterTenTriesHalfASecondApart) {
    TEST_STORAGE storage = CreateStorage(1);
    LONGLONG start = MachineMilliseconds();
    // The wait's outcome is judged by its duration alone: no volume ever appears, so it has to run
    // through its tries.
    Slots().WaitReady(storage.Device, storage.Context);
    LONGLONG elapsed = MachineMilliseconds() - start;
    // Ten tries of 500 ms make 5000 ms, the lower bound. The upper bound is loose, leaving room
    // for scheduling delays while still catching a wait that does not end.
    EXPECT_GE(elapsed, 5000);
    EXPECT_LT(elapsed, 30000);
}

// A storage that a program created through the bus goes with a queued teardown, and the core
// gets its context back.
TEST_F(StorageTest, AQueuedTeardownTakesTheStorageOffTheBus) {
    UNICODE_STRING link;
    UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"\\??\\");
    ASSERT_EQ(FormatGuidString(&FsStorLibBusGuid, &prefix, NULL, STORLIB_POOL_TAG, &link), STATUS_SUCCESS);
    // Length counts bytes, so it is divided by the size of a character.
    std::u16string path(link.Buffer, link.Length / sizeof(WCHAR));
    ExFreePoolWithTag(link.Buffer, STORLIB_POOL_TAG);
    SIZE_T before = PlatPoolOutstandingBytes(VEXO_POOL_TAG);
    // An ASSERT inside the lambda leaves the lambda and not the test. The id then keeps this
    // value, and the storage count checked afterwards ends the test.
    StorageId id = 0xFFFFFFFF;
    RunAsProgram({}, [&] {
        UserBuffer<WCHAR> name = UserString(path);  // the program's own memory
        UNICODE_STRING busName;
        RtlInitUnicodeString(&busName, name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &busName, OBJ_CASE_INSENSITIVE, NULL, NULL);
        IO_STATUS_BLOCK iosb;
        HANDLE bus;
        // SYNCHRONIZE and the synchronous option belong together: the control request below has
        // then finished when it returns, and its output can be read at once without an event.
        ASSERT_EQ(NtCreateFile(&bus, FILE_READ_DATA | SYNCHRONIZE, &attributes, &iosb, NULL, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0),
                  STATUS_SUCCESS);
        StorLibCreateStorageRequest request = {};
        request.DeviceType = FILE_DEVICE_DISK;
        request.SectorSize = 512;
        StorageId created = 0xFFFFFFFF;
        EXPECT_EQ(NtDeviceIoControlFile(bus, NULL, NULL, NULL, &iosb, IOCTL_STORLIB_CREATE_STORAGE, &request,
                                        sizeof(request), &created, sizeof(created)),
                  STATUS_SUCCESS);
        id = created;
        NtClose(bus);
    });
    // The program has closed its bus handle by now, so this also shows that the storage outlives
    // the handle it was created through.
    ASSERT_EQ(StorLibCountStorages(), 1u);
    EXPECT_GT(PlatPoolOutstandingBytes(VEXO_POOL_TAG), before) << "the storage's context";

    PDEVICE_OBJECT device = BusFindStorageById(StorLibData.BusDevice, id);
    ASSERT_NE(device, nullptr);
    // The reference from the lookup is held across the call, so the device pointer stays valid
    // while the teardown is queued, and is dropped right after.
    StorageQueueTeardown(device);
    ObDereferenceObject(device);
    // The teardown runs later on another thread, so the result is polled. The count and the memory
    // are polled separately because the context may be freed after the storage has left the bus.
    EXPECT_TRUE(Eventually([&] { return StorLibCountStorages() == 0; }));
    EXPECT_TRUE(Eventually([&] { return PlatPoolOutstandingBytes(VEXO_POOL_TAG) == before; }));
    // A reference left on the device would keep its memory past its deletion, which the
    // shutdown's verifier reports.
}
