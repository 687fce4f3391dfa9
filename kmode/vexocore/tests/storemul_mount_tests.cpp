// Mounting a storage's media: the checks of the mount block, the identity the mount leaves
// for the volume, the channel it creates in the mounting process with its termination
// event, the unmount, and the partition type the storage reports.
#include "storage_test.h"

#include <cstring>

namespace {

// Fills output buffers before a mount, so that bytes the mount wrote can be told from bytes it
// left alone.
constexpr UCHAR Untouched = 0xCC;

// Looks an event up by name and returns it with a reference that the caller must drop with
// ObDereferenceObject. A failed lookup is recorded as a test failure and returns null, so callers
// check the pointer before using it.
PKEVENT ReferenceEvent(const std::u16string& Name) {
    UNICODE_STRING name;
    // The string is not copied, only pointed to; Name outlives the lookup, so that is enough here.
    RtlInitUnicodeString(&name, Name.c_str());
    PVOID event = nullptr;
    EXPECT_EQ(
        ObReferenceObjectByName(&name, OBJ_CASE_INSENSITIVE, NULL, 0, ExEventObjectType, KernelMode, NULL, &event),
        STATUS_SUCCESS);
    return (PKEVENT)event;
}

// One refused mount. Edit changes the default block, or leaves it alone when null. Length is the
// block length given to the mount, independent of the structure's real size. Line and Text are
// what the logged event must carry, Text being the offending number in decimal.
struct REFUSAL_CASE {
    const char* Name;
    std::function<void(STORAGE_MOUNT_PARAMETERS*)> Edit;
    ULONG Length;
    USHORT OutputLength;
    ULONG Line;
    const char* Text;  // the offending value
};

class MountRefusalTest : public StorageTest, public ::testing::WithParamInterface<REFUSAL_CASE> {};

// One accepted mount. A null Edit mounts the default block. DeviceSectorSize is what the storage
// is created with, and SectorSize what the mount must settle on.
struct ACCEPT_CASE {
    const char* Name;
    USHORT DeviceSectorSize;
    std::function<void(STORAGE_MOUNT_PARAMETERS*)> Edit;
    USHORT OutputLength;
    ULONG SectorSize;  // as resolved
};

class MountAcceptTest : public StorageTest, public ::testing::WithParamInterface<ACCEPT_CASE> {};

// Gives test instances readable names from the Name field of any case type. The test framework
// needs these names to be unique within a table and made of letters, digits and underscores.
template <typename CASE>
std::string CaseName(const ::testing::TestParamInfo<CASE>& Info) {
    return std::string(Info.param.Name);
}

}  // namespace

