// The oplock tests' fixture: a file's oplock, the holder's and another open's file objects,
// and the requests that reach the package as a file system passes them: oplock control codes
// (the legacy ones and FSCTL_REQUEST_OPLOCK with its records), creates and other requests.
#pragma once

#include "fsrtltest.h"

#include <atomic>
#include <memory>
#include <vector>

// The record's version and the buffers' lengths of a FSCTL_REQUEST_OPLOCK, given to test
// their checks.
struct CACHING_RECORD {
    USHORT Version = REQUEST_OPLOCK_CURRENT_VERSION;
    ULONG InputLength = sizeof(REQUEST_OPLOCK_INPUT_BUFFER);
    ULONG OutputLength = sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER);
};

class OplockTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        FsRtlInitializeOplock(&oplock_);
    }
    void TearDown() override {
        RunAsSystemThread([&] { FsRtlUninitializeOplock(&oplock_); });
        MachineTest::TearDown();
    }

    std::unique_ptr<FSTEST_IRP> Fsctl(PFILE_OBJECT FileObject, ULONG Code, ULONG OpenCount, NTSTATUS* Returned) {
        auto irp = std::make_unique<FSTEST_IRP>(IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_USER_FS_REQUEST, FileObject);
        irp->Stack()->Parameters.FileSystemControl.FsControlCode = Code;
        *Returned = FsRtlOplockFsctrl(&oplock_, irp->Irp(), OpenCount);
        return irp;
    }
    // An oplock request that is granted: held by the package.
    std::unique_ptr<FSTEST_IRP> Grant(PFILE_OBJECT FileObject, ULONG Code, ULONG OpenCount) {
        NTSTATUS returned;
        auto irp = Fsctl(FileObject, Code, OpenCount, &returned);
        EXPECT_EQ(returned, STATUS_PENDING);
        EXPECT_FALSE(irp->Completed());
        return irp;
    }
    std::unique_ptr<FSTEST_IRP> Create(PFILE_OBJECT FileObject, ACCESS_MASK Access, USHORT Share, ULONG Disposition,
                                       ULONG Options = 0) {
        auto irp = std::make_unique<FSTEST_IRP>(IRP_MJ_CREATE, 0, FileObject);
        securities_.push_back(std::make_unique<IO_SECURITY_CONTEXT>());
        securities_.back()->DesiredAccess = Access;
        irp->Stack()->Parameters.Create.SecurityContext = securities_.back().get();
        irp->Stack()->Parameters.Create.Options = (Disposition << 24) | Options;
        irp->Stack()->Parameters.Create.ShareAccess = Share;
        return irp;
    }
    std::unique_ptr<FSTEST_IRP> Io(UCHAR Major, PFILE_OBJECT FileObject) {
        return std::make_unique<FSTEST_IRP>(Major, 0, FileObject);
    }
    // The request's own completion once the oplock let it through (the file system's work).
    static VOID Finish(FSTEST_IRP* Irp) {
        if (Irp->Completed()) return;
        Irp->Irp()->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(Irp->Irp(), IO_NO_INCREMENT);
    }

    // A FSCTL_REQUEST_OPLOCK: a request for the level, or an acknowledgement of it (Flags).
    std::unique_ptr<FSTEST_IRP> Caching(PFILE_OBJECT FileObject, ULONG Flags, ULONG Level, ULONG OpenCount,
                                        NTSTATUS* Returned, CACHING_RECORD Record = {}) {
        auto irp = std::make_unique<FSTEST_IRP>(IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_USER_FS_REQUEST, FileObject);
        buffers_.push_back(std::make_unique<CACHING_BUFFER>());
        CACHING_BUFFER* buffer = buffers_.back().get();
        buffer->In = {Record.Version, sizeof(REQUEST_OPLOCK_INPUT_BUFFER), Level, Flags};
        irp->Irp()->AssociatedIrp.SystemBuffer = buffer;
        irp->Stack()->Parameters.FileSystemControl.FsControlCode = FSCTL_REQUEST_OPLOCK;
        irp->Stack()->Parameters.FileSystemControl.InputBufferLength = Record.InputLength;
        irp->Stack()->Parameters.FileSystemControl.OutputBufferLength = Record.OutputLength;
        *Returned = FsRtlOplockFsctrl(&oplock_, irp->Irp(), OpenCount);
        return irp;
    }
    std::unique_ptr<FSTEST_IRP> GrantCaching(PFILE_OBJECT FileObject, ULONG Level, ULONG OpenCount) {
        NTSTATUS returned;
        auto irp = Caching(FileObject, REQUEST_OPLOCK_INPUT_FLAG_REQUEST, Level, OpenCount, &returned);
        EXPECT_EQ(returned, STATUS_PENDING);
        EXPECT_FALSE(irp->Completed());
        return irp;
    }
    // An oplock request answered as expected: held (STATUS_PENDING) until the teardown that
    // follows, or completed at once with the status.
    void ExpectAnswered(FSTEST_IRP* Irp, NTSTATUS Returned, NTSTATUS Expected) {
        EXPECT_EQ(Returned, Expected);
        EXPECT_EQ(Irp->Completed(), Expected != STATUS_PENDING);
        if (Expected != STATUS_PENDING) {
            EXPECT_EQ(Irp->Status(), Expected);
        }
        FsRtlUninitializeOplock(&oplock_);
        EXPECT_TRUE(Irp->Completed());
    }
    // Defined where the cache-level tests use it.
    void TwoHandleCachingHolders(PFILE_OBJECT Second, PFILE_OBJECT Opener, std::unique_ptr<FSTEST_IRP>* First,
                                 std::unique_ptr<FSTEST_IRP>* Other, std::unique_ptr<FSTEST_IRP>* Create);
    // A held request that raced its break's end: back exactly once, let through or
    // cancelled; the oplock starts afresh for the next round.
    void ExpectResumedOnce(FSTEST_IRP* Irp, const struct RESUMED& Resumed);
    // What a completed FSCTL_REQUEST_OPLOCK tells of its break.
    static const REQUEST_OPLOCK_OUTPUT_BUFFER& Told(FSTEST_IRP* Irp) {
        return *(PREQUEST_OPLOCK_OUTPUT_BUFFER)Irp->Irp()->AssociatedIrp.SystemBuffer;
    }

    OPLOCK oplock_;
    FILE_OBJECT holder_ = FsTestFileObject();
    FILE_OBJECT other_ = FsTestFileObject();
    std::vector<std::unique_ptr<IO_SECURITY_CONTEXT>> securities_;

