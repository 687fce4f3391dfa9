// A plain storage as the file system and the Mount Point Manager meet it: a program opens it
// by its global link and sends it the disk and storage control codes; kernel code sends it
// whole-sector reads and writes, which reach the test's core at the volume's sectors. Before
// its media is mounted the storage has no media.
#include <ntddcdrm.h>
#include <ntdddisk.h>
#include <ntddstor.h>

#include "bus_test.h"

namespace {

// Checks the status codes, sizes and data a storage gives back, through a device handle for
// control codes and through IRPs sent straight to its device object for sector transfers. A test
// passes its checks as a lambda to WithDisk, which opens the disk and keeps the device object in
// device_; Transfer sends to that same object, so it belongs inside the lambda. The expected
// values depend on the request's sector size and characteristics, and on TestCore, whose volume
// size a test can change and whose record of writes and verifies it reads back.
class StorageDiskTest : public BusDeviceTest {
protected:
    // Runs Body in a program that created a storage of the request, mounted its media when
    // asked, and opened the storage for reading and writing; the storage goes afterwards.
    void WithDisk(const StorLibCreateStorageRequest& Request, BOOLEAN Mounted, std::function<void(HANDLE Disk)> Body) {
        // The mounting is left to WithStorage; the handle and device_ are good only while this
        // lambda runs, as the storage goes once it returns.
        WithStorage(Request, Mounted, [&](StorageId id, PDEVICE_OBJECT device) {
            device_ = device;
            HANDLE disk;
            // A failed ASSERT returns from this lambda only, so Body never sees an unset handle
            // and NtClose is not reached with one. In the same way, a failed ASSERT inside Body
            // returns just from Body, and the handle is still closed.
            ASSERT_EQ(OpenDisk(id, &disk), STATUS_SUCCESS);
            Body(disk);
            NtClose(disk);
        });
    }

    // A read or write as the file system sends it to the storage; at dispatch level when
    // asked, which must answer STATUS_PENDING and complete later.
    IO_STATUS_BLOCK Transfer(BOOLEAN Write, LONGLONG Offset, std::vector<UCHAR>* Buffer, BOOLEAN Dispatch = FALSE) {
        // The I/O manager writes the final status here and sets the event when the IRP completes.
        // Both live on this stack frame, so the function must not return while the request is
        // pending.
        IO_STATUS_BLOCK iosb = {};
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        LARGE_INTEGER offset;
        offset.QuadPart = Offset;
        // Built before the IRQL is raised, because IoBuildSynchronousFsdRequest has to be called
        // at passive level. The I/O manager frees the IRP on completion, so there is no IoFreeIrp
        // here and irp must not be touched after IoCallDriver.
        PIRP irp = IoBuildSynchronousFsdRequest(Write ? IRP_MJ_WRITE : IRP_MJ_READ, device_, Buffer->data(),
                                                (ULONG)Buffer->size(), &offset, &done, &iosb);
        EXPECT_NE(irp, nullptr);
        KIRQL irql = PASSIVE_LEVEL;
        if (Dispatch) KeRaiseIrql(DISPATCH_LEVEL, &irql);
        NTSTATUS status = IoCallDriver(device_, irp);
        if (Dispatch) {
            // The IRQL goes down before the wait: a wait without a timeout is not allowed at
            // dispatch level, and the completion of this kind of IRP runs as an APC in this
            // thread, which dispatch level holds back.
            KeLowerIrql(irql);
            EXPECT_EQ(status, STATUS_PENDING);
        }
        if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        // The caller gets the status block and not IoCallDriver's return value, which may be no
        // more than STATUS_PENDING.
        return iosb;
    }

    // Set anew by each WithDisk call, before its Body runs.
    PDEVICE_OBJECT device_ = nullptr;
};

}  // namespace

