// What drivers that filter file systems rely on: registration-change callbacks, the
// enumeration of a driver's devices, the device below a filter and the disk beneath a
// mounted volume.
#include "iotest.h"

#include <string.h>

#include <utility>
#include <vector>

namespace {

// Global, because the callback is a plain function that gets no context of the test's. The devices
// are recorded without a reference.
std::vector<std::pair<PDEVICE_OBJECT, BOOLEAN>> Changes;

// The machine's own file system, registered at boot, is not one of the test's.
VOID RecordChange(PDEVICE_OBJECT DeviceObject, BOOLEAN FsActive) {
    UNICODE_STRING machine;
    RtlInitUnicodeString(&machine, u"\\FileSystem\\HostFs");
    // The tests compare the whole list, so one foreign entry would fail them.
    if (RtlEqualUnicodeString(&DeviceObject->DriverObject->DriverName, &machine, TRUE)) return;
    Changes.emplace_back(DeviceObject, FsActive);
}

// The device has no name and no VPB of its own. The caller has to delete it, after unregistering
// it if it was registered.
PDEVICE_OBJECT CreateFileSystemDevice(PDRIVER_OBJECT Driver) {
    PDEVICE_OBJECT device = NULL;
    EXPECT_EQ(IoCreateDevice(Driver, 0, NULL, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &device), STATUS_SUCCESS);
    return device;
}

class FsFilterTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        // The list outlives each test, so entries of an earlier one have to go.
        Changes.clear();
    }
};

}  // namespace

TEST_F(FsFilterTest, ACallbackHearsOfRegisteredFileSystemsAtOnceThenOfEachChange) {
    PDEVICE_OBJECT older = CreateFileSystemDevice(driver_);
    PDEVICE_OBJECT newer = CreateFileSystemDevice(driver_);
    IoRegisterFileSystem(older);
    IoRegisterFileSystem(newer);

    ASSERT_EQ(IoRegisterFsRegistrationChange(driver_, RecordChange), STATUS_SUCCESS);
    using CHANGES = std::vector<std::pair<PDEVICE_OBJECT, BOOLEAN>>;
    EXPECT_EQ(Changes, (CHANGES{{older, TRUE}, {newer, TRUE}})) << "the registered ones, oldest first";

    PDEVICE_OBJECT later = CreateFileSystemDevice(driver_);
    IoRegisterFileSystem(later);
    IoUnregisterFileSystem(older);
    IoUnregisterFileSystem(older);  // not registered any more: nothing to tell
    EXPECT_EQ(Changes, (CHANGES{{older, TRUE}, {newer, TRUE}, {later, TRUE}, {older, FALSE}}));

    // A registration is known by the driver and routine together, so both must be those it was
    // made with.
    IoUnregisterFsRegistrationChange(driver_, RecordChange);
    IoUnregisterFileSystem(newer);
    EXPECT_EQ(Changes.size(), 4u) << "an unregistered callback hears nothing";

    IoUnregisterFileSystem(later);
    for (PDEVICE_OBJECT device : {older, newer, later}) IoDeleteDevice(device);
}

TEST_F(FsFilterTest, BothFormsOfRegistrationCanBeMadeToFail) {
    for (PCSTR routine : {"IoRegisterFsRegistrationChange", "IoRegisterFsRegistrationChangeEx"}) {
        PlatFaultInject(routine, 0, STATUS_INSUFFICIENT_RESOURCES);
        // A file system is registered first so that a callback taken on by mistake would have
        // something to report at once.
        PDEVICE_OBJECT device = CreateFileSystemDevice(driver_);
        IoRegisterFileSystem(device);
        NTSTATUS status = strcmp(routine, "IoRegisterFsRegistrationChange") == 0
                              ? IoRegisterFsRegistrationChange(driver_, RecordChange)
                              : IoRegisterFsRegistrationChangeEx(driver_, RecordChange);
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << routine;
        PlatFaultClear(routine);
        // Done with the fault cleared: had the failed call kept the callback, this change would
        // land in Changes.
        IoUnregisterFileSystem(device);
        IoDeleteDevice(device);
    }
    EXPECT_TRUE(Changes.empty()) << "a failed registration reports nothing and keeps nothing";
}

