// The mount protocol as a program's opens meet it. A small file system of the test,
// "mountfs", registers disk file systems that each recognise the disks whose first bytes
// carry their marker (read through the device the mount request names) and answer with a
// volume device; the disk is a device of the iotest driver that answers reads with its
// contents. The opens show the order file systems are asked in, unrecognised volumes moving
// on, the VPB's count and flags, verification and a changed medium, re-parses and their
// bound, and stream file objects.
#include "iotest.h"

#include <string.h>

#include <map>

#include <string>
#include <thread>
#include <vector>

namespace {

// Markers are stored without a terminator, so they are copied and compared by this length and not
// as C strings.
constexpr ULONG MarkerLength = 4;

// The registered file system devices and the volume devices they mount share this layout. IsVolume
// tells Dispatch which requests a device takes, and RealDevice stays NULL on a file system device.
struct MOUNTFS_EXTENSION {
    BOOLEAN IsVolume;
    char Marker[MarkerLength];
    PDEVICE_OBJECT RealDevice;  // of a volume
};

// The driver's dispatch routines fill this while tests read it. Opens can race, so the lists are
// appended to under Lock, and the two counters are atomic because Dispatch raises them without it.
struct MOUNTFS_STATE {
    std::mutex Lock;
    std::vector<std::string> MountsAsked;  // the markers of the file systems asked, in order
    std::vector<bool> RawAllowed;          // whether each of those asks carried SL_ALLOW_RAW_MOUNT
    std::vector<PDEVICE_OBJECT> Volumes;
    std::vector<std::u16string> Names;  // the names creates on volumes carried
    std::atomic<LONG> Cleanups{0};
    std::atomic<LONG> Closes{0};
    std::string DiskContents;
    std::map<std::string, NTSTATUS> MountFailures;  // by marker: the file system fails its mounts so
};
MOUNTFS_STATE MountFs;

MOUNTFS_EXTENSION* Extension(PDEVICE_OBJECT DeviceObject) { return (MOUNTFS_EXTENSION*)DeviceObject->DeviceExtension; }

// Reads the marker through the device stack the I/O manager named, as a file system reads
// its boot sector.
std::string ReadMarker(PDEVICE_OBJECT Target) {
    char buffer[MarkerLength] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    LARGE_INTEGER offset = {};
    // The event, the status block and the buffer are all on this stack, so the function must not
    // return before the request has completed.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, Target, buffer, MarkerLength, &offset, &event, &ioStatus);
    if (!irp) return {};
    // A disk marked for verification must still answer this read, because its result decides
    // whether the medium is the right one.
    IoGetNextIrpStackLocation(irp)->Flags |= SL_OVERRIDE_VERIFY_VOLUME;
    if (IoCallDriver(Target, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    // A failed read gives an empty string and a short one gives fewer characters. Neither equals a
    // four-character marker, so both count as not recognised.
    if (!NT_SUCCESS(ioStatus.Status)) return {};
    return std::string(buffer, ioStatus.Information);
}

// The ask is recorded before anything can refuse it, so MountsAsked also lists the file systems
// that turned the disk down. After that come a failure set by the test, the marker check, and last
// the volume device.
NTSTATUS Mount(PDEVICE_OBJECT FileSystem, PIRP Irp, PIO_STACK_LOCATION Stack) {
    MOUNTFS_EXTENSION* fs = Extension(FileSystem);
    std::string marker(fs->Marker, MarkerLength);
    {
        std::lock_guard<std::mutex> guard(MountFs.Lock);
        MountFs.MountsAsked.push_back(marker);
        MountFs.RawAllowed.push_back((Stack->Flags & SL_ALLOW_RAW_MOUNT) != 0);
    }
    // A failure set by the test ends the mount before the disk is read, so it applies even when
    // the marker would have matched.
    auto failure = MountFs.MountFailures.find(marker);
    if (failure != MountFs.MountFailures.end()) return IoTestFinish(Irp, failure->second, 0);
    PDEVICE_OBJECT target = Stack->Parameters.MountVolume.DeviceObject;
    if (ReadMarker(target) != marker) return IoTestFinish(Irp, STATUS_UNRECOGNIZED_VOLUME, 0);
    PDEVICE_OBJECT volume;
    NTSTATUS status = IoCreateDevice(FileSystem->DriverObject, sizeof(MOUNTFS_EXTENSION), NULL,
                                     FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &volume);
    if (!NT_SUCCESS(status)) return IoTestFinish(Irp, status, 0);
    // Two devices are involved: the marker is read through the device the request names, while the
    // volume remembers the VPB's RealDevice, the storage device whose flags Create and Verify look
    // at.
    PVPB vpb = Stack->Parameters.MountVolume.Vpb;
    *Extension(volume) = {TRUE, {}, vpb->RealDevice};
    memcpy(Extension(volume)->Marker, fs->Marker, MarkerLength);
    // A request to the volume needs a stack location for the volume itself and one for each device
    // below it, so a target with 1 gives a volume with 2.
    volume->StackSize = (CCHAR)(target->StackSize + 1);
    // The link goes both ways: the I/O manager finds the volume through the VPB's DeviceObject,
    // and TearDown finds the VPB through the volume.
    volume->Vpb = vpb;
    vpb->DeviceObject = volume;
    // IoCreateDevice sets this flag, and for a device made outside the driver's entry routine the
    // driver has to clear it before the device can be used.
    volume->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        // The volume is listed after it is fully set up, so VolumeOf and TearDown do not meet a
        // half-built one.
        std::lock_guard<std::mutex> guard(MountFs.Lock);
        MountFs.Volumes.push_back(volume);
    }
    return IoTestFinish(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS Verify(PDEVICE_OBJECT Volume, PIRP Irp) {
    MOUNTFS_EXTENSION* volume = Extension(Volume);
    // The flag is cleared whatever the comparison gives. Left set, it would make Create ask for
    // verification again at the next open.
    volume->RealDevice->Flags &= ~DO_VERIFY_VOLUME;
    BOOLEAN same = ReadMarker(IoGetAttachedDevice(volume->RealDevice)) == std::string(volume->Marker, MarkerLength);
    return IoTestFinish(Irp, same ? STATUS_SUCCESS : STATUS_WRONG_VOLUME, 0);
}

// "\moved" re-parses to "\Device\IoTestDisk\arrived", "\loop" to itself, "\tagged" answers a
// reparse tag the I/O manager does not know.
NTSTATUS Reparse(PFILE_OBJECT FileObject, PCWSTR Name) {
    // The file object owns its name buffer, so the old one is freed and the new one comes from
    // pool. The length is in bytes without a terminator: "\Device\IoTestDisk\arrived" has 26
    // characters and takes 52 bytes, so readers must go by Length.
    ExFreePool(FileObject->FileName.Buffer);
    USHORT length = (USHORT)(std::char_traits<char16_t>::length(Name) * sizeof(WCHAR));
    auto buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, length, TORV_POOL_TAG('M', 'f', 's', 't'));
    memcpy(buffer, Name, length);
    FileObject->FileName = {length, length, buffer};
    return STATUS_REPARSE;
}

NTSTATUS Create(PDEVICE_OBJECT Volume, PIRP Irp, PIO_STACK_LOCATION Stack) {
    PDEVICE_OBJECT real = Extension(Volume)->RealDevice;
    // This check comes before the name is recorded, so a create turned back for verification does
    // not show in Names. The device to verify is noted in the request before it is completed,
    // since the I/O manager takes it from there.
    if ((real->Flags & DO_VERIFY_VOLUME) && !(Stack->Flags & SL_OVERRIDE_VERIFY_VOLUME)) {
        IoSetHardErrorOrVerifyDevice(Irp, real);
        return IoTestFinish(Irp, STATUS_VERIFY_REQUIRED, 0);
    }
    PFILE_OBJECT file = Stack->FileObject;
    // The name is counted, not terminated, and its Length is in bytes, hence the division. A file
    // object without a name may have a NULL buffer, which the string constructor must not be
    // given.
    std::u16string name(file->FileName.Buffer ? file->FileName.Buffer : u"", file->FileName.Length / sizeof(WCHAR));
    {
        std::lock_guard<std::mutex> guard(MountFs.Lock);
        MountFs.Names.push_back(name);
    }
    if (name == u"\\moved") return IoTestFinish(Irp, Reparse(file, u"\\Device\\IoTestDisk\\arrived"), IO_REPARSE);
    if (name == u"\\loop") return IoTestFinish(Irp, Reparse(file, u"\\Device\\IoTestDisk\\loop"), IO_REPARSE);
    // Here the information field carries the tag itself in place of IO_REPARSE, and the file's
    // name is left as it was.
    if (name == u"\\tagged") return IoTestFinish(Irp, STATUS_REPARSE, 0x80000099);
    return IoTestFinish(Irp, STATUS_SUCCESS, FILE_OPENED);
}

// A request must fit the kind of device: a mount goes to a file system device, a verify or a
// create to a volume. A mismatch falls out of the switch and is refused, while cleanup and close
// are counted for both kinds.
NTSTATUS Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    BOOLEAN volume = Extension(DeviceObject)->IsVolume;
    switch (stack->MajorFunction) {
    case IRP_MJ_FILE_SYSTEM_CONTROL:
        if (!volume && stack->MinorFunction == IRP_MN_MOUNT_VOLUME) return Mount(DeviceObject, Irp, stack);
        if (volume && stack->MinorFunction == IRP_MN_VERIFY_VOLUME) return Verify(DeviceObject, Irp);
        break;
    case IRP_MJ_CREATE:
        if (volume) return Create(DeviceObject, Irp, stack);
        break;
    case IRP_MJ_CLEANUP:
        MountFs.Cleanups++;
        return IoTestFinish(Irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
        MountFs.Closes++;
        return IoTestFinish(Irp, STATUS_SUCCESS, 0);
    }
    return IoTestFinish(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

NTSTATUS MountFsEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    for (PDRIVER_DISPATCH& dispatch : DriverObject->MajorFunction) dispatch = Dispatch;
    return STATUS_SUCCESS;
}

// The disk answers a read with its contents from the start.
NTSTATUS DiskRead(PIRP Irp, PIO_STACK_LOCATION Stack) {
    std::lock_guard<std::mutex> guard(MountFs.Lock);
    ULONG length = Stack->Parameters.Read.Length;
    // The read is cut to what the disk holds: of the 16 characters of "AAAA boot sector" a marker
    // read gets 4, and a request for 512 bytes would get 16.
    if (length > MountFs.DiskContents.size()) length = (ULONG)MountFs.DiskContents.size();
    memcpy(Irp->AssociatedIrp.SystemBuffer, MountFs.DiskContents.data(), length);
    return IoTestFinish(Irp, STATUS_SUCCESS, length);
}

class MountTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // checked here before going on.
        if (HasFatalFailure()) return;
        // MountFs is global and outlives each test, so what the previous one recorded is dropped
        // here.
        MountFs.MountsAsked.clear();
        MountFs.Volumes.clear();
        MountFs.Names.clear();
        MountFs.Cleanups = MountFs.Closes = 0;
        MountFs.DiskContents = "AAAA boot sector";
        ASSERT_EQ(MachineStartLinkedDriver(u"mountfs", MountFsEntry, &fsDriver_), STATUS_SUCCESS);
        UNICODE_STRING name = IoTestString(u"\\Device\\IoTestDisk");
        ASSERT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &disk_), STATUS_SUCCESS);
        // DiskRead copies into the request's system buffer, which the I/O manager provides only
        // for a device with this flag.
        disk_->Flags |= DO_BUFFERED_IO;
        disk_->Flags &= ~DO_DEVICE_INITIALIZING;
        IoTestState.Handler = [this](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
            if (DeviceObject == disk_ && stack->MajorFunction == IRP_MJ_READ) return DiskRead(Irp, stack);
            return IoTestFinish(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        };
    }

    // Dismounts what the file system mounted: a VPB swapped away from the disk at a changed
    // medium is the file system's to free.
    void TearDown() override {
        for (PDEVICE_OBJECT volume : MountFs.Volumes) {
            PVPB vpb = volume->Vpb;
            // A changed medium can leave the old volume with a VPB the disk no longer uses. The
            // other VPB still belongs to the disk, so it is only reset, and two volumes that used
            // it in turn both take that branch.
            if (vpb != disk_->Vpb) {
                ExFreePool(vpb);
            } else {
                vpb->Flags = 0;
                vpb->DeviceObject = NULL;
            }
            IoDeleteDevice(volume);
        }
        for (PDEVICE_OBJECT fileSystem : fileSystems_) {
            // Unregistering comes first, or the I/O manager's list would still name a deleted
            // device.
            IoUnregisterFileSystem(fileSystem);
            IoDeleteDevice(fileSystem);
        }
        // The disk goes after its volumes, because the loop above compares against its VPB. It is
        // NULL when SetUp stopped early.
        if (disk_) IoDeleteDevice(disk_);
        IoTest::TearDown();
    }

    // The order of calls matters to the tests: the file system registered last is asked first.
    // Type decides which media it is asked about at all.
    PDEVICE_OBJECT RegisterFileSystem(const char* Marker, DEVICE_TYPE Type = FILE_DEVICE_DISK_FILE_SYSTEM) {
        PDEVICE_OBJECT device = NULL;
        EXPECT_EQ(IoCreateDevice(fsDriver_, sizeof(MOUNTFS_EXTENSION), NULL, Type, 0, FALSE, &device),
                  STATUS_SUCCESS);
        *Extension(device) = {FALSE, {}, NULL};
        memcpy(Extension(device)->Marker, Marker, MarkerLength);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        IoRegisterFileSystem(device);
        fileSystems_.push_back(device);
        return device;
    }

    // Returns a copy made under the lock. The lock is not recursive, so a caller must not already
    // hold it.
    std::vector<std::string> MountsAsked() {
        std::lock_guard<std::mutex> guard(MountFs.Lock);
        return MountFs.MountsAsked;
    }

    // Gives the first volume mounted for the marker, or NULL if there is none yet.
    PDEVICE_OBJECT VolumeOf(const char* Marker) {
        std::lock_guard<std::mutex> guard(MountFs.Lock);
        for (PDEVICE_OBJECT volume : MountFs.Volumes)
            if (!memcmp(Extension(volume)->Marker, Marker, MarkerLength)) return volume;
        return NULL;
    }

    // The returned pointer carries no reference of its own, so it may be used only while the
    // handle stays open.
    PFILE_OBJECT FileOf(HANDLE Handle) {
        PFILE_OBJECT file = NULL;
        EXPECT_EQ(ObReferenceObjectByHandle(Handle, 0, IoFileObjectType, KernelMode, (PVOID*)&file, NULL),
                  STATUS_SUCCESS);
        ObDereferenceObject(file);  // the handle keeps it
        return file;
    }

    PDRIVER_OBJECT fsDriver_ = NULL;
    PDEVICE_OBJECT disk_ = NULL;
    std::vector<PDEVICE_OBJECT> fileSystems_;
};

}  // namespace

