// Plug and Play requests about the storage's removal on a mounted volume, sent to the volume
// as the Plug and Play manager sends them while programs hold their handles: a query for
// removal is refused while a file is open and locks the volume once it is closed, the
// storage's answer deciding the rest; a cancel unlocks it; a surprise removal dismounts the
// volume under its open handles, which fail from then on and leave nothing once closed, and
// the storage takes no new open before its teardown removes it. The storage's own traces
// tell which requests reached it.
#include <platform/fault.h>
#include <storlibp.h>
#include <tracename.h>

#include "create_test.h"

#include <atomic>
#include <string>

namespace {

const ULONG ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class VolumePnpTest : public CreateTest {
protected:
    void SetUp() override {
        CreateTest::SetUp();
        if (HasFatalFailure()) return;
        Serve(u"\\file.txt", {});
        StorLibData.TraceLevel = 3;
    }

    void TearDown() override {
        StorLibData.TraceLevel = 0;
        CreateTest::TearDown();
    }

    // The request sent to the volume device from a system thread, its status
    // STATUS_NOT_SUPPORTED until a driver answers; waited for.
    NTSTATUS SendPnp(UCHAR Minor) {
        NTSTATUS status = STATUS_PENDING;
        RunAsSystemThread([&] {
            PDEVICE_OBJECT volume = vcb_->VolumeDeviceObject;
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IO_STATUS_BLOCK ioStatus = {};
            PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, volume, NULL, 0, NULL, &done, &ioStatus);
            ASSERT_NE(irp, nullptr);
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            IoGetNextIrpStackLocation(irp)->MinorFunction = Minor;
            if (IoCallDriver(volume, irp) == STATUS_PENDING)
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
            status = ioStatus.Status;
        });
        return status;
    }

    // Whether the storage device heard a Plug and Play request of the minor code since Mark.
    static BOOLEAN StorageHeard(size_t Mark, UCHAR Minor) {
        std::string line = std::string("StorLib: StoragePdoDispatchPnP ") + StorLibPnpMinorName(Minor) + " ";
        return MachineDebugOutput().find(line, Mark) != std::string::npos;
    }

    BOOLEAN Locked() { return (vcb_->Vpb->Flags & VPB_LOCKED) != 0; }

    OPEN_ANSWER OpenFile() { return Open(user_, FILE_READ_DATA, ShareAll, FILE_OPEN, 0, u"\\file.txt"); }

    // The storage is gone from the bus once its teardown has run; its serving process, with
    // nothing left to end but itself, goes with the fixture's reference of the device.
    VOID ExpectStorageTornDown() {
        ULONG id = storage_->Id;
        EXPECT_TRUE(Eventually([id] { return IsOffTheBus(id); })) << "the storage is torn down";
        storage_->StopServing();
        PlatTerminateProcess(storage_->Server, STATUS_SUCCESS);
        storage_->Server = nullptr;
        ObDereferenceObject(storage_->Device);
        storage_->Device = nullptr;
    }

    // The program closes its handle, which the fixture then keeps no more.
    VOID Close(HANDLE Handle) {
        Drop(user_, Handle);
        std::erase(opens_, std::pair<PEPROCESS, HANDLE>{user_, Handle});
    }
};

}  // namespace

