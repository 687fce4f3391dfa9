// Many senders and many serving threads at once, with random answers (good, failing, bad,
// slow), re-arms and a waiting limit, and the channel closed in the middle by each of the
// ways a channel closes. Every request must end, and nothing of the channel may be left.
// And with data large and small moving both ways while queues time out and other threads
// try the serving threads' handles: each request is served once, by one thread, and ends
// with that thread's answer to it. And with senders that send again the moment they are
// answered: no request is lost or served twice, and when requests outnumber the serving
// threads every waiting thread is woken to serve. And with cancellations and time-outs that
// race the answers being read: each request ends once, either with its whole answer or
// with its failure, and its buffers are never written once it has ended. And with flushes
// waiting for a queue its senders keep busy: none returns before what was queued before it.
#include "channel_test.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr ULONG Senders = 8;
constexpr ULONG RequestsPerSender = 150;
constexpr ULONG ServingThreads = 6;
constexpr ULONG QueueCount = 4;
constexpr ULONG DataBufferSize = 1024;

enum CLOSE_WAY { OwnerCloses, ServingThreadCloses, ServingProcessEnds };

struct STRESS_STATE {
    PUMCB_CHANNEL Channel;
    HANDLE ChannelHandle;
    PUMCB_WAIT_BLOCK Queues[QueueCount];
    std::atomic<ULONG> Completed{0};
    std::atomic<BOOLEAN> CloseYourHandle{FALSE};
    std::mutex Lock;
    std::vector<NTSTATUS> Unexpected;
    std::atomic<ULONG> Hung{0};
};

// A thread with its exchange block and data buffer, attached and answering with Answer
// (FALSE: it stops) until the channel turns it away; Attached learns its handle first.
template <typename ATTACHED, typename ANSWER>
VOID ServeUntilTurnedAway(HANDLE ChannelHandle, ATTACHED Attached, ANSWER Answer) {
    auto block = (PUMCB_EXCHANGE_BLOCK)UmcbAllocateUserMemory(sizeof(UMCB_EXCHANGE_BLOCK));
    PUCHAR data = (PUCHAR)UmcbAllocateUserMemory(DataBufferSize);
    block->DataBufferSize = DataBufferSize;
    block->DataBufferAddress = (ULONG)(ULONG_PTR)data;
    HANDLE thread;
    if (NT_SUCCESS(UmcbAttach(ChannelHandle, &thread))) {
        Attached(thread);
        while (NT_SUCCESS(UmcbControl(thread, UMCB_IOCTL_EXCHANGE, block, sizeof(*block), NULL, 0)) &&
               Answer(thread, block)) {
        }
        NtClose(thread);
    }
    UmcbFreeUserMemory(data);
    UmcbFreeUserMemory(block);
}

// Answers each request at random.
VOID ServeAtRandom(STRESS_STATE* State, ULONG Seed) {
    std::mt19937 random(Seed);
    ServeUntilTurnedAway(State->ChannelHandle, [](HANDLE) {}, [&](HANDLE thread, PUMCB_EXCHANGE_BLOCK block) {
        if (State->CloseYourHandle.exchange(FALSE)) return FALSE;
        UMCB_REQUEST_RECORD& request = block->Request;
        ULONG choice = random() % 100;
        for (ULONG i = 0; i < request.ParameterCount; i++) {
            UMCB_PARAMETER& parameter = request.Parameters[i];
            memset(UmcbAddress(parameter.Address), 0x5A, parameter.Length);
            if (choice % 3 == 0) parameter.Length /= 2;
        }
        if (choice < 4 && request.ParameterCount) request.Parameters[0].Tag++;  // a bad answer
        if (choice >= 4 && choice < 10) {
            ULONG milliseconds = 10000;
            UmcbControl(thread, UMCB_IOCTL_RESET_TIMEOUT, &milliseconds, sizeof(milliseconds), NULL, 0);
        }
        if (choice == 10) {  // slower than any time-out
            LARGE_INTEGER delay;
            delay.QuadPart = -250000000LL;
            NtDelayExecution(FALSE, &delay);
        }
        const ULONG codes[] = {0, 0, 0, 2, 1237, 9999};
        block->ReplyStatus = codes[random() % ARRAYSIZE(codes)];
        return TRUE;
    });
}

