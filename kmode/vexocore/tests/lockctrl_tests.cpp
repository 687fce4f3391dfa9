// Lock control on a volume built by hand, as the I/O manager sends it and as it calls the
// file system's fast I/O: only a handle of a file takes byte-range locks (a directory, the
// root, the volume and a stream file are refused), a file a backing file serves leaves its
// fast calls to the request path, which hands them on, the fast-I/O state follows the locks,
// and a request that may not wait for its busy file is posted and served on the volume's
// posting worker once the file is free.
#include "volume_test.h"

namespace {

// A lock request as NtLockFile builds it; the length lives as long as the request.
struct SENT_LOCK {
    SENT_IRP Sent;
    LARGE_INTEGER Length;
};

VOID SendLock(PDEVICE_OBJECT Volume, SENT_LOCK* Lock, PFILE_OBJECT FileObject, LONGLONG Offset, LONGLONG Length,
              UCHAR MinorFunction, BOOLEAN Synchronous) {
    PIRP irp = AllocateRecordedIrp(&Lock->Sent, Volume->StackSize);
    ASSERT_NE(irp, nullptr);
    if (Synchronous) irp->Flags = IRP_SYNCHRONOUS_API;
    Lock->Length.QuadPart = Length;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_LOCK_CONTROL;
    stack->MinorFunction = MinorFunction;
    stack->Flags = SL_EXCLUSIVE_LOCK | SL_FAIL_IMMEDIATELY;
    stack->FileObject = FileObject;
    stack->Parameters.LockControl.Length = &Lock->Length;
    stack->Parameters.LockControl.ByteOffset.QuadPart = Offset;
    Lock->Sent.Returned = IoCallDriver(Volume, irp);
}

}  // namespace

TEST_F(VolumeTest, OnlyAHandleOfAFileTakesLocks) {
    RunAsSystemThread([&] {
        const struct {
            const char* Name;
            PVOID Record;
            BOOLEAN WithCcb;
            NTSTATUS Status;
        } rows[] = {
            {"a file's handle", CreateFcb(VEXO_NTC_FCB), TRUE, STATUS_SUCCESS},
            {"a file's stream file", CreateFcb(VEXO_NTC_FCB), FALSE, STATUS_INVALID_PARAMETER},
            {"a directory", CreateFcb(VEXO_NTC_DCB), TRUE, STATUS_INVALID_PARAMETER},
            {"the root", CreateFcb(VEXO_NTC_ROOT_DCB), TRUE, STATUS_INVALID_PARAMETER},
            {"the volume's handle", vcb_, TRUE, STATUS_INVALID_PARAMETER},
            {"the volume", vcb_, FALSE, STATUS_INVALID_PARAMETER},
        };
        for (const auto& row : rows) {
            for (UCHAR minor : {IRP_MN_LOCK, IRP_MN_UNLOCK_ALL}) {
                SENT_LOCK lock;
                SendLock(volume_, &lock, CreateFileObject(row.Record, row.WithCcb), 0, 10, minor, TRUE);
                EXPECT_EQ(WaitFor(&lock.Sent), row.Status) << row.Name << ", minor " << (int)minor;
            }
        }
    });
}

