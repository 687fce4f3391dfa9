// Which request a serving thread gets: concurrent requests of one queue are served together,
// an exclusive one alone, and another queue's request goes meanwhile. And the waiting limit,
// and a flush's wait for a queue through its requests' lives.
#include "channel_test.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

ULONG IdOf(SERVING_THREAD& Serving) { return Serving.Request().Specific.Ulong[0]; }

VOID Identify(CHANNEL_HARNESS_REQUEST& Request, ULONG Id) { Request.Record.Specific.Ulong[0] = Id; }

// A flush's wait for the queue, on a thread of its own.
class FLUSH_WAIT {
public:
    explicit FLUSH_WAIT(PUMCB_WAIT_BLOCK Queue)
        : Thread_([this, Queue] {
              ChannelWaitForEmptyQueue(Queue);
              Ended_ = true;
          }) {}
    ~FLUSH_WAIT() {
        if (Thread_.joinable()) Thread_.join();
    }
    // Whether the wait has returned, after long enough for one that should not have to.
    BOOLEAN HasEnded() {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Ended_;
    }
    VOID End() {
        Thread_.join();
        EXPECT_TRUE(Ended_);
    }

private:
    std::atomic<bool> Ended_{false};
    std::thread Thread_;
};

}  // namespace

// A flush's wait for its file's queue returns at once while the queue holds nothing, and
// otherwise only once every request queued before it has ended, however they overlap.
TEST_F(ChannelTest, AWaitForAnEmptyQueueEndsWithItsLastRequest) {
    CreateChannel();
    PUMCB_WAIT_BLOCK file = ChannelAllocateQueue();
    ASSERT_NE(file, nullptr);
    ChannelWaitForEmptyQueue(file);  // bound to no channel yet
    {
        SERVING_THREAD serving(server_, channelHandle_);
        CHANNEL_HARNESS_REQUEST first, second, third;
        ASSERT_EQ(first.Send(channel_, file), STATUS_PENDING);
        FLUSH_WAIT flush(file);
        EXPECT_FALSE(flush.HasEnded()) << "pending";
        ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
        EXPECT_FALSE(flush.HasEnded()) << "in service";
        ASSERT_EQ(second.Send(channel_, file), STATUS_PENDING);
        ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);  // answers the first, takes the second
        EXPECT_EQ(first.Wait(), STATUS_SUCCESS);
        EXPECT_FALSE(flush.HasEnded()) << "the second in service";
        serving.StartExchange();  // answers the second and waits
        EXPECT_EQ(second.Wait(), STATUS_SUCCESS);
        flush.End();
        ChannelWaitForEmptyQueue(file);  // answered: nothing to wait for
        ASSERT_EQ(third.Send(channel_, file), STATUS_PENDING);
        FLUSH_WAIT again(file);
        EXPECT_FALSE(again.HasEnded()) << "queued for the waiting thread";
        ASSERT_EQ(serving.WaitCall(), STATUS_SUCCESS);
        serving.StartExchange();
        EXPECT_EQ(third.Wait(), STATUS_SUCCESS);
        again.End();
    }
    ChannelFreeQueue(file);
}

