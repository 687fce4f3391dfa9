// NtQueryVolumeInformationFile and NtSetVolumeInformationFile as programs call them: the
// I/O manager's class, length and access checks before the file system sees a request, the
// device class it answers itself, and the records of C: through a file of the volume.
#include "iotest.h"

#include <user_buffer.h>

#include <string.h>

#include <string>

namespace {

// Sends volume queries and sets through handles opened as a program would, first to a test device
// and then to C:. For the device, a table pairs each call with its status and the number of
// requests that should reach the handler, which shows whether a refusal came before the driver.
// The handler and the tests share requests_ and setRecord_, which persist across rows. Handles are
// synchronous, which requires SYNCHRONIZE, so status block and buffer can be read as soon as a
// call returns.
NTSTATUS UserOpen(const std::u16string& Path, ACCESS_MASK Access, ULONG Options, PHANDLE Handle) {
    return IoTestUserCreate(Path, Access | SYNCHRONIZE, Options | FILE_SYNCHRONOUS_IO_NONALERT, FILE_OPEN, Handle);
}

class VolumeInfoTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // tested before the handler is installed.
        if (HasFatalFailure()) return;
        IoTestState.Handler = [this](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
            if (stack->MajorFunction != IRP_MJ_QUERY_VOLUME_INFORMATION &&
                stack->MajorFunction != IRP_MJ_SET_VOLUME_INFORMATION)
                return IoTestFinish(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
            // Counted only after the filter, so other requests that reach the handler do not
            // disturb the figures.
            requests_++;
            // Serves sets as well, because the set parameters also begin with Length.
            ULONG length = stack->Parameters.QueryVolume.Length;
            if (stack->MajorFunction == IRP_MJ_SET_VOLUME_INFORMATION) {
                // Copies the bytes, since the system buffer belongs to the request and does not
                // outlast it.
                setRecord_.assign((char*)Irp->AssociatedIrp.SystemBuffer, length);
                return IoTestFinish(Irp, STATUS_SUCCESS, 0);
            }
            // Fills the whole length and reports it as Information, so a test can tell from the
            // last byte that everything was copied back.
            memset(Irp->AssociatedIrp.SystemBuffer, 'V', length);
            return IoTestFinish(Irp, STATUS_SUCCESS, length);
        };
    }

    // Incremented in the handler and read by the test body outside RunAsUser, hence atomic.
    std::atomic<int> requests_{0};
    std::string setRecord_;
};

}  // namespace

