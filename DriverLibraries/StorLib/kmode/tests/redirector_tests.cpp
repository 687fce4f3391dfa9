// The network redirector as programs meet it: network mount points of a storage define
// "\\server\share", and CreateFileW on a UNC path or on the network drive letter opens the
// remaining name on the volume a small test file system mounted on the storage, with the same
// file object. Reads, name queries, listings and volume queries on such a file go to that
// volume with the names fixed up; unknown servers and shares are bad network paths; the
// control device lists servers and shares; a connection that goes leaves open files working;
// opens race with mount points coming and going; and every allocation of an open can fail.
#include <ntdddisk.h>
#include <platform/fault.h>
#include <user_buffer.h>
#include <user_open.h>
#include <windows.h>
#include <winternl.h>

#include "bus_test.h"
#include "mountpts.h"
#include "nrsup.h"

#include <atomic>
#include <mutex>

namespace {

// The test file system: it mounts on the library's storages and opens any name but
// "\missing"; a file's data is its own name, and "\readonly" refuses writers.
struct TEST_FCB {
    // The header comes first because FsContext points at it: file system code elsewhere takes
    // FsContext for this header, while TestFsDispatch casts the same pointer back to the whole
    // TEST_FCB.
    FSRTL_ADVANCED_FCB_HEADER Header;
    // The header keeps a pointer to this mutex, so it lives in the same allocation and goes only
    // when the header goes.
    FAST_MUTEX Mutex;
    std::u16string Name;
};

// State shared between the dispatch routines and the test bodies. Lock guards the two vectors,
// which opener threads fill at the same time; OpenFiles is atomic and needs no lock.
struct TEST_FS {
    std::mutex Lock;
    std::vector<std::u16string> Opened;  // the names the volume was asked to open
    // Grows together with Opened under the same lock, so one index gives an open's name and its
    // create options.
    std::vector<ULONG> Options;
    // Counts living TEST_FCBs: up when TestFsCreate succeeds, down at close. Opens of the volume
    // itself or of the control device have no TEST_FCB and are not counted.
    std::atomic<LONG> OpenFiles{0};
    PDEVICE_OBJECT Control = nullptr;
} TestFs;

// The IRP may be freed as soon as IoCompleteRequest is called, so the status is returned from the
// parameter and callers must not touch the IRP after this.
NTSTATUS Finish(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS TestFsMount(PIRP Irp, PIO_STACK_LOCATION Stack) {
    PVPB vpb = Stack->Parameters.MountVolume.Vpb;
    // Only storages of the library's own driver are mounted. Any other device gets the status that
    // lets the I/O manager offer it to the next registered file system.
    if (vpb->RealDevice->DriverObject != StorLibData.DriverObject) return Finish(Irp, STATUS_UNRECOGNIZED_VOLUME);
    PDEVICE_OBJECT volume;
    NTSTATUS status =
        IoCreateDevice(TestFs.Control->DriverObject, 0, NULL, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &volume);
    if (!NT_SUCCESS(status)) return Finish(Irp, status);
    // One stack location for this volume on top of those the storage beneath it needs.
    volume->StackSize = (CCHAR)(vpb->RealDevice->StackSize + 1);
    // TestFsCreate takes the VPB from the volume device to put it in each file object, so the
    // volume has to remember it here.
    volume->Vpb = vpb;
    vpb->DeviceObject = volume;
    // The I/O manager clears this flag only for devices made during driver initialization. This
    // one is made at mount time and would refuse opens if the flag stayed set.
    volume->Flags &= ~DO_DEVICE_INITIALIZING;
    return Finish(Irp, STATUS_SUCCESS);
}

// The name is recorded before it is judged, so a refused open still shows up in Opened. An empty
// record therefore proves that the volume was never asked.
NTSTATUS TestFsCreate(PIRP Irp, PIO_STACK_LOCATION Stack) {
    PFILE_OBJECT file = Stack->FileObject;
    // FileName is a counted string in bytes without a promised terminator, so the length is given
    // in characters.
    std::u16string name(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
    // Returning here leaves FsContext null and records nothing, so mounts do not disturb the
    // tests' counts and the close has nothing to free.
    if (name.empty()) return Finish(Irp, STATUS_SUCCESS, FILE_OPENED);  // the volume itself, as a mount opens it
    {
        std::lock_guard<std::mutex> guard(TestFs.Lock);
        TestFs.Opened.push_back(name);
        // The top byte of Options holds the create disposition; the mask keeps the create options
        // alone.
        TestFs.Options.push_back(Stack->Parameters.Create.Options & 0xFFFFFF);
    }
    if (name == u"\\missing") return Finish(Irp, STATUS_OBJECT_NAME_NOT_FOUND);
    ACCESS_MASK access = Stack->Parameters.Create.SecurityContext->DesiredAccess;
    // Only the specific write rights are looked at, so a GENERIC_WRITE open is refused because it
    // arrives here already mapped to them.
    if (name == u"\\readonly" && (access & (FILE_WRITE_DATA | FILE_APPEND_DATA))) {
        return Finish(Irp, STATUS_ACCESS_DENIED);
    }
    // Each open gets its own TEST_FCB, even for a name that is already open, so the close can
    // delete it without counting references.
    auto fcb = new TEST_FCB{};
    fcb->Name = name;
    ExInitializeFastMutex(&fcb->Mutex);
    FsRtlSetupAdvancedHeader(&fcb->Header, &fcb->Mutex);
    file->FsContext = fcb;
    // With the VPB in the file object the I/O manager finds this volume as the file's related
    // device and sends later requests to it.
    file->Vpb = Stack->DeviceObject->Vpb;
    // Counted only after the refusals above, since a failed create gets no close to count it down
    // again.
    TestFs.OpenFiles++;
    return Finish(Irp, STATUS_SUCCESS, FILE_OPENED);
}

// FILE_NAME_INFORMATION at Offset of the buffer, cut to its length as a file system does.
NTSTATUS PutName(PIRP Irp, ULONG Length, ULONG Offset, const std::u16string& Name) {
    // Without space for the length field nothing can be reported. This check also keeps the
    // subtraction for room below from wrapping.
    if (Length < Offset + sizeof(ULONG)) return Finish(Irp, STATUS_INFO_LENGTH_MISMATCH);
    auto buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    // The fields in front of the name are not filled in by this file system, so they go back as
    // zeros and not as old buffer contents.
    RtlZeroMemory(buffer, Offset);
    auto info = (PFILE_NAME_INFORMATION)(buffer + Offset);
    // For the 20 bytes of "\dir\f.txt" in a 14-byte buffer at offset 0, room is 10: five
    // characters are copied, the status is STATUS_BUFFER_OVERFLOW and Information is 14.
    ULONG bytes = (ULONG)(Name.size() * sizeof(WCHAR)), room = Length - Offset - sizeof(ULONG);
    // The length is that of the full name even when the copy is cut, so the caller can tell how
    // large a buffer it needs.
    info->FileNameLength = bytes;
    memcpy(info->FileName, Name.data(), bytes < room ? bytes : room);
    return Finish(Irp, bytes <= room ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW,
                  Offset + sizeof(ULONG) + (bytes < room ? bytes : room));
}

// Serves every major function for both the control device and the mounted volumes, and completes
// each request before returning, so nothing is ever left pending.
NTSTATUS TestFsDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Null for requests without a file object, such as a mount, and for files opened without a
    // TEST_FCB. The read and query cases below use it unchecked and so rely on a file that
    // TestFsCreate opened by name.
    auto fcb = stack->FileObject != NULL ? (TEST_FCB*)stack->FileObject->FsContext : NULL;
    switch (stack->MajorFunction) {
    case IRP_MJ_FILE_SYSTEM_CONTROL:
        if (stack->MinorFunction == IRP_MN_MOUNT_VOLUME) return TestFsMount(Irp, stack);
        return Finish(Irp, STATUS_INVALID_DEVICE_REQUEST);
    case IRP_MJ_CREATE:
        // The control device has no files: opening it succeeds with no TEST_FCB, and its close
        // frees nothing.
        if (DeviceObject == TestFs.Control) return Finish(Irp, STATUS_SUCCESS, FILE_OPENED);
        return TestFsCreate(Irp, stack);
    case IRP_MJ_CLEANUP:
        // The last handle is gone but the file object may still be referenced, so the TEST_FCB
        // stays until the close.
        return Finish(Irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE:
        if (fcb != NULL) {
            // Contexts that others attached to the stream hang off the header, so they are
            // released before the memory holding it is freed.
            FsRtlTeardownPerStreamContexts(&fcb->Header);
            delete fcb;
            TestFs.OpenFiles--;
        }
        return Finish(Irp, STATUS_SUCCESS);
    case IRP_MJ_READ: {
        // The byte offset is ignored: every read starts at the beginning of the name and is cut to
        // the length asked for.
        ULONG bytes = (ULONG)(fcb->Name.size() * sizeof(WCHAR));
        if (bytes > stack->Parameters.Read.Length) bytes = stack->Parameters.Read.Length;
        // The buffer is wherever the sender put it: described by an MDL, in a system buffer, or as
        // the caller's bare pointer, tried in that order.
        PVOID buffer = Irp->MdlAddress ? MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority)
                                       : (Irp->AssociatedIrp.SystemBuffer ? Irp->AssociatedIrp.SystemBuffer
                                                                          : Irp->UserBuffer);
        memcpy(buffer, fcb->Name.data(), bytes);
        return Finish(Irp, STATUS_SUCCESS, bytes);
    }
    case IRP_MJ_QUERY_INFORMATION: {
        FILE_INFORMATION_CLASS type = stack->Parameters.QueryFile.FileInformationClass;
        ULONG length = stack->Parameters.QueryFile.Length;
        if (type == FileNameInformation) return PutName(Irp, length, 0, fcb->Name);
        // The name is the last member of FILE_ALL_INFORMATION. The fixed parts before it take 40 +
        // 24 + 8 + 4 + 4 + 8 + 4 + 4 = 96 bytes.
        if (type == FileAllInformation) return PutName(Irp, length, 96, fcb->Name);
        return Finish(Irp, STATUS_INVALID_PARAMETER);
    }
    case IRP_MJ_DIRECTORY_CONTROL:
        return Finish(Irp, STATUS_NO_SUCH_FILE);  // every directory is empty
    default:
        // Volume queries and device controls end here too, so a test that sees one of them succeed
        // on a file knows that the answer did not come from this volume.
        return Finish(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

VOID TestFsUnload(PDRIVER_OBJECT DriverObject) {
    // Unregistering comes first, so that no new mount is sent to the control device while the
    // devices are being deleted. The loop then takes the head of the driver's device list until
    // none is left, volumes included.
    IoUnregisterFileSystem(TestFs.Control);
    while (DriverObject->DeviceObject != NULL) IoDeleteDevice(DriverObject->DeviceObject);
}

NTSTATUS TestFsEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // IRP_MJ_MAXIMUM_FUNCTION is itself a valid index, hence the inclusive bound.
    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) {
        DriverObject->MajorFunction[major] = TestFsDispatch;
    }
    NTSTATUS status = IoCreateDevice(DriverObject, 0, NULL, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &TestFs.Control);
    if (!NT_SUCCESS(status)) return status;
    TestFs.Control->Flags &= ~DO_DEVICE_INITIALIZING;
    // From here on mount requests can arrive, so the dispatch table is filled and the control
    // device is ready before this call.
    IoRegisterFileSystem(TestFs.Control);
    DriverObject->DriverUnload = TestFsUnload;
    return STATUS_SUCCESS;
}

// Cuts each UTF-16 unit to one char, which is enough for the ASCII names that appear in failure
// messages.
std::string Narrow(const std::u16string& Text) { return std::string(Text.begin(), Text.end()); }

// CreateFileW as a program calls it: the handle, or the last error.
DWORD Open(const std::u16string& Path, HANDLE* File = NULL, DWORD Access = GENERIC_READ) {
    // Both sharing modes are granted so that several opens of one name do not refuse each other.
    HANDLE file = CreateFileW((LPCWSTR)Path.c_str(), Access, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              0, NULL);
    // The last error is read at once, before another call can replace it.
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    if (File != NULL) {
        *File = file;
    } else {
        // A caller that passes no File wants only the result, so the handle is closed here;
        // otherwise the caller owns it.
        CloseHandle(file);
    }
    return ERROR_SUCCESS;
}

// The name a query of the class gives (FileNameInformation or FileAllInformation), with its
// status, through a program's buffer of Length bytes.
struct NAME_ANSWER {
    NTSTATUS Status;
    // In bytes, and of the whole name, so it can exceed what Name holds.
    ULONG NameLength;
    std::u16string Name;  // as much as the buffer held
};

NAME_ANSWER QueryName(HANDLE File, FILE_INFORMATION_CLASS Class, ULONG Length) {
    UserBuffer<UCHAR> buffer(Length);
    UserBuffer<IO_STATUS_BLOCK> iosb;
    NAME_ANSWER answer = {};
    answer.Status = NtQueryInformationFile(File, iosb.get(), buffer.get(), Length, Class);
    ULONG offset = Class == FileAllInformation ? 96 : 0;
    // NT_ERROR and not !NT_SUCCESS: STATUS_BUFFER_OVERFLOW is a warning that still carries a cut
    // name. After a real error there is no name to read, and the subtraction below would have
    // nothing to work from.
    if (NT_ERROR(answer.Status)) return answer;
    auto info = (PFILE_NAME_INFORMATION)(buffer.get() + offset);
    answer.NameLength = info->FileNameLength;
    // Information counts everything written, so the part before the name and the length field come
    // off. For FileNameInformation with 14 bytes returned, held is 10, which is five characters.
    ULONG held = (ULONG)iosb->Information - offset - sizeof(ULONG);
    answer.Name.assign((const char16_t*)info->FileName, held / sizeof(WCHAR));
    return answer;
}

// Adds the test file system to the bus fixture. It is started after the base set-up and stopped
// before the base tear-down.
class RedirectorTest : public BusDeviceTest {
protected:
    void SetUp() override {
        BusDeviceTest::SetUp();
        // TestFs is a global that outlives each test, so the records of the previous one are
        // dropped. No lock is needed because the file system is not running yet.
        TestFs.Opened.clear();
        TestFs.Options.clear();
        ASSERT_EQ(MachineStartLinkedDriver(u"nrtestfs", TestFsEntry, &fsDriver_), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Checked while the file system still runs, before its stop could hide a file that was
        // left open.
        EXPECT_EQ(TestFs.OpenFiles.load(), 0) << "every file the redirector opened was closed on its volume";
        // A start that failed leaves no driver, and then there is no service to stop.
        if (fsDriver_ != nullptr) {
            EXPECT_EQ(MachineStopService(u"nrtestfs"), STATUS_SUCCESS);
        }
        BusDeviceTest::TearDown();
    }

    // A storage of the calling program with its media mounted, and its end.
    struct SERVED {
        StorageId Id;
        HANDLE Storage;
        HANDLE Mount;
    };
    // The steps are EXPECTs because an ASSERT cannot be used in a function that returns a value.
    // The handles belong to the calling program, so Unserve has to run in the same one.
    static SERVED Serve(HANDLE Bus) {
        SERVED served = {};
        EXPECT_EQ(CreateStorage(Bus, DiskRequest(), &served.Id).Status, STATUS_SUCCESS);
        EXPECT_EQ(OpenStorage(Bus, served.Id, &served.Storage), STATUS_SUCCESS);
        // The mount control answers with two ULONGs, and the second is the handle that keeps the
        // media mounted.
        UserBuffer<ULONG> answer(2);
        EXPECT_EQ(Control(served.Storage, IOCTL_STORLIB_MOUNT_MEDIA, NULL, 0, answer.get(), 2 * sizeof(ULONG)).Status,
                  STATUS_SUCCESS);
        // The handle comes as 32 bits and is widened through ULONG_PTR to the size of a HANDLE.
        served.Mount = (HANDLE)(ULONG_PTR)answer.get()[1];
        return served;
    }
    static void Unserve(HANDLE Bus, const SERVED& Served) {
        // Handles go before the storage: first the mount, then the storage handle, and only then
        // is the storage destroyed.
        NtClose(Served.Mount);
        NtClose(Served.Storage);
        EXPECT_EQ(DestroyStorage(Bus, Served.Id), STATUS_SUCCESS);
    }

    // Runs Body in the program that created a storage with its media mounted; the storage goes
    // afterwards with every mount point it has.
    void WithServedStorage(std::function<void(StorageId Id, HANDLE Storage)> Body) {
        RunAsProgram(AdministratorOptions(), [&] {
            HANDLE bus = OpenBus();
            SERVED served = Serve(bus);
            // An ASSERT that fails in Body returns from Body alone, so the storage and the bus
            // handle are still given back below.
            Body(served.Id, served.Storage);
            Unserve(bus, served);
            NtClose(bus);
        });
    }

    static NTSTATUS AddPoint(HANDLE Storage, const std::u16string& Name, ULONG Flags = LINK_NETWORK) {
        return PointControl(Storage, IOCTL_STORLIB_ADD_MOUNT_POINT, Name, Flags);
    }
    static NTSTATUS RemovePoint(HANDLE Storage, const std::u16string& Name, ULONG Flags = LINK_NETWORK) {
        return PointControl(Storage, IOCTL_STORLIB_DELETE_MOUNT_POINT, Name, Flags);
    }
    static NTSTATUS PointControl(HANDLE Storage, ULONG Code, const std::u16string& Name, ULONG Flags) {
        // The name follows the header directly, without a terminator. "N:;srv;shr" has 10
        // characters and so adds 20 bytes.
        ULONG bytes = (ULONG)(sizeof(StorLibMountPointRequest) + Name.size() * sizeof(WCHAR));
        UserBuffer<UCHAR> request(bytes);
        StorLibMountPointRequest header = {Flags, (ULONG)(Name.size() * sizeof(WCHAR)), {0x3e7, 0}, {0x3e7, 0}};
        memcpy(request.get(), &header, sizeof(header));
        memcpy(request.get() + sizeof(header), Name.data(), Name.size() * sizeof(WCHAR));
        return Control(Storage, Code, request.get(), bytes, NULL, 0).Status;
    }

    static std::vector<std::u16string> Opened() {
        // Returns a copy made under the lock, so callers can look at it while other opens go on.
        std::lock_guard<std::mutex> guard(TestFs.Lock);
        return TestFs.Opened;
    }

    PDRIVER_OBJECT fsDriver_ = nullptr;
};

}  // namespace

TEST_F(RedirectorTest, OpensReachTheVolumeWithTheNameAfterTheShare) {
    WithServedStorage([&](StorageId, HANDLE storage) {
        // The parts between semicolons are the drive letter, the server and the share. Without a
        // letter, as in ";srv;shr", the share is reached by its UNC name only.
        ASSERT_EQ(AddPoint(storage, u"N:;srv;shr"), STATUS_SUCCESS);
        struct ROW {
            std::u16string Path;
            DWORD Error;
            std::u16string Reached;  // empty: the volume is not asked
        };
        // The order matters: the checks of Options after the loop use the positions of the second
        // and third rows.
        const ROW rows[] = {
            {u"\\\\srv\\shr\\dir\\f.txt", ERROR_SUCCESS, u"\\dir\\f.txt"},
            {u"\\\\SRV\\Shr\\x", ERROR_SUCCESS, u"\\x"},
            {u"\\\\srv\\shr", ERROR_SUCCESS, u"\\"},
            {u"N:\\dir\\f.txt", ERROR_SUCCESS, u"\\dir\\f.txt"},
            {u"\\\\srv\\shr\\missing", ERROR_FILE_NOT_FOUND, u"\\missing"},
            {u"\\\\srv\\other\\f", ERROR_BAD_NETPATH, u""},
            {u"\\\\nosrv\\shr\\f", ERROR_BAD_NETPATH, u""},
        };
        for (const ROW& row : rows) {
            // The record grows over all rows, so each row is judged by how much it grew and not by
            // its total.
            size_t before = Opened().size();
            EXPECT_EQ(Open(row.Path), row.Error) << Narrow(row.Path);
            std::vector<std::u16string> opened = Opened();
            if (row.Reached.empty()) {
                EXPECT_EQ(opened.size(), before) << Narrow(row.Path);
            } else {
                // An ASSERT, because back() below needs at least one entry.
                ASSERT_EQ(opened.size(), before + 1) << Narrow(row.Path);
                EXPECT_EQ(opened.back(), row.Reached) << Narrow(row.Path);
            }
        }
        // The share's root is a directory, whatever the opener asked for.
        std::lock_guard<std::mutex> guard(TestFs.Lock);
        // Entry 2 is the open of "\\srv\shr" and entry 1 that of "\x". CreateFileW without backup
        // semantics asks for a non-directory in both, so the option being gone from entry 2 alone
        // shows that it was removed for the root.
        EXPECT_EQ(TestFs.Options[2] & FILE_NON_DIRECTORY_FILE, 0u);
        EXPECT_NE(TestFs.Options[1] & FILE_NON_DIRECTORY_FILE, 0u);
    });
}

// A name may not leave its share, and the volume's own refusal of an access stands.
TEST_F(RedirectorTest, DotComponentsAreRefusedAndTheVolumeChecksTheAccess) {
    WithServedStorage([&](StorageId, HANDLE storage) {
        ASSERT_EQ(AddPoint(storage, u";srv;shr"), STATUS_SUCCESS);
        // These are native paths because CreateFileW would resolve the dots itself and the
        // redirector would never see them.
        for (const char16_t* path : {u"\\??\\UNC\\srv\\shr\\..\\x", u"\\??\\UNC\\srv\\shr\\a\\.\\b",
                                     u"\\??\\UNC\\srv\\shr\\a\\..\\..\\x"}) {
            EXPECT_EQ(UserOpenPath(path), STATUS_OBJECT_NAME_INVALID) << Narrow(path);
        }
        // None of the refused names got as far as the volume, which would have recorded them.
        EXPECT_TRUE(Opened().empty());
        EXPECT_EQ(Open(u"\\\\srv\\shr\\readonly", NULL, GENERIC_READ), (DWORD)ERROR_SUCCESS);
        // The same file opened for reading just above, so the refusal comes from the access and
        // not from the name or the share.
        EXPECT_EQ(Open(u"\\\\srv\\shr\\readonly", NULL, GENERIC_WRITE), (DWORD)ERROR_ACCESS_DENIED);
    });
}

TEST_F(RedirectorTest, RequestsOnTheFileReachTheVolumeAndNamesComeBackWithTheShare) {
    WithServedStorage([&](StorageId, HANDLE storage) {
        ASSERT_EQ(AddPoint(storage, u"N:;srv;shr"), STATUS_SUCCESS);
        HANDLE file = NULL;
        ASSERT_EQ(Open(u"\\\\srv\\shr\\dir\\f.txt", &file), (DWORD)ERROR_SUCCESS);
        UserBuffer<WCHAR> data(32);
        UserBuffer<DWORD> read;
        ASSERT_TRUE(ReadFile(file, data.get(), 64, read.get(), NULL)) << GetLastError();
        // The data is the name the volume knows the file by, so the text also shows that the share
        // was stripped before the open reached it.
        EXPECT_EQ(std::u16string((const char16_t*)data.get(), *read / sizeof(WCHAR)), u"\\dir\\f.txt");

        const std::u16string full = u"\\srv\\shr\\dir\\f.txt";
        // 18 characters make 36 bytes, 16 of them for the "\srv\shr" in front of the volume's own
        // name.
        const ULONG fullBytes = (ULONG)(full.size() * sizeof(WCHAR));
        struct ROW {
            FILE_INFORMATION_CLASS Class;
            ULONG Length;
            NTSTATUS Status;
            std::u16string Name;
        };
        // The lengths put the cut in different places: 10 bytes end inside the server and share,
        // 20 bytes leave 4 for the volume's name, which is "\d", and 18 bytes in the larger class
        // leave just its backslash.
        const ROW rows[] = {
            {FileNameInformation, 4 + fullBytes, STATUS_SUCCESS, full},
            {FileNameInformation, 4 + 10, STATUS_BUFFER_OVERFLOW, u"\\srv\\"},  // the prefix cut
            {FileNameInformation, 4 + 20, STATUS_BUFFER_OVERFLOW, u"\\srv\\shr\\d"},
            {FileAllInformation, 96 + 4 + fullBytes, STATUS_SUCCESS, full},
            {FileAllInformation, 96 + 4 + 18, STATUS_BUFFER_OVERFLOW, u"\\srv\\shr\\"},
        };
        for (const ROW& row : rows) {
            NAME_ANSWER answer = QueryName(file, row.Class, row.Length);
            EXPECT_EQ(answer.Status, row.Status) << row.Class << " " << row.Length;
            // The full 36 bytes are reported in every row, also where the buffer held less.
            EXPECT_EQ(answer.NameLength, fullBytes) << row.Class << " " << row.Length;
            EXPECT_EQ(answer.Name, row.Name) << row.Class << " " << row.Length;
        }

        UserBuffer<FILE_FS_DEVICE_INFORMATION> device;
        UserBuffer<IO_STATUS_BLOCK> iosb;
        ASSERT_EQ(
            NtQueryVolumeInformationFile(file, iosb.get(), device.get(), sizeof(*device), FileFsDeviceInformation),
            STATUS_SUCCESS);
        EXPECT_NE(device->Characteristics & FILE_REMOTE_DEVICE, 0u) << "a network file";

        // Storage requests on the file reach the storage beneath its volume; buffered ones only.
        UserBuffer<GET_LENGTH_INFORMATION> length;
        UserBuffer<DWORD> returned;
        // The volume refuses device controls, so a success means that the request went past it to
        // the storage.
        ASSERT_TRUE(DeviceIoControl(file, IOCTL_DISK_GET_LENGTH_INFO, NULL, 0, length.get(), sizeof(*length),
                                    returned.get(), NULL))
            << GetLastError();
        EXPECT_EQ(*returned, (DWORD)sizeof(GET_LENGTH_INFORMATION));
        EXPECT_EQ(length->Length.QuadPart, (LONGLONG)(TestCore.VolumeSectors * 512));
        EXPECT_FALSE(DeviceIoControl(file, CTL_CODE(FILE_DEVICE_DISK, 0x17, METHOD_NEITHER, FILE_ANY_ACCESS), NULL, 0,
                                     length.get(), sizeof(*length), returned.get(), NULL));
        // This is the Win32 form of STATUS_INVALID_DEVICE_REQUEST.
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
        CloseHandle(file);

        // An empty share lists nothing: its root's first listing without a pattern ends at once.
        HANDLE root = NULL;
        ASSERT_EQ(Open(u"N:\\", &root), (DWORD)ERROR_SUCCESS);
        UserBuffer<UCHAR> entries(512);
        // The volume answers STATUS_NO_SUCH_FILE to every listing, so the expected status shows
        // that the answer is changed on its way back to the program.
        EXPECT_EQ(NtQueryDirectoryFile(root, NULL, NULL, NULL, iosb.get(), entries.get(), 512,
                                       FileDirectoryInformation, FALSE, NULL, TRUE),
                  STATUS_NO_MORE_FILES);
        CloseHandle(root);
    });
}

namespace {

// A listing of the control device through a program's DeviceIoControl.
struct LISTING {
    HANDLE Control = INVALID_HANDLE_VALUE;
    LISTING() {
        // Opened with no access rights, which is enough for both control codes used here.
        Control = CreateFileW(u"\\\\.\\storlibtestNrIoctl", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              0, NULL);
    }
    ~LISTING() {
        if (Control != INVALID_HANDLE_VALUE) CloseHandle(Control);
    }
    // The last error of the begin code, ERROR_SUCCESS when it began.
    DWORD Begin(const std::u16string& Name) {
        UserBuffer<WCHAR> text = UserString(Name);
        UserBuffer<DWORD> returned;
        // The length is in bytes and leaves out any terminator.
        if (DeviceIoControl(Control, IOCTL_NR_BEGIN_ENUM, text.get(), (DWORD)(Name.size() * sizeof(WCHAR)), NULL, 0,
                            returned.get(), NULL)) {
            return ERROR_SUCCESS;
        }
        return GetLastError();
    }
    struct ENTRY {
        DWORD Error;
        DWORD Returned;
        USHORT Flags;
        USHORT NameLength;
        std::u16string Name;
    };
    // The default length leaves 512 bytes for the name after the four bytes of the header.
    ENTRY Next(DWORD Length = 516) {
        UserBuffer<UCHAR> output(Length);
        UserBuffer<DWORD> returned;
        ENTRY entry = {};
        entry.Error = DeviceIoControl(Control, IOCTL_NR_NEXT_ENTRY, NULL, 0, output.get(), Length, returned.get(), NULL)
                          ? ERROR_SUCCESS
                          : GetLastError();
        // Read after a failure as well, because an entry that does not fit still returns its
        // header.
        entry.Returned = *returned;
        if (*returned >= sizeof(NrEnumEntry)) {
            auto header = (const NrEnumEntry*)output.get();
            entry.Flags = header->Flags;
            entry.NameLength = header->NameLength;
            // NameLength is in bytes, hence the halving. The name is taken only on success, since
            // a cut entry gives its length without the text.
            if (entry.Error == ERROR_SUCCESS) entry.Name.assign((const char16_t*)(header + 1), header->NameLength / 2);
        }
        return entry;
    }
    std::vector<std::u16string> Rest() {
        std::vector<std::u16string> names;
        // Stops at the first error of any kind, so a test that must tell the end from a failure
        // calls Next once more.
        for (ENTRY entry = Next(); entry.Error == ERROR_SUCCESS; entry = Next()) names.push_back(entry.Name);
        return names;
    }
};

// The path query the UNC provider sends, from kernel mode or as a program's would come.
NTSTATUS QueryPath(const std::u16string& Path, KPROCESSOR_MODE Mode, ULONG* Accepted) {
    // The structure's size already includes the start of the path array, so the buffer is at least
    // large enough for the path.
    std::vector<UCHAR> request(sizeof(QUERY_PATH_REQUEST) + Path.size() * sizeof(WCHAR));
    auto query = (PQUERY_PATH_REQUEST)request.data();
    query->PathNameLength = (ULONG)(Path.size() * sizeof(WCHAR));
    memcpy(query->FilePathName, Path.data(), query->PathNameLength);
    QUERY_PATH_RESPONSE response = {};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_REDIR_QUERY_PATH, StorLibData.NrDevice, query,
                                             (ULONG)request.size(), &response, sizeof(response), FALSE, &done, &iosb);
    // The request is built as a kernel mode one. The mode is changed before the send so that the
    // device sees the caller the test wants.
    irp->RequestorMode = Mode;
    NTSTATUS status = IoCallDriver(StorLibData.NrDevice, irp);
    // The event, the status block and the response are on this stack, so the function may not
    // return before the request is complete.
    if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    *Accepted = response.LengthAccepted;
    // The final status is in the status block; the value returned by IoCallDriver may be no more
    // than STATUS_PENDING.
    return iosb.Status;
}

}  // namespace

// Public servers are listed and claimed for UNC names; a server whose shares are all local is
// reached only through its links.
TEST_F(RedirectorTest, TheControlDeviceListsServersAndSharesAndTheProviderClaimsPublicOnes) {
    WithServedStorage([&](StorageId, HANDLE storage) {
        ASSERT_EQ(AddPoint(storage, u";srv1;shared"), STATUS_SUCCESS);
        // The two option flags come back in the listing of srv2 below: A as 0x4 for share a, and B
        // as 0x8 for share b.
        ASSERT_EQ(AddPoint(storage, u";srv2;a", LINK_NETWORK | LINK_NETWORK_OPTION_A), STATUS_SUCCESS);
        ASSERT_EQ(AddPoint(storage, u";srv2;b", LINK_NETWORK | LINK_NETWORK_OPTION_B), STATUS_SUCCESS);
        ASSERT_EQ(AddPoint(storage, u"L:;lsrv;x", LINK_NETWORK | 0x010), STATUS_SUCCESS);
        {
            LISTING servers;
            ASSERT_NE(servers.Control, INVALID_HANDLE_VALUE) << GetLastError();
            // Two backslashes alone list the servers; with a server name after them they list that
            // server's shares.
            ASSERT_EQ(servers.Begin(u"\\\\"), (DWORD)ERROR_SUCCESS);
            LISTING::ENTRY first = servers.Next();
            EXPECT_EQ(first.Flags, 0u);
            // The size is the name's bytes plus six: "srv2" is 8 bytes long and returns 14.
            EXPECT_EQ(first.Returned, first.NameLength + 6u);
            std::vector<std::u16string> names = servers.Rest();
            names.insert(names.begin(), first.Name);
            EXPECT_EQ(names, (std::vector<std::u16string>{u"srv2", u"srv1"})) << "newest first, no local server";
            // Rest has already met the end once; asking again gives the same answer.
            EXPECT_EQ(servers.Next().Error, (DWORD)ERROR_NO_MORE_FILES);
            EXPECT_EQ(servers.Begin(u"\\\\"), (DWORD)ERROR_ACCESS_DENIED) << "one listing a handle";
        }
        {
            LISTING shares;
            // The server was added in lower case, so this also checks that names match without
            // regard to case.
            ASSERT_EQ(shares.Begin(u"\\\\SRV2"), (DWORD)ERROR_SUCCESS);
            // The declarators are evaluated from left to right, so b, the newer share, is expected
            // first.
            LISTING::ENTRY b = shares.Next(), a = shares.Next();
            EXPECT_EQ(b.Name, u"b");
            EXPECT_EQ(b.Flags, 0x8u);
            EXPECT_EQ(a.Name, u"a");
            EXPECT_EQ(a.Flags, 0x4u);
        }
        {
            // An entry larger than the buffer: nothing past the buffer, the size in its header.
            LISTING shares;
            ASSERT_EQ(shares.Begin(u"\\\\srv1"), (DWORD)ERROR_SUCCESS);
            // "shared" takes 12 bytes and only 6 are left after the header, so the header alone
            // comes back, with the length needed.
            LISTING::ENTRY cut = shares.Next(10);
            EXPECT_EQ(cut.Error, (DWORD)ERROR_MORE_DATA);
            EXPECT_EQ(cut.Returned, 4u);
            EXPECT_EQ(cut.NameLength, 12u);
            EXPECT_EQ(shares.Rest(), std::vector<std::u16string>{u"shared"}) << "the cursor stayed";
        }
        struct REFUSED {
            std::u16string Name;
            DWORD Error;
        };
        // "\\srv" is the beginning of both srv1 and srv2 and must still not be found: a server
        // matches by its whole name.
        const REFUSED refusals[] = {{u"\\\\nosrv", ERROR_FILE_NOT_FOUND},
                                    {u"\\\\srv", ERROR_FILE_NOT_FOUND},
                                    {u"\\", ERROR_INVALID_PARAMETER},
                                    {u"srv1", ERROR_INVALID_PARAMETER}};
        for (const REFUSED& refused : refusals) {
            LISTING listing;
            EXPECT_EQ(listing.Begin(refused.Name), refused.Error) << Narrow(refused.Name);
            EXPECT_EQ(listing.Next().Error, (DWORD)ERROR_NO_MORE_FILES) << "no listing was kept";
        }
        // The UNC name of the local server is refused while its drive letter works on the next
        // line.
        EXPECT_EQ(Open(u"\\\\lsrv\\x\\f"), (DWORD)ERROR_BAD_NETPATH);
        EXPECT_EQ(Open(u"L:\\f"), (DWORD)ERROR_SUCCESS);
    });
    // Runs after the storage was destroyed, and in a system thread because QueryPath calls the
    // device directly in kernel mode.
    RunAsSystemThread([&] {
        // Gone with the storage's mount points.
        ULONG accepted = 0;
        EXPECT_EQ(QueryPath(u"\\srv1\\shared", KernelMode, &accepted), STATUS_BAD_NETWORK_NAME);
    });
}

TEST_F(RedirectorTest, PathQueriesComeFromKernelModeOnlyAndAcceptTheServerAndShare) {
    WithServedStorage([&](StorageId, HANDLE storage) {
        ASSERT_EQ(AddPoint(storage, u";srv;shr"), STATUS_SUCCESS);
        ASSERT_EQ(AddPoint(storage, u";lsrv;x", LINK_NETWORK | 0x020), STATUS_SUCCESS);
        RunAsSystemThread([&] {
            struct ROW {
                std::u16string Path;
                KPROCESSOR_MODE Mode;
                NTSTATUS Status;
                ULONG Accepted;
            };
            // The accepted length covers server and share only: "\srv\shr" is 8 characters, so 16
            // bytes, whatever follows it. A known server without a known share gives a bad path;
            // an unknown or local server gives a bad name. The last row repeats the first path
            // with only the mode changed.
            const ROW rows[] = {
                {u"\\srv\\shr\\a", KernelMode, STATUS_SUCCESS, 16},
                {u"\\srv\\shr", KernelMode, STATUS_SUCCESS, 16},
                {u"\\SRV\\SHR\\a\\b", KernelMode, STATUS_SUCCESS, 16},
                {u"\\srv", KernelMode, STATUS_BAD_NETWORK_PATH, 0},
                {u"\\srv\\other", KernelMode, STATUS_BAD_NETWORK_PATH, 0},
                {u"\\lsrv\\x", KernelMode, STATUS_BAD_NETWORK_NAME, 0},
                {u"\\nosrv\\shr", KernelMode, STATUS_BAD_NETWORK_NAME, 0},
                {u"\\", KernelMode, STATUS_BAD_NETWORK_NAME, 0},
                {u"\\srv\\shr\\a", UserMode, STATUS_INVALID_DEVICE_REQUEST, 0},
            };
            for (const ROW& row : rows) {
                ULONG accepted = 0;
                EXPECT_EQ(QueryPath(row.Path, row.Mode, &accepted), row.Status) << Narrow(row.Path);
                // A refusal must leave the length at zero.
                EXPECT_EQ(accepted, row.Accepted) << Narrow(row.Path);
            }
        });
    });
}

// The service goes first in the provider order at the first storage, blanks and all, and
// leaves it at unload.
TEST_F(RedirectorTest, TheFirstStoragePutsTheServiceFirstInTheProviderOrder) {
    const std::u16string orderKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\NetworkProvider\\Order";
    auto order = [&] {
        std::u16string text;
        RunAsSystemThread([&] {
            HANDLE key = OpenPath(orderKey);
            std::map<std::u16string, std::vector<UCHAR>> values = ValuesOf(key);
            ZwClose(key);
            // A value that does not exist becomes an empty entry here and gives an empty text. The
            // loop after the copy drops the terminators stored with the string.
            std::vector<UCHAR>& data = values[u"ProviderOrder"];
            text.assign((const char16_t*)data.data(), data.size() / sizeof(WCHAR));
            while (!text.empty() && text.back() == 0) text.pop_back();
        });
        return text;
    };
    RunAsSystemThread([&] {
        HANDLE key = OpenPath(orderKey);
        // The service already stands in the middle with blanks around it, so the test sees it
        // moved and trimmed, not added a second time.
        const char16_t value[] = u"A, storlibtest ,B";
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"ProviderOrder");
        ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_SZ, (PVOID)value, sizeof(value)), STATUS_SUCCESS);
        ZwClose(key);
    });
    // No mount point is added: creating the storage is enough to change the order.
    WithServedStorage([&](StorageId, HANDLE) { EXPECT_EQ(order(), u"storlibtest,A,B"); });
    StopLibrary();
    EXPECT_EQ(order(), u"A,B");
    // The library runs again before the fixture's tear-down.
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
}

