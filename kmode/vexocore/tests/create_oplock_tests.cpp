// Oplocks as opens and cleanups of a mounted volume meet them: a program's open that breaks
// another open's caching waits until the holder acknowledges or closes, or with
// FILE_COMPLETE_IF_OPLOCKED says the break is in progress; a sharing violation breaks only
// handle caching and stands when the holder keeps its handle; an open racing the
// acknowledgement of its break opens once; a FILE_OPEN_REQUIRING_OPLOCK open that fails
// gives the file back; the cleanup that leaves a name delete pending waits for the other
// opens to give up their handle caching. The holder's oplock requests reach the file's
// oplock as the file system passes FSCTL_REQUEST_OPLOCK to the package.
#include "create_test.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace {

constexpr ULONG R = OPLOCK_LEVEL_CACHE_READ;
constexpr ULONG W = OPLOCK_LEVEL_CACHE_WRITE;
constexpr ULONG H = OPLOCK_LEVEL_CACHE_HANDLE;
constexpr ULONG ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// One FSCTL_REQUEST_OPLOCK of a handle's file object (a request or an acknowledgement),
// held by the package until a break or the handle's cleanup completes it. Made in kernel
// mode, as the file system passes it on.
class OPLOCK_REQUEST {
public:
    OPLOCK_REQUEST(PFILE_OBJECT FileObject, ULONG Flags, ULONG Level) {
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        buffer_.In = {REQUEST_OPLOCK_CURRENT_VERSION, sizeof(REQUEST_OPLOCK_INPUT_BUFFER), Level, Flags};
        irp_ = IoAllocateIrp(1, FALSE);
        irp_->Tail.Overlay.Thread = PsGetCurrentThread();
        irp_->AssociatedIrp.SystemBuffer = &buffer_;
        IoSetCompletionRoutine(irp_, OnCompletion, this, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp_);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp_);
        stack->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
        stack->MinorFunction = IRP_MN_USER_FS_REQUEST;
        stack->FileObject = FileObject;
        stack->Parameters.FileSystemControl.FsControlCode = FSCTL_REQUEST_OPLOCK;
        stack->Parameters.FileSystemControl.InputBufferLength = sizeof(buffer_.In);
        stack->Parameters.FileSystemControl.OutputBufferLength = sizeof(buffer_.Out);
        PFCB fcb = (PFCB)FileObject->FsContext;
        // A read-write level is granted to the only open; a shared one asks for no locks.
        returned_ = FsRtlOplockFsctrl(&fcb->Oplock, irp_, (Level & W) ? 1 : 0);
    }
    ~OPLOCK_REQUEST() {
        EXPECT_TRUE(Completed()) << "the oplock request outlived its handle";
        if (Completed()) IoFreeIrp(irp_);
    }
    OPLOCK_REQUEST(const OPLOCK_REQUEST&) = delete;
    OPLOCK_REQUEST& operator=(const OPLOCK_REQUEST&) = delete;

    NTSTATUS Returned() const { return returned_; }
    BOOLEAN Completed() { return KeReadStateEvent(&done_) != 0; }
    // Whether it completed within the host milliseconds.
    BOOLEAN WaitCompleted(ULONG HostMs = 10000) {
        LARGE_INTEGER timeout = {.QuadPart = -(LONGLONG)HostMs * 10000};
        return KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
    }
    // The level its break left.
    ULONG BrokenTo() const { return buffer_.Out.NewOplockLevel; }