VOID SendAtRandom(STRESS_STATE* State, ULONG Seed) {
    std::mt19937 random(Seed);
    // A view for the serving process cannot be mapped once that process is going.
    const std::set<NTSTATUS> expected = {STATUS_SUCCESS,
                                         (NTSTATUS)0xC000000F,
                                         STATUS_RETRY,
                                         STATUS_UNSUCCESSFUL,
                                         STATUS_CANCELLED,
                                         STATUS_ACCESS_DENIED,
                                         STATUS_INVALID_USER_BUFFER,
                                         STATUS_PROCESS_IS_TERMINATING};
    for (ULONG n = 0; n < RequestsPerSender; n++) {
        CHANNEL_HARNESS_REQUEST request((USHORT)(1 + random() % UMCB_REQUEST_KIND_COUNT));
        request.Mode = random() % 4;
        request.Concurrent = random() % 4 != 0;
        request.OwnTimeoutMs = random() % 3 == 0 ? 20000 : 0;
        ULONG parameters = random() % 4;
        for (ULONG i = 0; i < parameters; i++) {
            ULONG length = random() % 2 ? random() % 200 : random() % 6000;
            request.AddParameter((USHORT)(1 + random() % 3), (USHORT)i, length);
        }
        ULONG queue = random() % (QueueCount + 1);
        request.Send(State->Channel, queue < QueueCount ? State->Queues[queue] : nullptr);
        NTSTATUS status = request.Wait(600000);
        if (status == STATUS_TIMEOUT) State->Hung++;
        if (!expected.count(status)) {
            std::lock_guard<std::mutex> guard(State->Lock);
            State->Unexpected.push_back(status);
        }
        State->Completed++;
    }
}

// Waits a minute of the machine at most for each thread to end, and lets it go.
VOID WaitForEnd(const std::vector<PETHREAD>& Threads) {
    LARGE_INTEGER bound;
    bound.QuadPart = -600000000LL;
    for (PETHREAD thread : Threads) {
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &bound), STATUS_SUCCESS);
        ObDereferenceObject(thread);
    }
}

std::string CloseWayName(CLOSE_WAY Way) {
    const char* names[] = {"OwnerCloses", "ServingThreadCloses", "ServingProcessEnds"};
    return names[Way];
}

class ChannelStressTest : public ChannelTest, public ::testing::WithParamInterface<CLOSE_WAY> {};

constexpr ULONG OtherThreads = 2;
constexpr ULONG RequestCount = Senders * RequestsPerSender;
constexpr ULONG AnswerMark = 0x5A5A0000;

// What each request was given and answered with: every four bytes spell a word of its id,
// parameter and direction, so that no two requests' data look alike.
UCHAR Pattern(ULONG Id, ULONG Index, ULONG Offset, BOOLEAN Answer) {
    ULONG word = (Id * 2654435761u) ^ (Index << 28) ^ (Answer ? 0x00A50000u : 0);
    return (UCHAR)((word >> (8 * (Offset % 4))) + Offset / 4);
}

BOOLEAN HasPattern(const UCHAR* Data, ULONG Length, ULONG Id, ULONG Index, BOOLEAN Answer) {
    for (ULONG offset = 0; offset < Length; offset++) {
        if (Data[offset] != Pattern(Id, Index, offset, Answer)) return FALSE;
    }
    return TRUE;
}

// What went wrong, from any thread.
struct FAULT_LOG {
    std::mutex Lock;
    std::vector<std::string> Faults;

    VOID Fault(const std::string& What) {
        std::lock_guard<std::mutex> guard(Lock);
        Faults.push_back(What);
    }
};

struct EXACT_STATE : FAULT_LOG {
    PUMCB_CHANNEL Channel;
    HANDLE ChannelHandle;
    PUMCB_WAIT_BLOCK Queues[QueueCount];
    std::atomic<ULONG> Served[RequestCount] = {};
    std::atomic<ULONG> ServedBy[RequestCount] = {};  // serving thread number + 1
    std::atomic<HANDLE> Handles[ServingThreads] = {};
    std::atomic<BOOLEAN> Stop{FALSE};
    std::atomic<ULONG> Answered{0};
};

std::string Describe(const char* What, ULONG Id, ULONG Value = 0) {
    std::ostringstream text;
    text << What << " (request " << Id << ", 0x" << std::hex << Value << ")";
    return text.str();
}