// A refusal must leave no trace except one event: the output bytes and their length keep their
// values, no channel exists, and the storage still counts as unmounted.
TEST_P(MountRefusalTest, RefusesTheBlockLogsTheValueAndKeepsNothing) {
    const REFUSAL_CASE& each = GetParam();
    TEST_STORAGE storage = CreateStorage(5);
    PEPROCESS server = CreateProcess();
    STORAGE_MOUNT_PARAMETERS parameters = MountBlock();
    if (each.Edit) each.Edit(&parameters);
    // The block is copied into a larger zeroed buffer, so that the case with a length of 41 still
    // points at valid memory behind the 40-byte structure.
    UCHAR block[64] = {};
    std::memcpy(block, &parameters, sizeof(parameters));
    USHORT outputLength = each.OutputLength;
    UCHAR output[8];
    std::memset(output, Untouched, sizeof(output));

    EXPECT_EQ(Mount(server, storage, block, each.Length, &outputLength, output), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(outputLength, each.OutputLength);
    for (UCHAR byte : output) EXPECT_EQ(byte, Untouched);

    std::vector<DRIVER_EVENT> events = Events("storemul.cpp");
    // Exactly one event shows that checking stops at the first failure, even when the block has
    // more than one fault.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(events[0].Data.Line, each.Line);
    EXPECT_EQ(events[0].Data.Text, each.Text);

    EXPECT_TRUE(HasNoChannels());
    EXPECT_EQ(Identity(storage).ProcessId, (HANDLE)NULL);
    ULONGLONG size = 0;
    // Without a mounted media the size request fails with this status, and no serving process
    // exists here that could have answered it.
    EXPECT_EQ(Slots().GetSize(storage.Device, storage.Context, &size), STATUS_INVALID_DEVICE_STATE);
}

// The rows sit next to accepted values. The block must be exactly 40 bytes. Limits of 1 and 65535
// fail while 2 and 65534 pass. A sector size of 768 is larger than the device's but no multiple of
// it, and 256 is smaller. Eleven characters are 22 bytes, over the 20 that ten take, and 7 bytes
// is no whole number of characters. Output lengths 2 and 6 fail where 4 and 8 pass.
INSTANTIATE_TEST_SUITE_P(
    Blocks, MountRefusalTest,
    ::testing::Values(
        REFUSAL_CASE{"ThirtyNineBytes", nullptr, 39, 4, 902, "39"},
        REFUSAL_CASE{"FortyOneBytes", nullptr, 41, 4, 902, "41"},
        REFUSAL_CASE{"NameLimitOne", [](STORAGE_MOUNT_PARAMETERS* b) { b->MaxNameLength = 1; }, 40, 4, 911, "1"},
        REFUSAL_CASE{"NameLimitTooLong", [](STORAGE_MOUNT_PARAMETERS* b) { b->MaxNameLength = 65535; }, 40, 4, 911,
                     "65535"},
        REFUSAL_CASE{"PathLimitZero", [](STORAGE_MOUNT_PARAMETERS* b) { b->MaxPathLength = 0; }, 40, 4, 918, "0"},
        REFUSAL_CASE{"PathLimitTooLong", [](STORAGE_MOUNT_PARAMETERS* b) { b->MaxPathLength = 65535; }, 40, 4, 918,
                     "65535"},
        REFUSAL_CASE{"SectorSizeNotAMultiple", [](STORAGE_MOUNT_PARAMETERS* b) { b->SectorSize = 768; }, 40, 4, 927,
                     "768"},
        REFUSAL_CASE{"SectorSizeBelowTheDevices", [](STORAGE_MOUNT_PARAMETERS* b) { b->SectorSize = 256; }, 40, 4,
                     927, "256"},
        REFUSAL_CASE{"ElevenCharacterName", [](STORAGE_MOUNT_PARAMETERS* b) { *b = MountBlock(u"ABCDEFGHIJK"); }, 40,
                     4, 934, "22"},
        REFUSAL_CASE{"OddNameLength", [](STORAGE_MOUNT_PARAMETERS* b) { b->FileSystemNameLength = 7; }, 40, 4, 934,
                     "7"},
        REFUSAL_CASE{"TwoByteOutput", nullptr, 40, 2, 946, "2"},
        REFUSAL_CASE{"SixByteOutput", nullptr, 40, 6, 946, "6"},
        // The first failed check is the one reported.
        REFUSAL_CASE{"PathLimitBeforeOutput", [](STORAGE_MOUNT_PARAMETERS* b) { b->MaxPathLength = 1; }, 40, 6, 918,
                     "1"}),
    CaseName<REFUSAL_CASE>);

// Follows a good mount from the answer to its use: the handle is read from the output, the settled
// sector size is compared in block and identity, and a thread of the mounting process attaches
// with the handle.
TEST_P(MountAcceptTest, AnswersTheChannelHandleInFourBytes) {
    const ACCEPT_CASE& each = GetParam();
    TEST_STORAGE storage = CreateStorage(6, each.DeviceSectorSize);
    PEPROCESS server = CreateProcess();
    STORAGE_MOUNT_PARAMETERS block = MountBlock();
    if (each.Edit) each.Edit(&block);
    USHORT outputLength = each.OutputLength;
    UCHAR output[8];
    std::memset(output, Untouched, sizeof(output));

    ASSERT_EQ(Mount(server, storage, &block, sizeof(block), &outputLength, output), STATUS_SUCCESS);
    // The length comes back as the size of the answer, not the size offered. With eight bytes
    // offered it changes from 8 to 4, and bytes 4 to 7 must still hold the fill value.
    EXPECT_EQ(outputLength, sizeof(STORAGE_MOUNT_ANSWER));
    for (size_t i = sizeof(STORAGE_MOUNT_ANSWER); i < sizeof(output); i++)
        EXPECT_EQ(output[i], Untouched) << "the storage bus's own bytes at " << i;
    // The star is a dereference, not a product: the output is read as the answer type and widened
    // to pointer size before it becomes a handle.
    HANDLE channelHandle = (HANDLE)(ULONG_PTR) * (STORAGE_MOUNT_ANSWER*)output;
    // A kernel handle would be of no use to the mounting process, which has to open the channel
    // from user mode.
    EXPECT_FALSE(ObIsKernelHandle(channelHandle)) << "a handle of the mounting process";
    // The mount writes into the caller's block. A size of 0 on a 512-byte device comes back as
    // 512, and 1024 stays 1024.
    EXPECT_EQ(block.SectorSize, each.SectorSize) << "the resolved sector size goes back into the block";
    EXPECT_EQ(Identity(storage).SectorSize, each.SectorSize);
    EXPECT_TRUE(Events("storemul.cpp").empty());

    // The channel is the mounting process's: its threads attach with that handle.
    SERVING_THREAD serving(server, channelHandle);
    EXPECT_EQ(serving.AttachStatus(), STATUS_SUCCESS);
    serving.CloseThreadHandle();
    PlatTerminateProcess(server, STATUS_SUCCESS);
}

// The accepted ends of the ranges. The default block leaves the sector size to the device, giving
// 512 or 4096, while 1024 passes as twice 512. Ten characters and an empty name both mount, as do
// limits of 2 and 65534.
INSTANTIATE_TEST_SUITE_P(
    Blocks, MountAcceptTest,
    ::testing::Values(
        ACCEPT_CASE{"SectorSizeZeroIsTheDevices", 512, nullptr, 4, 512},
        ACCEPT_CASE{"SectorSizeTwiceTheDevices", 512, [](STORAGE_MOUNT_PARAMETERS* b) { b->SectorSize = 1024; }, 4,
                    1024},
        ACCEPT_CASE{"SectorSizeOfALargeSectorDevice", 4096, nullptr, 4, 4096},
        ACCEPT_CASE{"TenCharacterName", 512, [](STORAGE_MOUNT_PARAMETERS* b) { *b = MountBlock(u"ABCDEFGHIJ"); }, 4,
                    512},
        ACCEPT_CASE{"NoName", 512, [](STORAGE_MOUNT_PARAMETERS* b) { *b = MountBlock(u""); }, 4, 512},
        ACCEPT_CASE{"ShortestLimits", 512,
                    [](STORAGE_MOUNT_PARAMETERS* b) { b->MaxNameLength = b->MaxPathLength = 2; }, 4, 512},
        ACCEPT_CASE{"LongestLimits", 512,
                    [](STORAGE_MOUNT_PARAMETERS* b) { b->MaxNameLength = b->MaxPathLength = 65534; }, 4, 512},
        ACCEPT_CASE{"EightByteOutput", 512, nullptr, 8, 512}),
    CaseName<ACCEPT_CASE>);

TEST_F(StorageTest, TheMountLeavesTheVolumeItsIdentity) {
    TEST_STORAGE storage = CreateStorage(8);
    // The flags are given as separate bits and must come back combined: 0x40000, 0x200 and 0x1
    // make 0x40201.
    STORAGE_MOUNT_PARAMETERS block = MountBlock(u"FAT32", 0x40000 | 0x200 | 0x1);
    block.MaxNameLength = 254;
    block.MaxPathLength = 1024;
    block.SectorSize = 2048;
    MountStorage(&storage, block);

    STORAGE_IDENTITY identity = Identity(storage);
    EXPECT_EQ(identity.ProcessId, PsGetProcessId(storage.Server));
    EXPECT_EQ(identity.MountFlags, 0x40201u);
    EXPECT_EQ(identity.MaxNameLength, 254);
    EXPECT_EQ(identity.MaxPathLength, 1024);
    EXPECT_EQ(identity.SectorSize, 2048u);
    // The length is in bytes, so the five characters of FAT32 count as 10. The positions behind
    // them must read zero, so nothing stale shows in the rest of the array.
    ASSERT_EQ(identity.FileSystemNameLength, 10);
    EXPECT_EQ(std::u16string(identity.FileSystemName, 5), u"FAT32");
    for (size_t i = 5; i < 10; i++) EXPECT_EQ(identity.FileSystemName[i], 0) << i;
}

// The serving process learns of the channel's end by this event, named after the service
// and the storage id.
TEST_F(StorageTest, TheChannelsTerminationEventIsSignalledWhenTheServingProcessLetsGo) {
    TEST_STORAGE storage = CreateStorage(9);
    MountStorage(&storage);
    // The name ends in the storage id in decimal, 9 here, which keeps the events of different
    // storages apart.
    PKEVENT event = ReferenceEvent(u"\\BaseNamedObjects\\torv6TerminationEvent9");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(KeReadStateEvent(event), 0);
    PlatTerminateProcess(storage.Server, STATUS_SUCCESS);
    // The event is polled because the channel's end need not be complete when the termination call
    // returns.
    EXPECT_TRUE(Eventually([&] { return KeReadStateEvent(event) != 0; }));
    ObDereferenceObject(event);
}

// The mount has to create its termination event new. If it opened an existing one, a stranger's
// event would stand for the channel's end, so a taken name fails the whole mount.
TEST_F(StorageTest, AMountWhoseEventNameIsTakenFailsAndIsLogged) {
    UNICODE_STRING name;
    // The number at the end must match the id of the storage created below, or the names would not
    // collide.
    RtlInitUnicodeString(&name, u"\\BaseNamedObjects\\torv6TerminationEvent11");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE squatter;
    ASSERT_EQ(ZwCreateEvent(&squatter, EVENT_ALL_ACCESS, &attributes, NotificationEvent, FALSE), STATUS_SUCCESS);

    TEST_STORAGE storage = CreateStorage(11);
    PEPROCESS server = CreateProcess();
    STORAGE_MOUNT_PARAMETERS block = MountBlock();
    USHORT outputLength = 4;
    UCHAR output[8] = {};
    EXPECT_EQ(Mount(server, storage, &block, sizeof(block), &outputLength, output), STATUS_OBJECT_NAME_COLLISION);
    std::vector<DRIVER_EVENT> events = Events("storemul.cpp");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Status, STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(events[0].Data.Line, 968u);
    // The event is part of setting up the channel, so its failure must take the channel down again
    // and leave the storage unmounted.
    EXPECT_TRUE(HasNoChannels());
    ULONGLONG size = 0;
    EXPECT_EQ(Slots().GetSize(storage.Device, storage.Context, &size), STATUS_INVALID_DEVICE_STATE);
    // Closed last, because the name is free again once the last handle to the event is gone, and
    // it has to stay taken during the mount.
    ZwClose(squatter);
}

// Takes one context through mount, unmount, a second unmount and a new mount, to show that an
// unmount leaves nothing behind that hinders the next media.
TEST_F(StorageTest, UnmountingClosesTheChannelAndTheMediaMountsAgain) {
    TEST_STORAGE storage = CreateStorage(4);
    MountStorage(&storage);
    {
        SERVING_THREAD serving(storage.Server, storage.ChannelHandle);
        ASSERT_EQ(serving.AttachStatus(), STATUS_SUCCESS);
        serving.StartExchange();  // waits for a request
        // The serving thread is parked waiting for a request, so the unmount has to wake it; its
        // exchange then ends with STATUS_CANCELLED instead of hanging.
        Slots().UnmountMedia(storage.Device, storage.Context);
        EXPECT_EQ(serving.WaitCall(), STATUS_CANCELLED);
    }
    ULONGLONG size = 0;
    EXPECT_EQ(Slots().GetSize(storage.Device, storage.Context, &size), STATUS_INVALID_DEVICE_STATE);
    // A repeated unmount must be harmless, as the context has no channel left to close.
    Slots().UnmountMedia(storage.Device, storage.Context);  // nothing left to unmount
    // The serving process may still hold its channel handle after the unmount. Its end lets go of
    // that handle, and the poll allows for the channel disappearing a little later.
    PlatTerminateProcess(storage.Server, STATUS_SUCCESS);
    EXPECT_TRUE(Eventually(HasNoChannels));

    MountStorage(&storage);
    SERVING_THREAD serving(storage.Server, storage.ChannelHandle);
    EXPECT_EQ(serving.AttachStatus(), STATUS_SUCCESS);
    // The identity must follow the new mount and not keep the process of the first one.
    EXPECT_EQ(Identity(storage).ProcessId, PsGetProcessId(storage.Server));
}

// Freeing the context must do the unmount's work when none came before it, otherwise the parked
// serving thread would wait on a channel without a storage.
TEST_F(StorageTest, AStorageFreedWithItsMediaMountedClosesTheChannel) {
    TEST_STORAGE storage = CreateStorage(3);
    MountStorage(&storage);
    SERVING_THREAD serving(storage.Server, storage.ChannelHandle);
    ASSERT_EQ(serving.AttachStatus(), STATUS_SUCCESS);
    serving.StartExchange();
    FreeContext(storage.Device, storage.Context);
    EXPECT_EQ(serving.WaitCall(), STATUS_CANCELLED);
}

// The serving process's end closes the channel and asks the storage bus to dismount and
// unmount; until the bus has done so, requests on the closed channel are refused at once.
TEST_F(StorageTest, RequestsAfterTheServingProcessEndedAreRefusedUntilTheMediaMountsAgain) {
    TEST_STORAGE storage = CreateStorage(2);
    MountStorage(&storage);
    PlatTerminateProcess(storage.Server, STATUS_SUCCESS);
    ULONGLONG size = 0;
    // The context still has its closed channel here, hence STATUS_ACCESS_DENIED. After an unmount
    // the channel is gone and the same call gives STATUS_INVALID_DEVICE_STATE instead.
    EXPECT_EQ(Slots().GetSize(storage.Device, storage.Context, &size), STATUS_ACCESS_DENIED);
    // The test calls the unmount itself, in the place of the storage bus.
    Slots().UnmountMedia(storage.Device, storage.Context);
    EXPECT_TRUE(Eventually(HasNoChannels));
    MountStorage(&storage);
    EXPECT_FALSE(HasNoChannels());
}

struct PARTITION_CASE {
    const char* Name;
    std::u16string FileSystemName;
    UCHAR Type;
};

// Needs no storage or channel, since the partition type is worked out from the name alone.
class PartitionTypeTest : public ::testing::TestWithParam<PARTITION_CASE> {};

TEST_P(PartitionTypeTest, FollowsTheFileSystemName) {
    const PARTITION_CASE& each = GetParam();
    UNICODE_STRING name;
    name.Buffer = (PWSTR)each.FileSystemName.c_str();
    // Lengths are in bytes and leave out the terminator, so NTFS counts as 8. The empty name gives
    // a length of 0 with a buffer that is still valid.
    name.Length = name.MaximumLength = (USHORT)(each.FileSystemName.size() * sizeof(WCHAR));
    EXPECT_EQ(StoragePartitionType(&name), each.Type);
}

// NTFS must be the whole name, in either case, so NTFS5 falls to the default 0x0B. FAT counts as a
// beginning, so FAT32 and fat both give 0x0C, while exFAT has it in the wrong place and FA is too
// short.
INSTANTIATE_TEST_SUITE_P(Names, PartitionTypeTest,
                         ::testing::Values(PARTITION_CASE{"Ntfs", u"NTFS", 0x07},
                                           PARTITION_CASE{"NtfsLowerCase", u"ntfs", 0x07},
                                           PARTITION_CASE{"NtfsWithMore", u"NTFS5", 0x0B},
                                           PARTITION_CASE{"Fat32", u"FAT32", 0x0C},
                                           PARTITION_CASE{"Fat", u"fat", 0x0C},
                                           PARTITION_CASE{"FatInside", u"exFAT", 0x0B},
                                           PARTITION_CASE{"TwoCharacters", u"FA", 0x0B},
                                           PARTITION_CASE{"Empty", u"", 0x0B},
                                           PARTITION_CASE{"Other", u"VexoFS", 0x0B}),
                         CaseName<PARTITION_CASE>);
