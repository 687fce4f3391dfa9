// Storages as programs meet them: created, counted, listed and destroyed through the bus;
// opened through the bus and asked their identity; owned by their creator, whose changes
// (and those of LocalSystem and the Administrators) alone are accepted; ended with their
// owner's handle; and their state event, set when the storage is gone.
#include <platform/verifier.h>

#include "bus_test.h"

namespace {

const PLAT_PROCESS_OPTIONS OtherUser = {.ImageName = u"other.exe"};
const PLAT_PROCESS_OPTIONS Administrator = {.ImageName = u"admin.exe", .Administrator = TRUE};

class StorageDeviceTest : public BusDeviceTest {
protected:
    // A storage made by a program of its own, which then ends; its id.
    StorageId CreateAsProgram(const StorLibCreateStorageRequest& Request = DiskRequest()) {
        StorageId id = 0xFFFFFFFF;
        WithBusHandle([&](HANDLE bus) { EXPECT_EQ(CreateStorage(bus, Request, &id).Status, STATUS_SUCCESS); });
        return id;
    }

    // Runs Body with a handle of the storage that the bus opened for the program.
    void WithStorage(StorageId Id, std::function<void(HANDLE Bus, HANDLE Storage)> Body,
                     const PLAT_PROCESS_OPTIONS& Options = {}) {
        WithBusHandle(
            [&](HANDLE bus) {
                HANDLE storage;
                ASSERT_EQ(OpenStorage(bus, Id, &storage), STATUS_SUCCESS);
                Body(bus, storage);
                NtClose(storage);
            },
            Options);
    }

    PDEVICE_OBJECT FindStorage(StorageId Id) {
        PDEVICE_OBJECT storage = BusFindStorageById(StorLibData.BusDevice, Id);
        if (storage != NULL) ObDereferenceObject(storage);
        return storage;
    }
};

}  // namespace

TEST_F(StorageDeviceTest, AProgramCreatesCountsListsAndDestroysStorages) {
    WithBusHandle([&](HANDLE bus) {
        StorageId ids[3];
        for (StorageId& id : ids) ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        EXPECT_EQ(ids[0], 0u);
        EXPECT_EQ(ids[1], 1u);
        EXPECT_EQ(ids[2], 2u);
        ASSERT_EQ(DestroyStorage(bus, ids[1]), STATUS_SUCCESS);
        EXPECT_EQ(DestroyStorage(bus, ids[1]), STATUS_NO_SUCH_DEVICE) << "destroyed already";

        ULONG count = 0;
        ASSERT_EQ(Control(bus, IOCTL_STORLIB_GET_STORAGES_COUNT, NULL, 0, &count, sizeof(count)).Status,
                  STATUS_SUCCESS);
        EXPECT_EQ(count, 2u);
        std::vector<StorageId> listed;
        for (ULONG index = 0;; index++) {
            StorageId id;
            IOCTL_RESULT result =
                Control(bus, IOCTL_STORLIB_GET_STORAGE_ID_BY_INDEX, &index, sizeof(index), &id, sizeof(id));
            if (result.Status == STATUS_ARRAY_BOUNDS_EXCEEDED) break;
            ASSERT_EQ(result.Status, STATUS_SUCCESS);
            EXPECT_EQ(result.Information, sizeof(id));
            listed.push_back(id);
        }
        EXPECT_EQ(listed, (std::vector<StorageId>{0, 2})) << "in creation order";

        StorageId again;
        ASSERT_EQ(CreateStorage(bus, DiskRequest(), &again).Status, STATUS_SUCCESS);
        EXPECT_EQ(again, 1u) << "the number given back";
        for (StorageId id : {ids[0], ids[2], again}) EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
    });
    ExpectNothingBehind();
}

