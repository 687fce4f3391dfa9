// Closing a channel: by its owner, by a serving thread's handle, by a waiting thread's end or
// by the serving process's end; and the termination event that tells the serving process
// that the last handle is gone.
#include "channel_test.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const PCWSTR TerminationEventName = u"\\BaseNamedObjects\\torv6TerminationEvent7";

std::atomic<LONG> ClosedNotices;

VOID CountClosedNotice(PUMCB_CHANNEL Channel, PVOID Context) { ClosedNotices++; }

NTSTATUS OpenTerminationEvent(ACCESS_MASK Access, PHANDLE Event) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, TerminationEventName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    HANDLE event = NULL;  // the program's own, whoever keeps it
    NTSTATUS status = NtOpenEvent(&event, Access, &attributes);
    *Event = event;
    return status;
}

// The event, referenced, as a kernel observer sees it.
PKEVENT ReferenceTerminationEvent() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, TerminationEventName);
    PVOID event = nullptr;
    EXPECT_EQ(
        ObReferenceObjectByName(&name, OBJ_CASE_INSENSITIVE, NULL, 0, ExEventObjectType, KernelMode, NULL, &event),
        STATUS_SUCCESS);
    return (PKEVENT)event;
}

BOOLEAN IsSignalled(PKEVENT Event) { return KeReadStateEvent(Event) != 0; }

}  // namespace

