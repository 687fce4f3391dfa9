// The bus device as user mode reaches it: opened by its link from a program, its control
// codes with their exact length rules, the checks of a storage's creation, the open for the
// caller, and the device's creation and deletion with the library.
#include <eventlog.h>
#include <platform/fault.h>
#include <vexoprocs.h>

#include "bus_test.h"

#include <host_stack.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

// The UniqueStorageIds values, name by name, as any reader of the registry sees them.
std::map<std::u16string, std::vector<UCHAR>> UniqueIdRecords() {
    HANDLE key = OpenPath(std::u16string(StorLibTestServiceKey) + u"\\StorLib\\UniqueStorageIds");
    std::map<std::u16string, std::vector<UCHAR>> records = ValuesOf(key);
    ZwClose(key);
    return records;
}

// An administrator's storage's identity: number 254, last used long ago.
void PutAdministratorsRecord() {
    HANDLE key = OpenPath(std::u16string(StorLibTestServiceKey) + u"\\StorLib\\UniqueStorageIds");
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"{0AD0AD00-0000-4000-8000-000000000001}");
    const char16_t data[] = u"0000000000001000\0fe\0";
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_MULTI_SZ, (PVOID)data, sizeof(data)), STATUS_SUCCESS);
    ZwClose(key);
}

}  // namespace

// Nothing lies below an unattached bus device to take Plug and Play, power or system control
// requests; the requests in flight are back to none after each.
TEST_F(BusDeviceTest, AnUnattachedBusAnswersThePlugAndPlayRequestsItself) {
    struct CASE {
        UCHAR Major;
        UCHAR Minor;
        NTSTATUS Expected;
    } cases[] = {
        {IRP_MJ_PNP, IRP_MN_START_DEVICE, STATUS_NOT_SUPPORTED},
        {IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, STATUS_NOT_SUPPORTED},
        {IRP_MJ_POWER, 2, STATUS_NOT_SUPPORTED},  // set power,
        {IRP_MJ_SYSTEM_CONTROL, 0, STATUS_NOT_SUPPORTED},
        {IRP_MJ_READ, 0, STATUS_INVALID_DEVICE_REQUEST},
        {IRP_MJ_FLUSH_BUFFERS, 0, STATUS_INVALID_DEVICE_REQUEST},
    };
    RunAsSystemThread([&] {
        for (const CASE& c : cases) {
            EXPECT_EQ(SendSystemRequest(StorLibData.BusDevice, c.Major, c.Minor), c.Expected) << (int)c.Major;
            EXPECT_EQ(Bus()->IoCount.Count, 1);
        }
    });
    EXPECT_EQ(Bus()->PnpState, (ULONG)BUS_STATE_STARTED);
}

namespace {

alignas(8) UCHAR HostStaticAnswer[sizeof(StorLibCreateStorageRequest)];  // a writable static of the host

}  // namespace

// A standard user's buffers in host memory that no process was given (the host's heap, a
// writable static, a host thread's stack) are refused by the bus's codes and left as they were.
TEST_F(BusDeviceTest, BuffersInHostMemoryAreRefusedAndLeftUnwritten) {
    auto heap = std::make_unique<StorLibCreateStorageRequest>(DiskRequest());
    HostThreadStack hostThread(0x77);
    memset(HostStaticAnswer, 0x77, sizeof(HostStaticAnswer));
    const struct {
        const char* Name;
        PVOID Place;
    } places[] = {{"the host's heap", heap.get()}, {"a writable static", HostStaticAnswer},
                  {"a host thread's stack", hostThread.Buffer()}};
    WithBusHandle([&](HANDLE bus) {
        for (const auto& place : places) {
            SCOPED_TRACE(place.Name);
            std::string before((const char*)place.Place, sizeof(StorLibCreateStorageRequest));
            StorageId id = 0xFFFFFFFF;
            EXPECT_EQ(Control(bus, IOCTL_STORLIB_CREATE_STORAGE, place.Place, sizeof(StorLibCreateStorageRequest), &id,
                              sizeof(id))
                          .Status,
                      STATUS_ACCESS_VIOLATION)
                << "the request read from there";
            EXPECT_EQ(Control(bus, IOCTL_STORLIB_GET_STORAGES_COUNT, NULL, 0, place.Place, sizeof(ULONG)).Status,
                      STATUS_ACCESS_VIOLATION)
                << "the count written there";
            EXPECT_EQ(std::string((const char*)place.Place, sizeof(StorLibCreateStorageRequest)), before);
        }
    });
    ExpectNothingBehind();
}

