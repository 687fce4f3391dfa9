// Backing files on C:, the machine's host-folder file system: opens by name with their access
// and sharing, the information query and its own temporary open (also while another thread
// holds the record), the take-over of a serving process's handle in the serving thread and
// its refusals, the look-up below a backing directory (true names, "." and "..", a host
// link out of C:), renames, and requests forwarded with and without waiting; each
// allocation and open failing leaves no handle behind.
#include "filereq_test.h"

#include <filesystem>
#include <fstream>

namespace {

// Fixture for tests that need a host file behind a volume record. Each test starts with a fresh
// record for \File.txt whose backing name is already built but whose backing file is still closed,
// so a test decides itself when and how the first open happens.
class BackingTest : public FileRequestTest {
protected:
    void SetUp() override {
        FileRequestTest::SetUp();
        // A fatal failure in the base set-up returns from that function alone, so without this
        // check the lines below would go on with a volume that may not exist.
        if (HasFatalFailure()) return;
        // One call makes both backing and Sub below the host folder that the machine shows as C:.
        // It has to come first because an output stream creates a file but not its directories.
        std::filesystem::create_directories(MachineTest::root_ + "/C/backing/Sub");
        // The text has no line end, so the file is exactly 12 bytes long; the sizes of 12 expected
        // further down rest on it. The temporary stream closes at the end of the statement, so no
        // host handle stays open.
        std::ofstream(MachineTest::root_ + "/C/backing/File.txt") << "twelve bytes";
        std::ofstream(MachineTest::root_ + "/C/backing/Sub/deep.bin") << "x";
        link_ = CreateFile(VEXO_NTC_FCB, u"\\File.txt", FileContext);
        file_ = link_->Fcb;
        UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"\\??\\C:\\backing"), name = RTL_CONSTANT_STRING(u"File.txt");
        // BackingFileOpen takes no path, so the record must carry its name before a test opens it:
        // the prefix and File.txt give the same file as FilePath.
        ASSERT_EQ(FsBuildName(file_, &prefix, &name, 0), STATUS_SUCCESS);
        UNICODE_STRING directory = RTL_CONSTANT_STRING(u"\\??\\C:\\backing");
        // The volume gets a buffer of its own here, which TearDown has to free.
        ASSERT_EQ(FsCopyCountedString(&directory, FALSE, &vcb_->BackingDirectoryName), STATUS_SUCCESS);
    }
    void TearDown() override {
        // This runs before the base class takes the volume down, since it still needs the record
        // and the volume. file_ is null when SetUp stopped early.
        RunAsSystemThread([&] {
            if (file_ != nullptr) CloseBacking(file_);
            FreeCountedStringBuffer(&vcb_->BackingDirectoryName);
        });
        FileRequestTest::TearDown();
    }

    // Gives up both things an open leaves in the record, the object reference and the handle.
    // Clearing the fields makes a second call harmless, which matters because tests close the file
    // themselves and TearDown then calls this again.
    static VOID CloseBacking(PFCB Fcb) {
        if (Fcb->BackingFileObject != NULL) ObDereferenceObject(Fcb->BackingFileObject);
        if (Fcb->BackingFileHandle != NULL) ZwClose(Fcb->BackingFileHandle);
        Fcb->BackingFileObject = NULL;
        Fcb->BackingFileHandle = NULL;
    }

    // A kernel open of a C: path as another caller would make it; STATUS_SUCCESS closes it.
    static NTSTATUS TryOpen(PCWSTR Path, ACCESS_MASK Access, ULONG Share, ULONG Options = FILE_NON_DIRECTORY_FILE) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        IO_STATUS_BLOCK ioStatus;
        HANDLE handle;
        // FILE_SYNCHRONOUS_IO_NONALERT requires SYNCHRONIZE, so it is added here and callers name
        // just the access they want to test. FILE_OPEN creates nothing: probing a missing file
        // fails and does not leave a new one behind.
        NTSTATUS status = ZwCreateFile(&handle, Access | SYNCHRONIZE, &attributes, &ioStatus, NULL, 0, Share, FILE_OPEN,
                                       Options | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
        if (NT_SUCCESS(status)) ZwClose(handle);
        return status;
    }
    // Nobody else holds the file: an exclusive open succeeds.
    static BOOLEAN NothingHolds(PCWSTR Path) { return TryOpen(Path, GENERIC_READ | GENERIC_WRITE, 0) == STATUS_SUCCESS; }

    PLINK_OBJECT link_ = nullptr;
    PFCB file_ = nullptr;
};

constexpr PCWSTR FilePath = u"\\??\\C:\\backing\\File.txt";

