// The storage emulation's tests: the driver started linked into the test, storage devices
// that a disk driver of the test creates with the sector size and characteristics of a
// storage, and the core's slots called as the storage bus library calls them, through the
// library's copy of the callback table. A disk reads through the core's read slot, as a
// storage does, unless the test gives it bytes of its own; serving processes mount the
// media and answer the core's requests on the channel the mount created.
#pragma once

#include <stormount.h>
#include <storlibp.h>

#include <condition_variable>
#include <deque>
#include <memory>

#include "channel_test.h"
#include "torv6_test.h"

// How a disk of the test answers reads, and what it saw.
struct TEST_DISK {
    PDEVICE_OBJECT Device = nullptr;
    PVOID Context = nullptr;  // the core's storage context, for the read slot
    // The disk's first bytes instead of the core's sectors; the rest reads as zeros.
    std::vector<UCHAR> Image;
    BOOLEAN UseImage = FALSE;
    NTSTATUS ReadStatus = STATUS_SUCCESS;
    BOOLEAN CompleteLater = FALSE;  // on a system worker, after 100 ms of the machine

    ULONG Reads = 0;
    ULONG LastLength = 0;
    LONGLONG LastOffset = -1;
    KPROCESSOR_MODE LastMode = UserMode;

    WORK_QUEUE_ITEM LaterWork;
    PIRP LaterIrp = nullptr;
};

// A storage as the tests use it: its device and context, and once its media is mounted the
// serving process and that process's handle of the storage's channel.
struct TEST_STORAGE {
    PDEVICE_OBJECT Device = nullptr;
    PVOID Context = nullptr;
    PEPROCESS Server = nullptr;
    HANDLE ChannelHandle = NULL;
};

// One event of the driver's log: its final status and its record data.
struct DRIVER_EVENT {
    NTSTATUS Status;
    EVENT_DATA Data;
};

// A mount block as the user-mode API fills it.
STORAGE_MOUNT_PARAMETERS MountBlock(const std::u16string& FileSystemName = u"NTFS", ULONG MountFlags = 0);

// Runs a body on a new system thread; Wait tells whether it has ended within the host
// milliseconds. The destructor waits for the end.
class SYSTEM_CALL {
public:
    explicit SYSTEM_CALL(std::function<void()> Body);
    ~SYSTEM_CALL();
    SYSTEM_CALL(const SYSTEM_CALL&) = delete;
    SYSTEM_CALL& operator=(const SYSTEM_CALL&) = delete;
    BOOLEAN Wait(ULONG HostMs = 10000);

private:
    static VOID Main(PVOID Context);
    std::function<void()> Body_;
    std::mutex Lock_;
    std::condition_variable Ended_;
    BOOLEAN Done_ = FALSE;
    PETHREAD Thread_ = nullptr;
};

class StorageTest : public MachineTest {
protected:
    // 10 s of the machine in 100 ms
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 100, .StartServices = FALSE}; }
    void PrepareRoot() override;
    void SetUp() override;
    void TearDown() override;

    // What the machine holds before the driver starts.
    virtual void BeforeDriverStart() {}

    static const StorLibCallbacks& Slots() { return StorLibData.Callbacks; }

    // A disk of the test driver; it goes at teardown.
    PDEVICE_OBJECT CreateStorageDevice(USHORT SectorSize = 512, ULONG Characteristics = 0);
    static TEST_DISK* Disk(PDEVICE_OBJECT Device);

    // Slot 1 and slot 2. A context the test does not free goes at teardown.
    NTSTATUS CreateContext(PDEVICE_OBJECT Device, ULONG StorageId, PVOID* Context);
    VOID FreeContext(PDEVICE_OBJECT Device, PVOID Context);
    // A device with its context; its disk reads through the core.
    TEST_STORAGE CreateStorage(ULONG StorageId, USHORT SectorSize = 512, ULONG Characteristics = 0);

    // Slot 3 on a thread of the process, with a block of Length bytes. Output holds 8 bytes;
    // OutputLength is in and out.
    NTSTATUS Mount(PEPROCESS Process, const TEST_STORAGE& Storage, PVOID Block, ULONG Length,
                   PUSHORT OutputLength, PUCHAR Output);
    // A new serving process mounts the storage's media with the block.
    VOID MountStorage(TEST_STORAGE* Storage, STORAGE_MOUNT_PARAMETERS Block = MountBlock());

    // The identity the volume would read (StorageGetIdentity).
    STORAGE_IDENTITY Identity(const TEST_STORAGE& Storage);

    // The driver's events logged since the test began, whose source file has this name.
    std::vector<DRIVER_EVENT> Events(const std::string& SourceFile);

    static BOOLEAN HasNoChannels();

    // What a restart of Windows does to filter support: the driver's registration-change
    // callback and filter devices go. Done at teardown; a test that deletes devices below a
    // filter calls it first.
    VOID RemoveFilterSupport();

private:
    PDRIVER_OBJECT diskDriver_ = nullptr;
    std::deque<std::unique_ptr<TEST_DISK>> disks_;
    std::vector<std::pair<PDEVICE_OBJECT, PVOID>> contexts_;
    std::vector<PEPROCESS> servers_;
    BOOLEAN started_ = FALSE;
};
