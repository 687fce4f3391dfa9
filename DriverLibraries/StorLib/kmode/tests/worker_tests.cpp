// The generic worker on its own thread: records before IRPs, one at a time, and its stop,
// which leaves no IRP unanswered.
#include "storlib_test.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace {

struct TEST_ITEM {
    LIST_ENTRY Links;
    ULONG Id;
};

struct SERVED {
    ULONG Kind;
    ULONG Id;  // a record's id, or an IRP's index
    PETHREAD Thread;
};

// A worker whose callback records what it serves; it may hold the first record until the
// test lets it go, so that everything else queues up behind it.
struct RECORDING_WORKER {
    StorLibWorker Worker;
    std::mutex Lock;
    std::vector<SERVED> Served;
    std::vector<PIRP> Irps;
    std::atomic<LONG> Running{0};
    std::atomic<LONG> MostRunning{0};
    KEVENT FirstStarted;
    KEVENT Gate;
    BOOLEAN HoldFirst = FALSE;

    ULONG IrpIndex(PIRP Irp) {
        for (ULONG i = 0; i < Irps.size(); i++) {
            if (Irps[i] == Irp) return i;
        }
        return MAXULONG;
    }
};

VOID RecordingCallback(PVOID Parameter, PVOID Item, ULONG Kind) {
    RECORDING_WORKER* recorder = (RECORDING_WORKER*)Parameter;
    LONG running = ++recorder->Running;
    if (running > recorder->MostRunning) recorder->MostRunning = running;
    BOOLEAN first;
    {
        std::lock_guard<std::mutex> guard(recorder->Lock);
        first = recorder->Served.empty();
        ULONG id = Kind == STORLIB_WORKER_ITEM ? CONTAINING_RECORD(Item, TEST_ITEM, Links)->Id
                                               : recorder->IrpIndex((PIRP)Item);
        recorder->Served.push_back({Kind, id, PsGetCurrentThread()});
    }
    if (first && recorder->HoldFirst) {
        KeSetEvent(&recorder->FirstStarted, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&recorder->Gate, Executive, KernelMode, FALSE, NULL);
    }
    --recorder->Running;
    if (Kind == STORLIB_WORKER_IRP) StorLibCompleteIrp((PIRP)Item, STATUS_SUCCESS, 0);
}

// An IRP the I/O manager finishes for the test thread: status block and event.
struct TEST_IRP {
    PIRP Irp;
    IO_STATUS_BLOCK IoStatus;
    KEVENT Done;
};

void PrepareIrp(TEST_IRP* Test) {
    KeInitializeEvent(&Test->Done, NotificationEvent, FALSE);
    Test->IoStatus = {};
    Test->IoStatus.Status = STATUS_PENDING;
    Test->Irp = IoAllocateIrp(1, FALSE);
    Test->Irp->Tail.Overlay.Thread = PsGetCurrentThread();
    Test->Irp->UserIosb = &Test->IoStatus;
    Test->Irp->UserEvent = &Test->Done;
}

void StartRecording(RECORDING_WORKER* Recorder, BOOLEAN HoldFirst) {
    KeInitializeEvent(&Recorder->FirstStarted, NotificationEvent, FALSE);
    KeInitializeEvent(&Recorder->Gate, NotificationEvent, FALSE);
    Recorder->HoldFirst = HoldFirst;
    ASSERT_EQ(WorkerStart(RecordingCallback, Recorder, &Recorder->Worker), STATUS_SUCCESS);
}

}  // namespace