// One way to open the backing file: the first fields are what the record and the call are given,
// the last two what the open and a competing writer must get.
struct OPEN_CASE {
    const char* Name;
    ULONG RoutingFlags;
    BOOLEAN DeleteOnClose;
    ULONG Disposition;
    NTSTATUS Status;
    NTSTATUS OtherWriter;  // a second caller opening for write meanwhile
};

// Where the open succeeds, a competing writer meets a sharing violation; where it fails, the
// writer gets in, which shows that the failed open left nothing behind. Deleting on close needs
// DELETE access, so together with read-only routing it is refused with STATUS_CANNOT_DELETE.
const OPEN_CASE OpenCases[] = {
    {"ReadWrite", 0, FALSE, FILE_OPEN, STATUS_SUCCESS, STATUS_SHARING_VIOLATION},
    {"ReadOnly", BACKING_ROUTING_READ_ONLY, FALSE, FILE_OPEN, STATUS_SUCCESS, STATUS_SHARING_VIOLATION},
    {"ReadOnlyDeleteOnClose", BACKING_ROUTING_READ_ONLY, TRUE, FILE_OPEN, STATUS_CANNOT_DELETE, STATUS_SUCCESS},
    {"DeleteOnClose", 0, TRUE, FILE_OPEN, STATUS_SUCCESS, STATUS_SHARING_VIOLATION},
    {"CreateExisting", 0, FALSE, FILE_CREATE, STATUS_OBJECT_NAME_COLLISION, STATUS_SUCCESS},
};

class BackingOpenTest : public BackingTest, public ::testing::WithParamInterface<OPEN_CASE> {};

TEST_P(BackingOpenTest, OpensWithItsAccessAndSharesOnlyReading) {
    const OPEN_CASE& each = GetParam();
    // The routing flags are read from the record and are not an argument of the open, so they must
    // be set before it.
    file_->BackingRoutingFlags = each.RoutingFlags;
    RunAsSystemThread([&] {
        // A failed ASSERT in here leaves the lambda and not the test, so the check of the host
        // file at the end runs regardless.
        ASSERT_EQ(BackingFileOpen(file_, each.Disposition, each.DeleteOnClose, NULL, FILE_ATTRIBUTE_NORMAL), each.Status);
        EXPECT_EQ(file_->BackingFileObject != NULL, NT_SUCCESS(each.Status));
        // The competitor itself shares reading, writing and deleting, so a violation can come only
        // from what the record's open refuses to share. With narrower sharing it could fail
        // because of the access the record's open already holds.
        EXPECT_EQ(TryOpen(FilePath, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE),
                  each.OtherWriter);
        EXPECT_EQ(TryOpen(FilePath, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE),
                  STATUS_SUCCESS)
            << "readers share it";
        // The handle is asked which access it was really granted, since the sharing checks above
        // cannot tell a read-only open from one with write access.
        if (NT_SUCCESS(each.Status)) {
            IO_STATUS_BLOCK ioStatus;
            FILE_ACCESS_INFORMATION access = {};
            ASSERT_EQ(ZwQueryInformationFile(file_->BackingFileHandle, &ioStatus, &access, sizeof(access),
                                             FileAccessInformation),
                      STATUS_SUCCESS);
            EXPECT_EQ((access.AccessFlags & FILE_WRITE_DATA) != 0, !(each.RoutingFlags & BACKING_ROUTING_READ_ONLY))
                << "read-only: read access only";
            EXPECT_EQ((access.AccessFlags & DELETE) != 0, each.DeleteOnClose);
        }
        // Closed before the host folder is looked at, because a file marked for deletion goes when
        // its last handle is closed.
        CloseBacking(file_);
    });
    // For DeleteOnClose both conditions hold, so the file must be gone. For ReadOnlyDeleteOnClose
    // the open failed, the second condition is false and the file must still be there.
    EXPECT_EQ(std::filesystem::exists(MachineTest::root_ + "/C/backing/File.txt"), !(each.DeleteOnClose && NT_SUCCESS(each.Status)))
        << "delete on close asked for DELETE and the file went at the close";
}

// The row's name becomes part of the test's name, so it must be unique within the table and
// consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BackingOpenTest, ::testing::ValuesIn(OpenCases),
                         [](const ::testing::TestParamInfo<OPEN_CASE>& info) { return std::string(info.param.Name); });