// A plain storage refuses every Plug and Play request of its own; the volume hands its
// answer back unchanged.
TEST_F(VolumePnpTest, AQueryForRemovalWaitsForTheProgramsFilesToClose) {
    OPEN_ANSWER file = OpenFile();
    ASSERT_EQ(file.Status, STATUS_SUCCESS);

    size_t mark = MachineDebugOutput().size();
    EXPECT_EQ(SendPnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_ACCESS_DENIED);
    EXPECT_FALSE(StorageHeard(mark, IRP_MN_QUERY_REMOVE_DEVICE)) << MachineDebugOutput().substr(mark);
    EXPECT_FALSE(Locked());
    OPEN_ANSWER second = OpenFile();
    EXPECT_EQ(second.Status, STATUS_SUCCESS) << "the refused query leaves the volume open";
    Close(second.Handle);

    Close(file.Handle);
    mark = MachineDebugOutput().size();
    EXPECT_EQ(SendPnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(StorageHeard(mark, IRP_MN_QUERY_REMOVE_DEVICE)) << MachineDebugOutput().substr(mark);
    EXPECT_TRUE(Locked()) << "the storage refused: locked until the cancel";
    EXPECT_EQ(OpenFile().Status, STATUS_ACCESS_DENIED);

    mark = MachineDebugOutput().size();
    EXPECT_EQ(SendPnp(IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(StorageHeard(mark, IRP_MN_CANCEL_REMOVE_DEVICE));
    EXPECT_FALSE(Locked());
    EXPECT_EQ(OpenFile().Status, STATUS_SUCCESS);
    EXPECT_EQ(CountVolumes(), 1u);
}

// Requests about anything but the removal reach the storage untouched, the volume's state
// with them.
TEST_F(VolumePnpTest, OtherRequestsPassToTheStorageUntouched) {
    OPEN_ANSWER file = OpenFile();
    ASSERT_EQ(file.Status, STATUS_SUCCESS);
    for (UCHAR minor : {IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_PNP_DEVICE_STATE, IRP_MN_QUERY_ID}) {
        size_t mark = MachineDebugOutput().size();
        EXPECT_EQ(SendPnp(minor), STATUS_INVALID_DEVICE_REQUEST) << (int)minor;
        EXPECT_TRUE(StorageHeard(mark, minor)) << (int)minor;
    }
    EXPECT_FALSE(Locked());
    EXPECT_EQ(CountVolumes(), 1u);
}

// The storage is gone whatever it answered: the volume is dismounted under the program's
// handles, which fail from then on, and goes with their last close; the storage's context
// is torn down with it.
TEST_F(VolumePnpTest, ASurpriseRemovalDismountsTheVolumeUnderItsOpenHandles) {
    OPEN_ANSWER file = OpenFile();
    ASSERT_EQ(file.Status, STATUS_SUCCESS);
    OPEN_ANSWER volume = Open(user_, FILE_READ_ATTRIBUTES, ShareAll);
    ASSERT_EQ(volume.Status, STATUS_SUCCESS);

    size_t mark = MachineDebugOutput().size();
    EXPECT_EQ(SendPnp(IRP_MN_SURPRISE_REMOVAL), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(StorageHeard(mark, IRP_MN_SURPRISE_REMOVAL));
    EXPECT_NE(vcb_->VcbCondition, VcbGood);
    EXPECT_NE(storage_->Device->Vpb, vcb_->Vpb) << "the volume's VPB is off the device";

    for (HANDLE handle : {file.Handle, volume.Handle}) {
        PlatRunInProcess(user_, [&] {
            UserBuffer<FILE_STANDARD_INFORMATION> info;
            UserBuffer<IO_STATUS_BLOCK> iosb;
            NTSTATUS status =
                NtQueryInformationFile(handle, iosb, info, info.Bytes(), FileStandardInformation);
            EXPECT_TRUE(NT_ERROR(status)) << std::hex << status;
        });
    }
    EXPECT_NE(OpenFile().Status, STATUS_SUCCESS) << "no new mount on the removed storage";

    Close(file.Handle);
    Close(volume.Handle);
    EXPECT_TRUE(Eventually([&] { return CountVolumes() == 0; })) << "the last close deletes the volume";
    ExpectStorageTornDown();
}

// The storage's teardown held on its work queue: the program's opens that come between the
// surprise removal and the teardown are refused, a file's and the volume's alike, so no new
// volume mounts on the storage; the teardown that then runs removes it.
TEST_F(VolumePnpTest, OpensBeforeASurpriseRemovedStoragesTeardownMountNoVolume) {
    OPEN_ANSWER file = OpenFile();
    ASSERT_EQ(file.Status, STATUS_SUCCESS);
    PlatHoldWorkQueue(DelayedWorkQueue);
    EXPECT_EQ(SendPnp(IRP_MN_SURPRISE_REMOVAL), STATUS_INVALID_DEVICE_REQUEST);
    for (const char16_t* suffix : {u"\\file.txt", u""}) {
        OPEN_ANSWER again = Open(user_, FILE_READ_DATA, ShareAll, FILE_OPEN, 0, suffix);
        EXPECT_EQ(again.Status, STATUS_NO_SUCH_DEVICE) << std::hex << again.Status << (*suffix ? " file" : " volume");
    }
    EXPECT_EQ(CountVolumes(), 1u) << "the surprise-removed volume alone";
    PlatReleaseWorkQueue(DelayedWorkQueue);

    Close(file.Handle);
    EXPECT_TRUE(Eventually([&] { return CountVolumes() == 0; })) << "the last close deletes the volume";
    ExpectStorageTornDown();
}

// A program's open that took the volume's VPB reference when the surprise removal comes, held
// before its request reaches the volume: the removal leaves the volume to it, the dismounted
// volume fails it, and the volume goes with that failure though no close follows; the VPB,
// swapped off the storage, goes with the reference. The storage's teardown follows, and the
// driver's unload at the fixture's end waits for the rest of the storage's deletion.
TEST_F(VolumePnpTest, AnOpenHoldingTheVpbThroughASurpriseRemovalTakesTheVolumeWithItsFailure) {
    std::atomic<BOOLEAN> fired{FALSE};
    PlatFaultInjectAction("IoAllocateIrp", 0, [&] {
        if (PsGetCurrentProcess() != user_ || fired.exchange(TRUE)) return;
        EXPECT_EQ(SendPnp(IRP_MN_SURPRISE_REMOVAL), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(CountVolumes(), 1u) << "the open's reference keeps the volume";
    });
    OPEN_ANSWER file = OpenFile();
    PlatFaultClear("IoAllocateIrp");
    ASSERT_TRUE(fired) << "the open sent its request";
    EXPECT_TRUE(NT_ERROR(file.Status)) << std::hex << file.Status;
    EXPECT_EQ(CountVolumes(), 0u) << "the failed open deleted the idle volume";
    ExpectStorageTornDown();
}

// A program opens and closes the file on a thread of its own while the surprise removal
// comes: whatever opens raced the removal, every open begun after it is refused, and once the
// program stops the volume and the storage go.
TEST_F(VolumePnpTest, OpensRacingASurpriseRemovalLeaveNothingOnTheStorage) {
    std::atomic<BOOLEAN> removed{FALSE}, stop{FALSE};
    std::atomic<ULONG> opened{0}, openedAfter{0}, refusedAfter{0};
    std::u16string path = link_ + u"\\file.txt";
    PROGRAM_CALL program(user_, [&] {
        while (!stop) {
            BOOLEAN after = removed;
            OPEN_ANSWER answer = ProgramCreate(path, FILE_READ_DATA, ShareAll, FILE_OPEN, 0);
            if (NT_SUCCESS(answer.Status)) {
                opened++;
                if (after) openedAfter++;
                NtClose(answer.Handle);
            } else if (after) {
                refusedAfter++;
            }
        }
        return STATUS_SUCCESS;
    });
    EXPECT_TRUE(Eventually([&] { return opened > 0; }));
    EXPECT_EQ(SendPnp(IRP_MN_SURPRISE_REMOVAL), STATUS_INVALID_DEVICE_REQUEST);
    removed = TRUE;
    EXPECT_TRUE(Eventually([&] { return refusedAfter > 0; }));
    stop = TRUE;
    EXPECT_EQ(program.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(openedAfter, 0u);
    EXPECT_TRUE(Eventually([&] { return CountVolumes() == 0; })) << "the last close deletes the volume";
    ExpectStorageTornDown();
}

// The removal that follows a granted query unlocks the volume and dismounts it; the storage
// stays for a new mount.
TEST_F(VolumePnpTest, ARemovalAfterTheQueryDismountsTheIdleVolume) {
    ASSERT_EQ(SendPnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_INVALID_DEVICE_REQUEST);
    ASSERT_TRUE(Locked());
    size_t mark = MachineDebugOutput().size();
    EXPECT_EQ(SendPnp(IRP_MN_REMOVE_DEVICE), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(StorageHeard(mark, IRP_MN_REMOVE_DEVICE));
    EXPECT_EQ(CountVolumes(), 0u);
    EXPECT_FALSE(storage_->Device->Vpb->Flags & (VPB_MOUNTED | VPB_LOCKED));
    OPEN_ANSWER again = OpenFile();
    EXPECT_EQ(again.Status, STATUS_SUCCESS) << "a new mount of the storage";
    EXPECT_EQ(CountVolumes(), 1u);
}

// Queries and cancels while a program opens and closes the file on a thread of its own: each
// query is refused or locks the volume, each open succeeds or meets the lock, and the volume
// comes out of it open for use.
TEST_F(VolumePnpTest, QueriesRacingAProgramsOpensEitherLockOrAreRefused) {
    std::atomic<BOOLEAN> stop{FALSE};
    std::atomic<ULONG> opened{0}, unexpected{0};
    std::u16string path = link_ + u"\\file.txt";
    PROGRAM_CALL program(user_, [&] {
        while (!stop) {
            OPEN_ANSWER answer = ProgramCreate(path, FILE_READ_DATA, ShareAll, FILE_OPEN, 0);
            if (NT_SUCCESS(answer.Status)) {
                opened++;
                NtClose(answer.Handle);
            } else if (answer.Status != STATUS_ACCESS_DENIED) {
                unexpected++;
            }
        }
        return STATUS_SUCCESS;
    });
    ASSERT_TRUE(Eventually([&] { return opened > 0; }));
    for (int round = 0; round < 40; round++) {
        NTSTATUS status = SendPnp(IRP_MN_QUERY_REMOVE_DEVICE);
        if (status == STATUS_ACCESS_DENIED) continue;
        EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST) << "the storage's own answer";
        EXPECT_TRUE(Locked());
        EXPECT_EQ(SendPnp(IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_INVALID_DEVICE_REQUEST);
    }
    stop = TRUE;
    EXPECT_EQ(program.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(unexpected, 0u);
    EXPECT_FALSE(Locked());
    EXPECT_EQ(OpenFile().Status, STATUS_SUCCESS);
    EXPECT_EQ(CountVolumes(), 1u);
}
