// Storages as programs meet them: created, counted, listed and destroyed through the bus;
// opened through the bus and asked their identity; owned by their creator, whose changes
// (and those of LocalSystem and the Administrators) alone are accepted; ended with their
// owner's handle; and their state event, set when the storage is gone.
#include <ntddstor.h>
#include <platform/verifier.h>

#include "bus_test.h"
#include "vexofsctl.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

const PLAT_PROCESS_OPTIONS OtherUser = {.ImageName = u"other.exe"};
// Serves mostly to destroy storages whose creating program has already ended, and to show which
// refusals hold even for an administrator.
const PLAT_PROCESS_OPTIONS Administrator = {.ImageName = u"admin.exe", .Administrator = TRUE};

class StorageDeviceTest : public BusDeviceTest {
protected:
    // A storage made by a program of its own, which then ends; its id.
    StorageId CreateAsProgram(const StorLibCreateStorageRequest& Request = DiskRequest()) {
        // Starts as a number that no storage here gets, so a failed creation is not mistaken for
        // storage 0.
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
                // A failed assertion leaves only this inner function: Body is then skipped, but
                // the calling test goes on.
                ASSERT_EQ(OpenStorage(bus, Id, &storage), STATUS_SUCCESS);
                Body(bus, storage);
                NtClose(storage);
            },
            Options);
    }

    // The lookup returns the device with a reference, which is dropped at once. The pointer is
    // good for comparing with NULL; a test that goes on using it must know that the storage stays,
    // or take a reference of its own.
    PDEVICE_OBJECT FindStorage(StorageId Id) {
        PDEVICE_OBJECT storage = BusFindStorageById(StorLibData.BusDevice, Id);
        if (storage != NULL) ObDereferenceObject(storage);
        return storage;
    }
};

}  // namespace

// Follows the numbers through a creation, a removal and a new creation: 0, 1 and 2 are given, 1 is
// destroyed, and the next storage gets 1 again.
TEST_F(StorageDeviceTest, AProgramCreatesCountsListsAndDestroysStorages) {
    WithBusHandle([&](HANDLE bus) {
        StorageId ids[3];
        for (StorageId& id : ids) ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        EXPECT_EQ(ids[0], 0u);
        EXPECT_EQ(ids[1], 1u);
        EXPECT_EQ(ids[2], 2u);
        ASSERT_EQ(DestroyStorage(bus, ids[1]), STATUS_SUCCESS);
        // A number that is no longer in use is reported as a missing device, not as denied access.
        EXPECT_EQ(DestroyStorage(bus, ids[1]), STATUS_NO_SUCH_DEVICE) << "destroyed already";

        ULONG count = 0;
        ASSERT_EQ(Control(bus, IOCTL_STORLIB_GET_STORAGES_COUNT, NULL, 0, &count, sizeof(count)).Status,
                  STATUS_SUCCESS);
        EXPECT_EQ(count, 2u);
        std::vector<StorageId> listed;
        // With storages 0 and 2 left, index 0 answers 0, index 1 answers 2 and index 2 ends the
        // loop. The index counts the storages present and is not the storage id.
        for (ULONG index = 0;; index++) {
            StorageId id;
            IOCTL_RESULT result =
                Control(bus, IOCTL_STORLIB_GET_STORAGE_ID_BY_INDEX, &index, sizeof(index), &id, sizeof(id));
            if (result.Status == STATUS_ARRAY_BOUNDS_EXCEEDED) break;
            // Any other failure stops the loop here; without the assertion an unexpected status
            // would repeat forever.
            ASSERT_EQ(result.Status, STATUS_SUCCESS);
            EXPECT_EQ(result.Information, sizeof(id));
            listed.push_back(id);
        }
        EXPECT_EQ(listed, (std::vector<StorageId>{0, 2})) << "in creation order";

        // The lowest free number is used again, which is why programs must not take a storage id
        // for unique over time.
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
    // The creator gets a process that outlives the block below. Closing its bus handle does not
    // end the storage, because it never made itself the owner.
    PEPROCESS creator = CreateProcess();
    PlatRunInProcess(creator, [&] {
        HANDLE bus = OpenBus();
        ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        NtClose(bus);
    });
    WithStorage(
        id,
        [&](HANDLE bus, HANDLE storage) {
            // Destroying goes through the bus and taking ownership goes through the storage
            // itself, so both ways have to check who is asking.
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
    // The refusals must have had no effect before the administrator's attempt is made.
    EXPECT_NE(FindStorage(id), nullptr);
    WithBusHandle([&](HANDLE bus) { EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS); }, Administrator);
    EXPECT_EQ(FindStorage(id), nullptr);
    ExpectNothingBehind();
}

// The owner's bus handle stays open in its process, unknown to it; when the process ends the
// storage goes, and its state event, opened before, is set and still usable.
TEST_F(StorageDeviceTest, AStorageDiesWithItsOwnersHandle) {
    // The process is created on its own so that the test can end it at a chosen moment; the blocks
    // run inside it do not end it.
    PEPROCESS owner = CreateProcess();
    StorageId id;
    // Kept outside the blocks because the watcher opens it now and waits on it in a later block.
    HANDLE stateEvent = NULL;
    PlatRunInProcess(owner, [&] {
        HANDLE bus = OpenBus();
        ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        HANDLE storage;
        ASSERT_EQ(OpenStorage(bus, id, &storage), STATUS_SUCCESS);
        // The output starts at 0 and must become 1, so the answer cannot be the initial value.
        ULONG on = 1, owned = 0;
        // Input and output are each one ULONG: the wish to be owner, and whether the caller is the
        // owner afterwards. The output may be left out, as the next call shows.
        IOCTL_RESULT result = Control(storage, IOCTL_STORLIB_SET_OWNER, &on, sizeof(on), &owned, sizeof(owned));
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Information, sizeof(ULONG));
        EXPECT_EQ(owned, 1u);
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_SET_OWNER, &on, sizeof(on), NULL, 0).Status, STATUS_SUCCESS)
            << "the owner again";
        // Both handles the program knows of are closed here. The ownership hangs on another bus
        // handle in the same process, so the storage must stay.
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
        // The driver answers the handle as 32 bits, and it is widened here to the size of a
        // pointer.
        stateEvent = (HANDLE)(ULONG_PTR)handle;
        // A timeout of zero only polls. STATUS_TIMEOUT shows that the event is not set while the
        // storage is there.
        LARGE_INTEGER now = {};
        EXPECT_EQ(NtWaitForSingleObject(stateEvent, FALSE, &now), STATUS_TIMEOUT);
        NtClose(storage);
        NtClose(bus);
    });
    // A second process cannot become the owner, even an administrator's.
    WithStorage(
        id,
        [&](HANDLE, HANDLE storage) {
            // An administrator passes the check of who may change the storage, so the refusal is
            // about the state: an owner is already in place.
            ULONG on = 1;
            EXPECT_EQ(Control(storage, IOCTL_STORLIB_SET_OWNER, &on, sizeof(on), NULL, 0).Status,
                      STATUS_INVALID_DEVICE_STATE);
        },
        Administrator);
    EXPECT_NE(FindStorage(id), nullptr) << "the owner's program closed only its own handles";

    // Ending the owner's program closes the owner's handle.
    PlatTerminateProcess(owner, STATUS_SUCCESS);
    PlatRunInProcess(watcher, [&] {
        // 100000000 units of 100 ns are ten seconds, counted from now because the value is
        // negative. It is an upper limit; the wait ends as soon as the event is set.
        LARGE_INTEGER tenSeconds;
        tenSeconds.QuadPart = -100000000LL;
        EXPECT_EQ(NtWaitForSingleObject(stateEvent, FALSE, &tenSeconds), STATUS_SUCCESS);
        // The handle still closes properly although its storage is gone, so the event must live on
        // by the watcher's own reference.
        EXPECT_EQ(NtClose(stateEvent), STATUS_SUCCESS);
    });
    EXPECT_EQ(FindStorage(id), nullptr);
    // The event can be seen before the last step of the removal is over, so the test waits for the
    // bus's count of operations to reach zero before it checks for leftovers.
    EXPECT_TRUE(Eventually([&] { return Bus()->OperationsInProgress == 0; })) << "the removal ends";
    ExpectNothingBehind();
}

