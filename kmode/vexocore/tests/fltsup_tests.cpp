// Filter devices on other file systems: which file systems and volumes get one when filter
// support starts and later, mounts and file system loads through a filter, the opens of
// serving threads on other volumes, network file systems and this driver's own volumes,
// and the failure of the start.
#include <platform/fault.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "filter_test.h"

namespace {

// The options a create carries when no filter adds any. The open tests compare the whole value, so
// an extra or lost bit fails them: 0x20 for an open passed on unchanged, 0x120 once
// FILE_COMPLETE_IF_OPLOCKED is added.
constexpr ULONG CreateOptionsSeen = FILE_SYNCHRONOUS_IO_NONALERT;

// The creates the test file system saw, by device.
std::vector<TEST_FS_REQUEST> Creates(const std::vector<TEST_FS_REQUEST>& Requests) {
    // Keeps the order of arrival and drops everything but creates, so that the requests which
    // closing a handle brings do not disturb a count of the opens.
    std::vector<TEST_FS_REQUEST> creates;
    for (const TEST_FS_REQUEST& request : Requests) {
        if (request.MajorFunction == IRP_MJ_CREATE) creates.push_back(request);
    }
    return creates;
}

// One device type, with the outcome expected both for a control device registered before the start
// and for one registered after it.
struct FILE_SYSTEM_CASE {
    const char* Name;
    DEVICE_TYPE Type;
    BOOLEAN Filtered;
};

class FilterFileSystemTest : public FilterTest, public ::testing::WithParamInterface<FILE_SYSTEM_CASE> {};

// One name function for all the case structures: it needs only a Name member. The test framework
// takes letters and digits in these names and wants each one once within a suite.
template <typename CASE>
std::string CaseName(const ::testing::TestParamInfo<CASE>& Info) {
    return std::string(Info.param.Name);
}

}  // namespace

// The control device registered first has to be found when filter support starts, the other one
// has to be noticed while it runs. Both must end with the same result.
TEST_P(FilterFileSystemTest, AFileSystemRegisteredBeforeOrAfterTheStartIsFilteredByItsType) {
    const FILE_SYSTEM_CASE& each = GetParam();
    // The two devices differ on purpose: this one has direct I/O and the secure open
    // characteristic, the later one buffered I/O and no characteristics. A filter with fixed
    // values instead of copied ones would fail on one of them.
    PDEVICE_OBJECT before = RegisterFileSystem(each.Type, nullptr, DO_DIRECT_IO, FILE_DEVICE_SECURE_OPEN);
    StartWithServingThread();
    PDEVICE_OBJECT after = RegisterFileSystem(each.Type, nullptr, DO_BUFFERED_IO);

    for (PDEVICE_OBJECT control : {before, after}) {
        std::vector<PDEVICE_OBJECT> filters = OwnFilters(control);
        // An assertion, not an expectation, because the first element is read below.
        ASSERT_EQ(filters.size(), each.Filtered ? 1u : 0u);
        if (!each.Filtered) continue;
        PDEVICE_OBJECT filter = filters[0];
        PFILTER_DEVICE_EXTENSION extension = FilterExtension(filter);
        EXPECT_EQ(NodeSize(extension), sizeof(FILTER_DEVICE_EXTENSION));
        EXPECT_EQ(extension->FilterDevice, filter);
        // No other filter is attached here, so the device below the filter and the device it
        // filters are the same one.
        EXPECT_EQ(extension->LowerDevice, control);
        EXPECT_EQ(extension->Target, control);
        // The filter of a control device has no disk behind it; the filter of a volume has the
        // volume's disk here.
        EXPECT_EQ(extension->RealDevice, nullptr);
        EXPECT_EQ(filter->DeviceType, each.Type);
        // IoCreateDevice sets this flag, and a driver that makes a device after its entry routine
        // has returned must clear it itself, or the I/O manager refuses to open or attach to the
        // device.
        EXPECT_FALSE(filter->Flags & DO_DEVICE_INITIALIZING);
        // The I/O manager prepares a request's buffers by the flags of the device at the top of
        // the stack. With other flags than the device below, the filter would hand that device
        // buffers in a form it does not expect.
        EXPECT_EQ(filter->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO), control->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO));
        EXPECT_EQ(filter->Characteristics & FILE_DEVICE_SECURE_OPEN, control->Characteristics & FILE_DEVICE_SECURE_OPEN);
    }

    // Unregistering the file system takes its filter off.
    UnregisterFileSystem(after);
    EXPECT_TRUE(OwnFilters(after).empty());
}

// The last type is a disk's and not a file system's: its devices are registered like the others,
// yet neither gets a filter.
INSTANTIATE_TEST_SUITE_P(Types, FilterFileSystemTest,
                         ::testing::Values(FILE_SYSTEM_CASE{"Disk", FILE_DEVICE_DISK_FILE_SYSTEM, TRUE},
                                           FILE_SYSTEM_CASE{"CdRom", FILE_DEVICE_CD_ROM_FILE_SYSTEM, TRUE},
                                           FILE_SYSTEM_CASE{"Network", FILE_DEVICE_NETWORK_FILE_SYSTEM, TRUE},
                                           FILE_SYSTEM_CASE{"Tape", FILE_DEVICE_TAPE_FILE_SYSTEM, TRUE},
                                           FILE_SYSTEM_CASE{"NotAFileSystem", FILE_DEVICE_DISK, FALSE}),
                         CaseName<FILE_SYSTEM_CASE>);

TEST_F(FilterTest, TheDriversOwnControlDevicesAreFilteredAndProgramsStillReachThem) {
    StartWithServingThread();
    for (PDEVICE_OBJECT control : {FsData.DiskFileSystemDeviceObject, FsData.CdromFileSystemDeviceObject})
        EXPECT_EQ(OwnFilters(control).size(), 1u);
    // A program's open of the control device passes through its filter.
    EXPECT_EQ(SendDriverControl(0), STATUS_INVALID_DEVICE_REQUEST);
}