// Checks what it was given, answers with the request's own pattern and signs the answer.
VOID ServeExactly(EXACT_STATE* State, ULONG Number) {
    std::mt19937 random(2000 + Number);
    auto publish = [&](HANDLE thread) { State->Handles[Number] = thread; };
    ServeUntilTurnedAway(State->ChannelHandle, publish, [&](HANDLE, PUMCB_EXCHANGE_BLOCK block) {
        UMCB_REQUEST_RECORD& request = block->Request;
        ULONG id = request.Specific.Ulong[0];
        if (id >= RequestCount) {
            State->Fault(Describe("a request without an id", id));
            return TRUE;
        }
        if (State->Served[id]++) State->Fault(Describe("served twice", id));
        State->ServedBy[id] = Number + 1;
        for (ULONG i = 0; i < request.ParameterCount; i++) {
            UMCB_PARAMETER& parameter = request.Parameters[i];
            PUCHAR place = UmcbAddress(parameter.Address);
            if (parameter.Tag & UMCB_PARAMETER_SUPPLIED_BY_DRIVER && !HasPattern(place, parameter.Length, id, i, FALSE))
                State->Fault(Describe("handed another request's data", id, i));
            for (ULONG offset = 0; offset < parameter.Length; offset++) place[offset] = Pattern(id, i, offset, TRUE);
        }
        request.Specific.Ulong[1] = AnswerMark | id;
        request.Specific.Ulong[2] = Number + 1;
        block->ReplyStatus = 0;
        if (random() % 20 == 0) {  // long enough for short time-outs to fire
            LARGE_INTEGER delay;
            delay.QuadPart = -2000000LL;
            NtDelayExecution(FALSE, &delay);
        }
        return TRUE;
    });
}

// Exchanges on the serving threads' handles from threads that did not attach them.
VOID TryOthersHandles(EXACT_STATE* State, ULONG Seed) {
    std::mt19937 random(Seed);
    auto block = (PUMCB_EXCHANGE_BLOCK)UmcbAllocateUserMemory(sizeof(UMCB_EXCHANGE_BLOCK));
    while (!State->Stop) {
        HANDLE handle = State->Handles[random() % ServingThreads];
        if (!handle) continue;
        NTSTATUS status = UmcbControl(handle, UMCB_IOCTL_EXCHANGE, block, sizeof(*block), NULL, 0);
        if (status != STATUS_INVALID_DEVICE_STATE) State->Fault(Describe("another thread's exchange", 0, status));
    }
    UmcbFreeUserMemory(block);
}

// The tag carries the direction, so that the serving thread knows what to check.
VOID SendExactly(EXACT_STATE* State, ULONG Sender) {
    std::mt19937 random(3000 + Sender);
    for (ULONG n = 0; n < RequestsPerSender; n++) {
        ULONG id = Sender * RequestsPerSender + n;
        CHANNEL_HARNESS_REQUEST request((USHORT)(1 + random() % UMCB_REQUEST_KIND_COUNT));
        request.Record.Specific.Ulong[0] = id;
        request.Mode = random() % 4;
        request.Concurrent = random() % 4 != 0;
        request.OwnTimeoutMs = random() % 8 == 0 ? 50 : 0;
        ULONG parameters = 1 + random() % 4;
        for (ULONG i = 0; i < parameters; i++) {
            ULONG choice = random() % 16;
            ULONG length = choice == 0 ? 256 * 1024 : choice < 6 ? random() % 6000 : random() % 200;
            USHORT direction = (USHORT)(1 + random() % 3);
            std::vector<UCHAR> given(length);
            for (ULONG offset = 0; offset < length; offset++) given[offset] = Pattern(id, i, offset, FALSE);
            request.AddParameter(direction, direction, length, given.data());
        }
        ULONG queue = random() % (QueueCount + 1);
        request.Send(State->Channel, queue < QueueCount ? State->Queues[queue] : nullptr);
        NTSTATUS status = request.Wait(600000);
        if (status == STATUS_RETRY && request.Mode != UMCB_MODE_UNTIMED) continue;  // timed out, or refused
        if (status != STATUS_SUCCESS) {
            State->Fault(Describe("ended with", id, status));
            continue;
        }
        State->Answered++;
        const UMCB_DRIVER_RECORD& answer = request.Answer;
        if (answer.Specific.Ulong[1] != (AnswerMark | id))
            State->Fault(Describe("took the answer of", id, answer.Specific.Ulong[1]));
        if (answer.Specific.Ulong[2] != State->ServedBy[id])
            State->Fault(Describe("answered by a thread it was not handed to", id));
        for (ULONG i = 0; i < answer.ParameterCount; i++) {
            const UMCB_DRIVER_PARAMETER& parameter = answer.Parameters[i];
            if (parameter.Direction & UMCB_PARAMETER_FILLED_BY_SERVER &&
                !HasPattern(request.Buffer(i), parameter.Length, id, i, TRUE))
                State->Fault(Describe("received another request's answer data", id, i));
        }
    }
}

}  // namespace