TEST_F(BackingTest, AnOpenOfADirectoryAsksOnlyForItsAttributesAndTheInformationOptionFillsTheRecord) {
    RunAsSystemThread([&] {
        // With this option set on the volume, the open also copies size and times into the record.
        // It has to be set before the open.
        vcb_->VcbOptions |= VCB_OPTION_BACKING_FILE_INFORMATION;
        // The information is marked stale first, so that the check below proves the open cleared
        // the marks and did not just find them clear.
        file_->FcbState |= FCB_STATE_STALE_INFORMATION;
        ASSERT_EQ(BackingFileOpen(file_, FILE_OPEN, FALSE, NULL, 0), STATUS_SUCCESS);
        EXPECT_EQ(file_->Header.FileSize.QuadPart, 12);
        EXPECT_NE(file_->LastWriteTime.QuadPart, 0);
        // The mask covers several marks. The one for the file id must survive, because this open
        // does not supply an id.
        EXPECT_EQ(file_->FcbState & FCB_STATE_STALE_INFORMATION, (ULONG)FCB_STATE_STALE_FILE_ID)
            << "all but the file id are fresh";
        CloseBacking(file_);

        PLINK_OBJECT sub = CreateFile(VEXO_NTC_DCB, u"\\Sub", 0x82);
        UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"\\??\\C:\\backing"), name = RTL_CONSTANT_STRING(u"Sub");
        ASSERT_EQ(FsBuildName(sub->Fcb, &prefix, &name, 0), STATUS_SUCCESS);
        ASSERT_EQ(BackingFileOpen(sub->Fcb, FILE_OPEN, FALSE, NULL, FILE_ATTRIBUTE_DIRECTORY), STATUS_SUCCESS);
        // This caller wants to write and shares just reading. It would be refused if the record's
        // open held write access, or if it took part in the sharing check without sharing writes;
        // an open for attributes alone does not take part.
        EXPECT_EQ(TryOpen(u"\\??\\C:\\backing\\Sub", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, FILE_DIRECTORY_FILE),
                  STATUS_SUCCESS)
            << "an attributes-only open shares nothing it could conflict with";
        CloseBacking(sub->Fcb);
    });
}

// Covers three states of the record in turn: no backing file open, its own one open, and the
// resource held by another thread. The second state stays in place for the third, so the last
// query has an open file it must leave alone.
TEST_F(BackingTest, AQueryWithoutAnOpenBackingFileOrWithoutTheResourceUsesATemporaryOpen) {
    RunAsSystemThread([&] {
        UMCB_FILE_INFORMATION info = {};
        ASSERT_EQ(BackingFileQueryInfo(file_, &info, NULL, NULL), STATUS_SUCCESS);
        EXPECT_EQ(info.EndOfFile, 12);
        EXPECT_EQ(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
        EXPECT_EQ(info.FileId, 0u) << "no file id from a query";
        EXPECT_EQ(file_->BackingFileObject, nullptr) << "the temporary open is not the record's";
        EXPECT_TRUE(NothingHolds(FilePath)) << "and it is closed again";

        // C: has no fast query: the answer came through ZwQueryInformationFile.
        FILE_BASIC_INFORMATION basic = {};
        HANDLE handle;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, FilePath);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        IO_STATUS_BLOCK ioStatus;
        // A separate open reads the times directly from C:, as the reference for what the query
        // returned. Attributes are all it needs, and it is closed again before the exclusive probe
        // below.
        ASSERT_EQ(ZwOpenFile(&handle, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &ioStatus, FILE_SHARE_READ,
                             FILE_SYNCHRONOUS_IO_NONALERT),
                  STATUS_SUCCESS);
        ASSERT_EQ(ZwQueryInformationFile(handle, &ioStatus, &basic, sizeof(basic), FileBasicInformation), STATUS_SUCCESS);
        ZwClose(handle);
        EXPECT_EQ(info.LastWriteTime, (ULONGLONG)basic.LastWriteTime.QuadPart);
        EXPECT_EQ(info.CreationTime, (ULONGLONG)basic.CreationTime.QuadPart);

        WCHAR shortName[12];
        // The length is in bytes and goes in as the capacity: 12 characters make 24, enough for
        // the longest 8.3 name.
        USHORT shortLength = sizeof(shortName);
        EXPECT_EQ(BackingFileQueryInfo(file_, &info, shortName, &shortLength), STATUS_INVALID_PARAMETER)
            << "C: keeps no short names; its answer comes back unchanged";
        // The temporary open must be closed on the failing path as well, not just after a
        // successful answer.
        EXPECT_TRUE(NothingHolds(FilePath));

        ASSERT_EQ(BackingFileOpen(file_, FILE_OPEN, FALSE, NULL, 0), STATUS_SUCCESS);
        PFILE_OBJECT own = file_->BackingFileObject;
        ASSERT_EQ(BackingFileQueryInfo(file_, &info, NULL, NULL), STATUS_SUCCESS);
        // With a file of its own the record keeps the same object: the query neither replaces nor
        // closes it.
        EXPECT_EQ(file_->BackingFileObject, own);
    });

    // Another thread holds the record: the query neither waits for it nor touches the
    // record's backing file, which that thread may be closing.
    KEVENT held, release;
    // Notification events stay signalled once set, so it does not matter whether the other thread
    // reaches its wait before or after the event is set.
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    // The thread gets the address of this function object and uses both events by reference. They
    // live on this stack frame, so the frame must outlast the thread.
    std::function<void()> holder = [&] {
        ExAcquireResourceExclusiveLite(file_->Header.Resource, TRUE);
        KeSetEvent(&held, 0, FALSE);
        // The resource stays held until the query has returned. A query that waited for it would
        // therefore hang here and not merely be slow.
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, NULL);
        ExReleaseResourceLite(file_->Header.Resource);
    };
    PETHREAD thread = StartThread(&holder);
    RunAsSystemThread([&] {
        KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, NULL);
        // Counted after the holder has signalled, when it has nothing left to do but wait, so the
        // rise measured below belongs to the query.
        ULONG opensBefore = PlatFaultCallCount("IoAllocateIrp");
        UMCB_FILE_INFORMATION info = {};
        // EXPECT and not ASSERT: leaving the lambda here would skip setting release, and the join
        // below would then wait forever.
        EXPECT_EQ(BackingFileQueryInfo(file_, &info, NULL, NULL), STATUS_SUCCESS);
        EXPECT_EQ(info.EndOfFile, 12);
        EXPECT_GT(PlatFaultCallCount("IoAllocateIrp"), opensBefore) << "an open of its own reached C:";
        KeSetEvent(&release, 0, FALSE);
    });
    // Must come before the events and the function object go out of scope, as the holder still
    // uses them while it releases the resource.
    Join(thread);
}

