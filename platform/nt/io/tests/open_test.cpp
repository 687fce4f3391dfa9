// Opening a device by name from a program: the create its driver sees, the cleanup at the
// last handle and the close at the last reference, failed and refused opens.
#include "iotest.h"

// GENERIC_READ is mapped before the driver sees it, so both the handle and the create carry
// FILE_GENERIC_READ. The counts are checked after RunAsUser, when the handle and the extra
// reference are both gone and the one open has given one create, one cleanup and one close.
TEST_F(IoTest, AProgramOpensTheDeviceThroughItsDosName) {
    RunAsUser([] {
        HANDLE handle;
        ASSERT_EQ(IoTestOpen(u"\\??\\IoTest", GENERIC_READ | SYNCHRONIZE, FILE_SYNCHRONOUS_IO_NONALERT, &handle),
                  STATUS_SUCCESS);
        PFILE_OBJECT file;
        OBJECT_HANDLE_INFORMATION information;
        ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, IoFileObjectType, UserMode, (PVOID*)&file, &information),
                  STATUS_SUCCESS);
        EXPECT_EQ((ACCESS_MASK)(information.GrantedAccess & FILE_GENERIC_READ), (ACCESS_MASK)FILE_GENERIC_READ);
        EXPECT_EQ(file->DeviceObject, IoTestNamedDevice);
        EXPECT_TRUE(file->Flags & FO_SYNCHRONOUS_IO);
        EXPECT_EQ(IoTestState.LastCreateFileObject, file);
        EXPECT_EQ(IoTestState.LastRequestorMode, UserMode);
        EXPECT_EQ(IoTestState.LastDesiredAccess, (ACCESS_MASK)(FILE_GENERIC_READ | SYNCHRONIZE));
        EXPECT_TRUE(IoTestState.LastCreateHadSubject);
        // The driver gets disposition and options packed in one ULONG, the disposition in the top
        // byte: FILE_OPEN (1) shifted by 24 with FILE_SYNCHRONOUS_IO_NONALERT (0x20) gives
        // 0x01000020.
        EXPECT_EQ(IoTestState.LastCreateOptions, (ULONG)(FILE_OPEN << 24 | FILE_SYNCHRONOUS_IO_NONALERT));
        EXPECT_EQ(IoTestState.LastShareAccess, FILE_SHARE_READ | FILE_SHARE_WRITE);
        // The pointer reference has to go as well as the handle: with it still held, NtClose would
        // bring the cleanup but no close, and Closes would stay 0.
        ObDereferenceObject(file);
        EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    });
    EXPECT_EQ(IoTestState.Creates, 1);
    EXPECT_EQ(IoTestState.Cleanups, 1);
    EXPECT_EQ(IoTestState.Closes, 1);
}

