/*
 * Drives the storage slots of a driver linked into the test, with disks served by a second small
 * driver defined here. A read sent to such a disk reaches DiskDispatch and then ReadDisk, which
 * takes the bytes from the test's image or calls back into the core's ReadSectors slot with the
 * context stored in the disk. The fixture starts the core driver before the disk driver and
 * records the contexts, server processes and disks it creates. Teardown releases them in that
 * order, and only then unloads the core driver.
 */
#include "storage_test.h"

#include <ntdddisk.h>

#include <algorithm>

namespace {

const std::u16string DiskServiceName = u"StorTestDisk";

// Negative means relative to now, in units of 100 ns: 1,000,000 x 100 ns = 100 ms. With the
// fixture's ClockScale of 100 that is about 1 ms of host time.
constexpr LONGLONG LaterCompletionDelay = -1000000LL;  // 100 ms of the machine

// Gives only a status; DiskDispatch completes the IRP. The request is recorded before any check,
// so a test also sees the reads that were refused.
NTSTATUS ReadDisk(TEST_DISK* Disk, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG length = stack->Parameters.Read.Length;
    LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
    Disk->Reads++;
    Disk->LastLength = length;
    Disk->LastOffset = offset;
    Disk->LastMode = Irp->RequestorMode;
    // While the device is marked for verification, only reads that carry the override flag get
    // through, as a file system sends them when it checks the volume.
    if ((Disk->Device->Flags & DO_VERIFY_VOLUME) && !(stack->Flags & SL_OVERRIDE_VERIFY_VOLUME))
        return STATUS_VERIFY_REQUIRED;
    if (!NT_SUCCESS(Disk->ReadStatus)) return Disk->ReadStatus;

    // CreateStorageDevice sets DO_DIRECT_IO, so the buffer arrives as an MDL. Mapping it can fail,
    // which gives a null pointer.
    PUCHAR buffer = (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    Irp->IoStatus.Information = length;
    if (!Disk->UseImage) {
        USHORT sectorSize = Disk->Device->SectorSize;
        // The slot counts in sectors: with 512-byte sectors, offset 4096 and length 1024 become
        // first sector 8 and a count of 2.
        ULONGLONG first = (ULONGLONG)offset / sectorSize;
        return StorLibData.Callbacks.ReadSectors(Disk->Device, Disk->Context, &first, length / sectorSize, buffer);
    }
    RtlZeroMemory(buffer, length);
    // Copies only what the image covers. A 1024-byte read at offset 0 of a 512-byte image gets 512
    // image bytes and then 512 zeros; a read that starts past the image's end gets zeros alone.
    for (ULONG i = 0; i < length && offset + i < (LONGLONG)Disk->Image.size(); i++) buffer[i] = Disk->Image[offset + i];
    return STATUS_SUCCESS;
}

// Runs on a system worker thread. The disk has one work item and one IRP field, so a test may have
// only one delayed request outstanding per disk.
VOID CompleteLaterWork(PVOID Context) {
    TEST_DISK* disk = (TEST_DISK*)Context;
    LARGE_INTEGER delay;
    delay.QuadPart = LaterCompletionDelay;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    PIRP irp = disk->LaterIrp;
    // Cleared before the completion, because completing lets the sender go on, and its next
    // request stores its own IRP here.
    disk->LaterIrp = nullptr;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Serves every major function. Anything but a read or the media check fails with
// STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS DiskDispatch(PDEVICE_OBJECT Device, PIRP Irp) {
    TEST_DISK* disk = *(TEST_DISK**)Device->DeviceExtension;
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_READ) status = ReadDisk(disk, Irp);
    // Its media is always there, so a mount goes on to read it.
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_DISK_CHECK_VERIFY)
        status = STATUS_SUCCESS;
    // ReadDisk sets the byte count before the read slot has answered, so a failure there must take
    // it back.
    if (!NT_SUCCESS(status)) Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = status;
    // Applies to any request, not just reads. The final status is already in the IRP, so the
    // worker only completes it. The IRP must be marked pending before the work is queued, since
    // the worker may complete it before this routine returns.
    if (disk->CompleteLater) {
        IoMarkIrpPending(Irp);
        disk->LaterIrp = Irp;
        ExInitializeWorkItem(&disk->LaterWork, CompleteLaterWork, disk);
        ExQueueWorkItem(&disk->LaterWork, DelayedWorkQueue);
        return STATUS_PENDING;
    }
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// Has nothing to free, as TearDown deletes the devices first, but Windows cannot unload a driver
// that has no unload routine.
VOID DiskUnload(PDRIVER_OBJECT DriverObject) {}

NTSTATUS DiskDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    for (PDRIVER_DISPATCH& dispatch : DriverObject->MajorFunction) dispatch = DiskDispatch;
    DriverObject->DriverUnload = DiskUnload;
    return STATUS_SUCCESS;
}

}  // namespace