// The size-dependent answers of a 100-sector volume of 512-byte sectors.
TEST_F(StorageDiskTest, GeometryLengthAndPartitionOfAPlainDisk) {
    WithDisk(DiskRequest(), TRUE, [&](HANDLE disk) {
        DISK_GEOMETRY geometry;
        IOCTL_RESULT result = Control(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, NULL, 0, &geometry, sizeof(geometry));
        ASSERT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Information, sizeof(geometry));
        // A cylinder is 2 tracks of 32 sectors, so 64 sectors. The 100 sectors give 100 / 64 = 1
        // whole cylinder, and the 36 left over do not show in the geometry; the length codes below
        // give the exact size.
        EXPECT_EQ(geometry.Cylinders.QuadPart, 1) << "at least one";
        EXPECT_EQ(geometry.MediaType, FixedMedia);
        EXPECT_EQ(geometry.TracksPerCylinder, 2u);
        EXPECT_EQ(geometry.SectorsPerTrack, 32u);
        EXPECT_EQ(geometry.BytesPerSector, 512u);

        TestCore.VolumeSectors = 6400;  // asked again each time
        ASSERT_EQ(Control(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, NULL, 0, &geometry, sizeof(geometry)).Status,
                  STATUS_SUCCESS);
        // 6400 / 64 = 100 cylinders. The volume grew after the mount and the open, so an answer
        // kept from either moment would still say 1.
        EXPECT_EQ(geometry.Cylinders.QuadPart, 100);

        GET_LENGTH_INFORMATION length;
        ASSERT_EQ(Control(disk, IOCTL_DISK_GET_LENGTH_INFO, NULL, 0, &length, sizeof(length)).Status, STATUS_SUCCESS);
        // The length is in bytes: 6400 sectors of 512 make 3276800. The partition answers below
        // carry the same length, since one partition starting at offset 0 spans the whole volume.
        EXPECT_EQ(length.Length.QuadPart, 6400 * 512);

        PARTITION_INFORMATION partition;
        ASSERT_EQ(Control(disk, IOCTL_DISK_GET_PARTITION_INFO, NULL, 0, &partition, sizeof(partition)).Status,
                  STATUS_SUCCESS);
        EXPECT_EQ(partition.StartingOffset.QuadPart, 0);
        EXPECT_EQ(partition.PartitionLength.QuadPart, 6400 * 512);
        EXPECT_EQ(partition.PartitionNumber, 1u);
        EXPECT_EQ(partition.PartitionType, 0x0B);
        EXPECT_TRUE(partition.RecognizedPartition);

        PARTITION_INFORMATION_EX extended;
        ASSERT_EQ(Control(disk, IOCTL_DISK_GET_PARTITION_INFO_EX, NULL, 0, &extended, sizeof(extended)).Status,
                  STATUS_SUCCESS);
        EXPECT_EQ(extended.PartitionStyle, PARTITION_STYLE_MBR);
        EXPECT_EQ(extended.PartitionLength.QuadPart, 6400 * 512);
        EXPECT_EQ(extended.Mbr.PartitionType, 0x0B);

        DRIVE_LAYOUT_INFORMATION layout;
        ASSERT_EQ(Control(disk, IOCTL_DISK_GET_DRIVE_LAYOUT, NULL, 0, &layout, sizeof(layout)).Status, STATUS_SUCCESS);
        EXPECT_EQ(layout.PartitionCount, 1u);
        EXPECT_EQ(layout.PartitionEntry[0].PartitionLength.QuadPart, 6400 * 512);

        // Each length is one byte less than the code's full answer: 24 for the geometry, 8 for the
        // length, 32 and 144 for the partition forms, 40 for a layout with one entry, 8 for the
        // hotplug information. These codes refuse a short output outright and do not fill part of
        // it.
        struct SHORT_CASE {
            ULONG Code;
            ULONG Length;
        } shortOutputs[] = {{IOCTL_DISK_GET_DRIVE_GEOMETRY, 23}, {IOCTL_DISK_GET_LENGTH_INFO, 7},
                            {IOCTL_DISK_GET_PARTITION_INFO, 31}, {IOCTL_DISK_GET_PARTITION_INFO_EX, 143},
                            {IOCTL_DISK_GET_DRIVE_LAYOUT, 39},   {IOCTL_STORAGE_GET_HOTPLUG_INFO, 7}};
        UCHAR output[160];
        for (const SHORT_CASE& c : shortOutputs) {
            EXPECT_EQ(Control(disk, c.Code, NULL, 0, output, c.Length).Status, STATUS_INVALID_PARAMETER)
                << std::hex << c.Code;
        }
        STORAGE_HOTPLUG_INFO hotplug;
        ASSERT_EQ(Control(disk, IOCTL_STORAGE_GET_HOTPLUG_INFO, NULL, 0, &hotplug, sizeof(hotplug)).Status,
                  STATUS_SUCCESS);
        EXPECT_EQ(hotplug.Size, 8u);
        EXPECT_FALSE(hotplug.MediaRemovable);
        EXPECT_TRUE(hotplug.MediaHotplug && hotplug.DeviceHotplug);
    });
}

