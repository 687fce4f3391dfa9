// The exchange call: a serving thread answers its request and takes the next in one call;
// answers are checked before anything is copied; reply codes reach the sender mapped; the
// serving thread may learn who sent the request it serves, and no one else.
#include "channel_test.h"

#include <host_stack.h>

#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr USHORT FromServer = UMCB_PARAMETER_FILLED_BY_SERVER;
constexpr USHORT ToServer = UMCB_PARAMETER_SUPPLIED_BY_DRIVER;

// A request with two parameters for the serving process to fill: 8 bytes, then 32.
VOID AddTwoAnswers(CHANNEL_HARNESS_REQUEST& Request) {
    Request.AddParameter(FromServer, 1, 8);
    Request.AddParameter(FromServer, 2, 32);
}

VOID FillAnswers(SERVING_THREAD& Serving) {
    for (ULONG i = 0; i < Serving.Request().ParameterCount; i++)
        memset(Serving.ParameterData(i), 'X', Serving.Request().Parameters[i].Length);
}

BOOLEAN AllZero(PUCHAR Buffer, ULONG Length) {
    for (ULONG i = 0; i < Length; i++) {
        if (Buffer[i]) return FALSE;
    }
    return TRUE;
}

// What threads of the serving process other than a handle's own get from exchanges on it,
// all calling at once with blocks of their own (no data buffer: every parameter would take
// a view).
std::vector<NTSTATUS> ExchangeFromOtherThreads(PEPROCESS Server, HANDLE ThreadHandle, ULONG Count) {
    struct SHARED {
        std::atomic<ULONG> Arrived{0};
        std::vector<NTSTATUS> Statuses;
    };
    auto shared = std::make_shared<SHARED>();
    shared->Statuses.assign(Count, STATUS_PENDING);
    std::vector<PETHREAD> threads(Count);
    for (ULONG i = 0; i < Count; i++) {
        EXPECT_EQ(PlatStartThreadInProcess(
                      Server,
                      [shared, ThreadHandle, Count, i] {
                          auto block = (PUMCB_EXCHANGE_BLOCK)UmcbAllocateUserMemory(sizeof(UMCB_EXCHANGE_BLOCK));
                          for (shared->Arrived++; shared->Arrived < Count;) {
                          }
                          shared->Statuses[i] =
                              UmcbControl(ThreadHandle, UMCB_IOCTL_EXCHANGE, block, sizeof(*block), NULL, 0);
                          UmcbFreeUserMemory(block);
                      },
                      &threads[i]),
                  STATUS_SUCCESS);
    }
    LARGE_INTEGER bound;
    bound.QuadPart = -600000000LL;  // a minute of the machine
    for (PETHREAD thread : threads) {
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &bound), STATUS_SUCCESS);
        ObDereferenceObject(thread);
    }
    return shared->Statuses;
}

}  // namespace