// FileSystemNameLength is in bytes without a NUL, 8 for "NTFS". It counts the whole name given,
// while the copy stops at the array's capacity.
STORAGE_MOUNT_PARAMETERS MountBlock(const std::u16string& FileSystemName, ULONG MountFlags) {
    STORAGE_MOUNT_PARAMETERS block = {};
    block.MaxNameLength = 510;
    block.MaxPathLength = 65534;
    block.MountFlags = MountFlags;
    size_t characters = std::min(FileSystemName.size(), sizeof(block.FileSystemName) / sizeof(WCHAR));
    block.FileSystemNameLength = (uint16_t)(FileSystemName.size() * sizeof(WCHAR));
    std::copy_n(FileSystemName.begin(), characters, block.FileSystemName);
    return block;
}

// The thread may run before the constructor returns; that works because all members are
// initialised before the body creates it. If creation fails, Done_ is set so that Wait returns at
// once, and Thread_ stays null so that the destructor has nothing to wait for.
SYSTEM_CALL::SYSTEM_CALL(std::function<void()> Body) : Body_(std::move(Body)) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, Main, this);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) {
        Done_ = TRUE;
        return;
    }
    EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, (PVOID*)&Thread_, NULL),
              STATUS_SUCCESS);
    // The object reference taken above keeps the thread waitable without the handle.
    ZwClose(handle);
}