// The lookup ends at the device the DOS name leads to. What is left of the name, with its leading
// backslash, goes to the driver as the file name.
TEST_F(IoTest, TheRestOfTheNameBecomesTheFileName) {
    RunAsUser([] {
        HANDLE handle;
        ASSERT_EQ(IoTestOpen(u"\\??\\IoTest\\sub\\name.txt", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
        NtClose(handle);
    });
    EXPECT_EQ(IoTestState.LastFileName, u"\\sub\\name.txt");
}

namespace {

// What ObQueryNameString names the file of a handle.
std::u16string FileObjectName(HANDLE Handle) {
    // The KernelMode reference skips the access check, so the helper works for a handle with any
    // granted access.
    PFILE_OBJECT file;
    EXPECT_EQ(ObReferenceObjectByHandle(Handle, 0, IoFileObjectType, KernelMode, (PVOID*)&file, NULL), STATUS_SUCCESS);
    ULONG length = 0;
    // The first query has no buffer and is expected to fail, reporting the bytes needed for
    // structure and string together. The second fills a buffer of that size.
    EXPECT_EQ(ObQueryNameString(file, NULL, 0, &length), STATUS_INFO_LENGTH_MISMATCH);
    std::vector<UCHAR> buffer(length);
    EXPECT_EQ(ObQueryNameString(file, buffer.data(), length, &length), STATUS_SUCCESS);
    ObDereferenceObject(file);
    auto info = (POBJECT_NAME_INFORMATION)buffer.data();
    // Length counts bytes, so it is halved to get characters. The text is copied out here because
    // Name.Buffer points into the local vector.
    return std::u16string(info->Name.Buffer, info->Name.Length / sizeof(WCHAR));
}

}  // namespace

// A file is named by its device's name and the name it was opened by, a relative open's
// behind its related file's.
TEST_F(IoTest, AnOpenRelativeToAFileGoesToItsDeviceWithTheRelativeName) {
    RunAsUser([] {
        HANDLE directory, child;
        ASSERT_EQ(IoTestOpen(u"\\??\\IoTest\\dir", FILE_READ_DATA, 0, &directory), STATUS_SUCCESS);
        // This pointer carries no reference of its own. It stays valid for the comparison below
        // because the directory handle is closed last.
        PFILE_OBJECT parent = IoTestState.LastCreateFileObject;
        UNICODE_STRING name = IoTestString(u"child");
        OBJECT_ATTRIBUTES attributes;
        // Passing the directory handle as the root makes the name relative, which is why "child"
        // has no leading backslash. The driver gets it as it stands, with the parent in the
        // related file object; the names are joined when the object is queried.
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, directory, NULL);
        IO_STATUS_BLOCK ioStatus;
        ASSERT_EQ(NtCreateFile(&child, FILE_READ_DATA, &attributes, &ioStatus, NULL, 0, 0, FILE_OPEN, 0, NULL, 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(ioStatus.Information, (ULONG_PTR)FILE_OPENED);
        EXPECT_EQ(IoTestState.LastFileName, u"child");
        EXPECT_EQ(IoTestState.LastRelatedFileObject, parent);
        EXPECT_EQ(FileObjectName(directory), u"\\Device\\IoTest\\dir");
        EXPECT_EQ(FileObjectName(child), u"\\Device\\IoTest\\dir\\child");
        NtClose(child);
        NtClose(directory);
    });
    EXPECT_EQ(IoTestState.Closes, 2);
}

TEST_F(IoTest, CleanupComesWithTheLastHandleAndCloseWithTheLastReference) {
    PFILE_OBJECT file = NULL;
    RunAsUser([&] {
        HANDLE first, second;
        ASSERT_EQ(IoTestOpen(u"\\??\\IoTest", FILE_READ_DATA, 0, &first), STATUS_SUCCESS);
        ASSERT_EQ(
            NtDuplicateObject(NtCurrentProcess(), first, NtCurrentProcess(), &second, 0, 0, DUPLICATE_SAME_ACCESS),
            STATUS_SUCCESS);
        // A third holder besides the two handles. It is a pointer reference, so it delays the
        // close but not the cleanup.
        ASSERT_EQ(ObReferenceObjectByHandle(first, 0, IoFileObjectType, KernelMode, (PVOID*)&file, NULL),
                  STATUS_SUCCESS);
        NtClose(first);
        EXPECT_EQ(IoTestState.Cleanups, 0);  // a handle is still open
        NtClose(second);
        EXPECT_EQ(IoTestState.Cleanups, 1);
        EXPECT_EQ(IoTestState.Closes, 0);  // the kernel still holds the file
    });
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(IoTestState.Closes, 0);
    // This drops the last reference, outside the program that opened the file. The close is sent
    // at this point, and the cleanup count must stay at 1.
    ObDereferenceObject(file);
    EXPECT_EQ(IoTestState.Closes, 1);
    EXPECT_EQ(IoTestState.Cleanups, 1);
}

TEST_F(IoTest, AFailedCreateLeavesNoFileAndSendsNoCleanupOrClose) {
    // Makes the driver itself fail the create, so the request does reach it and Creates still
    // counts 1.
    IoTestState.CreateStatus = STATUS_OBJECT_NAME_NOT_FOUND;
    RunAsUser([] {
        // Starts as NULL so the check after the failed create can tell that no handle value was
        // handed out.
        HANDLE handle = NULL;
        UNICODE_STRING name = IoTestString(u"\\??\\IoTest\\missing");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
        IO_STATUS_BLOCK ioStatus = {};
        EXPECT_EQ(NtCreateFile(&handle, FILE_READ_DATA, &attributes, &ioStatus, NULL, 0, 0, FILE_OPEN, 0, NULL, 0),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(ioStatus.Status, STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(handle, nullptr);
    });
    EXPECT_EQ(IoTestState.Creates, 1);
    EXPECT_EQ(IoTestState.Cleanups, 0);
    EXPECT_EQ(IoTestState.Closes, 0);
    // A failed open must give back its count on the device as well as its file object, or the
    // device would still look open.
    EXPECT_EQ(IoTestNamedDevice->ReferenceCount, 0);
}

TEST_F(IoTest, AnExclusiveDeviceTakesOneOpenAtATime) {
    UNICODE_STRING name = IoTestString(u"\\Device\\IoTestExclusive");
    PDEVICE_OBJECT device;
    // The TRUE argument makes the device exclusive. While one handle is open a second open is
    // refused before the driver is called, so three attempts leave Creates at 2.
    ASSERT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, TRUE, &device), STATUS_SUCCESS);
    RunAsUser([] {
        HANDLE first, second;
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTestExclusive", FILE_READ_DATA, 0, &first), STATUS_SUCCESS);
        EXPECT_EQ(IoTestOpen(u"\\Device\\IoTestExclusive", FILE_READ_DATA, 0, &second), STATUS_ACCESS_DENIED);
        NtClose(first);
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTestExclusive", FILE_READ_DATA, 0, &second), STATUS_SUCCESS);
        NtClose(second);
    });
    EXPECT_EQ(IoTestState.Creates, 2);
    IoDeleteDevice(device);
}

TEST_F(IoTest, ADeletedDeviceCannotBeOpenedButOutlivesItsOpenFiles) {
    UNICODE_STRING name = IoTestString(u"\\Device\\IoTestGone");
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(driver_, 16, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    PFILE_OBJECT file;
    PDEVICE_OBJECT related;
    // The call opens the device, keeps a reference to the file object and closes its handle. The
    // caller owns the file reference, while the returned device pointer has none of its own and
    // lives through the file.
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &related), STATUS_SUCCESS);
    EXPECT_EQ(IoTestState.Cleanups, 1);  // the handle it used is closed already
    // Deletion takes the name away, so the next open finds nothing, but the object's memory stays
    // for as long as the file refers to it.
    IoDeleteDevice(device);
    RunAsUser([] {
        HANDLE handle;
        EXPECT_EQ(IoTestOpen(u"\\Device\\IoTestGone", FILE_READ_DATA, 0, &handle), STATUS_OBJECT_NAME_NOT_FOUND);
    });
    EXPECT_EQ(ObGetObjectPointerCount(device), 1);  // the file's reference
    // Releases the file and with it the last reference to the device. The device pointer must not
    // be used from here on.
    ObDereferenceObject(file);
    EXPECT_EQ(IoTestState.Closes, 1);
}

TEST_F(IoTest, CreateParametersAreCheckedBeforeTheNameIsLookedUp) {
    struct CASE {
        ACCESS_MASK Access;
        ULONG Disposition;
        ULONG Options;
    };
    // One broken rule per row. FILE_OVERWRITE_IF is 5, the highest disposition, so the first row
    // asks for 6. The third asks for both synchronous modes at once, and the last sets an option
    // bit above the low 24 bits, where the packed form keeps the disposition.
    const CASE cases[] = {
        {FILE_READ_DATA, FILE_OVERWRITE_IF + 1, 0},
        {FILE_READ_DATA, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT},  // synchronous without SYNCHRONIZE
        {FILE_READ_DATA | SYNCHRONIZE, FILE_OPEN, FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT},
        {FILE_READ_DATA, FILE_OPEN, 0x01000000},
    };
    RunAsUser([&] {
        for (const CASE& c : cases) {
            // The name is one that opens in other tests, so a refusal here comes from the
            // parameters and not from the lookup.
            UNICODE_STRING name = IoTestString(u"\\??\\IoTest");
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
            IO_STATUS_BLOCK ioStatus;
            HANDLE handle;
            EXPECT_EQ(
                NtCreateFile(&handle, c.Access, &attributes, &ioStatus, NULL, 0, 0, c.Disposition, c.Options, NULL, 0),
                STATUS_INVALID_PARAMETER);
        }
    });
    EXPECT_EQ(IoTestState.Creates, 0);
}

TEST_F(IoTest, ANameThatIsNoDeviceIsNoFile) {
    RunAsUser([] {
        HANDLE handle;
        // The directory of devices exists but is not a device, so the error is about its type. A
        // missing name inside it gives the not-found error instead.
        EXPECT_EQ(IoTestOpen(u"\\Device", FILE_READ_DATA, 0, &handle), STATUS_OBJECT_TYPE_MISMATCH);
        EXPECT_EQ(IoTestOpen(u"\\Device\\NoSuchDevice", FILE_READ_DATA, 0, &handle), STATUS_OBJECT_NAME_NOT_FOUND);
    });
}

TEST_F(IoTest, AProgramThatEndsWithOpenHandlesHasItsFilesCleanedUpAndClosed) {
    // The handles are left open on purpose: closing them is left to the end of the process, which
    // must be finished when RunAsUser returns.
    RunAsUser([] {
        HANDLE first, second;
        ASSERT_EQ(IoTestOpen(u"\\??\\IoTest", FILE_READ_DATA, 0, &first), STATUS_SUCCESS);
        ASSERT_EQ(IoTestOpen(u"\\??\\IoTest\\other", FILE_READ_DATA, 0, &second), STATUS_SUCCESS);
    });
    EXPECT_EQ(IoTestState.Cleanups, 2);
    EXPECT_EQ(IoTestState.Closes, 2);
}

TEST_F(IoTest, ClosingASynchronousFileWaitsForItsRequestInProgress) {
    KEVENT arrived;
    KeInitializeEvent(&arrived, NotificationEvent, FALSE);
    std::atomic<PIRP> held{NULL};
    IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
        IoMarkIrpPending(Irp);
        // Stored before the event is set, so the test thread finds the request in held once its
        // wait ends.
        held = Irp;
        KeSetEvent(&arrived, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    };
    // An explicit process is used because the handle must outlast the call that opens it and be
    // shared by two threads, one blocked in a request and one closing.
    PEPROCESS process = CreateProcess();
    HANDLE handle;
    PlatRunInProcess(process, [&] {
        ASSERT_EQ(IoTestOpen(u"\\??\\IoTest", FILE_READ_DATA | SYNCHRONIZE, FILE_SYNCHRONOUS_IO_NONALERT, &handle),
                  STATUS_SUCCESS);
    });
    PETHREAD requester, closer;
    ASSERT_EQ(PlatStartThreadInProcess(
                  process,
                  [&] {
                      IO_STATUS_BLOCK ioStatus;
                      EXPECT_EQ(NtDeviceIoControlFile(handle, NULL, NULL, NULL, &ioStatus, IOCTL_IOTEST_ECHO, NULL, 0,
                                                      NULL, 0),
                                STATUS_SUCCESS);
                  },
                  &requester),
              STATUS_SUCCESS);
    // The closer may start only when the request is inside the driver. Started earlier, it could
    // close the handle before the request used it.
    KeWaitForSingleObject(&arrived, Executive, KernelMode, FALSE, NULL);
    ASSERT_EQ(PlatStartThreadInProcess(
                  process, [&] { EXPECT_EQ(NtClose(handle), STATUS_SUCCESS); }, &closer),
              STATUS_SUCCESS);
    LARGE_INTEGER shortWait;
    // Negative means relative, in units of 100 ns: 100 * 10000 is 1,000,000 units, or 100 ms. The
    // timeout below shows that the closer is still blocked.
    shortWait.QuadPart = -100 * 10000LL;
    EXPECT_EQ(KeWaitForSingleObject(closer, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT);
    EXPECT_EQ(IoTestState.Cleanups, 0);
    RunAsSystemThread([&] {
        PIRP irp = held;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    });
    // Both threads use locals of this test by reference, so they must end before it returns. The
    // wait also ensures that the close has finished before the counts are read.
    for (PETHREAD thread : {requester, closer}) {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(thread);
    }
    EXPECT_EQ(IoTestState.Cleanups, 1);
    EXPECT_EQ(IoTestState.Closes, 1);
}
