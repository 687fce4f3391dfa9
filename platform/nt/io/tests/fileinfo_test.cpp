// NtQueryInformationFile and NtSetInformationFile as a program calls them: the I/O manager's
// class, length and access checks before any driver sees a request, the classes it answers
// itself from the file object, and the rest carried to the driver and back.
#include "iotest.h"

#include <user_buffer.h>

#include <string.h>

namespace {

// Plays the driver behind the test device. A query is answered with 'Q' (0x51) in each byte, so
// any other value in the caller's buffer was put there by someone else. The count of requests
// tells whether a call got as far as the driver at all.
class FileInfoTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be asked
        // about here before the handler is installed.
        if (HasFatalFailure()) return;
        // The handler holds the fixture's this pointer and writes its fields, so it may run only
        // while the fixture exists.
        IoTestState.Handler = [this](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
            // Counted before the major function is looked at, so a request of an unexpected kind
            // shows up too. The tests open and close handles and still expect exact counts: opens
            // and closes must not come through here.
            requests_++;
            // QueryFile is read for sets as well: both parameter layouts begin with the length and
            // the class.
            lastClass_ = stack->Parameters.QueryFile.FileInformationClass;
            PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
            ULONG length = stack->Parameters.QueryFile.Length;
            if (stack->MajorFunction == IRP_MJ_QUERY_INFORMATION) {
                // Four of these bytes read as a ULONG give 0x51515151, and eight as a LONGLONG
                // give 0x5151515151515151, the values the tests look for.
                memset(buffer, 'Q', length);
                return IoTestFinish(Irp, STATUS_SUCCESS, length);
            }
            if (stack->MajorFunction == IRP_MJ_SET_INFORMATION) {
                // Copied, because the system buffer goes away with the request. The explicit
                // length keeps zero bytes, which a plain C string would stop at.
                setRecord_.assign((char*)buffer, length);
                return IoTestFinish(Irp, STATUS_SUCCESS, 0);
            }
            return IoTestFinish(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        };
    }

    // The count adds up over a whole test, while lastClass_ and setRecord_ hold only what the
    // latest request left.
    std::atomic<int> requests_{0};
    FILE_INFORMATION_CLASS lastClass_ = (FILE_INFORMATION_CLASS)0;
    std::string setRecord_;
};

}  // namespace

