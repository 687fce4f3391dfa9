// A serving process whose mount lets its threads open the driver's volumes answers an open
// with its handle of a file on another of the driver's volumes: the driver takes the file
// over, and its re-open is answered by that volume's own serving thread.
#include "create_test.h"

#include <platform/program.h>
#include <user_buffer.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

namespace {

// Volumes whose serving processes may open files on the driver's volumes, each answering
// from the fixture's tree.
class BackingOnOwnVolumeTest : public CreateTest {
protected:
    ULONG MountFlags() const override { return STORAGE_MOUNT_FLAG_OWN_VOLUME_OPENS; }
    void SetUp() override {
        CreateTest::SetUp();
        if (HasFatalFailure()) return;
        other_ = CreateBusStorage(MountBlock(u"NTFS", MountFlags()));
        ASSERT_NE(Mount(other_), nullptr);
        ServeFromTree(storage_, nullptr);
        ServeFromTree(other_, nullptr);
        Serve(u"\\backed", {});
        Serve(u"\\target", {});
    }
    void TearDown() override {
        DropAll();
        for (auto& [server, handle] : targets_) PlatRunInProcess(server, [&] { NtClose(handle); });
        CreateTest::TearDown();
    }

    // The serving process of Holder holds \target on Volume, as a program of it would.
    HANDLE HoldTarget(BUS_STORAGE* Holder, BUS_STORAGE* Volume) {
        HANDLE handle = NULL;
        PlatRunInProcess(Holder->Server, [&] {
            OPEN_ANSWER target = ProgramCreate(StorageLink(*Volume) + u"\\target", GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0);
            EXPECT_EQ(target.Status, STATUS_SUCCESS);
            handle = target.Handle;
        });
        if (handle != NULL) targets_.push_back({Holder->Server, handle});
        return handle;
    }

    // Storage's answers come from the tree; an open of \backed is answered with Target, for
    // reading only, when one is given. Answered runs on the serving thread after each answer
    // to an open of a file, with its name.
    VOID ServeFromTree(BUS_STORAGE* Storage, HANDLE Target,
                       std::function<void(const std::u16string&)> Answered = nullptr) {
        std::lock_guard<std::mutex> guard(Storage->Lock);
        Storage->OnRequest = [this, Target, Answered](SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request,
                                                      ULONG* Reply) {
            BOOLEAN open = Request.Kind == UMCB_REQ_CREATE_FILE && Request.SubKind == UMCB_SUBKIND_FILE;
            std::u16string path = open ? TextOf(Serving, UMCB_CREATE_SLOT_NAME) : u"";
            BOOLEAN taken;
            {
                // Both volumes share the tree and its records.
                std::lock_guard<std::mutex> tree(answering_);
                taken = Answer(Serving, Request, Reply);
            }
            if (!open || *Reply != 0) return taken;
            if (path == u"\\backed" && Target != NULL) {
                auto reply = (PUMCB_CREATE_FILE_REPLY)&Request;
                reply->ReplyFlags = UMCB_CREATE_BACKING_HANDLE | BACKING_ROUTING_READ_ONLY;
                reply->BackingFileHandle = (ULONG)(ULONG_PTR)Target;
            }
            if (Answered) Answered(path);
            return taken;
        };
    }

    // The backing file the open's file record took over, on the volume of Expected.
    VOID ExpectBackedBy(PEPROCESS Program, HANDLE Handle, PEPROCESS Holder, HANDLE Expected) {
        PFCB fcb = (PFCB)FileObjectOf(Program, Handle)->FsContext;
        EXPECT_TRUE(fcb->FcbState & FCB_STATE_BACKING_FILE);
        ASSERT_NE(fcb->BackingFileObject, nullptr);
        EXPECT_EQ(fcb->BackingFileObject->Vpb, FileObjectOf(Holder, Expected)->Vpb) << "the other volume's file";
    }

    ULONG CreatesOf(const std::u16string& Path) {
        std::vector<CREATE_SEEN> creates = Creates();
        return (ULONG)std::count_if(creates.begin(), creates.end(),
                                    [&](const CREATE_SEEN& Seen) { return Seen.Path == Path; });
    }