// A thread handle holds one request's state for its own thread: exchanges on it from other
// threads of the serving process, however many at once, neither answer its request nor take
// others, and its own thread goes on as if they had not been made.
TEST_F(ChannelTest, ExchangesOnlyForTheThreadThatAttachedTheHandle) {
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_, 0);
    CHANNEL_HARNESS_REQUEST held;
    AddTwoAnswers(held);
    ASSERT_EQ(held.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    std::vector<std::unique_ptr<CHANNEL_HARNESS_REQUEST>> pending;
    for (ULONG n = 0; n < 7; n++) {
        pending.push_back(std::make_unique<CHANNEL_HARNESS_REQUEST>(UMCB_REQ_WRITE_FILE));
        for (USHORT i = 0; i < UMCB_MAX_PARAMETERS; i++) pending.back()->AddParameter(ToServer | FromServer, i, 5000);
        ASSERT_EQ(pending.back()->Send(channel_), STATUS_PENDING);
    }

    for (NTSTATUS status : ExchangeFromOtherThreads(server_, serving.ThreadHandle, 7)) {
        EXPECT_EQ(status, STATUS_INVALID_DEVICE_STATE);
    }
    for (auto& request : pending) EXPECT_EQ(request->Prepares, 0u) << "nothing was handed to the other threads";
    EXPECT_FALSE(held.IsDone()) << "nor did they answer the handle's request";

    FillAnswers(serving);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    EXPECT_EQ(held.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(held.Buffer(1)[31], 'X');
    EXPECT_EQ(serving.Request().Kind, UMCB_REQ_WRITE_FILE);
    for (size_t n = 0; n < pending.size(); n++) {
        serving.StartExchange();
        EXPECT_EQ(pending[n]->Wait(), STATUS_SUCCESS);
        if (n + 1 == pending.size()) break;
        ASSERT_EQ(serving.WaitCall(), STATUS_SUCCESS);
    }
}

// An answer names no request: its thread's current request takes it if it fits, and no
// other thread's request ever does. A repeated answer thus meets the thread's next request.
TEST_F(ChannelTest, ChecksARepeatedAnswerAgainstTheRequestItsThreadHoldsThen) {
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_), other(server_, channelHandle_);
    CHANNEL_HARNESS_REQUEST first, alike, unlike, others;
    first.AddParameter(FromServer, 1, 8);
    alike.AddParameter(FromServer, 1, 8);
    unlike.Record.Kind = UMCB_REQ_GET_FILE_INFO;
    others.AddParameter(FromServer, 1, 8);
    ASSERT_EQ(first.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    ASSERT_EQ(others.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(other.Exchange(), STATUS_SUCCESS);

    memcpy(serving.ParameterData(0), "repeated", 8);
    serving.Block->Request.Specific.Ulong[0] = 7;
    UMCB_EXCHANGE_BLOCK answer = *serving.Block;
    ASSERT_EQ(alike.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    EXPECT_EQ(first.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(first.Buffer(0), "repeated", 8), 0);

    // The same answer again: the request of the same shape now held takes it.
    ASSERT_EQ(unlike.Send(channel_), STATUS_PENDING);
    *serving.Block = answer;
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    EXPECT_EQ(alike.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(alike.Buffer(0), "repeated", 8), 0);
    EXPECT_EQ(alike.Answer.Specific.Ulong[0], 7u);

    // And once more: a request of another kind refuses it.
    *serving.Block = answer;
    serving.StartExchange();
    EXPECT_EQ(unlike.Wait(), STATUS_INVALID_USER_BUFFER);
    EXPECT_FALSE(others.IsDone()) << "another thread's request takes no answer of this thread";
    memcpy(other.ParameterData(0), "its own!", 8);
    other.StartExchange();
    EXPECT_EQ(others.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(others.Buffer(0), "its own!", 8), 0);
}

TEST_F(ChannelTest, AnswersARequestAndTakesTheNextInOneCall) {
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_);
    ASSERT_EQ(serving.AttachStatus(), STATUS_SUCCESS);
    serving.StartExchange();
    EXPECT_EQ(serving.WaitCall(50), STATUS_TIMEOUT) << "nothing to serve yet: the call waits";

    CHANNEL_HARNESS_REQUEST first(UMCB_REQ_READ_FILE, 3);
    first.Record.FileContext = 0x1111;
    first.Record.HandleContext = 0x2222;
    first.Record.Specific.Ulong[0] = 42;
    first.AddParameter(ToServer, 7, 5, "hello");
    first.AddParameter(FromServer, 8, 32);
    ASSERT_EQ(first.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.WaitCall(), STATUS_SUCCESS);

    UMCB_REQUEST_RECORD& request = serving.Request();
    EXPECT_EQ(request.Kind, UMCB_REQ_READ_FILE);
    EXPECT_EQ(request.SubKind, 3);
    EXPECT_EQ(request.ParameterCount, 2u);
    EXPECT_EQ(request.FileContext, 0x1111u);
    EXPECT_EQ(request.HandleContext, 0x2222u);
    EXPECT_EQ(request.Specific.Ulong[0], 42u);
    EXPECT_EQ(request.Parameters[0].Tag, 7);
    EXPECT_EQ(request.Parameters[0].Length, 5u);
    EXPECT_EQ(request.Parameters[0].Address, serving.Block->DataBufferAddress) << "the data buffer's first place";
    EXPECT_EQ(memcmp(serving.ParameterData(0), "hello", 5), 0);
    EXPECT_EQ(request.Parameters[1].Address, serving.Block->DataBufferAddress + 8) << "the next 8-byte place";
    EXPECT_EQ(first.TopLevelChannel, channel_) << "callbacks run with the queue as the top-level request";

    // The answer: 20 bytes of the 32, and a value in the fixed fields.
    memcpy(serving.ParameterData(1), "0123456789abcdefghij", 20);
    request.Parameters[1].Length = 20;
    request.Specific.Ulong[1] = 9;
    serving.Block->ReplyStatus = 0;
    CHANNEL_HARNESS_REQUEST second(UMCB_REQ_GET_FILE_INFO);
    second.AddParameter(FromServer, 1, 64);
    second.Continuations = 1;
    ASSERT_EQ(second.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);

    EXPECT_EQ(first.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(first.Replies, 1u);
    EXPECT_EQ(first.Answer.Parameters[1].Length, 20u);
    EXPECT_EQ(memcmp(first.Buffer(1), "0123456789abcdefghij", 20), 0);
    EXPECT_EQ(first.Answer.Specific.Ulong[1], 9u);
    EXPECT_EQ(serving.Request().Kind, UMCB_REQ_GET_FILE_INFO) << "the next request came in the same call";

    // A continuation goes back to the same thread at once.
    serving.Block->ReplyStatus = 2;
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    EXPECT_EQ(serving.Request().Kind, UMCB_REQ_GET_FILE_INFO);
    EXPECT_EQ(second.Prepares, 2u);
    EXPECT_EQ(second.ReplyStatus, (NTSTATUS)0xC000000F);
    EXPECT_FALSE(second.IsDone());
    serving.Block->ReplyStatus = 0;
    serving.StartExchange();
    EXPECT_EQ(second.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(second.Replies, 2u);
}

struct REPLY_CASE {
    const char* Name;
    std::function<VOID(UMCB_REQUEST_RECORD&)> Edit;
    NTSTATUS Expected;
    // The refusal reaches the reply callback with the answer's sub-kind and contexts (those
    // of what the serving process says it opened), not the error callback.
    BOOLEAN ContextsToReply = FALSE;
};

class ReplyTest : public ChannelTest, public ::testing::WithParamInterface<REPLY_CASE> {};

// A bad answer fails only its request, before any of its data reached the driver's
// buffers; the call goes on to the next request.
TEST_P(ReplyTest, ChecksTheAnswerBeforeCopyingAnything) {
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_);
    CHANNEL_HARNESS_REQUEST answered;
    AddTwoAnswers(answered);
    ASSERT_EQ(answered.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    FillAnswers(serving);
    GetParam().Edit(serving.Request());
    CHANNEL_HARNESS_REQUEST next(UMCB_REQ_FLUSH_FILE);
    ASSERT_EQ(next.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    EXPECT_EQ(serving.Request().Kind, UMCB_REQ_FLUSH_FILE);

    EXPECT_EQ(answered.Wait(), GetParam().Expected);
    if (NT_SUCCESS(GetParam().Expected)) return;
    EXPECT_EQ(answered.Errors, GetParam().ContextsToReply ? 0u : 1u);
    EXPECT_EQ(answered.Replies, GetParam().ContextsToReply ? 1u : 0u);
    if (GetParam().ContextsToReply) {
        EXPECT_EQ(answered.ReplyStatus, GetParam().Expected);
        EXPECT_EQ(answered.Answer.SubKind, 1) << "as answered, one past the request's";
        EXPECT_EQ(answered.Answer.FileContext, 0x51u);
        EXPECT_EQ(answered.Answer.HandleContext, 0x52u);
    }
    EXPECT_TRUE(AllZero(answered.Buffer(0), 8)) << "nothing of a failed answer is copied";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ReplyTest,
    ::testing::Values(
        REPLY_CASE{"Kind", [](UMCB_REQUEST_RECORD& R) { R.Kind++; }, STATUS_INVALID_USER_BUFFER},
        REPLY_CASE{"SubKind",
                   [](UMCB_REQUEST_RECORD& R) {
                       R.SubKind++;
                       R.FileContext = 0x51;
                       R.HandleContext = 0x52;
                   },
                   STATUS_INVALID_USER_BUFFER, TRUE},
        REPLY_CASE{"Count", [](UMCB_REQUEST_RECORD& R) { R.ParameterCount = 1; }, STATUS_INVALID_USER_BUFFER},
        REPLY_CASE{"SecondTag", [](UMCB_REQUEST_RECORD& R) { R.Parameters[1].Tag++; }, STATUS_INVALID_USER_BUFFER},
        REPLY_CASE{"LengthRaised", [](UMCB_REQUEST_RECORD& R) { R.Parameters[1].Length = 33; },
                   STATUS_INVALID_USER_BUFFER},
        REPLY_CASE{"UnreadableAddress", [](UMCB_REQUEST_RECORD& R) { R.Parameters[1].Address = 0x1000; },
                   STATUS_INVALID_USER_BUFFER},
        REPLY_CASE{"LengthShortened", [](UMCB_REQUEST_RECORD& R) { R.Parameters[1].Length = 10; }, STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<REPLY_CASE>& info) { return std::string(info.param.Name); });

TEST_F(ChannelTest, KeepsAShortenedLengthAndCopiesOnlyThat) {
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_);
    CHANNEL_HARNESS_REQUEST request;
    AddTwoAnswers(request);
    ASSERT_EQ(request.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    FillAnswers(serving);
    serving.Request().Parameters[1].Length = 10;
    serving.StartExchange();
    ASSERT_EQ(request.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(request.Answer.Parameters[1].Length, 10u);
    EXPECT_EQ(request.Buffer(1)[9], 'X');
    EXPECT_TRUE(AllZero(request.Buffer(1) + 10, 22));
}

// The serving process's Windows error codes as the sender sees them.
TEST_F(ChannelTest, MapsReplyCodesToStatuses) {
    const struct {
        ULONG Code;
        NTSTATUS Status;
    } codes[] = {
        {0, STATUS_SUCCESS},
        {2, (NTSTATUS)0xC000000F},
        {5, STATUS_ACCESS_DENIED},
        {18, (NTSTATUS)0x80000006},  // warnings stay warnings
        {234, STATUS_BUFFER_OVERFLOW},
        {259, (NTSTATUS)0x8000001A},
        {741, STATUS_REPARSE},
        {998, STATUS_INVALID_USER_BUFFER},  // never the access violation that stops the machine
        {1237, STATUS_RETRY},
        {0x80028CA2, (NTSTATUS)0xC0000185},
        {9999, STATUS_UNSUCCESSFUL},
    };
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_);
    CHANNEL_HARNESS_REQUEST first;
    ASSERT_EQ(first.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    CHANNEL_HARNESS_REQUEST* answered = &first;
    std::vector<std::unique_ptr<CHANNEL_HARNESS_REQUEST>> requests;
    for (const auto& code : codes) {
        SCOPED_TRACE(code.Code);
        requests.push_back(std::make_unique<CHANNEL_HARNESS_REQUEST>());
        ASSERT_EQ(requests.back()->Send(channel_), STATUS_PENDING);
        serving.Block->ReplyStatus = code.Code;
        ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
        EXPECT_EQ(answered->Wait(), code.Status);
        EXPECT_EQ(answered->ReplyStatus, code.Status);
        answered = requests.back().get();
    }
    serving.Block->ReplyStatus = 0;
    serving.StartExchange();
    EXPECT_EQ(answered->Wait(), STATUS_SUCCESS);
}

// The originator of the request in service, and only of a request in service.
TEST_F(ChannelTest, TellsTheServingThreadWhoSentItsRequest) {
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_);
    CHANNEL_HARNESS_REQUEST request;
    ASSERT_EQ(request.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);

    ULONG senderProcess = (ULONG)(ULONG_PTR)PsGetCurrentProcessId();
    ULONG senderThread = (ULONG)(ULONG_PTR)PsGetCurrentThreadId();
    std::u16string senderImage;
    UNICODE_STRING image;
    ASSERT_EQ(GetProcessImageName(PsGetCurrentProcessId(), NULL, &image), STATUS_SUCCESS);
    senderImage.assign(image.Buffer, image.Length / sizeof(WCHAR));
    FreeCountedStringBuffer(&image);
    ULONG servingProcess = (ULONG)(ULONG_PTR)PsGetProcessId(server_);

    serving.Run([&](HANDLE Thread) {
        ULONG askedThread = senderThread, askedProcess = senderProcess, otherProcess = servingProcess;
        ULONG value = 0;
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_GET_ORIGINATOR_PROCESS_ID, NULL, 0, &value, 4), STATUS_SUCCESS);
        EXPECT_EQ(value, senderProcess);
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_GET_ORIGINATOR_THREAD_ID, NULL, 0, &value, 4), STATUS_SUCCESS);
        EXPECT_EQ(value, senderThread);

        WCHAR name[260];
        ULONG_PTR information = 0;
        EXPECT_EQ(
            UmcbControl(Thread, UMCB_IOCTL_GET_ORIGINATOR_PROCESS_NAME, NULL, 0, name, sizeof(name), &information),
            STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(name, information / sizeof(WCHAR)), senderImage);
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_GET_ORIGINATOR_PROCESS_NAME, NULL, 0, name, 4, &information),
                  STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(information, 4u);
        EXPECT_EQ(*(PULONG)name, senderImage.size() * sizeof(WCHAR)) << "the length needed";

        ULONG token = 0;
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_GET_ORIGINATOR_TOKEN, NULL, 0, &token, 4), STATUS_SUCCESS);
        PVOID object;
        EXPECT_EQ(ObReferenceObjectByHandle((HANDLE)(ULONG_PTR)token, TOKEN_QUERY, SeTokenObjectType, UserMode, &object,
                                            NULL),
                  STATUS_SUCCESS)
            << "a handle of the serving process";
        ObDereferenceObject(object);
        EXPECT_EQ(NtClose((HANDLE)(ULONG_PTR)token), STATUS_SUCCESS);

        // A given thread or process only when it sent a request in service.
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_GET_THREAD_TOKEN, &askedThread, 4, &token, 4), STATUS_SUCCESS);
        EXPECT_EQ(NtClose((HANDLE)(ULONG_PTR)token), STATUS_SUCCESS);
        value = (ULONG)(ULONG_PTR)PsGetCurrentThreadId();
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_GET_THREAD_TOKEN, &value, 4, &token, 4), STATUS_ACCESS_DENIED);
        EXPECT_EQ(
            UmcbControl(Thread, UMCB_IOCTL_GET_PROCESS_IMAGE_NAME, &askedProcess, 4, name, sizeof(name), &information),
            STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(name, information / sizeof(WCHAR)), senderImage);
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_GET_PROCESS_IMAGE_NAME, &otherProcess, 4, name, sizeof(name)),
                  STATUS_ACCESS_DENIED);
    });
    serving.StartExchange();
    EXPECT_EQ(request.Wait(), STATUS_SUCCESS);
}