TEST_F(FileInfoTest, ClassLengthAndAccessAreCheckedBeforeTheDriverSeesARequest) {
    // Rows are refused for one of three reasons: a length below the class's fixed record, a class
    // that cannot be used in that direction, or a handle without the right the class needs. A row
    // for one reason avoids the other two, so the status tells which check spoke.
    struct CASE {
        BOOLEAN Query;
        FILE_INFORMATION_CLASS Class;
        // Rows about the class pass 200, so that shortness is not what refuses them. Rows about
        // the length pass one byte less than the record, such as 7 for the 8 bytes of an end of
        // file, or nothing at all.
        ULONG Length;
        ACCESS_MASK Access;  // of the handle
        NTSTATUS Expected;
    } cases[] = {
        {TRUE, FileBasicInformation, sizeof(FILE_BASIC_INFORMATION) - 1, FILE_READ_ATTRIBUTES,
         STATUS_INFO_LENGTH_MISMATCH},
        {TRUE, FileAllInformation, sizeof(FILE_ALL_INFORMATION) - 1, FILE_READ_ATTRIBUTES, STATUS_INFO_LENGTH_MISMATCH},
        {TRUE, FileRenameInformation, 200, FILE_READ_ATTRIBUTES, STATUS_INVALID_INFO_CLASS},
        {TRUE, FileDirectoryInformation, 200, FILE_READ_ATTRIBUTES, STATUS_INVALID_INFO_CLASS},
        {TRUE, (FILE_INFORMATION_CLASS)0, 200, FILE_READ_ATTRIBUTES, STATUS_INVALID_INFO_CLASS},
        {TRUE, FileMaximumInformation, 200, FILE_READ_ATTRIBUTES, STATUS_INVALID_INFO_CLASS},
        {FALSE, FileStandardInformation, 200, FILE_WRITE_DATA, STATUS_INVALID_INFO_CLASS},
        {FALSE, FileEndOfFileInformation, 7, FILE_WRITE_DATA, STATUS_INFO_LENGTH_MISMATCH},
        {FALSE, FileDispositionInformation, 0, DELETE, STATUS_INFO_LENGTH_MISMATCH},
        {TRUE, FileBasicInformation, sizeof(FILE_BASIC_INFORMATION), FILE_READ_DATA, STATUS_ACCESS_DENIED},
        {FALSE, FileEndOfFileInformation, 8, FILE_READ_DATA, STATUS_ACCESS_DENIED},
        {FALSE, FileDispositionInformation, 1, FILE_READ_DATA, STATUS_ACCESS_DENIED},
        {FALSE, FileBasicInformation, sizeof(FILE_BASIC_INFORMATION), FILE_READ_ATTRIBUTES, STATUS_ACCESS_DENIED},
        {TRUE, FileStandardInformation, sizeof(FILE_STANDARD_INFORMATION) - 1, 0, STATUS_INFO_LENGTH_MISMATCH},
        {TRUE, FileInternalInformation, sizeof(FILE_INTERNAL_INFORMATION) - 1, 0, STATUS_INFO_LENGTH_MISMATCH},
        {TRUE, FileEaInformation, sizeof(FILE_EA_INFORMATION) - 1, 0, STATUS_INFO_LENGTH_MISMATCH},
        {TRUE, FileNameInformation, sizeof(FILE_NAME_INFORMATION) - 1, 0, STATUS_INFO_LENGTH_MISMATCH},
        {TRUE, FileAlternateNameInformation, sizeof(FILE_NAME_INFORMATION) - 1, 0, STATUS_INFO_LENGTH_MISMATCH},
        {TRUE, FileStreamInformation, sizeof(FILE_STREAM_INFORMATION) - 1, 0, STATUS_INFO_LENGTH_MISMATCH},
        {TRUE, FileHardLinkInformation, sizeof(FILE_LINKS_INFORMATION) - 1, 0, STATUS_INFO_LENGTH_MISMATCH},
        {TRUE, FileNetworkPhysicalNameInformation, sizeof(FILE_NETWORK_PHYSICAL_NAME_INFORMATION) - 1, 0,
         STATUS_INFO_LENGTH_MISMATCH},
        {TRUE, FileNetworkOpenInformation, sizeof(FILE_NETWORK_OPEN_INFORMATION), FILE_READ_DATA,
         STATUS_ACCESS_DENIED},
        {TRUE, FileAttributeTagInformation, sizeof(FILE_ATTRIBUTE_TAG_INFORMATION), FILE_READ_DATA,
         STATUS_ACCESS_DENIED},
        {TRUE, FileAllInformation, sizeof(FILE_ALL_INFORMATION), FILE_READ_DATA, STATUS_ACCESS_DENIED},
        {TRUE, FileCompressionInformation, 200, FILE_READ_ATTRIBUTES, STATUS_INVALID_INFO_CLASS},
    };
    RunAsUser([&] {
        for (const CASE& c : cases) {
            HANDLE handle;
            // The granted access is fixed when the handle is opened, so each row needs a handle of
            // its own. A failed ASSERT leaves only the lambda; the count after it is still
            // checked.
            ASSERT_EQ(IoTestOpen(u"\\Device\\IoTest", c.Access, 0, &handle), STATUS_SUCCESS);
            // Must stay at least as long as the largest Length in the table, 200.
            char buffer[256] = {};
            IO_STATUS_BLOCK ioStatus;
            NTSTATUS status = c.Query ? NtQueryInformationFile(handle, &ioStatus, buffer, c.Length, c.Class)
                                      : NtSetInformationFile(handle, &ioStatus, buffer, c.Length, c.Class);
            EXPECT_EQ(status, c.Expected) << "class " << c.Class << (c.Query ? " query" : " set");
            NtClose(handle);
        }
    });
    // The statuses alone could have come from the driver; a count of zero proves the refusals came
    // before it.
    EXPECT_EQ(requests_, 0);
}