// Dropping the ownership leaves the storage in place, and the handle that carried it closes
// without taking the storage along.
TEST_F(StorageDeviceTest, AnOwnerThatLetsGoLeavesTheStorage) {
    // As in the test before, the process is ended by hand, but only after the ownership has been
    // given up.
    PEPROCESS owner = CreateProcess();
    StorageId id;
    PlatRunInProcess(owner, [&] {
        HANDLE bus = OpenBus();
        ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        HANDLE storage;
        ASSERT_EQ(OpenStorage(bus, id, &storage), STATUS_SUCCESS);
        // The output starts at 7, so the 0 expected below must have been written by the driver.
        ULONG on = 1, off = 0, owned = 7;
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_SET_OWNER, &on, sizeof(on), NULL, 0).Status, STATUS_SUCCESS);
        // The same code with 0 as its input gives the ownership up, and the answer 0 confirms it.
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_SET_OWNER, &off, sizeof(off), &owned, sizeof(owned)).Status,
                  STATUS_SUCCESS);
        EXPECT_EQ(owned, 0u);
        // No input and an output of only two bytes: a request that does not have the lengths the
        // code needs is refused instead of being taken as a question or as 0.
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_SET_OWNER, NULL, 0, &owned, 2).Status, STATUS_INVALID_PARAMETER);
        NtClose(storage);
        NtClose(bus);
    });
    // Ending the process closes every handle it still has. If the hidden bus handle still carried
    // the ownership, the storage would go now.
    PlatTerminateProcess(owner, STATUS_SUCCESS);
    RunAsSystemThread([&] {
        LARGE_INTEGER wait;
        wait.QuadPart = -2000000;  // 200 ms for a teardown that must not come
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    });
    EXPECT_NE(FindStorage(id), nullptr);
    // The creating process is gone, so an administrator removes the storage.
    WithBusHandle([&](HANDLE bus) { EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS); }, Administrator);
    ExpectNothingBehind();
}

namespace {

struct IDENTITY_CASE {
    ULONG Code;
    ULONG Output;  // the exact length; one less and one more are refused
    std::vector<UCHAR> Expected;
};

// Turns values of different sizes into byte vectors, so that one table can hold the expected
// answers of all codes and compare them byte for byte.
std::vector<UCHAR> Bytes(const void* Data, size_t Length) {
    return std::vector<UCHAR>((const UCHAR*)Data, (const UCHAR*)Data + Length);
}

}  // namespace

// Each identity code answers exactly its length; any other length is refused and answers
// nothing.
TEST_F(StorageDeviceTest, TheIdentityCodesAnswerTheirExactLengths) {
    // The request differs from a plain disk in every property the codes report, so an answer with
    // a fixed default would be noticed.
    StorLibCreateStorageRequest request = DiskRequest();
    request.Characteristics = FILE_REMOVABLE_MEDIA;
    request.Options = 0x7;
    request.SectorSize = 2048;
    request.UniqueId = BusGuid;
    // One field is changed so that the storage's unique id and the bus GUID are not the same 16
    // bytes; a mix-up of the two codes would otherwise pass.
    request.UniqueId.Data1 = 0x12345678;
    StorageId id = CreateAsProgram(request);
    // On the empty bus this request gets 254, whereas plain disk requests are numbered from 0. The
    // expected answer for the storage id below relies on it.
    ASSERT_EQ(id, 254u);
    // The options appear in the upper half of the characteristics: 0x7 moved up by 16 bits is
    // 0x70000, and the removable flag is added below it.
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
            // The longest answer is 16 bytes and the longest length tried is 17, so 32 bytes are
            // enough for all cases.
            UCHAR output[32] = {};
            // These codes take no input, and bytes sent along must be ignored rather than refused.
            UCHAR input[3] = {1, 2, 3};  // any input
            IOCTL_RESULT result = Control(storage, c.Code, input, sizeof(input), output, c.Output);
            ASSERT_EQ(result.Status, STATUS_SUCCESS) << std::hex << c.Code;
            EXPECT_EQ(result.Information, c.Output);
            EXPECT_EQ(Bytes(output, c.Output), c.Expected) << std::hex << c.Code;
            // For a two-byte answer the lengths 1 and 3 are tried, for a GUID 15 and 17. Too long
            // is as wrong as too short, so callers cannot pass a buffer of a different structure
            // by mistake.
            for (ULONG length : {c.Output - 1, c.Output + 1}) {
                result = Control(storage, c.Code, NULL, 0, output, length);
                EXPECT_EQ(result.Status, STATUS_INVALID_PARAMETER) << std::hex << c.Code << " " << length;
                EXPECT_EQ(result.Information, 0u);
            }
        }
        ULONG handle;
        // Two bytes cannot hold the handle. The refusal must come instead of a handle that the
        // program would never learn of.
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_OPEN_STATE_EVENT, NULL, 0, &handle, 2).Status,
                  STATUS_INVALID_PARAMETER);
        // The kernel's question is not the program's.
        PVOID pointer;
        // The lengths are right for this question, so it is refused because it comes from a
        // program; kernel code asks it with StorLibQueryStoragePdo in the next test.
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_QUERY_STORAGE_PDO, &BusGuid, sizeof(BusGuid), &pointer,
                          sizeof(pointer))
                      .Status,
                  STATUS_INVALID_DEVICE_REQUEST);
        // A code that the storage does not know gets the same answer as one that a program may not
        // use.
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
    // Both storages are created by programs that have ended since, so only the devices themselves
    // are looked at, from a system thread.
    StorageId fixed = CreateAsProgram();
    StorLibCreateStorageRequest request = DiskRequest();
    request.Characteristics = FILE_REMOVABLE_MEDIA;
    StorageId removable = CreateAsProgram(request);
    RunAsSystemThread([&] {
        PDEVICE_OBJECT device = FindStorage(fixed);
        ASSERT_NE(device, nullptr);
        // The flag depends on the request: the plain disk has it, while the removable storage
        // checked below does not.
        EXPECT_TRUE(device->Characteristics & FILE_REMOTE_DEVICE);
        EXPECT_TRUE(device->Characteristics & FILE_AUTOGENERATED_DEVICE_NAME);
        EXPECT_EQ(device->SectorSize, 512u);
        EXPECT_TRUE(device->Flags & DO_DIRECT_IO);
        // The flag must be gone by the time the creation has returned, because a device that still
        // carries it cannot be opened.
        EXPECT_FALSE(device->Flags & DO_DEVICE_INITIALIZING);
        EXPECT_FALSE(FindStorage(removable)->Characteristics & FILE_REMOTE_DEVICE);

        PDEVICE_OBJECT answered = NULL;
        ASSERT_EQ(StorLibQueryStoragePdo(device, &answered), STATUS_SUCCESS);
        EXPECT_EQ(answered, device);
        // The answered device comes with a reference that belongs to the asker, so it is dropped
        // here.
        ObDereferenceObject(answered);
        // The bus is a device of the same library but not a storage, so the question fails there.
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
        // FindStorage has already dropped its reference. This one keeps the device in memory
        // through the teardown, since it is still passed to StorLibDereferenceStorage afterwards.
        ObReferenceObject(device);
        // Stands for the core's own hold on the storage. It protects the context, separately from
        // the reference on the device object above.
        PVOID context = StorLibReferenceStorage(device);
        ASSERT_NE(context, nullptr);
        PStoragePdoExtension pdo = PdoExtensionOf(device);
        // The identity starts with 0x0B in its first byte, and the call below must replace exactly
        // what is read here.
        EXPECT_EQ(pdo->PartitionIdentity[0], 0x0B);
        StorLibSetPartitionType(device, 0x07);
        EXPECT_EQ(pdo->PartitionIdentity[0], 0x07);
        // The flag is switched on and off again, so that both directions are seen to change the
        // option bit.
        StorLibSetStorageFlag(device, TRUE);
        EXPECT_TRUE(pdo->OptionsC & PDO_C_GUARD_SYNTHETIC);
        StorLibSetStorageFlag(device, FALSE);
        EXPECT_FALSE(pdo->OptionsC & PDO_C_GUARD_SYNTHETIC);

        // After the teardown the bus no longer finds the storage, yet its context must remain for
        // as long as the core's reference is held.
        StorLibStorageTeardown(device);
        EXPECT_EQ(FindStorage(id), nullptr);
        EXPECT_NE(PlatPoolOutstandingBytes(TEST_CORE::Tag), 0u) << "the core still holds the context";
        // This was the last reference, so the context's memory is freed inside this call and the
        // pool count drops to zero at once.
        StorLibDereferenceStorage(device);
        EXPECT_EQ(PlatPoolOutstandingBytes(TEST_CORE::Tag), 0u);
        // Only now may the device object itself go.
        ObDereferenceObject(device);
    });
    ExpectNothingBehind();
}