TEST_P(ChannelStressTest, EveryRequestEndsAndNothingIsLeft) {
    CreateChannel(10000);
    STRESS_STATE state;
    state.Channel = channel_;
    state.ChannelHandle = channelHandle_;
    for (PUMCB_WAIT_BLOCK& queue : state.Queues) queue = ChannelAllocateQueue();
    // Refused threads leave; the limit keeps enough of them.
    PlatRunInProcess(server_, [&] { EXPECT_EQ(UmcbSetMaxWaitingThreads(channelHandle_, 4), STATUS_SUCCESS); });

    std::vector<PETHREAD> serving;
    for (ULONG i = 0; i < ServingThreads; i++) {
        PETHREAD thread;
        ASSERT_EQ(PlatStartThreadInProcess(
                      server_, [&state, i] { ServeAtRandom(&state, 1000 + i); }, &thread),
                  STATUS_SUCCESS);
        serving.push_back(thread);
    }
    std::vector<std::thread> senders;
    for (ULONG i = 0; i < Senders; i++) senders.emplace_back(SendAtRandom, &state, i);

    ASSERT_TRUE(Eventually([&] { return state.Completed >= Senders * RequestsPerSender / 2; }, 60000));
    switch (GetParam()) {
    case OwnerCloses:
        EXPECT_EQ(ChannelClose(channel_, TRUE), STATUS_SUCCESS);
        channel_ = nullptr;
        break;
    case ServingThreadCloses:
        state.CloseYourHandle = TRUE;
        break;
    case ServingProcessEnds:
        PlatTerminateProcess(server_, STATUS_SUCCESS);
        break;
    }
    for (std::thread& sender : senders) sender.join();
    WaitForEnd(serving);
    EXPECT_EQ(state.Completed, Senders * RequestsPerSender);
    EXPECT_EQ(state.Hung, 0u);
    for (NTSTATUS status : state.Unexpected) ADD_FAILURE() << "a request ended with 0x" << std::hex << (ULONG)status;
    for (PUMCB_WAIT_BLOCK queue : state.Queues) ChannelFreeQueue(queue);
    CloseChannel();
    EXPECT_TRUE(WaitForNoChannels());
    // The machine's shutdown checks the pool.
}

INSTANTIATE_TEST_SUITE_P(Closes, ChannelStressTest,
                         ::testing::Values(OwnerCloses, ServingThreadCloses, ServingProcessEnds),
                         [](const ::testing::TestParamInfo<CLOSE_WAY>& info) { return CloseWayName(info.param); });

TEST_F(ChannelTest, ServesEachRequestOnceToOneThreadAndEndsItWithThatThreadsAnswer) {
    CreateChannel();
    auto state = std::make_unique<EXACT_STATE>();
    state->Channel = channel_;
    state->ChannelHandle = channelHandle_;
    for (PUMCB_WAIT_BLOCK& queue : state->Queues) queue = ChannelAllocateQueue();
    std::vector<PETHREAD> threads;
    auto start = [&](std::function<void()> Body) {
        PETHREAD thread;
        ASSERT_EQ(PlatStartThreadInProcess(server_, std::move(Body), &thread), STATUS_SUCCESS);
        threads.push_back(thread);
    };
    for (ULONG i = 0; i < ServingThreads; i++) start([&state, i] { ServeExactly(state.get(), i); });
    ULONG serving = (ULONG)threads.size();
    for (ULONG i = 0; i < OtherThreads; i++) start([&state, i] { TryOthersHandles(state.get(), 4000 + i); });
    std::vector<std::thread> senders;
    for (ULONG i = 0; i < Senders; i++) senders.emplace_back(SendExactly, state.get(), i);
    for (std::thread& sender : senders) sender.join();

    state->Stop = TRUE;
    WaitForEnd(std::vector<PETHREAD>(threads.begin() + serving, threads.end()));
    EXPECT_EQ(ChannelClose(channel_, TRUE), STATUS_SUCCESS);
    channel_ = nullptr;
    threads.resize(serving);
    WaitForEnd(threads);
    for (const std::string& fault : state->Faults) ADD_FAILURE() << fault;
    EXPECT_GT(state->Answered, RequestCount / 2) << "the time-outs left too few answers to check";
    for (PUMCB_WAIT_BLOCK queue : state->Queues) ChannelFreeQueue(queue);
}