TEST_F(ChannelTest, ServesConcurrentRequestsTogetherAndAnExclusiveOneAlone) {
    CreateChannel();
    PUMCB_WAIT_BLOCK file = ChannelAllocateQueue();
    ASSERT_NE(file, nullptr);
    CHANNEL_HARNESS_REQUEST first, second, exclusive, other, later;
    Identify(first, 1);
    Identify(second, 2);
    Identify(exclusive, 3);
    Identify(other, 4);
    Identify(later, 5);
    exclusive.Concurrent = FALSE;
    {
        SERVING_THREAD a(server_, channelHandle_), b(server_, channelHandle_), c(server_, channelHandle_);
        ASSERT_EQ(first.Send(channel_, file), STATUS_PENDING);
        ASSERT_EQ(second.Send(channel_, file), STATUS_PENDING);
        ASSERT_EQ(a.Exchange(), STATUS_SUCCESS);
        ASSERT_EQ(b.Exchange(), STATUS_SUCCESS);
        EXPECT_EQ(IdOf(a) + IdOf(b), 3u) << "both concurrent requests of the queue are in service";

        ASSERT_EQ(exclusive.Send(channel_, file), STATUS_PENDING);
        ASSERT_EQ(other.Send(channel_), STATUS_PENDING);
        ASSERT_EQ(c.Exchange(), STATUS_SUCCESS);
        EXPECT_EQ(IdOf(c), 4u) << "another queue's request goes while the exclusive one waits";

        SERVING_THREAD& holdsFirst = IdOf(a) == 1 ? a : b;
        SERVING_THREAD& holdsSecond = IdOf(a) == 1 ? b : a;
        holdsFirst.StartExchange();
        EXPECT_EQ(holdsFirst.WaitCall(50), STATUS_TIMEOUT) << "the exclusive one waits for the other concurrent one";
        EXPECT_EQ(first.Wait(), STATUS_SUCCESS);
        ASSERT_EQ(holdsSecond.Exchange(), STATUS_SUCCESS);
        EXPECT_EQ(IdOf(holdsSecond), 3u);
        EXPECT_EQ(second.Wait(), STATUS_SUCCESS);

        // Nothing else of the queue goes while the exclusive one is in service.
        ASSERT_EQ(later.Send(channel_, file), STATUS_PENDING);
        c.StartExchange();
        EXPECT_EQ(other.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(holdsFirst.WaitCall(50), STATUS_TIMEOUT);
        EXPECT_EQ(c.WaitCall(50), STATUS_TIMEOUT);
        holdsSecond.StartExchange();
        EXPECT_EQ(exclusive.Wait(), STATUS_SUCCESS);
        EXPECT_TRUE(Eventually([&] {
            return holdsSecond.WaitCall(0) == STATUS_SUCCESS || holdsFirst.WaitCall(0) == STATUS_SUCCESS ||
                   c.WaitCall(0) == STATUS_SUCCESS;
        }));
        EXPECT_EQ(later.Prepares, 1u);
        ChannelFreeQueue(file);
        EXPECT_EQ(later.Wait(), STATUS_CANCELLED) << "freeing a queue cancels what it holds";
    }
}

// When the waiting limit is reached, a thread is refused only after its answer was taken;
// the refused thread's handle does not close the channel.
TEST_F(ChannelTest, RefusesAThreadPastTheWaitingLimitAfterTakingItsAnswer) {
    CreateChannel();
    SERVING_THREAD waiting(server_, channelHandle_), refused(server_, channelHandle_);
    waiting.Run([&](HANDLE) { EXPECT_EQ(UmcbSetMaxWaitingThreads(channelHandle_, 1), STATUS_SUCCESS); });
    CHANNEL_HARNESS_REQUEST answered;
    ASSERT_EQ(answered.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(refused.Exchange(), STATUS_SUCCESS);
    waiting.StartExchange();
    ASSERT_TRUE(Eventually([&] { return channel_->WaitingCount == 1; }));

    EXPECT_EQ(refused.Exchange(), STATUS_TOO_MANY_THREADS);
    EXPECT_EQ(answered.Wait(), STATUS_SUCCESS);
    refused.CloseThreadHandle();

    CHANNEL_HARNESS_REQUEST next;
    ASSERT_EQ(next.Send(channel_), STATUS_PENDING);
    EXPECT_EQ(waiting.WaitCall(), STATUS_SUCCESS) << "the channel still works";
    waiting.StartExchange();
    EXPECT_EQ(next.Wait(), STATUS_SUCCESS);
}

// A thread that was refused once and waits again keeps the channel open when its handle is
// closed meanwhile; woken for a request, it passes the wake-up on to a thread that can take
// the request.
TEST_F(ChannelTest, AWaitingThreadWhoseHandleWasClosedPassesItsWakeUpOn) {
    CreateChannel();
    SERVING_THREAD refused(server_, channelHandle_), other(server_, channelHandle_);
    refused.Run([&](HANDLE) { EXPECT_EQ(UmcbSetMaxWaitingThreads(channelHandle_, 0), STATUS_SUCCESS); });
    ASSERT_EQ(refused.Exchange(), STATUS_TOO_MANY_THREADS);
    refused.Run([&](HANDLE) { EXPECT_EQ(UmcbSetMaxWaitingThreads(channelHandle_, 2), STATUS_SUCCESS); });
    refused.StartExchange();
    ASSERT_TRUE(Eventually([&] { return channel_->WaitingCount == 1; }));
    other.StartExchange();
    ASSERT_TRUE(Eventually([&] { return channel_->WaitingCount == 2; }));
    PlatRunInProcess(server_, [&] { EXPECT_EQ(NtClose(refused.ThreadHandle), STATUS_SUCCESS); });

    CHANNEL_HARNESS_REQUEST request;
    ASSERT_EQ(request.Send(channel_), STATUS_PENDING);
    EXPECT_EQ(other.WaitCall(), STATUS_SUCCESS) << "the request found a thread";
    other.StartExchange();
    EXPECT_EQ(request.Wait(60000), STATUS_SUCCESS);
}

// The limit is kept under a crowd: exactly as many threads wait as it allows.
TEST_F(ChannelTest, KeepsTheWaitingLimitUnderACrowd) {
    CreateChannel();
    std::vector<std::unique_ptr<SERVING_THREAD>> crowd;
    for (int i = 0; i < 8; i++) crowd.push_back(std::make_unique<SERVING_THREAD>(server_, channelHandle_));
    crowd[0]->Run([&](HANDLE) { EXPECT_EQ(UmcbSetMaxWaitingThreads(channelHandle_, 3), STATUS_SUCCESS); });
    // All at once, so that they reach the limit's test together.
    std::atomic<ULONG> arrived{0};
    for (auto& serving : crowd) {
        serving->StartExchange([&] {
            arrived++;
            while (arrived < crowd.size()) {
            }
        });
    }
    ULONG refused = 0;
    ASSERT_TRUE(Eventually([&] {
        refused = 0;
        for (auto& serving : crowd) refused += serving->WaitCall(0) == STATUS_TOO_MANY_THREADS;
        return refused == 5;
    }));
    EXPECT_EQ(channel_->WaitingCount, 3);
}

// A new request goes to the thread that began to wait last: the one that has just answered,
// still running, rather than one that has slept for long. So one sender's requests stay with
// the thread that answers them, however many others wait.
TEST_F(ChannelTest, HandsARequestToTheThreadThatBeganToWaitLast) {
    CreateChannel();
    std::vector<std::unique_ptr<SERVING_THREAD>> threads;
    for (LONG i = 0; i < 3; i++) {
        threads.push_back(std::make_unique<SERVING_THREAD>(server_, channelHandle_));
        threads.back()->StartExchange();
        ASSERT_TRUE(Eventually([&] { return channel_->WaitingCount == i + 1; }));
    }
    SERVING_THREAD& last = *threads.back();
    for (int n = 0; n < 20; n++) {
        CHANNEL_HARNESS_REQUEST request;
        request.Record.Specific.Ulong[0] = n;
        ASSERT_EQ(request.Send(channel_), STATUS_PENDING);
        ASSERT_EQ(last.WaitCall(), STATUS_SUCCESS) << "request " << n;
        EXPECT_EQ(last.Request().Specific.Ulong[0], (ULONG)n);
        last.StartExchange();
        ASSERT_EQ(request.Wait(), STATUS_SUCCESS);
    }
    for (size_t i = 0; i + 1 < threads.size(); i++)
        EXPECT_EQ(threads[i]->WaitCall(0), STATUS_TIMEOUT) << "still waiting";
}