namespace {

// A request to a storage and its answer, by which program.
struct CODE_CASE {
    const char* Name;
    ULONG Code;
    // May be empty, in which case the request is sent with an input length of 0.
    std::vector<UCHAR> Input;
    ULONG Output;
    NTSTATUS Creator;  // from the creator's program
    NTSTATUS Other;    // from another user's program, before the creator's: no record set yet
    NTSTATUS Admin;    // from an administrator's program, after the others
};

// Gives the characters without a terminator, two bytes each, so "program.exe" becomes 22 bytes.
std::vector<UCHAR> Text(const std::u16string& Name) { return Bytes(Name.data(), Name.size() * sizeof(char16_t)); }

}  // namespace

// The record and process-list codes, each from the creator's program, another user's and an
// administrator's: changes only from the creator and the administrator, queries from any
// program the allowed-process list admits, lengths as the codes state them.
TEST_F(StorageDeviceTest, TheRecordAndProcessListCodesByRequestor) {
    // 65536 is one more than a 16-bit length can hold. The icon is 20 bytes long, a number that
    // the overflow check further down looks for.
    std::vector<UCHAR> icon(20, 0x5A), tooLong(65536, 1);
    // The order matters, because the cases share one storage. The icon is set before it is read,
    // and the list is cleared before the question that expects it to be empty. The other user runs
    // the table first, when no icon exists, so its read with 4 bytes succeeds where the creator's
    // later one overflows.
    CODE_CASE cases[] = {
        {"SetIcon", IOCTL_STORLIB_SET_ICON_RECORD, icon, 0, STATUS_SUCCESS, STATUS_ACCESS_DENIED, STATUS_SUCCESS},
        {"GetIconShort", IOCTL_STORLIB_GET_ICON_RECORD, {}, 3, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"GetIconOverflow", IOCTL_STORLIB_GET_ICON_RECORD, {}, 4, STATUS_BUFFER_OVERFLOW, STATUS_SUCCESS,
         STATUS_BUFFER_OVERFLOW},
        {"GetIcon", IOCTL_STORLIB_GET_ICON_RECORD, {}, 64, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
        {"SetDataTooLong", IOCTL_STORLIB_SET_DATA_RECORD, tooLong, 0, STATUS_INVALID_PARAMETER, STATUS_ACCESS_DENIED,
         STATUS_INVALID_PARAMETER},
        {"GetDataNone", IOCTL_STORLIB_GET_DATA_RECORD, {}, 4, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
        {"AddEmpty", IOCTL_STORLIB_ADD_PROCESS, {}, 0, STATUS_INVALID_PARAMETER, STATUS_ACCESS_DENIED,
         STATUS_INVALID_PARAMETER},
        {"ProcessCountShort", IOCTL_STORLIB_GET_PROCESS_COUNT, {}, 2, STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"Enumerate", IOCTL_STORLIB_ENUM_PROCESSES, {}, 8, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
        {"ClearList", IOCTL_STORLIB_CLEAR_PROCESS_LIST, {}, 0, STATUS_SUCCESS, STATUS_ACCESS_DENIED, STATUS_SUCCESS},
        {"IsAllowedWithEmptyList", IOCTL_STORLIB_IS_CALLER_ALLOWED, {}, 0, STATUS_NOT_FOUND, STATUS_NOT_FOUND,
         STATUS_NOT_FOUND},
    };
    PEPROCESS creator = CreateProcess();
    StorageId id;
    PlatRunInProcess(creator, [&] {
        HANDLE bus = OpenBus();
        ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        NtClose(bus);
    });
    // Sends one case and checks only the status; the result and the output are returned for the
    // callers that check more.
    auto run = [&](const CODE_CASE& c, HANDLE storage, NTSTATUS expected, const char* who) {
        UserBuffer<UCHAR> input(c.Input.data(), c.Input.size());
        // One byte more than the case asks for, so the buffer is never empty even when the output
        // length is 0.
        UserBuffer<UCHAR> answered(c.Output + 1);
        memset(answered, 0xEE, c.Output + 1);
        IOCTL_RESULT result = Control(storage, c.Code, input, input.Bytes(), answered, c.Output);
        EXPECT_EQ(result.Status, expected) << c.Name << " " << who;
        // The output is copied out because the user buffer goes away when this function returns.
        return std::make_pair(result, std::vector<UCHAR>(answered.get(), answered + c.Output + 1));
    };
    // First round of the table: every change is refused, so the storage reaches the creator's
    // round unaltered.
    WithStorage(id, [&](HANDLE, HANDLE storage) {
        for (const CODE_CASE& c : cases) run(c, storage, c.Other, "other");
    }, OtherUser);
    PlatRunInProcess(creator, [&] {
        HANDLE bus = OpenBus(), storage;
        ASSERT_EQ(OpenStorage(bus, id, &storage), STATUS_SUCCESS);
        for (const CODE_CASE& c : cases) {
            auto [result, output] = run(c, storage, c.Creator, "creator");
            if (c.Code == IOCTL_STORLIB_GET_ICON_RECORD && result.Status == STATUS_BUFFER_OVERFLOW) {
                // A buffer too small for the record but large enough for a ULONG receives the
                // needed length, 20, and the information counts just those four bytes.
                EXPECT_EQ(result.Information, 4u);
                EXPECT_EQ(*(PULONG)output.data(), 20u) << "the length it needs";
            }
            // The table reads the icon twice with usable lengths. The status tells them apart:
            // with 64 bytes the whole record comes back, and Information says how much of the
            // output is valid.
            if (c.Code == IOCTL_STORLIB_GET_ICON_RECORD && result.Status == STATUS_SUCCESS) {
                EXPECT_EQ(std::vector<UCHAR>(output.begin(), output.begin() + result.Information), icon);
            }
            if (c.Code == IOCTL_STORLIB_ENUM_PROCESSES) {
                // Two bytes are one zero character, the terminator of an empty text.
                EXPECT_EQ(result.Information, 2u);
                EXPECT_EQ(*(PUSHORT)output.data(), 0u) << "an empty list is one empty name";
            }
        }

        // Once the list names the creator's program, other programs are shut out of the
        // checked codes but may still learn that they are.
        std::vector<UCHAR> text = Text(u"program.exe");
        // The name is passed with its byte length and without a terminator, so the driver cannot
        // rely on finding one.
        UserBuffer<UCHAR> name(text.data(), text.size());
        ASSERT_EQ(Control(storage, IOCTL_STORLIB_ADD_PROCESS, name, name.Bytes(), NULL, 0).Status,
                  STATUS_SUCCESS);
        ULONG count = 0;
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_GET_PROCESS_COUNT, NULL, 0, &count, sizeof(count)).Status,
                  STATUS_SUCCESS);
        EXPECT_EQ(count, 1u);
        // The creator's program is now on the list, so it is still allowed. Until a name was
        // added, the same question was answered with STATUS_NOT_FOUND.
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_IS_CALLER_ALLOWED, NULL, 0, NULL, 0).Status, STATUS_SUCCESS);
        UCHAR listed[64] = {};
        IOCTL_RESULT result = Control(storage, IOCTL_STORLIB_ENUM_PROCESSES, NULL, 0, listed, sizeof(listed));
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        // Count is the name's 22 bytes. Four more are needed for two zero characters, one ending
        // the name and one ending the list, which makes 26.
        EXPECT_EQ(result.Information, name.Count() + 4);
        // The conversion stops at the first zero character, so it reads the first name of the list
        // only.
        EXPECT_EQ(std::u16string((const char16_t*)listed), u"program.exe");
        ULONG needed = 0;
        // Four bytes cannot hold the list but can hold the length it needs, in the same way as for
        // the icon record.
        result = Control(storage, IOCTL_STORLIB_ENUM_PROCESSES, NULL, 0, &needed, sizeof(needed));
        EXPECT_EQ(result.Status, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(needed, name.Count() + 4);
        NtClose(storage);
        NtClose(bus);
    });
    // The other user could read the icon while the list was empty. Now the list shuts it out of
    // that query as well, while the question about its own standing still gets an answer.
    WithStorage(id, [&](HANDLE bus, HANDLE storage) {
        UCHAR output[64];
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_GET_ICON_RECORD, NULL, 0, output, sizeof(output)).Status,
                  STATUS_ACCESS_DENIED);
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_IS_CALLER_ALLOWED, NULL, 0, NULL, 0).Status, STATUS_NOT_FOUND);
        EXPECT_EQ(DestroyStorage(bus, id), STATUS_ACCESS_DENIED);
    }, OtherUser);
    WithStorage(id, [&](HANDLE bus, HANDLE storage) {
        // Being an administrator does not help against the list: the two changes that succeed for
        // an administrator elsewhere in this test are refused while its program is not named.
        for (const CODE_CASE& c : cases) {
            if (c.Code != IOCTL_STORLIB_CLEAR_PROCESS_LIST && c.Code != IOCTL_STORLIB_SET_ICON_RECORD) continue;
            run(c, storage, STATUS_ACCESS_DENIED, "administrator outside the list");
        }
    }, Administrator);
    // Only a program on the list gets through to clear it, so the creator has to do this before
    // the administrator's round.
    PlatRunInProcess(creator, [&] {
        HANDLE bus = OpenBus(), storage;
        ASSERT_EQ(OpenStorage(bus, id, &storage), STATUS_SUCCESS);
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_CLEAR_PROCESS_LIST, NULL, 0, NULL, 0).Status, STATUS_SUCCESS);
        NtClose(storage);
        NtClose(bus);
    });
    WithStorage(id, [&](HANDLE bus, HANDLE storage) {
        // Last round, with the list empty again. The icon set by the creator is still there, which
        // is why the administrator's four-byte read overflows too.
        for (const CODE_CASE& c : cases) run(c, storage, c.Admin, "administrator");
        EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
    }, Administrator);
    ExpectNothingBehind();
}

