// The shutdown request as the system sends it to the disk control device, which the driver
// registers for it at its start: each volume in good condition has its storage told and is
// marked shut down, once; one in another condition is left as it is; from Windows XP on the
// control devices go with their registrations.
#include "volume_test.h"

namespace {

struct SHUTDOWN_CASE {
    const char* Name;
    ULONG Major, Minor;
    VCB_CONDITION Condition;
    BOOLEAN ShutDown;  // the volume is shut down and its storage told
    BOOLEAN ControlDevicesGo;
};

class ShutdownTest : public VolumeTest, public ::testing::WithParamInterface<SHUTDOWN_CASE> {
protected:
    MACHINE_CONFIG Config() const override {
        return {.MajorVersion = GetParam().Major, .MinorVersion = GetParam().Minor};
    }
};

BOOLEAN ControlDeviceNamed() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\torv6");
    PFILE_OBJECT fileObject;
    PDEVICE_OBJECT device;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &fileObject, &device))) return FALSE;
    ObDereferenceObject(fileObject);
    return TRUE;
}

}  // namespace

// A second request, here through the volume, finds nothing left to do.
TEST_P(ShutdownTest, EachGoodVolumeIsShutDownOnce) {
    const SHUTDOWN_CASE& row = GetParam();
    VERIFY_DISK* disk = CreateDisk();
    MountVolumeRecord(disk->Device);
    vcb_->VcbCondition = row.Condition;
    RunAsSystemThread([&] {
        PDEVICE_OBJECT control = FsData.DiskFileSystemDeviceObject;
        ObReferenceObject(control);
        EXPECT_TRUE(control->Flags & DO_SHUTDOWN_REGISTERED) << "registered at the driver's start";
        EXPECT_EQ(FsSendLowerRequest(IRP_MJ_SHUTDOWN, control), STATUS_SUCCESS);
        EXPECT_EQ((vcb_->VcbState & VCB_STATE_FLAG_SHUTDOWN) != 0, row.ShutDown);
        EXPECT_EQ(disk->Shutdowns, row.ShutDown ? 1u : 0u);
        EXPECT_EQ((control->Flags & DO_SHUTDOWN_REGISTERED) == 0, row.ControlDevicesGo);
        EXPECT_EQ(ControlDeviceNamed(), !row.ControlDevicesGo);
        ObDereferenceObject(control);

        EXPECT_EQ(FsSendLowerRequest(IRP_MJ_SHUTDOWN, volume_), STATUS_SUCCESS);
        EXPECT_EQ(disk->Shutdowns, row.ShutDown ? 1u : 0u) << "the second request";
    });
}

INSTANTIATE_TEST_SUITE_P(Volumes, ShutdownTest,
                         ::testing::Values(SHUTDOWN_CASE{"Good", 10, 0, VcbGood, TRUE, TRUE},
                                           SHUTDOWN_CASE{"NeedingVerify", 10, 0, VcbNeedsVerify, FALSE, TRUE},
                                           SHUTDOWN_CASE{"Bad", 10, 0, VcbBad, FALSE, TRUE},
                                           SHUTDOWN_CASE{"GoodOnWindows2000", 5, 0, VcbGood, TRUE, FALSE}),
                         [](const ::testing::TestParamInfo<SHUTDOWN_CASE>& Info) {
                             return std::string(Info.param.Name);
                         });
