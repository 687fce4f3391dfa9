// Per-thread I/O state and what file systems ask of the I/O manager about errors and
// volumes.
#include "iotest.h"

// Calls the I/O manager's kernel routines from program and system threads and reads back what they
// leave: the top-level IRP, the device to verify, recorded hard errors, a volume's verification
// status and the remaining stack size. RunAsUser and RunAsSystemThread choose the thread, which
// matters because several routines work on the current one. The hard error list and the stack
// override outlive the thread that set them, so the tests that use them empty or reset them.
TEST_F(IoTest, TheTopLevelIrpAndTheDeviceToVerifyBelongToTheirThread) {
    PIRP marker = (PIRP)FSRTL_FSP_TOP_LEVEL_IRP;
    PETHREAD program = NULL;
    RunAsUser([&] {
        program = PsGetCurrentThread();
        EXPECT_EQ(IoGetTopLevelIrp(), nullptr);
        IoSetTopLevelIrp(marker);
        EXPECT_EQ(IoGetTopLevelIrp(), marker);
        IoSetDeviceToVerify(program, IoTestNamedDevice);
        EXPECT_EQ(IoGetDeviceToVerify(program), IoTestNamedDevice);
    });
    // The program's thread never cleared its two values, so the nulls seen here show that they are
    // not shared between threads.
    RunAsSystemThread([&] {
        EXPECT_EQ(IoGetTopLevelIrp(), nullptr);
        EXPECT_EQ(IoGetDeviceToVerify(PsGetCurrentThread()), nullptr);
    });
}

TEST_F(IoTest, AnIrpsDeviceToVerifyGoesToTheThreadThatSenddIt) {
    RunAsSystemThread([&] {
        PIRP irp = IoAllocateIrp(1, FALSE);
        PETHREAD requester = NULL;
        RunAsUser([&] {
            requester = PsGetCurrentThread();
            // Keeps the thread object valid after the program's thread has ended. The dereference
            // at the end of the test balances it.
            ObReferenceObject(requester);
        });
        // The routine picks its target from this field, so the device goes to requester and not to
        // the thread making the call.
        irp->Tail.Overlay.Thread = requester;
        IoSetHardErrorOrVerifyDevice(irp, IoTestNamedDevice);
        EXPECT_EQ(IoGetDeviceToVerify(requester), IoTestNamedDevice);
        EXPECT_EQ(IoGetDeviceToVerify(PsGetCurrentThread()), nullptr);
        // With no thread in the IRP, the device goes to the current thread instead.
        irp->Tail.Overlay.Thread = NULL;
        IoSetHardErrorOrVerifyDevice(irp, IoTestUnnamedDevice);
        EXPECT_EQ(IoGetDeviceToVerify(PsGetCurrentThread()), IoTestUnnamedDevice);
        IoSetDeviceToVerify(PsGetCurrentThread(), NULL);
        IoFreeIrp(irp);
        ObDereferenceObject(requester);
    });
}

TEST_F(IoTest, HardErrorsAreRecordedAndTheirIrpIsCompleted) {
    // Declared outside the lambda because completion writes to it and it is read after the system
    // thread's work is over.
    IO_STATUS_BLOCK ioStatus = {};
    RunAsSystemThread([&] {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_IOTEST_ECHO, IoTestNamedDevice, NULL, 0, NULL, 0, FALSE, &done,
                                                 &ioStatus);
        // The IRP is never sent to a driver. This makes its first stack location current, as it
        // would be had a driver received it, so that it can be completed.
        IoSetNextIrpStackLocation(irp);
        irp->IoStatus.Status = STATUS_MEDIA_WRITE_PROTECTED;
        // Completes the IRP, which must not be touched afterwards. Completion signals done and
        // copies the status into ioStatus.
        IoRaiseHardError(irp, IoTestNamedDevice->Vpb, IoTestNamedDevice);
        EXPECT_EQ(KeReadStateEvent(&done), 1);
        UNICODE_STRING text = IoTestString(u"volume lost");
        EXPECT_TRUE(IoRaiseInformationalHardError(STATUS_LOST_WRITEBEHIND_DATA, &text, NULL));
    });
    EXPECT_EQ(ioStatus.Status, STATUS_MEDIA_WRITE_PROTECTED);
    std::vector<IOP_HARD_ERROR> errors = IopTakeHardErrors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].Status, STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(errors[0].RealDevice, IoTestNamedDevice);
    EXPECT_FALSE(errors[0].Informational);
    EXPECT_EQ(errors[1].Status, STATUS_LOST_WRITEBEHIND_DATA);
    EXPECT_TRUE(errors[1].Informational);
    EXPECT_EQ(errors[1].String, u"volume lost");
    // The first take emptied the list, so a second finds nothing.
    EXPECT_TRUE(IopTakeHardErrors().empty());
}

TEST_F(IoTest, AVolumeNotMountedNeedsNoVerification) {
    UNICODE_STRING name = IoTestString(u"\\Device\\IoTestDisk");
    PDEVICE_OBJECT disk;
    ASSERT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &disk), STATUS_SUCCESS);
    // IoCreateDevice gives a disk device a VPB, but without VPB_MOUNTED there is no file system to
    // ask, so the call succeeds at once.
    EXPECT_EQ(IoVerifyVolume(disk, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(IoVerifyVolume(IoTestNamedDevice, FALSE), STATUS_SUCCESS);
    IoDeleteDevice(disk);
}

TEST_F(IoTest, AMountedVolumeIsVerifiedByItsFileSystem) {
    UNICODE_STRING name = IoTestString(u"\\Device\\IoTestDisk");
    PDEVICE_OBJECT disk;
    ASSERT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &disk), STATUS_SUCCESS);
    // Mounts by hand: the flag makes IoVerifyVolume ask, and the VPB's DeviceObject decides which
    // device receives the request.
    disk->Vpb->Flags |= VPB_MOUNTED;
    disk->Vpb->DeviceObject = IoTestUnnamedDevice;  // standing in for the file system's volume device
    IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        BOOLEAN asked = DeviceObject == IoTestUnnamedDevice && stack->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL &&
                        stack->MinorFunction == IRP_MN_VERIFY_VOLUME &&
                        stack->Parameters.VerifyVolume.Vpb == disk->Vpb &&
                        stack->Parameters.VerifyVolume.DeviceObject == disk && (stack->Flags & SL_ALLOW_RAW_MOUNT);
        // STATUS_WRONG_VOLUME is returned only if every field matched, so seeing it come back from
        // IoVerifyVolume proves the request was built correctly. The TRUE argument accounts for
        // SL_ALLOW_RAW_MOUNT.
        NTSTATUS status = asked ? STATUS_WRONG_VOLUME : STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    };
    RunAsSystemThread([&] { EXPECT_EQ(IoVerifyVolume(disk, TRUE), STATUS_WRONG_VOLUME); });
    // Undoes the mount made by hand before the disk is deleted.
    disk->Vpb->Flags = 0;
    disk->Vpb->DeviceObject = NULL;
    IoDeleteDevice(disk);
}

TEST_F(IoTest, TheRemainingStackIsLargeUnlessATestLowersIt) {
    RunAsSystemThread([] { EXPECT_GT(IoGetRemainingStackSize(), 16u * 1024); });
    IopSetRemainingStackSizeForTest(1024);
    RunAsSystemThread([] { EXPECT_EQ(IoGetRemainingStackSize(), 1024u); });
    // The override is not tied to a thread, so if left at 1024 it would still apply to later tests
    // in the process.
    IopSetRemainingStackSizeForTest(0);
}
