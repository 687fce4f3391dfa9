// Oplocks as opens and cleanups of a mounted volume meet them: a program's open that breaks
// another open's caching waits until the holder acknowledges or closes, or with
// FILE_COMPLETE_IF_OPLOCKED says the break is in progress; a sharing violation breaks only
// handle caching and stands when the holder keeps its handle; an open racing the
// acknowledgement of its break opens once; a FILE_OPEN_REQUIRING_OPLOCK open that fails
// gives the file back; the cleanup that leaves a name delete pending waits for the other
// opens to give up their handle caching. The holder's oplock requests and acknowledgements are
// the program's own NtFsControlFile calls on its handle.
#include "create_test.h"

#include <platform/program.h>
#include <user_buffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

constexpr ULONG R = OPLOCK_LEVEL_CACHE_READ;
constexpr ULONG W = OPLOCK_LEVEL_CACHE_WRITE;
constexpr ULONG H = OPLOCK_LEVEL_CACHE_HANDLE;
constexpr ULONG ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// One oplock code a program sends on its handle with NtFsControlFile, from buffers of its
// own, on a thread of its own that waits for the completion (a request ends with the thread
// that sent it). A request the package holds completes at a break or the handle's cleanup.
class OPLOCK_REQUEST {
public:
    struct SHAPE {
        ULONG Code = FSCTL_REQUEST_OPLOCK;
        ULONG Flags = REQUEST_OPLOCK_INPUT_FLAG_REQUEST;
        ULONG Level = 0;
        ULONG InputLength = sizeof(REQUEST_OPLOCK_INPUT_BUFFER);  // the legacy codes: 0
        ULONG OutputLength = sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER);
    };

    OPLOCK_REQUEST(PEPROCESS Program, HANDLE Handle, const SHAPE& Shape) {
        std::future<NTSTATUS> returned = returnedPromise_.get_future();
        thread_ = std::thread([this, Program, Handle, Shape] {
            PlatRunInProcess(Program, [&] { Send(Handle, Shape); });
        });
        returned_ = returned.get();
    }
    ~OPLOCK_REQUEST() {
        // Its thread hears of the completion a moment after the handle's cleanup.
        EXPECT_TRUE(WaitCompleted()) << "the oplock request outlived its handle";
        thread_.join();
    }
    OPLOCK_REQUEST(const OPLOCK_REQUEST&) = delete;
    OPLOCK_REQUEST& operator=(const OPLOCK_REQUEST&) = delete;

    // What NtFsControlFile answered: STATUS_PENDING while the package holds the request.
    NTSTATUS Returned() const { return returned_; }
    BOOLEAN Completed() {
        std::lock_guard<std::mutex> guard(lock_);
        return completed_;
    }
    // Whether it completed within the host milliseconds.
    BOOLEAN WaitCompleted(ULONG HostMs = 10000) {
        std::unique_lock<std::mutex> guard(lock_);
        return done_.wait_for(guard, std::chrono::milliseconds(HostMs), [&] { return completed_; });
    }
    NTSTATUS Status() {
        std::lock_guard<std::mutex> guard(lock_);
        return status_;
    }
    // The level its break left.
    ULONG BrokenTo() {
        std::lock_guard<std::mutex> guard(lock_);
        return brokenTo_;
    }

private:
    VOID Send(HANDLE Handle, const SHAPE& Shape) {
        UserBuffer<REQUEST_OPLOCK_INPUT_BUFFER> in;
        UserBuffer<REQUEST_OPLOCK_OUTPUT_BUFFER> out;
        UserBuffer<IO_STATUS_BLOCK> ioStatus;
        UserBuffer<HANDLE> event;
        EXPECT_EQ(NtCreateEvent(event, EVENT_ALL_ACCESS, NULL, NotificationEvent, FALSE), STATUS_SUCCESS);
        *in = {REQUEST_OPLOCK_CURRENT_VERSION, sizeof(REQUEST_OPLOCK_INPUT_BUFFER), Shape.Level, Shape.Flags};
        NTSTATUS status = NtFsControlFile(Handle, *event, NULL, NULL, ioStatus, Shape.Code,
                                          Shape.InputLength ? in.get() : NULL, Shape.InputLength,
                                          Shape.OutputLength ? out.get() : NULL, Shape.OutputLength);
        returnedPromise_.set_value(status);
        if (status == STATUS_PENDING) {
            EXPECT_EQ(NtWaitForSingleObject(*event, FALSE, NULL), STATUS_SUCCESS);
            status = ioStatus->Status;
        }
        NtClose(*event);
        std::lock_guard<std::mutex> guard(lock_);
        status_ = status;
        brokenTo_ = out->NewOplockLevel;
        completed_ = true;
        done_.notify_all();
    }

    std::promise<NTSTATUS> returnedPromise_;
    std::thread thread_;
    NTSTATUS returned_ = STATUS_PENDING;
    std::mutex lock_;
    std::condition_variable done_;
    bool completed_ = false;
    NTSTATUS status_ = STATUS_PENDING;
    ULONG brokenTo_ = 0;
};