TEST_F(BusDeviceTest, ABusWithoutStoragesCountsNoneAndNamesNone) {
    WithBusHandle([&](HANDLE bus) {
        ULONG count = 0xFFFFFFFF;
        IOCTL_RESULT result = Control(bus, IOCTL_STORLIB_GET_STORAGES_COUNT, NULL, 0, &count, sizeof(count));
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Information, sizeof(ULONG));
        EXPECT_EQ(count, 0u);

        ULONG index = 0;
        StorageId id = 0;
        EXPECT_EQ(Control(bus, IOCTL_STORLIB_GET_STORAGE_ID_BY_INDEX, &index, sizeof(index), &id, sizeof(id)).Status,
                  STATUS_ARRAY_BOUNDS_EXCEEDED);
        EXPECT_EQ(Control(bus, IOCTL_STORLIB_DESTROY_STORAGE, &id, sizeof(id), NULL, 0).Status, STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(Control(bus, IOCTL_STORLIB_COMPLETE_MOUNT, NULL, 0, NULL, 0).Status, STATUS_INVALID_PARAMETER)
            << "the handle carries no pending mount";
        EXPECT_EQ(Control(bus, CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS), NULL, 0,
                          NULL, 0)
                      .Status,
                  STATUS_INVALID_DEVICE_REQUEST);
    });
    EXPECT_EQ(StorLibCountStorages(), 0u);
}

TEST_F(BusDeviceTest, EveryLengthRuleIsExact) {
    struct CASE {
        ULONG Code;
        ULONG Input;
        ULONG Output;
    } cases[] = {
        {IOCTL_STORLIB_GET_STORAGES_COUNT, 0, 3},      {IOCTL_STORLIB_GET_STORAGES_COUNT, 0, 8},
        {IOCTL_STORLIB_GET_STORAGES_COUNT, 4, 4},      {IOCTL_STORLIB_GET_STORAGE_ID_BY_INDEX, 3, 4},
        {IOCTL_STORLIB_GET_STORAGE_ID_BY_INDEX, 4, 5}, {IOCTL_STORLIB_DESTROY_STORAGE, 5, 0},
        {IOCTL_STORLIB_DESTROY_STORAGE, 4, 4},         {IOCTL_STORLIB_COMPLETE_MOUNT, 4, 0},
        {IOCTL_STORLIB_CREATE_STORAGE, 31, 4},         {IOCTL_STORLIB_CREATE_STORAGE, 32, 3},
        {IOCTL_STORLIB_CREATE_STORAGE, 33, 4},         {IOCTL_STORLIB_OPEN_DEVICE, 5, 4},
    };
    WithBusHandle([&](HANDLE bus) {
        for (const CASE& c : cases) {
            UCHAR input[64] = {}, output[16] = {};
            StorLibCreateStorageRequest request = DiskRequest();
            memcpy(input, &request, sizeof(request));
            IOCTL_RESULT result = Control(bus, c.Code, input, c.Input, output, c.Output);
            EXPECT_EQ(result.Status, STATUS_INVALID_PARAMETER) << std::hex << c.Code << " " << c.Input << " " << c.Output;
            EXPECT_EQ(result.Information, 0u);
        }
    });
}