namespace {

constexpr ULONG HandOffSenders = 8;
constexpr ULONG HandOffThreads = 4;
constexpr ULONG HandOffRounds = 400;  // per sender
constexpr ULONG HandOffCount = HandOffSenders * HandOffRounds;

struct HAND_OFF_STATE {
    PUMCB_CHANNEL Channel;
    HANDLE ChannelHandle;
    std::atomic<ULONG> Served[HandOffCount] = {};
    std::atomic<ULONG> ByThread[HandOffThreads] = {};
    std::atomic<ULONG> Faults{0};
};

// Starts serving threads that answer each request with its id at once, once See (the
// thread's number, the id) has seen it.
template <typename SEE>
VOID StartEchoingThreads(PEPROCESS Process, HANDLE ChannelHandle, ULONG Count, SEE See, std::vector<PETHREAD>* Threads) {
    for (ULONG i = 0; i < Count; i++) {
        PETHREAD thread;
        auto serve = [ChannelHandle, See, i] {
            ServeUntilTurnedAway(ChannelHandle, [](HANDLE) {}, [&](HANDLE, PUMCB_EXCHANGE_BLOCK block) {
                ULONG id = block->Request.Specific.Ulong[0];
                See(i, id);
                block->Request.Specific.Ulong[1] = id;
                block->ReplyStatus = 0;
                return TRUE;
            });
        };
        ASSERT_EQ(PlatStartThreadInProcess(Process, serve, &thread), STATUS_SUCCESS);
        Threads->push_back(thread);
    }
}

}  // namespace

