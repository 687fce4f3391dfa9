// The bus device as a program reaches it: a fixture that starts the library with a core of
// the test (whose storage contexts are counted and can be refused), creates the bus device,
// and helpers that send the bus's and a storage's control codes as a program does; a test's
// file system driver, and one that records what reaches the volume it mounts.
#pragma once

#include <busfdo.h>
#include <storlibp.h>
#include <storpdo.h>

#include "storlib_test.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

inline const GUID BusGuid = {0x5B0D3E21, 0x7A44, 0x4C19, {0x8E, 0x02, 0x6D, 0x51, 0xA9, 0x3C, 0x10, 0xF7}};
inline const std::u16string BusGuidText = u"{5B0D3E21-7A44-4C19-8E02-6D51A93C10F7}";

struct IOCTL_RESULT {
    NTSTATUS Status;
    ULONG_PTR Information;
};

// The test's file system core: storage contexts from non-paged pool of their own tag.
struct TEST_CORE {
    static constexpr ULONG Tag = TORV_POOL_TAG('T', 'C', 't', 'x');
    static constexpr ULONG MountAnswer = 0xC0DE;  // the 4 bytes the mount slot answers
    NTSTATUS RefuseWith = STATUS_SUCCESS;       // the create-context slot's answer when not success
    NTSTATUS RefuseMountWith = STATUS_SUCCESS;  // the mount slot's
    std::atomic<ULONG> Mounts = 0;
    std::atomic<ULONG> Unmounts = 0;
    // The disk: its size, reads of sector n answering bytes n, the last write and verify.
    ULONGLONG VolumeSectors = 100;
    ULONGLONG WrittenFirst = 0, VerifiedFirst = 0;
    ULONG WrittenCount = 0, VerifiedCount = 0;
    std::vector<UCHAR> Written;
    std::function<void()> OnFreeContext;  // runs in the free-context slot, before the free
    void Reset() {
        RefuseWith = RefuseMountWith = STATUS_SUCCESS;
        Mounts = Unmounts = 0;
        VolumeSectors = 100;
        WrittenFirst = VerifiedFirst = 0;
        WrittenCount = VerifiedCount = 0;
        Written.clear();
        OnFreeContext = nullptr;
    }
};
extern TEST_CORE TestCore;

class BusDeviceTest : public StorLibTest {
public:
    // A control code on a handle, as a program sends it.
    static IOCTL_RESULT ControlOf(HANDLE Handle, ULONG Code, const void* Input, ULONG InputLength, void* Output,
                                  ULONG OutputLength) {
        return Control(Handle, Code, Input, InputLength, Output, OutputLength);
    }

protected:
    void SetUp() override;
    void TearDown() override;

    PBusFdoExtension Bus() { return (PBusFdoExtension)StorLibData.BusDevice->DeviceExtension; }

    // Opens the bus device as user mode does, by its link.
    static HANDLE OpenBus();
    static IOCTL_RESULT Control(HANDLE Handle, ULONG Code, const void* Input, ULONG InputLength, void* Output,
                                ULONG OutputLength);
    // Runs Body as a program with a handle of the bus device.
    void WithBusHandle(std::function<void(HANDLE)> Body, const PLAT_PROCESS_OPTIONS& Options = {});

    // A storage created through the bus; its id, or the status of the refusal.
    static IOCTL_RESULT CreateStorage(HANDLE Bus, const StorLibCreateStorageRequest& Request, StorageId* Id);
    static NTSTATUS DestroyStorage(HANDLE Bus, StorageId Id);
    // A handle of the storage as the bus opens it for the calling program (0x2A2014).
    static NTSTATUS OpenStorage(HANDLE Bus, StorageId Id, HANDLE* Storage, ACCESS_MASK Access = SYNCHRONIZE);
    // The storage opened for reading and writing by its global link, as a disk is.
    static NTSTATUS OpenDisk(StorageId Id, HANDLE* Disk);

    // Runs Body in a program that created a storage of the request through the bus, opened it
    // and mounted its media when asked; the storage goes afterwards, leaving nothing behind.
    void WithStorage(const StorLibCreateStorageRequest& Request, BOOLEAN Mounted,
                     std::function<void(StorageId Id, PDEVICE_OBJECT Device)> Body);

    // No storage, number, operation, context, name or pool of the library left.
    void ExpectNothingBehind();

    SIZE_T poolAtStart_ = 0;
};

// A request of the major and minor function sent to Device as the Plug and Play and power
// managers send it (the status STATUS_NOT_SUPPORTED until a driver answers), waited for; its
// status, and its information when asked.
NTSTATUS SendSystemRequest(PDEVICE_OBJECT Device, UCHAR Major, UCHAR Minor, const IO_STACK_LOCATION* Parameters = NULL,
                           ULONG_PTR* Information = NULL);

StorLibCreateStorageRequest DiskRequest();
UserBuffer<UCHAR> OpenRequest(ACCESS_MASK Access, const std::u16string& Name, ULONG Extra = 0);
std::u16string GlobalLinkName(StorageId Id);

// Waits for the threads to end and lets them go.
inline void JoinThreads(const std::vector<PETHREAD>& Threads) {
    for (PETHREAD thread : Threads) {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(thread);
    }
}

// "{<bus GUID>}#0#<id>": the unique id a plain storage answers the Mount Point Manager.
std::u16string StorageUniqueId(StorageId Id);
// The target of a symbolic link, or empty; kernel mode.
std::u16string LinkTarget(const std::u16string& Link);
// The values of a registry key by name, and the MountedDevices values with their data read
// as text; kernel mode.
std::map<std::u16string, std::vector<UCHAR>> ValuesOf(HANDLE Key);
std::map<std::u16string, std::u16string> MountedDevicesValues();
// The drive letters in \GLOBAL?? that lead to the storage ("D:"), and whether none does and no
// MountedDevices value remembers one for it; kernel mode.
std::vector<std::u16string> DriveLettersOf(StorageId Id);
BOOLEAN NoDriveLetterOf(StorageId Id);

// A test's disk file system: every major function of its driver goes to Dispatch, its
// control device registered as a file system; and its removal, for the driver's unload.
NTSTATUS CreateTestFileSystem(PDRIVER_OBJECT DriverObject, PDRIVER_DISPATCH Dispatch, PDEVICE_OBJECT* Device);
VOID DeleteTestFileSystem(PDEVICE_OBJECT Device);

// A disk file system that mounts every volume it is asked to and notes, in order, what
// reaches its volume: the opens, the file system control codes (with their u32 input) and
// the closes, each with the core's count of unmounts at that moment.
struct RECORDING_FILE_SYSTEM {
    std::mutex Lock;
    std::vector<std::string> Seen;
    PDEVICE_OBJECT Device = nullptr;
    PDEVICE_OBJECT Volume = nullptr;
    PDEVICE_OBJECT MountedOn = nullptr;  // the VPB's real device
};
extern RECORDING_FILE_SYSTEM RecordingFs;
// Its driver entry, for MachineStartLinkedDriver; the volume goes with the driver's unload.
NTSTATUS RecordingFsEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