// The recognizer's control device has the disk file system type, which gets a filter when it
// belongs to another driver, so it is the driver that makes the difference here.
TEST_F(FilterTest, TheFileSystemRecognizerIsLeftAlone) {
    // Type 2 marks the service as a file system driver, whose driver object is named under
    // \FileSystem and not under \Driver. It is read when the driver is loaded, so it is set before
    // the start.
    SetRegistryDword(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Fs_Rec", u"Type", 2);
    PDRIVER_OBJECT recognizer = nullptr;
    ASSERT_EQ(MachineStartLinkedDriver(
                  u"Fs_Rec",
                  [](PDRIVER_OBJECT Driver, PUNICODE_STRING) -> NTSTATUS {
                      // A driver without an unload routine cannot be stopped, and the stop at the
                      // end of the test has to succeed.
                      Driver->DriverUnload = [](PDRIVER_OBJECT) {};
                      return STATUS_SUCCESS;
                  },
                  &recognizer),
              STATUS_SUCCESS);
    PDEVICE_OBJECT control = nullptr;
    RunAsSystemThread([&] {
        ASSERT_EQ(IoCreateDevice(recognizer, 0, NULL, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &control),
                  STATUS_SUCCESS);
        IoRegisterFileSystem(control);
    });
    StartWithServingThread();
    EXPECT_TRUE(OwnFilters(control).empty());
    // The device leaves the list of registered file systems before it is deleted, or the list
    // would keep a pointer to freed memory. Both are done before the service stops, as a driver
    // does not unload while it has devices.
    RunAsSystemThread([&] {
        IoUnregisterFileSystem(control);
        IoDeleteDevice(control);
    });
    EXPECT_EQ(MachineStopService(u"Fs_Rec"), STATUS_SUCCESS);
}

TEST_F(FilterTest, VolumesMountedBeforeTheStartGetAFilterWithTheirDiskAsRealDevice) {
    PDEVICE_OBJECT control = RegisterFileSystem(FILE_DEVICE_DISK_FILE_SYSTEM);
    PDEVICE_OBJECT disk = CreateStorageDevice();
    PDEVICE_OBJECT unmounted = CreateMountedVolume(fsDriver_, u"\\Device\\TestUnmounted", disk);
    // Without a Vpb nothing leads from the device to a disk, so there is no real device a volume
    // filter could record, and the device is expected to stay unfiltered.
    unmounted->Vpb = NULL;  // a device of the file system without a disk
    PDEVICE_OBJECT volume = CreateMountedVolume(fsDriver_, u"\\Device\\TestMounted", disk);
    StartWithServingThread();

    std::vector<PDEVICE_OBJECT> filters = OwnFilters(volume);
    // The volume was there before filter support, so no mount passed through a filter for it: only
    // the search at the start can have found it.
    ASSERT_EQ(filters.size(), 1u);
    PFILTER_DEVICE_EXTENSION extension = FilterExtension(filters[0]);
    EXPECT_EQ(extension->Target, volume);
    EXPECT_EQ(extension->RealDevice, disk);
    EXPECT_EQ(extension->LowerDevice, volume);
    EXPECT_TRUE(OwnFilters(unmounted).empty());
    // Control device and volumes share one driver object, so a search through the driver's devices
    // meets the control device as well. It must not be given a second filter by that.
    EXPECT_EQ(OwnFilters(control).size(), 1u) << "the control device's own, apart from its volumes'";
}

struct MOUNT_CASE {
    const char* Name;
    NTSTATUS MountStatus;     // the file system's answer
    ULONG FailFilterCreation;  // IoCreateDevice fails on this call from now, 0 for none
    // In each case this is the file system's own answer. Failing to make the filter device does
    // not fail the mount, it only leaves the volume unfiltered.
    NTSTATUS Expected;
    BOOLEAN VolumeFiltered;
};

// The line of fltdisp.cpp that logs a volume filter device it could not make.
constexpr ULONG LineFilterMountDevice = 41;

class FilterMountTest : public FilterTest, public ::testing::WithParamInterface<MOUNT_CASE> {};

TEST_P(FilterMountTest, AMountThroughTheFilterGivesTheNewVolumeAFilterOnlyWhenItSucceeds) {
    const MOUNT_CASE& each = GetParam();
    PDEVICE_OBJECT control = RegisterFileSystem(FILE_DEVICE_DISK_FILE_SYSTEM);
    StartWithServingThread();
    PDEVICE_OBJECT disk = CreateStorageDevice();
    TestFsState.MountStatus = each.MountStatus;
    ULONG devicesBefore = 0;
    // Counted after the start, so the filter of the control device is in both counts and only what
    // the mount itself adds makes a difference.
    for (PDEVICE_OBJECT d = FsData.DriverObject->DeviceObject; d; d = d->NextDevice) devicesBefore++;
    // Drops what was recorded so far, so that the count below is the mount's alone.
    TakeRequests();
    // Armed only now, since the start makes filter devices too and would use up the count. With 1
    // the very next creation fails; that the volume still gets mounted shows that it was the
    // filter's device that failed.
    if (each.FailFilterCreation) PlatFaultInject("IoCreateDevice", each.FailFilterCreation, STATUS_INSUFFICIENT_RESOURCES);

    EXPECT_EQ(MountVolume(control, disk), each.Expected);
    // Cleared straight after the mount, so that a fault that was not reached cannot hit a device
    // made later.
    PlatFaultClear("IoCreateDevice");

    std::vector<TEST_FS_REQUEST> requests = TakeRequests();
    EXPECT_EQ(requests.size(), 1u) << "the mount reaches the file system, filtered or not";
    ULONG devicesAfter = 0;
    for (PDEVICE_OBJECT d = FsData.DriverObject->DeviceObject; d; d = d->NextDevice) devicesAfter++;
    // A mounted and filtered volume adds one device. An unrecognized one adds none, so a filter
    // device made ahead for it has to be deleted again when the file system refuses the disk.
    EXPECT_EQ(devicesAfter, devicesBefore + (each.VolumeFiltered ? 1 : 0)) << "no filter device left over";
    std::vector<DRIVER_EVENT> events = Events("fltdisp.cpp");
    ASSERT_EQ(events.size(), each.FailFilterCreation ? 1u : 0u);
    if (each.FailFilterCreation) {
        EXPECT_EQ(events[0].Status, STATUS_INSUFFICIENT_RESOURCES);
        // The event holds the source line of the log call, so the constant has to follow when
        // lines are added or removed above that call.
        EXPECT_EQ(events[0].Data.Line, LineFilterMountDevice);
        ASSERT_EQ(TestFsState.Volumes.size(), 1u);
        EXPECT_TRUE(OwnFilters(TestFsState.Volumes[0]).empty()) << "mounted unfiltered";
    }
    // Ends the unrecognized case, in which there is no volume to look at, and the unfiltered one,
    // which was checked above.
    if (!each.VolumeFiltered) return;
    ASSERT_EQ(TestFsState.Volumes.size(), 1u);
    PDEVICE_OBJECT volume = TestFsState.Volumes[0];
    std::vector<PDEVICE_OBJECT> filters = OwnFilters(volume);
    ASSERT_EQ(filters.size(), 1u);
    PFILTER_DEVICE_EXTENSION extension = FilterExtension(filters[0]);
    EXPECT_EQ(extension->Target, volume);
    EXPECT_EQ(extension->RealDevice, disk);
    EXPECT_EQ(filters[0]->DeviceType, FILE_DEVICE_DISK_FILE_SYSTEM);
    // A request counted on its way in must be counted out again on every path; one that was missed
    // would remain here as a number above zero.
    EXPECT_EQ(FilterRequestsInFlight, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, FilterMountTest,
    ::testing::Values(MOUNT_CASE{"Mounted", STATUS_SUCCESS, 0, STATUS_SUCCESS, TRUE},
                      MOUNT_CASE{"Unrecognized", STATUS_UNRECOGNIZED_VOLUME, 0, STATUS_UNRECOGNIZED_VOLUME, FALSE},
                      MOUNT_CASE{"NoFilterDevice", STATUS_SUCCESS, 1, STATUS_SUCCESS, FALSE}),
    CaseName<MOUNT_CASE>);

// Filter support can meet a volume twice, first at its mount and later in a search through the
// file system's devices. The second meeting must leave the first filter as it is.
TEST_F(FilterTest, AVolumeThatHasAFilterAlreadyGetsNoSecond) {
    PDEVICE_OBJECT control = RegisterFileSystem(FILE_DEVICE_DISK_FILE_SYSTEM);
    StartWithServingThread();
    PDEVICE_OBJECT disk = CreateStorageDevice();
    ASSERT_EQ(MountVolume(control, disk), STATUS_SUCCESS);
    PDEVICE_OBJECT volume = TestFsState.Volumes.at(0);
    // The file system registers again (as a file system that restarts does): the walk over
    // its volumes finds the filter there.
    UnregisterFileSystem(control);
    // The same control device is registered again directly, because RegisterFileSystem would make
    // another one.
    RunAsSystemThread([&] { IoRegisterFileSystem(control); });
    EXPECT_EQ(OwnFilters(volume).size(), 1u);
    // The unregistration took the first filter off the control device, so this one was put on by
    // the second registration, while the volume kept its filter throughout.
    EXPECT_EQ(OwnFilters(control).size(), 1u);
}

struct LOAD_CASE {
    const char* Name;
    NTSTATUS LoadStatus;
    // Whether the control device is expected to have a filter after the request. A recognizer that
    // has loaded its file system is done, and the file system registers a control device of its
    // own.
    BOOLEAN FilterStays;
};

class FilterLoadTest : public FilterTest, public ::testing::WithParamInterface<LOAD_CASE> {};

TEST_P(FilterLoadTest, AFileSystemLoadTakesTheFilterOffUnlessTheLoadFails) {
    const LOAD_CASE& each = GetParam();
    PDEVICE_OBJECT recognizer = RegisterFileSystem(FILE_DEVICE_DISK_FILE_SYSTEM);
    StartWithServingThread();
    TestFsState.LoadStatus = each.LoadStatus;
    TakeRequests();
    // The caller gets the file system's status unchanged, whatever the filter does with itself.
    EXPECT_EQ(SendFileSystemControl(recognizer, IRP_MN_LOAD_FILE_SYSTEM), each.LoadStatus);
    EXPECT_EQ(TakeRequests().size(), 1u);
    std::vector<PDEVICE_OBJECT> filters = OwnFilters(recognizer);
    ASSERT_EQ(filters.size(), each.FilterStays ? 1u : 0u);
    if (each.FilterStays) {
        // After a failed load the filter must be in working order, with the recognizer below it,
        // since a later mount may ask for the load again.
        EXPECT_EQ(FilterExtension(filters[0])->LowerDevice, recognizer);
    }
}

// STATUS_IMAGE_ALREADY_LOADED is an error code but counts as a load: the file system is there, so
// the filter goes as it does after a success.
INSTANTIATE_TEST_SUITE_P(Loads, FilterLoadTest,
                         ::testing::Values(LOAD_CASE{"Loaded", STATUS_SUCCESS, FALSE},
                                           LOAD_CASE{"AlreadyLoaded", STATUS_IMAGE_ALREADY_LOADED, FALSE},
                                           LOAD_CASE{"Failed", STATUS_UNSUCCESSFUL, TRUE}),
                         CaseName<LOAD_CASE>);

// Both kinds of thread open the same paths, so in each pair only the thread can explain a
// difference in the options.
struct OPEN_CASE {
    const char* Name;
    PCWSTR Path;
    BOOLEAN ServingThread;
    BOOLEAN CompleteIfOplocked;
};

class FilterOpenTest : public FilterTest, public ::testing::WithParamInterface<OPEN_CASE> {};

// The volume has another driver's filter below this driver's: a serving thread's open goes
// to that filter too, only asking not to wait for oplock breaks.
TEST_P(FilterOpenTest, AServingThreadsOpenGoesToTheDeviceBelowAndCompletesIfOplocked) {
    const OPEN_CASE& each = GetParam();
    RegisterFileSystem(FILE_DEVICE_DISK_FILE_SYSTEM);
    PDEVICE_OBJECT network = RegisterFileSystem(FILE_DEVICE_NETWORK_FILE_SYSTEM, u"\\Device\\TestNet");
    PDEVICE_OBJECT disk = CreateStorageDevice();
    PDEVICE_OBJECT volume = CreateMountedVolume(fsDriver_, u"\\Device\\TestVolume", disk);
    PDEVICE_OBJECT otherFilter = nullptr;
    // Attached before filter support starts, so that this driver's filter comes to lie above the
    // other one. The other way round, its opens would not have to pass the other filter.
    RunAsSystemThread([&] {
        for (PDEVICE_OBJECT target : {volume, network}) {
            ASSERT_EQ(IoCreateDevice(fsDriver_, 0, NULL, target->DeviceType, 0, FALSE, &otherFilter), STATUS_SUCCESS);
            // The call returns the device that was on top before, which is the target itself as
            // long as nothing else is attached to it.
            ASSERT_EQ(IoAttachDeviceToDeviceStack(otherFilter, target), target);
            // Needed for the next step: attaching to a stack fails while its top device is still
            // marked as initializing.
            otherFilter->Flags &= ~DO_DEVICE_INITIALIZING;
        }
    });
    StartWithServingThread();
    TakeRequests();

    // A value that a finished open does not leave behind, so an open that never ran fails the
    // check.
    NTSTATUS status = STATUS_PENDING;
    // Both opens come from the storage's server process, which shows that the thread decides and
    // not the process.
    if (each.ServingThread) {
        serving_->Run([&](HANDLE) { status = Open(each.Path); });
    } else {
        PlatRunInProcess(storage_.Server, [&] { status = Open(each.Path); });  // another thread of the process
    }
    EXPECT_EQ(status, STATUS_SUCCESS);

    std::vector<TEST_FS_REQUEST> creates = Creates(TakeRequests());
    // A path on the network file system has no volume device: \Device\TestNet\server\share\f is
    // opened on the control device itself. The other paths lead to the volume.
    PDEVICE_OBJECT target = std::u16string(each.Path).find(u"TestNet") != std::u16string::npos ? network : volume;
    ASSERT_EQ(creates.size(), 1u);
    // The other filter is attached directly to the target, so it is the target's AttachedDevice.
    // One create there, and none at the target, means that it was not skipped.
    EXPECT_EQ(creates[0].Device, target->AttachedDevice) << "the other filter, which answers it";
    EXPECT_EQ(creates[0].CreateOptions, CreateOptionsSeen | (each.CompleteIfOplocked ? FILE_COMPLETE_IF_OPLOCKED : 0));
    // This driver's filters lie on top of the other filters and have to go first, or they would
    // stay attached to devices that are deleted below.
    RemoveFilterSupport();
    RunAsSystemThread([&] {
        for (PDEVICE_OBJECT target : {volume, network}) {
            // Read before the detach, which clears the field and with it the only way to this
            // device.
            PDEVICE_OBJECT filter = target->AttachedDevice;
            IoDetachDevice(target);
            IoDeleteDevice(filter);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Opens, FilterOpenTest,
    ::testing::Values(OPEN_CASE{"ServingThreadOnAVolume", u"\\Device\\TestVolume\\file.txt", TRUE, TRUE},
                      OPEN_CASE{"OtherThreadOnAVolume", u"\\Device\\TestVolume\\file.txt", FALSE, FALSE},
                      OPEN_CASE{"ServingThreadOnANetworkShare", u"\\Device\\TestNet\\server\\share\\f", TRUE, TRUE},
                      OPEN_CASE{"OtherThreadOnANetworkShare", u"\\Device\\TestNet\\server\\share\\f", FALSE, FALSE}),
    CaseName<OPEN_CASE>);

// An open of a network file system's control device can be an open of a file on a share, but here
// the name is that of the device alone. So even a serving thread's open keeps its options, 0x20,
// without the oplock bit.
TEST_F(FilterTest, AServingThreadsOpenOfALocalFileSystemsControlDevicePassesUnchanged) {
    PDEVICE_OBJECT control = RegisterFileSystem(FILE_DEVICE_DISK_FILE_SYSTEM, u"\\Device\\TestFsControl");
    StartWithServingThread();
    TakeRequests();
    NTSTATUS status = STATUS_PENDING;
    serving_->Run([&](HANDLE) { status = Open(u"\\Device\\TestFsControl"); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    std::vector<TEST_FS_REQUEST> creates = Creates(TakeRequests());
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].Device, control);
    EXPECT_EQ(creates[0].CreateOptions, CreateOptionsSeen);
}

TEST_F(FilterTest, OtherRequestsPassThroughTheFilterToTheDeviceBelow) {
    PDEVICE_OBJECT control = RegisterFileSystem(FILE_DEVICE_DISK_FILE_SYSTEM);
    StartWithServingThread();
    TakeRequests();
    NTSTATUS status = STATUS_PENDING;
    // Sent to the top of the stack, which is the filter. Sent to the control device directly, the
    // request would arrive without having passed it.
    RunAsSystemThread([&] { status = SendIrp(IoGetAttachedDevice(control), IRP_MJ_DEVICE_CONTROL); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    std::vector<TEST_FS_REQUEST> requests = TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Device, control);
    EXPECT_EQ(requests[0].MajorFunction, IRP_MJ_DEVICE_CONTROL);
}

struct OWN_VOLUME_CASE {
    const char* Name;
    ULONG MountFlags;
    BOOLEAN ServingThread;
    // STATUS_INVALID_DEVICE_REQUEST is the core's own answer and shows that the filter let the
    // open through; STATUS_ACCESS_DENIED is the refusal.
    NTSTATUS Expected;
};

class FilterOwnVolumeTest : public FilterTest, public ::testing::WithParamInterface<OWN_VOLUME_CASE> {};

// A volume device of this driver stands for a mounted volume of its own; the core itself
// answers opens on it as it answers opens on volumes for now.
TEST_P(FilterOwnVolumeTest, AServingThreadOpensAVolumeOfThisDriverOnlyWhenItsMountAllowsIt) {
    const OWN_VOLUME_CASE& each = GetParam();
    PDEVICE_OBJECT disk = CreateStorageDevice();
    PDEVICE_OBJECT volume = CreateMountedVolume(FsData.DriverObject, u"\\Device\\TorvTestVolume", disk);
    StartWithServingThread(each.MountFlags);
    // Checked first, because the opens below say something about the filter only if there is one
    // on the volume.
    ASSERT_EQ(OwnFilters(volume).size(), 1u);

    NTSTATUS status = STATUS_PENDING;
    if (each.ServingThread) {
        serving_->Run([&](HANDLE) { status = Open(u"\\Device\\TorvTestVolume\\file.txt"); });
    } else {
        PlatRunInProcess(storage_.Server, [&] { status = Open(u"\\Device\\TorvTestVolume\\file.txt"); });
    }
    EXPECT_EQ(status, each.Expected);
}

// The flag matters to serving threads: without it they are refused. Another thread of the same
// process gets through without it.
INSTANTIATE_TEST_SUITE_P(
    Mounts, FilterOwnVolumeTest,
    ::testing::Values(OWN_VOLUME_CASE{"ServingThreadWithoutTheFlag", 0, TRUE, STATUS_ACCESS_DENIED},
                      OWN_VOLUME_CASE{"ServingThreadWithTheFlag", STORAGE_MOUNT_FLAG_OWN_VOLUME_OPENS, TRUE,
                                      STATUS_INVALID_DEVICE_REQUEST},
                      OWN_VOLUME_CASE{"OtherThreadWithoutTheFlag", 0, FALSE, STATUS_INVALID_DEVICE_REQUEST}),
    CaseName<OWN_VOLUME_CASE>);

struct VERSION_CASE {
    const char* Name;
    ULONG Major;
    ULONG Minor;
    // Also the name under which calls of the routine are counted, so it must match the routine's
    // name exactly.
    PCSTR Registration;         // the registration routine the version has
    BOOLEAN ExistingVolumesFiltered;  // the version can list a file system's devices
};

class FilterVersionTest : public FilterTest, public ::testing::WithParamInterface<VERSION_CASE> {
protected:
    // Only the version differs from the default machine. The parameter is already set when the
    // fixture is built, so it can be read while the fixture sets itself up.
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.MajorVersion = GetParam().Major;
        config.MinorVersion = GetParam().Minor;
        return config;
    }
};

TEST_P(FilterVersionTest, EachVersionRegistersItsWayAndFiltersWhatItCanFind) {
    const VERSION_CASE& each = GetParam();
    PDEVICE_OBJECT control = RegisterFileSystem(FILE_DEVICE_DISK_FILE_SYSTEM);
    PDEVICE_OBJECT volume = CreateMountedVolume(fsDriver_, u"\\Device\\TestMounted", CreateStorageDevice());
    // The test compares two readings of the count, so calls made before it do not matter.
    ULONG before = PlatFaultCallCount(each.Registration);
    StartWithServingThread();
    EXPECT_EQ(PlatFaultCallCount(each.Registration), before + 1);
    EXPECT_EQ(OwnFilters(control).size(), 1u);
    // On 5.0 the volume that was already mounted stays without a filter, although the control
    // device gets one.
    EXPECT_EQ(OwnFilters(volume).size(), each.ExistingVolumesFiltered ? 1u : 0u);

    // A mount through the filter gives the new volume its filter on every version.
    ASSERT_EQ(MountVolume(control, CreateStorageDevice()), STATUS_SUCCESS);
    // The list holds volumes mounted by request, not the one made directly above, so its first
    // entry is the new volume.
    EXPECT_EQ(OwnFilters(TestFsState.Volumes.at(0)).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, FilterVersionTest,
    ::testing::Values(VERSION_CASE{"Windows10", 10, 0, "IoRegisterFsRegistrationChangeEx", TRUE},
                      VERSION_CASE{"Vista", 6, 0, "IoRegisterFsRegistrationChangeEx", TRUE},
                      VERSION_CASE{"Xp", 5, 1, "IoRegisterFsRegistrationChange", TRUE},
                      VERSION_CASE{"Windows2000", 5, 0, "IoRegisterFsRegistrationChange", FALSE}),
    CaseName<VERSION_CASE>);

// Filter support starts with the first storage, so a registration that fails has to fail that
// storage with the same status, leave no filter behind and allow another attempt.
TEST_F(FilterTest, AFailedRegistrationFailsTheFirstStorageAndIsLoggedThenTheNextTries) {
    PDEVICE_OBJECT control = RegisterFileSystem(FILE_DEVICE_DISK_FILE_SYSTEM);
    // Fails the next call only. The fault is used up by the first storage, so the second start
    // below meets a working routine without any clearing.
    PlatFaultInject("IoRegisterFsRegistrationChangeEx", 1, STATUS_INSUFFICIENT_RESOURCES);
    PDEVICE_OBJECT device = CreateStorageDevice();
    PVOID context = nullptr;
    EXPECT_EQ(CreateContext(device, 1, &context), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(OwnFilters(control).empty());
    std::vector<DRIVER_EVENT> events = Events("fltsup.cpp");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Status, STATUS_INSUFFICIENT_RESOURCES);
    // The line of the log call in fltsup.cpp, which moves when lines are added or removed above
    // it.
    EXPECT_EQ(events[0].Data.Line, 845u);

    StartWithServingThread();
    EXPECT_EQ(OwnFilters(control).size(), 1u);
}

namespace {

// The fast I/O calls the test file system was given, with the device each was given.
std::vector<std::pair<std::string, PDEVICE_OBJECT>> FastIoSeen;

// Sets five of the routines and leaves the rest null. Each one notes the device it was given and
// returns TRUE, which means that the call was handled. The table is returned by value, so the
// caller must keep it somewhere that outlives the driver's use of it.
FAST_IO_DISPATCH TestFsFastIo() {
    FAST_IO_DISPATCH table = {};
    // The size tells a reader how much of the table exists, as older drivers have shorter ones;
    // fields beyond it must not be read.
    table.SizeOfFastIoDispatch = sizeof(table);
    table.FastIoCheckIfPossible = [](PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, BOOLEAN, PIO_STATUS_BLOCK,
                                     PDEVICE_OBJECT Device) -> BOOLEAN {
        FastIoSeen.emplace_back("CheckIfPossible", Device);
        return TRUE;
    };
    table.FastIoRead = [](PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, PVOID Buffer, PIO_STATUS_BLOCK Status,
                          PDEVICE_OBJECT Device) -> BOOLEAN {
        FastIoSeen.emplace_back("Read", Device);
        // Written through the caller's pointer, so a call needs a status block even where its
        // other arguments are null.
        Status->Information = 7;
        return TRUE;
    };
    table.FastIoDeviceControl = [](PFILE_OBJECT, BOOLEAN, PVOID, ULONG, PVOID, ULONG, ULONG Code, PIO_STATUS_BLOCK,
                                   PDEVICE_OBJECT Device) -> BOOLEAN {
        // The code becomes part of the name, so DeviceControl5 shows that the argument arrived as
        // well as the call.
        FastIoSeen.emplace_back("DeviceControl" + std::to_string(Code), Device);
        return TRUE;
    };
    table.FastIoQueryOpen = [](PIRP, PFILE_NETWORK_OPEN_INFORMATION, PDEVICE_OBJECT Device) -> BOOLEAN {
        FastIoSeen.emplace_back("QueryOpen", Device);
        return TRUE;
    };
    table.MdlWriteCompleteCompressed = [](PFILE_OBJECT, PLARGE_INTEGER, PMDL, PDEVICE_OBJECT Device) -> BOOLEAN {
        FastIoSeen.emplace_back("MdlWriteCompleteCompressed", Device);
        return TRUE;
    };
    return table;
}

// One call of each routine the filter offers, with nothing a refusal would touch.
std::vector<std::pair<std::string, std::function<BOOLEAN(PFAST_IO_DISPATCH, PDEVICE_OBJECT)>>> EveryCall() {
    // Static, because the calls keep its address and run after this function has returned.
    static IO_STATUS_BLOCK ioStatus;
    PIO_STATUS_BLOCK s = &ioStatus;
    // The order matters: the test compares the names of the answered calls with a list in this
    // same order. The null arguments are fine as long as neither the filter nor the lower routine
    // looks into them.
    return {
        {"CheckIfPossible", [=](auto t, auto d) { return t->FastIoCheckIfPossible(NULL, NULL, 0, TRUE, 0, TRUE, s, d); }},
        {"Read", [=](auto t, auto d) { return t->FastIoRead(NULL, NULL, 0, TRUE, 0, NULL, s, d); }},
        {"Write", [=](auto t, auto d) { return t->FastIoWrite(NULL, NULL, 0, TRUE, 0, NULL, s, d); }},
        {"QueryBasicInfo", [=](auto t, auto d) { return t->FastIoQueryBasicInfo(NULL, TRUE, NULL, s, d); }},
        {"QueryStandardInfo", [=](auto t, auto d) { return t->FastIoQueryStandardInfo(NULL, TRUE, NULL, s, d); }},
        {"Lock", [=](auto t, auto d) { return t->FastIoLock(NULL, NULL, NULL, NULL, 0, TRUE, TRUE, s, d); }},
        {"UnlockSingle", [=](auto t, auto d) { return t->FastIoUnlockSingle(NULL, NULL, NULL, NULL, 0, s, d); }},
        {"UnlockAll", [=](auto t, auto d) { return t->FastIoUnlockAll(NULL, NULL, s, d); }},
        {"UnlockAllByKey", [=](auto t, auto d) { return t->FastIoUnlockAllByKey(NULL, NULL, 0, s, d); }},
        {"DeviceControl5", [=](auto t, auto d) { return t->FastIoDeviceControl(NULL, TRUE, NULL, 0, NULL, 0, 5, s, d); }},
        {"QueryNetworkOpenInfo", [=](auto t, auto d) { return t->FastIoQueryNetworkOpenInfo(NULL, TRUE, NULL, s, d); }},
        {"MdlRead", [=](auto t, auto d) { return t->MdlRead(NULL, NULL, 0, 0, NULL, s, d); }},
        {"MdlReadComplete", [=](auto t, auto d) { return t->MdlReadComplete(NULL, NULL, d); }},
        {"PrepareMdlWrite", [=](auto t, auto d) { return t->PrepareMdlWrite(NULL, NULL, 0, 0, NULL, s, d); }},
        {"MdlWriteComplete", [=](auto t, auto d) { return t->MdlWriteComplete(NULL, NULL, NULL, d); }},
        {"ReadCompressed", [=](auto t, auto d) { return t->FastIoReadCompressed(NULL, NULL, 0, 0, NULL, NULL, s, NULL, 0, d); }},
        {"WriteCompressed", [=](auto t, auto d) { return t->FastIoWriteCompressed(NULL, NULL, 0, 0, NULL, NULL, s, NULL, 0, d); }},
        {"MdlReadCompleteCompressed", [=](auto t, auto d) { return t->MdlReadCompleteCompressed(NULL, NULL, d); }},
        {"MdlWriteCompleteCompressed", [=](auto t, auto d) { return t->MdlWriteCompleteCompressed(NULL, NULL, NULL, d); }},
        {"QueryOpen", [=](auto t, auto d) { return t->FastIoQueryOpen(NULL, NULL, d); }},
    };
}

struct FAST_IO_CASE {
    const char* Name;
    BOOLEAN LowerTable;
    ULONG LowerTableSize;  // 0 for the whole table
};

class FilterFastIoTest : public FilterTest, public ::testing::WithParamInterface<FAST_IO_CASE> {};

}  // namespace

TEST_P(FilterFastIoTest, EachCallGoesToTheLowerDriversRoutineWhenItsTableHoldsOne) {
    const FAST_IO_CASE& each = GetParam();
    // Static, because the driver object keeps a pointer to it. It is filled anew for each case, so
    // a size shortened by an earlier case does not remain.
    static FAST_IO_DISPATCH lowerTable;
    lowerTable = TestFsFastIo();
    // Only the size is shortened; the routines beyond it stay set. A filter that tested the
    // pointers and not the size would still call them and fail the comparison.
    if (each.LowerTableSize) lowerTable.SizeOfFastIoDispatch = each.LowerTableSize;
    fsDriver_->FastIoDispatch = each.LowerTable ? &lowerTable : NULL;
    PDEVICE_OBJECT control = RegisterFileSystem(FILE_DEVICE_DISK_FILE_SYSTEM);
    StartWithServingThread();
    PDEVICE_OBJECT filter = OwnFilters(control).at(0);
    PFAST_IO_DISPATCH table = FsData.FilterFastIoDispatch;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->SizeOfFastIoDispatch, sizeof(FAST_IO_DISPATCH));

    FastIoSeen.clear();
    std::vector<std::string> answered;
    for (auto& [name, call] : EveryCall()) {
        // Called through the filter's table with the filter's device, as the I/O manager does it.
        // FALSE is a refusal, after which a caller turns to an ordinary request.
        if (call(table, filter)) answered.push_back(name);
    }
    std::vector<std::string> expected;
    // The calls for which the test file system sets a routine, in the order in which EveryCall
    // makes them.
    std::vector<std::string> offered = {"CheckIfPossible", "Read", "DeviceControl5", "MdlWriteCompleteCompressed",
                                        "QueryOpen"};
    for (const std::string& name : offered) {
        // The smallest table size that holds the whole field, which is the offset of the next one.
        // With 8-byte pointers Read lies at 16 and ends at 24: a table of 16 bytes holds
        // CheckIfPossible but not Read, one of 24 holds both. The later fields can use the full
        // size, since both shortened tables end long before them.
        ULONG end = name == "CheckIfPossible" ? FIELD_OFFSET(FAST_IO_DISPATCH, FastIoRead)
                    : name == "Read"          ? FIELD_OFFSET(FAST_IO_DISPATCH, FastIoWrite)
                                              : sizeof(FAST_IO_DISPATCH);
        if (each.LowerTable && (each.LowerTableSize == 0 || each.LowerTableSize >= end)) expected.push_back(name);
    }
    EXPECT_EQ(answered, expected) << "refused unless the lower table holds and sets the routine";
    // As many calls reached the lower driver as were answered, so none was made and then reported
    // as refused.
    ASSERT_EQ(FastIoSeen.size(), expected.size());
    for (auto& [name, device] : FastIoSeen) EXPECT_EQ(device, control) << name << " gets the lower device";
    fsDriver_->FastIoDispatch = NULL;
}

// The two shortened tables end on either side of the Read field, which tests the size comparison
// at its exact limit.
INSTANTIATE_TEST_SUITE_P(
    Tables, FilterFastIoTest,
    ::testing::Values(FAST_IO_CASE{"NoLowerTable", FALSE, 0}, FAST_IO_CASE{"WholeLowerTable", TRUE, 0},
                      FAST_IO_CASE{"LowerTableEndingAfterRead", TRUE, FIELD_OFFSET(FAST_IO_DISPATCH, FastIoWrite)},
                      FAST_IO_CASE{"LowerTableEndingBeforeRead", TRUE, FIELD_OFFSET(FAST_IO_DISPATCH, FastIoRead)}),
    CaseName<FAST_IO_CASE>);

TEST_F(FilterTest, TheFilterOffersNoSectionModifiedWriteOrCacheFlushCallbacks) {
    StartWithServingThread();
    // EveryCall leaves these six out, since they are null. The pair for section creation is given
    // only a file object and no device, so a filter could not tell from such a call which lower
    // device it belongs to.
    PFAST_IO_DISPATCH table = FsData.FilterFastIoDispatch;
    EXPECT_EQ(table->AcquireFileForNtCreateSection, nullptr);
    EXPECT_EQ(table->ReleaseFileForNtCreateSection, nullptr);
    EXPECT_EQ(table->AcquireForModWrite, nullptr);
    EXPECT_EQ(table->ReleaseForModWrite, nullptr);
    EXPECT_EQ(table->AcquireForCcFlush, nullptr);
    EXPECT_EQ(table->ReleaseForCcFlush, nullptr);
}

TEST_F(FilterTest, TheDetachCallOfADyingDeviceTakesItsFilterOffAndDeletesIt) {
    PDEVICE_OBJECT control = RegisterFileSystem(FILE_DEVICE_DISK_FILE_SYSTEM);
    StartWithServingThread();
    PDEVICE_OBJECT filter = OwnFilters(control).at(0);
    // Made directly here; the I/O manager makes this call when a device is deleted while another
    // is still attached to it. The first argument is the attached device, the second the one that
    // goes away.
    RunAsSystemThread([&] { FsData.FilterFastIoDispatch->FastIoDetachDevice(filter, control); });
    EXPECT_EQ(control->AttachedDevice, nullptr);
    EXPECT_TRUE(OwnFilters(control).empty());
    // The filter may be freed by now, so its address is only compared with those on the driver's
    // device list and never followed.
    BOOLEAN listed = FALSE;
    for (PDEVICE_OBJECT d = FsData.DriverObject->DeviceObject; d; d = d->NextDevice) listed |= d == filter;
    EXPECT_FALSE(listed) << "deleted";
}

// The mount and the search through the file system's devices both want to filter the same new
// volume. Whichever comes second has to notice the other's filter and give up its own device.
TEST_F(FilterTest, AVolumeFilteredWhileItsMountIsInFlightKeepsOneFilter) {
    PDEVICE_OBJECT control = RegisterFileSystem(FILE_DEVICE_DISK_FILE_SYSTEM);
    StartWithServingThread();
    ULONG devicesBefore = 0;
    for (PDEVICE_OBJECT d = FsData.DriverObject->DeviceObject; d; d = d->NextDevice) devicesBefore++;
    // A second control device of the file system registers during the mount: the walk over
    // the file system's volumes puts a filter on the new volume before the mount returns.
    TestFsState.DuringMount = [&](PDEVICE_OBJECT) { RegisterFileSystem(FILE_DEVICE_DISK_FILE_SYSTEM); };
    ASSERT_EQ(MountVolume(control, CreateStorageDevice()), STATUS_SUCCESS);

    EXPECT_EQ(OwnFilters(TestFsState.Volumes.at(0)).size(), 1u);
    ULONG devicesAfter = 0;
    for (PDEVICE_OBJECT d = FsData.DriverObject->DeviceObject; d; d = d->NextDevice) devicesAfter++;
    // The device count shows what the stack cannot: a filter device made for the mount and then
    // not needed would bring the difference to 3.
    EXPECT_EQ(devicesAfter, devicesBefore + 2) << "the second control device's filter and one volume filter";
}

TEST_F(FilterTest, MountsThroughOneFilterAtOnceEachGiveTheirVolumeOneFilter) {
    // Enough mounts at once to show state that the filter would wrongly share between its
    // requests, such as one mount's disk recorded for another's volume.
    constexpr ULONG Mounts = 8;
    PDEVICE_OBJECT control = RegisterFileSystem(FILE_DEVICE_DISK_FILE_SYSTEM);
    StartWithServingThread();
    std::vector<PDEVICE_OBJECT> disks;
    for (ULONG i = 0; i < Mounts; i++) disks.push_back(CreateStorageDevice());
    std::atomic<LONG> inFlightSeen{0};
    TestFsState.DuringMount = [&](PDEVICE_OBJECT) {
        LONG now = FilterRequestsInFlight;
        LONG seen = inFlightSeen.load();
        // Raises the recorded maximum without a lock. When another thread changed it first, the
        // failed exchange loads the new value into seen and the comparison is made again, so a
        // lower number never replaces a higher one.
        while (now > seen && !inFlightSeen.compare_exchange_weak(seen, now)) {
        }
        LARGE_INTEGER delay;
        // A second of the machine, 10 ms of the host at its clock scale: the mounts overlap
        // even on a loaded machine (10 ms of the machine, 0.1 ms of the host, did not always).
        delay.QuadPart = -10000000LL;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    };
    std::vector<std::unique_ptr<SYSTEM_CALL>> calls;
    // Sized in advance so that each thread writes an element of its own; growing the vector
    // meanwhile would move the elements under the other threads.
    std::vector<NTSTATUS> results(Mounts, STATUS_PENDING);
    for (ULONG i = 0; i < Mounts; i++) {
        // The index is captured by copy, because the loop has moved on by the time the thread
        // reads it. The rest is captured by reference and outlives the calls, which are waited for
        // below.
        calls.push_back(std::make_unique<SYSTEM_CALL>([&, i] {
            PDEVICE_OBJECT top = IoGetAttachedDevice(control);
            // The request needs a stack location for every device from the top down, so the size
            // comes from the top device, whose count includes the filter.
            PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
            irp->RequestorMode = KernelMode;
            PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
            stack->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
            stack->MinorFunction = IRP_MN_MOUNT_VOLUME;
            stack->Parameters.MountVolume.Vpb = disks[i]->Vpb;
            stack->Parameters.MountVolume.DeviceObject = disks[i];
            IO_STATUS_BLOCK ioStatus = {};
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            // On completion the I/O manager copies the status to this block, sets the event and
            // frees the request. Both are on this thread's stack, so the thread must not leave
            // before that.
            irp->UserEvent = &event;
            irp->UserIosb = &ioStatus;
            irp->Tail.Overlay.Thread = PsGetCurrentThread();
            if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            // Read from the status block, since the request itself may no longer exist.
            results[i] = ioStatus.Status;
        }));
    }
    for (auto& call : calls) EXPECT_TRUE(call->Wait());
    calls.clear();

    for (NTSTATUS status : results) EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(TestFsState.Volumes.size(), Mounts);
    for (ULONG i = 0; i < Mounts; i++) {
        // The volumes were mounted in no particular order, so the volume of a disk is found
        // through the disk's Vpb and not by its index in the list.
        PDEVICE_OBJECT volume = disks[i]->Vpb->DeviceObject;
        std::vector<PDEVICE_OBJECT> filters = OwnFilters(volume);
        ASSERT_EQ(filters.size(), 1u);
        // Catches filters that were mixed up between mounts, which the number of filters alone
        // would not show.
        EXPECT_EQ(FilterExtension(filters[0])->RealDevice, disks[i]);
    }
    // Without an overlap the checks above would say nothing about mounts at the same time.
    EXPECT_GT(inFlightSeen.load(), 1) << "the mounts overlapped";
    EXPECT_EQ(FilterRequestsInFlight, 0);
}

// A file system that unregisters while a mount is in its filter's dispatch: the filter
// device stays until the mount has left it, and only then goes.
TEST_F(FilterTest, AnUnregistrationWaitsForTheMountInItsFilterBeforeDeletingIt) {
    PDEVICE_OBJECT control = RegisterFileSystem(FILE_DEVICE_DISK_FILE_SYSTEM);
    StartWithServingThread();
    // Fetched now, because the control device no longer leads to its filter once that has been
    // taken off.
    PDEVICE_OBJECT filter = OwnFilters(control).at(0);
    // Notification events stay set once they are set, so it does not matter whether the waiting or
    // the setting comes first.
    KEVENT mounting, release;
    KeInitializeEvent(&mounting, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    // Holds the mount inside the file system, below the filter, whose dispatch routine has
    // therefore not returned yet.
    TestFsState.DuringMount = [&](PDEVICE_OBJECT) {
        KeSetEvent(&mounting, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, NULL);
    };
    PDEVICE_OBJECT disk = CreateStorageDevice();
    std::atomic<NTSTATUS> mounted{STATUS_PENDING};
    // A thread of its own, because the mount does not return until the release event is set
    // further down.
    std::thread mount([&] { mounted = MountVolume(control, disk); });
    // The unregistration may start only when the mount is known to be in the filter; otherwise it
    // could finish first and there would be nothing to wait for.
    KeWaitForSingleObject(&mounting, Executive, KernelMode, FALSE, NULL);

    std::atomic<BOOLEAN> unregistered{FALSE};
    std::thread unregister([&] {
        UnregisterFileSystem(control);
        unregistered = TRUE;
    });
    // Two steps are told apart: the filter leaves the stack at once, so that no new request enters
    // it, while its memory stays for the request that is still inside.
    EXPECT_TRUE(Eventually([&] { return control->AttachedDevice == NULL; })) << "taken off at once";
    // Gives a deletion that does not wait the time to happen, so that the check below would see
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(unregistered.load()) << "the deletion waits for the mount";
    BOOLEAN listed = FALSE;
    for (PDEVICE_OBJECT d = FsData.DriverObject->DeviceObject; d; d = d->NextDevice) listed |= d == filter;
    EXPECT_TRUE(listed);

    // Must come before the joins, as both threads are held up by this event, the second one
    // through the mount.
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    mount.join();
    unregister.join();
    EXPECT_EQ(mounted.load(), STATUS_SUCCESS);
    listed = FALSE;
    for (PDEVICE_OBJECT d = FsData.DriverObject->DeviceObject; d; d = d->NextDevice) listed |= d == filter;
    EXPECT_FALSE(listed) << "deleted once the mount left";
    // Being off the stack does not keep the filter from finishing its work: the mount it was
    // holding still gives the new volume a filter.
    EXPECT_EQ(OwnFilters(TestFsState.Volumes.at(0)).size(), 1u) << "the mount still filtered its volume";
    EXPECT_EQ(FilterRequestsInFlight, 0);
}