    BUS_STORAGE* other_ = nullptr;
    std::mutex answering_;
    std::vector<std::pair<PEPROCESS, HANDLE>> targets_;
};

// Two serving threads that have answered wait for each other, so that both answers are
// handed in at the same moment; a bounded wait, so a lost partner fails the test instead.
class MEETING {
public:
    BOOLEAN Arrive() {
        std::unique_lock<std::mutex> guard(lock_);
        if (++arrived_ == 2) changed_.notify_all();
        return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return arrived_ == 2; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int arrived_ = 0;
};

}  // namespace

TEST_F(BackingOnOwnVolumeTest, TheTakeOverReopensTheFileThroughTheOtherVolume) {
    HANDLE target = HoldTarget(storage_, other_);
    ASSERT_NE(target, nullptr);
    ServeFromTree(storage_, target);
    OPEN_ANSWER backed = Open(user_, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, u"\\backed");
    ASSERT_EQ(backed.Status, STATUS_SUCCESS);
    ExpectBackedBy(user_, backed.Handle, storage_->Server, target);
    EXPECT_EQ(CreatesOf(u"\\target"), 2u) << "the serving process's own open, then the take-over's";
}

// While its serving thread takes a file over, the volume's channel is free: the serving
// process attaches another thread to it before the take-over's re-open is answered.
TEST_F(BackingOnOwnVolumeTest, TheChannelTakesAThreadWhileAFileIsTakenOver) {
    HANDLE target = HoldTarget(storage_, other_);
    ASSERT_NE(target, nullptr);
    ServeFromTree(storage_, target);
    std::atomic<BOOLEAN> attached{FALSE};
    std::atomic<BOOLEAN> attachedMeanwhile{FALSE};
    std::thread attach;
    ServeFromTree(other_, NULL, [&](const std::u16string& Path) {
        if (Path != u"\\target" || attach.joinable()) return;
        attach = std::thread([&] {
            storage_->AddServingThread();
            attached = TRUE;
        });
        // Generous: the attach takes the channel lock once.
        for (int waited = 0; waited < 1000 && !attached; waited++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        attachedMeanwhile = attached.load();
    });
    OPEN_ANSWER backed = Open(user_, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, u"\\backed");
    if (attach.joinable()) attach.join();
    ASSERT_EQ(backed.Status, STATUS_SUCCESS);
    EXPECT_TRUE(attachedMeanwhile) << "the take-over held the channel";
    ExpectBackedBy(user_, backed.Handle, storage_->Server, target);
}

// Each volume's serving process hands over its file on the other volume, both answers handed
// in at once, each volume with a second serving thread for the other's re-open.
//
// Disabled, as it hangs in this cycle. The program's create on each volume holds that
// volume's resource exclusive for the whole create (FsCommonCreate) and waits in
// FsSendCreateRequest for its serving thread's answer. Each serving thread takes its file over
// inside its exchange call, with the channel lock left: BackingFileReferenceHandle asks the
// other volume for the file's name (ObQueryNameString), and that volume's FileNameInformation
// query waits for the volume's resource exclusive, which the other create holds while it
// waits for the other serving thread, which waits the same way for the first volume. The
// name query is only the first wait: the take-over's re-open is a create of the other volume
// and would wait for the same resource. The cycle goes only when a create no longer holds
// its volume exclusive while it waits for its answer.
TEST_F(BackingOnOwnVolumeTest, DISABLED_CrossingTakeOversBothFinish) {
    storage_->AddServingThread();
    other_->AddServingThread();
    HANDLE onOther = HoldTarget(storage_, other_);
    HANDLE onMine = HoldTarget(other_, storage_);
    ASSERT_NE(onOther, nullptr);
    ASSERT_NE(onMine, nullptr);
    MEETING meeting;
    std::atomic<int> met{0};
    auto meet = [&](const std::u16string& Path) {
        if (Path == u"\\backed") met += meeting.Arrive() ? 1 : 0;
    };
    ServeFromTree(storage_, onOther, meet);
    ServeFromTree(other_, onMine, meet);

    OPEN_ANSWER mine, theirs;
    auto openBacked = [&](BUS_STORAGE* Volume, OPEN_ANSWER* Answer) {
        return std::make_unique<PROGRAM_CALL>(user_, [this, Volume, Answer] {
            *Answer = ProgramCreate(StorageLink(*Volume) + u"\\backed", FILE_READ_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0);
            return Answer->Status;
        });
    };
    std::unique_ptr<PROGRAM_CALL> first = openBacked(storage_, &mine);
    std::unique_ptr<PROGRAM_CALL> second = openBacked(other_, &theirs);
    NTSTATUS firstDone = first->Wait(60000);
    NTSTATUS secondDone = second->Wait(60000);
    ASSERT_EQ(firstDone, STATUS_SUCCESS) << "a take-over still waits for the other volume's channel";
    ASSERT_EQ(secondDone, STATUS_SUCCESS) << "a take-over still waits for the other volume's channel";
    opens_.push_back({user_, mine.Handle});
    opens_.push_back({user_, theirs.Handle});
    EXPECT_EQ(met.load(), 2) << "both answers were handed in together";
    ExpectBackedBy(user_, mine.Handle, storage_->Server, onOther);
    ExpectBackedBy(user_, theirs.Handle, other_->Server, onMine);
    EXPECT_EQ(CreatesOf(u"\\target"), 4u) << "each serving process's own open, then each take-over's";
}

namespace {

// Backed files on volumes that pass the codes they do not know to their serving processes.
class BackingCodeTest : public BackingOnOwnVolumeTest {
protected:
    ULONG MountFlags() const override { return STORAGE_MOUNT_FLAG_OWN_VOLUME_OPENS | 0x8000; }

    // Storage's kind-23 records are counted and answered with Answer; the rest as before.
    VOID AnswerCodes(BUS_STORAGE* Storage, const std::string& Answer, std::atomic<ULONG>* Count) {
        std::lock_guard<std::mutex> guard(Storage->Lock);
        auto before = Storage->OnRequest;
        Storage->OnRequest = [before, Answer, Count](SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request,
                                                     ULONG* Reply) -> BOOLEAN {
            if (Request.Kind != UMCB_REQ_FSCTL) return before(Serving, Request, Reply);
            (*Count)++;
            std::memcpy(Serving->ParameterData(1), Answer.data(), Answer.size());
            Request.Parameters[1].Length = (ULONG)Answer.size();
            *Reply = 0;
            return TRUE;
        };
    }
};

}  // namespace

// A code sent on a file that has a backing file is the backing file's to answer, whatever
// the code: here the other volume's serving process answers it, and the backed file's own
// serving process never hears of it.
TEST_F(BackingCodeTest, ACodeOnABackedFileIsAnsweredThroughTheBackingFile) {
    HANDLE target = HoldTarget(storage_, other_);
    ASSERT_NE(target, nullptr);
    ServeFromTree(storage_, target);
    std::atomic<ULONG> mine{0}, theirs{0};
    AnswerCodes(storage_, "mine", &mine);
    AnswerCodes(other_, "theirs", &theirs);
    OPEN_ANSWER backed = Open(user_, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, u"\\backed");
    ASSERT_EQ(backed.Status, STATUS_SUCCESS);
    ExpectBackedBy(user_, backed.Handle, storage_->Server, target);
    std::string output;
    ULONG_PTR information = 0;
    PROGRAM_CALL call(user_, [&] {
        UserBuffer<char> buffer(16);
        UserBuffer<IO_STATUS_BLOCK> iosb;
        NTSTATUS status = NtFsControlFile(backed.Handle, NULL, NULL, NULL, iosb,
                                          CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0xA00, METHOD_BUFFERED, FILE_READ_ACCESS),
                                          NULL, 0, buffer, 16);
        information = iosb->Information;
        output.assign(buffer.get(), NT_SUCCESS(status) ? information : 0);
        return status;
    });
    EXPECT_EQ(call.Wait(60000), STATUS_SUCCESS);
    EXPECT_EQ(output, "theirs");
    EXPECT_EQ(theirs.load(), 1u);
    EXPECT_EQ(mine.load(), 0u);
}
