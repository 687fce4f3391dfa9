// The machine's shutdown as Windows' own: IRP_MJ_SHUTDOWN to the registered devices, the
// latest registration first and the last-chance list after the others; no driver unloaded;
// the work items queued by then done; the system threads of a driver that stays loaded held
// for good, which is no finding, and a thread that outlived its driver's unload reported.
#include <machine_test.h>
#include <ntos.h>
#include <string.h>

#include <chrono>
#include <thread>

namespace {

std::vector<std::string> ShutdownsSeen;  // the devices' names, in the order they heard

NTSTATUS RecordShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    ShutdownsSeen.push_back((const char*)DeviceObject->DeviceExtension);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Devices named in their extension: two registered, one on the last-chance list, one
// registered and then deleted, one registered and then unregistered.
NTSTATUS ShutdownDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    const char* names[] = {"first", "last chance", "second", "deleted", "unregistered"};
    PDEVICE_OBJECT devices[5];
    for (int i = 0; i < 5; i++) {
        NTSTATUS status = IoCreateDevice(DriverObject, 16, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &devices[i]);
        if (!NT_SUCCESS(status)) return status;
        strcpy((char*)devices[i]->DeviceExtension, names[i]);
    }
    DriverObject->MajorFunction[IRP_MJ_SHUTDOWN] = RecordShutdown;
    IoRegisterShutdownNotification(devices[0]);
    IoRegisterLastChanceShutdownNotification(devices[1]);
    IoRegisterShutdownNotification(devices[2]);
    IoRegisterShutdownNotification(devices[3]);
    IoRegisterLastChanceShutdownNotification(devices[4]);
    IoDeleteDevice(devices[3]);
    IoUnregisterShutdownNotification(devices[4]);
    return STATUS_SUCCESS;
}

// A driver's worker, as the block cache's flusher: a round every millisecond, for as long as
// it runs. Most of its time it waits.
std::atomic<LONG> TickerRounds;

VOID Ticker(PVOID Context) {
    LARGE_INTEGER period = {.QuadPart = -10000};
    for (;;) {
        KeDelayExecutionThread(KernelMode, FALSE, &period);
        TickerRounds++;
    }
}

// One that mostly runs, and only looks at the time between its rounds: the shutdown finds it
// running, and it is held at the wait it comes to next.
std::atomic<LONG> SpinnerRounds;

VOID Spinner(PVOID Context) {
    LARGE_INTEGER now = {};
    for (;;) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        while (std::chrono::steady_clock::now() < end) {
        }
        KeDelayExecutionThread(KernelMode, FALSE, &now);
        SpinnerRounds++;
    }
}

NTSTATUS StartThread(PKSTART_ROUTINE Routine) {
    HANDLE thread;
    NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, Routine, NULL);
    if (NT_SUCCESS(status)) ZwClose(thread);
    return status;
}

NTSTATUS TickerDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NTSTATUS status = StartThread(Ticker);
    return NT_SUCCESS(status) ? StartThread(Spinner) : status;
}

// The same, with an unload routine that forgets to stop the thread.
NTSTATUS CarelessDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    DriverObject->DriverUnload = [](PDRIVER_OBJECT) {};
    return StartThread(Ticker);
}

// A driver whose shutdown request hands work to a system work item, which asks the driver's
// own thread and waits for its answer; the item starts late, as under load, when the
// machine would already hold the thread if it did not wait for the work queued.
KEVENT RelayAsked, RelayAnswered;
WORK_QUEUE_ITEM RelayItem;
std::atomic<bool> RelayGotAnswer;

VOID RelayThread(PVOID Context) {
    for (;;) {
        KeWaitForSingleObject(&RelayAsked, Executive, KernelMode, FALSE, NULL);
        KeSetEvent(&RelayAnswered, IO_NO_INCREMENT, FALSE);
    }
}

VOID RelayWork(PVOID Context) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    KeSetEvent(&RelayAsked, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&RelayAnswered, Executive, KernelMode, FALSE, NULL);
    RelayGotAnswer = true;
}

NTSTATUS RelayShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    ExInitializeWorkItem(&RelayItem, RelayWork, NULL);
    ExQueueWorkItem(&RelayItem, DelayedWorkQueue);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// A device that hears the shutdown through Shutdown, and the driver's answering thread.
NTSTATUS StartRelayDriver(PDRIVER_OBJECT DriverObject, PDRIVER_DISPATCH Shutdown) {
    KeInitializeEvent(&RelayAsked, SynchronizationEvent, FALSE);
    KeInitializeEvent(&RelayAnswered, SynchronizationEvent, FALSE);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(DriverObject, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    DriverObject->MajorFunction[IRP_MJ_SHUTDOWN] = Shutdown;
    IoRegisterShutdownNotification(device);
    return StartThread(RelayThread);
}

NTSTATUS RelayDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    return StartRelayDriver(DriverObject, RelayShutdown);
}