class Windows2000ChannelTest : public ChannelTest {
protected:
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.MajorVersion = 5;
        config.MinorVersion = 0;
        config.BuildNumber = 2195;
        return config;
    }
};

// Without the newer routines the thread id is not told, and tokens open the older way.
TEST_F(Windows2000ChannelTest, AnswersWithTheOlderRoutines) {
    EXPECT_EQ(UmcbData.GetThreadId, nullptr);
    EXPECT_EQ(UmcbData.OpenThreadTokenEx, nullptr);
    EXPECT_EQ(UmcbData.NonPagedPoolType, NonPagedPool);
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_);
    CHANNEL_HARNESS_REQUEST request;
    ASSERT_EQ(request.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    serving.Run([&](HANDLE Thread) {
        ULONG value = 0;
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_GET_ORIGINATOR_THREAD_ID, NULL, 0, &value, 4), STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_GET_ORIGINATOR_TOKEN, NULL, 0, &value, 4), STATUS_SUCCESS);
        EXPECT_EQ(NtClose((HANDLE)(ULONG_PTR)value), STATUS_SUCCESS);
    });
    serving.StartExchange();
    EXPECT_EQ(request.Wait(), STATUS_SUCCESS);
}

namespace {

struct CARRIER_NOTICE {
    PIRP Irp = nullptr;
    PVOID Context = nullptr;
};

VOID NoteCarrierCompletion(PIRP Irp, PVOID Context) {
    ((CARRIER_NOTICE*)Context)->Irp = Irp;
    ((CARRIER_NOTICE*)Context)->Context = Context;
}

}  // namespace