TEST_F(FileInfoTest, PositionModeAlignmentAndAccessAreTheIoManagersOwn) {
    // Any value but 0 will do: the record read back below starts zeroed, so a 0 would match even
    // if nothing had been written.
    IoTestNamedDevice->AlignmentRequirement = 3;
    RunAsUser([&] {
        HANDLE handle;
        // Opening with a synchronous option requires SYNCHRONIZE. The same mask is compared with
        // FileAccessInformation below, so the open has to grant exactly this.
        ACCESS_MASK access = FILE_READ_DATA | SYNCHRONIZE;
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTest", access, FILE_SYNCHRONOUS_IO_NONALERT, &handle), STATUS_SUCCESS);
        IO_STATUS_BLOCK ioStatus;
        FILE_POSITION_INFORMATION position = {};
        // An odd offset is fine here: the handle was opened without
        // FILE_NO_INTERMEDIATE_BUFFERING, so the position need not be aligned.
        position.CurrentByteOffset.QuadPart = 77;
        ASSERT_EQ(NtSetInformationFile(handle, &ioStatus, &position, sizeof(position), FilePositionInformation),
                  STATUS_SUCCESS);
        // Cleared, so that the 77 read back can only have come from the file object.
        position = {};
        ASSERT_EQ(NtQueryInformationFile(handle, &ioStatus, &position, sizeof(position), FilePositionInformation),
                  STATUS_SUCCESS);
        EXPECT_EQ(position.CurrentByteOffset.QuadPart, 77);
        EXPECT_EQ(ioStatus.Information, sizeof(position));
        // A file position cannot be negative, and the set is refused although length and access
        // are right.
        position.CurrentByteOffset.QuadPart = -1;
        EXPECT_EQ(NtSetInformationFile(handle, &ioStatus, &position, sizeof(position), FilePositionInformation),
                  STATUS_INVALID_PARAMETER);

        FILE_MODE_INFORMATION mode = {};
        ASSERT_EQ(NtQueryInformationFile(handle, &ioStatus, &mode, sizeof(mode), FileModeInformation), STATUS_SUCCESS);
        EXPECT_EQ(mode.Mode, (ULONG)FILE_SYNCHRONOUS_IO_NONALERT);
        // The accepted row keeps the handle's own synchronous bit and adds write-through.
        // Write-through alone would drop that bit and is refused, and delete on close cannot be
        // added through this class.
        struct {
            ULONG Mode;
            NTSTATUS Expected;
        } modes[] = {{FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH, STATUS_SUCCESS},
                     {FILE_SYNCHRONOUS_IO_ALERT, STATUS_INVALID_PARAMETER},
                     {FILE_WRITE_THROUGH, STATUS_INVALID_PARAMETER},
                     {FILE_SYNCHRONOUS_IO_NONALERT | FILE_DELETE_ON_CLOSE, STATUS_INVALID_PARAMETER}};
        // The accepted row goes first, so the query after the loop also shows that the refused
        // ones changed nothing.
        for (const auto& m : modes) {
            mode.Mode = m.Mode;
            EXPECT_EQ(NtSetInformationFile(handle, &ioStatus, &mode, sizeof(mode), FileModeInformation), m.Expected)
                << std::hex << m.Mode;
        }
        ASSERT_EQ(NtQueryInformationFile(handle, &ioStatus, &mode, sizeof(mode), FileModeInformation), STATUS_SUCCESS);
        EXPECT_EQ(mode.Mode, (ULONG)(FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH));

        FILE_ALIGNMENT_INFORMATION alignment = {};
        ASSERT_EQ(NtQueryInformationFile(handle, &ioStatus, &alignment, sizeof(alignment), FileAlignmentInformation),
                  STATUS_SUCCESS);
        EXPECT_EQ(alignment.AlignmentRequirement, 3u);
        FILE_ACCESS_INFORMATION granted = {};
        ASSERT_EQ(NtQueryInformationFile(handle, &ioStatus, &granted, sizeof(granted), FileAccessInformation),
                  STATUS_SUCCESS);
        EXPECT_EQ(granted.AccessFlags, access);
        NtClose(handle);
    });
    // Put back outside the lambda, so that it happens even when an ASSERT inside has ended the
    // lambda early.
    IoTestNamedDevice->AlignmentRequirement = 0;
    EXPECT_EQ(requests_, 0);
}