// A storage is its creator's: another user's program can neither destroy it nor make itself
// its owner; an administrator can destroy it.
TEST_F(StorageDeviceTest, OnlyTheCreatorOrAnAdministratorChangesAStorage) {
    StorageId id;
    PEPROCESS creator = CreateProcess();
    PlatRunInProcess(creator, [&] {
        HANDLE bus = OpenBus();
        ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        NtClose(bus);
    });
    WithStorage(
        id,
        [&](HANDLE bus, HANDLE storage) {
            EXPECT_EQ(DestroyStorage(bus, id), STATUS_ACCESS_DENIED);
            ULONG on = 1;
            EXPECT_EQ(Control(storage, IOCTL_STORLIB_SET_OWNER, &on, sizeof(on), NULL, 0).Status,
                      STATUS_ACCESS_DENIED);
            // Queries stay open.
            StorageId answered;
            EXPECT_EQ(Control(storage, IOCTL_STORLIB_GET_STORAGE_ID, NULL, 0, &answered, sizeof(answered)).Status,
                      STATUS_SUCCESS);
            EXPECT_EQ(answered, id);
        },
        OtherUser);
    EXPECT_NE(FindStorage(id), nullptr);
    WithBusHandle([&](HANDLE bus) { EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS); }, Administrator);
    EXPECT_EQ(FindStorage(id), nullptr);
    ExpectNothingBehind();
}

// The owner's bus handle stays open in its process, unknown to it; when the process ends the
// storage goes, and its state event, opened before, is set and still usable.
TEST_F(StorageDeviceTest, AStorageDiesWithItsOwnersHandle) {
    PEPROCESS owner = CreateProcess();
    StorageId id;
    HANDLE stateEvent = NULL;
    PlatRunInProcess(owner, [&] {
        HANDLE bus = OpenBus();
        ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        HANDLE storage;
        ASSERT_EQ(OpenStorage(bus, id, &storage), STATUS_SUCCESS);
        ULONG on = 1, owned = 0;
        IOCTL_RESULT result = Control(storage, IOCTL_STORLIB_SET_OWNER, &on, sizeof(on), &owned, sizeof(owned));
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Information, sizeof(ULONG));
        EXPECT_EQ(owned, 1u);
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_SET_OWNER, &on, sizeof(on), NULL, 0).Status, STATUS_SUCCESS)
            << "the owner again";
        NtClose(storage);
        NtClose(bus);
    });
    // A watcher keeps a handle of the state event.
    PEPROCESS watcher = CreateProcess();
    PlatRunInProcess(watcher, [&] {
        HANDLE bus = OpenBus();
        HANDLE storage;
        ASSERT_EQ(OpenStorage(bus, id, &storage), STATUS_SUCCESS);
        ULONG handle = 0;
        ASSERT_EQ(Control(storage, IOCTL_STORLIB_OPEN_STATE_EVENT, NULL, 0, &handle, sizeof(handle)).Status,
                  STATUS_SUCCESS);
        stateEvent = (HANDLE)(ULONG_PTR)handle;
        LARGE_INTEGER now = {};
        EXPECT_EQ(NtWaitForSingleObject(stateEvent, FALSE, &now), STATUS_TIMEOUT);
        NtClose(storage);
        NtClose(bus);
    });
    // A second process cannot become the owner, even an administrator's.
    WithStorage(
        id,
        [&](HANDLE, HANDLE storage) {
            ULONG on = 1;
            EXPECT_EQ(Control(storage, IOCTL_STORLIB_SET_OWNER, &on, sizeof(on), NULL, 0).Status,
                      STATUS_INVALID_DEVICE_STATE);
        },
        Administrator);
    EXPECT_NE(FindStorage(id), nullptr) << "the owner's program closed only its own handles";

    // Ending the owner's program closes the owner's handle.
    PlatTerminateProcess(owner, STATUS_SUCCESS);
    PlatRunInProcess(watcher, [&] {
        LARGE_INTEGER tenSeconds;
        tenSeconds.QuadPart = -100000000LL;
        EXPECT_EQ(NtWaitForSingleObject(stateEvent, FALSE, &tenSeconds), STATUS_SUCCESS);
        EXPECT_EQ(NtClose(stateEvent), STATUS_SUCCESS);
    });
    EXPECT_EQ(FindStorage(id), nullptr);
    EXPECT_TRUE(Eventually([&] { return Bus()->OperationsInProgress == 0; })) << "the removal ends";
    ExpectNothingBehind();
}

