// Flushes as the serving process receives them: the flush notice (kind 18) for a file's
// handle and, after every file, for the volume's, only on volumes that ask for notices; the
// flush then goes on to the storage below the volume. A flush and purge that may not wait is
// refused, a volume's flush that raises in a file lets the file go, and the volume's flush
// worker stops while it retries a busy file.
#include <chrono>
#include <cstring>
#include <thread>

#include <platform/fault.h>

#include "transfer_test.h"

namespace {

class FlushTest : public FileRequestTest {
protected:
    void SetUp() override {
        FileRequestTest::SetUp();
        if (HasFatalFailure()) return;
        RunAsSystemThread([&] { MountVolumeRecord(); });
        // As a mount leaves it: room for the storage below.
        volume_->StackSize = vcb_->StorageDevice->StackSize + 1;
        PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\a.txt", FileContext, 10);
        file_ = link->Fcb;
        fileObject_ = Open(file_, link, 0x44);
        PLINK_OBJECT dir = CreateFile(VEXO_NTC_DCB, u"\\dir", 0x77, 0);
        directory_ = Open(dir->Fcb, dir, 0x45);
        volumeObject_ = CreateFileObject(vcb_);
        rootObject_ = Open(root_, rootLink_, 0x46);
    }

    std::unique_ptr<TRANSFER> Flush(PFILE_OBJECT FileObject) {
        return std::make_unique<TRANSFER>([=, this](SENT_IRP* Sent) {
            SendFlush(Sent, FileObject);
            WaitFor(Sent);
        });
    }

    PFCB file_ = nullptr;
    PFILE_OBJECT fileObject_ = nullptr;
    PFILE_OBJECT directory_ = nullptr;
    PFILE_OBJECT volumeObject_ = nullptr;
    PFILE_OBJECT rootObject_ = nullptr;
};

enum FLUSHED { TheFile, TheVolume, TheRoot, ADirectory };

struct FLUSH_CASE {
    const char* Name;
    FLUSHED Flushed;
    BOOLEAN Notices;
    BOOLEAN Told;
    ULONGLONG ToldContext;
    ULONG Error;
    NTSTATUS Status;
};

const FLUSH_CASE FlushCases[] = {
    {"FileTold", TheFile, TRUE, TRUE, FileContext, 0, STATUS_SUCCESS},
    {"FileRefused", TheFile, TRUE, TRUE, FileContext, 5, STATUS_ACCESS_DENIED},
    {"FileWithoutNotices", TheFile, FALSE, FALSE, 0, 0, STATUS_SUCCESS},
    {"VolumeTold", TheVolume, TRUE, TRUE, 0, 0, STATUS_SUCCESS},
    {"RootIsTheVolume", TheRoot, TRUE, TRUE, 0, 0, STATUS_SUCCESS},
    {"VolumeWithoutNotices", TheVolume, FALSE, FALSE, 0, 0, STATUS_SUCCESS},
    {"OtherDirectoryFlushesNothing", ADirectory, TRUE, FALSE, 0, 0, STATUS_SUCCESS},
};

class FlushCaseTest : public FlushTest, public ::testing::WithParamInterface<FLUSH_CASE> {};

}  // namespace

TEST_P(FlushCaseTest, TheServingProcessHearsOfTheFlushWhenTheVolumeAsks) {
    const FLUSH_CASE& c = GetParam();
    if (c.Notices) vcb_->VcbState |= VCB_STATE_FLAG_MOUNT_0040;
    PFILE_OBJECT target = c.Flushed == TheFile     ? fileObject_
                          : c.Flushed == TheVolume ? volumeObject_
                          : c.Flushed == TheRoot   ? rootObject_
                                                   : directory_;
    serving_->StartExchange();
    auto flush = Flush(target);
    if (c.Told) {
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        UMCB_FLUSH_FILE_REQUEST fields;
        std::memcpy(&fields, &serving_->Request(), sizeof(fields));
        EXPECT_EQ(fields.Kind, UMCB_REQ_FLUSH_FILE);
        EXPECT_EQ(fields.ParameterCount, 0u);
        EXPECT_EQ(fields.FileContext, c.ToldContext);
        serving_->Block->ReplyStatus = c.Error;
        serving_->StartExchange();
    }
    IO_STATUS_BLOCK sent = flush->Join();
    EXPECT_EQ(sent.Status, c.Status);
    EXPECT_EQ(serving_->WaitCall(50), STATUS_TIMEOUT) << "a notice more than the one asked for";
    if (c.Flushed == TheFile) {
        EXPECT_EQ((fileObject_->Flags & FO_FILE_SIZE_CHANGED) != 0, NT_SUCCESS(c.Status));
    }
    vcb_->VcbState &= ~VCB_STATE_FLAG_MOUNT_0040;
}

INSTANTIATE_TEST_SUITE_P(Flushes, FlushCaseTest, ::testing::ValuesIn(FlushCases),
                         [](const ::testing::TestParamInfo<FLUSH_CASE>& info) { return std::string(info.param.Name); });