// The driver counts FileAllInformation's access, mode and alignment but leaves them to the
// I/O manager, which writes them into the answer; the classes that need no access reach the
// driver through any handle.
TEST_F(FileInfoTest, TheIoManagerFillsItsOwnFieldsOfAllInformation) {
    IoTestNamedDevice->AlignmentRequirement = 7;
    RunAsUser([&] {
        HANDLE handle;
        // FileAllInformation needs FILE_READ_ATTRIBUTES; the table in the first test shows it
        // refused to a handle with only FILE_READ_DATA.
        ACCESS_MASK access = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTest", access, FILE_SYNCHRONOUS_IO_NONALERT, &handle), STATUS_SUCCESS);
        UserBuffer<UCHAR> buffer(200);
        UserBuffer<IO_STATUS_BLOCK> ioStatus;
        ASSERT_EQ(NtQueryInformationFile(handle, ioStatus, buffer, 200, FileAllInformation), STATUS_SUCCESS);
        EXPECT_EQ(ioStatus->Information, 200u);
        auto all = (PFILE_ALL_INFORMATION)buffer.get();
        EXPECT_EQ(all->AccessInformation.AccessFlags, access);
        EXPECT_EQ(all->ModeInformation.Mode, (ULONG)FILE_SYNCHRONOUS_IO_NONALERT);
        EXPECT_EQ(all->AlignmentInformation.AlignmentRequirement, 7u);
        // Position has a class the I/O manager answers itself, but inside FileAllInformation the
        // field is left as the driver wrote it.
        EXPECT_EQ(all->PositionInformation.CurrentByteOffset.QuadPart, 0x5151515151515151LL) << "the driver's";
        // The alignment field takes bytes 92 to 95, so byte 96, where the name record begins, is
        // the first after the I/O manager's last field. It must still be the driver's.
        EXPECT_EQ(buffer[96], 'Q');
        for (FILE_INFORMATION_CLASS infoClass : {FileHardLinkInformation, FileNetworkPhysicalNameInformation,
                                                 FileStreamInformation, FileNameInformation}) {
            EXPECT_EQ(NtQueryInformationFile(handle, ioStatus, buffer, 200, infoClass), STATUS_SUCCESS) << infoClass;
            // Success alone would not show who answered; the class recorded by the handler does.
            EXPECT_EQ(lastClass_, infoClass);
        }
        NtClose(handle);
    });
    IoTestNamedDevice->AlignmentRequirement = 0;
    // One query for FileAllInformation and four from the loop.
    EXPECT_EQ(requests_, 5);
}

