// Many senders and many serving threads at once, with random answers (good, failing, bad,
// slow), re-arms and a waiting limit, and the channel closed in the middle by each of the
// ways a channel closes. Every request must end, and nothing of the channel may be left.
#include "channel_test.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <set>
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

// Answers each request at random, until the channel turns it away.
VOID ServeAtRandom(STRESS_STATE* State, ULONG Seed) {
    std::mt19937 random(Seed);
    auto block = (PUMCB_EXCHANGE_BLOCK)UmcbAllocateUserMemory(sizeof(UMCB_EXCHANGE_BLOCK));
    PUCHAR data = (PUCHAR)UmcbAllocateUserMemory(DataBufferSize);
    block->DataBufferSize = DataBufferSize;
    block->DataBufferAddress = (ULONG)(ULONG_PTR)data;
    HANDLE thread;
    if (NT_SUCCESS(UmcbAttach(State->ChannelHandle, &thread))) {
        while (NT_SUCCESS(UmcbControl(thread, UMCB_IOCTL_EXCHANGE, block, sizeof(*block), NULL, 0))) {
            if (State->CloseYourHandle.exchange(FALSE)) break;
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
        }
        NtClose(thread);
    }
    UmcbFreeUserMemory(data);
    UmcbFreeUserMemory(block);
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

std::string CloseWayName(CLOSE_WAY Way) {
    const char* names[] = {"OwnerCloses", "ServingThreadCloses", "ServingProcessEnds"};
    return names[Way];
}

class ChannelStressTest : public ChannelTest, public ::testing::WithParamInterface<CLOSE_WAY> {};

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
    LARGE_INTEGER bound;
    bound.QuadPart = -600000000LL;  // a minute of the machine
    for (PETHREAD thread : serving) {
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &bound), STATUS_SUCCESS);
        ObDereferenceObject(thread);
    }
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
