// An external change notice that asks the serving process again ("modified without
// invalidation"), as the volume's private code arrives on a volume open while a serving thread
// answers request kind 8: the record takes the answer whole and loses its stale marks, and an
// answer that cannot be had leaves the file's names to be asked again at the next open.
#include <vexofsctl.h>

#include <vector>

#include "directory_watch.h"
#include "filereq_test.h"

namespace {

class ExternalChangeTest : public FileRequestTest {
protected:
    void SetUp() override {
        FileRequestTest::SetUp();
        if (HasFatalFailure()) return;
        // The report at the end needs the notify list's lock.
        RunAsSystemThread([&] { ownSync_ = EnsureNotifySync(vcb_); });
        directoryLink_ = CreateFile(VEXO_NTC_DCB, u"\\Docs", 0x10);
        fileLink_ = CreateFile(VEXO_NTC_FCB, u"\\Docs\\report.txt", 0x11);
        volumeObject_ = CreateFileObject(vcb_);
        serving_->StartExchange();
    }

    // The notice of Path with action 6, sent by the serving process as the volume's code in a
    // request context of its own; the serving thread gets its request meanwhile.
    std::unique_ptr<SENDER> SendRefresh(const std::u16string& Path) {
        ULONG bytes = (ULONG)(Path.size() * sizeof(WCHAR));
        record_.assign(FIELD_OFFSET(VEXO_EXTERNAL_CHANGE, Name) + bytes, 0);
        PVEXO_EXTERNAL_CHANGE change = (PVEXO_EXTERNAL_CHANGE)record_.data();
        change->Action = VEXO_CHANGE_MODIFIED_NOT_INVALIDATE;
        change->NameLength = bytes;
        RtlCopyMemory(change->Name, Path.data(), bytes);
        return Send(
            &sent_, volumeObject_,
            [](PIRP_CONTEXT IrpContext, PIRP Irp) {
                FsPrivateVolumeControl(IrpContext, Irp);
                return STATUS_PENDING;  // completed by the code itself
            },
            [this](PIRP Irp) {
                PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
                stack->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
                stack->MinorFunction = IRP_MN_USER_FS_REQUEST;
                stack->Parameters.FileSystemControl.FsControlCode = FSCTL_VEXO_NOTIFY_EXTERNAL_CHANGE;
                stack->Parameters.FileSystemControl.InputBufferLength = (ULONG)record_.size();
                stack->Parameters.FileSystemControl.OutputBufferLength = 0;
                Irp->AssociatedIrp.SystemBuffer = record_.data();
            },
            server_);
    }

    void TearDown() override {
        RunAsSystemThread([&] { ReleaseNotifySync(vcb_, ownSync_); });
        FileRequestTest::TearDown();
    }

    PLINK_OBJECT LookupReport() {
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"report.txt");
        return FsFindChildByName(NULL, directoryLink_, &name, TRUE);
    }

    PLINK_OBJECT directoryLink_ = nullptr;
    PLINK_OBJECT fileLink_ = nullptr;
    PFILE_OBJECT volumeObject_ = nullptr;
    std::vector<UCHAR> record_;
    SENT_IRP sent_ = {};
    BOOLEAN ownSync_ = FALSE;
};

}  // namespace

TEST_F(ExternalChangeTest, TheRecordTakesTheServingProcesssAnswerAndLosesItsStaleMarks) {
    PFCB fcb = fileLink_->Fcb;
    fcb->FcbState |= FCB_STATE_STALE_INFORMATION;
    auto sender = SendRefresh(u"\\Docs\\report.txt");
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(serving_->Request().Kind, UMCB_REQ_GET_FILE_INFO);
    EXPECT_EQ(Text(serving_->ParameterData(1), serving_->Request().Parameters[1].Length),
              std::u16string(u"report.txt") + u'\0');
    UMCB_FILE_INFORMATION info = {};
    info.CreationTime = 1;
    info.LastAccessTime = 2;
    info.LastWriteTime = 3;
    info.EndOfFile = 5000;
    info.AllocationSize = 8192;
    info.FileId = 0x1234;
    info.FileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    info.NumberOfLinks = 1;
    RtlCopyMemory(serving_->ParameterData(0), &info, sizeof(info));
    serving_->Block->ReplyStatus = 0;
    serving_->StartExchange();
    ASSERT_TRUE(sender->Wait());
    EXPECT_EQ(sent_.IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(fcb->CreationTime.QuadPart, 1);
    EXPECT_EQ(fcb->LastAccessTime.QuadPart, 2);
    EXPECT_EQ(fcb->LastWriteTime.QuadPart, 3);
    EXPECT_EQ(fcb->Header.FileSize.QuadPart, 5000);
    EXPECT_EQ(fcb->Header.ValidDataLength.QuadPart, 5000);
    EXPECT_EQ(fcb->Header.AllocationSize.QuadPart, 8192);
    EXPECT_EQ(fcb->FileId, 0x1234u);
    EXPECT_EQ(fcb->Attributes, (ULONG)FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(fcb->FcbState & FCB_STATE_STALE_INFORMATION, 0u);
    EXPECT_EQ(LookupReport(), fileLink_) << "the name stays";
}

TEST_F(ExternalChangeTest, AnAnswerThatCannotBeHadLeavesTheFileToBeAskedAgain) {
    auto sender = SendRefresh(u"\\Docs\\report.txt");
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    serving_->Block->ReplyStatus = 5;
    serving_->StartExchange();
    ASSERT_TRUE(sender->Wait());
    EXPECT_EQ(sent_.IoStatus.Status, STATUS_SUCCESS) << "the notice itself was taken";
    EXPECT_EQ(LookupReport(), nullptr) << "the file's name left its directory's tree";
}