// Without mounted media a storage has none; the checks tell it apart from a storage that
// must be verified.
TEST_F(StorageDiskTest, WithoutMediaTheDiskRequestsAnswerNoMedia) {
    WithDisk(DiskRequest(), FALSE, [&](HANDLE disk) {
        // Larger than any answer asked for here, so a refusal can't come from the output size.
        UCHAR output[160];
        for (ULONG code : {IOCTL_DISK_GET_DRIVE_GEOMETRY, IOCTL_DISK_GET_LENGTH_INFO, IOCTL_DISK_GET_PARTITION_INFO,
                           IOCTL_DISK_CHECK_VERIFY, IOCTL_STORAGE_CHECK_VERIFY, IOCTL_STORAGE_CHECK_VERIFY2,
                           IOCTL_CDROM_CHECK_VERIFY, IOCTL_DISK_MEDIA_REMOVAL}) {
            EXPECT_EQ(Control(disk, code, NULL, 0, output, sizeof(output)).Status, STATUS_NO_MEDIA_IN_DEVICE)
                << std::hex << code;
        }
        // Kept out of the loop because without media this code answers a device error, not the
        // no-media status of the others.
        EXPECT_EQ(Control(disk, IOCTL_DISK_IS_WRITABLE, NULL, 0, NULL, 0).Status, STATUS_IO_DEVICE_ERROR);
        std::vector<UCHAR> sector(512);
        EXPECT_EQ(Transfer(FALSE, 0, &sector).Status, STATUS_NO_MEDIA_IN_DEVICE);
    });
}

// Whole sectors reach the core at their volume sectors; a read or write that is not
// sector-aligned or runs past the volume is refused and moves nothing.
TEST_F(StorageDiskTest, ReadsAndWritesOfWholeSectorsReachTheCore) {
    WithDisk(DiskRequest(), TRUE, [&](HANDLE disk) {
        // Filled with a value no sector read here holds, so bytes left untouched would show.
        std::vector<UCHAR> buffer(1024, 0xEE);
        IO_STATUS_BLOCK iosb = Transfer(FALSE, 3 * 512, &buffer);
        ASSERT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 1024u);
        // The expected byte is the number of the sector it came from: offset 1536 is sector 3, and
        // byte 1023 of the buffer falls in the second sector, 4.
        EXPECT_EQ(buffer[0], 3);
        EXPECT_EQ(buffer[1023], 4);
        std::vector<UCHAR> later(512);
        iosb = Transfer(FALSE, 7 * 512, &later, TRUE);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(later[0], 7) << "served at passive level";

        // The first two rows break alignment, one by offset and one by length. The last two are
        // aligned but leave the 100 sectors: two sectors from 99 would end at 101, and sector 100
        // is already past the last one, 99. The two kinds of refusal have different status codes.
        struct REFUSED {
            LONGLONG Offset;
            ULONG Length;
            NTSTATUS Expected;
        } refused[] = {{100, 512, STATUS_INVALID_PARAMETER},
                       {512, 100, STATUS_INVALID_PARAMETER},
                       {99 * 512, 1024, STATUS_DATA_OVERRUN},
                       {100 * 512, 512, STATUS_DATA_OVERRUN}};
        for (const REFUSED& c : refused) {
            for (BOOLEAN write : {FALSE, TRUE}) {
                std::vector<UCHAR> data(c.Length, 0xEE);
                iosb = Transfer(write, c.Offset, &data);
                EXPECT_EQ(iosb.Status, c.Expected) << c.Offset << " " << c.Length << " write " << (int)write;
                // For a write the buffer is the source and stays as it was either way; refused
                // writes are checked by the core's count after the loop.
                if (!write) {
                    EXPECT_EQ(data[0], 0xEE) << "nothing read";
                }
            }
        }
        // This must come before the good write below, which sets the count to 2.
        EXPECT_EQ(TestCore.WrittenCount, 0u) << "nothing written";

        std::vector<UCHAR> data(1024);
        for (size_t i = 0; i < data.size(); i++) data[i] = (UCHAR)i;
        // Sectors 98 and 99 are the last two, so the transfer ends exactly at the volume's end and
        // must still pass, where the same length one sector later was refused.
        iosb = Transfer(TRUE, 98 * 512, &data);
        ASSERT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 1024u);
        EXPECT_EQ(TestCore.WrittenFirst, 98u);
        EXPECT_EQ(TestCore.WrittenCount, 2u);
        EXPECT_EQ(TestCore.Written, data);
        EXPECT_EQ(Control(disk, IOCTL_DISK_IS_WRITABLE, NULL, 0, NULL, 0).Status, STATUS_SUCCESS);

        // The verify request gives bytes and the core gets sectors: 5120 / 512 = 10 for the first
        // and 2048 / 512 = 4 for the count.
        VERIFY_INFORMATION verify = {};
        verify.StartingOffset.QuadPart = 10 * 512;
        verify.Length = 4 * 512;
        EXPECT_EQ(Control(disk, IOCTL_DISK_VERIFY, &verify, sizeof(verify), NULL, 0).Status, STATUS_SUCCESS);
        EXPECT_EQ(TestCore.VerifiedFirst, 10u);
        EXPECT_EQ(TestCore.VerifiedCount, 4u);
        // One byte short of the structure, the input is refused.
        EXPECT_EQ(Control(disk, IOCTL_DISK_VERIFY, &verify, sizeof(verify) - 1, NULL, 0).Status,
                  STATUS_INVALID_PARAMETER);
        // The same codes answered no media on an unmounted storage; here they succeed, even with
        // no buffers at all.
        for (ULONG code : {IOCTL_DISK_CHECK_VERIFY, IOCTL_STORAGE_CHECK_VERIFY, IOCTL_DISK_MEDIA_REMOVAL}) {
            EXPECT_EQ(Control(disk, code, NULL, 0, NULL, 0).Status, STATUS_SUCCESS) << std::hex << code;
        }
    });
}

