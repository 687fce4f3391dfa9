// Filter support's tests: the driver started linked into the test (as the storage tests
// have it), a test file system with a disk and a network control device that mounts named
// volumes on the test's disks, serving threads that attach to a mounted storage's channel,
// and opens made on their threads and on others.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "storage_test.h"

// What the test file system saw of the requests that reached its devices.
struct TEST_FS_REQUEST {
    PDEVICE_OBJECT Device;
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    ULONG CreateOptions;  // of a create: its options, without the disposition
};

struct TEST_FS_STATE {
    std::mutex Lock;
    std::vector<TEST_FS_REQUEST> Requests;
    NTSTATUS MountStatus = STATUS_SUCCESS;
    NTSTATUS LoadStatus = STATUS_SUCCESS;
    std::vector<PDEVICE_OBJECT> Volumes;  // mounted, in order
    // Runs in the mount, once the volume device is set up, before the mount completes.
    std::function<void(PDEVICE_OBJECT Volume)> DuringMount;
};

class FilterTest : public StorageTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A control device of a file system driver of the test, registered as a file system.
    PDEVICE_OBJECT RegisterFileSystem(DEVICE_TYPE Type, PCWSTR Name = nullptr, ULONG Flags = 0,
                                      ULONG Characteristics = 0, PDRIVER_OBJECT Driver = nullptr);
    VOID UnregisterFileSystem(PDEVICE_OBJECT ControlDevice);

    // The mount request the I/O manager sends to the top of the file system's stack for a
    // disk; the test file system mounts \Device\TestVolume<n> on it.
    NTSTATUS MountVolume(PDEVICE_OBJECT ControlDevice, PDEVICE_OBJECT Disk);
    // A volume device of a driver, as a mount leaves it on the disk.
    PDEVICE_OBJECT CreateMountedVolume(PDRIVER_OBJECT Driver, PCWSTR Name, PDEVICE_OBJECT Disk);
    // Sends a file system control request with a minor function to the top of the stack.
    NTSTATUS SendFileSystemControl(PDEVICE_OBJECT Device, UCHAR MinorFunction);

    // The first storage starts filter support; its media mounted with the flags, and a
    // serving thread attached to its channel.
    VOID StartWithServingThread(ULONG MountFlags = 0);

    // Opens a name with ZwCreateFile on the current thread; the handle is closed again.
    static NTSTATUS Open(PCWSTR Name);
    // The requests seen since the last call.
    std::vector<TEST_FS_REQUEST> TakeRequests();

    // This driver's filter devices on the device's stack, from the top.
    static std::vector<PDEVICE_OBJECT> OwnFilters(PDEVICE_OBJECT Device);
    static PFILTER_DEVICE_EXTENSION FilterExtension(PDEVICE_OBJECT FilterDevice) {
        return (PFILTER_DEVICE_EXTENSION)FilterDevice->DeviceExtension;
    }

    PDRIVER_OBJECT fsDriver_ = nullptr;
    TEST_STORAGE storage_;
    std::unique_ptr<SERVING_THREAD> serving_;

private:
    std::vector<PDEVICE_OBJECT> controls_;
    std::vector<PDEVICE_OBJECT> volumes_;  // made by CreateMountedVolume
};

extern TEST_FS_STATE TestFsState;