// A paused control queue refuses the requests that must run there.
TEST_F(StorageDeviceTest, APausedControlQueueRefusesItsRequests) {
    StorageId id = CreateAsProgram();
    // No reference is held on the device. It stays valid because nothing destroys the storage
    // before the end of the test.
    PDEVICE_OBJECT device = FindStorage(id);
    ASSERT_NE(device, nullptr);
    // Pausing and resuming are done from a system thread, as kernel code would do them, and not by
    // the program that sends the requests.
    RunAsSystemThread([&] { PdoPauseQueue(device, TRUE); });
    WithStorage(id, [&](HANDLE, HANDLE storage) {
        ULONG count;
        // The process count has to be taken on the queue. It is refused at once instead of waiting
        // for the queue to resume, so a program cannot hang on a paused storage.
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_GET_PROCESS_COUNT, NULL, 0, &count, sizeof(count)).Status,
                  STATUS_INVALID_DEVICE_STATE);
        StorageId answered;
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_GET_STORAGE_ID, NULL, 0, &answered, sizeof(answered)).Status,
                  STATUS_SUCCESS)
            << "answered on the caller's thread";
    });
    RunAsSystemThread([&] { PdoResumeQueue(device); });
    WithStorage(id, [&](HANDLE bus, HANDLE storage) {
        // The same request as before must now succeed. The 7 shows that the count of 0 was really
        // written.
        ULONG count = 7;
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_GET_PROCESS_COUNT, NULL, 0, &count, sizeof(count)).Status,
                  STATUS_SUCCESS);
        EXPECT_EQ(count, 0u);
    });
    WithBusHandle([&](HANDLE bus) { EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS); }, Administrator);
    ExpectNothingBehind();
}

