// The worker pool serving a real request channel: a serving process runs the pool through
// kernel32, requests come from kernel-side senders on host threads.
#include <host_affinity.h>
#include <mountctx.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "servingtest.h"
#include "testgate.h"

namespace {

template <typename T>
T Load(const T& Value) {
    return __atomic_load_n(&Value, __ATOMIC_SEQ_CST);
}

class WorkerPoolTest : public ServingProcessTest {
protected:
    void WaitForServingEnd() override {
        if (!pool_) return;
        EXPECT_TRUE(Eventually([&] { return lastCalls_ == 1; })) << "the pool never ended";
    }

    // The number of workers that attached.
    LONG StartPool(DWORD Minimum, DWORD Maximum) {
        LONG attached = -1;
        PlatRunInProcess(server_, [&] {
            pool_ = WorkerPoolCreate(Minimum, Maximum);
            ASSERT_NE(pool_, nullptr);
            attached = WorkerPoolStart(pool_, channelHandle_, this, Dispatch, LastWorker, WorkerStart, WorkerExit);
        });
        return attached;
    }

    static DWORD WorkerStart(PWORKER_POOL Pool, PVOID UserData) {
        auto test = (WorkerPoolTest*)UserData;
        test->TrackWorkerThread();
        return test->startResult_;
    }

    static DWORD Dispatch(PWORKER_POOL Pool, PVOID UserData, PUMCB_REQUEST_RECORD Request) {
        auto test = (WorkerPoolTest*)UserData;
        test->countsAtDispatch_[test->dispatches_++ % 64] = Load(Pool->WorkerCount);
        if (test->onDispatch_) test->onDispatch_(Pool);
        test->dispatchGate_.Pass();
        Request->Specific.Ulong[1] = Request->Specific.Ulong[0] * 2;
        return Request->Specific.Ulong[0] % 2 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    }

    // What the mount's last-worker callback does with the pool: destroy it on this thread.
    static VOID LastWorker(PWORKER_POOL Pool, PVOID UserData) {
        auto test = (WorkerPoolTest*)UserData;
        test->TrackWorkerThread();
        EXPECT_EQ(Pool->WorkerCount, 0);
        test->beforeOwnDestroy_.Pass();
        if (test->destroyInLastWorker_) WorkerPoolDestroy(Pool);
        test->afterOwnDestroy_.Pass();
        test->lastCalls_++;
    }

    // Workers that never attached call no start hook: they are tracked as they leave.
    static VOID WorkerExit(PWORKER_POOL Pool, PVOID UserData) {
        auto test = (WorkerPoolTest*)UserData;
        test->TrackWorkerThread();
        test->exitCalls_++;
    }

    // A thread of the serving process that destroys the pool.
    PETHREAD StartDestroyer() {
        PETHREAD destroyer = nullptr;
        EXPECT_EQ(PlatStartThreadInProcess(server_, [this] { WorkerPoolDestroy(pool_); }, &destroyer), STATUS_SUCCESS);
        return destroyer;
    }

    PWORKER_POOL pool_ = nullptr;
    std::atomic<int> lastCalls_{0};
    std::atomic<int> exitCalls_{0};
    std::atomic<int> dispatches_{0};
    LONG countsAtDispatch_[64] = {};
    TEST_GATE dispatchGate_;
    TEST_GATE beforeOwnDestroy_;
    TEST_GATE afterOwnDestroy_;
    BOOLEAN destroyInLastWorker_ = TRUE;
    std::function<VOID(PWORKER_POOL)> onDispatch_;
    DWORD startResult_ = 0;
};

NTSTATUS WaitForThread(PETHREAD Thread, LONGLONG Ms) {
    LARGE_INTEGER bound;
    bound.QuadPart = -Ms * 10000;
    return KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, &bound);
}

