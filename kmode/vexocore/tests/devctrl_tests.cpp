// Device control on a volume and the core's own synchronous requests to the storage below,
// against a storage device of a test driver that answers at once or later from a thread of
// its own, and records what reached it.
#include "volume_test.h"

#include <ntdddisk.h>
#include <ntddsnap.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Plays the storage under a volume and checks what the volume sends down to it and how the answers
// come back. LowerDispatch logs a request, then either completes it through Finish on the sender's
// thread or parks it for the completer thread, which calls Finish later. LowerIoTest puts that
// device below the fixture's volume. Tests set the answer in disk_ first, send a device control
// through SendIoctl or call the core's routines directly, and then read the log. The device must
// be linked before a request is sent, and the completer joined before the device is deleted.
const std::u16string LowerDiskService = u"LowerIoDisk";

// Shared by the test, the dispatch routine and the completer thread without a lock: the events
// order the accesses. There is one slot for a parked request, so a second one must not pend before
// the first is completed.
struct LOWER_DISK {
    NTSTATUS Status = STATUS_SUCCESS;  // the answer to every request
    BOOLEAN Pend = FALSE;              // answered later by the completer thread
    BOOLEAN HoldIoctl = FALSE;         // a pending device control waits for Release
    NTSTATUS HeldStatus = STATUS_SUCCESS;  // and is then answered with this
    KEVENT Release;
    KEVENT Held;                       // set when a held device control arrived
    // The three logs grow together, one entry a request, so the same index in each describes the
    // same request.
    std::vector<UCHAR> Majors;
    std::vector<ULONG> Codes;
    std::vector<UCHAR> StackFlags;
    PIRP Pending = nullptr;
    KEVENT PendingArrived;
    BOOLEAN Stop = FALSE;
};

// The device extension holds just a pointer, so the state itself stays a C++ member of the fixture
// and the test reads it directly.
LOWER_DISK* DiskOf(PDEVICE_OBJECT Device) { return *(LOWER_DISK**)Device->DeviceExtension; }