// Threads of the creator's program keep changing and asking a storage while another destroys
// it: every request ends, with an answer of the storage or of its deletion, and the storage
// leaves nothing, its records included.
TEST_F(StorageDeviceTest, RequestsRacingTheDestructionAllEnd) {
    constexpr ULONG Threads = 4;
    PEPROCESS creator = CreateProcess();
    StorageId id;
    // Each thread gets a handle of its own, opened in advance, so that none has to open the
    // storage while it is being destroyed and each can close its own at the end.
    std::vector<HANDLE> storages(Threads);
    PlatRunInProcess(creator, [&] {
        HANDLE bus = OpenBus();
        ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        for (HANDLE& storage : storages) ASSERT_EQ(OpenStorage(bus, id, &storage), STATUS_SUCCESS);
        NtClose(bus);
    });
    // Set only after DestroyStorage has returned. From then on no request that starts afterwards
    // may succeed.
    std::atomic<BOOLEAN> destroyed = FALSE;
    std::atomic<ULONG> unexpected = 0, answered = 0;
    std::vector<PETHREAD> threads;
    for (ULONG t = 0; t < Threads; t++) {
        PETHREAD thread;
        // The thread has to run in the creator's process: the storage handles belong to that
        // process, and changes are accepted from its program.
        ASSERT_EQ(PlatStartThreadInProcess(creator,
                                           [&, t] {
                                               UCHAR record[100] = {};
                                               for (ULONG round = 0; round < 2000; round++) {
                                                   // Read before the request is sent. Read afterwards,
                                                   // it would blame a request that succeeded just
                                                   // before the storage went.
                                                   BOOLEAN after = destroyed;
                                                   // Even rounds ask for the process count and odd
                                                   // rounds replace the data record, so the removal
                                                   // meets both readers and writers.
                                                   ULONG code = round % 2 ? IOCTL_STORLIB_SET_DATA_RECORD
                                                                          : IOCTL_STORLIB_GET_PROCESS_COUNT;
                                                   ULONG count;
                                                   NTSTATUS status =
                                                       code == IOCTL_STORLIB_SET_DATA_RECORD
                                                           ? Control(storages[t], code, record, sizeof(record),
                                                                     NULL, 0).Status
                                                           : Control(storages[t], code, NULL, 0, &count,
                                                                     sizeof(count)).Status;
                                                   answered++;
                                                   // The answers allowed besides success are those of a
                                                   // storage that is going or gone: its state, a
                                                   // cancelled request or a missing device.
                                                   if (status != STATUS_SUCCESS &&
                                                       status != STATUS_INVALID_DEVICE_STATE &&
                                                       status != STATUS_CANCELLED && status != STATUS_NO_SUCH_DEVICE) {
                                                       unexpected++;
                                                   }
                                                   // A success for a request that began after the
                                                   // destruction had returned means that the storage
                                                   // was still being served.
                                                   if (after && status == STATUS_SUCCESS) unexpected++;
                                                   // The threads go past round 1000 even when the
                                                   // storage disappears early, so requests are also
                                                   // sent to a storage that no longer exists. The limit
                                                   // of 2000 rounds ends the loop in any case.
                                                   if (after && round > 1000) break;
                                               }
                                               NtClose(storages[t]);
                                           },
                                           &thread),
                  STATUS_SUCCESS);
        threads.push_back(thread);
    }
    // Makes sure that requests are under way before the destruction starts; otherwise it could
    // finish before the first thread ran, and there would be no race.
    EXPECT_TRUE(Eventually([&] { return answered > 200; }));
    PlatRunInProcess(creator, [&] {
        HANDLE bus = OpenBus();
        EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
        destroyed = TRUE;
        NtClose(bus);
    });
    for (PETHREAD thread : threads) {
        // All threads are waited for before the counters are read, since they also use local
        // variables of this test by reference.
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(thread);
    }
    EXPECT_EQ(unexpected, 0u);
    ExpectNothingBehind();
}

namespace {

// The result of one mount request, with its output taken apart into the two values it carries.
struct MOUNT_ANSWER {
    IOCTL_RESULT Result;
    ULONG CoreAnswer;
    HANDLE BusHandle;
};

// The output is two ULONGs, eight bytes: first the core's answer, then the bus handle. Tests pass
// another length to see it refused.
MOUNT_ANSWER Mount(HANDLE Storage, ULONG OutputLength = 8) {
    ULONG output[2] = {};
    UCHAR block[16] = {};
    MOUNT_ANSWER answer = {};
    answer.Result = BusDeviceTest::ControlOf(Storage, IOCTL_STORLIB_MOUNT_MEDIA, block, sizeof(block), output,
                                          OutputLength);
    // Both values were set to zero before the call, so a refused mount that writes no output gives
    // a NULL handle.
    answer.CoreAnswer = output[0];
    // The handle is valid only in the process that sent the mount, so it has to be used and closed
    // there.
    answer.BusHandle = (HANDLE)(ULONG_PTR)output[1];
    return answer;
}

ULONG IsMounted(HANDLE Storage) {
    // The driver answers 0 or 1, so a 7 that comes back would show that nothing was written.
    ULONG mounted = 7;
    EXPECT_EQ(BusDeviceTest::ControlOf(Storage, IOCTL_STORLIB_IS_MEDIA_MOUNTED, NULL, 0, &mounted, sizeof(mounted))
                  .Status,
              STATUS_SUCCESS);
    return mounted;
}

NTSTATUS Unmount(HANDLE Storage) {
    return BusDeviceTest::ControlOf(Storage, IOCTL_STORLIB_UNMOUNT_MEDIA, NULL, 0, NULL, 0).Status;
}

}  // namespace

// The serving process mounts the media and gets the core's answer and a bus handle of its
// own; the mount is completed on that handle, after which closing it changes nothing; the
// unmount runs once.
TEST_F(StorageDeviceTest, MediaIsMountedCompletedAndUnmountedOnce) {
    // Everything runs in one process, which creates the storage, mounts it and uses the bus handle
    // it gets; that handle would mean nothing elsewhere.
    PEPROCESS server = CreateProcess();
    StorageId id;
    PlatRunInProcess(server, [&] {
        HANDLE bus = OpenBus(), storage;
        ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        ASSERT_EQ(OpenStorage(bus, id, &storage), STATUS_SUCCESS);
        // Three bytes cannot hold the answer, and the request is refused before anything is
        // mounted, as the count of mounts below confirms.
        EXPECT_EQ(Mount(storage, 3).Result.Status, STATUS_INVALID_PARAMETER);
        // The low 16 bits of 65536 are zero. A length stored in 16 bits would turn this large
        // buffer into an empty one, so the full length has to be checked.
        UserBuffer<UCHAR> large(65536);
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_MOUNT_MEDIA, NULL, 0, large, large.Bytes()).Status,
                  STATUS_INVALID_PARAMETER)
            << "never cut to 16 bits";
        MOUNT_ANSWER answer = Mount(storage);
        ASSERT_EQ(answer.Result.Status, STATUS_SUCCESS);
        EXPECT_EQ(answer.Result.Information, 8u);
        EXPECT_EQ(answer.CoreAnswer, TEST_CORE::MountAnswer);
        EXPECT_EQ(IsMounted(storage), 1u);
        // A second mount must not replace the first. The core is not even asked, since its count
        // stays at 1.
        EXPECT_EQ(Mount(storage).Result.Status, STATUS_DEVICE_BUSY) << "the first channel stays";
        EXPECT_EQ(TestCore.Mounts, 1u);
        // Even the creator cannot destroy a storage while its media is mounted; the same call
        // succeeds at the end, after the unmount.
        EXPECT_EQ(DestroyStorage(bus, id), STATUS_ACCESS_DENIED) << "in use";

        EXPECT_EQ(Control(bus, IOCTL_STORLIB_COMPLETE_MOUNT, NULL, 0, NULL, 0).Status, STATUS_INVALID_PARAMETER)
            << "the program's own bus handle carries no mount";
        // The completion takes the pending mount off this handle. The second attempt finds none
        // and is treated like the program's own handle above.
        EXPECT_EQ(Control(answer.BusHandle, IOCTL_STORLIB_COMPLETE_MOUNT, NULL, 0, NULL, 0).Status, STATUS_SUCCESS);
        EXPECT_EQ(Control(answer.BusHandle, IOCTL_STORLIB_COMPLETE_MOUNT, NULL, 0, NULL, 0).Status,
                  STATUS_INVALID_PARAMETER)
            << "completed once";
        // With the mount completed, the handle no longer carries anything. Closing it must not
        // unmount, unlike in the test where it closes before the completion.
        EXPECT_EQ(NtClose(answer.BusHandle), STATUS_SUCCESS) << "the handle is the caller's";
        EXPECT_EQ(TestCore.Unmounts, 0u);
        EXPECT_EQ(IsMounted(storage), 1u);

        // The unmount takes no input. A request with four extra bytes is refused and leaves the
        // media mounted.
        StorageId given = id;
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_UNMOUNT_MEDIA, &given, sizeof(given), NULL, 0).Status,
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(IsMounted(storage), 1u);
        EXPECT_EQ(Unmount(storage), STATUS_SUCCESS);
        EXPECT_EQ(TestCore.Unmounts, 1u);
        EXPECT_EQ(IsMounted(storage), 0u);
        // Nothing is mounted any more, and the refusal must not reach the core.
        EXPECT_EQ(Unmount(storage), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
        NtClose(storage);
        NtClose(bus);
    });
    ExpectNothingBehind();
}