TEST_F(VolumeInfoTest, ClassLengthAndAccessAreCheckedBeforeTheFileSystemSeesARequest) {
    // Lengths of sizeof minus one probe the exact lower bound. Rows with an invalid class pass 64
    // bytes, so that length is not what fails them. The label set is refused with FILE_READ_DATA
    // and accepted with FILE_WRITE_DATA, while queries need no data access.
    struct CASE {
        BOOLEAN Query;
        FS_INFORMATION_CLASS Class;
        ULONG Length;
        ACCESS_MASK Access;
        NTSTATUS Expected;
        int Requests;  // that reach the driver
    } cases[] = {
        {TRUE, FileFsVolumeInformation, sizeof(FILE_FS_VOLUME_INFORMATION) - 1, 0, STATUS_INFO_LENGTH_MISMATCH, 0},
        {TRUE, FileFsSizeInformation, sizeof(FILE_FS_SIZE_INFORMATION) - 1, 0, STATUS_INFO_LENGTH_MISMATCH, 0},
        {TRUE, FileFsFullSizeInformation, sizeof(FILE_FS_FULL_SIZE_INFORMATION) - 1, 0, STATUS_INFO_LENGTH_MISMATCH,
         0},
        {TRUE, FileFsAttributeInformation, sizeof(FILE_FS_ATTRIBUTE_INFORMATION) - 1, 0, STATUS_INFO_LENGTH_MISMATCH,
         0},
        {TRUE, FileFsDeviceInformation, sizeof(FILE_FS_DEVICE_INFORMATION) - 1, 0, STATUS_INFO_LENGTH_MISMATCH, 0},
        {TRUE, FileFsLabelInformation, 64, 0, STATUS_INVALID_INFO_CLASS, 0},
        {TRUE, (FS_INFORMATION_CLASS)0, 64, 0, STATUS_INVALID_INFO_CLASS, 0},
        {TRUE, FileFsMaximumInformation, 64, 0, STATUS_INVALID_INFO_CLASS, 0},
        {FALSE, FileFsVolumeInformation, 64, FILE_WRITE_DATA, STATUS_INVALID_INFO_CLASS, 0},
        {FALSE, FileFsLabelInformation, sizeof(FILE_FS_LABEL_INFORMATION) - 1, FILE_WRITE_DATA,
         STATUS_INFO_LENGTH_MISMATCH, 0},
        {FALSE, FileFsLabelInformation, sizeof(FILE_FS_LABEL_INFORMATION), FILE_READ_DATA, STATUS_ACCESS_DENIED, 0},
        {TRUE, FileFsControlInformation, sizeof(FILE_FS_CONTROL_INFORMATION) - 1, 0, STATUS_INFO_LENGTH_MISMATCH, 0},
        {TRUE, FileFsSectorSizeInformation, sizeof(FILE_FS_SECTOR_SIZE_INFORMATION) - 1, 0,
         STATUS_INFO_LENGTH_MISMATCH, 0},
        {TRUE, FileFsObjectIdInformation, 64, 0, STATUS_INVALID_INFO_CLASS, 0},
        {FALSE, FileFsControlInformation, sizeof(FILE_FS_CONTROL_INFORMATION) - 1, FILE_WRITE_DATA,
         STATUS_INFO_LENGTH_MISMATCH, 0},
        {FALSE, FileFsControlInformation, sizeof(FILE_FS_CONTROL_INFORMATION), FILE_READ_DATA, STATUS_ACCESS_DENIED,
         0},
        {FALSE, FileFsSectorSizeInformation, 64, FILE_WRITE_DATA, STATUS_INVALID_INFO_CLASS, 0},
        {TRUE, FileFsControlInformation, sizeof(FILE_FS_CONTROL_INFORMATION), 0, STATUS_SUCCESS, 1},
        {TRUE, FileFsSectorSizeInformation, sizeof(FILE_FS_SECTOR_SIZE_INFORMATION), 0, STATUS_SUCCESS, 1},
        {FALSE, FileFsControlInformation, sizeof(FILE_FS_CONTROL_INFORMATION), FILE_WRITE_DATA, STATUS_SUCCESS, 1},
        {TRUE, FileFsVolumeInformation, 64, 0, STATUS_SUCCESS, 1},
        {TRUE, FileFsDeviceInformation, 64, 0, STATUS_SUCCESS, 0},  // the I/O manager's own
        {FALSE, FileFsLabelInformation, 32, FILE_WRITE_DATA, STATUS_SUCCESS, 1},
    };
    for (const CASE& c : cases) {
        // The counter runs on across rows, so each row compares the difference.
        int before = requests_;
        RunAsUser([&] {
            HANDLE handle;
            // Rows with an Access of 0 still open with FILE_READ_ATTRIBUTES, which shows how
            // little a query needs.
            ASSERT_EQ(UserOpen(u"\\Device\\IoTest", c.Access | FILE_READ_ATTRIBUTES, 0, &handle), STATUS_SUCCESS);
            UserBuffer<UCHAR> buffer(64);
            // A known fill, so that the bytes a set delivers to the handler can be recognised
            // afterwards.
            memset(buffer, 'c', 64);
            UserBuffer<IO_STATUS_BLOCK> ioStatus;
            NTSTATUS status = c.Query ? NtQueryVolumeInformationFile(handle, ioStatus, buffer, c.Length, c.Class)
                                      : NtSetVolumeInformationFile(handle, ioStatus, buffer, c.Length, c.Class);
            EXPECT_EQ(status, c.Expected) << (int)c.Query << " " << c.Class << " " << c.Length;
            if (status == STATUS_SUCCESS && c.Query && c.Class == FileFsVolumeInformation) {
                // The handler reported 64 bytes, and the last of them must have reached the
                // program's buffer.
                EXPECT_EQ(ioStatus->Information, 64u);
                EXPECT_EQ(buffer[63], 'V');
            }
            if (status == STATUS_SUCCESS && c.Query && c.Class == FileFsDeviceInformation) {
                auto record = (PFILE_FS_DEVICE_INFORMATION)buffer.get();
                // Only the record's own 8 bytes are reported although 64 were offered. Had the
                // handler answered, Information would be 64 and the fields would be filled with
                // 'V'.
                EXPECT_EQ(ioStatus->Information, sizeof(FILE_FS_DEVICE_INFORMATION));
                EXPECT_EQ(record->DeviceType, (ULONG)FILE_DEVICE_UNKNOWN);
                EXPECT_EQ(record->Characteristics, IoTestNamedDevice->Characteristics);
            }
            NtClose(handle);
        });
        EXPECT_EQ(requests_ - before, c.Requests) << (int)c.Query << " " << c.Class;
    }
    // Each set replaces the stored record, so this sees the last successful one: the label row
    // with its 32 bytes. A set row added after it would change the expected value.
    EXPECT_EQ(setRecord_, std::string(32, 'c'));
}