// A share belongs to one storage; a second mount point of the same storage keeps it until both
// are gone.
TEST_F(RedirectorTest, ASharesConnectionsAreCountedAndItBelongsToOneStorage) {
    RunAsProgram(AdministratorOptions(), [&] {
        HANDLE bus = OpenBus();
        // Two storages of one program, so the collision below is between storages and not between
        // users.
        SERVED first = Serve(bus), second = Serve(bus);
        ASSERT_EQ(AddPoint(first.Storage, u"N:;srv;shr"), STATUS_SUCCESS);
        // The upper case spelling names the same share, which the first storage holds already.
        EXPECT_EQ(AddPoint(second.Storage, u"O:;SRV;SHR"), STATUS_OBJECT_NAME_COLLISION);
        EXPECT_EQ(Open(u"O:\\f"), (DWORD)ERROR_PATH_NOT_FOUND) << "the refused add left no link";
        // Only the share belongs to a storage: another one may add a different share on the same
        // server.
        ASSERT_EQ(AddPoint(second.Storage, u"O:;srv;other"), STATUS_SUCCESS);
        ASSERT_EQ(AddPoint(first.Storage, u"M:;srv;shr"), STATUS_SUCCESS);
        // A mount point is removed by its link name alone; the server and share are not repeated.
        EXPECT_EQ(RemovePoint(first.Storage, u"N:"), STATUS_SUCCESS);
        EXPECT_EQ(Open(u"\\\\srv\\shr\\f"), (DWORD)ERROR_SUCCESS) << "M: still holds the share";
        EXPECT_EQ(RemovePoint(first.Storage, u"M:"), STATUS_SUCCESS);
        // The provider keeps claiming the prefix it claimed; the redirector knows the share no more.
        EXPECT_EQ(UserOpenPath(u"\\??\\UNC\\srv\\shr\\f"), STATUS_OBJECT_NAME_INVALID);
        EXPECT_EQ(Open(u"\\\\srv\\other\\f"), (DWORD)ERROR_SUCCESS) << "the server stays with its other share";
        Unserve(bus, second);
        Unserve(bus, first);
        NtClose(bus);
    });
}