// Another user's program may neither mount nor unmount the creator's storage.
TEST_F(StorageDeviceTest, AnotherUsersProgramCannotMountOrUnmount) {
    PEPROCESS creator = CreateProcess();
    StorageId id;
    // Keeps the handle of a mount that was never completed. It stays open in the creator's process
    // while others act on the storage.
    HANDLE busHandle = NULL;
    PlatRunInProcess(creator, [&] {
        HANDLE bus = OpenBus(), storage;
        ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        ASSERT_EQ(OpenStorage(bus, id, &storage), STATUS_SUCCESS);
        MOUNT_ANSWER answer = Mount(storage);
        ASSERT_EQ(answer.Result.Status, STATUS_SUCCESS);
        busHandle = answer.BusHandle;
        NtClose(storage);
        NtClose(bus);
    });
    WithStorage(id, [&](HANDLE, HANDLE storage) {
        // The handle itself was opened without trouble; it is the change that is refused, and the
        // media must still be mounted afterwards.
        EXPECT_EQ(Unmount(storage), STATUS_ACCESS_DENIED);
        EXPECT_EQ(IsMounted(storage), 1u);
    }, OtherUser);
    WithStorage(id, [&](HANDLE bus, HANDLE storage) {
        // The administrator undoes the creator's mount, although the creator's bus handle for it
        // is still open.
        EXPECT_EQ(Unmount(storage), STATUS_SUCCESS);
        EXPECT_EQ(Mount(storage).Result.Status, STATUS_SUCCESS) << "an administrator may mount";
        EXPECT_EQ(Unmount(storage), STATUS_SUCCESS);
    }, Administrator);
    // One unmount ended the creator's mount and one the administrator's own.
    EXPECT_EQ(TestCore.Unmounts, 2u);
    PlatRunInProcess(creator, [&] {
        // This handle still belongs to a mount that has been undone by someone else. Closing it
        // has to notice that and must not unmount a second time.
        EXPECT_EQ(NtClose(busHandle), STATUS_SUCCESS);
        HANDLE bus = OpenBus();
        EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
        NtClose(bus);
    });
    EXPECT_EQ(TestCore.Unmounts, 2u) << "the closed handle's mount was undone already";
    ExpectNothingBehind();
}

// A mount whose bus handle closes before the completion is undone; the storage can be
// mounted again. A mount the core refuses leaves the storage unmounted.
TEST_F(StorageDeviceTest, AMountIsUndoneWhenItsHandleClosesFirstOrTheCoreRefusesIt) {
    WithBusHandle([&](HANDLE bus) {
        StorageId id;
        ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        HANDLE storage;
        ASSERT_EQ(OpenStorage(bus, id, &storage), STATUS_SUCCESS);
        MOUNT_ANSWER answer = Mount(storage);
        ASSERT_EQ(answer.Result.Status, STATUS_SUCCESS);
        // The mount was not completed, so closing its handle takes it back: a program that ends
        // halfway through leaves no media mounted.
        EXPECT_EQ(NtClose(answer.BusHandle), STATUS_SUCCESS);
        EXPECT_EQ(TestCore.Unmounts, 1u);
        EXPECT_EQ(IsMounted(storage), 0u);

        // The core's refusal must reach the program as it is, and the storage must return to its
        // unmounted state.
        TestCore.RefuseMountWith = STATUS_DISK_FULL;
        EXPECT_EQ(Mount(storage).Result.Status, STATUS_DISK_FULL);
        // STATUS_SUCCESS switches the refusal off again for the mount that follows.
        TestCore.RefuseMountWith = STATUS_SUCCESS;
        EXPECT_EQ(IsMounted(storage), 0u);
        EXPECT_EQ(Unmount(storage), STATUS_INVALID_DEVICE_STATE);

        // Neither the undone nor the refused mount may leave the storage marked as busy, which
        // would make this one fail with STATUS_DEVICE_BUSY.
        answer = Mount(storage);
        ASSERT_EQ(answer.Result.Status, STATUS_SUCCESS) << "mountable again";
        EXPECT_EQ(Control(answer.BusHandle, IOCTL_STORLIB_COMPLETE_MOUNT, NULL, 0, NULL, 0).Status, STATUS_SUCCESS);
        NtClose(answer.BusHandle);
        EXPECT_EQ(Unmount(storage), STATUS_SUCCESS);
        EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
        NtClose(storage);
    });
    ExpectNothingBehind();
}

// An owner's storage with its media mounted goes with the owner: the media is unmounted
// first.
TEST_F(StorageDeviceTest, AMountedStorageDiesWithItsOwnerAfterItsUnmount) {
    PEPROCESS owner = CreateProcess();
    StorageId id;
    // None of the three handles is closed in this block, so all of them are closed by the end of
    // the process and in an order the test does not control.
    PlatRunInProcess(owner, [&] {
        HANDLE bus = OpenBus(), storage;
        ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        ASSERT_EQ(OpenStorage(bus, id, &storage), STATUS_SUCCESS);
        ULONG on = 1;
        ASSERT_EQ(Control(storage, IOCTL_STORLIB_SET_OWNER, &on, sizeof(on), NULL, 0).Status, STATUS_SUCCESS);
        MOUNT_ANSWER answer = Mount(storage);
        ASSERT_EQ(answer.Result.Status, STATUS_SUCCESS);
        // The completion frees the mount from its own bus handle. The unmount seen later must
        // therefore come from the loss of the owner and not from that handle's closing.
        EXPECT_EQ(Control(answer.BusHandle, IOCTL_STORLIB_COMPLETE_MOUNT, NULL, 0, NULL, 0).Status, STATUS_SUCCESS);
    });
    PlatTerminateProcess(owner, STATUS_SUCCESS);
    // Both conditions are needed: the storage leaves the bus before the last operation of its
    // removal has ended.
    EXPECT_TRUE(Eventually([&] { return FindStorage(id) == nullptr && Bus()->OperationsInProgress == 0; }));
    EXPECT_EQ(TestCore.Mounts, 1u);
    // Exactly one unmount: the media must not be left with the core, and the closing handles must
    // not unmount it twice.
    EXPECT_EQ(TestCore.Unmounts, 1u);
    ExpectNothingBehind();
}