// A driver that retries work on a timer, as a close queue does while its volume is busy: from
// its shutdown request on, a periodic timer's DPC queues a work item that asks the driver's
// own thread and waits for its answer. A tick after the thread is held would leave that item
// waiting for good, and the machine would never finish going off.
KTIMER RetryTimer;
KDPC RetryDpc;
WORK_QUEUE_ITEM RetryItem;
std::atomic<bool> RetryQueued, RetryWaiting;
std::atomic<LONG> RetryRounds;

VOID RetryWork(PVOID Context) {
    RetryWaiting = true;
    KeSetEvent(&RelayAsked, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&RelayAnswered, Executive, KernelMode, FALSE, NULL);
    RetryWaiting = false;
    RetryRounds++;
    RetryQueued = false;
}

VOID RetryTick(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2) {
    if (RetryQueued.exchange(true)) return;
    ExInitializeWorkItem(&RetryItem, RetryWork, NULL);
    ExQueueWorkItem(&RetryItem, DelayedWorkQueue);
}

NTSTATUS RetryShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    LARGE_INTEGER due = {.QuadPart = -50000};  // 5 ms
    KeSetTimerEx(&RetryTimer, due, 5, &RetryDpc);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS RetryDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    KeInitializeTimer(&RetryTimer);
    KeInitializeDpc(&RetryDpc, RetryTick, NULL);
    return StartRelayDriver(DriverObject, RetryShutdown);
}

// The rounds of both workers after a pause.
std::pair<LONG, LONG> RoundsAfter(std::chrono::milliseconds Pause) {
    std::this_thread::sleep_for(Pause);
    return {TickerRounds, SpinnerRounds};
}

class ShutdownTest : public MachineTest {};

}  // namespace

TEST_F(ShutdownTest, RegisteredDevicesHearIrpMjShutdownInOrderAndTheLastChanceOnesLast) {
    ShutdownsSeen.clear();
    ASSERT_EQ(MachineStartLinkedDriver(u"shutdowndrv", ShutdownDriverEntry, NULL), STATUS_SUCCESS);
    Shutdown();
    EXPECT_EQ(ShutdownsSeen, (std::vector<std::string>{"second", "first", "last chance"}));
}

// The machine goes off under the driver: its threads stop at their next wait, and a machine
// booted afterwards in this process never sees them run again.
TEST_F(ShutdownTest, ALoadedDriversThreadsKeepWorkingThenAreHeldAtShutdownWithoutAFinding) {
    ASSERT_EQ(MachineStartLinkedDriver(u"tickerdrv", TickerDriverEntry, NULL), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([] { return TickerRounds > 3 && SpinnerRounds > 3; }));
    Shutdown();
    std::pair<LONG, LONG> held = {TickerRounds, SpinnerRounds};
    Boot();
    EXPECT_EQ(RoundsAfter(std::chrono::milliseconds(50)), held);
    RunAsSystemThread([] {});
}

TEST_F(ShutdownTest, AThreadStillRunningAfterItsDriverWasUnloadedIsAFinding) {
    ASSERT_EQ(MachineStartLinkedDriver(u"carelessdrv", CarelessDriverEntry, NULL), STATUS_SUCCESS);
    ASSERT_EQ(MachineStopService(u"carelessdrv"), STATUS_SUCCESS);
    LONG before = TickerRounds;
    ASSERT_TRUE(Eventually([&] { return TickerRounds > before; })) << "the thread runs on";
    std::vector<std::string> findings = MachineShutdown();
    ASSERT_EQ(findings.size(), 1u) << findings[1];
    EXPECT_NE(findings[0].find("still running after its driver was unloaded"), std::string::npos) << findings[0];
    LONG held = TickerRounds;
    EXPECT_EQ(RoundsAfter(std::chrono::milliseconds(50)).first, held);
}

// The shutdown does the work queued before it holds the drivers' threads: an item that waits
// for a driver thread gets its answer, and the machine goes off instead of hanging.
TEST_F(ShutdownTest, AWorkItemWaitingForADriversThreadIsDoneBeforeTheThreadIsHeld) {
    RelayGotAnswer = false;
    ASSERT_EQ(MachineStartLinkedDriver(u"relaydrv", RelayDriverEntry, NULL), STATUS_SUCCESS);
    Shutdown();
    EXPECT_TRUE(RelayGotAnswer);
}

// The power goes before the drivers' threads are held: their timers fire no more, and the
// work the last ticks queued is done first. The machine goes off, and no item is left waiting
// for a held thread.
TEST_F(ShutdownTest, ADriversTimerFiresNoMoreOnceItsThreadsAreHeld) {
    RetryQueued = RetryWaiting = false;
    RetryRounds = 0;
    ASSERT_EQ(MachineStartLinkedDriver(u"retrydrv", RetryDriverEntry, NULL), STATUS_SUCCESS);
    Shutdown();
    EXPECT_FALSE(RetryWaiting) << "a work item waits for a held thread";
    LONG rounds = RetryRounds;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(RetryRounds, rounds) << "the timer ticked on";
}