TEST_F(VolumeInfoTest, AFileOfCAnswersItsVolumesRecordsAndAWriterRenamesTheVolume) {
    RunAsUser([&] {
        HANDLE root;
        // FILE_ADD_FILE on a directory is the same bit as FILE_WRITE_DATA on a file, and that is
        // what later lets this handle set the label.
        ASSERT_EQ(UserOpen(u"\\??\\C:\\", FILE_LIST_DIRECTORY | FILE_ADD_FILE, FILE_DIRECTORY_FILE, &root),
                  STATUS_SUCCESS);
        // All the records below are views of this one buffer, so each must be checked before the
        // next call overwrites it.
        UserBuffer<UCHAR> buffer(512);
        UserBuffer<IO_STATUS_BLOCK> ioStatus;
        ASSERT_EQ(NtQueryVolumeInformationFile(root, ioStatus, buffer, 512, FileFsDeviceInformation), STATUS_SUCCESS);
        auto device = (PFILE_FS_DEVICE_INFORMATION)buffer.get();
        EXPECT_EQ(device->DeviceType, (ULONG)FILE_DEVICE_DISK);
        EXPECT_TRUE(device->Characteristics & FILE_DEVICE_IS_MOUNTED);

        ASSERT_EQ(NtQueryVolumeInformationFile(root, ioStatus, buffer, 512, FileFsAttributeInformation),
                  STATUS_SUCCESS);
        auto attributes = (PFILE_FS_ATTRIBUTE_INFORMATION)buffer.get();
        // The name's length is in bytes and no terminator is promised: 8 bytes make the 4
        // characters of NTFS.
        EXPECT_EQ(std::u16string(attributes->FileSystemName, attributes->FileSystemNameLength / sizeof(WCHAR)),
                  u"NTFS");
        EXPECT_TRUE(attributes->FileSystemAttributes & FILE_CASE_PRESERVED_NAMES);

        ASSERT_EQ(NtQueryVolumeInformationFile(root, ioStatus, buffer, 512, FileFsFullSizeInformation),
                  STATUS_SUCCESS);
        auto sizes = (PFILE_FS_FULL_SIZE_INFORMATION)buffer.get();
        EXPECT_GT(sizes->TotalAllocationUnits.QuadPart, 0);
        // A caller's share may be smaller than the volume, for example under a quota, but never
        // larger.
        EXPECT_LE(sizes->CallerAvailableAllocationUnits.QuadPart, sizes->TotalAllocationUnits.QuadPart);

        const std::u16string label = u"SYSTEM";
        auto record = (PFILE_FS_LABEL_INFORMATION)buffer.get();
        // Six characters give 12 bytes, again without a terminator.
        record->VolumeLabelLength = (ULONG)(label.size() * sizeof(WCHAR));
        memcpy(record->VolumeLabel, label.data(), record->VolumeLabelLength);
        // The length of 64 exceeds the 16 bytes in use. VolumeLabelLength marks where the label
        // ends, so leftovers of the previous query behind it do not matter.
        ASSERT_EQ(NtSetVolumeInformationFile(root, ioStatus, buffer, 64, FileFsLabelInformation), STATUS_SUCCESS);
        NtClose(root);

        // Any file of the volume answers, and a handle that cannot write may not rename it.
        HANDLE reader;
        ASSERT_EQ(UserOpen(u"\\??\\C:\\Windows", FILE_LIST_DIRECTORY, FILE_DIRECTORY_FILE, &reader), STATUS_SUCCESS);
        // Clears the label record and older results, so that what is read next must come from this
        // query.
        memset(buffer, 0, 512);
        ASSERT_EQ(NtQueryVolumeInformationFile(reader, ioStatus, buffer, 512, FileFsVolumeInformation),
                  STATUS_SUCCESS);
        auto volume = (PFILE_FS_VOLUME_INFORMATION)buffer.get();
        EXPECT_EQ(std::u16string(volume->VolumeLabel, volume->VolumeLabelLength / sizeof(WCHAR)), label);
        // Counts only up to the end of the label: offset 18 plus 12 bytes is 30, not the 512
        // offered.
        EXPECT_EQ(ioStatus->Information, FIELD_OFFSET(FILE_FS_VOLUME_INFORMATION, VolumeLabel) + label.size() * 2);
        // This handle holds only FILE_LIST_DIRECTORY, the same bit as FILE_READ_DATA, so it is
        // refused as in the table's read-only label row. The buffer's contents play no part.
        EXPECT_EQ(NtSetVolumeInformationFile(reader, ioStatus, buffer, 64, FileFsLabelInformation),
                  STATUS_ACCESS_DENIED);
        NtClose(reader);
    });
}
