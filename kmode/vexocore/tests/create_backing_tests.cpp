// A serving process whose mount lets its threads open the driver's volumes answers an open
// with its handle of a file on another of the driver's volumes: the driver takes the file
// over, and its re-open is answered by that volume's own serving thread.
#include "create_test.h"

#include <platform/program.h>

#include <algorithm>

namespace {

class BackingOnOwnVolumeTest : public CreateTest {
protected:
    // Its serving threads may open files on the driver's volumes.
    ULONG MountFlags() const override { return STORAGE_MOUNT_FLAG_OWN_VOLUME_OPENS; }
    void SetUp() override {
        CreateTest::SetUp();
        if (HasFatalFailure()) return;
        other_ = CreateBusStorage(MountBlock(u"NTFS", 0));
        ASSERT_NE(Mount(other_), nullptr);
        {
            std::lock_guard<std::mutex> guard(other_->Lock);
            other_->OnRequest = [this](SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request, ULONG* Reply) {
                return Answer(Serving, Request, Reply);
            };
        }
        Serve(u"\\backed", {});
        Serve(u"\\target", {});
        // The serving process holds the file on the other volume, as a program of it would.
        PlatRunInProcess(storage_->Server, [&] {
            OPEN_ANSWER target = ProgramCreate(StorageLink(*other_) + u"\\target", GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0);
            ASSERT_EQ(target.Status, STATUS_SUCCESS);
            target_ = target.Handle;
        });
        // Its answer to an open of \backed hands the file over, for reading only.
        std::lock_guard<std::mutex> guard(storage_->Lock);
        auto served = storage_->OnRequest;
        storage_->OnRequest = [this, served](SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request, ULONG* Reply) {
            BOOLEAN backed = Request.Kind == UMCB_REQ_CREATE_FILE && Request.SubKind == UMCB_SUBKIND_FILE &&
                             TextOf(Serving, UMCB_CREATE_SLOT_NAME) == u"\\backed";
            BOOLEAN taken = served(Serving, Request, Reply);
            if (!backed || *Reply != 0) return taken;
            auto reply = (PUMCB_CREATE_FILE_REPLY)&Request;
            reply->ReplyFlags = UMCB_CREATE_BACKING_HANDLE | BACKING_ROUTING_READ_ONLY;
            reply->BackingFileHandle = (ULONG)(ULONG_PTR)target_;
            return taken;
        };
    }
    void TearDown() override {
        DropAll();
        if (target_ != NULL) PlatRunInProcess(storage_->Server, [&] { NtClose(target_); });
        if (other_ != nullptr) {
            std::lock_guard<std::mutex> guard(other_->Lock);
            other_->OnRequest = nullptr;
        }
        CreateTest::TearDown();
    }

    BUS_STORAGE* other_ = nullptr;
    HANDLE target_ = NULL;
};

}  // namespace

TEST_F(BackingOnOwnVolumeTest, TheTakeOverReopensTheFileThroughTheOtherVolume) {
    OPEN_ANSWER backed = Open(user_, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, u"\\backed");
    ASSERT_EQ(backed.Status, STATUS_SUCCESS);
    PFCB fcb = (PFCB)FileObjectOf(user_, backed.Handle)->FsContext;
    EXPECT_TRUE(fcb->FcbState & FCB_STATE_BACKING_FILE);
    ASSERT_NE(fcb->BackingFileObject, nullptr);
    EXPECT_EQ(fcb->BackingFileObject->Vpb, FileObjectOf(storage_->Server, target_)->Vpb) << "the other volume's file";
    std::vector<CREATE_SEEN> creates = Creates();
    EXPECT_EQ(std::count_if(creates.begin(), creates.end(), [](const CREATE_SEEN& Seen) { return Seen.Path == u"\\target"; }),
              2)
        << "the serving process's own open, then the take-over's";
}