// A request that passes every check of the bus makes a storage, which its creator destroys.
TEST_F(BusDeviceTest, CreateRequestsAreCheckedInOrder) {
    struct CASE {
        ULONG DeviceType;
        USHORT Characteristics;
        ULONG SectorSize;
        USHORT CreationData;
        USHORT Trailing;
        NTSTATUS Expected;
    } cases[] = {
        {FILE_DEVICE_DISK, 0, 512, 0, 0, STATUS_SUCCESS},
        {FILE_DEVICE_DISK, 0, 1024, 0, 0, STATUS_SUCCESS},
        {FILE_DEVICE_DISK, 0, 4096, 0, 0, STATUS_SUCCESS},
        {FILE_DEVICE_DISK, 0, 0, 0, 0, STATUS_INVALID_PARAMETER},
        {FILE_DEVICE_DISK, 0, 256, 0, 0, STATUS_INVALID_PARAMETER},
        {FILE_DEVICE_DISK, 0, 1000, 0, 0, STATUS_INVALID_PARAMETER},
        {FILE_DEVICE_DISK, 0, 8192, 0, 0, STATUS_INVALID_PARAMETER},
        {0x8007, 0, 512, 0, 0, STATUS_NOT_SUPPORTED},  // the bus is not attached
        {0x8005, 0, 8192, 0, 0, STATUS_INVALID_PARAMETER},  // the sector size first
        {FILE_DEVICE_CD_ROM, 0, 2048, 0, 0, STATUS_SUCCESS},
        {FILE_DEVICE_TAPE, 0, 512, 0, 0, STATUS_SUCCESS},
        {FILE_DEVICE_VIRTUAL_DISK, 0, 512, 0, 0, STATUS_SUCCESS},
        {0x33, 0, 512, 0, 0, STATUS_INVALID_PARAMETER_1},
        {FILE_DEVICE_DISK, 0x000A, 512, 0, 0, STATUS_INVALID_PARAMETER_2},
        {FILE_DEVICE_CD_ROM, 0x0004, 2048, 0, 0, STATUS_INVALID_PARAMETER_2},
        {FILE_DEVICE_DISK, 0x0014, 512, 0, 0, STATUS_SUCCESS},  // bit 4 dropped
        {FILE_DEVICE_DISK, 0x001A, 512, 0, 0, STATUS_INVALID_PARAMETER_2},
        {FILE_DEVICE_DISK, 0, 512, 8, 4, STATUS_SUCCESS},  // creation data and trailing bytes counted
    };
    ULONG index = 0;
    WithBusHandle([&](HANDLE bus) {
        for (const CASE& c : cases) {
            UCHAR input[64] = {};
            StorLibCreateStorageRequest request = DiskRequest();
            request.DeviceType = c.DeviceType;
            request.Characteristics = c.Characteristics;
            request.SectorSize = c.SectorSize;
            request.CreationDataLength = c.CreationData;
            request.TrailingLength = c.Trailing;
            request.UniqueId = BusGuid;
            request.UniqueId.Data1 += index++;  // each a new unique id
            memcpy(input, &request, sizeof(request));
            StorageId id = 0xFFFFFFFF;
            IOCTL_RESULT result = Control(bus, IOCTL_STORLIB_CREATE_STORAGE, input,
                                          sizeof(request) + c.CreationData + c.Trailing, &id, sizeof(id));
            EXPECT_EQ(result.Status, c.Expected) << std::hex << c.DeviceType << " " << c.Characteristics << " "
                                                 << std::dec << c.SectorSize;
            if (!NT_SUCCESS(result.Status)) {
                EXPECT_EQ(result.Information, 0u);
                continue;
            }
            EXPECT_EQ(result.Information, sizeof(StorageId));
            EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
        }
    });
    ExpectNothingBehind();
}

namespace {

// A platform routine, or the core, that fails once while a storage is created.
struct CREATION_FAULT {
    const char* Routine;  // NULL: the core refuses the storage's context
    ULONG Nth;
};

}  // namespace