// Nothing of the request is served while the file is held: it completes on the worker, with
// the lock taken, once the holder lets go.
TEST_F(VolumeTest, ALockThatMayNotWaitForItsBusyFileIsPosted) {
    RunAsSystemThread([&] {
        PFCB fcb = CreateFcb(VEXO_NTC_FCB);
        PFILE_OBJECT posted = CreateFileObject(fcb);
        PFILE_OBJECT other = CreateFileObject(fcb);
        SENT_LOCK lock;
        {
            RESOURCE_HOLDER holder({fcb->Header.Resource});
            SendLock(volume_, &lock, posted, 0, 10, IRP_MN_LOCK, FALSE);
            EXPECT_EQ(lock.Sent.Returned, STATUS_PENDING);
            EXPECT_EQ(KeReadStateEvent(&lock.Sent.Done), 0) << "served while the file was held";
            EXPECT_FALSE(FsRtlAreThereCurrentFileLocks(fcb->FileLock));
            holder.LetGo();
        }
        EXPECT_EQ(WaitFor(&lock.Sent), STATUS_SUCCESS);
        EXPECT_NE(lock.Sent.CompletingThread, PsGetCurrentThread()) << "completed on the worker";
        SENT_LOCK conflicting;
        SendLock(volume_, &conflicting, other, 5, 1, IRP_MN_LOCK, TRUE);
        EXPECT_EQ(WaitFor(&conflicting.Sent), STATUS_LOCK_NOT_GRANTED) << "the posted lock holds the range";
        SENT_LOCK unlock;
        SendLock(volume_, &unlock, posted, 0, 10, IRP_MN_UNLOCK_SINGLE, TRUE);
        EXPECT_EQ(WaitFor(&unlock.Sent), STATUS_SUCCESS);
    });
}

// The file system's fast lock calls answer for every kind of open as the request does; a
// file a backing file serves answers FALSE, so its locks reach the backing file by request.
TEST_F(VolumeTest, FastLocksAnswerByKindOfOpenAndFollowTheFastIoState) {
    RunAsSystemThread([&] {
        PFAST_IO_DISPATCH table = FsBuildFastIoTable();
        PFCB backed = CreateFcb(VEXO_NTC_FCB);
        backed->FcbState |= FCB_STATE_BACKING_FILE;
        const struct {
            const char* Name;
            PVOID Record;
            BOOLEAN WithCcb;
            BOOLEAN Answered;
            NTSTATUS Status;
        } rows[] = {
            {"a file's handle", CreateFcb(VEXO_NTC_FCB), TRUE, TRUE, STATUS_SUCCESS},
            {"a file a backing file serves", backed, TRUE, FALSE, STATUS_PENDING},
            {"a file's stream file", CreateFcb(VEXO_NTC_FCB), FALSE, TRUE, STATUS_INVALID_PARAMETER},
            {"a directory", CreateFcb(VEXO_NTC_DCB), TRUE, TRUE, STATUS_INVALID_PARAMETER},
            {"the volume's handle", vcb_, TRUE, TRUE, STATUS_INVALID_PARAMETER},
        };
        for (const auto& row : rows) {
            PFILE_OBJECT file = CreateFileObject(row.Record, row.WithCcb);
            LARGE_INTEGER offset = {}, length = {.QuadPart = 10};
            PEPROCESS process = PsGetCurrentProcess();
            IO_STATUS_BLOCK ioStatus = {{STATUS_PENDING}, 0};
            EXPECT_EQ(table->FastIoLock(file, &offset, &length, process, 1, TRUE, TRUE, &ioStatus, volume_), row.Answered)
                << row.Name;
            EXPECT_EQ(ioStatus.Status, row.Status) << row.Name;
            ioStatus = {{STATUS_PENDING}, 0};
            EXPECT_EQ(table->FastIoUnlockSingle(file, &offset, &length, process, 1, &ioStatus, volume_), row.Answered)
                << row.Name;
            EXPECT_EQ(ioStatus.Status, row.Status) << row.Name;
        }

        PFCB fcb = CreateFcb(VEXO_NTC_FCB);
        PFILE_OBJECT file = CreateFileObject(fcb);
        LARGE_INTEGER offset = {}, length = {.QuadPart = 10};
        IO_STATUS_BLOCK ioStatus = {};
        ASSERT_TRUE(table->FastIoLock(file, &offset, &length, PsGetCurrentProcess(), 2, TRUE, TRUE, &ioStatus, volume_));
        EXPECT_EQ(fcb->Header.IsFastIoPossible, FastIoIsQuestionable) << "with a lock";
        ASSERT_TRUE(table->FastIoUnlockAllByKey(file, PsGetCurrentProcess(), 2, &ioStatus, volume_));
        EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(fcb->Header.IsFastIoPossible, FastIoIsPossible) << "without";
    });
}