private:
    union CACHING_BUFFER {
        REQUEST_OPLOCK_INPUT_BUFFER In;
        REQUEST_OPLOCK_OUTPUT_BUFFER Out;
    };
    std::vector<std::unique_ptr<CACHING_BUFFER>> buffers_;
};


// The 35-second acknowledgement time-out passes in 35 ms of the host's.
class OplockTimeOutTest : public OplockTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override {
        MACHINE_BOOT_OPTIONS options;
        options.ClockScale = 1000;
        return options;
    }
};

// A request held for a break and handed back through the file system's routines.
struct RESUMED {
    std::atomic<int> Posted{0};
    std::atomic<int> Resumed{0};
    std::atomic<NTSTATUS> Status{STATUS_PENDING};
};

inline VOID PrePost(PVOID Context, PIRP Irp) { ((RESUMED*)Context)->Posted++; }

inline VOID Resume(PVOID Context, PIRP Irp) {
    auto resumed = (RESUMED*)Context;
    resumed->Status = Irp->IoStatus.Status;
    resumed->Resumed++;
    // The file system finishes the request it gets back.
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

inline void OplockTest::ExpectResumedOnce(FSTEST_IRP* Irp, const RESUMED& Resumed) {
    ASSERT_TRUE(Irp->WaitCompleted());
    EXPECT_EQ(Resumed.Resumed.load(), 1);
    NTSTATUS status = Resumed.Status.load();
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
    RunAsSystemThread([&] {
        FsRtlUninitializeOplock(&oplock_);
        FsRtlInitializeOplock(&oplock_);
    });
}