// Each step of a creation that fails undoes the steps before it: no storage, number, name,
// thread, context or pool stays, and the UniqueStorageIds records are as they were. Every
// allocation of the creation is failed in turn until one creation gets through.
TEST_F(BusDeviceTest, AFailureAtAnyStepOfACreationLeavesNothingBehind) {
    RunAsSystemThread([&] { PutAdministratorsRecord(); });
    std::map<std::u16string, std::vector<UCHAR>> before;
    RunAsSystemThread([&] { before = UniqueIdRecords(); });
    ASSERT_EQ(before.size(), 1u);

    std::vector<CREATION_FAULT> faults = {{"IoCreateDevice", 1},       {"PsCreateSystemThread", 1},
                                          {"PsCreateSystemThread", 2}, {"IoCreateSymbolicLink", 1},
                                          {"IoCreateSymbolicLink", 2}, {"ZwSetValueKey", 1},
                                          {NULL, 0}};
    // The allocations reach through the announcement to the Mount Point Manager and back.
    for (ULONG nth = 1; nth <= 160; nth++) faults.push_back({"ExAllocatePoolWithTag", nth});
    StorLibCreateStorageRequest request = DiskRequest();
    request.UniqueId = BusGuid;
    ULONG created = 0;
    WithBusHandle([&](HANDLE bus) {
        for (const CREATION_FAULT& fault : faults) {
            if (fault.Routine != NULL) {
                PlatFaultInject(fault.Routine, fault.Nth, STATUS_INSUFFICIENT_RESOURCES);
            } else {
                TestCore.RefuseWith = STATUS_DISK_FULL;
            }
            StorageId id;
            IOCTL_RESULT result = CreateStorage(bus, request, &id);
            PlatFaultClearAll();
            TestCore.RefuseWith = STATUS_SUCCESS;
            std::string step =
                std::string(fault.Routine != NULL ? fault.Routine : "core") + " " + std::to_string(fault.Nth);
            if (NT_SUCCESS(result.Status)) {
                // An allocation the creation does not make, or past its last one.
                EXPECT_STREQ(fault.Routine, "ExAllocatePoolWithTag") << step;
                EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
                created++;
                continue;
            }
            if (fault.Routine != NULL) {
                // The I/O manager and the registry answer a pool they lack in their own words.
                EXPECT_TRUE(result.Status == STATUS_INSUFFICIENT_RESOURCES || result.Status == STATUS_NO_MEMORY)
                    << step << std::hex << result.Status;
            } else {
                EXPECT_EQ(result.Status, STATUS_DISK_FULL) << step;
            }
            EXPECT_TRUE(NoDriveLetterOf(254)) << step;
            HANDLE storage;
            EXPECT_EQ(OpenStorage(bus, 254, &storage), STATUS_OBJECT_NAME_NOT_FOUND) << step;
            EXPECT_EQ(Bus()->StorageCount, 0u) << step;
            EXPECT_EQ(Bus()->DeviceNumberMap[7], 0x80000000u) << step;
            EXPECT_EQ(PlatPoolOutstandingBytes(TEST_CORE::Tag), 0u) << step;
            EXPECT_EQ(PlatPoolOutstandingBytes(STORLIB_POOL_TAG), poolAtStart_) << step;
        }
    });
    EXPECT_GT(created, 0u);
    EXPECT_LT(created, 160u) << "the allocations failed some creations";
    // The one creation that got through recorded its unique id; the failed ones nothing.
    std::map<std::u16string, std::vector<UCHAR>> after;
    RunAsSystemThread([&] { after = UniqueIdRecords(); });
    EXPECT_EQ(after.size(), 2u);
    for (const auto& [name, data] : before) EXPECT_EQ(after[name], data);
    ExpectNothingBehind();
}

TEST_F(BusDeviceTest, AStoppedBusRefusesCreationsWithItsState) {
    Bus()->PnpState = BUS_STATE_STOPPED;
    WithBusHandle([&](HANDLE bus) {
        StorLibCreateStorageRequest request = DiskRequest();
        StorageId id;
        EXPECT_EQ(Control(bus, IOCTL_STORLIB_CREATE_STORAGE, &request, sizeof(request), &id, sizeof(id)).Status,
                  STATUS_INVALID_DEVICE_STATE);
    });
    EXPECT_EQ(Bus()->OperationsInProgress, 0u);
    Bus()->PnpState = BUS_STATE_STARTED;
}