// A file opened through a share stays the volume's: its connection and mount point going, and
// then its storage, leave it reading and naming itself until it is closed.
TEST_F(RedirectorTest, AFileOutlivesItsConnection) {
    WithServedStorage([&](StorageId, HANDLE storage) {
        ASSERT_EQ(AddPoint(storage, u"N:;srv;shr"), STATUS_SUCCESS);
        HANDLE file = NULL;
        ASSERT_EQ(Open(u"N:\\dir\\f.txt", &file), (DWORD)ERROR_SUCCESS);
        ASSERT_EQ(RemovePoint(storage, u"N:"), STATUS_SUCCESS);
        // The removal takes effect for new opens at once, while the handle opened before it stays
        // usable below.
        EXPECT_EQ(Open(u"N:\\dir\\f.txt"), (DWORD)ERROR_PATH_NOT_FOUND);
        UserBuffer<WCHAR> data(32);
        UserBuffer<DWORD> read;
        ASSERT_TRUE(ReadFile(file, data.get(), 64, read.get(), NULL)) << GetLastError();
        EXPECT_EQ(std::u16string((const char16_t*)data.get(), *read / sizeof(WCHAR)), u"\\dir\\f.txt");
        // The name still carries the server and share although the connection they came from is
        // gone.
        EXPECT_EQ(QueryName(file, FileNameInformation, 200).Name, u"\\srv\\shr\\dir\\f.txt");
        CloseHandle(file);
        // Closing the handle reaches the volume without the connection, and the file is freed
        // there.
        EXPECT_EQ(TestFs.OpenFiles.load(), 0);
    });
}