// A carrier's completion hands its status to the user status block and then to whoever
// waits; with no one waiting the carrier frees itself.
TEST_F(ChannelTest, CompletesCarriersForTheirSenders) {
    CARRIER_NOTICE notice;
    IO_STATUS_BLOCK ioStatus = {};
    PIRP carrier = ChannelAllocateRequestIrp(NULL, NoteCarrierCompletion, &notice);
    ASSERT_NE(carrier, nullptr);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(carrier)->MajorFunction, 0);
    carrier->UserIosb = &ioStatus;
    carrier->IoStatus.Status = STATUS_BUFFER_OVERFLOW;
    carrier->IoStatus.Information = 12;
    IoCompleteRequest(carrier, IO_NO_INCREMENT);
    EXPECT_EQ(notice.Irp, carrier);
    EXPECT_EQ(notice.Context, &notice);
    EXPECT_EQ(ioStatus.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(ioStatus.Information, 12u);
    IoFreeIrp(carrier);

    PIRP alone = ChannelAllocateRequestIrp(NULL, NULL, NULL);
    ASSERT_NE(alone, nullptr);
    alone->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(alone, IO_NO_INCREMENT);  // frees itself: the machine's shutdown finds no IRP left
}

// A request made ahead (as the cleanup and close notices are) takes the sender as its
// originator when queued, and is freed by a queueing that fails.
TEST_F(ChannelTest, QueuesARequestMadeAhead) {
    CreateChannel();
    PUMCB_REQUEST ahead = nullptr;
    PlatRunInProcess(server_,
                     [&] { ahead = ChannelCreateRequest(PsGetCurrentProcess(), PsGetCurrentThread(), NULL, 0); });
    ASSERT_NE(ahead, nullptr);
    SERVING_THREAD serving(server_, channelHandle_);
    CHANNEL_HARNESS_REQUEST request;
    request.Preallocated = ahead;
    ASSERT_EQ(request.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    ULONG sender = (ULONG)(ULONG_PTR)PsGetCurrentProcessId();
    serving.Run([&](HANDLE Thread) {
        ULONG value = 0;
        EXPECT_EQ(UmcbControl(Thread, UMCB_IOCTL_GET_ORIGINATOR_PROCESS_ID, NULL, 0, &value, 4), STATUS_SUCCESS);
        EXPECT_EQ(value, sender);
    });
    serving.StartExchange();
    EXPECT_EQ(request.Wait(), STATUS_SUCCESS);

    PUMCB_REQUEST refused = ChannelCreateRequest(PsGetCurrentProcess(), PsGetCurrentThread(), NULL, 0);
    ASSERT_EQ(ChannelClose(channel_, TRUE), STATUS_SUCCESS);
    PUMCB_CHANNEL closed = channel_;
    channel_ = nullptr;
    CHANNEL_HARNESS_REQUEST late;
    late.Preallocated = refused;
    EXPECT_EQ(late.Send(closed), STATUS_ACCESS_DENIED);  // freed with it: the shutdown finds no pool left
}

namespace {

UCHAR HostModuleState[2 * sizeof(UMCB_EXCHANGE_BLOCK)];  // a module of the host's own state

// Committed memory of a process other than the serving one, filled with a secret.
PUCHAR OthersMemory(PEPROCESS Other) {
    PUCHAR memory = NULL;
    PlatRunInProcess(Other, [&] {
        memory = (PUCHAR)UmcbAllocateUserMemory(PAGE_SIZE);
        memset(memory, 'S', PAGE_SIZE);
    });
    return memory;
}

}  // namespace

// An exchange block the serving process points at memory that is not its own is neither
// read nor written: the call fails, and a request waiting meanwhile goes to the next call.
TEST_F(ChannelTest, TakesNoExchangeBlockFromMemoryNotTheServingProcesss) {
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_);
    PUCHAR others = OthersMemory(CreateProcess());
    PUCHAR pool = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, 8, TORV_POOL_TAG('T', 'e', 's', 't'));
    ASSERT_TRUE(others && pool);
    CHANNEL_HARNESS_REQUEST request;
    request.AddParameter(ToServer, 1, 6, "secret");
    ASSERT_EQ(request.Send(channel_), STATUS_PENDING);
    RtlFillMemory(pool, 8, 'P');
    auto heap = std::make_unique<UCHAR[]>(sizeof(UMCB_EXCHANGE_BLOCK));
    HostThreadStack hostThread;
    // The bytes watched: the block's, or the pool block's within it (the rest is the host's).
    const struct {
        const char* Name;
        PUCHAR Block;
        PUCHAR Watched;
        ULONG WatchedLength;
    } places[] = {
        {"another process's memory", others, others, sizeof(UMCB_EXCHANGE_BLOCK)},
        {"a host module's state", HostModuleState, HostModuleState, sizeof(UMCB_EXCHANGE_BLOCK)},
        {"the host's heap", heap.get(), heap.get(), sizeof(UMCB_EXCHANGE_BLOCK)},
        {"a host thread's stack", hostThread.Buffer(), hostThread.Buffer(), sizeof(UMCB_EXCHANGE_BLOCK)},
        {"host memory over a whole pool block", pool - 16, pool, 8},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.Name);
        std::string before((char*)place.Watched, place.WatchedLength);
        NTSTATUS status = STATUS_PENDING;
        serving.Run([&](HANDLE ThreadHandle) {
            status = UmcbControl(ThreadHandle, UMCB_IOCTL_EXCHANGE, place.Block, sizeof(UMCB_EXCHANGE_BLOCK), NULL, 0);
        });
        EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_EQ(std::string((char*)place.Watched, place.WatchedLength), before);
    }
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(serving.ParameterData(0), "secret", 6), 0);
    serving.StartExchange();
    EXPECT_EQ(request.Wait(), STATUS_SUCCESS);
    ExFreePoolWithTag(pool, TORV_POOL_TAG('T', 'e', 's', 't'));
}

