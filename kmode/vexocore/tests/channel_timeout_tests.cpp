// Request time-outs on the machine's fast clock: which time-out runs, what a queue's time-out
// does to each mode, answers that come too late, and the serving thread's re-arm.
#include "channel_test.h"

#include <string>

namespace {

VOID SleepMachine(LONGLONG Milliseconds) {
    LARGE_INTEGER interval;
    interval.QuadPart = -Milliseconds * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

NTSTATUS ResetTimeout(SERVING_THREAD& Serving, ULONG Milliseconds) {
    NTSTATUS status;
    Serving.Run([&](HANDLE Thread) {
        ULONG milliseconds = Milliseconds;
        status = UmcbControl(Thread, UMCB_IOCTL_RESET_TIMEOUT, &milliseconds, sizeof(milliseconds), NULL, 0);
    });
    return status;
}

struct TIMER_CASE {
    const char* Name;
    ULONG DefaultMs;
    ULONG OwnMs;
    LONGLONG FiresAfterMs;  // 0: never
};

class TimerRuleTest : public ChannelTest, public ::testing::WithParamInterface<TIMER_CASE> {};

}  // namespace

TEST_P(TimerRuleTest, RunsTheShorterOfTheTwoTimeouts) {
    const TIMER_CASE& rule = GetParam();
    CreateChannel(rule.DefaultMs);
    CHANNEL_HARNESS_REQUEST request;
    request.Mode = UMCB_MODE_TIMED;
    request.OwnTimeoutMs = rule.OwnMs;
    LONGLONG start = MachineMilliseconds();
    ASSERT_EQ(request.Send(channel_), STATUS_PENDING);
    if (!rule.FiresAfterMs) {
        EXPECT_EQ(request.Wait(40000), STATUS_TIMEOUT) << "no timer runs";
        return;
    }
    EXPECT_EQ(request.Wait(60000), STATUS_RETRY);
    LONGLONG elapsed = MachineMilliseconds() - start;
    EXPECT_GE(elapsed, rule.FiresAfterMs);
    EXPECT_LT(elapsed, 30000) << "not the longer time-out";
}

INSTANTIATE_TEST_SUITE_P(Rules, TimerRuleTest,
                         ::testing::Values(TIMER_CASE{"ChannelShorter", 10000, 30000, 10000},
                                           TIMER_CASE{"OwnShorter", 30000, 10000, 10000},
                                           TIMER_CASE{"OnlyOwn", 0, 10000, 10000},
                                           TIMER_CASE{"OnlyChannel", 10000, 0, 10000}, TIMER_CASE{"Neither", 0, 0, 0}),
                         [](const ::testing::TestParamInfo<TIMER_CASE>& info) { return std::string(info.param.Name); });

struct MODE_CASE {
    const char* Name;
    ULONG Mode;
    BOOLEAN InService;  // the queue times out while the request is in service, else pending
    BOOLEAN Fails;      // with STATUS_RETRY
};

class QueueTimeoutTest : public ChannelTest, public ::testing::WithParamInterface<MODE_CASE> {};

// A queue whose request times out (a mode-0 request with a 5 s time-out of its own) fails
// its other requests by their mode, then refuses modes 0 and 2 until a reply arrives.
TEST_P(QueueTimeoutTest, FailsTheQueueByMode) {
    const MODE_CASE& mode = GetParam();
    CreateChannel();
    PUMCB_WAIT_BLOCK file = ChannelAllocateQueue();
    CHANNEL_HARNESS_REQUEST holder, subject, trigger, refused0, refused2, accepted1, accepted3, afterReply;
    holder.Record.Specific.Ulong[0] = 1;
    subject.Record.Specific.Ulong[0] = 2;
    CHANNEL_HARNESS_REQUEST& served = mode.InService ? subject : holder;
    holder.Mode = UMCB_MODE_UNTIMED;
    subject.Mode = mode.Mode;
    afterReply.Mode = UMCB_MODE_TIMED;
    trigger.Mode = UMCB_MODE_TIMED;
    trigger.OwnTimeoutMs = 5000;
    {
        SERVING_THREAD serving(server_, channelHandle_);
        ASSERT_EQ(served.Send(channel_, file), STATUS_PENDING);
        ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
        if (!mode.InService) {
            ASSERT_EQ(subject.Send(channel_, file), STATUS_PENDING);
        }
        ASSERT_EQ(trigger.Send(channel_, file), STATUS_PENDING);
        EXPECT_EQ(trigger.Wait(60000), STATUS_RETRY);
        if (mode.Fails) {
            EXPECT_EQ(subject.Wait(1000), STATUS_RETRY);
        } else {
            EXPECT_EQ(subject.Wait(1000), STATUS_TIMEOUT) << "left alone";
        }

        // Blocked: while something of it is in service, modes 0 and 2 are refused.
        refused0.Mode = UMCB_MODE_TIMED;
        refused2.Mode = UMCB_MODE_TIMED_QUEUED;
        accepted1.Mode = UMCB_MODE_UNTIMED;
        accepted3.Mode = UMCB_MODE_TIMED_IN_SERVICE;
        EXPECT_EQ(refused0.Send(channel_, file), STATUS_RETRY);
        EXPECT_EQ(refused2.Send(channel_, file), STATUS_RETRY);
        EXPECT_EQ(accepted1.Send(channel_, file), STATUS_PENDING);
        EXPECT_EQ(accepted3.Send(channel_, file), STATUS_PENDING);

        // The answer of the request in service: dropped when it failed, and the thread goes on.
        ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
        ULONG next = serving.Request().Specific.Ulong[0];
        if (mode.InService && mode.Fails) {
            EXPECT_EQ(subject.Wait(), STATUS_RETRY);
            EXPECT_EQ(subject.Replies, 0u) << "a late answer is read by nobody";
        } else {
            EXPECT_EQ(served.Wait(), STATUS_SUCCESS);
        }
        if (!mode.InService && !mode.Fails) {
            EXPECT_EQ(next, 2u) << "the pending request stayed queued";
        }
        EXPECT_EQ(afterReply.Send(channel_, file), STATUS_PENDING) << "a reply unblocks the queue";
        ChannelFreeQueue(file);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, QueueTimeoutTest,
                         ::testing::Values(MODE_CASE{"Mode0Pending", UMCB_MODE_TIMED, FALSE, TRUE},
                                           MODE_CASE{"Mode1Pending", UMCB_MODE_UNTIMED, FALSE, FALSE},
                                           MODE_CASE{"Mode2Pending", UMCB_MODE_TIMED_QUEUED, FALSE, TRUE},
                                           MODE_CASE{"Mode3Pending", UMCB_MODE_TIMED_IN_SERVICE, FALSE, FALSE},
                                           MODE_CASE{"Mode0InService", UMCB_MODE_TIMED, TRUE, TRUE},
                                           MODE_CASE{"Mode1InService", UMCB_MODE_UNTIMED, TRUE, FALSE},
                                           MODE_CASE{"Mode2InService", UMCB_MODE_TIMED_QUEUED, TRUE, FALSE},
                                           MODE_CASE{"Mode3InService", UMCB_MODE_TIMED_IN_SERVICE, TRUE, TRUE}),
                         [](const ::testing::TestParamInfo<MODE_CASE>& info) { return std::string(info.param.Name); });

class HandedOutTimeoutTest : public ChannelTest, public ::testing::WithParamInterface<MODE_CASE> {};

// A request queued while a thread waits for one goes to that thread at once, and is timed
// from then on as its mode times a request in service: failed once the channel's time-out
// has passed since the hand-out, or left to its answer, with no time-out of its wait left to
// block its queue.
TEST_P(HandedOutTimeoutTest, TimesARequestHandedOutAtOnceAsInService) {
    const MODE_CASE& mode = GetParam();
    CreateChannel(10000);
    SERVING_THREAD serving(server_, channelHandle_);
    serving.StartExchange();
    ASSERT_TRUE(Eventually([&] { return channel_->WaitingCount == 1; }));
    CHANNEL_HARNESS_REQUEST request;
    request.Mode = mode.Mode;
    LONGLONG queuedAt = MachineMilliseconds();
    ASSERT_EQ(request.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(request.Prepares, 1u) << "handed out as it was queued";
    if (mode.Fails) {
        EXPECT_EQ(request.Wait(60000), STATUS_RETRY);
        EXPECT_GE(MachineMilliseconds() - queuedAt, 10000);
        return;
    }
    EXPECT_EQ(request.Wait(40000), STATUS_TIMEOUT) << "no timer runs in service";
    CHANNEL_HARNESS_REQUEST next;
    next.Mode = UMCB_MODE_TIMED;
    EXPECT_EQ(next.Send(channel_), STATUS_PENDING) << "no time-out blocked the queue";
    serving.StartExchange();
    EXPECT_EQ(request.Wait(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Modes, HandedOutTimeoutTest,
                         ::testing::Values(MODE_CASE{"Mode0", UMCB_MODE_TIMED, TRUE, TRUE},
                                           MODE_CASE{"Mode1", UMCB_MODE_UNTIMED, TRUE, FALSE},
                                           MODE_CASE{"Mode2", UMCB_MODE_TIMED_QUEUED, TRUE, FALSE},
                                           MODE_CASE{"Mode3", UMCB_MODE_TIMED_IN_SERVICE, TRUE, TRUE}),
                         [](const ::testing::TestParamInfo<MODE_CASE>& info) { return std::string(info.param.Name); });

// A re-arm sets the timer anew from now; 0 takes it away, from the queue's pending requests
// too.
TEST_F(ChannelTest, ReArmsTheTimerOfTheRequestInService) {
    CreateChannel(10000);
    PUMCB_WAIT_BLOCK file = ChannelAllocateQueue();
    CHANNEL_HARNESS_REQUEST rearmed, unarmed, pending;
    rearmed.Mode = unarmed.Mode = pending.Mode = UMCB_MODE_TIMED;
    {
        SERVING_THREAD serving(server_, channelHandle_);
        ASSERT_EQ(rearmed.Send(channel_), STATUS_PENDING);
        ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
        SleepMachine(6000);
        // Read before the re-arm: the scaled clock runs on while the call returns.
        LONGLONG rearmedAt = MachineMilliseconds();
        ASSERT_EQ(ResetTimeout(serving, 10000), STATUS_SUCCESS);
        EXPECT_EQ(rearmed.Wait(60000), STATUS_RETRY);
        EXPECT_GE(MachineMilliseconds() - rearmedAt, 10000) << "ten seconds from the re-arm, not from the start";

        ASSERT_EQ(unarmed.Send(channel_, file), STATUS_PENDING);
        ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
        ASSERT_EQ(pending.Send(channel_, file), STATUS_PENDING);
        ASSERT_EQ(ResetTimeout(serving, 0), STATUS_SUCCESS);
        EXPECT_EQ(unarmed.Wait(40000), STATUS_TIMEOUT) << "no timer any more";
        EXPECT_FALSE(pending.IsDone()) << "the queue's pending request lost its timer too";
        ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
        EXPECT_EQ(unarmed.Wait(), STATUS_SUCCESS);
        serving.StartExchange();
        EXPECT_EQ(pending.Wait(), STATUS_SUCCESS);
        ChannelFreeQueue(file);
    }
}

TEST_F(ChannelTest, RefusesARearmWithoutTheChannelsTimer) {
    CreateChannel(10000);
    CHANNEL_HARNESS_REQUEST own, untimed;
    own.Mode = UMCB_MODE_TIMED;
    own.OwnTimeoutMs = 30000;
    untimed.Mode = UMCB_MODE_UNTIMED;
    SERVING_THREAD serving(server_, channelHandle_);
    EXPECT_EQ(ResetTimeout(serving, 1000), STATUS_CANCELLED) << "no request in service";
    ASSERT_EQ(own.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    EXPECT_EQ(ResetTimeout(serving, 1000), STATUS_ACCESS_DENIED) << "a request with its own time-out";
    ASSERT_EQ(untimed.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    EXPECT_EQ(own.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(ResetTimeout(serving, 1000), STATUS_CANCELLED) << "no timer armed";
    serving.StartExchange();
    EXPECT_EQ(untimed.Wait(), STATUS_SUCCESS);
}

// The time-out work finishes the failed request's carrier once it has left the channel's
// lock. A close that comes meanwhile (the owner's, then the serving process's end) finds
// nothing left of the request and lets go of the channel's handles; the channel itself stays
// until that work is done with it.
TEST_F(ChannelTest, AChannelClosedWhileItsTimeoutWorkFinishesStaysUntilTheWorkIsDone) {
    CreateChannel(1000);
    KEVENT finishing, closed;
    KeInitializeEvent(&finishing, NotificationEvent, FALSE);
    KeInitializeEvent(&closed, NotificationEvent, FALSE);
    BOOLEAN goneDuringWork = FALSE;
    CHANNEL_HARNESS_REQUEST request;
    request.Mode = UMCB_MODE_TIMED;
    request.Finishing = [&] {
        KeSetEvent(&finishing, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&closed, Executive, KernelMode, FALSE, NULL);
        goneDuringWork = WaitForNoChannels(1000);
    };
    ASSERT_EQ(request.Send(channel_), STATUS_PENDING);
    LARGE_INTEGER limit;
    limit.QuadPart = -60LL * 10000000;  // a minute of the machine's clock
    ASSERT_EQ(KeWaitForSingleObject(&finishing, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
    CloseChannel();
    KeSetEvent(&closed, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(request.Wait(), STATUS_RETRY);
    EXPECT_FALSE(goneDuringWork) << "the channel went while its time-out work still ran";
    EXPECT_TRUE(WaitForNoChannels()) << "the work let go of the channel once done";
}