// Programs' threads open files on a share while another thread adds and removes its only
// mount point: each open either reaches the volume and reads its file, or finds no share.
TEST_F(RedirectorTest, OpensRaceWithTheShareComingAndGoing) {
    constexpr ULONG Openers = 4, Rounds = 40;
    // Lives outside the served storage's body so that the counts can still be read once the
    // threads have ended. Every member is atomic because all openers write to the same object.
    struct RACE {
        std::atomic<BOOLEAN> Stop{FALSE};
        std::atomic<ULONG> Opened{0}, Refused{0}, Wrong{0};
        std::atomic<DWORD> LastWrong{0};
    } race;
    WithServedStorage([&](StorageId, HANDLE storage) {
        // This also gives the first round below a mount point to remove.
        ASSERT_EQ(AddPoint(storage, u";srv;shr"), STATUS_SUCCESS);  // the provider claims the prefix once
        auto opener = [](LPVOID Context) -> DWORD {
            auto race = (RACE*)Context;
            while (!race->Stop) {
                HANDLE file = NULL;
                DWORD error = Open(u"\\\\srv\\shr\\race", &file);
                // No share: before the provider claimed the prefix, or after.
                if (error == ERROR_BAD_NETPATH || error == ERROR_INVALID_NAME) {
                    // Finding no share is a proper outcome of the race, counted apart from Wrong.
                    race->Refused++;
                    continue;
                }
                if (error != ERROR_SUCCESS) {
                    race->LastWrong = error;
                    race->Wrong++;
                    continue;
                }
                UserBuffer<WCHAR> data(8);
                UserBuffer<DWORD> read;
                // "\race" is five characters, so exactly 10 of the 16 bytes asked for must come
                // back and match. A successful open that reads anything else counts as wrong.
                BOOL ok = ReadFile(file, data.get(), 16, read.get(), NULL) && *read == 10 &&
                          std::u16string((const char16_t*)data.get(), 5) == u"\\race";
                (ok ? race->Opened : race->Wrong)++;
                CloseHandle(file);
            }
            return 0;
        };
        std::vector<HANDLE> threads;
        for (ULONG i = 0; i < Openers; i++) {
            HANDLE thread = CreateThread(NULL, 0, opener, &race, 0, NULL);
            ASSERT_NE(thread, (HANDLE)NULL);
            threads.push_back(thread);
        }
        // Each round removes before it adds, so the share exists when the loop ends and the wait
        // below can be met.
        for (ULONG round = 0; round < Rounds; round++) {
            EXPECT_EQ(RemovePoint(storage, u";srv;shr"), STATUS_SUCCESS);
            EXPECT_EQ(AddPoint(storage, u";srv;shr"), STATUS_SUCCESS);
        }
        // Without this wait a run in which every open was refused would pass without having tested
        // an open.
        ASSERT_TRUE(Eventually([&] { return race.Opened > 0; }));
        race.Stop = TRUE;
        // The threads use race and the share, so all of them have ended before the storage goes.
        EXPECT_EQ(WaitForMultipleObjects((DWORD)threads.size(), threads.data(), TRUE, INFINITE), WAIT_OBJECT_0);
        for (HANDLE thread : threads) CloseHandle(thread);
    });
    EXPECT_EQ(race.Wrong.load(), 0u) << "last error " << race.LastWrong.load();
}