std::unique_ptr<CHANNEL_HARNESS_REQUEST> SendValue(PUMCB_CHANNEL Channel, ULONG Value) {
    auto request = std::make_unique<CHANNEL_HARNESS_REQUEST>(UMCB_REQ_GET_FILE_INFO);
    request->Record.Specific.Ulong[0] = Value;
    EXPECT_EQ(request->Send(Channel), STATUS_PENDING);
    return request;
}

struct SIZING_CASE {
    DWORD Processors, Minimum, Maximum;
    LONG Initial, MaximumCount;
};

TEST(WorkerPoolSizes, FollowProcessorsAndConfiguredCounts) {
    const SIZING_CASE cases[] = {
        {2, 0, 0, 4, 8},     {16, 0, 0, 16, 64}, {2, 0, 1, 1, 1},  {2, 10, 8, 8, 8},
        {2, 0, 100, 4, 16},  {1, 0, 0, 4, 4},    {8, 3, 0, 3, 32}, {4, 0, 0xFFFFFFFF, 4, 32},
    };
    for (const SIZING_CASE& c : cases) {
        LONG initial, maximum;
        WorkerPoolSizes(c.Processors, c.Minimum, c.Maximum, &initial, &maximum);
        EXPECT_EQ(initial, c.Initial) << c.Processors << " " << c.Minimum << " " << c.Maximum;
        EXPECT_EQ(maximum, c.MaximumCount) << c.Processors << " " << c.Minimum << " " << c.Maximum;
    }
}

TEST_F(WorkerPoolTest, CreatedPoolHoldsItsInitialWorkersAndDestroysUnstarted) {
    PlatRunInProcess(server_, [&] {
        PWORKER_POOL pool = WorkerPoolCreate(3, 5);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->NodeType, VEXO_NODE_WORKER_POOL);
        EXPECT_EQ(pool->WorkerCount, 3);
        LONG linked = 0;
        for (PLIST_ENTRY entry = pool->Workers.Flink; entry != &pool->Workers; entry = entry->Flink) {
            PWORKER_RECORD worker = CONTAINING_RECORD(entry, WORKER_RECORD, Links);
            EXPECT_EQ(worker->NodeType, VEXO_NODE_WORKER_RECORD);
            EXPECT_EQ(worker->Exchange.DataBufferSize, pool->PageSize);
            EXPECT_NE(worker->Exchange.DataBufferAddress, 0u);
            linked++;
        }
        EXPECT_EQ(linked, 3);
        WorkerPoolDestroy(pool);
    });
}

// A serving process of a machine whose first thread the host keeps on the first Pinned
// processors (0: all it may use), pinned before the machine boots.
class PinnedWorkerPoolTest : public ServingProcessTest, public ::testing::WithParamInterface<int> {
protected:
    TEST_HOST_PINNING pinning_{GetParam()};
    const ULONGLONG hostMask_ = TestHostAffinityMask();
};

// The default counts follow the processors the serving process may run on, not the host's.
TEST_P(PinnedWorkerPoolTest, DefaultSizeFollowsTheProcessorsTheProcessMayUse) {
    PlatRunInProcess(server_, [&] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        LONG processors = __builtin_popcountll(hostMask_ & info.dwActiveProcessorMask);
        PWORKER_POOL pool = WorkerPoolCreate(0, 0);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->WorkerCount, std::max<LONG>(4, processors));
        EXPECT_EQ(pool->MaximumCount, 4 * processors);
        WorkerPoolDestroy(pool);
    });
}

INSTANTIATE_TEST_SUITE_P(Pinnings, PinnedWorkerPoolTest, ::testing::Values(1, 5, 0));