TEST_F(FsFilterTest, ADriverThatUnloadsWithACallbackRegisteredIsReported) {
    ASSERT_EQ(IoRegisterFsRegistrationChangeEx(driver_, RecordChange), STATUS_SUCCESS);
    ASSERT_EQ(MachineStopService(u"iotest"), STATUS_SUCCESS);
    std::vector<std::string> findings = IopTakeVerifierFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0], "file system change callback left registered by driver \\Driver\\iotest");
}

TEST_F(FsFilterTest, EnumeratingADriversDevicesReferencesEachOrTellsTheCountNeeded) {
    PDEVICE_OBJECT list[3] = {};
    ULONG count = 0;
    // Room for one pointer where the driver has two devices: the count comes back as 2 and no part
    // of the list is filled.
    EXPECT_EQ(IoEnumerateDeviceObjectList(driver_, list, sizeof(PDEVICE_OBJECT), &count), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(list[0], nullptr) << "nothing referenced on failure";

    LONG before = ObGetObjectPointerCount(IoTestNamedDevice);
    ASSERT_EQ(IoEnumerateDeviceObjectList(driver_, list, sizeof(list), &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[0], IoTestUnnamedDevice);
    EXPECT_EQ(list[1], IoTestNamedDevice);
    EXPECT_EQ(ObGetObjectPointerCount(IoTestNamedDevice), before + 1);
    // Each device came back with a reference that the caller has to release.
    for (ULONG i = 0; i < count; i++) ObDereferenceObject(list[i]);
}

TEST_F(FsFilterTest, TheLowerDeviceIsTheOneAFilterIsAttachedTo) {
    PDEVICE_OBJECT filter;
    ASSERT_EQ(IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter), STATUS_SUCCESS);
    // Returns the device that was on top before; getting the named device back shows that the
    // filter sits directly on it.
    ASSERT_EQ(IoAttachDeviceToDeviceStack(filter, IoTestNamedDevice), IoTestNamedDevice);
    PDEVICE_OBJECT lower = IoGetLowerDeviceObject(filter);
    EXPECT_EQ(lower, IoTestNamedDevice);
    // The lower device is returned referenced.
    if (lower) ObDereferenceObject(lower);
    EXPECT_EQ(IoGetLowerDeviceObject(IoTestNamedDevice), nullptr) << "the bottom of the stack";

    // Takes the lower device, not the filter, and has to come before the filter is deleted.
    IoDetachDevice(IoTestNamedDevice);
    EXPECT_EQ(IoGetLowerDeviceObject(filter), nullptr) << "detached";
    IoDeleteDevice(filter);
}

TEST_F(FsFilterTest, AVolumeDeviceLeadsToTheDiskItWasMountedOn) {
    // IoCreateDevice gives a VPB to a disk device but not to one of a file system type, so volume
    // starts without one.
    PDEVICE_OBJECT disk, volume = CreateFileSystemDevice(driver_);
    ASSERT_EQ(IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_DISK, 0, FALSE, &disk), STATUS_SUCCESS);
    // A marker no real device could have, to show that the failed call leaves the output alone.
    PDEVICE_OBJECT found = (PDEVICE_OBJECT)1;
    EXPECT_EQ(IoGetDiskDeviceObject(volume, &found), STATUS_INVALID_PARAMETER) << "not mounted: no VPB";
    EXPECT_EQ(found, (PDEVICE_OBJECT)1);

    // What a mount leaves: the volume device shares the disk's parameter block.
    disk->Vpb->DeviceObject = volume;
    // From the volume the way down now leads through the shared block to its RealDevice, the disk.
    volume->Vpb = disk->Vpb;
    ASSERT_EQ(IoGetDiskDeviceObject(volume, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, disk);
    ObDereferenceObject(found);

    // The block is the disk's. Both links are undone first, so that neither device is deleted
    // while the other still leads to it.
    volume->Vpb = NULL;
    disk->Vpb->DeviceObject = NULL;
    IoDeleteDevice(volume);
    IoDeleteDevice(disk);
}