TEST_F(MachineTest, WorkerServesRecordsBeforeIrpsOneAtATimeOnItsOwnThread) {
    RunAsSystemThread([&] {
        RECORDING_WORKER recorder;
        StartRecording(&recorder, TRUE);
        EXPECT_EQ(recorder.Worker.NodeTypeCode, STORLIB_NTC_WORKER);
        EXPECT_EQ(recorder.Worker.NodeByteSize, sizeof(StorLibWorker));

        TEST_ITEM items[4] = {{{}, 0}, {{}, 1}, {{}, 2}, {{}, 3}};
        TEST_IRP irps[3];
        for (TEST_IRP& irp : irps) {
            PrepareIrp(&irp);
            recorder.Irps.push_back(irp.Irp);
        }
        WorkerQueueFirst(&recorder.Worker, &items[0].Links);
        KeWaitForSingleObject(&recorder.FirstStarted, Executive, KernelMode, FALSE, NULL);
        // Queued from dispatch level, as a storage's dispatch may do.
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        WorkerQueueSecond(&recorder.Worker, irps[0].Irp);
        WorkerQueueFirst(&recorder.Worker, &items[1].Links);
        WorkerQueueSecond(&recorder.Worker, irps[1].Irp);
        WorkerQueueFirst(&recorder.Worker, &items[2].Links);
        KeLowerIrql(irql);
        WorkerQueueSecond(&recorder.Worker, irps[2].Irp);
        WorkerQueueFirst(&recorder.Worker, &items[3].Links);
        KeSetEvent(&recorder.Gate, IO_NO_INCREMENT, FALSE);
        for (TEST_IRP& irp : irps) KeWaitForSingleObject(&irp.Done, Executive, KernelMode, FALSE, NULL);
        PETHREAD workerThread = recorder.Worker.Thread;
        WorkerStop(&recorder.Worker);
        EXPECT_EQ(recorder.Worker.Thread, nullptr);

        std::vector<std::pair<ULONG, ULONG>> order;
        for (const SERVED& served : recorder.Served) {
            order.push_back({served.Kind, served.Id});
            EXPECT_EQ(served.Thread, workerThread);
        }
        std::vector<std::pair<ULONG, ULONG>> expected = {
            {STORLIB_WORKER_ITEM, 0}, {STORLIB_WORKER_ITEM, 1}, {STORLIB_WORKER_ITEM, 2}, {STORLIB_WORKER_ITEM, 3},
            {STORLIB_WORKER_IRP, 0},  {STORLIB_WORKER_IRP, 1},  {STORLIB_WORKER_IRP, 2}};
        EXPECT_EQ(order, expected);
        EXPECT_EQ(recorder.MostRunning, 1);
        for (TEST_IRP& irp : irps) EXPECT_EQ(irp.IoStatus.Status, STATUS_SUCCESS);
    });
}

// What the thread had not taken when it saw the stop: records are dropped, IRPs answered.
TEST_F(MachineTest, WorkerStopDropsUnservedRecordsAndCompletesUnservedIrps) {
    RunAsSystemThread([&] {
        RECORDING_WORKER recorder;
        StartRecording(&recorder, FALSE);
        // Queued behind the worker's back, so that the thread wakes only for the stop.
        TEST_ITEM item = {{}, 9};
        TEST_IRP irps[2];
        for (TEST_IRP& irp : irps) PrepareIrp(&irp);
        ExInterlockedInsertTailList(&recorder.Worker.ItemQueue, &item.Links, &recorder.Worker.QueueLock);
        for (TEST_IRP& irp : irps) {
            ExInterlockedInsertTailList(&recorder.Worker.RequestQueue, &irp.Irp->Tail.Overlay.ListEntry,
                                        &recorder.Worker.QueueLock);
        }
        WorkerStop(&recorder.Worker);
        EXPECT_TRUE(recorder.Served.empty());
        for (TEST_IRP& irp : irps) {
            EXPECT_EQ(KeReadStateEvent(&irp.Done), 1);
            EXPECT_EQ(irp.IoStatus.Status, STATUS_NO_SUCH_DEVICE);
        }
        EXPECT_TRUE(IsListEmpty(&recorder.Worker.ItemQueue));
        EXPECT_TRUE(IsListEmpty(&recorder.Worker.RequestQueue));
    });
}

// A stop in the middle of a stream of IRPs: each is answered exactly once, served or not.
TEST_F(MachineTest, WorkerStopRacingItsQueueLeavesNoIrpUnanswered) {
    constexpr ULONG Count = 200;
    RunAsSystemThread([&] {
        for (ULONG round = 0; round < 5; round++) {
            RECORDING_WORKER recorder;
            StartRecording(&recorder, FALSE);
            std::vector<TEST_IRP> irps(Count);
            for (TEST_IRP& irp : irps) {
                PrepareIrp(&irp);
                recorder.Irps.push_back(irp.Irp);
            }
            for (ULONG i = 0; i < Count; i++) {
                WorkerQueueSecond(&recorder.Worker, irps[i].Irp);
                if (i == Count / 2) {
                    // The stop is set while the queue still fills.
                    recorder.Worker.Stop = TRUE;
                }
            }
            WorkerStop(&recorder.Worker);
            ULONG served = 0, refused = 0;
            for (TEST_IRP& irp : irps) {
                EXPECT_EQ(KeReadStateEvent(&irp.Done), 1);
                if (irp.IoStatus.Status == STATUS_SUCCESS) served++;
                if (irp.IoStatus.Status == STATUS_NO_SUCH_DEVICE) refused++;
            }
            EXPECT_EQ(served, recorder.Served.size());
            EXPECT_EQ(served + refused, Count);
        }
    });
}

TEST_F(MachineTest, WorkerStartReportsAThreadThatCouldNotBeCreated) {
    RunAsSystemThread([&] {
        StorLibWorker worker;
        PlatFaultInject("PsCreateSystemThread", 1, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(WorkerStart(RecordingCallback, NULL, &worker), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(worker.Thread, nullptr);
        EXPECT_EQ(worker.NodeTypeCode, STORLIB_NTC_WORKER);
    });
}