TEST_F(ChannelTest, HandsEveryRequestToOneThreadAndWakesEveryThreadWhileRequestsWait) {
    CreateChannel();
    auto state = std::make_unique<HAND_OFF_STATE>();
    state->Channel = channel_;
    state->ChannelHandle = channelHandle_;
    std::vector<PETHREAD> threads;
    auto see = [&state](ULONG Thread, ULONG Id) {
        if (Id >= HandOffCount || state->Served[Id]++) state->Faults++;
        state->ByThread[Thread]++;
        // Every other round is slow, so that the requests wait for threads.
        if (Id % 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    StartEchoingThreads(server_, channelHandle_, HandOffThreads, see, &threads);
    if (HasFatalFailure()) return;
    std::atomic<ULONG> unanswered{0};
    std::vector<std::thread> senders;
    for (ULONG s = 0; s < HandOffSenders; s++) {
        senders.emplace_back([&, s] {
            for (ULONG n = 0; n < HandOffRounds; n++) {
                ULONG id = s * HandOffRounds + n;
                CHANNEL_HARNESS_REQUEST request;
                request.Record.Specific.Ulong[0] = id;
                request.Send(state->Channel);
                if (request.Wait(600000) != STATUS_SUCCESS || request.Answer.Specific.Ulong[1] != id) unanswered++;
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(ChannelClose(channel_, TRUE), STATUS_SUCCESS);
    channel_ = nullptr;
    WaitForEnd(threads);
    EXPECT_EQ(unanswered, 0u);
    EXPECT_EQ(state->Faults, 0u) << "requests served twice or without their id";
    ULONG lost = 0;
    for (const auto& served : state->Served) lost += served == 0;
    EXPECT_EQ(lost, 0u);
    for (ULONG i = 0; i < HandOffThreads; i++)
        EXPECT_GT(state->ByThread[i], 0u) << "serving thread " << i << " starved";
}

namespace {

constexpr ULONG FlushSenders = 4;
constexpr ULONG FlushRounds = 200;  // per sender
constexpr ULONG FlushCount = FlushSenders * FlushRounds;
constexpr ULONG Flushers = 2;

struct FLUSH_STATE {
    std::atomic<ULONG> NextId{0};
    std::atomic<BOOLEAN> Sent[FlushCount] = {};      // queued: its send has returned
    std::atomic<BOOLEAN> Answering[FlushCount] = {};  // its serving thread is about to answer it
    std::atomic<ULONG> Served[FlushCount] = {};
    std::atomic<ULONG> Faults{0};
    std::atomic<ULONG> EarlyFlushes{0};
    std::atomic<ULONG> Unanswered{0};
    std::atomic<BOOLEAN> SendersDone{FALSE};
};

}  // namespace

// Flushes that wait for a file's queue while senders keep it busy: each flush returns only
// once every request queued before it began is answered, every flush returns, and every
// request is served once.
TEST_F(ChannelTest, AFlushBesideBusySendersReturnsOnceEveryEarlierRequestIsAnswered) {
    CreateChannel();
    PUMCB_WAIT_BLOCK file = ChannelAllocateQueue();
    ASSERT_NE(file, nullptr);
    auto state = std::make_unique<FLUSH_STATE>();
    std::vector<PETHREAD> threads;
    auto see = [&state](ULONG Thread, ULONG Id) {
        if (Id >= FlushCount || state->Served[Id]++) state->Faults++;
        // Some answers come late, so that a flush that returned early finds them unmarked.
        if (Id % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (Id < FlushCount) state->Answering[Id] = TRUE;
    };
    StartEchoingThreads(server_, channelHandle_, 2, see, &threads);
    if (HasFatalFailure()) return;
    std::vector<std::thread> senders;
    for (ULONG s = 0; s < FlushSenders; s++) {
        senders.emplace_back([&] {
            for (ULONG n = 0; n < FlushRounds; n++) {
                ULONG id = state->NextId++;
                CHANNEL_HARNESS_REQUEST request;
                request.Record.Specific.Ulong[0] = id;
                request.Send(channel_, file);
                state->Sent[id] = TRUE;
                if (request.Wait(600000) != STATUS_SUCCESS || request.Answer.Specific.Ulong[1] != id) state->Unanswered++;
            }
        });
    }
    std::vector<std::thread> flushers;
    for (ULONG f = 0; f < Flushers; f++) {
        flushers.emplace_back([&] {
            while (!state->SendersDone) {
                std::vector<ULONG> queued;
                ULONG issued = std::min(state->NextId.load(), FlushCount);
                for (ULONG id = 0; id < issued; id++) {
                    if (state->Sent[id]) queued.push_back(id);
                }
                ChannelWaitForEmptyQueue(file);
                for (ULONG id : queued) {
                    if (!state->Answering[id]) state->EarlyFlushes++;
                }
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    state->SendersDone = TRUE;
    for (std::thread& flusher : flushers) flusher.join();
    EXPECT_EQ(ChannelClose(channel_, TRUE), STATUS_SUCCESS);
    channel_ = nullptr;
    WaitForEnd(threads);
    ChannelFreeQueue(file);
    EXPECT_EQ(state->EarlyFlushes, 0u) << "flushes that returned before a request queued earlier was answered";
    EXPECT_EQ(state->Unanswered, 0u);
    EXPECT_EQ(state->Faults, 0u) << "requests served twice or without their id";
}

namespace {

constexpr ULONG ClosingRounds = 64;
constexpr ULONG ClosingSenders = 4;
constexpr ULONG ClosingThreads = 4;
constexpr ULONG ClosingMaxRequests = 1 << 16;  // per round, of all senders

struct CLOSING_ROUND {
    PUMCB_CHANNEL Channel;
    std::atomic<ULONG> NextId{0};
    std::vector<std::atomic<ULONG>> Served = std::vector<std::atomic<ULONG>>(ClosingMaxRequests);
    std::atomic<BOOLEAN> Closed{FALSE};
    std::atomic<ULONG> Sent{0};
    std::atomic<ULONG> Faults{0};
    std::atomic<ULONG> Hung{0};
};

ULONG AttachedThreadCount(PUMCB_CHANNEL Channel) {
    ChannelLock(Channel);
    ULONG count = Channel->AttachedThreadCount;
    ChannelUnlock(Channel);
    return count;
}

// Sends until the channel is closed: untimed requests, and requests whose own time-out of a
// few host microseconds races their hand-off to a serving thread.
VOID SendUntilClosed(CLOSING_ROUND* Round, ULONG Seed) {
    std::mt19937 random(Seed);
    while (!Round->Closed) {
        ULONG id = Round->NextId++;
        if (id >= ClosingMaxRequests) return;
        CHANNEL_HARNESS_REQUEST request;
        request.Record.Specific.Ulong[0] = id;
        if (random() % 2) {
            request.Mode = UMCB_MODE_TIMED;
            request.OwnTimeoutMs = 1 + random() % 3;
        }
        request.Send(Round->Channel);
        NTSTATUS status = request.Wait(600000);
        Round->Sent++;
        if (status == STATUS_TIMEOUT) Round->Hung++;
        if (status == STATUS_SUCCESS && request.Answer.Specific.Ulong[1] != id) Round->Faults++;
    }
}

}  // namespace

// Channels closed, by their owner or by their serving process's end, while senders keep
// serving threads going from idle to serving and back: every request ends, none is served
// twice or answered with another's answer, and a thread woken as its channel closes is gone
// only once its waker is done with it (the sanitizers see that).
TEST_F(ChannelTest, ClosingWhileRequestsAreHandedToWaitingThreadsEndsEveryRequestOnce) {
    for (ULONG r = 0; r < ClosingRounds; r++) {
        SCOPED_TRACE(testing::Message() << "round " << r);
        CreateChannel();
        auto round = std::make_unique<CLOSING_ROUND>();
        round->Channel = channel_;
        std::vector<PETHREAD> threads;
        CLOSING_ROUND* state = round.get();
        auto see = [state](ULONG, ULONG Id) {
            if (Id >= ClosingMaxRequests || state->Served[Id]++) state->Faults++;
        };
        StartEchoingThreads(server_, channelHandle_, ClosingThreads, see, &threads);
        if (HasFatalFailure()) return;
        // All of them serving before the close, which would turn a late one away unattached.
        ASSERT_TRUE(Eventually([&] { return AttachedThreadCount(channel_) == ClosingThreads; }, 60000));
        std::vector<std::thread> senders;
        for (ULONG s = 0; s < ClosingSenders; s++) senders.emplace_back(SendUntilClosed, round.get(), 100 * r + s);
        ASSERT_TRUE(Eventually([&] { return round->Sent >= 50 + 20 * (r % 8); }, 60000));
        round->Closed = TRUE;
        if (r % 2) {
            EXPECT_EQ(ChannelClose(channel_, TRUE), STATUS_SUCCESS);
            channel_ = nullptr;
        } else {
            PlatTerminateProcess(server_, STATUS_SUCCESS);
        }
        for (std::thread& sender : senders) sender.join();
        WaitForEnd(threads);
        EXPECT_EQ(round->Hung, 0u);
        EXPECT_EQ(round->Faults, 0u) << "requests served twice or answered with another's answer";
        CloseChannel();
        EXPECT_TRUE(WaitForNoChannels());
    }
}

namespace {

constexpr ULONG RaceSenders = 6;
constexpr ULONG RaceThreads = 4;
constexpr ULONG RaceRounds = 250;  // per sender
constexpr ULONG RaceCount = RaceSenders * RaceRounds;
constexpr ULONG RaceAnswerBytes = 64 * 1024;  // through a view, a copy long enough to be met

enum RACE_WAY { QueueFreed, OwnTimeoutExpires };

struct RACE_STATE : FAULT_LOG {
    PUMCB_CHANNEL Channel;
    std::atomic<ULONG> Served[RaceCount] = {};
    std::atomic<ULONG> Answered{0};
    std::atomic<ULONG> Failed{0};
};

// Spins for up to Limit host microseconds, so that the race meets the request anywhere
// between its queueing and its end.
VOID SpinFor(std::mt19937& Random, ULONG Limit) {
    auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(Random() % (Limit * 1000));
    while (std::chrono::steady_clock::now() < end) {
    }
}

// One request after another, each on a queue of its own: the queue is freed (cancelling
// the request) or the request's own time-out expires while the serving threads answer it.
VOID SendAndRace(RACE_STATE* State, RACE_WAY Way, ULONG Sender) {
    std::mt19937 random(5000 + Sender);
    NTSTATUS lost = Way == QueueFreed ? STATUS_CANCELLED : STATUS_RETRY;
    for (ULONG n = 0; n < RaceRounds; n++) {
        ULONG id = Sender * RaceRounds + n;
        PUMCB_WAIT_BLOCK queue = ChannelAllocateQueue();
        CHANNEL_HARNESS_REQUEST request;
        request.Record.Specific.Ulong[0] = id;
        request.AddParameter(UMCB_PARAMETER_FILLED_BY_SERVER, 1, RaceAnswerBytes);
        if (Way == OwnTimeoutExpires) {
            request.Mode = UMCB_MODE_TIMED;
            request.OwnTimeoutMs = 1 + random() % 8;  // 10-80 host us at the test's clock
        }
        request.Send(State->Channel, queue);
        if (Way == QueueFreed) {
            SpinFor(random, 40);
            ChannelFreeQueue(queue);
            queue = nullptr;
        }
        NTSTATUS status = request.Wait(600000);
        if (queue) ChannelFreeQueue(queue);
        if (request.Replies + request.Errors != 1)
            State->Fault(Describe("ended other than once", id, request.Replies * 16 + request.Errors));
        if (status == lost) {
            State->Failed++;
            continue;
        }
        if (status != STATUS_SUCCESS) {
            State->Fault(Describe("ended with", id, status));
            continue;
        }
        State->Answered++;
        if (request.Answer.Specific.Ulong[1] != id) State->Fault(Describe("took the answer of", id));
        if (request.Answer.Parameters[0].Length != RaceAnswerBytes ||
            !HasPattern(request.Buffer(0), RaceAnswerBytes, id, 0, TRUE))
            State->Fault(Describe("received a partial answer", id));
    }
}

class ChannelRaceTest : public ChannelTest, public ::testing::WithParamInterface<RACE_WAY> {};

}  // namespace

TEST_P(ChannelRaceTest, EndsEachRequestOnceWithItsWholeAnswerOrItsFailure) {
    CreateChannel();
    auto state = std::make_unique<RACE_STATE>();
    state->Channel = channel_;
    RACE_STATE* raced = state.get();
    std::vector<PETHREAD> threads;
    for (ULONG i = 0; i < RaceThreads; i++) {
        PETHREAD thread;
        auto serve = [this, raced] {
            ServeUntilTurnedAway(channelHandle_, [](HANDLE) {}, [raced](HANDLE, PUMCB_EXCHANGE_BLOCK block) {
                UMCB_REQUEST_RECORD& request = block->Request;
                ULONG id = request.Specific.Ulong[0];
                if (id >= RaceCount || raced->Served[id]++) raced->Fault(Describe("served twice", id));
                PUCHAR place = UmcbAddress(request.Parameters[0].Address);
                for (ULONG offset = 0; offset < request.Parameters[0].Length; offset++)
                    place[offset] = Pattern(id, 0, offset, TRUE);
                request.Specific.Ulong[1] = id;
                block->ReplyStatus = 0;
                return TRUE;
            });
        };
        ASSERT_EQ(PlatStartThreadInProcess(server_, serve, &thread), STATUS_SUCCESS);
        threads.push_back(thread);
    }
    std::vector<std::thread> senders;
    for (ULONG s = 0; s < RaceSenders; s++) senders.emplace_back(SendAndRace, raced, GetParam(), s);
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(ChannelClose(channel_, TRUE), STATUS_SUCCESS);
    channel_ = nullptr;
    WaitForEnd(threads);
    for (const std::string& fault : state->Faults) ADD_FAILURE() << fault;
    EXPECT_EQ(state->Answered + state->Failed, RaceCount);
    // Both ends were met, or the race was not run.
    EXPECT_GT(state->Answered, 0u);
    EXPECT_GT(state->Failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Races, ChannelRaceTest, ::testing::Values(QueueFreed, OwnTimeoutExpires),
                         [](const ::testing::TestParamInfo<RACE_WAY>& info) {
                             return std::string(info.param == QueueFreed ? "QueueFreed" : "OwnTimeoutExpires");
                         });