// A read-only storage reads but refuses writes; a removable one says so.
TEST_F(StorageDiskTest, AReadOnlyRemovableDisk) {
    StorLibCreateStorageRequest request = DiskRequest();
    request.Characteristics = FILE_READ_ONLY_DEVICE | FILE_REMOVABLE_MEDIA;
    // With 1024-byte sectors, offset 1024 is sector 1, and offset 512, which was aligned on the
    // plain disk, no longer is.
    request.SectorSize = 1024;
    WithDisk(request, TRUE, [&](HANDLE disk) {
        std::vector<UCHAR> buffer(1024);
        EXPECT_EQ(Transfer(FALSE, 1024, &buffer).Status, STATUS_SUCCESS);
        EXPECT_EQ(buffer[0], 1);
        // This write is aligned and inside the volume, so what refuses it is the read-only
        // characteristic; the writable check below gives the same status.
        EXPECT_EQ(Transfer(TRUE, 1024, &buffer).Status, STATUS_MEDIA_WRITE_PROTECTED);
        EXPECT_EQ(Control(disk, IOCTL_DISK_IS_WRITABLE, NULL, 0, NULL, 0).Status, STATUS_MEDIA_WRITE_PROTECTED);
        EXPECT_EQ(Transfer(FALSE, 512, &buffer).Status, STATUS_INVALID_PARAMETER) << "half a sector in";
        DISK_GEOMETRY geometry;
        ASSERT_EQ(Control(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, NULL, 0, &geometry, sizeof(geometry)).Status,
                  STATUS_SUCCESS);
        EXPECT_EQ(geometry.MediaType, RemovableMedia);
        EXPECT_EQ(geometry.BytesPerSector, 1024u);
        STORAGE_HOTPLUG_INFO hotplug;
        ASSERT_EQ(Control(disk, IOCTL_STORAGE_GET_HOTPLUG_INFO, NULL, 0, &hotplug, sizeof(hotplug)).Status,
                  STATUS_SUCCESS);
        EXPECT_TRUE(hotplug.MediaRemovable);
    });
}

