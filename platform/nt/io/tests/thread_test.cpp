// Per-thread I/O state and what file systems ask of the I/O manager about errors and
// volumes.
#include "iotest.h"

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
    RunAsSystemThread([&] {
        EXPECT_EQ(IoGetTopLevelIrp(), nullptr);
        EXPECT_EQ(IoGetDeviceToVerify(PsGetCurrentThread()), nullptr);
    });
}

TEST_F(IoTest, AnIrpsDeviceToVerifyGoesToTheThreadThatIssuedIt) {
    RunAsSystemThread([&] {
        PIRP irp = IoAllocateIrp(1, FALSE);
        PETHREAD issuer = NULL;
        RunAsUser([&] {
            issuer = PsGetCurrentThread();
            ObReferenceObject(issuer);
        });
        irp->Tail.Overlay.Thread = issuer;
        IoSetHardErrorOrVerifyDevice(irp, IoTestNamedDevice);
        EXPECT_EQ(IoGetDeviceToVerify(issuer), IoTestNamedDevice);
        EXPECT_EQ(IoGetDeviceToVerify(PsGetCurrentThread()), nullptr);
        irp->Tail.Overlay.Thread = NULL;
        IoSetHardErrorOrVerifyDevice(irp, IoTestUnnamedDevice);
        EXPECT_EQ(IoGetDeviceToVerify(PsGetCurrentThread()), IoTestUnnamedDevice);
        IoSetDeviceToVerify(PsGetCurrentThread(), NULL);
        IoFreeIrp(irp);
        ObDereferenceObject(issuer);
    });
}

TEST_F(IoTest, HardErrorsAreRecordedAndTheirIrpIsCompleted) {
    IO_STATUS_BLOCK ioStatus = {};
    RunAsSystemThread([&] {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_IOTEST_ECHO, IoTestNamedDevice, NULL, 0, NULL, 0, FALSE, &done,
                                                 &ioStatus);
        IoSetNextIrpStackLocation(irp);
        irp->IoStatus.Status = STATUS_MEDIA_WRITE_PROTECTED;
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
    EXPECT_TRUE(IopTakeHardErrors().empty());
}

TEST_F(IoTest, AVolumeNotMountedNeedsNoVerification) {
    UNICODE_STRING name = IoTestString(u"\\Device\\IoTestDisk");
    PDEVICE_OBJECT disk;
    ASSERT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &disk), STATUS_SUCCESS);
    EXPECT_EQ(IoVerifyVolume(disk, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(IoVerifyVolume(IoTestNamedDevice, FALSE), STATUS_SUCCESS);
    IoDeleteDevice(disk);
}

TEST_F(IoTest, TheRemainingStackIsLargeUnlessATestLowersIt) {
    RunAsSystemThread([] { EXPECT_GT(IoGetRemainingStackSize(), 16u * 1024); });
    IopSetRemainingStackSizeForTest(1024);
    RunAsSystemThread([] { EXPECT_EQ(IoGetRemainingStackSize(), 1024u); });
    IopSetRemainingStackSizeForTest(0);
}