class OplockOpenTest : public CreateTest {
protected:
    // The holders' oplock requests stay pending while the test goes on.
    BOOLEAN SynchronousOpens() const override { return FALSE; }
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
        return Send(Handle, {.Flags = Flags, .Level = Level});
    }
    OPLOCK_REQUEST* Send(HANDLE Handle, const OPLOCK_REQUEST::SHAPE& Shape) {
        auto request = std::make_unique<OPLOCK_REQUEST>(user_, Handle, Shape);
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

namespace {

enum OPEN_KIND { OfFile, OfDirectory, OfVolume };

struct CODE_CASE {
    const char* Name;
    OPEN_KIND Open;
    OPLOCK_REQUEST::SHAPE Shape;
    BOOLEAN SecondHandle;     // another handle of the file is open
    NTSTATUS Status[3];       // on Windows 6.0, 6.1 and 6.2; STATUS_PENDING: granted, held
};

constexpr ULONG Legacy = 0;  // the legacy codes carry no buffers

const CODE_CASE CodeCases[] = {
    {"ReadHandleOfAFile", OfFile, {.Level = R | H}, FALSE,
     {STATUS_INVALID_PARAMETER, STATUS_PENDING, STATUS_PENDING}},
    {"InputTooSmall", OfFile, {.Level = R | H, .InputLength = sizeof(REQUEST_OPLOCK_INPUT_BUFFER) - 1}, FALSE,
     {STATUS_INVALID_PARAMETER, STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL}},
    {"OutputTooSmall", OfFile, {.Level = R | H, .OutputLength = sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER) - 1}, FALSE,
     {STATUS_INVALID_PARAMETER, STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL}},
    {"ReadHandleOfADirectory", OfDirectory, {.Level = R | H}, FALSE,
     {STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, STATUS_PENDING}},
    {"ReadWriteOfADirectory", OfDirectory, {.Level = R | W}, FALSE,
     {STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER}},
    {"BatchOfADirectory", OfDirectory, {.Code = FSCTL_REQUEST_BATCH_OPLOCK, .InputLength = Legacy, .OutputLength = Legacy},
     FALSE, {STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER}},
    {"Level2OfTheVolume", OfVolume, {.Code = FSCTL_REQUEST_OPLOCK_LEVEL_2, .InputLength = Legacy, .OutputLength = Legacy},
     FALSE, {STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER}},
    {"BatchOfAFile", OfFile, {.Code = FSCTL_REQUEST_BATCH_OPLOCK, .InputLength = Legacy, .OutputLength = Legacy}, FALSE,
     {STATUS_PENDING, STATUS_PENDING, STATUS_PENDING}},
    // An exclusive oplock counts the file's handles, a shared one only its locks.
    {"BatchBesideAnotherHandle", OfFile,
     {.Code = FSCTL_REQUEST_BATCH_OPLOCK, .InputLength = Legacy, .OutputLength = Legacy}, TRUE,
     {STATUS_OPLOCK_NOT_GRANTED, STATUS_OPLOCK_NOT_GRANTED, STATUS_OPLOCK_NOT_GRANTED}},
    {"ReadHandleBesideAnotherHandle", OfFile, {.Level = R | H}, TRUE,
     {STATUS_INVALID_PARAMETER, STATUS_PENDING, STATUS_PENDING}},
    {"Level2BesideAnotherHandle", OfFile,
     {.Code = FSCTL_REQUEST_OPLOCK_LEVEL_2, .InputLength = Legacy, .OutputLength = Legacy}, TRUE,
     {STATUS_PENDING, STATUS_PENDING, STATUS_PENDING}},
    // The package itself answers an acknowledgement of no break.
    {"AcknowledgementOfNoBreak", OfFile,
     {.Code = FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, .InputLength = Legacy, .OutputLength = Legacy}, FALSE,
     {STATUS_INVALID_OPLOCK_PROTOCOL, STATUS_INVALID_OPLOCK_PROTOCOL, STATUS_INVALID_OPLOCK_PROTOCOL}},
};

struct VERSION {
    const char* Name;
    ULONG Major, Minor;
};
const VERSION Versions[] = {{"Vista", 6, 0}, {"Windows7", 6, 1}, {"Windows8", 6, 2}};

class OplockCodeTest : public OplockOpenTest, public ::testing::WithParamInterface<int> {
protected:
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.MajorVersion = Versions[GetParam()].Major;
        config.MinorVersion = Versions[GetParam()].Minor;
        return config;
    }
};