// The open for the caller reaches only the bus's own storages, by the global links the bus
// made for them; every other name, however it leads, is no storage of the bus.
TEST_F(BusDeviceTest, TheOpenForTheCallerOpensOnlyTheBusesStoragesInTheCallingProcess) {
    WithBusHandle([&](HANDLE bus) {
        StorageId id;
        ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        std::u16string link = GlobalLinkName(id);
        UserBuffer<ULONG> handle;
        UserBuffer<UCHAR> request = OpenRequest(SYNCHRONIZE, link);
        IOCTL_RESULT result =
            Control(bus, IOCTL_STORLIB_OPEN_DEVICE, request, request.Bytes(), handle, sizeof(ULONG));
        ASSERT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Information, sizeof(ULONG));
        EXPECT_EQ(NtClose((HANDLE)(ULONG_PTR)*handle), STATUS_SUCCESS) << "the handle is the caller's";

        std::u16string lowerCase = link;
        for (char16_t& c : lowerCase) c = (c >= u'A' && c <= u'Z') ? c + 32 : c;
        struct CASE {
            ACCESS_MASK Access;
            std::u16string Name;
            ULONG ExtraInput;
            ULONG Output;
            NTSTATUS Expected;
        } cases[] = {
            {FILE_READ_DATA | SYNCHRONIZE, link, 0, 4, STATUS_INVALID_PARAMETER},
            {GENERIC_READ, link, 0, 4, STATUS_INVALID_PARAMETER},
            {SYNCHRONIZE, link, 0, 8, STATUS_INVALID_PARAMETER},
            {SYNCHRONIZE, link, 2, 4, STATUS_INVALID_PARAMETER},
            {0x001200A0, link, 0, 4, STATUS_SUCCESS},
            {SYNCHRONIZE, lowerCase, 0, 4, STATUS_SUCCESS},
            {SYNCHRONIZE, u"\\Device\\" + BusGuidText, 0, 4, STATUS_OBJECT_NAME_NOT_FOUND},
            {SYNCHRONIZE, u"\\??\\" + BusGuidText, 0, 4, STATUS_OBJECT_NAME_NOT_FOUND},
            {SYNCHRONIZE, u"\\Device\\" + BusGuidText + u"#0#0", 0, 4, STATUS_OBJECT_NAME_NOT_FOUND},
            {SYNCHRONIZE, GlobalLinkName(id + 1), 0, 4, STATUS_OBJECT_NAME_NOT_FOUND},
            {SYNCHRONIZE, link + u"\\x", 0, 4, STATUS_OBJECT_NAME_NOT_FOUND},
            {SYNCHRONIZE, u"\\Device\\torv6", 0, 4, STATUS_OBJECT_NAME_NOT_FOUND},
        };
        for (const CASE& c : cases) {
            UserBuffer<UCHAR> input = OpenRequest(c.Access, c.Name, c.ExtraInput);
            ULONG output[2] = {};
            result = Control(bus, IOCTL_STORLIB_OPEN_DEVICE, input, input.Bytes(), output, c.Output);
            EXPECT_EQ(result.Status, c.Expected) << std::string(c.Name.begin(), c.Name.end());
            if (NT_SUCCESS(result.Status)) {
                EXPECT_EQ(NtClose((HANDLE)(ULONG_PTR)output[0]), STATUS_SUCCESS);
            }
        }
        EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
        HANDLE storage;
        EXPECT_EQ(OpenStorage(bus, id, &storage), STATUS_OBJECT_NAME_NOT_FOUND) << "gone with its storage";
    });
    ExpectNothingBehind();
}