// Neither a data buffer nor an answer may lie in another process: the driver reads no
// answer from there, and a call whose data buffer lies there fails and takes no request.
TEST_F(ChannelTest, NeitherWritesNorReadsAnotherProcesssMemoryForTheServingProcess) {
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_);
    PUCHAR others = OthersMemory(CreateProcess());
    ASSERT_NE(others, nullptr);
    CHANNEL_HARNESS_REQUEST first, second, third;
    first.AddParameter(FromServer, 1, 8);
    second.AddParameter(ToServer, 1, 6, "second");
    third.AddParameter(ToServer, 1, 5, "third");
    ASSERT_EQ(first.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    serving.Request().Parameters[0].Address = (ULONG)(ULONG_PTR)others;
    ASSERT_EQ(second.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    EXPECT_EQ(first.Wait(), STATUS_INVALID_USER_BUFFER) << "an answer read from another process";
    EXPECT_NE(first.Buffer(0)[0], 'S');

    ASSERT_EQ(third.Send(channel_), STATUS_PENDING);
    ULONG ownBuffer = serving.Block->DataBufferAddress;
    serving.Block->DataBufferAddress = (ULONG)(ULONG_PTR)others;
    EXPECT_EQ(serving.Exchange(), STATUS_INVALID_USER_BUFFER) << "a data buffer in another process";
    EXPECT_EQ(std::string((char*)others, 6), "SSSSSS");
    EXPECT_FALSE(second.IsDone()) << "nothing answered by the refused call";
    EXPECT_FALSE(third.IsDone()) << "nothing taken by the refused call";
    serving.Block->DataBufferAddress = ownBuffer;
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    EXPECT_EQ(second.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(serving.ParameterData(0), "third", 5), 0);
    serving.StartExchange();
    EXPECT_EQ(third.Wait(), STATUS_SUCCESS);
    CloseChannel();
    EXPECT_EQ(serving.WaitCall(), STATUS_CANCELLED);
}

// The serving process swaps and frees its data buffer while the driver writes requests into
// it: a call or a request whose buffer went fails, no request fails otherwise, and the host
// goes on.
TEST_F(ChannelTest, ADataBufferFreedWhileTheDriverWritesFailsOnlyItsRequest) {
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_);
    std::atomic<bool> stop{false};
    PETHREAD racer;
    ASSERT_EQ(PlatStartThreadInProcess(
                  server_,
                  [&] {
                      while (!stop) {
                          // The serving process may end under this thread once the sender stops.
                          PVOID base = NULL;
                          SIZE_T size = PAGE_SIZE;
                          if (!NT_SUCCESS(NtAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &size,
                                                                  MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE))) {
                              break;
                          }
                          ULONG fresh = (ULONG)(ULONG_PTR)base;
                          ULONG old = __atomic_exchange_n(&serving.Block->DataBufferAddress, fresh, __ATOMIC_SEQ_CST);
                          UmcbFreeUserMemory(UmcbAddress(old));
                      }
                  },
                  &racer),
              STATUS_SUCCESS);
    std::atomic<ULONG> served{0}, refused{0}, other{0};
    std::thread sender([&] {
        static const UCHAR payload[2000] = {};
        for (ULONG i = 0; i < 3000; i++) {
            CHANNEL_HARNESS_REQUEST request;
            request.AddParameter(ToServer, 1, sizeof(payload), payload);
            NTSTATUS status = request.Send(channel_);
            if (status == STATUS_PENDING) status = request.Wait();
            (status == STATUS_SUCCESS ? served : status == STATUS_INVALID_USER_BUFFER ? refused : other)++;
        }
        stop = true;
        CloseChannel();
    });
    ULONG failedCalls = 0;
    serving.Run([&](HANDLE ThreadHandle) {
        for (;;) {
            NTSTATUS status =
                UmcbControl(ThreadHandle, UMCB_IOCTL_EXCHANGE, serving.Block, sizeof(UMCB_EXCHANGE_BLOCK), NULL, 0);
            if (status == STATUS_CANCELLED) break;
            if (!NT_SUCCESS(status)) failedCalls++;
        }
    });
    sender.join();
    KeWaitForSingleObject(racer, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(racer);
    EXPECT_GT(refused.load() + failedCalls, 0u);
    EXPECT_EQ(other.load(), 0u) << served.load() << " served";
}