// The serving thread answers with a handle of its own process; the driver opens the file
// again as that thread.
class TakeOverTest : public BackingTest {
protected:
    // A handle of the serving process on C:'s File.txt, opened by its serving thread.
    HANDLE ServerOpen(ACCESS_MASK Access, ULONG Share) {
        HANDLE handle = NULL;
        serving_->Run([&](HANDLE) {
            UNICODE_STRING name;
        RtlInitUnicodeString(&name, FilePath);
            OBJECT_ATTRIBUTES attributes;
            // Without OBJ_KERNEL_HANDLE the handle goes into the table of the serving process. It
            // means nothing elsewhere, so taking it over and closing it also run in the serving
            // thread.
            InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
            IO_STATUS_BLOCK ioStatus;
            EXPECT_EQ(ZwCreateFile(&handle, Access | SYNCHRONIZE, &attributes, &ioStatus, NULL, 0, Share, FILE_OPEN,
                                   FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0),
                      STATUS_SUCCESS);
        });
        return handle;
    }
    // Runs the take-over in the serving thread, where the handle value can be resolved and where
    // the access check sees that thread's rights. The status starts as pending, so a body that did
    // not run cannot pass for a success.
    NTSTATUS TakeOver(HANDLE Handle, ACCESS_MASK Access, PFILE_OBJECT* FileObject, PHANDLE KernelHandle,
                      PUNICODE_STRING Name) {
        NTSTATUS status = STATUS_PENDING;
        serving_->Run([&](HANDLE) { status = BackingFileReferenceHandle(Handle, Access, 0, FileObject, KernelHandle, Name); });
        return status;
    }
    // The close is itself a check: it fails if the driver closed the server's handle during the
    // take-over.
    VOID ServerClose(HANDLE Handle) {
        serving_->Run([&](HANDLE) { EXPECT_EQ(ZwClose(Handle), STATUS_SUCCESS); });
    }
};

TEST_F(TakeOverTest, TheDriverHoldsItsOwnOpenAndTheServerKeepsItsHandle) {
    // The server shares reading and holds no write access, so the driver's second open for
    // reading, which shares reading too, fits beside it.
    HANDLE server = ServerOpen(GENERIC_READ, FILE_SHARE_READ);
    PFILE_OBJECT fileObject = NULL;
    HANDLE kernelHandle = NULL;
    UNICODE_STRING name = {};
    // On success the caller owns three things: a reference on the file object, a kernel handle and
    // the name's buffer. The end of the test releases each of them.
    ASSERT_EQ(TakeOver(server, GENERIC_READ, &fileObject, &kernelHandle, &name), STATUS_SUCCESS);
    // Length counts bytes, hence the division by two. The name that comes back is the one on the
    // device, not the drive-letter path the server used.
    EXPECT_EQ(std::u16string(name.Buffer, name.Length / 2), u"\\Device\\HarddiskVolume1\\backing\\File.txt");
    ServerClose(server);  // the server's own handle was still its own
    RunAsSystemThread([&] {
        // The server's handle is closed by now, so a violation can come only from the driver's
        // open.
        EXPECT_EQ(TryOpen(FilePath, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE), STATUS_SHARING_VIOLATION)
            << "the driver's open shares reading only";
        ObDereferenceObject(fileObject);
        ZwClose(kernelHandle);
        FreeCountedStringBuffer(&name);
        EXPECT_TRUE(NothingHolds(FilePath));
    });
}