// The caller's own rights decide: a storage that lets a standard user read and write it but
// not read its attributes is not opened for that user with them, and is for an administrator.
TEST_F(BusDeviceTest, TheOpenForTheCallerIsCheckedAgainstTheDevicesSecurity) {
    alignas(ULONG) UCHAR acl[256];
    RtlCreateAcl((PACL)acl, sizeof(acl), ACL_REVISION);
    RtlAddAccessAllowedAce((PACL)acl, ACL_REVISION, FILE_ALL_ACCESS, SeAliasAdminsSid);
    RtlAddAccessAllowedAce((PACL)acl, ACL_REVISION, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, SeWorldSid);
    SECURITY_DESCRIPTOR descriptor;
    RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    RtlSetDaclSecurityDescriptor(&descriptor, TRUE, (PACL)acl, FALSE);
    const struct {
        BOOLEAN Administrator;
        NTSTATUS Expected;
    } cases[] = {{FALSE, STATUS_ACCESS_DENIED}, {TRUE, STATUS_SUCCESS}};
    for (const auto& c : cases) {
        PLAT_PROCESS_OPTIONS options;
        options.Administrator = c.Administrator;
        RunAsProgram(options, [&] {
            HANDLE bus = OpenBus();
            StorageId id;
            ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
            PDEVICE_OBJECT storage = BusFindStorageById(StorLibData.BusDevice, id);
            ASSERT_NE(storage, nullptr);
            EXPECT_EQ(ObSetSecurityObjectByPointer(storage, DACL_SECURITY_INFORMATION, &descriptor), STATUS_SUCCESS);
            ObDereferenceObject(storage);
            UserBuffer<UCHAR> request = OpenRequest(FILE_READ_ATTRIBUTES | SYNCHRONIZE, GlobalLinkName(id));
            ULONG handle = 0;
            EXPECT_EQ(Control(bus, IOCTL_STORLIB_OPEN_DEVICE, request, request.Bytes(), &handle, sizeof(handle))
                          .Status,
                      c.Expected)
                << (c.Administrator ? "administrator" : "standard user");
            if (handle) {
                EXPECT_EQ(NtClose((HANDLE)(ULONG_PTR)handle), STATUS_SUCCESS);
            }
            EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
            NtClose(bus);
        });
    }
}

TEST_F(BusDeviceTest, ASecondBusDeviceCollidesAndTheUnloadDeletesTheFirst) {
    PDEVICE_OBJECT first = StorLibData.BusDevice;
    NTSTATUS status;
    RunAsSystemThread([&] { status = StorLibCreateBusFdo(NULL); });
    EXPECT_EQ(status, STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(StorLibData.BusDevice, first);
    WithBusHandle([&](HANDLE) {});  // the link still leads to the first

    // The machine's verifier fails the test on a device or link left behind.
    StopLibrary();
}

TEST_F(BusDeviceTest, TheBusIsNotDeletedWhileItHoldsAStorageOrAnOperation) {
    for (PULONG held : {&Bus()->StorageCount, &Bus()->OperationsInProgress}) {
        *held = 1;
        RunAsSystemThread([&] { EXPECT_EQ(BusDeleteFdo(TRUE), STATUS_INVALID_DEVICE_STATE); });
        EXPECT_NE(StorLibData.BusDevice, nullptr);
        EXPECT_EQ(StorLibCountStorages(), Bus()->StorageCount);
        *held = 0;
    }
    WithBusHandle([&](HANDLE) {});
    RunAsSystemThread([&] { EXPECT_EQ(BusDeleteFdo(TRUE), STATUS_SUCCESS); });
    EXPECT_EQ(StorLibData.BusDevice, nullptr);
    EXPECT_EQ(StorLibCountStorages(), 0u);
    RunAsSystemThread([&] { EXPECT_EQ(BusDeleteFdo(TRUE), STATUS_SUCCESS) << "no bus device: nothing to delete"; });
}

// A storage's teardown queued as the file system queues it after a surprise removal, held
// in its deletion once the storage is off the bus: the library's unload waits for the rest of
// the deletion instead of leaving the bus device and the storage's device behind (which the
// machine's verifier would find).
TEST_F(BusDeviceTest, TheUnloadWaitsForATeardownThatHasTakenItsStorageOffTheBus) {
    StorageId id;
    WithBusHandle([&](HANDLE bus) { ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS); });
    std::mutex lock;
    std::condition_variable changed;
    BOOLEAN held = FALSE, released = FALSE;
    TestCore.OnFreeContext = [&] {
        std::unique_lock<std::mutex> guard(lock);
        held = TRUE;
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
    };
    PDEVICE_OBJECT storage = BusFindStorageById(StorLibData.BusDevice, id);
    ASSERT_NE(storage, nullptr);
    StorLibQueueStorageTeardown(storage);
    ObDereferenceObject(storage);
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return held; }));
    }
    EXPECT_EQ(StorLibCountStorages(), 0u) << "off the bus, its device not yet deleted";

    std::atomic<BOOLEAN> unloaded{FALSE};
    std::thread unload([&] {
        StopLibrary();
        unloaded = TRUE;
    });
    // Generous for an unload that would not wait: it deletes two devices and a link.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(unloaded) << "the unload did not wait for the deletion";
    {
        std::lock_guard<std::mutex> guard(lock);
        released = TRUE;
    }
    changed.notify_all();
    unload.join();
    EXPECT_TRUE(unloaded);
}