TEST_F(MountTest, TheLatestFileSystemOfTheDisksTypeIsAskedFirstAndAnUnrecognisedVolumeMovesOn) {
    RegisterFileSystem("AAAA");
    RegisterFileSystem("AAAA", FILE_DEVICE_CD_ROM_FILE_SYSTEM);  // not of a disk's type: never asked
    RegisterFileSystem("BBBB");
    RunAsUser([&] {
        HANDLE handle;
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTestDisk\\file", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
        // BBBB was registered last and is asked first, but the disk starts with AAAA, so it passes
        // the mount on.
        EXPECT_EQ(MountsAsked(), (std::vector<std::string>{"BBBB", "AAAA"}));
        PVPB vpb = disk_->Vpb;
        EXPECT_TRUE(vpb->Flags & VPB_MOUNTED);
        EXPECT_EQ(vpb->DeviceObject, VolumeOf("AAAA"));
        EXPECT_EQ(vpb->ReferenceCount, 1u);
        PFILE_OBJECT file = FileOf(handle);
        EXPECT_EQ(file->Vpb, vpb);
        EXPECT_EQ(file->DeviceObject, disk_) << "a file names the storage device it was opened on";
        EXPECT_EQ(IoGetRelatedDeviceObject(file), VolumeOf("AAAA"));
        EXPECT_EQ(MountFs.Names, (std::vector<std::u16string>{u"\\file"}));

        HANDLE second;
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTestDisk\\other", FILE_READ_DATA, 0, &second), STATUS_SUCCESS);
        EXPECT_EQ(MountsAsked().size(), 2u) << "a mounted volume is not mounted again";
        EXPECT_EQ(vpb->ReferenceCount, 2u);
        NtClose(second);
        NtClose(handle);
        EXPECT_EQ(vpb->ReferenceCount, 0u) << "each close gives its count back";
        EXPECT_EQ(MountFs.Closes, 2);
    });
    EXPECT_EQ(IoTestState.Creates, 0) << "no create reached the disk itself";
}