// What the Mount Point Manager asks of a storage: its unique id and its name, counted and
// cut short as it expects. Mount point records are not built: none is counted or listed, and
// adding one is refused.
TEST_F(StorageDeviceTest, TheMountManagersQueriesAndTheMountPointCodes) {
    WithBusHandle([&](HANDLE bus) {
        StorageId id;
        ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        HANDLE storage;
        ASSERT_EQ(OpenStorage(bus, id, &storage), STATUS_SUCCESS);
        // Only digits, so the characters can be widened one by one when the expected texts are put
        // together.
        std::string number = std::to_string(id);
        struct TEXT_CASE {
            ULONG Code;
            std::u16string Expected;
        } texts[] = {{0x4D0000, BusGuidText + u"#0#" + std::u16string(number.begin(), number.end())},
                     {0x4D0008, u"\\Device\\" + BusGuidText + u"#0#" + std::u16string(number.begin(), number.end())}};
        for (const TEXT_CASE& c : texts) {
            UCHAR output[256] = {};
            IOCTL_RESULT result = Control(storage, c.Code, NULL, 0, output, sizeof(output));
            ASSERT_EQ(result.Status, STATUS_SUCCESS) << std::hex << c.Code;
            // The answer starts with a USHORT that gives the length of the text in bytes, and the
            // text follows without a terminator. This is why the information is the length plus 2.
            USHORT length = *(PUSHORT)output;
            EXPECT_EQ(result.Information, 2u + length);
            EXPECT_EQ(std::u16string((const char16_t*)(output + 2), length / 2), c.Expected);
            // Four bytes are enough for the length but not for the text: the caller learns the
            // length, can allocate it plus 2 and ask again. With three bytes it gets no such hint.
            result = Control(storage, c.Code, NULL, 0, output, 4);
            EXPECT_EQ(result.Status, STATUS_BUFFER_OVERFLOW);
            EXPECT_EQ(result.Information, 4u);
            EXPECT_EQ(*(PUSHORT)output, length) << "the length needed";
            EXPECT_EQ(Control(storage, c.Code, NULL, 0, output, 3).Status, STATUS_BUFFER_TOO_SMALL);
        }

        // The announcement gave the storage its drive letter; its own global link is no mount point.
        ULONG count = 7;
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_GET_MOUNT_POINT_COUNT, NULL, 0, &count, sizeof(count)).Status,
                  STATUS_SUCCESS);
        EXPECT_EQ(count, 1u);
        // The index of the wanted mount point starts at byte 8 of the 12 input bytes, so an
        // all-zero input asks for the first one.
        UCHAR index[12] = {}, record[64];
        IOCTL_RESULT got = Control(storage, IOCTL_STORLIB_GET_MOUNT_POINT, index, sizeof(index), record, sizeof(record));
        EXPECT_EQ(got.Status, STATUS_SUCCESS);
        // The record is a header of 24 bytes followed by the text, here the two characters of "D:"
        // in four bytes, which makes 28.
        EXPECT_EQ(got.Information, 28u);
        EXPECT_EQ(*(PULONG)record, 0x100u) << "a drive letter of the Mount Point Manager";
        EXPECT_EQ(std::u16string((const char16_t*)(record + 24), 2), u"D:");
        // Asks for index 1. Only one mount point is there, so this is already past the end.
        index[8] = 1;
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_GET_MOUNT_POINT, index, sizeof(index), record, sizeof(record)).Status,
                  STATUS_ARRAY_BOUNDS_EXCEEDED);
        // Eight bytes end just before the index, so the request is refused and no index is
        // assumed.
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_GET_MOUNT_POINT, index, 8, record, sizeof(record)).Status,
                  STATUS_INVALID_PARAMETER);
        // The request is of the header's size and more but entirely zero, and the refusal must
        // leave no mount point behind.
        UCHAR request[28] = {};
        EXPECT_EQ(Control(storage, IOCTL_STORLIB_ADD_MOUNT_POINT, request, sizeof(request), NULL, 0).Status,
                  STATUS_INVALID_PARAMETER)
            << "no logon ids";
        NtClose(storage);
        EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
    });
    ExpectNothingBehind();
}

// Only a storage made ejectable may be ejected, and only by its creator or an administrator:
// ejecting destroys it.
TEST_F(StorageDeviceTest, EjectingDestroysAnEjectableStorage) {
    PEPROCESS creator = CreateProcess();
    // Two storages of the same creator that differ only in their options, so the different outcome
    // of the ejection can come from nothing else.
    StorageId fixed, ejectable;
    PlatRunInProcess(creator, [&] {
        HANDLE bus = OpenBus();
        StorLibCreateStorageRequest request = DiskRequest();
        ASSERT_EQ(CreateStorage(bus, request, &fixed).Status, STATUS_SUCCESS);
        // This option is what makes a storage ejectable; the first storage was created before it
        // was set.
        request.Options = 0x2;
        ASSERT_EQ(CreateStorage(bus, request, &ejectable).Status, STATUS_SUCCESS);
        NtClose(bus);
    });
    RunAsProgram(OtherUser, [&] {
        HANDLE storage;
        ASSERT_EQ(OpenDisk(ejectable, &storage), STATUS_SUCCESS);
        // The storage is ejectable, so the refusal here is about the program that asks and not
        // about the storage.
        EXPECT_EQ(Control(storage, IOCTL_STORAGE_EJECT_MEDIA, NULL, 0, NULL, 0).Status, STATUS_ACCESS_DENIED);
        NtClose(storage);
    });
    PlatRunInProcess(creator, [&] {
        HANDLE bus = OpenBus();
        for (StorageId id : {fixed, ejectable}) {
            HANDLE storage;
            ASSERT_EQ(OpenDisk(id, &storage), STATUS_SUCCESS);
            // For the creator the outcome depends on the storage alone. The ejectable one answers
            // success while a handle to it is still open, which is closed next.
            EXPECT_EQ(Control(storage, IOCTL_STORAGE_EJECT_MEDIA, NULL, 0, NULL, 0).Status,
                      id == fixed ? STATUS_ACCESS_DENIED : STATUS_SUCCESS);
            NtClose(storage);
        }
        NtClose(bus);
    });
    // The removal may go on after the ejection has been answered, so its end is waited for and not
    // assumed.
    EXPECT_TRUE(Eventually([&] { return FindStorage(ejectable) == nullptr && Bus()->OperationsInProgress == 0; }));
    EXPECT_NE(FindStorage(fixed), nullptr);
    PlatRunInProcess(creator, [&] {
        HANDLE bus = OpenBus();
        EXPECT_EQ(DestroyStorage(bus, fixed), STATUS_SUCCESS);
        NtClose(bus);
    });
    ExpectNothingBehind();
}

namespace {

// The entries of a directory of the object namespace as `ntmachine ROOT obj` lists them:
// name, type and link target.
std::vector<std::string> Listing(const std::u16string& Directory) {
    // RtlInitUnicodeString only points at the text of Directory, so that string has to stay alive
    // until the enumeration is over.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Directory.c_str());
    std::vector<std::string> lines;
    EXPECT_EQ(ObpEnumerateDirectory(&name,
                                    [&](const OBP_DIRECTORY_ENTRY& Entry) {
                                        // Each character is narrowed to one byte, which is enough
                                        // for the plain ASCII names that the test looks for.
                                        std::string line(Entry.Name.begin(), Entry.Name.end());
                                        line += " <" + std::string(Entry.TypeName.begin(), Entry.TypeName.end()) + ">";
                                        const std::u16string& target = Entry.LinkTarget;
                                        // Only links have a target. A link is listed as "name
                                        // <SymbolicLink> -> target" and a device as "name
                                        // <Device>".
                                        if (!target.empty()) line += " -> " + std::string(target.begin(), target.end());
                                        lines.push_back(line);
                                    }),
              STATUS_SUCCESS);
    return lines;
}

BOOLEAN Lists(const std::vector<std::string>& Lines, const std::string& Prefix) {
    for (const std::string& line : Lines) {
        // Searching backwards from position 0 can match only at the very start of the line, so
        // this is a test for a prefix.
        if (line.rfind(Prefix, 0) == 0) return TRUE;
    }
    return FALSE;
}

}  // namespace