// What the storage tells of itself as a storage device: its descriptors, and the floppy
// geometry only for a floppy.
TEST_F(StorageDiskTest, PropertiesAndMediaTypes) {
    StorLibCreateStorageRequest request = DiskRequest();
    request.Characteristics = FILE_FLOPPY_DISKETTE | FILE_REMOVABLE_MEDIA;
    // Left unmounted on purpose of the checks: the property and media type codes answer without
    // media, unlike the disk codes.
    WithDisk(request, FALSE, [&](HANDLE disk) {
        STORAGE_PROPERTY_QUERY query = {StorageDeviceProperty, PropertyStandardQuery, {0}};
        UCHAR output[128] = {};
        IOCTL_RESULT result =
            Control(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), output, sizeof(output));
        ASSERT_EQ(result.Status, STATUS_SUCCESS);
        // Size and Information cover the strings that follow the fixed fields, which is why they
        // exceed the 40 in Version, the size of the structure itself.
        EXPECT_EQ(result.Information, 58u);
        auto device = (PSTORAGE_DEVICE_DESCRIPTOR)output;
        EXPECT_EQ(device->Version, 40u);
        EXPECT_EQ(device->Size, 58u);
        EXPECT_TRUE(device->RemovableMedia);
        EXPECT_EQ(device->BusType, BusTypeAta);
        // The offsets count bytes from the start of the descriptor, so they are added to the byte
        // buffer and not to the typed pointer.
        EXPECT_STREQ((const char*)output + device->VendorIdOffset, "StorLib");
        EXPECT_STREQ((const char*)output + device->ProductIdOffset, "Kexmoor");
        EXPECT_STREQ((const char*)output + device->ProductRevisionOffset, "1.00");
        EXPECT_STREQ((const char*)output + device->SerialNumberOffset, "");
        // Unlike the disk codes, a property query cuts its answer to the output and succeeds, even
        // with no output at all. Its input must be whole: the query takes 12 bytes, and 11 are
        // refused.
        EXPECT_EQ(Control(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), output, 10).Information, 10u)
            << "copied up to the output";
        EXPECT_EQ(Control(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), NULL, 0).Status, STATUS_SUCCESS);
        EXPECT_EQ(Control(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, 11, output, sizeof(output)).Status,
                  STATUS_INVALID_PARAMETER);

        query.PropertyId = StorageAdapterProperty;
        result = Control(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), output, sizeof(output));
        ASSERT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Information, 32u);
        auto adapter = (PSTORAGE_ADAPTER_DESCRIPTOR)output;
        EXPECT_EQ(adapter->Size, 32u);
        EXPECT_EQ(adapter->MaximumTransferLength, 0x100000u);
        EXPECT_EQ(adapter->BusType, BusTypeAta);
        // Raw words with the 12-byte layout of the query carry values outside the enumerations.
        // First the property is wrong with a standard query, then the property is good but the
        // query type is not: PropertyExistsQuery in the first round, 0xFFFFFFFF in the second. The
        // size is right each time, so the values cause the refusal.
        for (ULONG other : {2u, 0xFFFFFFFFu}) {  // another property, a query of another type
            ULONG words[3] = {other, PropertyStandardQuery, 0};
            EXPECT_EQ(Control(disk, IOCTL_STORAGE_QUERY_PROPERTY, words, sizeof(words), output, sizeof(output)).Status,
                      STATUS_INVALID_DEVICE_REQUEST);
            ULONG exists[3] = {StorageDeviceProperty, other == 2 ? (ULONG)PropertyExistsQuery : other, 0};
            EXPECT_EQ(
                Control(disk, IOCTL_STORAGE_QUERY_PROPERTY, exists, sizeof(exists), output, sizeof(output)).Status,
                STATUS_INVALID_DEVICE_REQUEST);
        }

        DISK_GEOMETRY geometry;
        ASSERT_EQ(Control(disk, IOCTL_STORAGE_GET_MEDIA_TYPES, NULL, 0, &geometry, sizeof(geometry)).Status,
                  STATUS_SUCCESS);
        // The geometry is that of a 1.44 MB floppy and is not worked out from the volume, as
        // nothing is mounted.
        EXPECT_EQ(geometry.Cylinders.QuadPart, 80);
        EXPECT_EQ(geometry.MediaType, F3_1Pt44_512);
        EXPECT_EQ(geometry.SectorsPerTrack, 18u);
        // One byte short of the 24-byte geometry; this code answers buffer too small where the
        // drive geometry code answers invalid parameter.
        EXPECT_EQ(Control(disk, IOCTL_STORAGE_GET_MEDIA_TYPES, NULL, 0, &geometry, 23).Status, STATUS_BUFFER_TOO_SMALL);
    });
    // A second storage without the floppy characteristic gets the same code with a large enough
    // output, so the refusal comes from the kind of device.
    WithDisk(DiskRequest(), FALSE, [&](HANDLE disk) {
        DISK_GEOMETRY geometry;
        EXPECT_EQ(Control(disk, IOCTL_STORAGE_GET_MEDIA_TYPES, NULL, 0, &geometry, sizeof(geometry)).Status,
                  STATUS_INVALID_DEVICE_REQUEST)
            << "no floppy";
    });
}
