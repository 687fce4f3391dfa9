// The stack-overflow thread: posted routines run in order on one System thread of their own,
// marked as a file system worker, while their posters wait.
#include <machine_test.h>
#include <ntos.h>

#include <mutex>
#include <vector>

namespace {

struct POSTED_RUN {
    ULONG Index;
    PETHREAD Thread;
    PIRP TopLevelIrp;
    KIRQL Irql;
};

struct POSTED_WORK {
    ULONG Index;
    std::mutex* Lock;
    std::vector<POSTED_RUN>* Runs;
};

VOID RecordRun(PVOID Context, PKEVENT Event) {
    POSTED_WORK* work = (POSTED_WORK*)Context;
    {
        std::lock_guard<std::mutex> guard(*work->Lock);
        work->Runs->push_back({work->Index, PsGetCurrentThread(), IoGetTopLevelIrp(), KeGetCurrentIrql()});
    }
    KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

TEST_F(MachineTest, PostedStackOverflowWorkRunsInOrderOnTheStackOverflowThread) {
    constexpr ULONG Count = 16;
    std::mutex lock;
    std::vector<POSTED_RUN> runs;
    RunAsSystemThread([&] {
        POSTED_WORK work[Count];
        KEVENT events[Count];
        for (ULONG i = 0; i < Count; i++) {
            work[i] = {i, &lock, &runs};
            KeInitializeEvent(&events[i], NotificationEvent, FALSE);
            FsRtlPostStackOverflow(&work[i], &events[i], RecordRun);
        }
        for (KEVENT& event : events) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        // The poster's own top-level IRP is untouched.
        EXPECT_EQ(IoGetTopLevelIrp(), nullptr);
    });
    ASSERT_EQ(runs.size(), Count);
    for (ULONG i = 0; i < Count; i++) {
        EXPECT_EQ(runs[i].Index, i);
        EXPECT_EQ(runs[i].Thread, FsRtlpStackOverflowThread());
        EXPECT_EQ(runs[i].TopLevelIrp, (PIRP)FSRTL_FSP_TOP_LEVEL_IRP);
        EXPECT_EQ(runs[i].Irql, PASSIVE_LEVEL);
    }
    EXPECT_TRUE(PsIsSystemThread(FsRtlpStackOverflowThread()));
}

// Work posted just before the machine goes down still runs: the thread drains its queue.
TEST_F(MachineTest, TheStackOverflowThreadDrainsItsQueueAtShutdown) {
    std::mutex lock;
    std::vector<POSTED_RUN> runs;
    POSTED_WORK work = {7, &lock, &runs};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    FsRtlPostStackOverflow(&work, &event, RecordRun);
    Shutdown();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Index, 7u);
    Boot();
}