// Each allocation of an open failing fails that open alone, which gives back everything it
// took; the next open goes through.
TEST_F(RedirectorTest, EachAllocationOfAnOpenMayFail) {
    WithServedStorage([&](StorageId, HANDLE storage) {
        ASSERT_EQ(AddPoint(storage, u"N:;srv;shr"), STATUS_SUCCESS);
        // Makes the work of the first open happen now, so the loops below count the allocations of
        // an ordinary open only.
        ASSERT_EQ(Open(u"N:\\f"), (DWORD)ERROR_SUCCESS);  // the volume mounted, the prefix claimed
        for (const char* routine : {"ExAllocatePoolWithTag", "ExAllocateFromPagedLookasideList", "IoAllocateIrp"}) {
            ULONG failed = 0;
            // Fails the first call, then the second, and so on. If an open makes three calls,
            // passes 1 to 3 meet the fault, and pass 4 runs without one and ends the loop.
            for (ULONG nth = 1;; nth++) {
                // The counter keeps running, so calls made by this open are told by the
                // difference.
                ULONG calls = PlatFaultCallCount(routine);
                PlatFaultInject(routine, nth, STATUS_INSUFFICIENT_RESOURCES);
                HANDLE file = NULL;
                DWORD error = Open(u"N:\\f", &file);
                // Cleared before anything else is called, so the fault can hit this open only and
                // not the checks after it.
                PlatFaultClear(routine);
                // Taken before the name query and the second open, whose allocations would
                // otherwise be counted as well.
                BOOLEAN reached = PlatFaultCallCount(routine) - calls >= nth;
                // An open may get over a failed allocation and succeed; then its file must name
                // itself as usual.
                if (error == ERROR_SUCCESS) {
                    EXPECT_EQ(QueryName(file, FileNameInformation, 100).Name, u"\\srv\\shr\\f") << routine << nth;
                    CloseHandle(file);
                } else {
                    failed++;
                }
                EXPECT_EQ(TestFs.OpenFiles.load(), 0) << routine << " " << nth;
                EXPECT_EQ(Open(u"N:\\f"), (DWORD)ERROR_SUCCESS) << routine << " " << nth;
                // The break comes after the checks, so the pass without a fault is checked too.
                if (!reached) break;
                // Stops the loop if the number of calls grew with nth and the end never came.
                ASSERT_LT(nth, 200u) << routine;
            }
            // At least one failure per routine shows that the fault really reached an open.
            EXPECT_GT(failed, 0u) << routine;
        }
    });
}