TEST_F(MountTest, AFilesNameIsItsDevicesNameFollowedByItsOwn) {
    RegisterFileSystem("AAAA");
    RunAsSystemThread([&] {
        HANDLE handle;
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTestDisk\\dir\\file", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
        PFILE_OBJECT file = FileOf(handle);
        ULONG needed = 0;
        // The first call passes no buffer and only learns the size, which the second call then
        // gets.
        EXPECT_EQ(ObQueryNameString(file, NULL, 0, &needed), STATUS_INFO_LENGTH_MISMATCH);
        std::vector<UCHAR> buffer(needed);
        ASSERT_EQ(ObQueryNameString(file, buffer.data(), needed, &needed), STATUS_SUCCESS);
        PUNICODE_STRING name = &((POBJECT_NAME_INFORMATION)buffer.data())->Name;
        EXPECT_EQ(std::u16string(name->Buffer, name->Length / sizeof(WCHAR)), u"\\Device\\IoTestDisk\\dir\\file");
        // The terminator lies just past the counted length: the name has 27 characters, so it is
        // found at index 27.
        EXPECT_EQ(name->Buffer[name->Length / sizeof(WCHAR)], u'\0');
        NtClose(handle);
    });
}

// A file system that cannot mount the medium for a reason of its own leaves it to the next
// one; an error the user can put right (no medium) ends the mount at once. Whatever the
// mount failed with, the device itself then opens as the raw volume would, and only that
// open's mount allowed raw.
TEST_F(MountTest, AFailedMountMovesOnUnlessTheUserCanPutTheErrorRight) {
    struct {
        const char* Name;
        NTSTATUS Failure;  // of BBBB, asked first
        const char* Contents;
        NTSTATUS Open;
        // This lists the asks of the file open alone. When that open fails, the open of the device
        // repeats them, which the check after the run accounts for.
        std::vector<std::string> Asked;
    } rows[] = {
        {"OwnFailureAndNoneMounts", STATUS_INSUFFICIENT_RESOURCES, "ZZZZ", STATUS_INSUFFICIENT_RESOURCES,
         {"BBBB", "AAAA"}},
        {"NoMedium", STATUS_NO_MEDIA_IN_DEVICE, "AAAA", STATUS_NO_MEDIA_IN_DEVICE, {"BBBB"}},
        {"OwnFailure", STATUS_INVALID_DEVICE_REQUEST, "AAAA", STATUS_SUCCESS, {"BBBB", "AAAA"}},  // mounts: last
    };
    RegisterFileSystem("AAAA");
    RegisterFileSystem("BBBB");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        {
            std::lock_guard<std::mutex> guard(MountFs.Lock);
            MountFs.MountFailures = {{"BBBB", row.Failure}};
            MountFs.MountsAsked.clear();
            MountFs.RawAllowed.clear();
            MountFs.DiskContents = row.Contents;
        }
        RunAsSystemThread([&] {
            HANDLE handle;
            EXPECT_EQ(IoTestOpen(u"\\Device\\IoTestDisk\\file", FILE_READ_DATA, 0, &handle), row.Open);
            if (NT_SUCCESS(row.Open)) NtClose(handle);
            if (NT_SUCCESS(row.Open)) return;
            // The name ends at the device, so this is an open of the volume itself and not of a
            // file on it.
            ASSERT_EQ(IoTestOpen(u"\\Device\\IoTestDisk", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
            EXPECT_TRUE(FileOf(handle)->Flags & FO_DIRECT_DEVICE_OPEN);
            EXPECT_EQ(FileOf(handle)->Vpb, nullptr);
            NtClose(handle);
        });
        // A failed row expects its asks twice, first without raw allowed and then with it.
        // NoMedium becomes BBBB, BBBB with false, true, and OwnFailureAndNoneMounts becomes BBBB,
        // AAAA, BBBB, AAAA with false, false, true, true.
        std::vector<std::string> asked = row.Asked;
        std::vector<bool> raw(asked.size(), false);
        if (!NT_SUCCESS(row.Open)) {
            asked.insert(asked.end(), row.Asked.begin(), row.Asked.end());
            raw.resize(asked.size(), true);
        }
        // MountsAsked takes the lock itself, so it has to be called before the guard below does.
        EXPECT_EQ(MountsAsked(), asked);
        std::lock_guard<std::mutex> guard(MountFs.Lock);
        EXPECT_EQ(MountFs.RawAllowed, raw);
    }
    std::lock_guard<std::mutex> guard(MountFs.Lock);
    // SetUp does not empty this map, so without the clear BBBB would go on failing its mounts in
    // later tests.
    MountFs.MountFailures.clear();
}

// A medium no file system recognises has no files, but its device opens as the raw volume
// would give it: a volume open that reads reaches the disk, after the file systems were asked.
TEST_F(MountTest, AVolumeNoFileSystemRecognisesFailsItsOpensButTheDeviceItselfOpens) {
    RegisterFileSystem("AAAA");
    MountFs.DiskContents = "ZZZZ";
    RunAsSystemThread([&] {
        HANDLE handle;
        EXPECT_EQ(IoTestOpen(u"\\Device\\IoTestDisk\\file", FILE_READ_DATA, 0, &handle), STATUS_UNRECOGNIZED_VOLUME);
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTestDisk", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
        EXPECT_TRUE(FileOf(handle)->Flags & FO_DIRECT_DEVICE_OPEN);
        NtClose(handle);
        EXPECT_FALSE(disk_->Vpb->Flags & VPB_MOUNTED);

        // With only these access rights the open needs no volume, so no file system is asked:
        // three opens in this test give two asks.
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTestDisk", SYNCHRONIZE | FILE_READ_ATTRIBUTES, 0, &handle), STATUS_SUCCESS);
        PFILE_OBJECT file = FileOf(handle);
        EXPECT_TRUE(file->Flags & FO_DIRECT_DEVICE_OPEN);
        EXPECT_EQ(file->Vpb, nullptr);
        EXPECT_EQ(IoGetRelatedDeviceObject(file), disk_);
        NtClose(handle);
    });
    EXPECT_EQ(MountsAsked(), (std::vector<std::string>{"AAAA", "AAAA"})) << "each open that needs a volume asks";
    EXPECT_EQ(IoTestState.Creates, 2) << "both opens of the device itself reached the disk";
}

TEST_F(MountTest, ALockedOrRemovedVolumeRefusesNewOpens) {
    RegisterFileSystem("AAAA");
    struct CASE {
        USHORT Flag;
        NTSTATUS Expected;
    } cases[] = {{VPB_LOCKED, STATUS_ACCESS_DENIED}, {VPB_REMOVE_PENDING, STATUS_NO_SUCH_DEVICE}};
    RunAsUser([&] {
        HANDLE handle;
        // This open mounts the volume and gives its count back, so the cases below meet a mounted
        // VPB with a count of 0.
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTestDisk\\file", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
        NtClose(handle);
        for (const CASE& c : cases) {
            KIRQL irql;
            IoAcquireVpbSpinLock(&irql);
            disk_->Vpb->Flags |= c.Flag;
            // The spin lock raises the IRQL, and an open must run at passive level, so the lock is
            // released before the open.
            IoReleaseVpbSpinLock(irql);
            EXPECT_EQ(IoTestOpen(u"\\Device\\IoTestDisk\\file", FILE_READ_DATA, 0, &handle), c.Expected);
            EXPECT_EQ(disk_->Vpb->ReferenceCount, 0u);
            IoAcquireVpbSpinLock(&irql);
            // Each flag is taken away again so that the next case is refused for its own flag
            // alone.
            disk_->Vpb->Flags &= ~c.Flag;
            IoReleaseVpbSpinLock(irql);
        }
    });
}

TEST_F(MountTest, OpensRacingToAnUnmountedVolumeMountItOnce) {
    RegisterFileSystem("AAAA");
    constexpr int Threads = 8;
    std::atomic<int> ready{0}, opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; i++) {
        threads.emplace_back([&] {
            RunAsUser([&] {
                // Each thread spins here until all eight have arrived, so that their opens start
                // as close together as possible.
                ready++;
                while (ready < Threads) std::this_thread::yield();
                HANDLE handle;
                if (IoTestOpen(u"\\Device\\IoTestDisk\\file", FILE_READ_DATA, 0, &handle) != STATUS_SUCCESS) return;
                opened++;
                NtClose(handle);
            });
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(opened, Threads);
    // With one file system registered, each mount attempt adds one entry, so a second mount by a
    // racing open would show here.
    EXPECT_EQ(MountsAsked().size(), 1u);
    EXPECT_EQ(disk_->Vpb->ReferenceCount, 0u);
}

TEST_F(MountTest, AVolumeToVerifyIsVerifiedAndAChangedMediumMountedAnew) {
    RegisterFileSystem("AAAA");
    RegisterFileSystem("BBBB");
    RunAsUser([&] {
        HANDLE old;
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTestDisk\\file", FILE_READ_DATA, 0, &old), STATUS_SUCCESS);
        PVPB first = disk_->Vpb;

        // The same medium: verified, and the open goes on to the volume it had.
        disk_->Flags |= DO_VERIFY_VOLUME;
        HANDLE handle;
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTestDisk\\again", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
        EXPECT_EQ(FileOf(handle)->Vpb, first);
        EXPECT_FALSE(disk_->Flags & DO_VERIFY_VOLUME);
        NtClose(handle);

        // Another medium while a file of the old one is open: the old VPB stays with the old
        // volume and its file, the disk gets a fresh one that the other file system mounts.
        {
            std::lock_guard<std::mutex> guard(MountFs.Lock);
            MountFs.DiskContents = "BBBB";
        }
        disk_->Flags |= DO_VERIFY_VOLUME;
        // The create on the old volume asks for verification, and Verify now reads BBBB where it
        // remembers AAAA. The open file still counts on the old VPB, so that one cannot be reused.
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTestDisk\\new", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
        PVPB second = disk_->Vpb;
        EXPECT_NE(second, first);
        EXPECT_EQ(second->DeviceObject, VolumeOf("BBBB"));
        EXPECT_EQ(FileOf(handle)->Vpb, second);
        EXPECT_EQ(FileOf(old)->Vpb, first);
        // The one count left belongs to the file opened before the change.
        EXPECT_EQ(first->ReferenceCount, 1u);
        EXPECT_EQ(first->RealDevice, disk_);
        NtClose(handle);
        NtClose(old);
        EXPECT_EQ(first->ReferenceCount, 0u);
        EXPECT_EQ(second->ReferenceCount, 0u);
    });
    // The first mount asked BBBB, then AAAA. The verified open asked nobody, and the new medium
    // was taken by BBBB at once.
    EXPECT_EQ(MountsAsked(), (std::vector<std::string>{"BBBB", "AAAA", "BBBB"}));
}

TEST_F(MountTest, AMediumChangedWithNoFileOpenReusesTheVpb) {
    RegisterFileSystem("AAAA");
    RegisterFileSystem("BBBB");
    RunAsSystemThread([&] {
        HANDLE handle;
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTestDisk\\file", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
        // Closing brings the VPB's count to 0, which is what allows the same VPB to serve the next
        // medium.
        NtClose(handle);
        PVPB vpb = disk_->Vpb;
        MountFs.DiskContents = "BBBB";
        disk_->Flags |= DO_VERIFY_VOLUME;
        EXPECT_EQ(IoVerifyVolume(disk_, FALSE), STATUS_SUCCESS) << "mounted anew";
        EXPECT_EQ(disk_->Vpb, vpb);
        EXPECT_EQ(vpb->DeviceObject, VolumeOf("BBBB"));
        EXPECT_TRUE(vpb->Flags & VPB_MOUNTED);

        MountFs.DiskContents = "ZZZZ";
        // Verify finds a marker other than its own, and neither file system takes the new one, so
        // the VPB ends up unmounted and the next open has to try a mount again.
        EXPECT_EQ(IoVerifyVolume(disk_, FALSE), STATUS_WRONG_VOLUME) << "nothing recognises the new medium";
        EXPECT_FALSE(vpb->Flags & VPB_MOUNTED);
        EXPECT_EQ(IoTestOpen(u"\\Device\\IoTestDisk\\file", FILE_READ_DATA, 0, &handle), STATUS_UNRECOGNIZED_VOLUME);
    });
}

TEST_F(MountTest, ReparsesRestartTheOpenWithTheNewNameAndAreBounded) {
    RegisterFileSystem("AAAA");
    struct CASE {
        PCWSTR Name;
        NTSTATUS Expected;
        // "\moved" reaches the volume as itself and then as "\arrived", which makes 2. "\loop"
        // gets there 33 times, the first create and 32 restarts, before the open is given up.
        size_t Creates;  // that reached the volume
        PCWSTR LastName;
    } cases[] = {
        {u"\\Device\\IoTestDisk\\moved", STATUS_SUCCESS, 2, u"\\arrived"},
        {u"\\Device\\IoTestDisk\\loop", STATUS_OBJECT_NAME_NOT_FOUND, 33, u"\\loop"},
        {u"\\Device\\IoTestDisk\\tagged", STATUS_IO_REPARSE_TAG_NOT_HANDLED, 1, u"\\tagged"},
    };
    RunAsUser([&] {
        for (const CASE& c : cases) {
            MountFs.Names.clear();
            // The handle starts as NULL so that the cleanup below closes it only for an open that
            // succeeded.
            HANDLE handle = NULL;
            EXPECT_EQ(IoTestOpen(c.Name, FILE_READ_DATA, 0, &handle), c.Expected) << "case " << (&c - cases);
            ASSERT_EQ(MountFs.Names.size(), c.Creates);
            EXPECT_EQ(MountFs.Names.back(), c.LastName);
            if (handle) NtClose(handle);
            EXPECT_EQ(disk_->Vpb->ReferenceCount, 0u) << "a re-parsed open gives its count back";
        }
    });
    EXPECT_EQ(MountFs.Closes, 1) << "only the open that succeeded is closed";
}

TEST_F(MountTest, StreamFilesCountOnTheVolumeAndSendCleanupOnlyWithAHandle) {
    RegisterFileSystem("AAAA");
    RunAsSystemThread([&] {
        HANDLE handle;
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTestDisk\\file", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
        PFILE_OBJECT file = FileOf(handle);
        PVPB vpb = file->Vpb;

        PFILE_OBJECT lite = IoCreateStreamFileObjectLite(file, NULL);
        EXPECT_TRUE(lite->Flags & FO_STREAM_FILE);
        EXPECT_EQ(lite->Vpb, vpb);
        EXPECT_EQ(IoGetRelatedDeviceObject(lite), VolumeOf("AAAA"));
        // One count is the open file's, the other the stream file's.
        EXPECT_EQ(vpb->ReferenceCount, 2u);
        ObDereferenceObject(lite);
        EXPECT_EQ(MountFs.Cleanups, 0) << "the lite form never has a cleanup";
        EXPECT_EQ(MountFs.Closes, 1);

        // No file is given here, so the volume is found through the disk's VPB.
        PFILE_OBJECT stream = IoCreateStreamFileObject(NULL, disk_);
        EXPECT_EQ(stream->Vpb, vpb) << "the volume mounted on the storage device";
        EXPECT_EQ(MountFs.Cleanups, 1) << "its handle is closed at once";
        ObDereferenceObject(stream);
        EXPECT_EQ(MountFs.Closes, 2);

        HANDLE streamHandle;
        stream = IoCreateStreamFileObjectEx(file, NULL, &streamHandle);
        EXPECT_EQ(MountFs.Cleanups, 1) << "kept by its handle";
        // Closing the last handle sends the cleanup, but the close waits until the remaining
        // reference is dropped below.
        ZwClose(streamHandle);
        EXPECT_EQ(MountFs.Cleanups, 2);
        ObDereferenceObject(stream);
        EXPECT_EQ(vpb->ReferenceCount, 1u);
        NtClose(handle);
        EXPECT_EQ(vpb->ReferenceCount, 0u);
    });
}

TEST_F(MountTest, DeletingAVolumeDeviceLeavesItsDisksVpb) {
    RegisterFileSystem("AAAA");
    RunAsSystemThread([&] {
        HANDLE handle;
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTestDisk\\file", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
        NtClose(handle);
    });
    PDEVICE_OBJECT volume = VolumeOf("AAAA");
    PVPB vpb = disk_->Vpb;
    // The test deletes the volume itself, so it is taken off the list or TearDown would delete it
    // a second time. The VPB is detached first, as TearDown does it.
    MountFs.Volumes.clear();
    vpb->Flags = 0;
    vpb->DeviceObject = NULL;
    IoDeleteDevice(volume);  // its Vpb is the disk's: the sanitizer build sees a free of it
    // Reading through the disk's VPB after the deletion shows that it is still there.
    EXPECT_EQ(disk_->Vpb->RealDevice, disk_);
}

// A file system that deletes its volume device while a file of the volume is still
// referenced elsewhere (a cache's stream file, given up later by a system thread): the
// device object stays until that file's close has reached it, whichever thread goes first.
TEST_F(MountTest, AVolumeDeviceDeletedWhileAFileOfItIsReferencedStaysForTheFilesClose) {
    RegisterFileSystem("AAAA");
    PFILE_OBJECT stream = NULL;
    RunAsSystemThread([&] {
        HANDLE handle;
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTestDisk\\file", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
        // Once the handle is closed, this stream file is the one file left that counts on the
        // volume.
        stream = IoCreateStreamFileObjectLite(FileOf(handle), NULL);
        NtClose(handle);
    });
    ASSERT_NE(stream, nullptr);
    PDEVICE_OBJECT volume = VolumeOf("AAAA");
    MountFs.Volumes.clear();
    // Taken after the opened file was closed, so the one further close expected below is the
    // stream file's.
    LONG closes = MountFs.Closes;
    // The two threads are not ordered, so either the deletion or the last release may come first,
    // and the result must be the same.
    std::thread deleter([&] { RunAsSystemThread([&] { IoDeleteDevice(volume); }); });
    std::thread releaser([&] { RunAsSystemThread([&] { ObDereferenceObject(stream); }); });
    deleter.join();
    releaser.join();
    EXPECT_EQ(MountFs.Closes, closes + 1) << "the close reached the deleted volume's device";
    // The VPB is detached only after both threads have ended, because the stream file finds its
    // volume device through it.
    disk_->Vpb->Flags = 0;
    disk_->Vpb->DeviceObject = NULL;
}