// A kernel caller meets the same fields: ZwQueryInformationFile reports its handle's grant,
// IoQueryFileInformation (no handle) every right; a record shorter than the whole, which only
// a kernel caller may pass, gets the fields that lie inside it and nothing past its end.
TEST_F(FileInfoTest, KernelCallersGetTheIoManagersFieldsOfAllInformation) {
    IoTestNamedDevice->AlignmentRequirement = 7;
    constexpr ACCESS_MASK Access = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    HANDLE handle;
    ASSERT_EQ(IoTestOpen(u"\\Device\\IoTest", Access, FILE_SYNCHRONOUS_IO_NONALERT, &handle), STATUS_SUCCESS);
    // Longer than the largest length asked for, 200, so that the byte just past the end can be
    // examined in each pass.
    UCHAR buffer[256];
    // Reads by offset rather than through the structure, since most of the records below are
    // shorter than it. It looks at the buffer anew at each call.
    auto field = [&](ULONG Offset) { return *(const ULONG*)(buffer + Offset); };
    const ULONG accessAt = FIELD_OFFSET(FILE_ALL_INFORMATION, AccessInformation);
    const ULONG modeAt = FIELD_OFFSET(FILE_ALL_INFORMATION, ModeInformation);
    const ULONG alignmentAt = FIELD_OFFSET(FILE_ALL_INFORMATION, AlignmentInformation);

    IO_STATUS_BLOCK ioStatus;
    ASSERT_EQ(ZwQueryInformationFile(handle, &ioStatus, buffer, 200, FileAllInformation), STATUS_SUCCESS);
    EXPECT_EQ(field(accessAt), Access);
    EXPECT_EQ(field(modeAt), (ULONG)FILE_SYNCHRONOUS_IO_NONALERT);
    EXPECT_EQ(field(alignmentAt), 7u);

    PFILE_OBJECT file;
    // This reference is separate from the handle's and is given back below, before the handle is
    // closed.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, IoFileObjectType, KernelMode, (PVOID*)&file, NULL), STATUS_SUCCESS);
    // A field inside the length is the I/O manager's; one cut by it keeps the driver's bytes.
    const ULONG lengths[] = {200, alignmentAt + 4, alignmentAt + 3, modeAt + 3, accessAt + 4, accessAt + 3};
    for (ULONG length : lengths) {
        SCOPED_TRACE(length);
        // Refilled in each pass, as a longer answer before it would leave its bytes beyond the new
        // end. 0xEE differs from the driver's 0x51.
        memset(buffer, 0xEE, sizeof(buffer));
        ULONG returned = 0;
        ASSERT_EQ(IoQueryFileInformation(file, FileAllInformation, length, buffer, &returned), STATUS_SUCCESS);
        EXPECT_EQ(returned, length);
        if (length >= accessAt + 4) {
            EXPECT_EQ(field(accessAt), (ULONG)FILE_ALL_ACCESS);
        }
        if (length >= modeAt + 4) {
            EXPECT_EQ(field(modeAt), (ULONG)FILE_SYNCHRONOUS_IO_NONALERT);
        }
        if (length >= alignmentAt + 4) {
            EXPECT_EQ(field(alignmentAt), 7u);
        }
        // The three fields start at multiples of 4, so just 95, 91 and 79 end inside one; the
        // bytes examined are 94, 90 and 78.
        if (length % 4) {
            EXPECT_EQ(buffer[length - 1], 'Q') << "a field cut by the length keeps the driver's bytes";
        }
        EXPECT_EQ(buffer[length], 0xEE) << "nothing past the caller's length";
    }
    ObDereferenceObject(file);
    ZwClose(handle);
    IoTestNamedDevice->AlignmentRequirement = 0;
}

TEST_F(FileInfoTest, TheDriversClassesTravelInASystemBufferBothWays) {
    RunAsUser([&] {
        HANDLE handle;
        // Setting the end of file needs FILE_WRITE_DATA, without which the request would be
        // refused before the driver.
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTest", FILE_READ_DATA | FILE_WRITE_DATA, 0, &handle), STATUS_SUCCESS);
        IO_STATUS_BLOCK ioStatus;
        FILE_STANDARD_INFORMATION standard = {};
        ASSERT_EQ(NtQueryInformationFile(handle, &ioStatus, &standard, sizeof(standard), FileStandardInformation),
                  STATUS_SUCCESS);
        EXPECT_EQ(lastClass_, FileStandardInformation);
        EXPECT_EQ(ioStatus.Information, sizeof(standard));
        EXPECT_EQ(standard.NumberOfLinks, 0x51515151u) << "the driver's answer copied back";
        FILE_END_OF_FILE_INFORMATION end;
        end.EndOfFile.QuadPart = 0x1234;
        ASSERT_EQ(NtSetInformationFile(handle, &ioStatus, &end, sizeof(end), FileEndOfFileInformation), STATUS_SUCCESS);
        // Compares all eight bytes, the zeros above 0x1234 included.
        EXPECT_EQ(setRecord_, std::string((char*)&end, sizeof(end)));
        // The device object's address stands in the place of a user buffer. The caller gets a
        // status back, and the device object is not written to.
        EXPECT_EQ(NtQueryInformationFile(handle, &ioStatus, IoTestNamedDevice, sizeof(standard),
                                         FileStandardInformation),
                  STATUS_ACCESS_VIOLATION)
            << "a kernel buffer";
        NtClose(handle);
    });
    // The first query and the set; the call with the kernel address was turned away before a
    // request was sent.
    EXPECT_EQ(requests_, 2);
}