std::string VersionName(const ::testing::TestParamInfo<int>& Info) { return Versions[Info.param].Name; }

}  // namespace

// Each code on each kind of open, as the Windows of the machine has it: granted requests are
// held, refusals answer at once, and the volume keeps no open of a refused one.
TEST_P(OplockCodeTest, RequestsByOpenAndVersion) {
    for (const CODE_CASE& c : CodeCases) {
        SCOPED_TRACE(c.Name);
        ULONG options = c.Open == OfDirectory ? FILE_DIRECTORY_FILE : 0;
        const char16_t* name = c.Open == OfFile ? u"\\file" : c.Open == OfDirectory ? u"\\dir" : u"";
        OPEN_ANSWER open = Open(user_, FILE_READ_DATA, ShareAll, FILE_OPEN, options, name);
        ASSERT_EQ(open.Status, STATUS_SUCCESS);
        if (c.SecondHandle) {
            ASSERT_EQ(Open(user_, FILE_READ_DATA, ShareAll, FILE_OPEN, 0, name).Status, STATUS_SUCCESS);
        }
        OPLOCK_REQUEST* request = Send(open.Handle, c.Shape);
        EXPECT_EQ(request->Returned(), c.Status[GetParam()]);
        if (request->Returned() == STATUS_PENDING) {
            EXPECT_FALSE(request->Completed());
            PFCB fcb = (PFCB)FileObjectOf(user_, open.Handle)->FsContext;
            // A shared oplock on a file must see every write, so fast I/O goes.
            if (c.Open == OfFile && c.Shape.Code != FSCTL_REQUEST_BATCH_OPLOCK) {
                EXPECT_EQ(fcb->Header.IsFastIoPossible, FastIoIsNotPossible);
            }
        }
        DropAll();
        requests_.clear();
        EXPECT_EQ(vcb_->OpenFileCount, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, OplockCodeTest, ::testing::Range(0, 3), VersionName);

// Once a name is delete pending, no new oplock promises it handle caching; read caching
// alone is still granted.
TEST_F(OplockOpenTest, ADeletePendingNameIsPromisedNoHandleCaching) {
    const struct {
        const char* Name;
        OPLOCK_REQUEST::SHAPE Shape;
        NTSTATUS Status;
    } rows[] = {
        {"ReadHandle", {.Level = R | H}, STATUS_DELETE_PENDING},
        {"ReadWriteHandle", {.Level = R | W | H}, STATUS_DELETE_PENDING},
        {"Batch", {.Code = FSCTL_REQUEST_BATCH_OPLOCK, .InputLength = Legacy, .OutputLength = Legacy},
         STATUS_DELETE_PENDING},
        {"Filter", {.Code = FSCTL_REQUEST_FILTER_OPLOCK, .InputLength = Legacy, .OutputLength = Legacy},
         STATUS_DELETE_PENDING},
        {"Read", {.Level = R}, STATUS_PENDING},
        {"Level1", {.Code = FSCTL_REQUEST_OPLOCK_LEVEL_1, .InputLength = Legacy, .OutputLength = Legacy},
         STATUS_PENDING},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        OPEN_ANSWER holder = Open(user_, FILE_READ_DATA, ShareAll, FILE_OPEN, 0, u"\\file");
        ASSERT_EQ(holder.Status, STATUS_SUCCESS);
        OPEN_ANSWER deleter = Open(user_, DELETE, ShareAll, FILE_OPEN, FILE_DELETE_ON_CLOSE, u"\\file");
        ASSERT_EQ(deleter.Status, STATUS_SUCCESS);
        std::erase(opens_, std::pair<PEPROCESS, HANDLE>{user_, deleter.Handle});
        Drop(user_, deleter.Handle);
        ASSERT_TRUE(LinkOf(u"\\file")->Flags & LINK_FLAG_DELETE_PENDING);
        EXPECT_EQ(Send(holder.Handle, row.Shape)->Returned(), row.Status);
        DropAll();
        requests_.clear();
        Serve(u"\\file", {});  // the holder's close deleted it
    }
}