// A serving thread whose block or data buffer cannot take a request fails its own call at
// once and takes nothing: the request waits for a thread that can serve it, and gets it.
TEST_F(ChannelTest, FailsTheCallOfAThreadWhoseMemoryCannotTakeARequest) {
    CreateChannel();
    SERVING_THREAD good(server_, channelHandle_);
    SERVING_THREAD serving(server_, channelHandle_);
    PUCHAR readOnly = nullptr, freed = nullptr;
    serving.Run([&](HANDLE) {
        readOnly = (PUCHAR)UmcbAllocateUserMemory(PAGE_SIZE, PAGE_READONLY);
        freed = (PUCHAR)UmcbAllocateUserMemory(PAGE_SIZE);
        UmcbFreeUserMemory(freed);
    });
    const struct {
        const char* Name;
        PUCHAR DataBuffer;
        BOOLEAN ReadOnlyBlock;
    } cases[] = {
        {"null data buffer", nullptr, FALSE},
        {"freed data buffer", freed, FALSE},
        {"read-only data buffer", readOnly, FALSE},
        {"read-only block", serving.Data, TRUE},
    };
    // The good thread holds a request between the cases, so it is never waiting when the bad
    // thread calls.
    std::vector<std::unique_ptr<CHANNEL_HARNESS_REQUEST>> requests;
    requests.push_back(std::make_unique<CHANNEL_HARNESS_REQUEST>(UMCB_REQ_GET_VOLUME_SIZE));
    ASSERT_EQ(requests.back()->Send(channel_), STATUS_PENDING);
    ASSERT_EQ(good.Exchange(), STATUS_SUCCESS);
    PUMCB_EXCHANGE_BLOCK own = serving.Block;
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.Name);
        own->DataBufferAddress = (ULONG)(ULONG_PTR)bad.DataBuffer;
        serving.Block = bad.ReadOnlyBlock ? (PUMCB_EXCHANGE_BLOCK)readOnly : own;
        requests.push_back(std::make_unique<CHANNEL_HARNESS_REQUEST>());
        CHANNEL_HARNESS_REQUEST& request = *requests.back();
        request.AddParameter(ToServer, 1, 64);
        ASSERT_EQ(request.Send(channel_), STATUS_PENDING);
        EXPECT_EQ(serving.Exchange(), STATUS_INVALID_USER_BUFFER);
        EXPECT_EQ(request.Prepares, 0u) << "the bad thread took no request";
        EXPECT_FALSE(request.IsDone());

        ASSERT_EQ(good.Exchange(), STATUS_SUCCESS);
        EXPECT_EQ(requests[requests.size() - 2]->Wait(), STATUS_SUCCESS);
        EXPECT_EQ(good.Request().Kind, UMCB_REQ_READ_FILE) << "the good thread took it";
    }
    good.StartExchange();
    EXPECT_EQ(requests.back()->Wait(), STATUS_SUCCESS);
    for (auto& request : requests) EXPECT_EQ(request->Errors, 0u);
    serving.Block = own;
    serving.Run([&](HANDLE) { UmcbFreeUserMemory(readOnly); });
}