namespace {

// Before Windows 6.0 the redirector device carries its own name and registers by it.
class RedirectorXpTest : public RedirectorTest {
protected:
    // Reports version 5.1, which is below 6.0 and so selects the named device. Everything else in
    // the fixture stays the same.
    MACHINE_CONFIG Config() const override { return {.MajorVersion = 5, .MinorVersion = 1, .BuildNumber = 2600}; }
};

}  // namespace

TEST_F(RedirectorXpTest, OpensAndNamesGoThroughTheNamedRedirectorDevice) {
    WithServedStorage([&](StorageId, HANDLE storage) {
        ASSERT_EQ(AddPoint(storage, u"N:;srv;shr"), STATUS_SUCCESS);
        HANDLE file = NULL;
        ASSERT_EQ(Open(u"\\\\srv\\shr\\a\\b", &file), (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(QueryName(file, FileNameInformation, 100).Name, u"\\srv\\shr\\a\\b");
        CloseHandle(file);
        EXPECT_EQ(Open(u"N:\\c"), (DWORD)ERROR_SUCCESS);
        // One open came by the UNC name and one by the drive letter, and the volume saw both
        // without server and share, in the order made.
        EXPECT_EQ(Opened(), (std::vector<std::u16string>{u"\\a\\b", u"\\c"}));
        EXPECT_EQ(Open(u"\\\\srv\\none\\c"), (DWORD)ERROR_BAD_NETPATH);
    });
}

// A network mount point's add that fails at any allocation undoes what it made: no link, no
// connection, no server left to list.
TEST_F(RedirectorTest, ANetworkMountPointThatFailsToBeAddedLeavesNothing) {
    WithServedStorage([&](StorageId, HANDLE storage) {
        ULONG failed = 0;
        // Goes through the allocations of one add as the test of opens does, ending with the first
        // pass whose fault is not reached.
        for (ULONG nth = 1;; nth++) {
            ULONG calls = PlatFaultCallCount("ExAllocatePoolWithTag");
            PlatFaultInject("ExAllocatePoolWithTag", nth, STATUS_INSUFFICIENT_RESOURCES);
            NTSTATUS status = AddPoint(storage, u"N:;srv;shr");
            PlatFaultClear("ExAllocatePoolWithTag");
            // Read before the open and the listing below, so only the add's own allocations count.
            BOOLEAN reached = PlatFaultCallCount("ExAllocatePoolWithTag") - calls >= nth;
            if (NT_SUCCESS(status)) {
                EXPECT_EQ(Open(u"N:\\f"), (DWORD)ERROR_SUCCESS) << nth;
                // An add that succeeds is taken back here, so both branches reach the same checks
                // with no mount point left.
                EXPECT_EQ(RemovePoint(storage, u"N:"), STATUS_SUCCESS) << nth;
            } else {
                failed++;
                // No other status is accepted, so a failure has to come from the injected fault
                // and not from something an earlier pass left behind.
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << nth;
            }
            EXPECT_EQ(Open(u"N:\\f"), (DWORD)ERROR_PATH_NOT_FOUND) << nth;
            // A new object for each pass, because a handle takes only one listing.
            LISTING servers;
            // Listing servers begins successfully even when there are none; the empty result shows
            // in Rest.
            EXPECT_EQ(servers.Begin(u"\\\\"), (DWORD)ERROR_SUCCESS) << nth;
            EXPECT_EQ(servers.Rest(), std::vector<std::u16string>{}) << nth;
            if (!reached) break;
            ASSERT_LT(nth, 100u);
        }
        EXPECT_GT(failed, 0u);
    });
}
