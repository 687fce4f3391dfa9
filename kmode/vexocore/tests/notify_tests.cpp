// Directory change reports of a file: one per name, one for a name given, and a stream
// reported under its file, as the change notifications waiting on the volume receive them.
#include "volume_test.h"

#include <string>

namespace {

struct CHANGE {
    ULONG Action;
    std::u16string Name;
    bool operator==(const CHANGE&) const = default;
};

// A change notification of one directory open on the volume's notify list: its request
// waits with a kernel buffer, and its completion is kept for the test.
class DIRECTORY_WATCH {
public:
    DIRECTORY_WATCH(PVCB Vcb, const std::u16string& Directory, BOOLEAN WatchTree) : Vcb_(Vcb), Directory_(Directory) {
        name_.Buffer = (PCHAR)Directory_.data();
        name_.Length = name_.MaximumLength = (USHORT)(Directory_.size() * sizeof(WCHAR));
        watchTree_ = WatchTree;
    }
    ~DIRECTORY_WATCH() {
        FsRtlNotifyCleanup((PNOTIFY_SYNC)Vcb_->NotifySync, &Vcb_->DirNotifyList, this);
        if (irp_) IoFreeIrp(irp_);
    }

    void Wait() {
        PIRP irp = IoAllocateIrp(1, FALSE);
        irp->RequestorMode = KernelMode;
        irp->UserBuffer = buffer_;
        IoSetCompletionRoutine(irp, Completed, this, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
        stack->MinorFunction = IRP_MN_NOTIFY_CHANGE_DIRECTORY;
        stack->Parameters.NotifyDirectory.Length = sizeof(buffer_);
        stack->Parameters.NotifyDirectory.CompletionFilter = FILE_NOTIFY_VALID_MASK;
        FsRtlNotifyFullChangeDirectory((PNOTIFY_SYNC)Vcb_->NotifySync, &Vcb_->DirNotifyList, this, &name_, watchTree_,
                                       FALSE, FILE_NOTIFY_VALID_MASK, irp, NULL, NULL);
    }

    // The changes of the completed request (none while it waits).
    std::vector<CHANGE> Take() {
        std::vector<CHANGE> changes;
        if (!irp_) return changes;
        EXPECT_EQ(status_, STATUS_SUCCESS);
        for (ULONG offset = 0; information_;) {
            auto record = (PFILE_NOTIFY_INFORMATION)(buffer_ + offset);
            changes.push_back({record->Action, std::u16string(record->FileName, record->FileNameLength / sizeof(WCHAR))});
            if (!record->NextEntryOffset) break;
            offset += record->NextEntryOffset;
        }
        IoFreeIrp(irp_);
        irp_ = NULL;
        return changes;
    }

private:
    static NTSTATUS Completed(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
        auto self = (DIRECTORY_WATCH*)Context;
        self->status_ = Irp->IoStatus.Status;
        self->information_ = Irp->IoStatus.Information;
        self->irp_ = Irp;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PVCB Vcb_;
    std::u16string Directory_;
    STRING name_;
    BOOLEAN watchTree_;
    alignas(8) UCHAR buffer_[512];
    PIRP irp_ = NULL;
    NTSTATUS status_ = STATUS_PENDING;
    ULONG_PTR information_ = 0;
};

class NotifyReportTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        if (HasFatalFailure()) return;
        if (!vcb_->NotifySync) {
            RunAsSystemThread([&] { FsRtlNotifyInitializeSync((PNOTIFY_SYNC*)&vcb_->NotifySync); });
            ownSync_ = TRUE;
        }
    }
    void TearDown() override {
        if (ownSync_) RunAsSystemThread([&] { FsRtlNotifyUninitializeSync((PNOTIFY_SYNC*)&vcb_->NotifySync); });
        VolumeTest::TearDown();
    }

    BOOLEAN ownSync_ = FALSE;
};

}  // namespace

TEST_F(NotifyReportTest, ChangesAreReportedUnderEveryNameOfTheFile) {
    RunAsSystemThread([&] {
        DIRECTORY_WATCH docs(vcb_, u"\\docs", FALSE);
        DIRECTORY_WATCH tree(vcb_, u"\\", TRUE);
        docs.Wait();
        tree.Wait();
        PFCB fcb = AddPath(u"\\docs\\report.txt")->Fcb;
        AddName(fcb, u"\\old\\names\\REPORT~1.TXT");
        FsReportChange(vcb_, fcb, NULL, FILE_NOTIFY_CHANGE_SIZE, FILE_ACTION_MODIFIED);

        UNICODE_STRING given;
        RtlInitUnicodeString(&given, u"\\docs\\new name.txt");
        FsReportChange(vcb_, fcb, &given, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_RENAMED_NEW_NAME);

        // The first change completed each waiting request; the rest waited for the next one.
        EXPECT_EQ(docs.Take(), (std::vector<CHANGE>{{FILE_ACTION_MODIFIED, u"report.txt"}}));
        EXPECT_EQ(tree.Take(), (std::vector<CHANGE>{{FILE_ACTION_MODIFIED, u"docs\\report.txt"}}));
        docs.Wait();
        tree.Wait();
        EXPECT_EQ(docs.Take(), (std::vector<CHANGE>{{FILE_ACTION_RENAMED_NEW_NAME, u"new name.txt"}}));
        EXPECT_EQ(tree.Take(), (std::vector<CHANGE>{{FILE_ACTION_MODIFIED, u"old\\names\\REPORT~1.TXT"},
                                                    {FILE_ACTION_RENAMED_NEW_NAME, u"docs\\new name.txt"}}));
    });
}

TEST_F(NotifyReportTest, AStreamIsReportedUnderItsFile) {
    RunAsSystemThread([&] {
        DIRECTORY_WATCH dir(vcb_, u"\\dir", FALSE);
        dir.Wait();
        PFCB stream = AddRecord(AddPath(u"\\dir\\file"), u":data")->Fcb;
        EXPECT_TRUE(stream->FcbState & FCB_STATE_NAMED_STREAM);
        FsReportChange(vcb_, stream, NULL, FILE_NOTIFY_CHANGE_STREAM_SIZE, FILE_ACTION_MODIFIED_STREAM);
        EXPECT_EQ(dir.Take(), (std::vector<CHANGE>{{FILE_ACTION_MODIFIED_STREAM, u"file:data"}}));
    });
}