// Dropping the ownership leaves the storage in place, and the handle that carried it closes
// without taking the storage along.
TEST_F(StorageDeviceTest, AnOwnerThatLetsGoLeavesTheStorage) {
    PEPROCESS owner = CreateProcess();
    StorageId id;
    PlatRunInProcess(owner, [&] {
        HANDLE bus = OpenBus();
        ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        HANDLE storage;
        ASSERT_EQ(OpenStorage(bus, id, &storage), STATUS_SUCCESS);
        ULONG on = 1, off = 0, owned = 7;
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_SET_OWNER, &on, sizeof(on), NULL, 0).Status, STATUS_SUCCESS);
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_SET_OWNER, &off, sizeof(off), &owned, sizeof(owned)).Status,
                  STATUS_SUCCESS);
        EXPECT_EQ(owned, 0u);
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_SET_OWNER, NULL, 0, &owned, 2).Status, STATUS_INVALID_PARAMETER);
        NtClose(storage);
        NtClose(bus);
    });
    PlatTerminateProcess(owner, STATUS_SUCCESS);
    RunAsSystemThread([&] {
        LARGE_INTEGER wait;
        wait.QuadPart = -2000000;  // 200 ms for a teardown that must not come
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    });
    EXPECT_NE(FindStorage(id), nullptr);
    WithBusHandle([&](HANDLE bus) { EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS); }, Administrator);
    ExpectNothingBehind();
}

namespace {

struct IDENTITY_CASE {
    ULONG Code;
    ULONG Output;  // the exact length; one less and one more are refused
    std::vector<UCHAR> Expected;
};

std::vector<UCHAR> Bytes(const void* Data, size_t Length) {
    return std::vector<UCHAR>((const UCHAR*)Data, (const UCHAR*)Data + Length);
}

}  // namespace

// Each identity code answers exactly its length; any other length is refused and answers
// nothing.
TEST_F(StorageDeviceTest, TheIdentityCodesAnswerTheirExactLengths) {
    StorLibCreateStorageRequest request = DiskRequest();
    request.Characteristics = FILE_REMOVABLE_MEDIA;
    request.Options = 0x7;
    request.SectorSize = 2048;
    request.UniqueId = BusGuid;
    request.UniqueId.Data1 = 0x12345678;
    StorageId id = CreateAsProgram(request);
    ASSERT_EQ(id, 254u);
    ULONG zero = 0, characteristics = FILE_REMOVABLE_MEDIA | 0x70000;
    USHORT type = FILE_DEVICE_DISK, sectorSize = 2048;
    IDENTITY_CASE cases[] = {
        {IOCTL_STORLIB_IS_MEDIA_MOUNTED, 4, Bytes(&zero, 4)},
        {IOCTL_STORLIB_GET_DEVICE_TYPE, 2, Bytes(&type, 2)},
        {IOCTL_STORLIB_GET_CHARACTERISTICS, 4, Bytes(&characteristics, 4)},
        {IOCTL_STORLIB_GET_SECTOR_SIZE, 2, Bytes(&sectorSize, 2)},
        {IOCTL_STORLIB_GET_UNIQUE_ID, 16, Bytes(&request.UniqueId, 16)},
        {IOCTL_STORLIB_GET_STORAGE_ID, 4, Bytes(&id, 4)},
        {IOCTL_STORLIB_GET_BUS_GUID, 16, Bytes(&BusGuid, 16)},
        {IOCTL_STORLIB_GET_BUS_NUMBER, 4, Bytes(&zero, 4)},
    };
    WithStorage(id, [&](HANDLE, HANDLE storage) {
        for (const IDENTITY_CASE& c : cases) {
            UCHAR output[32] = {};
            UCHAR input[3] = {1, 2, 3};  // any input
            IOCTL_RESULT result = Control(storage, c.Code, input, sizeof(input), output, c.Output);
            ASSERT_EQ(result.Status, STATUS_SUCCESS) << std::hex << c.Code;
            EXPECT_EQ(result.Information, c.Output);
            EXPECT_EQ(Bytes(output, c.Output), c.Expected) << std::hex << c.Code;
            for (ULONG length : {c.Output - 1, c.Output + 1}) {
                result = Control(storage, c.Code, NULL, 0, output, length);
                EXPECT_EQ(result.Status, STATUS_INVALID_PARAMETER) << std::hex << c.Code << " " << length;
                EXPECT_EQ(result.Information, 0u);
            }
        }
        ULONG handle;
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_OPEN_STATE_EVENT, NULL, 0, &handle, 2).Status,
                  STATUS_INVALID_PARAMETER);
        // The kernel's question is not the program's, and mounting media is not built.
        PVOID pointer;
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_QUERY_STORAGE_PDO, &BusGuid, sizeof(BusGuid), &pointer,
                          sizeof(pointer))
                      .Status,
                  STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_MOUNT_MEDIA, NULL, 0, NULL, 0).Status, STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(Control(storage, CTL_CODE(FILE_DEVICE_VIRTUAL_DISK, 3000, METHOD_BUFFERED, FILE_ANY_ACCESS), NULL,
                          0, NULL, 0)
                      .Status,
                  STATUS_INVALID_DEVICE_REQUEST);
    });
    WithBusHandle([&](HANDLE bus) { EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS); }, Administrator);
}

