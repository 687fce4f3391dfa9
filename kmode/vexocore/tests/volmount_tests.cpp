// Mounting and verifying volumes: a program's open of a storage of the bus mounts its volume
// with the label and serial number its serving process gives; disks without this driver's
// marker stay unmounted; each mount's step that fails leaves nothing behind; a verify keeps,
// or gives up, the volume by its serial number; and mounted volumes go when their device's
// volumes are invalidated, when the storage's serving process dies meanwhile too.
#include "volmount_test.h"

#include <cstring>

namespace {

std::u16string VpbLabel(PVPB Vpb) { return std::u16string(Vpb->VolumeLabel, Vpb->VolumeLabelLength / sizeof(WCHAR)); }

}  // namespace

TEST_F(VolumeMountTest, AProgramsOpenMountsTheVolumeWithTheServingProcesssLabel) {
    BUS_STORAGE* storage = CreateBusStorage();
    storage->SetAnswer({.Serial = 0xCAFE0001, .Label = u"Data"});
    PVCB vcb = Mount(storage);
    ASSERT_NE(vcb, nullptr);
    EXPECT_EQ(storage->LabelRequests, 1u);
    EXPECT_EQ(storage->LabelParameterCount, 1u) << "the mount asks for the label";
    PVPB vpb = storage->Device->Vpb;
    EXPECT_EQ(vpb->SerialNumber, 0xCAFE0001u);
    EXPECT_EQ(VpbLabel(vpb), u"Data");
    EXPECT_EQ(vcb->Vpb, vpb);
    EXPECT_EQ(vcb->StorageDevice, storage->Device);
    EXPECT_EQ(vcb->VcbCondition, (ULONG)VcbGood);
    ASSERT_NE(vcb->RootDcb, nullptr);
    EXPECT_EQ(vcb->RootDcb->FileId, FS_ROOT_FILE_ID);
    EXPECT_EQ(std::u16string(vcb->FileSystemName, vcb->FileSystemNameLength / sizeof(WCHAR)), u"NTFS");
    PDEVICE_OBJECT volume = vpb->DeviceObject;
    EXPECT_EQ(volume->DeviceType, (DEVICE_TYPE)FILE_DEVICE_DISK_FILE_SYSTEM);
    EXPECT_EQ(volume->StackSize, storage->Device->StackSize + 1);
    EXPECT_EQ(volume->SectorSize, 512);
    EXPECT_FALSE(volume->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(vpb->ReferenceCount, vcb->StreamFileResidualReferences) << "only the volume's own stream file holds it";

    // A second open finds the volume mounted and asks nothing.
    std::unique_ptr<PROGRAM_CALL> again = OpenVolume(*storage);
    EXPECT_EQ(again->Wait(), STATUS_NOT_A_DIRECTORY);
    EXPECT_EQ(MountedVcb(*storage), vcb);
    EXPECT_EQ(storage->LabelRequests, 1u);
}

namespace {

// A mount or verify request sent to Target as the I/O manager sends it (the VPB and the
// storage device in the same places of both); Armed runs once the request is built.
NTSTATUS SendVolumeRequest(PDEVICE_OBJECT Target, UCHAR MinorFunction, PDEVICE_OBJECT Device,
                           std::function<void()> Armed = nullptr) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(Target->StackSize, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    irp->UserIosb = &ioStatus;
    irp->UserEvent = &done;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    stack->MinorFunction = MinorFunction;
    stack->Parameters.MountVolume.Vpb = Device->Vpb;
    stack->Parameters.MountVolume.DeviceObject = Device;
    if (Armed) Armed();
    NTSTATUS status = IoCallDriver(Target, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    return status;
}

NTSTATUS SendMount(PDEVICE_OBJECT Device, std::function<void()> Armed = nullptr) {
    return SendVolumeRequest(FsData.DiskFileSystemDeviceObject, IRP_MN_MOUNT_VOLUME, Device, Armed);
}

// To the volume mounted on the device.
NTSTATUS SendVerify(PDEVICE_OBJECT Device) {
    return SendVolumeRequest(Device->Vpb->DeviceObject, IRP_MN_VERIFY_VOLUME, Device);
}

struct MARKER_CASE {
    const char* Name;
    const char* FirstBytes;
};

class UnrecognizedDiskTest : public VolumeMountTest, public ::testing::WithParamInterface<MARKER_CASE> {};

}  // namespace

TEST_P(UnrecognizedDiskTest, StaysUnmountedWithNoVolumeDevice) {
    PDEVICE_OBJECT device = CreateStorageDevice();
    TEST_DISK* disk = Disk(device);
    disk->UseImage = TRUE;
    disk->Image.assign(GetParam().FirstBytes, GetParam().FirstBytes + strlen(GetParam().FirstBytes) + 1);
    device->Flags |= DO_VERIFY_VOLUME;
    NTSTATUS status = STATUS_PENDING;
    RunAsSystemThread([&] { status = SendMount(device); });
    EXPECT_EQ(status, STATUS_UNRECOGNIZED_VOLUME);
    EXPECT_EQ(device->Vpb->DeviceObject, nullptr);
    EXPECT_EQ(CountVolumes(), 0u);
    EXPECT_EQ(disk->Reads, 1u) << "the marker sector is read once";
    EXPECT_TRUE(device->Flags & DO_VERIFY_VOLUME) << "the device keeps its verify flag";
    device->Flags &= ~DO_VERIFY_VOLUME;
}

INSTANTIATE_TEST_SUITE_P(Markers, UnrecognizedDiskTest,
                         ::testing::Values(MARKER_CASE{"NoMarker", ""}, MARKER_CASE{"AnotherService", "@@-torv5"},
                                           MARKER_CASE{"LongerName", "@@-torv66"},
                                           MARKER_CASE{"OtherCase", "@@-TORV6"}),
                         [](const ::testing::TestParamInfo<MARKER_CASE>& info) { return std::string(info.param.Name); });

TEST_F(VolumeMountTest, TwoStoragesMountVolumesOfTheirOwn) {
    BUS_STORAGE* first = CreateBusStorage();
    BUS_STORAGE* second = CreateBusStorage(MountBlock(u""));
    first->SetAnswer({.Serial = 1, .Label = u"One"});
    second->SetAnswer({.Serial = 2, .Label = u"Two"});
    PVCB one = Mount(first);
    PVCB two = Mount(second);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_NE(one, two);
    EXPECT_EQ(CountVolumes(), 2u);
    EXPECT_EQ(VpbLabel(first->Device->Vpb), u"One");
    EXPECT_EQ(VpbLabel(second->Device->Vpb), u"Two");
    EXPECT_EQ(std::u16string(two->FileSystemName, two->FileSystemNameLength / sizeof(WCHAR)), u"FAT32");
    EXPECT_NE(one->Channel, two->Channel);

    // The first goes; the second stays mounted and is asked nothing more.
    EXPECT_EQ(InvalidateVolumes(*first), STATUS_SUCCESS);
    EXPECT_EQ(MountedVcb(*first), nullptr);
    EXPECT_EQ(MountedVcb(*second), two);
    EXPECT_EQ(CountVolumes(), 1u);
    EXPECT_EQ(second->LabelRequests, 1u);
}

namespace {

struct LABEL_CASE {
    const char* Name;
    LABEL_ANSWER Answer;
    NTSTATUS Status;
    USHORT LabelLength;
};

class LabelAnswerTest : public VolumeMountTest, public ::testing::WithParamInterface<LABEL_CASE> {
protected:
    // A program's open of a file below the storage: it needs the volume, so it answers what
    // the mount did.
    NTSTATUS OpenBelowTheVolume(const BUS_STORAGE& Storage) {
        if (program_ == nullptr) program_ = CreateProcess({.ImageName = u"reader.exe"});
        std::u16string path = StorageLink(Storage) + u"\\file";
        PROGRAM_CALL open(program_, [path] {
            HANDLE handle = NULL;
            NTSTATUS status = OpenByName(path, FILE_READ_DATA, &handle, FILE_SYNCHRONOUS_IO_NONALERT);
            if (NT_SUCCESS(status)) NtClose(handle);
            return status;
        });
        return open.Wait();
    }
};

const std::u16string FullLabel(32, u'L');

}  // namespace

// A label that does not fit the VPB as whole characters, or a refusal, fails the mount and
// leaves the storage as it was (an open of the storage itself then reaches its device, as
// the raw volume would); anything that fits is the volume's label.
TEST_P(LabelAnswerTest, TheAnswerMountsOnlyWhatFitsTheVpb) {
    const LABEL_CASE& each = GetParam();
    BUS_STORAGE* storage = CreateBusStorage();
    storage->SetAnswer(each.Answer);
    if (!NT_SUCCESS(each.Status)) {
        EXPECT_EQ(OpenBelowTheVolume(*storage), each.Status);
        EXPECT_EQ(MountedVcb(*storage), nullptr);
        EXPECT_EQ(CountVolumes(), 0u);
        EXPECT_EQ(storage->Device->Vpb->DeviceObject, nullptr);
        EXPECT_EQ(OpenVolume(*storage)->Wait(), STATUS_SUCCESS) << "the storage's own device answers";
        EXPECT_EQ(MountedVcb(*storage), nullptr);
        return;
    }
    EXPECT_EQ(OpenVolume(*storage)->Wait(), STATUS_NOT_A_DIRECTORY);
    ASSERT_NE(MountedVcb(*storage), nullptr);
    EXPECT_EQ(storage->Device->Vpb->VolumeLabelLength, each.LabelLength);
    EXPECT_EQ(VpbLabel(storage->Device->Vpb), each.Answer.Label.substr(0, each.LabelLength / sizeof(WCHAR)));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LabelAnswerTest,
    ::testing::Values(LABEL_CASE{"Empty", {.Label = u""}, STATUS_SUCCESS, 0},
                      LABEL_CASE{"FullSixtyFourBytes", {.Label = FullLabel}, STATUS_SUCCESS, 64},
                      // The channel refuses more than the buffer it handed out.
                      LABEL_CASE{"LongerThanTheVpb", {.Label = FullLabel, .ReturnedLength = 66},
                                 STATUS_INVALID_USER_BUFFER, 0},
                      LABEL_CASE{"PartOfACharacter", {.Label = u"abc", .ReturnedLength = 5}, STATUS_UNSUCCESSFUL, 0},
                      LABEL_CASE{"Refused", {.ReplyStatus = 5}, STATUS_ACCESS_DENIED, 0}),
    [](const ::testing::TestParamInfo<LABEL_CASE>& info) { return std::string(info.param.Name); });

// The volume's device and each thread it starts may fail, one at a time: the mount request
// fails, and nothing of the volume is left on the storage or in the pool (the
// verifier counts the pool at teardown); a mount that still succeeds leaves a whole volume.
TEST_F(VolumeMountTest, EachFailedStepOfTheMountUndoesWhatItMade) {
    BUS_STORAGE* storage = CreateBusStorage();
    struct FAULT {
        const char* Routine;
        ULONG Calls;  // the most the mount makes
    } faults[] = {{"IoCreateDevice", 1}, {"PsCreateSystemThread", 4}};
    for (const FAULT& fault : faults) {
        ULONG failed = 0;
        for (ULONG call = 1; call <= fault.Calls; call++) {
            ULONG before = PlatFaultCallCount(fault.Routine);
            NTSTATUS status = STATUS_PENDING;
            RunAsSystemThread([&] {
                status = SendMount(storage->Device,
                                   [&] { PlatFaultInject(fault.Routine, call, STATUS_INSUFFICIENT_RESOURCES); });
                PlatFaultClearAll();
            });
            BOOLEAN reached = PlatFaultCallCount(fault.Routine) - before >= call;
            SCOPED_TRACE(testing::Message() << fault.Routine << " call " << call);
            if (NT_SUCCESS(status)) {
                ASSERT_EQ(CountVolumes(), 1u);
                PVCB vcb = (PVCB)storage->Device->Vpb->DeviceObject->DeviceExtension;
                EXPECT_EQ(vcb->VcbCondition, (ULONG)VcbGood);
                EXPECT_NE(vcb->RootDcb, nullptr);
                EXPECT_EQ(InvalidateVolumes(*storage), STATUS_SUCCESS);
            } else {
                failed++;
                EXPECT_EQ(storage->Device->Vpb->DeviceObject, nullptr);
                EXPECT_EQ(storage->Device->Vpb->ReferenceCount, 0u);
            }
            EXPECT_EQ(CountVolumes(), 0u);
            if (!reached) break;
        }
        EXPECT_GT(failed, 0u) << fault.Routine << " was never reached";
    }
    EXPECT_NE(Mount(storage), nullptr) << "the storage mounts when nothing fails";
}

namespace {

struct VERIFY_STEP {
    BOOLEAN Marked;  // the device asks for a verify
    ULONG Serial;
    NTSTATUS Status;
    ULONG Condition;
    BOOLEAN StillMarked;
    ULONG LabelRequests;  // asked so far
};

}  // namespace

// One volume through a row of verifies: a device not marked asks nothing; the same serial
// keeps the volume; another serial gives it up and purges it (its unwritten data never goes
// to the other volume); once given up it stays given up, and the device keeps its mark
// unless the disk holds the old serial again.
TEST_F(VolumeMountTest, AVerifyKeepsTheVolumeOnlyWhileTheSerialNumberIsTheSame) {
    BUS_STORAGE* storage = CreateBusStorage();
    storage->SetAnswer({.Serial = 7});
    PVCB vcb = Mount(storage);
    ASSERT_NE(vcb, nullptr);
    const VERIFY_STEP steps[] = {
        {FALSE, 7, STATUS_SUCCESS, VcbGood, FALSE, 1},
        {TRUE, 7, STATUS_SUCCESS, VcbGood, FALSE, 2},
        {TRUE, 8, STATUS_WRONG_VOLUME, VcbNeedsVerify, FALSE, 3},
        {FALSE, 8, STATUS_WRONG_VOLUME, VcbNeedsVerify, FALSE, 3},
        {TRUE, 8, STATUS_WRONG_VOLUME, VcbNeedsVerify, TRUE, 4},
        {TRUE, 7, STATUS_WRONG_VOLUME, VcbNeedsVerify, FALSE, 5},
    };
    for (const VERIFY_STEP& step : steps) {
        SCOPED_TRACE(testing::Message() << "serial " << step.Serial << (step.Marked ? " marked" : ""));
        storage->SetAnswer({.Serial = step.Serial});
        if (step.Marked) storage->Device->Flags |= DO_VERIFY_VOLUME;
        NTSTATUS status = STATUS_PENDING;
        RunAsSystemThread([&] { status = SendVerify(storage->Device); });
        EXPECT_EQ(status, step.Status);
        EXPECT_EQ(vcb->VcbCondition, step.Condition);
        EXPECT_EQ((storage->Device->Flags & DO_VERIFY_VOLUME) != 0, step.StillMarked);
        EXPECT_EQ(storage->LabelRequests, step.LabelRequests);
        EXPECT_EQ(storage->LabelParameterCount, step.LabelRequests > 1 ? 0u : 1u) << "a verify asks for the serial alone";
        EXPECT_EQ(vcb->RootDcb->FcbCondition, (ULONG)(step.Condition == VcbGood ? FcbGood : FcbNeedsVerify));
    }
    storage->Device->Flags &= ~DO_VERIFY_VOLUME;
}

// When the serving process answers for another volume, the I/O manager's verify mounts the
// new one in its place: the old volume, given up and held by nothing, goes.
TEST_F(VolumeMountTest, AnotherVolumeOnTheStorageIsMountedInPlaceOfTheOld) {
    BUS_STORAGE* storage = CreateBusStorage();
    storage->SetAnswer({.Serial = 1, .Label = u"Old"});
    PVCB old = Mount(storage);
    ASSERT_NE(old, nullptr);
    PVPB oldVpb = storage->Device->Vpb;

    storage->SetAnswer({.Serial = 2, .Label = u"New"});
    storage->Device->Flags |= DO_VERIFY_VOLUME;
    NTSTATUS status = STATUS_PENDING;
    RunAsSystemThread([&] { status = IoVerifyVolume(storage->Device, FALSE); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    PVCB fresh = MountedVcb(*storage);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(storage->Device->Vpb, oldVpb) << "the device has a VPB of its own again";
    EXPECT_EQ(storage->Device->Vpb->SerialNumber, 2u);
    EXPECT_EQ(VpbLabel(storage->Device->Vpb), u"New");
    EXPECT_EQ(CountVolumes(), 1u) << "the old volume went at the new mount";
    EXPECT_EQ(storage->LabelRequests, 3u) << "the mount, the verify, the new mount";
    EXPECT_FALSE(storage->Device->Flags & DO_VERIFY_VOLUME);
}

// The serving process dies with the volume mounted: its channel closes, the storage bus
// dismounts the volume and takes the media off, and the volume, held by nothing, goes with
// its channel without waiting for its device's volumes to be invalidated; nothing is left.
TEST_F(VolumeMountTest, AServingProcessKilledWhileMountedLeavesNothingBehind) {
    BUS_STORAGE* storage = CreateBusStorage();
    PVCB vcb = Mount(storage);
    ASSERT_NE(vcb, nullptr);
    storage->Stop = TRUE;
    if (storage->Loop.joinable()) storage->Loop.join();
    PlatTerminateProcess(storage->Server, STATUS_SUCCESS);
    storage->Serving.reset();
    EXPECT_TRUE(Eventually(HasNoChannels)) << "the dismount let the volume and its channel go";
    EXPECT_EQ(InvalidateVolumes(*storage), STATUS_SUCCESS);
    EXPECT_EQ(CountVolumes(), 0u);
    EXPECT_TRUE(Eventually(HasNoChannels)) << "the volume's reference went with it";
    EXPECT_EQ(MountedVcb(*storage), nullptr);
    // The storage stays on the bus without its creator's handle; an administrator removes it.
    ULONG id = storage->Id;
    ObDereferenceObject(storage->Device);
    storage->Device = nullptr;
    storage->Server = nullptr;
    RunAsProgram({.Administrator = TRUE}, [&] {
        HANDLE bus = NULL;
        ASSERT_EQ(OpenByName(BusLinkName(), FILE_READ_DATA | FILE_WRITE_DATA, &bus), STATUS_SUCCESS);
        EXPECT_EQ(Control(bus, IOCTL_STORLIB_DESTROY_STORAGE, &id, sizeof(id), NULL, 0), STATUS_SUCCESS);
        NtClose(bus);
    });
    EXPECT_TRUE(Eventually([] { return StorLibCountStorages() == 0; }));
}

// Prepare-for-unload takes every idle volume that is no longer good; a good one, and the
// storages, keep the driver loaded.
TEST_F(VolumeMountTest, PrepareForUnloadTakesTheIdleVolumesGivenUp) {
    BUS_STORAGE* kept = CreateBusStorage();
    BUS_STORAGE* givenUp = CreateBusStorage();
    givenUp->SetAnswer({.Serial = 1});
    ASSERT_NE(Mount(kept), nullptr);
    ASSERT_NE(Mount(givenUp), nullptr);
    givenUp->SetAnswer({.Serial = 2});
    givenUp->Device->Flags |= DO_VERIFY_VOLUME;
    NTSTATUS status = STATUS_PENDING;
    RunAsSystemThread([&] { status = SendVerify(givenUp->Device); });
    ASSERT_EQ(status, STATUS_WRONG_VOLUME);
    EXPECT_EQ(CountVolumes(), 2u);

    EXPECT_EQ(SendDriverControl(FSCTL_VEXO_PREPARE_UNLOAD), STATUS_ACCESS_DENIED);
    EXPECT_EQ(CountVolumes(), 1u) << "the volume given up went";
    EXPECT_NE(MountedVcb(*kept), nullptr);
    EXPECT_FALSE(FsData.UnloadFlags & GLOBAL_UNLOAD_PREPARED);
}

namespace {

// FSCTL_DISMOUNT_VOLUME on the handle, as the control-code handler passes it on.
NTSTATUS DismountThrough(PFILE_OBJECT FileObject, PDEVICE_OBJECT VolumeDevice) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(1, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    irp->UserIosb = &ioStatus;
    irp->UserEvent = &done;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    stack->MinorFunction = IRP_MN_USER_FS_REQUEST;
    stack->DeviceObject = VolumeDevice;
    stack->FileObject = FileObject;
    KeEnterCriticalRegion();
    FsDismountVolume(FsCreateIrpContext(irp, TRUE), irp);
    KeLeaveCriticalRegion();
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    return ioStatus.Status;
}

}  // namespace

// Locked through its own handle, the mounted volume refuses every other open; dismounted, it
// stays bad for its handle; its device's volumes invalidated, the storage takes a new volume
// at the next open while the old one lives on until its handle goes.
TEST_F(VolumeMountTest, ALockedOrDismountedVolumeLivesOnlyAsLongAsItsHandle) {
    BUS_STORAGE* storage = CreateBusStorage();
    PVCB vcb = Mount(storage);
    ASSERT_NE(vcb, nullptr);
    PDEVICE_OBJECT volumeDevice = vcb->VolumeDeviceObject;
    PFILE_OBJECT handle = nullptr;
    NTSTATUS status = STATUS_PENDING;
    RunAsSystemThread([&] {
        handle = OpenVolumeHandle(vcb, storage->Device);
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&vcb->Resource, TRUE);
        status = FsLockVolume(NULL, vcb, handle);
        ExReleaseResourceLite(&vcb->Resource);
        KeLeaveCriticalRegion();
    });
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(OpenVolume(*storage)->Wait(), STATUS_ACCESS_DENIED) << "the lock holds every other open off";
    RunAsSystemThread([&] { status = FsUnlockVolume(NULL, vcb, handle); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(OpenVolume(*storage)->Wait(), STATUS_NOT_A_DIRECTORY) << "unlocked, it is reached again";

    // The dismount-allowed state comes from the serving process's private code.
    vcb->VcbState |= VCB_STATE_FLAG_DISMOUNT_ALLOWED;
    NTSTATUS again = STATUS_PENDING;
    RunAsSystemThread([&] {
        status = DismountThrough(handle, volumeDevice);
        again = DismountThrough(handle, volumeDevice);
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(again, STATUS_VOLUME_DISMOUNTED);
    EXPECT_EQ(vcb->VcbCondition, (ULONG)VcbBad);
    EXPECT_TRUE(((PCCB)handle->FsContext2)->Flags & CCB_FLAG_DISMOUNTED_VOLUME);

    EXPECT_EQ(InvalidateVolumes(*storage), STATUS_SUCCESS);
    EXPECT_EQ(CountVolumes(), 1u) << "the handle holds the volume";
    EXPECT_NE(storage->Device->Vpb, vcb->Vpb) << "the device took a VPB of its own";
    EXPECT_EQ(OpenVolume(*storage)->Wait(), STATUS_NOT_A_DIRECTORY);
    EXPECT_EQ(CountVolumes(), 2u) << "the open mounted a new volume beside the old";
    EXPECT_EQ(storage->LabelRequests, 2u);

    RunAsSystemThread([&] {
        CloseVolumeHandle(vcb, handle);
        FsFreeIdleVolumes(NULL);
    });
    EXPECT_EQ(CountVolumes(), 1u) << "the old volume went with its handle";
    EXPECT_NE(MountedVcb(*storage), nullptr);
}

// An unmount while a program holds a handle of the volume dismounts the volume at once, not
// at the next invalidation or verify: the volume is bad and dismounted under the handle, and
// it goes with the handle's close.
TEST_F(VolumeMountTest, AnUnmountDismountsTheVolumeUnderAProgramsOpenHandle) {
    BUS_STORAGE* storage = CreateBusStorage();
    PVCB vcb = Mount(storage);
    ASSERT_NE(vcb, nullptr);
    if (program_ == nullptr) program_ = CreateProcess({.ImageName = u"reader.exe"});
    std::u16string link = StorageLink(*storage);
    HANDLE volume = NULL;
    PlatRunInProcess(program_, [&] { ASSERT_EQ(OpenByName(link, FILE_READ_DATA, &volume), STATUS_SUCCESS); });
    ASSERT_NE(volume, nullptr);
    NTSTATUS unmounted = STATUS_PENDING;
    PlatRunInProcess(storage->Server, [&] {
        unmounted = Control(storage->Storage, IOCTL_STORLIB_UNMOUNT_MEDIA, NULL, 0, NULL, 0);
    });
    EXPECT_EQ(unmounted, STATUS_SUCCESS);
    EXPECT_TRUE(vcb->VcbState & VCB_STATE_FLAG_DISMOUNTED) << "dismounted at the unmount";
    EXPECT_EQ(vcb->VcbCondition, (ULONG)VcbBad);
    EXPECT_EQ(CountVolumes(), 1u) << "the program's handle holds the volume";
    PlatRunInProcess(program_, [&] { EXPECT_EQ(NtClose(volume), STATUS_SUCCESS); });
    EXPECT_TRUE(Eventually([] { return CountVolumes() == 0; })) << "the volume went with the handle";
}

// The bus client's unmount on the storage's own open, which leads to the mounted volume: the
// volume locked, allowed to go and dismounted on that handle, then the media unmounted
// through the same handle. The storage's own dismount finds the volume locked by it and the
// media goes all the same; the volume goes with the handle's close.
TEST_F(VolumeMountTest, TheBusClientsUnmountLocksAndDismountsOnItsOwnHandleFirst) {
    BUS_STORAGE* storage = CreateBusStorage();
    PVCB vcb = Mount(storage);
    ASSERT_NE(vcb, nullptr);
    std::u16string link = StorageLink(*storage);
    PlatRunInProcess(storage->Server, [&] {
        HANDLE volume = NULL;
        ASSERT_EQ(OpenByName(link, FILE_READ_DATA | FILE_WRITE_DATA, &volume), STATUS_SUCCESS);
        ULONG allow = 1;
        EXPECT_EQ(Control(volume, FSCTL_LOCK_VOLUME, NULL, 0, NULL, 0), STATUS_SUCCESS);
        EXPECT_EQ(Control(volume, FSCTL_VEXO_ALLOW_DISMOUNT, &allow, sizeof(allow), NULL, 0), STATUS_SUCCESS);
        EXPECT_EQ(Control(volume, FSCTL_DISMOUNT_VOLUME, NULL, 0, NULL, 0), STATUS_SUCCESS);
        EXPECT_EQ(Control(volume, IOCTL_STORLIB_UNMOUNT_MEDIA, NULL, 0, NULL, 0), STATUS_SUCCESS);
        ULONG mounted = ~0u;
        EXPECT_EQ(Control(storage->Storage, IOCTL_STORLIB_IS_MEDIA_MOUNTED, NULL, 0, &mounted, sizeof(mounted)),
                  STATUS_SUCCESS);
        EXPECT_EQ(mounted, 0u);
        EXPECT_EQ(CountVolumes(), 1u) << "the handle holds the dismounted volume";
        EXPECT_EQ(NtClose(volume), STATUS_SUCCESS);
    });
    EXPECT_TRUE(Eventually([] { return CountVolumes() == 0; })) << "the volume went with the handle";
}