// The flush notice follows every earlier request of the file, and has no time limit of its
// own: the serving process answers it when it likes.
TEST_F(FlushTest, TheNoticeWaitsForTheFilesEarlierRequests) {
    vcb_->VcbState |= VCB_STATE_FLAG_MOUNT_0040;
    serving_->StartExchange();
    UCHAR buffer[4];
    auto reader = std::make_unique<TRANSFER>([&](SENT_IRP* Sent) {
        SendRead(Sent, fileObject_, 0, 4, buffer, IRP_NOCACHE | IRP_SYNCHRONOUS_API);
        WaitFor(Sent);
    });
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(serving_->Request().Kind, UMCB_REQ_READ_FILE);
    auto flush = Flush(fileObject_);
    SERVING_THREAD second(server_, channelHandle_);
    second.StartExchange();
    EXPECT_EQ(second.WaitCall(100), STATUS_TIMEOUT) << "the notice went ahead of the read";
    serving_->Request().Parameters[0].Length = 4;
    serving_->StartExchange();
    EXPECT_EQ(reader->Join().Status, STATUS_SUCCESS);
    // The notice goes to whichever thread asks first now.
    ASSERT_TRUE(Eventually(
        [&] { return serving_->WaitCall(0) != STATUS_TIMEOUT || second.WaitCall(0) != STATUS_TIMEOUT; }));
    SERVING_THREAD& holder = second.WaitCall(0) != STATUS_TIMEOUT ? second : *serving_;
    EXPECT_EQ(holder.Request().Kind, UMCB_REQ_FLUSH_FILE);
    holder.StartExchange();
    EXPECT_EQ(flush->Join().Status, STATUS_SUCCESS);
    vcb_->VcbState &= ~VCB_STATE_FLAG_MOUNT_0040;
}

// A flush and purge must be able to wait, else it raises STATUS_CANT_WAIT with that status in
// the IRP; once done the file is no longer marked purge in progress and keeps no reference.
TEST_F(FlushTest, AFlushAndPurgeThatMayNotWaitRaisesAndOneThatMayLeavesTheFileAsItWas) {
    for (BOOLEAN wait : {FALSE, TRUE}) {
        SCOPED_TRACE(wait ? "may wait" : "may not wait");
        ULONG references = file_->ReferenceCount;
        NTSTATUS irpStatus = STATUS_PENDING;
        NTSTATUS status = STATUS_PENDING;
        auto sender = Send(&status, fileObject_, [&](PIRP_CONTEXT IrpContext) {
            if (!wait) IrpContext->Flags &= ~IRP_CONTEXT_FLAG_WAIT;
            ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
            NTSTATUS result = STATUS_SUCCESS;
            try {
                FsFlushAndPurgeFile(IrpContext, file_, TRUE);
            } catch (const NT_RAISED_STATUS& raised) {
                result = raised.Status;
            }
            ExReleaseResourceLite(&vcb_->Resource);
            irpStatus = IrpContext->OriginatingIrp->IoStatus.Status;
            return result;
        });
        ASSERT_TRUE(sender->Wait());
        EXPECT_EQ(status, wait ? STATUS_SUCCESS : STATUS_CANT_WAIT);
        EXPECT_EQ(irpStatus == STATUS_CANT_WAIT, !wait);
        EXPECT_EQ(file_->FcbState & FCB_STATE_PURGE_IN_PROGRESS, 0u);
        EXPECT_EQ(file_->ReferenceCount, references);
    }
}

// The volume's flush worker stopped while it keeps finding a queued file busy ends after its
// current wait, leaving the file queued until the file is taken off.
TEST_F(FlushTest, TheFlushWorkerStopsWhileItRetriesABusyFile) {
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    std::atomic<BOOLEAN> held{FALSE};
    std::function<void()> holder = [&] {
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(file_->Header.Resource, TRUE);
        held = TRUE;
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, NULL);
        ExReleaseResourceLite(file_->Header.Resource);
        KeLeaveCriticalRegion();
    };
    PETHREAD holderThread = StartThread(&holder);
    ASSERT_TRUE(Eventually([&] { return (BOOLEAN)held; }));
    RunAsSystemThread([&] { FsQueueFileForFlushWorker(file_, TRUE); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // many passes of the machine's 50 ms
    EXPECT_TRUE(file_->FlushWorkerQueued);
    std::function<void()> stopper = [&] { FsStopFlushWorker(vcb_); };
    PETHREAD stopperThread = StartThread(&stopper);
    Join(stopperThread);
    EXPECT_EQ(vcb_->FlushWorkerThread, nullptr);
    EXPECT_TRUE(file_->FlushWorkerQueued) << "the stopped worker took the file off";
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    Join(holderThread);
    RunAsSystemThread([&] { FsUnqueueFileFromFlushWorker(file_); });
    EXPECT_FALSE(file_->FlushWorkerQueued);
}

// A flush of the volume whose flush of a file raises (here the file's backing file cannot be
// sent its flush) fails with the raised status and leaves the file free for the next request.
TEST_F(FlushTest, AVolumeFlushThatRaisesInAFileLetsTheFileGo) {
    file_->FcbState |= FCB_STATE_BACKING_FILE;
    file_->BackingFileObject = volumeObject_;
    // Only the backing file's flush, sent while the file is held, raises.
    PlatFaultInjectAction("IoAllocateIrp", 0, [&] {
        if (ExIsResourceAcquiredExclusiveLite(file_->Header.Resource)) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    });
    auto flush = Flush(volumeObject_);
    NTSTATUS status = flush->Join().Status;
    PlatFaultClear("IoAllocateIrp");
    file_->FcbState &= ~FCB_STATE_BACKING_FILE;
    file_->BackingFileObject = NULL;
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_TRUE(ResourceFree(file_->Header.Resource)) << "the raised flush still holds the file";
    EXPECT_EQ(Flush(fileObject_)->Join().Status, STATUS_SUCCESS);
}