// The device the bus makes: a plain fixed disk is a remote device, a removable one is not;
// kernel code learns from the device itself that it is a storage of this bus.
TEST_F(StorageDeviceTest, TheStorageDeviceAndTheKernelsQuestion) {
    StorageId fixed = CreateAsProgram();
    StorLibCreateStorageRequest request = DiskRequest();
    request.Characteristics = FILE_REMOVABLE_MEDIA;
    StorageId removable = CreateAsProgram(request);
    RunAsSystemThread([&] {
        PDEVICE_OBJECT device = FindStorage(fixed);
        ASSERT_NE(device, nullptr);
        EXPECT_TRUE(device->Characteristics & FILE_REMOTE_DEVICE);
        EXPECT_TRUE(device->Characteristics & FILE_AUTOGENERATED_DEVICE_NAME);
        EXPECT_EQ(device->SectorSize, 512u);
        EXPECT_TRUE(device->Flags & DO_DIRECT_IO);
        EXPECT_FALSE(device->Flags & DO_DEVICE_INITIALIZING);
        EXPECT_FALSE(FindStorage(removable)->Characteristics & FILE_REMOTE_DEVICE);

        PDEVICE_OBJECT answered = NULL;
        ASSERT_EQ(StorLibQueryStoragePdo(device, &answered), STATUS_SUCCESS);
        EXPECT_EQ(answered, device);
        ObDereferenceObject(answered);
        EXPECT_EQ(StorLibQueryStoragePdo(StorLibData.BusDevice, &answered), STATUS_INVALID_DEVICE_REQUEST);
    });
    WithBusHandle(
        [&](HANDLE bus) {
            for (StorageId id : {fixed, removable}) EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
        },
        Administrator);
}

// The core holds a storage's context by reference; the context goes with the last one, and
// the core's teardown takes the storage off the bus.
TEST_F(StorageDeviceTest, TheCoreReferencesAStorageAndTearsItDown) {
    StorageId id = CreateAsProgram();
    RunAsSystemThread([&] {
        PDEVICE_OBJECT device = FindStorage(id);
        ASSERT_NE(device, nullptr);
        ObReferenceObject(device);
        PVOID context = StorLibReferenceStorage(device);
        ASSERT_NE(context, nullptr);
        PStoragePdoExtension pdo = PdoExtensionOf(device);
        EXPECT_EQ(pdo->PartitionIdentity[0], 0x0B);
        StorLibSetPartitionType(device, 0x07);
        EXPECT_EQ(pdo->PartitionIdentity[0], 0x07);
        StorLibSetStorageFlag(device, TRUE);
        EXPECT_TRUE(pdo->OptionsC & PDO_C_GUARD_SYNTHETIC);
        StorLibSetStorageFlag(device, FALSE);
        EXPECT_FALSE(pdo->OptionsC & PDO_C_GUARD_SYNTHETIC);

        StorLibStorageTeardown(device);
        EXPECT_EQ(FindStorage(id), nullptr);
        EXPECT_NE(PlatPoolOutstandingBytes(TEST_CORE::Tag), 0u) << "the core still holds the context";
        StorLibDereferenceStorage(device);
        EXPECT_EQ(PlatPoolOutstandingBytes(TEST_CORE::Tag), 0u);
        ObDereferenceObject(device);
    });
    ExpectNothingBehind();
}
