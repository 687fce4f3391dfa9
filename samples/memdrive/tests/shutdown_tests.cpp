// The system's shutdown with M: mounted through the Windows cache, on a clock slower than the
// lazy writer's beat, while a program keeps a file it wrote open: the shutdown request the
// system sends the driver's control device brings the cached data to the serving process
// before it completes, later writes fail and reads still reach the drive, and a second
// request touches nothing; and the machine's own shutdown, which ends the programs first,
// goes off with the drive mounted and nothing left hanging.
#include "memdrive_test.h"
#include "program_io.h"

namespace {

const std::u16string DirtyPath = u"M:\\dirty.bin";

class MemDriveShutdownTest : public MemDriveTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 0.1}; }
    MEMDRIVE_CACHING Caching() const override { return MemDriveUsesWindowsCache; }

    void SetUp() override {
        MemDriveTest::SetUp();
        if (HasFatalFailure()) return;
        writer_ = CreateProcess();
        ASSERT_NE(writer_, nullptr);
        PlatRunInProcess(writer_, [&] {
            file_ = ProgramOpen(DirtyPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
            ASSERT_NE(file_, INVALID_HANDLE_VALUE) << GetLastError();
            ASSERT_TRUE(ProgramWrite(file_, data_)) << GetLastError();
        });
        ASSERT_EQ(CountOf("OnWriteFile", u"\\dirty.bin"), 0u) << "the data waits in the Windows cache";
    }

    // IRP_MJ_SHUTDOWN to the top of the stack of the device the name opens, from a system
    // thread, as the system sends it; the request's status.
    NTSTATUS SendShutdown(const std::u16string& Name) {
        NTSTATUS status = STATUS_PENDING;
        RunAsSystemThread([&] {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, Name.c_str());
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
            HANDLE handle;
            IO_STATUS_BLOCK ioStatus = {};
            status = ZwOpenFile(&handle, FILE_READ_ATTRIBUTES, &attributes, &ioStatus,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
            if (!NT_SUCCESS(status)) return;
            PFILE_OBJECT fileObject;
            status = ObReferenceObjectByHandle(handle, 0, IoFileObjectType, KernelMode, (PVOID*)&fileObject, NULL);
            ZwClose(handle);
            if (!NT_SUCCESS(status)) return;
            PDEVICE_OBJECT device = IoGetRelatedDeviceObject(fileObject);
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, device, NULL, 0, NULL, &done, &ioStatus);
            status = IoCallDriver(device, irp);
            if (status == STATUS_PENDING) {
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
                status = ioStatus.Status;
            }
            ObDereferenceObject(fileObject);
        });
        return status;
    }

    const std::string data_ = ProgramPattern(10000, 5);
    PEPROCESS writer_ = nullptr;
    HANDLE file_ = INVALID_HANDLE_VALUE;  // the writer's
};

TEST_F(MemDriveShutdownTest, TheShutdownRequestWritesTheCachedDataBackAndEndsWrites) {
    EXPECT_EQ(SendShutdown(u"\\Device\\torv6"), STATUS_SUCCESS);
    EXPECT_GE(CountOf("OnWriteFile", u"\\dirty.bin"), 1u) << "the cached data reached the serving process";
    EXPECT_EQ(SendShutdown(u"\\Device\\torv6"), STATUS_OBJECT_NAME_NOT_FOUND) << "the control devices went";

    PlatRunInProcess(writer_, [&] {
        EXPECT_FALSE(ProgramWrite(file_, "more"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_WRITE_PROTECT);
        // Inside the file too, where the cache would have taken it without a request.
        LARGE_INTEGER start = {};
        ASSERT_TRUE(SetFilePointerEx(file_, start, NULL, FILE_BEGIN));
        EXPECT_FALSE(ProgramWrite(file_, "more"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_WRITE_PROTECT);
        ASSERT_TRUE(SetFilePointerEx(file_, start, NULL, FILE_BEGIN));
        EXPECT_EQ(ProgramReadToEnd(file_), data_) << "reads still reach the drive";
    });
    // A later request, here through the volume, finds every volume shut down already.
    ClearEvents();
    EXPECT_EQ(SendShutdown(u"\\??\\M:\\"), STATUS_SUCCESS);
    EXPECT_EQ(CountOf("OnWriteFile"), 0u);
    EXPECT_EQ(CountOf("OnFlushFile"), 0u);
    PlatRunInProcess(writer_, [&] { EXPECT_TRUE(CloseHandle(file_)); });
}

// The programs end first, the serving one too and its storage with it, then the cache drops
// what it has and the driver hears the shutdown: the machine goes off, its verifier finding
// nothing, however those overlap. (The serving process's records of a file still open would
// stay behind in the host when it is ended, so the writer lets its file go first.)
TEST_F(MemDriveShutdownTest, TheMachineShutsDownWithTheDriveMounted) {
    PlatRunInProcess(writer_, [&] { EXPECT_TRUE(CloseHandle(file_)); });
    EXPECT_TRUE(Eventually([&] { return (BOOLEAN)(CountOf("OnCloseFile", u"\\dirty.bin") == 1); }));
    ShutdownWithDriveMounted();
}

}  // namespace