// Creators and destroyers on many threads of two programs at once: each storage gets a number
// no other living storage has, every id listed names a living storage, and at the end no
// number, storage, name, context or pool is left.
TEST_F(BusDeviceTest, CreatorsAndDestroyersAtOnceLeaveNothingBehind) {
    constexpr ULONG Threads = 6, Rounds = 40;
    PEPROCESS processes[2] = {CreateProcess(), CreateProcess()};
    std::vector<PETHREAD> threads;
    std::atomic<ULONG> created = 0, duplicates = 0;
    std::mutex lock;
    std::set<StorageId> living;
    for (ULONG t = 0; t < Threads; t++) {
        PETHREAD thread;
        ASSERT_EQ(PlatStartThreadInProcess(processes[t % 2],
                                           [&, t] {
                                               HANDLE bus = OpenBus();
                                               StorLibCreateStorageRequest request = DiskRequest();
                                               if (t % 3 == 0) request.UniqueId = BusGuid, request.UniqueId.Data1 += t;
                                               for (ULONG i = 0; i < Rounds; i++) {
                                                   StorageId id;
                                                   if (!NT_SUCCESS(CreateStorage(bus, request, &id).Status)) continue;
                                                   created++;
                                                   {
                                                       std::lock_guard<std::mutex> guard(lock);
                                                       if (!living.insert(id).second) duplicates++;
                                                   }
                                                   ULONG index = i % 3, listed;
                                                   Control(bus, IOCTL_STORLIB_GET_STORAGE_ID_BY_INDEX, &index,
                                                           sizeof(index), &listed, sizeof(listed));
                                                   {
                                                       std::lock_guard<std::mutex> guard(lock);
                                                       living.erase(id);
                                                   }
                                                   EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
                                               }
                                               NtClose(bus);
                                           },
                                           &thread),
                  STATUS_SUCCESS);
        threads.push_back(thread);
    }
    JoinThreads(threads);
    EXPECT_EQ(created, Threads * Rounds);
    EXPECT_EQ(duplicates, 0u);
    ExpectNothingBehind();
}

namespace {

class BusDeviceLogTest : public BusDeviceTest {
protected:
    void PrepareRoot() override {
        BusDeviceTest::PrepareRoot();
        for (const char16_t* path : {u"\\Registry\\Machine\\SOFTWARE\\Quillon",
                                     u"\\Registry\\Machine\\SOFTWARE\\Quillon\\EventLog"}) {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, path);
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
            HANDLE key;
            ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, NULL), STATUS_SUCCESS);
            ULONG enabled = 1;
            UNICODE_STRING value;
            RtlInitUnicodeString(&value, u"Enabled");
            ZwSetValueKey(key, &value, 0, REG_DWORD, &enabled, sizeof(enabled));
            ZwClose(key);
        }
    }
    void SetUp() override {
        BusDeviceTest::SetUp();
        RunAsSystemThread([&] { EventLogRegisterSource(driver_, u"qlevtmsg.dll"); });
    }

    // The texts of the bus's own entries: after the line, the build date and the source.
    static std::vector<std::string> LoggedTexts(NTSTATUS Status) {
        std::vector<std::string> texts;
        for (const ELF_RECORD& record : ElfReadLog(u"System")) {
            if (record.SourceName != u"storlibtest" || record.FinalStatus != Status) continue;
            const char* data = (const char*)record.Data.data();
            size_t offset = 4 + strlen(data + 4) + 1;
            std::string source = data + offset;
            offset += source.size() + 1;
            if (source != "busfdo.cpp") continue;
            texts.push_back(offset < record.Data.size() ? std::string(data + offset) : std::string());
        }
        return texts;
    }
};

}  // namespace