TEST_F(ChannelTest, OwnersCloseIsRefusedWhileRequestsRemainUnlessForced) {
    ClosedNotices = 0;
    server_ = CreateProcess();
    ASSERT_EQ(ChannelHarnessCreate(server_, 0, nullptr, &channel_, &channelHandle_, CountClosedNotice, nullptr),
              STATUS_SUCCESS);
    SERVING_THREAD serving(server_, channelHandle_), waiting(server_, channelHandle_);
    CHANNEL_HARNESS_REQUEST inService, pending;
    ASSERT_EQ(inService.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    ASSERT_EQ(pending.Send(channel_), STATUS_PENDING);
    EXPECT_EQ(ChannelClose(channel_, FALSE), STATUS_ACCESS_DENIED);
    waiting.StartExchange();
    ASSERT_EQ(waiting.WaitCall(), STATUS_SUCCESS) << "still open";
    waiting.StartExchange();
    EXPECT_EQ(pending.Wait(), STATUS_SUCCESS);

    ASSERT_EQ(ChannelClose(channel_, TRUE), STATUS_SUCCESS);
    PUMCB_CHANNEL closed = channel_;
    channel_ = nullptr;
    EXPECT_EQ(inService.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(waiting.WaitCall(), STATUS_CANCELLED) << "every waiting thread returns";
    EXPECT_EQ(serving.Exchange(), STATUS_CANCELLED);
    CHANNEL_HARNESS_REQUEST late;
    ChannelAddRef(closed);
    EXPECT_EQ(late.Send(closed), STATUS_ACCESS_DENIED);
    EXPECT_EQ(late.Wait(), STATUS_ACCESS_DENIED);
    ChannelDereference(closed);
    CloseChannel();
    ASSERT_TRUE(WaitForNoChannels());
    EXPECT_EQ(ClosedNotices, 0) << "the owner's own close sends no notice, nor do the handles after it";
}

TEST_F(ChannelTest, AServingThreadsHandleClosesTheChannel) {
    ClosedNotices = 0;
    server_ = CreateProcess();
    ASSERT_EQ(ChannelHarnessCreate(server_, 0, nullptr, &channel_, &channelHandle_, CountClosedNotice, nullptr),
              STATUS_SUCCESS);
    SERVING_THREAD serving(server_, channelHandle_), waiting(server_, channelHandle_);
    CHANNEL_HARNESS_REQUEST inService, pending;
    pending.Concurrent = FALSE;
    PUMCB_WAIT_BLOCK file = ChannelAllocateQueue();
    ASSERT_EQ(inService.Send(channel_, file), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    ASSERT_EQ(pending.Send(channel_, file), STATUS_PENDING);
    waiting.StartExchange();

    serving.CloseThreadHandle();
    EXPECT_EQ(waiting.WaitCall(), STATUS_CANCELLED);
    EXPECT_EQ(inService.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(pending.Wait(), STATUS_CANCELLED);
    EXPECT_TRUE(Eventually([] { return ClosedNotices == 1; }));
    CHANNEL_HARNESS_REQUEST late;
    EXPECT_EQ(late.Send(channel_, file), STATUS_ACCESS_DENIED);
    ChannelFreeQueue(file);
}

// A reply's second step runs with the channel lock left: another thread takes and answers a
// request meanwhile. The close that a handle's cleanup begins then waits for the step, and
// the request ends with its answer, not cancelled under it.
TEST_F(ChannelTest, AReplysSecondStepLeavesTheLockAndTheCloseWaitsForIt) {
    CreateChannel();
    SERVING_THREAD stepping(server_, channelHandle_), other(server_, channelHandle_), closing(server_, channelHandle_);
    std::atomic<BOOLEAN> inStep{FALSE}, released{FALSE};
    CHANNEL_HARNESS_REQUEST stepped;
    stepped.SecondStep = [&] {
        inStep = TRUE;
        Eventually([&] { return released.load(); }, 30000);  // bounded: a lost release fails, not hangs
    };
    ASSERT_EQ(stepped.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(stepping.Exchange(), STATUS_SUCCESS);
    stepping.Block->ReplyStatus = 0;
    stepping.StartExchange();
    ASSERT_TRUE(Eventually([&] { return inStep.load(); }));

    CHANNEL_HARNESS_REQUEST meanwhile;
    ASSERT_EQ(meanwhile.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(other.Exchange(), STATUS_SUCCESS);
    other.Block->ReplyStatus = 0;
    other.StartExchange();
    EXPECT_EQ(meanwhile.Wait(), STATUS_SUCCESS);
    EXPECT_FALSE(released.load()) << "answered while the step ran";

    std::atomic<BOOLEAN> closed{FALSE};
    std::thread closer([&] {
        closing.CloseThreadHandle();
        closed = TRUE;
    });
    EXPECT_FALSE(Eventually([&] { return closed.load() || stepped.IsDone(); }, 300)) << "the close took the request";
    released = TRUE;
    closer.join();
    EXPECT_EQ(stepped.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(stepped.Errors, 0u);
    EXPECT_EQ(stepping.WaitCall(), STATUS_CANCELLED);
    EXPECT_EQ(other.WaitCall(), STATUS_CANCELLED);
}

// A waiting thread woken by its own end takes the whole channel down with it.
TEST_F(ChannelTest, AWaitingThreadsEndClosesTheChannel) {
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_), waiting(server_, channelHandle_);
    CHANNEL_HARNESS_REQUEST inService;
    ASSERT_EQ(inService.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    waiting.StartExchange();
    ASSERT_TRUE(Eventually([&] { return channel_->WaitingCount == 1; }));
    PlatTerminateThread(waiting.Thread);
    EXPECT_EQ(waiting.WaitCall(), STATUS_CANCELLED);
    EXPECT_EQ(inService.Wait(), STATUS_CANCELLED);
    EXPECT_TRUE(channel_->Closing);
}

namespace {

enum IDLE_CLOSE { OwnerCloses, AThreadHandleCloses };

class IdleCloseTest : public ChannelTest, public ::testing::WithParamInterface<IDLE_CLOSE> {};

}  // namespace

// Every thread waiting for a request returns when the channel closes: in half the rounds
// once all of them wait, in the others while they are still on their way into the wait.
TEST_P(IdleCloseTest, EveryWaitingThreadReturns) {
    constexpr ULONG Waiting = 4;
    for (ULONG round = 0; round < 10; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        CreateChannel();
        {
            SERVING_THREAD closer(server_, channelHandle_);
            std::vector<std::unique_ptr<SERVING_THREAD>> waiting;
            for (ULONG i = 0; i < Waiting; i++) waiting.push_back(std::make_unique<SERVING_THREAD>(server_, channelHandle_));
            for (auto& thread : waiting) ASSERT_EQ(thread->AttachStatus(), STATUS_SUCCESS);
            for (auto& thread : waiting) thread->StartExchange();
            if (round % 2 == 0) {
                ASSERT_TRUE(Eventually([&] { return channel_->WaitingCount == (LONG)Waiting; }));
            }
            if (GetParam() == OwnerCloses) {
                EXPECT_EQ(ChannelClose(channel_, TRUE), STATUS_SUCCESS);
                channel_ = nullptr;
            } else {
                closer.CloseThreadHandle();
            }
            for (auto& thread : waiting) EXPECT_EQ(thread->WaitCall(), STATUS_CANCELLED);
        }
        CloseChannel();
        EXPECT_TRUE(WaitForNoChannels());
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, IdleCloseTest, ::testing::Values(OwnerCloses, AThreadHandleCloses));

// Nothing hangs and nothing is left when the serving process goes in the middle of its work.
TEST_F(ChannelTest, AServingProcessThatEndsMidRequestLeavesNoHungSender) {
    CreateChannel(10000);
    CHANNEL_HARNESS_REQUEST first, second, pending;
    first.AddParameter(UMCB_PARAMETER_FILLED_BY_SERVER, 1, 20000);  // in a view
    first.Mode = UMCB_MODE_TIMED;
    {
        SERVING_THREAD a(server_, channelHandle_), b(server_, channelHandle_);
        ASSERT_EQ(first.Send(channel_), STATUS_PENDING);
        ASSERT_EQ(second.Send(channel_), STATUS_PENDING);
        ASSERT_EQ(a.Exchange(), STATUS_SUCCESS);
        ASSERT_EQ(b.Exchange(), STATUS_SUCCESS);
        ASSERT_EQ(pending.Send(channel_), STATUS_PENDING);
        b.StartExchange();
        PlatTerminateProcess(server_, STATUS_SUCCESS);
        EXPECT_EQ(first.Wait(60000), STATUS_CANCELLED);
        EXPECT_NE(second.Wait(60000), STATUS_TIMEOUT);
        EXPECT_NE(pending.Wait(60000), STATUS_TIMEOUT);
        EXPECT_NE(b.WaitCall(), STATUS_TIMEOUT);
    }
    // The machine's shutdown checks that no pool of the channel is left.
}

namespace {

// A closed notice that holds its channel's last reference until the test lets it end.
struct HELD_NOTICE {
    KEVENT Running;
    KEVENT MayEnd;
};

VOID HoldClosedNotice(PUMCB_CHANNEL Channel, PVOID Context) {
    auto notice = (HELD_NOTICE*)Context;
    KeSetEvent(&notice->Running, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&notice->MayEnd, Executive, KernelMode, FALSE, NULL);
}

}  // namespace

// The closed notice's work item may hold the channel after its last handle went: the module
// stops (the driver unloads) only once the channel is gone.
TEST_F(ChannelTest, TheModuleStopsOnlyOnceTheLastChannelIsGone) {
    HELD_NOTICE notice;
    KeInitializeEvent(&notice.Running, NotificationEvent, FALSE);
    KeInitializeEvent(&notice.MayEnd, NotificationEvent, FALSE);
    server_ = CreateProcess();
    ASSERT_EQ(ChannelHarnessCreate(server_, 0, nullptr, &channel_, &channelHandle_, HoldClosedNotice, &notice),
              STATUS_SUCCESS);
    PlatTerminateProcess(server_, STATUS_SUCCESS);
    KeWaitForSingleObject(&notice.Running, Executive, KernelMode, FALSE, NULL);
    CloseChannel();

    std::atomic<BOOLEAN> stopped{FALSE};
    std::thread stopper([&] {
        EXPECT_EQ(ChannelHarnessStop(), STATUS_SUCCESS);
        stopped = TRUE;
    });
    EXPECT_FALSE(Eventually([&] { return stopped.load(); }, 300)) << "stopped under a channel";
    KeSetEvent(&notice.MayEnd, IO_NO_INCREMENT, FALSE);
    stopper.join();
    EXPECT_TRUE(stopped);
    ASSERT_EQ(ChannelHarnessStart(), STATUS_SUCCESS);
}

struct TERMINATION_CASE {
    const char* Name;
    BOOLEAN ChannelHandleLast;
};

class TerminationEventTest : public ChannelTest, public ::testing::WithParamInterface<TERMINATION_CASE> {};

// Signalled once, when the last of the channel handle and the thread handles is cleaned up;
// after a thread's handle, once that thread has ended.
TEST_P(TerminationEventTest, IsSignalledOnceAfterTheLastHandle) {
    CreateChannel(0, TerminationEventName);
    PKEVENT event = ReferenceTerminationEvent();
    ASSERT_NE(event, nullptr);
    auto closeChannelHandle = [&] {
        PlatRunInProcess(server_, [&] { EXPECT_EQ(NtClose(channelHandle_), STATUS_SUCCESS); });
        channelHandle_ = NULL;
    };
    {
        SERVING_THREAD a(server_, channelHandle_);
        auto b = std::make_unique<SERVING_THREAD>(server_, channelHandle_);
        if (!GetParam().ChannelHandleLast) closeChannelHandle();
        a.CloseThreadHandle();
        EXPECT_FALSE(IsSignalled(event));
        if (GetParam().ChannelHandleLast) {
            b->CloseThreadHandle();
            EXPECT_FALSE(IsSignalled(event));
            closeChannelHandle();
            EXPECT_TRUE(IsSignalled(event)) << "the channel handle's cleanup signals it at once";
        } else {
            b->CloseThreadHandle();
            LARGE_INTEGER while_ = {};
            while_.QuadPart = -50000000LL;  // 5 s of the machine
            EXPECT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &while_), STATUS_TIMEOUT)
                << "not while the last handle's thread lives";
            LONGLONG ended = MachineMilliseconds();
            b.reset();
            EXPECT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
            EXPECT_LT(MachineMilliseconds() - ended, 10000) << "once the thread ended, not after 15 s";
        }
    }
    KeResetEvent(event);
    CloseChannel();
    ASSERT_TRUE(WaitForNoChannels());
    EXPECT_FALSE(IsSignalled(event)) << "signalled once";
    ObDereferenceObject(event);
}

INSTANTIATE_TEST_SUITE_P(Orders, TerminationEventTest,
                         ::testing::Values(TERMINATION_CASE{"ChannelHandleLast", TRUE},
                                           TERMINATION_CASE{"ThreadHandleLast", FALSE}),
                         [](const ::testing::TestParamInfo<TERMINATION_CASE>& info) {
                             return std::string(info.param.Name);
                         });

// The serving process of any user may wait for the event; only LocalSystem and the
// Administrators may do more.
TEST_F(ChannelTest, LetsOthersOnlyWaitOnTheTerminationEvent) {
    CreateChannel(0, TerminationEventName);
    HANDLE waitable = NULL;
    PEPROCESS user = CreateProcess();
    PlatRunInProcess(user, [&] {
        HANDLE handle;
        EXPECT_EQ(OpenTerminationEvent(EVENT_MODIFY_STATE, &handle), STATUS_ACCESS_DENIED);
        EXPECT_EQ(OpenTerminationEvent(EVENT_ALL_ACCESS, &handle), STATUS_ACCESS_DENIED);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, TerminationEventName);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_OPENIF, NULL, NULL);
        EXPECT_EQ(NtCreateEvent(&handle, EVENT_ALL_ACCESS, &attributes, NotificationEvent, FALSE), STATUS_ACCESS_DENIED)
            << "nor through a create that finds it";
        EXPECT_EQ(OpenTerminationEvent(SYNCHRONIZE, &waitable), STATUS_SUCCESS);
        EXPECT_EQ(NtSetEvent(waitable, NULL), STATUS_ACCESS_DENIED);
    });
    PLAT_PROCESS_OPTIONS administrator;
    administrator.Administrator = TRUE;
    RunAsProgram(administrator, [&] {
        HANDLE handle;
        ASSERT_EQ(OpenTerminationEvent(EVENT_ALL_ACCESS, &handle), STATUS_SUCCESS);
        EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    });
    CloseChannel();
    PlatRunInProcess(user, [&] {
        EXPECT_EQ(NtWaitForSingleObject(waitable, FALSE, NULL), STATUS_SUCCESS);
        EXPECT_EQ(NtClose(waitable), STATUS_SUCCESS);
    });
}

// Its name is never taken over: a second channel under a name in use is not made.
TEST_F(ChannelTest, FailsWhenTheTerminationEventNameIsTaken) {
    CreateChannel(0, TerminationEventName);
    LONG opens = UmcbData.Device->ReferenceCount;
    PUMCB_CHANNEL second;
    HANDLE handle;
    EXPECT_EQ(ChannelHarnessCreate(server_, 0, TerminationEventName, &second, &handle), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(UmcbData.Device->ReferenceCount, opens) << "its channel handle went again";
}

// The serving process that wakes on the event and mounts again at once makes a channel under
// the same name: the driver's own handle of the event is gone by the time it is signalled.
TEST_F(ChannelTest, TheTerminationEventsNameIsFreeOnceItIsSignalled) {
    CreateChannel(0, TerminationEventName);
    for (int round = 0; round < 400; round++) {
        HANDLE waitable = NULL;
        PlatRunInProcess(server_, [&] { EXPECT_EQ(OpenTerminationEvent(SYNCHRONIZE, &waitable), STATUS_SUCCESS); });
        PUMCB_CHANNEL next = nullptr;
        HANDLE nextHandle = NULL;
        NTSTATUS created = STATUS_PENDING;
        PETHREAD waiter = nullptr;
        ASSERT_EQ(PlatStartThreadInProcess(
                      server_,
                      [&] {
                          EXPECT_EQ(NtWaitForSingleObject(waitable, FALSE, NULL), STATUS_SUCCESS);
                          EXPECT_EQ(NtClose(waitable), STATUS_SUCCESS);
                          UNICODE_STRING name;
                          RtlInitUnicodeString(&name, TerminationEventName);
                          created = ChannelCreate(0, NULL, NULL, &name, &next, &nextHandle);
                      },
                      &waiter),
                  STATUS_SUCCESS);
        PlatRunInProcess(server_, [&] { EXPECT_EQ(NtClose(channelHandle_), STATUS_SUCCESS); });
        KeWaitForSingleObject(waiter, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(waiter);
        EXPECT_EQ(ChannelClose(channel_, TRUE), STATUS_SUCCESS);
        channel_ = next;
        channelHandle_ = nextHandle;
        ASSERT_EQ(created, STATUS_SUCCESS) << "round " << round;
    }
}