// The file's descriptor no longer lets the serving process read it, though its handle from
// before still may: the driver's own open is checked as the serving thread's and refused.
TEST_F(TakeOverTest, TheReopenIsCheckedAgainstTheServingThreadNotTheKernel) {
    HANDLE server = ServerOpen(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    RunAsSystemThread([&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, FilePath);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        IO_STATUS_BLOCK ioStatus;
        HANDLE handle;
        // Replacing the descriptor needs WRITE_DAC. This open shares everything because the
        // server's handle is still open beside it.
        ASSERT_EQ(ZwOpenFile(&handle, WRITE_DAC | SYNCHRONIZE, &attributes, &ioStatus,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_SYNCHRONOUS_IO_NONALERT),
                  STATUS_SUCCESS);
        UCHAR descriptor[64] = {}, acl[16] = {};
        ASSERT_EQ(RtlCreateSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
        ASSERT_EQ(RtlCreateAcl((PACL)acl, sizeof(acl), ACL_REVISION), STATUS_SUCCESS);
        // The list is present but has no entries, which grants access to nobody. Passing no list
        // at all would mean the opposite and let everyone in.
        ASSERT_EQ(RtlSetDaclSecurityDescriptor(descriptor, TRUE, (PACL)acl, FALSE), STATUS_SUCCESS);
        // Access is checked when a file is opened, so the handle the server already has keeps its
        // rights; what changes is the outcome of the next checked open.
        ASSERT_EQ(NtSetSecurityObject(handle, DACL_SECURITY_INFORMATION, descriptor), STATUS_SUCCESS);
        ZwClose(handle);
        EXPECT_EQ(TryOpen(FilePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE), STATUS_SUCCESS)
            << "the kernel's own opens are not checked";
    });
    PFILE_OBJECT fileObject = NULL;
    HANDLE kernelHandle = NULL;
    UNICODE_STRING name = {};
    // Reading would succeed here if the driver opened the file with the kernel's rights, as the
    // probe above did. The refusal shows that the serving thread's rights decide.
    EXPECT_EQ(TakeOver(server, GENERIC_READ, &fileObject, &kernelHandle, &name), STATUS_ACCESS_DENIED);
    EXPECT_EQ(fileObject, nullptr);
    EXPECT_EQ(name.Buffer, nullptr);
    ServerClose(server);
}

// One refused take-over: how the server opened the file, which access the driver asks for, an
// allocation that may be made to fail, and the status expected.
struct REFUSAL_CASE {
    const char* Name;
    ACCESS_MASK ServerAccess;
    ULONG ServerShare;
    ACCESS_MASK Asked;
    const char* FailingRoutine;  // injected, or none
    ULONG FailingCall;           // the routine's call that fails
    NTSTATUS Status;
};

// The first and third rows ask for more than the server's handle was granted. In the second the
// handle would do, but the server holds write access while the driver's open shares only reading,
// so the two opens conflict.
const REFUSAL_CASE RefusalCases[] = {
    {"HandleWithoutTheAccess", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ, nullptr, 0,
     STATUS_ACCESS_DENIED},
    {"ServerHoldsWriteAccess", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ, nullptr,
     0, STATUS_SHARING_VIOLATION},
    {"HandleWithoutWriteAccess", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ | GENERIC_WRITE,
     nullptr, 0, STATUS_ACCESS_DENIED},
    {"NoPoolForTheName", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, "ExAllocatePoolWithTag", 1,
     STATUS_INSUFFICIENT_RESOURCES},
    // The name's two queries ask the file system with an IRP each before the open sends its own.
    {"TheOpenFails", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, "IoAllocateIrp", 3, STATUS_INSUFFICIENT_RESOURCES},
};

class TakeOverRefusalTest : public TakeOverTest, public ::testing::WithParamInterface<REFUSAL_CASE> {};

TEST_P(TakeOverRefusalTest, ARefusedTakeOverLeavesNothingOpen) {
    const REFUSAL_CASE& each = GetParam();
    HANDLE server = ServerOpen(each.ServerAccess, each.ServerShare);
    PFILE_OBJECT fileObject = NULL;
    HANDLE kernelHandle = NULL;
    UNICODE_STRING name = {};
    // Set after the server's own open, so that its requests are not counted: call 1 is the first
    // one made by the take-over.
    if (each.FailingRoutine) PlatFaultInject(each.FailingRoutine, each.FailingCall, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(TakeOver(server, each.Asked, &fileObject, &kernelHandle, &name), each.Status);
    if (each.FailingRoutine) PlatFaultClear(each.FailingRoutine);
    EXPECT_EQ(fileObject, nullptr);
    EXPECT_EQ(name.Buffer, nullptr);
    ServerClose(server);
    // An exclusive probe fails on a leftover handle, whoever owns it, so the server's handle has
    // to be closed first.
    RunAsSystemThread([&] { EXPECT_TRUE(NothingHolds(FilePath)) << "no handle of the driver's is left"; });
}

INSTANTIATE_TEST_SUITE_P(Cases, TakeOverRefusalTest, ::testing::ValuesIn(RefusalCases),
                         [](const ::testing::TestParamInfo<REFUSAL_CASE>& info) { return std::string(info.param.Name); });

// One look-up and its answer. Rows that expect a failing status are compared by that status alone.
struct LOOKUP_CASE {
    const char* Name;
    PCWSTR Directory;  // the directory's full name on the volume
    PCWSTR Component;
    USHORT TrueNameCapacity;  // bytes
    NTSTATUS Status;
    PCWSTR TrueName;  // none: length 0
    LONGLONG EndOfFile;
};

// A true name comes back only where it differs from the name asked for: FILE.TXT yields File.txt,
// while File.txt yields length 0. In TrueNameTooLong the 8 characters need 16 bytes and 14 are
// offered, which gives STATUS_BUFFER_OVERFLOW.
const LOOKUP_CASE LookupCases[] = {
    {"SameCase", u"\\", u"File.txt", 64, STATUS_SUCCESS, nullptr, 12},
    {"OtherCase", u"\\", u"FILE.TXT", 64, STATUS_SUCCESS, u"File.txt", 12},
    {"TrueNameTooLong", u"\\", u"file.txt", 14, STATUS_BUFFER_OVERFLOW, nullptr, 12},
    {"Below", u"\\Sub", u"DEEP.bin", 64, STATUS_SUCCESS, u"deep.bin", 1},
    {"Directory", u"\\", u"sub", 64, STATUS_SUCCESS, u"Sub", 0},
    {"Missing", u"\\", u"none.txt", 64, STATUS_OBJECT_NAME_NOT_FOUND, nullptr, 0},
    {"MissingDirectory", u"\\Gone", u"x", 64, STATUS_OBJECT_NAME_NOT_FOUND, nullptr, 0},
    {"Dot", u"\\Sub", u".", 64, STATUS_OBJECT_NAME_INVALID, nullptr, 0},
    {"DotDot", u"\\Sub", u"..", 64, STATUS_OBJECT_NAME_INVALID, nullptr, 0},
    {"HostLinkOutOfC", u"\\", u"out", 64, STATUS_OBJECT_NAME_INVALID, nullptr, 0},
};

class BackingLookupTest : public BackingTest, public ::testing::WithParamInterface<LOOKUP_CASE> {};

TEST_P(BackingLookupTest, LooksUpBelowTheBackingDirectory) {
    const LOOKUP_CASE& each = GetParam();
    // The link points to the machine's root folder, which lies above the folder for C:, so
    // following it would leave the drive.
    std::filesystem::create_directory_symlink(MachineTest::root_, MachineTest::root_ + "/C/backing/out");
    RunAsSystemThread([&] {
        // The root already has a link; other directories get a record here. For \Gone this makes a
        // record on the volume with no folder on C:, so the failure has to come from the backing
        // side.
        PLINK_OBJECT directory = std::u16string(each.Directory) == u"\\" ? rootLink_
                                                                        : CreateFile(VEXO_NTC_DCB, each.Directory, 0x90);
        UNICODE_STRING component;
        RtlInitUnicodeString(&component, each.Component);
        UMCB_FILE_INFORMATION info = {};
        WCHAR trueName[32] = {};
        // In bytes, the capacity on the way in and the name's length on the way out. The array
        // holds 32 characters, so a row may give at most 64.
        USHORT trueLength = each.TrueNameCapacity;
        ASSERT_EQ(BackingDirectoryLookup(vcb_, directory, &component, &info, trueName, &trueLength), each.Status);
        // STATUS_BUFFER_OVERFLOW is a warning, which NT_SUCCESS does not accept, so that row ends
        // here as well.
        if (!NT_SUCCESS(each.Status)) return;
        EXPECT_EQ(info.EndOfFile, each.EndOfFile);
        // Unlike the query by handle, which leaves the id at 0, a look-up in the directory
        // delivers one.
        EXPECT_NE(info.FileId, 0u);
        EXPECT_EQ(info.NumberOfLinks, 1u);
        std::u16string expected = each.TrueName ? each.TrueName : u"";
        EXPECT_EQ(std::u16string(trueName, trueLength / 2), expected);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, BackingLookupTest, ::testing::ValuesIn(LookupCases),
                         [](const ::testing::TestParamInfo<LOOKUP_CASE>& info) { return std::string(info.param.Name); });

TEST_F(BackingTest, ARenameMovesTheBackingFile) {
    RunAsSystemThread([&] {
        ASSERT_EQ(BackingFileOpen(file_, FILE_OPEN, FALSE, NULL, 0), STATUS_SUCCESS);
        UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\??\\C:\\backing\\Sub\\moved.txt");
        // The first attempt fails for want of memory and the second uses the same handle, which
        // shows that a failed rename leaves the open file usable and in place.
        PlatFaultInject("ExAllocatePoolWithTag", 1, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(BackingFileRename(file_->BackingFileHandle, NULL, &target, FALSE), STATUS_INSUFFICIENT_RESOURCES);
        PlatFaultClear("ExAllocatePoolWithTag");
        ASSERT_EQ(BackingFileRename(file_->BackingFileHandle, NULL, &target, FALSE), STATUS_SUCCESS);
        CloseBacking(file_);
    });
    EXPECT_TRUE(std::filesystem::exists(MachineTest::root_ + "/C/backing/Sub/moved.txt"));
    EXPECT_FALSE(std::filesystem::exists(MachineTest::root_ + "/C/backing/File.txt"));
}

// The volume's query goes to the backing file in an IRP of its own; with waiting its status
// is the caller's to complete the request with, without waiting the request completes when
// C: completes the forwarded one.
TEST_F(BackingTest, AForwardedQueryAnswersTheCallerWithAndWithoutWaiting) {
    PFILE_OBJECT volumeFile = Open(file_, link_, 0x83);
    // Opened once and used by both loops; TearDown closes it.
    RunAsSystemThread([&] { ASSERT_EQ(BackingFileOpen(file_, FILE_OPEN, FALSE, NULL, 0), STATUS_SUCCESS); });
    for (BOOLEAN wait : {TRUE, FALSE}) {
        SCOPED_TRACE(wait ? "wait" : "no wait");
        FILE_STANDARD_INFORMATION standard = {};
        SENT_IRP sent = {};
        // Kept apart from the status in the IRP, because the two differ without waiting: the call
        // returns STATUS_PENDING while the request ends with success.
        NTSTATUS returned = STATUS_UNSUCCESSFUL;
        auto sender = Send(
            &sent, volumeFile,
            [&](PIRP_CONTEXT IrpContext, PIRP Irp) {
                returned = FsForwardToBackingFile(IrpContext, Irp, file_->BackingFileObject, wait);
                return returned;
            },
            [&](PIRP Irp) {
                // Sets up the IRP as the I/O manager would for a query of the standard
                // information: a system buffer for the answer, its length and the class.
                Irp->AssociatedIrp.SystemBuffer = &standard;
                PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
                stack->Parameters.QueryFile.Length = sizeof(standard);
                stack->Parameters.QueryFile.FileInformationClass = FileStandardInformation;
            });
        ASSERT_TRUE(sender->Wait());
        sender.reset();
        EXPECT_EQ(returned, wait ? STATUS_SUCCESS : STATUS_PENDING);
        EXPECT_EQ(sent.IoStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(sent.IoStatus.Information, sizeof(standard));
        EXPECT_EQ(standard.EndOfFile.QuadPart, 12);
    }
    for (BOOLEAN wait : {TRUE, FALSE}) {
        SCOPED_TRACE(wait ? "no IRP, wait" : "no IRP, no wait");
        SENT_IRP sent = {};
        auto sender = Send(&sent, volumeFile, [&](PIRP_CONTEXT IrpContext, PIRP Irp) {
            // Injected inside the handler, so the IRP of the request itself already exists and the
            // first allocation to fail is that of the forwarded one.
            PlatFaultInject("IoAllocateIrp", 1, STATUS_INSUFFICIENT_RESOURCES);
            NTSTATUS status = FsForwardToBackingFile(IrpContext, Irp, file_->BackingFileObject, wait);
            PlatFaultClear("IoAllocateIrp");
            return wait ? status : STATUS_PENDING;  // without waiting it completed the request itself
        });
        ASSERT_TRUE(sender->Wait());
        EXPECT_EQ(sent.IoStatus.Status, STATUS_INSUFFICIENT_RESOURCES);
    }
    SENT_IRP sent = {};
    auto sender = Send(&sent, volumeFile, [&](PIRP_CONTEXT IrpContext, PIRP Irp) {
        return FsForwardToBackingFile(IrpContext, Irp, NULL, TRUE);
    });
    ASSERT_TRUE(sender->Wait());
    EXPECT_EQ(sent.IoStatus.Status, STATUS_UNSUCCESSFUL) << "no backing file";
}


// A rename into a directory whose lower levels have no counterpart yet makes them, below the
// nearest ancestor that has one or below the backing directory itself; a failure on the way
// leaves no handle open.
TEST_F(BackingTest, MissingParentsAreMadeBelowTheNearestAncestorThatHasABackingName) {
    RunAsSystemThread([&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\??\\C:\\backing");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        IO_STATUS_BLOCK ioStatus;
        // Levels without a named ancestor are made relative to this handle, so the volume needs it
        // before the last part of the test.
        ASSERT_EQ(ZwOpenFile(&vcb_->BackingDirectoryHandle, FILE_TRAVERSE | SYNCHRONIZE, &attributes, &ioStatus,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT),
                  STATUS_SUCCESS);
        // Of the directories made here, \Sub alone gets a backing name. \Sub\One\Two must
        // therefore be built below it, while \New\Level finds no named ancestor and starts at the
        // backing directory.
        PLINK_OBJECT sub = CreateFile(VEXO_NTC_DCB, u"\\Sub", 0x91);
        UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"\\??\\C:\\backing"), subName = RTL_CONSTANT_STRING(u"Sub");
        ASSERT_EQ(FsBuildName(sub->Fcb, &prefix, &subName, 0), STATUS_SUCCESS);
        PLINK_OBJECT deep = CreateFile(VEXO_NTC_DCB, u"\\Sub\\One\\Two", 0x92);
        PLINK_OBJECT top = CreateFile(VEXO_NTC_DCB, u"\\New\\Level", 0x93);

        // Each request on the way fails in turn until none does; each failure is the answer
        // and leaves no handle of a level made before it.
        NTSTATUS status = STATUS_PENDING;
        // With call 1 the first request fails, with call 2 the first passes and the second fails,
        // and so on until a round needs fewer requests than the number injected. The limit of 20
        // ends the loop if success does not come.
        for (ULONG call = 1; call <= 20 && status != STATUS_SUCCESS; call++) {
            PlatFaultInject("IoAllocateIrp", call, STATUS_INSUFFICIENT_RESOURCES);
            status = BackingFileCreateParents(deep->Fcb, deep);
            // Cleared before the checks, because the probe below sends requests of its own and a
            // fault that has not struck yet would hit it.
            PlatFaultClearAll();
            SCOPED_TRACE(call);
            if (status != STATUS_SUCCESS) {
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            }
            // Early rounds may fail before this level is made. Once it exists it stays for later
            // rounds, and the exclusive open shows whether a handle on it was left behind.
            if (std::filesystem::exists(MachineTest::root_ + "/C/backing/Sub/One")) {
                EXPECT_EQ(TryOpen(u"\\??\\C:\\backing\\Sub\\One", GENERIC_READ | GENERIC_WRITE, 0, FILE_DIRECTORY_FILE),
                          STATUS_SUCCESS);
            }
            if (status == STATUS_SUCCESS) {
                EXPECT_NE(sub->Fcb->BackingFileObject, nullptr) << "the ancestor's was opened";
            }
            // Closing the ancestor makes the next round open it again, so that request is among
            // those that can fail.
            CloseBacking(sub->Fcb);
        }
        // Tells a loop that ended in success from one that ran into its limit.
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(BackingFileCreateParents(top->Fcb, top), STATUS_SUCCESS);
        EXPECT_EQ(BackingFileCreateParents(rootLink_->Fcb, rootLink_), STATUS_SUCCESS) << "nothing to do for the root";
        // The test opened this handle and so closes it; clearing the field keeps later code from
        // using a closed handle.
        ZwClose(vcb_->BackingDirectoryHandle);
        vcb_->BackingDirectoryHandle = NULL;
    });
    // The directory passed in is itself made, not just the levels above it.
    EXPECT_TRUE(std::filesystem::is_directory(MachineTest::root_ + "/C/backing/Sub/One/Two"));
    EXPECT_TRUE(std::filesystem::is_directory(MachineTest::root_ + "/C/backing/New/Level"));
}

}  // namespace
