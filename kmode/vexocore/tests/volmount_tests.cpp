// Mounting and verifying volumes: a program's open of a storage of the bus mounts its volume
// with the label and serial number its serving process gives; disks without this driver's
// marker stay unmounted; each mount's step that fails leaves nothing behind; a verify keeps,
// or gives up, the volume by its serial number; and mounted volumes go when their device's
// volumes are invalidated, when the storage's serving process dies meanwhile too.
#include "volmount_test.h"

#include <cstring>

namespace {

std::u16string VpbLabel(PVPB Vpb) { return std::u16string(Vpb->VolumeLabel, Vpb->VolumeLabelLength / sizeof(WCHAR)); }

}  // namespace

TEST_F(VolumeMountTest, AProgramsOpenMountsTheVolumeWithTheServingProcesssLabel) {
    BUS_STORAGE* storage = CreateBusStorage();
    storage->SetAnswer({.Serial = 0xCAFE0001, .Label = u"Data"});
    PVCB vcb = Mount(storage);
    ASSERT_NE(vcb, nullptr);
    EXPECT_EQ(storage->LabelRequests, 1u);
    EXPECT_EQ(storage->LabelParameterCount, 1u) << "the mount asks for the label";
    PVPB vpb = storage->Device->Vpb;
    EXPECT_EQ(vpb->SerialNumber, 0xCAFE0001u);
    EXPECT_EQ(VpbLabel(vpb), u"Data");
    EXPECT_EQ(vcb->Vpb, vpb);
    EXPECT_EQ(vcb->StorageDevice, storage->Device);
    EXPECT_EQ(vcb->VcbCondition, (ULONG)VcbGood);
    ASSERT_NE(vcb->RootDcb, nullptr);
    EXPECT_EQ(vcb->RootDcb->FileId, FS_ROOT_FILE_ID);
    EXPECT_EQ(std::u16string(vcb->FileSystemName, vcb->FileSystemNameLength / sizeof(WCHAR)), u"NTFS");
    PDEVICE_OBJECT volume = vpb->DeviceObject;
    EXPECT_EQ(volume->DeviceType, (DEVICE_TYPE)FILE_DEVICE_DISK_FILE_SYSTEM);
    EXPECT_EQ(volume->StackSize, storage->Device->StackSize + 1);
    EXPECT_EQ(volume->SectorSize, 512);
    EXPECT_FALSE(volume->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(vpb->ReferenceCount, vcb->StreamFileResidualReferences) << "only the volume's own stream file holds it";

    // A second open finds the volume mounted and asks nothing.
    std::unique_ptr<PROGRAM_CALL> again = OpenVolume(*storage);
    EXPECT_EQ(again->Wait(), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(MountedVcb(*storage), vcb);
    EXPECT_EQ(storage->LabelRequests, 1u);
}