TEST_F(WorkerPoolTest, GrowsOnlyWhenTheLastIdleWorkerTakesARequest) {
    StartPool(4, 8);
    dispatchGate_.Close();
    std::vector<std::unique_ptr<CHANNEL_HARNESS_REQUEST>> requests;
    for (ULONG i = 0; i < 3; i++) requests.push_back(SendValue(channel_, i));
    ASSERT_TRUE(Eventually([&] { return dispatches_ == 3; }));
    EXPECT_EQ(Load(pool_->WorkerCount), 4) << "grew while idle workers remained";
    requests.push_back(SendValue(channel_, 3));
    ASSERT_TRUE(Eventually([&] { return dispatches_ == 4; }));
    EXPECT_EQ(countsAtDispatch_[3], 5) << "the new worker comes before the dispatch";
    dispatchGate_.Open();
    for (auto& request : requests) EXPECT_NE(request->Wait(10000), STATUS_TIMEOUT);
}

TEST_F(WorkerPoolTest, PoolAtItsMaximumDoesNotGrow) {
    StartPool(0, 1);
    EXPECT_EQ(pool_->MaximumCount, 1);
    dispatchGate_.Close();
    auto request = SendValue(channel_, 2);
    ASSERT_TRUE(Eventually([&] { return dispatches_ == 1; }));
    EXPECT_EQ(countsAtDispatch_[0], 1);
    dispatchGate_.Open();
    EXPECT_EQ(request->Wait(10000), STATUS_SUCCESS);
    EXPECT_EQ(Load(pool_->WorkerCount), 1);
}

// With 4 initial workers the driver takes 4 waiters: the grown fifth one is refused when every
// worker comes back, and leaves alone; the channel keeps serving.
TEST_F(WorkerPoolTest, FifthWaiterIsRefusedAndLeavesWithoutShuttingTheChannel) {
    StartPool(4, 8);
    dispatchGate_.Close();
    std::vector<std::unique_ptr<CHANNEL_HARNESS_REQUEST>> requests;
    for (ULONG i = 0; i < 4; i++) requests.push_back(SendValue(channel_, 2 * i));
    ASSERT_TRUE(Eventually([&] { return dispatches_ == 4; }));
    ASSERT_EQ(Load(pool_->WorkerCount), 5);
    dispatchGate_.Open();
    for (auto& request : requests) EXPECT_EQ(request->Wait(10000), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return exitCalls_ == 1; }));
    EXPECT_EQ(Load(pool_->WorkerCount), 4);
    EXPECT_EQ(lastCalls_, 0);
    auto after = SendValue(channel_, 10);
    EXPECT_EQ(after->Wait(10000), STATUS_SUCCESS);
    EXPECT_EQ(after->Answer.Specific.Ulong[1], 20u);
}

TEST_F(WorkerPoolTest, StartCallbackFailureMakesEveryWorkerLeaveWithOneFinalCleanUp) {
    startResult_ = 1;
    StartPool(4, 8);
    ASSERT_TRUE(Eventually([&] { return lastCalls_ == 1; }));
    EXPECT_EQ(exitCalls_, 3);
    pool_ = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(lastCalls_, 1);
}