// A storage's device and its two links stand in the object namespace while it lives: the
// storage name leads to the device, the global link to the storage name, and that link is
// global even when its creator runs in a logon session with DOS devices of its own.
TEST_F(StorageDeviceTest, TheNamespaceShowsAStoragesDeviceAndLinks) {
    PLAT_PROCESS_OPTIONS session;
    session.LogonId = {0x1234, 0};
    StorageId id = 0xFFFFFFFF;
    WithBusHandle([&](HANDLE bus) { EXPECT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS); },
                  session);
    PDEVICE_OBJECT device = FindStorage(id);
    ASSERT_NE(device, nullptr);
    std::string guid(BusGuidText.begin(), BusGuidText.end()), number = std::to_string(id);
    UNICODE_STRING ownName = {};
    // ObQueryNameString puts the string's header and its characters into this one buffer. The name
    // taken from it points back into the buffer, which therefore has to outlive it.
    std::vector<UCHAR> nameBuffer(512);
    ULONG length;
    ASSERT_EQ(ObQueryNameString(device, nameBuffer.data(), (ULONG)nameBuffer.size(), &length), STATUS_SUCCESS);
    ownName = ((POBJECT_NAME_INFORMATION)nameBuffer.data())->Name;
    std::string own(ownName.Buffer, ownName.Buffer + ownName.Length / sizeof(WCHAR));

    std::vector<std::string> devices = Listing(u"\\Device"), links = Listing(u"\\GLOBAL??");
    // The first 8 characters of the name are "\Device\". They are cut off because the listing of
    // that directory shows names without it.
    EXPECT_TRUE(Lists(devices, own.substr(8) + " <Device>")) << own;
    // Together with the next check this follows the whole chain: the global link leads to the
    // storage name in \Device, and that name leads to the device's own one.
    EXPECT_TRUE(Lists(devices, guid + "#0#" + number + " <SymbolicLink> -> " + own));
    EXPECT_TRUE(Lists(links, guid + "#" + number + " <SymbolicLink> -> \\Device\\" + guid + "#0#" + number));

    WithBusHandle([&](HANDLE bus) { EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS); }, Administrator);
    devices = Listing(u"\\Device");
    links = Listing(u"\\GLOBAL??");
    // The prefix leaves out the storage id, so no link of any storage of this bus may remain.
    EXPECT_FALSE(Lists(devices, guid + "#0#"));
    EXPECT_FALSE(Lists(links, guid + "#"));
    ExpectNothingBehind();
}

// The completion of a mount takes only a pending mount off a bus handle: a program that sends
// it on every handle it holds, the owner's hidden bus handle among them, still loses its
// storage when it ends.
TEST_F(StorageDeviceTest, CompletingAMountOnTheOwnersHandleLeavesTheOwnerInPlace) {
    PEPROCESS owner = CreateProcess();
    StorageId id;
    PlatRunInProcess(owner, [&] {
        HANDLE bus = OpenBus(), storage;
        ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        ASSERT_EQ(OpenStorage(bus, id, &storage), STATUS_SUCCESS);
        ULONG on = 1;
        ASSERT_EQ(Control(storage, IOCTL_STORLIB_SET_OWNER, &on, sizeof(on), NULL, 0).Status, STATUS_SUCCESS);
        ULONG refused = 0;
        // Handle values are multiples of four, so these 64 values cover the handles of a small
        // process, including those the program was never told about.
        for (ULONG_PTR value = 4; value <= 256; value += 4) {
            // STATUS_INVALID_PARAMETER is what a bus handle without a pending mount answers.
            // Counting it shows that the loop has really reached the hidden handle and not only
            // the known one.
            if (Control((HANDLE)value, IOCTL_STORLIB_COMPLETE_MOUNT, NULL, 0, NULL, 0).Status ==
                STATUS_INVALID_PARAMETER) {
                refused++;
            }
        }
        EXPECT_GE(refused, 2u) << "the program's own bus handle and the owner's";
        NtClose(storage);
        NtClose(bus);
    });
    // If one of the completions had taken the ownership off its handle, the storage would now
    // outlive its owner and the wait below would fail.
    PlatTerminateProcess(owner, STATUS_SUCCESS);
    EXPECT_TRUE(Eventually([&] { return FindStorage(id) == nullptr && Bus()->OperationsInProgress == 0; }));
    ExpectNothingBehind();
}

// The unmount dismounts the volume mounted on the storage through an open of its own: the
// volume is allowed to go, then dismounted, and the open stays until the core has closed the
// storage's channel, so the volume is referenced through the whole unmount.
TEST_F(StorageDeviceTest, AnUnmountDismountsTheMountedVolumeThroughItsOwnOpen) {
    // The recording file system is started first, so that it is there to take the volume when the
    // mount is completed.
    ASSERT_EQ(MachineStartLinkedDriver(u"recordfs", RecordingFsEntry, NULL), STATUS_SUCCESS);
    PEPROCESS server = CreateProcess();
    PlatRunInProcess(server, [&] {
        HANDLE bus = OpenBus(), storage;
        StorageId id;
        ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
        ASSERT_EQ(OpenStorage(bus, id, &storage), STATUS_SUCCESS);
        MOUNT_ANSWER answer = Mount(storage);
        ASSERT_EQ(answer.Result.Status, STATUS_SUCCESS);
        ASSERT_EQ(Control(answer.BusHandle, IOCTL_STORLIB_COMPLETE_MOUNT, NULL, 0, NULL, 0).Status, STATUS_SUCCESS);
        // The mount is completed, so this leaves the media mounted and the unmount below is the
        // only one.
        NtClose(answer.BusHandle);
        ASSERT_NE(RecordingFs.Volume, nullptr) << "the completed mount had the volume mounted";
        {
            // The list is shared with the file system, so it is changed under its lock. The inner
            // block releases the lock again before the unmount adds new entries.
            std::lock_guard<std::mutex> guard(RecordingFs.Lock);
            RecordingFs.Seen.clear();  // the mount's own open
        }
        EXPECT_EQ(Unmount(storage), STATUS_SUCCESS);
        EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
        NtClose(storage);
        NtClose(bus);
    });
    // The expected entries are built from the control codes themselves, in the upper-case
    // hexadecimal form that the recorder writes.
    char allow[32], dismount[32];
    snprintf(allow, sizeof(allow), "fsctl %X 1 0", (ULONG)FSCTL_VEXO_ALLOW_DISMOUNT);
    snprintf(dismount, sizeof(dismount), "fsctl %X 0 0", (ULONG)FSCTL_DISMOUNT_VOLUME);
    std::lock_guard<std::mutex> guard(RecordingFs.Lock);
    // The whole list is compared, so a missing step, an additional open or the dismount coming
    // before its permission all fail. The close has to be the last entry.
    EXPECT_EQ(RecordingFs.Seen, (std::vector<std::string>{"open 0", allow, dismount, "close 1"}));
}