// The failed creation's entry names what the storage was asked to be: its characteristics
// with only the low four bits kept.
TEST_F(BusDeviceLogTest, AFailedCreationLogsTheStorageItWasAskedFor) {
    TestCore.RefuseWith = STATUS_DISK_FULL;
    WithBusHandle([&](HANDLE bus) {
        StorLibCreateStorageRequest request = DiskRequest();
        request.Characteristics = 0x0014;
        request.Options = 0x0005;
        request.SectorSize = 1024;
        StorageId id;
        EXPECT_EQ(Control(bus, IOCTL_STORLIB_CREATE_STORAGE, &request, sizeof(request), &id, sizeof(id)).Status,
                  STATUS_DISK_FULL);
        EXPECT_EQ(Control(bus, IOCTL_STORLIB_COMPLETE_MOUNT, NULL, 0, NULL, 0).Status, STATUS_INVALID_PARAMETER);
    });
    EXPECT_EQ(LoggedTexts(STATUS_DISK_FULL), std::vector<std::string>{"7, 0, 4, 5, 1024"});
    EXPECT_EQ(LoggedTexts(STATUS_INVALID_PARAMETER).size(), 1u) << "the refused mount completion";
}

namespace {

// A minute of the machine's clock passes in a second.
class BusRefusalLogTest : public BusDeviceLogTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override {
        MACHINE_BOOT_OPTIONS options = BusDeviceLogTest::BootOptions();
        options.ClockScale = 60;
        return options;
    }

    // Refused creations from one program, told apart from others' by their option bits.
    void Refuse(PEPROCESS Process, USHORT Options, ULONG Count) {
        PlatRunInProcess(Process, [&] {
            HANDLE bus = OpenBus();
            StorLibCreateStorageRequest request = DiskRequest();
            request.Options = Options;
            for (ULONG i = 0; i < Count; i++) {
                StorageId id;
                ASSERT_EQ(Control(bus, IOCTL_STORLIB_CREATE_STORAGE, &request, sizeof(request), &id, sizeof(id)).Status,
                          STATUS_DISK_FULL);
            }
            NtClose(bus);
        });
    }

    // The held-back counts of the records of one program's refusals, 0 for none.
    static std::vector<ULONG> HeldBackCounts(USHORT Options) {
        std::string text = "7, 0, 0, " + std::to_string(Options) + ", 512";
        std::vector<ULONG> counts;
        for (const std::string& logged : LoggedTexts(STATUS_DISK_FULL)) {
            if (logged.compare(0, text.size(), text) != 0) continue;
            std::string rest = logged.substr(text.size());
            if (rest.empty()) {
                counts.push_back(0);
                continue;
            }
            EXPECT_EQ(rest.substr(rest.find(' ', 2)), " more since the last") << logged;
            counts.push_back((ULONG)std::stoul(rest.substr(2)));
        }
        return counts;
    }
};

}  // namespace

// A standard user's program refusing the same request again and again gets a record per
// interval; every refusal is either written or counted in the next record, and another
// program's refusals of the same kind are written on their own.
TEST_F(BusRefusalLogTest, ARefusalOfOneKindFromOneProcessIsWrittenOncePerIntervalAndTheRestCounted) {
    TestCore.RefuseWith = STATUS_DISK_FULL;
    PEPROCESS first = CreateProcess(), second = CreateProcess();
    constexpr ULONG Burst = 300;
    Refuse(first, 1, Burst);
    Refuse(second, 2, 20);
    RunAsSystemThread([&] {
        LARGE_INTEGER interval;
        interval.QuadPart = -61LL * 10000000;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    });
    Refuse(first, 1, 1);
    Refuse(second, 2, 1);

    struct EXPECTED {
        USHORT Options;
        ULONG Refused;
    } programs[] = {{1, Burst + 1}, {2, 21}};
    for (const EXPECTED& program : programs) {
        std::vector<ULONG> counts = HeldBackCounts(program.Options);
        ASSERT_GE(counts.size(), 2u) << program.Options;
        EXPECT_LT(counts.size(), 20u) << "not one record per refusal";
        EXPECT_EQ(counts[0], 0u) << "the first record is the first refusal";
        ULONG total = 0;
        for (ULONG count : counts) total += 1 + count;
        EXPECT_EQ(total, program.Refused) << program.Options;
    }
}