TEST_F(WorkerPoolTest, ChannelShutdownEndsEveryWorkerAndFreesThePoolOnce) {
    StartPool(4, 8);
    dispatchGate_.Close();
    auto request = SendValue(channel_, 4);
    ASSERT_TRUE(Eventually([&] { return dispatches_ == 1; }));
    ShutChannel();
    dispatchGate_.Open();
    EXPECT_NE(request->Wait(10000), STATUS_TIMEOUT);
    ASSERT_TRUE(Eventually([&] { return lastCalls_ == 1; }));
    EXPECT_EQ(exitCalls_, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(lastCalls_, 1);
}

// Where a destroyer on another thread meets the pool's end. The last worker is held in its
// clean-up, before or after its own destroy, until the test lets it go.
struct DESTROY_CASE {
    const char* Name;
    BOOLEAN DestroyerFirst;       // it comes while every worker serves, and its close ends the
                                  // channel; else the driver shuts the channel first
    BOOLEAN HoldAfterOwnDestroy;  // the last worker has destroyed the pool when the destroyer comes
};

void PrintTo(const DESTROY_CASE& Row, std::ostream* Out) { *Out << Row.Name; }

class WorkerPoolDestroyTest : public WorkerPoolTest, public testing::WithParamInterface<DESTROY_CASE> {};

// A destroyer that comes before the last worker's own destroy waits for that worker's
// clean-up and frees the pool after it; one that comes after it does nothing. The pool goes once.
TEST_P(WorkerPoolDestroyTest, DestroyJoinsWorkersWhileTheLastOneDestroysAgain) {
    const DESTROY_CASE& row = GetParam();
    TEST_GATE& hold = row.HoldAfterOwnDestroy ? afterOwnDestroy_ : beforeOwnDestroy_;
    hold.Close();
    ASSERT_EQ(StartPool(4, 8), 4);
    PETHREAD destroyer = row.DestroyerFirst ? StartDestroyer() : nullptr;
    if (!row.DestroyerFirst) ShutChannel();
    ASSERT_TRUE(hold.WaitArrivals(1)) << "the last worker never reached its clean-up";
    if (!destroyer) destroyer = StartDestroyer();
    ASSERT_NE(destroyer, nullptr);
    if (row.HoldAfterOwnDestroy) {
        EXPECT_EQ(WaitForThread(destroyer, 10000), STATUS_SUCCESS) << "the second destroy waited";
    } else {
        // The pool lives while its last worker is held: the destroyer's mark is safe to read.
        EXPECT_TRUE(Eventually([&] { return (BOOLEAN)((Load(pool_->Flags) & WORKER_POOL_STOPPING) != 0); }));
        EXPECT_EQ(WaitForThread(destroyer, 100), STATUS_TIMEOUT) << "the pool went under its last worker";
    }
    hold.Open();
    EXPECT_EQ(WaitForThread(destroyer, 10000), STATUS_SUCCESS);
    ObDereferenceObject(destroyer);
    if (!row.HoldAfterOwnDestroy) {
        EXPECT_EQ(lastCalls_, 1) << "the destroyer ended before the last worker";
    }
    EXPECT_TRUE(Eventually([&] { return lastCalls_ == 1; }));
    EXPECT_EQ(exitCalls_, 3);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, WorkerPoolDestroyTest,
                         testing::Values(DESTROY_CASE{"BeforeTheChannelShuts", TRUE, FALSE},
                                         DESTROY_CASE{"DuringTheLastWorkersCleanUp", FALSE, FALSE},
                                         DESTROY_CASE{"AfterTheLastWorkersOwnDestroy", FALSE, TRUE}),
                         [](const testing::TestParamInfo<DESTROY_CASE>& Info) { return std::string(Info.param.Name); });

// On a channel already shut no worker attaches: each leaves at once, and the last one, which
// never served, destroys the pool from its own callback with no destroyer to wait for.
TEST_F(WorkerPoolTest, OnAShutChannelTheLastWorkerEndsThePoolAlone) {
    ShutChannel();
    EXPECT_EQ(StartPool(4, 8), 0);
    EXPECT_TRUE(Eventually([&] { return lastCalls_ == 1; })) << "the last worker's own destroy hung";
    EXPECT_EQ(exitCalls_, 3);
}

// A last worker that does not destroy the pool leaves it to its owner, who finds no worker
// to wait for and frees it.
TEST_F(WorkerPoolTest, APoolNobodyDestroyedOutlivesItsWorkersUntilItsOwnerDestroysIt) {
    destroyInLastWorker_ = FALSE;
    StartPool(4, 8);
    ShutChannel();
    ASSERT_TRUE(Eventually([&] { return lastCalls_ == 1; }));
    EXPECT_EQ(Load(pool_->WorkerCount), 0);
    PETHREAD destroyer = StartDestroyer();
    ASSERT_NE(destroyer, nullptr);
    EXPECT_EQ(WaitForThread(destroyer, 10000), STATUS_SUCCESS);
    ObDereferenceObject(destroyer);
}

// The side routines ask about the request the calling worker serves, and only a worker may.
TEST_F(WorkerPoolTest, SideRoutinesAnswerForTheServedRequestOnly) {
    StartPool(1, 1);
    PMOUNT_CONTEXT mount = nullptr;
    PlatRunInProcess(server_, [&] { mount = MountContextCreate(&VexoCallbackTemplate); });
    ASSERT_NE(mount, nullptr);
    DWORD processId = 0, nameLength = 0, shortLength = 0, shortError = 0, byIdLength = 0;
    BOOL nameOk = FALSE, byIdOk = FALSE;
    WCHAR name[260] = {}, byId[260] = {};
    onDispatch_ = [&](PWORKER_POOL Pool) {
        mount->Pool = Pool;  // as the dispatcher keeps it for every request
        // The worker's own memory; the test's copies are read once it is done.
        DWORD id = 0, shortNeeded = 0, length = sizeof(name), lengthById = sizeof(byId);
        WCHAR small[1], answered[260] = {}, answeredById[260] = {};
        EXPECT_TRUE(OriginatorProcessIdIoctl(mount, &id));
        EXPECT_FALSE(OriginatorProcessNameIoctl(mount, small, &shortNeeded));
        shortError = GetLastError();
        nameOk = OriginatorProcessNameIoctl(mount, answered, &length);
        byIdOk = WorkerQueryProcessName(id, answeredById, &lengthById);
        WorkerResetTimeout(Pool, 5000);
        processId = id;
        shortLength = shortNeeded;
        nameLength = length;
        byIdLength = lengthById;
        memcpy(name, answered, sizeof(name));
        memcpy(byId, answeredById, sizeof(byId));
    };
    ULONG senderId = (ULONG)(ULONG_PTR)PsGetProcessId(PsGetCurrentProcess());
    EXPECT_EQ(SendValue(channel_, 0)->Wait(10000), STATUS_SUCCESS);
    EXPECT_EQ(processId, senderId);
    EXPECT_EQ(shortError, (DWORD)ERROR_MORE_DATA);
    EXPECT_TRUE(nameOk);
    EXPECT_GT(nameLength, sizeof(WCHAR)) << "the sender's process has a name";
    EXPECT_EQ(shortLength, nameLength) << "the short call tells the length the name needs";
    EXPECT_EQ(name[nameLength / sizeof(WCHAR) - 1], L'\0');
    EXPECT_TRUE(byIdOk);
    EXPECT_EQ(std::u16string((char16_t*)byId), std::u16string((char16_t*)name));
    PlatRunInProcess(server_, [&] {
        DWORD id;
        EXPECT_FALSE(OriginatorProcessIdIoctl(mount, &id));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
        mount->Pool = nullptr;
        EXPECT_FALSE(OriginatorProcessIdIoctl(mount, &id));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
        EXPECT_EQ(WorkerQueryThreadToken(GetCurrentThreadId()), INVALID_HANDLE_VALUE);
        MountContextDereference(mount);
    });
}

// Many kernel-side senders at once; every answer comes back to its own request, with the
// dispatcher's error code mapped to a status.
TEST_F(WorkerPoolTest, PoolAnswersConcurrentSendersEndToEnd) {
    constexpr ULONG Senders = 12, PerSender = 100;
    StartPool(0, 0);
    std::atomic<ULONG> wrong{0};
    std::vector<std::thread> senders;
    for (ULONG s = 0; s < Senders; s++) {
        senders.emplace_back([&, s] {
            for (ULONG i = 0; i < PerSender; i++) {
                ULONG value = s * PerSender + i;
                auto request = SendValue(channel_, value);
                NTSTATUS status = request->Wait(30000);
                NTSTATUS expected = value % 2 ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
                if (status != expected || (value % 2 == 0 && request->Answer.Specific.Ulong[1] != value * 2)) wrong++;
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(dispatches_, (int)(Senders * PerSender));
    EXPECT_LE(Load(pool_->WorkerCount), pool_->MaximumCount);
}

}  // namespace