private:
    static NTSTATUS OnCompletion(PDEVICE_OBJECT, PIRP, PVOID Context) {
        KeSetEvent(&((OPLOCK_REQUEST*)Context)->done_, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    union {
        REQUEST_OPLOCK_INPUT_BUFFER In;
        REQUEST_OPLOCK_OUTPUT_BUFFER Out;
    } buffer_ = {};
    PIRP irp_ = nullptr;
    KEVENT done_;
    NTSTATUS returned_ = STATUS_PENDING;
};

class OplockOpenTest : public CreateTest {
protected:
    void SetUp() override {
        CreateTest::SetUp();
        Serve(u"\\file", {});
        Serve(u"\\dir", {.Attributes = FILE_ATTRIBUTE_DIRECTORY, .FileId = 0x10});
        // The serving process agrees to every deletion.
        std::lock_guard<std::mutex> guard(storage_->Lock);
        auto served = storage_->OnRequest;
        storage_->OnRequest = [served](SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request, ULONG* Reply) {
            if (Request.Kind != UMCB_REQ_CAN_DELETE_FILE) return served(Serving, Request, Reply);
            *Reply = 0;
            return (BOOLEAN)TRUE;
        };
    }
    // Handles first, so that the oplock requests they hold are completed before they go.
    void TearDown() override {
        DropAll();
        requests_.clear();
        CreateTest::TearDown();
    }

    OPLOCK_REQUEST* Request(HANDLE Handle, ULONG Flags, ULONG Level) {
        PFILE_OBJECT fileObject = FileObjectOf(user_, Handle);
        std::unique_ptr<OPLOCK_REQUEST> request;
        RunAsSystemThread([&] { request = std::make_unique<OPLOCK_REQUEST>(fileObject, Flags, Level); });
        std::lock_guard<std::mutex> guard(requestsLock_);
        requests_.push_back(std::move(request));
        return requests_.back().get();
    }
    // The holder's handle with the level granted.
    HANDLE Holder(const std::u16string& Name, ACCESS_MASK Access, ULONG Share, ULONG Level, OPLOCK_REQUEST** Held,
                  ULONG Options = 0) {
        OPEN_ANSWER open = Open(user_, Access, Share, FILE_OPEN, Options, Name);
        EXPECT_EQ(open.Status, STATUS_SUCCESS);
        *Held = Request(open.Handle, REQUEST_OPLOCK_INPUT_FLAG_REQUEST, Level);
        EXPECT_EQ((*Held)->Returned(), STATUS_PENDING) << "granted";
        return open.Handle;
    }
    VOID Acknowledge(HANDLE Handle, ULONG Level) { Request(Handle, REQUEST_OPLOCK_INPUT_FLAG_ACK, Level); }

    std::mutex requestsLock_;  // the race's acknowledger adds one
    std::vector<std::unique_ptr<OPLOCK_REQUEST>> requests_;
};

// A call that may wait, on a thread of its own, joined at the latest when it goes.
class PENDING_CALL {
public:
    explicit PENDING_CALL(std::function<void()> Call) : thread_([this, Call] {
        Call();
        done_ = true;
    }) {}
    ~PENDING_CALL() { Join(); }
    bool Done() const { return done_; }
    VOID Join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

enum BREAK_END { EndNone, EndAcknowledge, EndClose };

struct BREAK_CASE {
    const char* Name;
    ACCESS_MASK HolderAccess;
    ULONG HolderShare;
    ULONG Level;
    ACCESS_MASK Access;  // of the second open
    ULONG Share;
    ULONG Options;
    ULONG BrokenTo;  // ~0: not broken
    BREAK_END End;   // what ends the break while the second open waits
    NTSTATUS Status;
};

const BREAK_CASE BreakCases[] = {
    // A reader's open takes write caching: it waits for the acknowledgement, then opens.
    {"ReaderWaitsForTheAcknowledgement", FILE_READ_DATA, ShareAll, R | W | H, FILE_READ_DATA, ShareAll, 0, R | H,
     EndAcknowledge, STATUS_SUCCESS},
    {"ReaderWaitsForTheHoldersClose", FILE_READ_DATA, ShareAll, R | W | H, FILE_READ_DATA, ShareAll, 0, R | H, EndClose,
     STATUS_SUCCESS},
    {"ReaderThatAsksNotToWait", FILE_READ_DATA, ShareAll, R | W | H, FILE_READ_DATA, ShareAll,
     FILE_COMPLETE_IF_OPLOCKED, R | H, EndNone, STATUS_OPLOCK_BREAK_IN_PROGRESS},
    // A sharing violation takes the holder's handle caching: the violation stands while the
    // holder keeps its handle and goes with it.
    {"ViolationKeptByTheHolder", FILE_READ_DATA, FILE_SHARE_READ, R | H, FILE_WRITE_DATA, ShareAll, 0, R,
     EndAcknowledge, STATUS_SHARING_VIOLATION},
    {"ViolationGoneWithTheHolder", FILE_READ_DATA, FILE_SHARE_READ, R | H, FILE_WRITE_DATA, ShareAll, 0, R, EndClose,
     STATUS_SUCCESS},
    {"ViolationThatAsksNotToWait", FILE_READ_DATA, FILE_SHARE_READ, R | H, FILE_WRITE_DATA, ShareAll,
     FILE_COMPLETE_IF_OPLOCKED, ~0u, EndNone, STATUS_SHARING_VIOLATION},
    // Nothing of read caching is in a reader's way.
    {"ReaderBesideReadCaching", FILE_READ_DATA, ShareAll, R, FILE_READ_DATA, ShareAll, 0, ~0u, EndNone,
     STATUS_SUCCESS},
};

class OplockBreakTest : public OplockOpenTest, public ::testing::WithParamInterface<BREAK_CASE> {};

std::string BreakCaseName(const ::testing::TestParamInfo<BREAK_CASE>& Info) { return Info.param.Name; }

}  // namespace

TEST_P(OplockBreakTest, TheOpenWaitsOutTheBreakItCauses) {
    const BREAK_CASE& c = GetParam();
    OPLOCK_REQUEST* held;
    HANDLE holder = Holder(u"\\file", c.HolderAccess, c.HolderShare, c.Level, &held);
    size_t before = Creates().size();
    OPEN_ANSWER answer;
    PENDING_CALL second([&] { answer = Open(user_, c.Access, c.Share, FILE_OPEN, c.Options, u"\\file"); });
    if (c.BrokenTo == ~0u) {
        second.Join();
        EXPECT_EQ(answer.Status, c.Status);
        EXPECT_FALSE(held->Completed()) << "nothing broke";
        return;
    }
    EXPECT_TRUE(held->WaitCompleted()) << "the holder is told of its break";
    EXPECT_EQ(held->BrokenTo(), c.BrokenTo);
    if (c.End != EndNone) {
        EXPECT_FALSE(second.Done()) << "the open waits for the holder";
        EXPECT_EQ(Creates().size(), before) << "the serving process hears of it only after the break";
        if (c.End == EndAcknowledge) {
            Acknowledge(holder, c.BrokenTo);
        } else {
            Drop(user_, holder);
        }
    }
    second.Join();  // its open is kept in opens_ by its own thread, maybe with the holder's old value
    if (c.End == EndClose) opens_.erase(std::find(opens_.begin(), opens_.end(), std::pair{user_, holder}));
    EXPECT_EQ(answer.Status, c.Status);
    EXPECT_EQ(Creates().size(), before + (NT_SUCCESS(answer.Status) ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Breaks, OplockBreakTest, ::testing::ValuesIn(BreakCases), BreakCaseName);

// The holder acknowledges while the open that broke it is being handed back: each round the
// open gets its handle once, and the counts come back with the handles.
TEST_F(OplockOpenTest, AnOpenRacingTheAcknowledgementOfItsBreakOpensOnce) {
    constexpr ULONG Rounds = 20;
    for (ULONG round = 0; round < Rounds; round++) {
        SCOPED_TRACE(round);
        OPLOCK_REQUEST* held;
        HANDLE holder = Holder(u"\\file", FILE_READ_DATA, ShareAll, R | W | H, &held);
        size_t before = Creates().size();
        std::thread acknowledger([&] {
            if (held->WaitCompleted()) Acknowledge(holder, R | H);
        });
        OPEN_ANSWER answer = Open(user_, FILE_READ_DATA, ShareAll, FILE_OPEN, 0, u"\\file");
        acknowledger.join();
        EXPECT_EQ(answer.Status, STATUS_SUCCESS);
        EXPECT_EQ(Creates().size(), before + 1) << "the serving process heard the open once";
        DropAll();
        requests_.clear();
        EXPECT_EQ(vcb_->OpenFileCount, 0u);
    }
}

// An open requiring an oplock that the serving process refuses keeps nothing of the file:
// another open's oplock request is granted afterwards.
TEST_F(OplockOpenTest, AFailedOpenRequiringAnOplockGivesTheFileBack) {
    OPEN_ANSWER first = Open(user_, FILE_READ_DATA, ShareAll, FILE_OPEN, 0, u"\\file");
    ASSERT_EQ(first.Status, STATUS_SUCCESS);
    FailNextCreate(ErrorAccessDenied);
    EXPECT_EQ(Open(user_, FILE_READ_DATA, ShareAll, FILE_OPEN, FILE_OPEN_REQUIRING_OPLOCK, u"\\file").Status,
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(Request(first.Handle, REQUEST_OPLOCK_INPUT_FLAG_REQUEST, R | H)->Returned(), STATUS_PENDING)
        << "granted";
}

// A name that becomes delete pending at a handle's cleanup breaks the handle caching of the
// other opens; the cleanup waits for the acknowledgement, and the holder's close deletes it.
TEST_F(OplockOpenTest, TheCleanupThatLeavesANameDeletePendingWaitsForTheHandleCachers) {
    OPLOCK_REQUEST* held;
    HANDLE holder = Holder(u"\\file", FILE_READ_DATA, ShareAll, R | H, &held);
    OPEN_ANSWER deleter = Open(user_, DELETE, ShareAll, FILE_OPEN, FILE_DELETE_ON_CLOSE, u"\\file");
    ASSERT_EQ(deleter.Status, STATUS_SUCCESS);
    std::erase(opens_, std::pair<PEPROCESS, HANDLE>{user_, deleter.Handle});
    PENDING_CALL closing([&] { Drop(user_, deleter.Handle); });
    EXPECT_TRUE(held->WaitCompleted()) << "the holder is told of its break";
    EXPECT_EQ(held->BrokenTo(), R);
    EXPECT_FALSE(closing.Done()) << "the cleanup waits for the holder";
    Acknowledge(holder, R);
    closing.Join();
    PLINK_OBJECT link = LinkOf(u"\\file");
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->Flags & LINK_FLAG_DELETE_PENDING);
    DropAll();
    EXPECT_EQ(LinkOf(u"\\file"), nullptr) << "the holder's close deleted the name";
}

// A new name in a directory breaks the directory's oplock to none; the creation waits for the
// acknowledgement.
TEST_F(OplockOpenTest, ANewNameBreaksItsDirectorysOplock) {
    OPLOCK_REQUEST* held;
    HANDLE directory = Holder(u"\\dir", FILE_LIST_DIRECTORY, ShareAll, R | H, &held, FILE_DIRECTORY_FILE);
    OPEN_ANSWER created;
    PENDING_CALL creation([&] { created = Open(user_, FILE_WRITE_DATA, ShareAll, FILE_CREATE, 0, u"\\dir\\new"); });
    EXPECT_TRUE(held->WaitCompleted()) << "the directory's holder is told of its break";
    EXPECT_EQ(held->BrokenTo(), 0u);
    EXPECT_FALSE(creation.Done()) << "the creation waits for the holder";
    Acknowledge(directory, 0);
    creation.Join();
    EXPECT_EQ(created.Status, STATUS_SUCCESS);
}