// Compared byte for byte with what the caller receives; its content is not interpreted.
const UCHAR Geometry[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

// Answers as a disk would: the geometry, reads of a pattern by offset, anything else empty.
ULONG_PTR Answer(PIRP Irp, PIO_STACK_LOCATION Stack) {
    // The pattern is the low byte of offset plus index: a read at 0x200 starts with 0, reaches 255
    // at index 255 and starts again with 0 at index 256.
    if (Stack->MajorFunction == IRP_MJ_READ) {
        PUCHAR data = (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
        for (ULONG i = 0; i < Stack->Parameters.Read.Length; i++)
            data[i] = (UCHAR)(Stack->Parameters.Read.ByteOffset.QuadPart + i);
        return Stack->Parameters.Read.Length;
    }
    if (Stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        Stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_DISK_GET_DRIVE_GEOMETRY) {
        // The returned length becomes IoStatus.Information, which tells the I/O manager how many
        // bytes of the system buffer to copy to the caller's output.
        RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, Geometry, sizeof(Geometry));
        return sizeof(Geometry);
    }
    return 0;
}

// Status and Information have to be in place before IoCompleteRequest, after which the IRP no
// longer belongs to this driver and may already be freed.
VOID Finish(NTSTATUS Status, PIRP Irp) {
    Irp->IoStatus.Status = Status;
    // Answer runs for a success only, so a request that is to fail needs no output buffer and
    // reports zero bytes.
    Irp->IoStatus.Information = NT_SUCCESS(Status) ? Answer(Irp, IoGetCurrentIrpStackLocation(Irp)) : 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Logs the request before deciding on its answer, so a held or failed request is in the log too,
// in order of arrival.
NTSTATUS LowerDispatch(PDEVICE_OBJECT Device, PIRP Irp) {
    LOWER_DISK* disk = DiskOf(Device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    disk->Majors.push_back(stack->MajorFunction);
    // Other requests log code 0, which keeps the indexes of the logs equal: a flush followed by a
    // device control leaves {0, code}.
    disk->Codes.push_back(stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ? stack->Parameters.DeviceIoControl.IoControlCode
                                                                        : 0);
    disk->StackFlags.push_back(stack->Flags);
    // Holding applies to device controls even when Pend is off, so a flush sent ahead of a held
    // one is still answered at once.
    BOOLEAN hold = disk->HoldIoctl && stack->MajorFunction == IRP_MJ_DEVICE_CONTROL;
    if (!disk->Pend && !hold) {
        // The status is kept in a local because the IRP must not be read after Finish; the
        // dispatch returns the same status it completed the request with.
        NTSTATUS status = disk->Status;
        Finish(status, Irp);
        return status;
    }
    // Marking the IRP pending goes with returning STATUS_PENDING, and must come before the event
    // is set, since the completer may complete the IRP immediately afterwards. Pending is stored
    // before the event for the same reason: the completer reads it as soon as it wakes.
    IoMarkIrpPending(Irp);
    disk->Pending = Irp;
    KeSetEvent(&disk->PendingArrived, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

NTSTATUS LowerDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // All major functions go to one routine, so a request of an unexpected kind shows up in the
    // log as well.
    for (PDRIVER_DISPATCH& dispatch : DriverObject->MajorFunction) dispatch = LowerDispatch;
    // Nothing to undo here, since TearDown deletes the device, but a driver without an unload
    // routine could not be stopped.
    DriverObject->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

// Links the test disk below the volume of VolumeTest and gives the tests their ways of sending
// requests to it.
class LowerIoTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        // Release and Held are notification events: once set they stay set, so it does not matter
        // whether the waiter arrives before or after the signal.
        KeInitializeEvent(&disk_.Release, NotificationEvent, FALSE);
        KeInitializeEvent(&disk_.Held, NotificationEvent, FALSE);
        // A synchronization event resets itself when it wakes the completer, so one parked request
        // gives one pass of its loop.
        KeInitializeEvent(&disk_.PendingArrived, SynchronizationEvent, FALSE);
        ASSERT_EQ(MachineStartLinkedDriver(LowerDiskService, LowerDriverEntry, &driver_), STATUS_SUCCESS);
        RunAsSystemThread([&] {
            ASSERT_EQ(IoCreateDevice(driver_, sizeof(LOWER_DISK*), NULL, FILE_DEVICE_DISK, 0, FALSE, &storage_),
                      STATUS_SUCCESS);
            *(LOWER_DISK**)storage_->DeviceExtension = &disk_;
            // Direct I/O is what makes a read arrive with an MDL, which Answer maps to fill in the
            // data.
            storage_->Flags |= DO_DIRECT_IO;
            // The I/O manager clears this flag only for devices created inside the driver's entry
            // routine; this one is created afterwards.
            storage_->Flags &= ~DO_DEVICE_INITIALIZING;
            vcb_->StorageDevice = storage_;
            // An IRP sent to the volume needs a stack location for the volume and those of the
            // device below: with a storage stack size of 1 the volume gets 2.
            volume_->StackSize = storage_->StackSize + 1;
            // The thread is given the address of completerBody_, which is therefore a member that
            // outlives it and not a temporary.
            completer_ = StartThread(&completerBody_);
        });
    }

    void TearDown() override {
        RunAsSystemThread([&] {
            // Stop is set before the event, so the completer woken by it sees the flag and does
            // not take Pending for a new request.
            disk_.Stop = TRUE;
            KeSetEvent(&disk_.PendingArrived, IO_NO_INCREMENT, FALSE);
            // The completer uses disk_ and completes IRPs of this device, so it must have ended
            // before the device is deleted.
            Join(completer_);
            // Unlinked before the deletion, so that the volume does not keep a pointer to a
            // deleted device while VolumeTest::TearDown runs.
            vcb_->StorageDevice = NULL;
            IoDeleteDevice(storage_);
        });
        EXPECT_EQ(MachineStopService(LowerDiskService), STATUS_SUCCESS);
        VolumeTest::TearDown();
    }

    // A device control on the file object sent to the volume as a kernel caller sends it,
    // from the calling system thread.
    NTSTATUS CallIoctl(PFILE_OBJECT FileObject, ULONG Code, PVOID Output = NULL, ULONG OutputLength = 0,
                       UCHAR StackFlags = 0, PIO_STATUS_BLOCK IoStatus = NULL) {
        // The event and the status block are on this stack and the I/O manager writes to them at
        // completion, so a pending request has to be waited for before returning.
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK ioStatus = {};
        PIRP irp =
            IoBuildDeviceIoControlRequest(Code, volume_, NULL, 0, Output, OutputLength, FALSE, &event, &ioStatus);
        EXPECT_NE(irp, nullptr);
        if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        // The IRP has not been sent yet, so the location the volume will see is the next one;
        // IoCallDriver makes it the current one. The builder does not set a file object, and the
        // volume tells its callers apart by it.
        IoGetNextIrpStackLocation(irp)->FileObject = FileObject;
        IoGetNextIrpStackLocation(irp)->Flags = StackFlags;
        NTSTATUS status = IoCallDriver(volume_, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            // For a pended request the final status is in the status block; for one finished at
            // once it is the value IoCallDriver returned.
            status = ioStatus.Status;
        }
        if (IoStatus != NULL) *IoStatus = ioStatus;
        return status;
    }

    // CallIoctl on a system thread of its own. A test already running on such a thread uses
    // CallIoctl itself.
    NTSTATUS SendIoctl(PFILE_OBJECT FileObject, ULONG Code, PVOID Output = NULL, ULONG OutputLength = 0,
                       UCHAR StackFlags = 0, PIO_STATUS_BLOCK IoStatus = NULL) {
        NTSTATUS status = STATUS_PENDING;
        RunAsSystemThread([&] { status = CallIoctl(FileObject, Code, Output, OutputLength, StackFlags, IoStatus); });
        return status;
    }

    PFILE_OBJECT OpenRoot() {
        PFCB root = CreateFcb(VEXO_NTC_ROOT_DCB, 0);
        PFILE_OBJECT fileObject = CreateFileObject(root);
        // The file object is set up again as a user's directory open, keeping the CCB that
        // CreateFileObject gave it.
        FsSetFileObject(fileObject, UserDirectoryOpen, root, (PCCB)fileObject->FsContext2);
        return fileObject;
    }

    LOWER_DISK disk_;
    PDEVICE_OBJECT storage_ = nullptr;

private:
    // Completes each pending request; a held one only once the test releases it.
    std::function<void()> completerBody_ = [this] {
        for (;;) {
            KeWaitForSingleObject(&disk_.PendingArrived, Executive, KernelMode, FALSE, NULL);
            // Checked before Pending is read, because TearDown sets the event without a request
            // behind it.
            if (disk_.Stop) return;
            PIRP irp = disk_.Pending;
            if (!disk_.HoldIoctl || IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
                Finish(disk_.Status, irp);
                continue;
            }
            // Held tells the test that the request has reached the storage; from here the sender
            // stays blocked until the test sets Release.
            KeSetEvent(&disk_.Held, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&disk_.Release, Executive, KernelMode, FALSE, NULL);
            Finish(disk_.HeldStatus, irp);
        }
    };
    PDRIVER_OBJECT driver_ = nullptr;
    PETHREAD completer_ = nullptr;
};

struct OPEN_CASE {
    const char* Name;
    int Open;  // 0 user volume open, 1 volume open without handle record, 2 root, 3 file, 4 directory
    BOOLEAN Pend;
    NTSTATUS Expected;
};

class DeviceControlOpenTest : public LowerIoTest, public ::testing::WithParamInterface<OPEN_CASE> {};

// Only the volume and its root pass device control down; the storage's answer comes back
// unchanged, whether it answered at once or later.
TEST_P(DeviceControlOpenTest, TheGeometryReachesTheStorageOnlyFromTheVolumeOrTheRoot) {
    PFILE_OBJECT fileObject;
    switch (GetParam().Open) {
    case 0:
        fileObject = CreateFileObject(vcb_);
        break;
    case 1:
        fileObject = CreateFileObject(vcb_, FALSE);
        break;
    case 2:
        fileObject = OpenRoot();
        break;
    case 3:
        fileObject = CreateFileObject(CreateFcb());
        break;
    default: {
        PFCB directory = CreateFcb(VEXO_NTC_DCB, 0);
        fileObject = CreateFileObject(directory);
        FsSetFileObject(fileObject, UserDirectoryOpen, directory, (PCCB)fileObject->FsContext2);
    }
    }
    // With Pend set the geometry is completed from the completer thread, so the volume has to pass
    // the later answer back as well.
    disk_.Pend = GetParam().Pend;
    UCHAR output[sizeof(Geometry)] = {};
    IO_STATUS_BLOCK ioStatus = {};
    EXPECT_EQ(SendIoctl(fileObject, IOCTL_DISK_GET_DRIVE_GEOMETRY, output, sizeof(output), 0, &ioStatus),
              GetParam().Expected);
    if (GetParam().Expected != STATUS_SUCCESS) {
        // A refused open must be turned away by the volume itself: the status alone would not show
        // that the storage was never asked.
        EXPECT_TRUE(disk_.Codes.empty());
        return;
    }
    EXPECT_EQ(disk_.Codes, std::vector<ULONG>{IOCTL_DISK_GET_DRIVE_GEOMETRY});
    EXPECT_EQ(ioStatus.Information, sizeof(Geometry));
    EXPECT_EQ(memcmp(output, Geometry, sizeof(Geometry)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Opens, DeviceControlOpenTest,
    ::testing::Values(OPEN_CASE{"UserVolumeOpen", 0, FALSE, STATUS_SUCCESS},
                      OPEN_CASE{"UserVolumeOpenAnsweredLater", 0, TRUE, STATUS_SUCCESS},
                      OPEN_CASE{"VolumeOpen", 1, FALSE, STATUS_SUCCESS},
                      OPEN_CASE{"RootDirectory", 2, FALSE, STATUS_SUCCESS},
                      OPEN_CASE{"File", 3, FALSE, STATUS_INVALID_PARAMETER},
                      OPEN_CASE{"Directory", 4, FALSE, STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<OPEN_CASE>& info) { return std::string(info.param.Name); });

TEST_F(LowerIoTest, AFailureOfTheStorageComesBackUnchanged) {
    // The request carries no output buffer, which works because Finish skips Answer for a failure.
    disk_.Status = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(SendIoctl(CreateFileObject(vcb_), IOCTL_DISK_GET_DRIVE_GEOMETRY), STATUS_DEVICE_NOT_READY);
}

// One way a caller may or may not be entitled to the copy: the volume's lock, the flag on the
// request's stack location, or the state of its handle.
struct COPY_CASE {
    const char* Name;
    BOOLEAN Locked;
    UCHAR StackFlags;
    ULONG CcbFlags;
    NTSTATUS Expected;
};

class CopyDataTest : public LowerIoTest, public ::testing::WithParamInterface<COPY_CASE> {};

TEST_P(CopyDataTest, OnlyTheOwnerOfTheSectorsMayCopyOnTheDisk) {
    PFILE_OBJECT fileObject = CreateFileObject(vcb_);
    ((PCCB)fileObject->FsContext2)->Flags = GetParam().CcbFlags;
    // The state bit is set directly, without an exclusive open, so that the lock is the only thing
    // that differs from the unlocked case.
    if (GetParam().Locked) vcb_->VcbState |= VCB_STATE_FLAG_LOCKED;
    EXPECT_EQ(SendIoctl(fileObject, IOCTL_DISK_COPY_DATA, NULL, 0, GetParam().StackFlags), GetParam().Expected);
    // A permitted copy reaches the storage exactly once and a refused one not at all.
    EXPECT_EQ(disk_.Codes.size(), GetParam().Expected == STATUS_SUCCESS ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Callers, CopyDataTest,
    ::testing::Values(COPY_CASE{"UnlockedVolume", FALSE, 0, CCB_FLAG_MANAGE_VOLUME, STATUS_ACCESS_DENIED},
                      COPY_CASE{"LockedVolume", TRUE, 0, 0, STATUS_SUCCESS},
                      COPY_CASE{"DirectWrite", FALSE, SL_FORCE_DIRECT_WRITE, 0, STATUS_SUCCESS},
                      COPY_CASE{"HandleThatDismounted", FALSE, 0, CCB_FLAG_DISMOUNTED_VOLUME, STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<COPY_CASE>& info) { return std::string(info.param.Name); });

// While the storage holds the request, no one gets the volume or any of its files; the
// storage was flushed first, and its answer is the request's.
TEST_F(LowerIoTest, FlushAndHoldKeepsEveryFileUntilTheStorageAnswers) {
    // Both exist before the request is sent, so the hold has to take their resources along with
    // the volume's.
    PFCB file = CreateFcb();
    PFCB root = CreateFcb(VEXO_NTC_ROOT_DCB, 0);
    disk_.HoldIoctl = TRUE;
    // Differs from Status, which stays a success: the flush passes, and the result can only be
    // this value if it came from the held device control.
    disk_.HeldStatus = STATUS_MEDIA_WRITE_PROTECTED;
    NTSTATUS result = STATUS_PENDING;
    PFILE_OBJECT fileObject = CreateFileObject(vcb_);
    // Sent from a thread of its own, because CallIoctl does not return until the storage has
    // answered, and this test has to look at the locks before that.
    std::function<void()> sender = [&] { result = CallIoctl(fileObject, IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES); };
    RunAsSystemThread([&] {
        PETHREAD thread = StartThread(&sender);
        LARGE_INTEGER limit;
        // Negative means relative, in units of 100 ns: 50,000,000 of them are 5 seconds. A request
        // that never reaches the storage fails the test instead of hanging it.
        limit.QuadPart = -50000000LL;
        ASSERT_EQ(KeWaitForSingleObject(&disk_.Held, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS)
            << std::hex << result;
        // Without waiting, a shared request fails only if another thread owns the resource
        // exclusively. It must be tried from a thread other than the sender, as an exclusive owner
        // would be granted shared access again.
        EXPECT_FALSE(ExAcquireResourceSharedLite(file->Header.Resource, FALSE));
        EXPECT_FALSE(ExAcquireResourceSharedLite(root->Header.Resource, FALSE));
        EXPECT_FALSE(ExAcquireResourceSharedLite(&vcb_->Resource, FALSE));
        // Has to come before the join, since the sender cannot finish while the completer waits
        // for Release.
        KeSetEvent(&disk_.Release, IO_NO_INCREMENT, FALSE);
        Join(thread);
        // Exclusive access is granted only when no other thread holds the resource in any mode, so
        // this shows that the hold was fully given up.
        EXPECT_TRUE(ExAcquireResourceExclusiveLite(file->Header.Resource, FALSE));
        ExReleaseResourceLite(file->Header.Resource);
        EXPECT_TRUE(ExAcquireResourceExclusiveLite(&vcb_->Resource, FALSE));
        ExReleaseResourceLite(&vcb_->Resource);
    });
    EXPECT_EQ(result, STATUS_MEDIA_WRITE_PROTECTED);
    // The order matters: data still in the storage's cache has to be flushed before writes are
    // held.
    EXPECT_EQ(disk_.Majors, (std::vector<UCHAR>{IRP_MJ_FLUSH_BUFFERS, IRP_MJ_DEVICE_CONTROL}));
    EXPECT_EQ(disk_.Codes.back(), IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES);
}

// A volume whose data did not reach the storage is not held for a snapshot.
TEST_F(LowerIoTest, AFailedFlushRefusesTheHoldWithoutPassingItOn) {
    // The status applies to the flush too, so the operation already fails at its first step.
    disk_.Status = STATUS_IO_DEVICE_ERROR;
    EXPECT_EQ(SendIoctl(CreateFileObject(vcb_), IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(disk_.Majors, std::vector<UCHAR>{IRP_MJ_FLUSH_BUFFERS});
    RunAsSystemThread([&] {
        // The failure path must release the volume as well; an exclusive acquire without waiting
        // would fail if it were still held.
        EXPECT_TRUE(ExAcquireResourceExclusiveLite(&vcb_->Resource, FALSE));
        ExReleaseResourceLite(&vcb_->Resource);
    });
}

struct IOCTL_CASE {
    const char* Name;
    BOOLEAN Pend;
    BOOLEAN OverrideVerify;
    NTSTATUS DiskStatus;
};

class SendDeviceIoctlTest : public LowerIoTest, public ::testing::WithParamInterface<IOCTL_CASE> {};

TEST_P(SendDeviceIoctlTest, AnswersTheStoragesStatusAndMarksTheVerifyOverride) {
    disk_.Pend = GetParam().Pend;
    disk_.Status = GetParam().DiskStatus;
    RunAsSystemThread([&] {
        UCHAR output[sizeof(Geometry)] = {};
        IO_STATUS_BLOCK ioStatus;
        // Filled with a value that is no expected answer, so a status block the routine leaves
        // unwritten fails the comparisons below.
        memset(&ioStatus, 0xA5, sizeof(ioStatus));
        EXPECT_EQ(FsSendDeviceIoctl(IOCTL_DISK_GET_DRIVE_GEOMETRY, storage_, NULL, 0, output, sizeof(output), FALSE,
                                    GetParam().OverrideVerify, &ioStatus),
                  GetParam().DiskStatus);
        EXPECT_EQ(ioStatus.Status, GetParam().DiskStatus);
        if (NT_SUCCESS(GetParam().DiskStatus)) {
            EXPECT_EQ(ioStatus.Information, sizeof(Geometry));
            EXPECT_EQ(memcmp(output, Geometry, sizeof(Geometry)), 0);
        }
        // Without a status block of the caller's the routine keeps one of its own.
        EXPECT_EQ(FsSendDeviceIoctl(IOCTL_DISK_GET_DRIVE_GEOMETRY, storage_, NULL, 0, output, sizeof(output), FALSE,
                                    GetParam().OverrideVerify, NULL),
                  GetParam().DiskStatus);
    });
    // Two entries, one for the call with a status block and one for the call without.
    ASSERT_EQ(disk_.StackFlags.size(), 2u);
    EXPECT_EQ((disk_.StackFlags[0] & SL_OVERRIDE_VERIFY_VOLUME) != 0, GetParam().OverrideVerify);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SendDeviceIoctlTest,
    ::testing::Values(IOCTL_CASE{"AtOnce", FALSE, FALSE, STATUS_SUCCESS},
                      IOCTL_CASE{"LaterWithOverride", TRUE, TRUE, STATUS_SUCCESS},
                      IOCTL_CASE{"FailureAtOnce", FALSE, TRUE, STATUS_IO_DEVICE_ERROR},
                      IOCTL_CASE{"FailureLater", TRUE, FALSE, STATUS_NO_MEDIA_IN_DEVICE}),
    [](const ::testing::TestParamInfo<IOCTL_CASE>& info) { return std::string(info.param.Name); });

// Both routines must report the failed IRP allocation to their caller before anything is sent to
// the storage.
TEST_F(LowerIoTest, ARequestThatCannotBeBuiltAnswersInsufficientResources) {
    RunAsSystemThread([&] {
        UCHAR buffer[16];
        // Starts at a nonzero value so that the check below proves the routine cleared it on
        // failure.
        ULONG_PTR information = 7;
        PlatFaultInject("IoAllocateIrp", 1, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(FsSendDeviceIoctl(IOCTL_DISK_GET_DRIVE_GEOMETRY, storage_, NULL, 0, NULL, 0, FALSE, FALSE, NULL),
                  STATUS_INSUFFICIENT_RESOURCES);
        // Armed again, because the first injected failure was for the call above.
        PlatFaultInject("IoAllocateIrp", 1, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(FsReadLowerDevice(storage_, IRP_MJ_READ, 0, sizeof(buffer), buffer, &information, FALSE),
                  STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(information, 0u);
    });
    EXPECT_TRUE(disk_.Codes.empty());
}

struct WRITABLE_CASE {
    const char* Name;
    NTSTATUS DiskStatus;
    BOOLEAN Protected;
};

class WriteProtectTest : public LowerIoTest, public ::testing::WithParamInterface<WRITABLE_CASE> {};

// Just the write-protected status answers yes; another failure, such as a device that is not
// ready, must not make the volume look read-only.
TEST_P(WriteProtectTest, OnlyTheWriteProtectedAnswerCounts) {
    disk_.Status = GetParam().DiskStatus;
    BOOLEAN isProtected = FALSE;
    RunAsSystemThread([&] { isProtected = FsIsStorageWriteProtected(NULL, storage_); });
    EXPECT_EQ(isProtected, GetParam().Protected);
    EXPECT_EQ(disk_.Codes, std::vector<ULONG>{IOCTL_DISK_IS_WRITABLE});
    // The query carries the override so that a device waiting for its volume to be verified does
    // not refuse it.
    EXPECT_TRUE(disk_.StackFlags[0] & SL_OVERRIDE_VERIFY_VOLUME);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WriteProtectTest,
    ::testing::Values(WRITABLE_CASE{"Writable", STATUS_SUCCESS, FALSE},
                      WRITABLE_CASE{"WriteProtected", STATUS_MEDIA_WRITE_PROTECTED, TRUE},
                      WRITABLE_CASE{"OtherFailure", STATUS_DEVICE_NOT_READY, FALSE}),
    [](const ::testing::TestParamInfo<WRITABLE_CASE>& info) { return std::string(info.param.Name); });

struct READ_CASE {
    const char* Name;
    BOOLEAN Pend;
    NTSTATUS DiskStatus;
};

class ReadLowerTest : public LowerIoTest, public ::testing::WithParamInterface<READ_CASE> {};

// The core frees its own read request: the verifier finds no IRP, MDL or pool left behind.
TEST_P(ReadLowerTest, ReadsTheStorageAndFreesItsRequest) {
    disk_.Pend = GetParam().Pend;
    disk_.Status = GetParam().DiskStatus;
    UCHAR buffer[1024] = {};
    // Neither 0 nor the buffer's size, so both the success and the failure check show that the
    // routine wrote it.
    ULONG_PTR information = 99;
    NTSTATUS status = STATUS_PENDING;
    RunAsSystemThread([&] {
        // Reads 1024 bytes from offset 0x200; the last argument asks for the verify override
        // checked below.
        status = FsReadLowerDevice(storage_, IRP_MJ_READ, 0x200, sizeof(buffer), buffer, &information, TRUE);
    });
    EXPECT_EQ(status, GetParam().DiskStatus);
    EXPECT_EQ(disk_.Majors, std::vector<UCHAR>{IRP_MJ_READ});
    EXPECT_TRUE(disk_.StackFlags[0] & SL_OVERRIDE_VERIFY_VOLUME);
    if (!NT_SUCCESS(GetParam().DiskStatus)) {
        EXPECT_EQ(information, 0u);
        return;
    }
    EXPECT_EQ(information, sizeof(buffer));
    // Follows the pattern of Answer: offset 0x200 has a low byte of 0, so the buffer holds 0 to
    // 255 four times over.
    for (ULONG i = 0; i < sizeof(buffer); i++) ASSERT_EQ(buffer[i], (UCHAR)(0x200 + i)) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ReadLowerTest,
    ::testing::Values(READ_CASE{"AtOnce", FALSE, STATUS_SUCCESS}, READ_CASE{"Later", TRUE, STATUS_SUCCESS},
                      READ_CASE{"FailureAtOnce", FALSE, STATUS_IO_DEVICE_ERROR},
                      READ_CASE{"FailureLater", TRUE, STATUS_DEVICE_NOT_READY}),
    [](const ::testing::TestParamInfo<READ_CASE>& info) { return std::string(info.param.Name); });

}  // namespace