// Waits for the thread itself and not for Done_, because Main still uses Ended_ after it has set
// Done_. Whatever the body captures by reference must live until this returns.
SYSTEM_CALL::~SYSTEM_CALL() {
    if (!Thread_) return;
    KeWaitForSingleObject(Thread_, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(Thread_);
}

VOID SYSTEM_CALL::Main(PVOID Context) {
    SYSTEM_CALL* call = (SYSTEM_CALL*)Context;
    call->Body_();
    {
        // Setting the flag under the lock keeps a waiter from missing the notification between its
        // test of Done_ and its sleep.
        std::lock_guard<std::mutex> guard(call->Lock_);
        call->Done_ = TRUE;
    }
    call->Ended_.notify_all();
}

BOOLEAN SYSTEM_CALL::Wait(ULONG HostMs) {
    std::unique_lock<std::mutex> guard(Lock_);
    return Ended_.wait_for(guard, std::chrono::milliseconds(HostMs), [this] { return Done_ != FALSE; });
}

// Start type 3 leaves the start to SetUp. Events needs the switch on, as the driver logs nothing
// without it.
void StorageTest::PrepareRoot() {
    RegisterDriverService(u"torv6", TORV6_IMAGE, 3);
    SetRegistryDword(EventLogSwitchKeyPath, u"Enabled", 1);
}

void StorageTest::SetUp() {
    MachineTest::SetUp();
    BeforeDriverStart();
    ASSERT_EQ(MachineStartLinkedDriver(u"torv6", DriverEntry, NULL), STATUS_SUCCESS);
    // Reached only if the start succeeded, since a failed ASSERT leaves SetUp; TearDown then skips
    // the driver's unload.
    started_ = TRUE;
    // The listing of running processes allocates on a thread of its own: done before a test
    // counts calls.
    ProcTrackWaitForListing();
    ASSERT_EQ(MachineStartLinkedDriver(DiskServiceName, DiskDriverEntry, &diskDriver_), STATUS_SUCCESS);
}

void StorageTest::TearDown() {
    if (MachineIsBooted()) {
        // Calls the slot directly, because the fixture's FreeContext erases from the vector this
        // loop walks.
        for (auto& [device, context] : contexts_) Slots().FreeContext(device, context);
        contexts_.clear();
        for (PEPROCESS server : servers_) PlatTerminateProcess(server, STATUS_SUCCESS);
        EXPECT_TRUE(Eventually(HasNoChannels, 5000)) << "a channel outlived its storage and its process";
        RunAsSystemThread([&] {
            for (const std::unique_ptr<TEST_DISK>& disk : disks_) IoDeleteDevice(disk->Device);
        });
        if (diskDriver_) {
            EXPECT_EQ(MachineStopService(DiskServiceName), STATUS_SUCCESS);
        }
    }
    if (MachineIsBooted() && started_) {
        // Only a restart of Windows ends filter support: the test does what the restart
        // would, so that the driver unloads and the verifier checks everything it held.
        RemoveFilterSupport();
        // Must follow RemoveFilterSupport, which returns at once when this flag is clear.
        InterlockedAnd(&FsData.StateFlags, ~GLOBAL_STATE_FILTER_STARTED);
        NTSTATUS status = STATUS_PENDING;
        RunAsSystemThread([&] {
            // Acquiring an executive resource requires normal kernel APCs to be disabled, hence
            // the critical region around it.
            KeEnterCriticalRegion();
            ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
            status = PrepareDriverUnload();
            ExReleaseResourceLite(&FsData.Resource);
            KeLeaveCriticalRegion();
        });
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(MachineStopService(u"torv6"), STATUS_SUCCESS);
    }
    MachineTest::TearDown();
}

VOID StorageTest::RemoveFilterSupport() {
    if (!(FsData.StateFlags & GLOBAL_STATE_FILTER_STARTED)) return;
    RunAsSystemThread([&] {
        IoUnregisterFsRegistrationChange(FsData.DriverObject, FilterFsChangeCallback);
        PDEVICE_OBJECT devices[64];
        ULONG count = 0;
        ASSERT_EQ(IoEnumerateDeviceObjectList(FsData.DriverObject, devices, sizeof(devices), &count), STATUS_SUCCESS);
        for (ULONG i = 0; i < count; i++) {
            PVOID extension = devices[i]->DeviceExtension;
            // The driver's control devices have no extension, so the pointer is tested before its
            // node type is read.
            if (extension && NodeType(extension) == VEXO_NTC_FILTER_DEVICE_EXTENSION) {
                PFILTER_DEVICE_EXTENSION filter = (PFILTER_DEVICE_EXTENSION)extension;
                // IoDetachDevice takes the device underneath, not the filter.
                if (filter->LowerDevice) IoDetachDevice(filter->LowerDevice);
                IoDeleteDevice(devices[i]);
            }
            // The enumeration referenced every device it returned, so each one is released, filter
            // or not.
            ObDereferenceObject(devices[i]);
        }
    });
}

PDEVICE_OBJECT StorageTest::CreateStorageDevice(USHORT SectorSize, ULONG Characteristics) {
    disks_.push_back(std::make_unique<TEST_DISK>());
    TEST_DISK* disk = disks_.back().get();
    RunAsSystemThread([&] {
        ASSERT_EQ(IoCreateDevice(diskDriver_, sizeof(TEST_DISK*), NULL, FILE_DEVICE_DISK, Characteristics, FALSE,
                                 &disk->Device),
                  STATUS_SUCCESS);
    });
    // A failed ASSERT leaves only the lambda, so the failure is caught here and the unused disk
    // entry dropped.
    if (!disk->Device) {
        disks_.pop_back();
        return nullptr;
    }
    *(TEST_DISK**)disk->Device->DeviceExtension = disk;
    disk->Device->SectorSize = SectorSize;
    disk->Device->Flags |= DO_DIRECT_IO;
    // The I/O manager clears this flag only for devices created in DriverEntry. It goes last, once
    // the extension and sector size are set.
    disk->Device->Flags &= ~DO_DEVICE_INITIALIZING;
    return disk->Device;
}

TEST_DISK* StorageTest::Disk(PDEVICE_OBJECT Device) { return *(TEST_DISK**)Device->DeviceExtension; }

NTSTATUS StorageTest::CreateContext(PDEVICE_OBJECT Device, ULONG StorageId, PVOID* Context) {
    NTSTATUS status = Slots().CreateContext(Device, StorageId, 0, 0, 0, Context);
    if (NT_SUCCESS(status)) contexts_.emplace_back(Device, *Context);
    return status;
}

VOID StorageTest::FreeContext(PDEVICE_OBJECT Device, PVOID Context) {
    // Forgotten here so that TearDown does not free the context a second time.
    contexts_.erase(std::remove(contexts_.begin(), contexts_.end(), std::make_pair(Device, Context)),
                    contexts_.end());
    Slots().FreeContext(Device, Context);
}

TEST_STORAGE StorageTest::CreateStorage(ULONG StorageId, USHORT SectorSize, ULONG Characteristics) {
    TEST_STORAGE storage;
    storage.Device = CreateStorageDevice(SectorSize, Characteristics);
    EXPECT_NE(storage.Device, nullptr);
    if (!storage.Device) return storage;
    EXPECT_EQ(CreateContext(storage.Device, StorageId, &storage.Context), STATUS_SUCCESS);
    Disk(storage.Device)->Context = storage.Context;
    return storage;
}

// The slot runs in the serving process, so the channel handle it answers with belongs to that
// process.
NTSTATUS StorageTest::Mount(PEPROCESS Process, const TEST_STORAGE& Storage, PVOID Block, ULONG Length,
                            PUSHORT OutputLength, PUCHAR Output) {
    NTSTATUS status = STATUS_PENDING;
    PlatRunInProcess(Process, [&] {
        status = Slots().MountMedia(Storage.Device, Storage.Context, 0, Block, Length, Output, OutputLength);
    });
    return status;
}

VOID StorageTest::MountStorage(TEST_STORAGE* Storage, STORAGE_MOUNT_PARAMETERS Block) {
    Storage->Server = CreateProcess();
    ASSERT_NE(Storage->Server, nullptr);
    // Recorded before the mount, so that teardown ends the process even if the mount fails.
    servers_.push_back(Storage->Server);
    USHORT outputLength = sizeof(STORAGE_MOUNT_ANSWER);
    UCHAR output[8] = {};
    ASSERT_EQ(Mount(Storage->Server, *Storage, &Block, sizeof(Block), &outputLength, output), STATUS_SUCCESS);
    Storage->ChannelHandle = (HANDLE)(ULONG_PTR) * (STORAGE_MOUNT_ANSWER*)output;
}

STORAGE_IDENTITY StorageTest::Identity(const TEST_STORAGE& Storage) {
    STORAGE_IDENTITY identity = {};
    EXPECT_EQ(StorageGetIdentity((PSTORAGE_CONTEXT)Storage.Context, &identity), STATUS_SUCCESS);
    return identity;
}

// Joins the packets of each event before parsing, as the source file is known only from the whole
// data. Sequence numbers 0, 1, 2, 0 give two events, of three packets and one; the status is that
// of the first packet.
std::vector<DRIVER_EVENT> StorageTest::Events(const std::string& SourceFile) {
    std::vector<ELF_RECORD> records = DriverLogRecords();
    std::vector<DRIVER_EVENT> events;
    for (size_t i = 0; i < records.size();) {
        // The packets of one event: their sequence numbers start again at 0.
        NTSTATUS status = records[i].FinalStatus;
        std::vector<UCHAR> data = records[i++].Data;
        while (i < records.size() && records[i].SequenceNumber != 0) {
            data.insert(data.end(), records[i].Data.begin(), records[i].Data.end());
            i++;
        }
        EVENT_DATA event = ParseEventData(data);
        if (event.SourceFile == SourceFile) events.push_back({status, event});
    }
    return events;
}

BOOLEAN StorageTest::HasNoChannels() {
    ExAcquireFastMutex(&UmcbData.ChannelListMutex);
    BOOLEAN empty = IsListEmpty(&UmcbData.ChannelList);
    ExReleaseFastMutex(&UmcbData.ChannelListMutex);
    return empty;
}
