// Work items run on the system worker threads and keep their device alive until they ran.
#include "iotest.h"

namespace {

// Shared between the test and the worker through one block on the test's stack, so the test may
// not return before Ran is set.
struct WORK {
    KEVENT Release;  // the routine waits for it
    KEVENT Ran;
    PDEVICE_OBJECT DeviceSeen;
    PVOID ContextSeen;
    BOOLEAN OnSystemThread;
    LONG_PTR DeviceReferences;
    PIO_WORKITEM Item;
};

VOID WorkRoutine(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    auto work = (WORK*)Context;
    // Holding the routine here lets the test delete the device first; the reference count read
    // below is then the one after deletion.
    KeWaitForSingleObject(&work->Release, Executive, KernelMode, FALSE, NULL);
    work->DeviceSeen = DeviceObject;
    work->ContextSeen = Context;
    work->OnSystemThread = PsIsSystemThread(PsGetCurrentThread());
    work->DeviceReferences = ObGetObjectPointerCount(DeviceObject);
    // The routine may free its own item because IopProcessWorkItem has already copied the device
    // pointer out of it. Ran is set last, since the test may return and take the WORK block with
    // it as soon as it wakes.
    IoFreeWorkItem(work->Item);
    KeSetEvent(&work->Ran, IO_NO_INCREMENT, FALSE);
}

}  // namespace

TEST_F(IoTest, AWorkItemRunsOnAWorkerThreadAndItsDeviceOutlivesDeletion) {
    UNICODE_STRING name = IoTestString(u"\\Device\\IoTestWork");
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(driver_, 32, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    WORK work = {};
    KeInitializeEvent(&work.Release, NotificationEvent, FALSE);
    KeInitializeEvent(&work.Ran, NotificationEvent, FALSE);
    work.Item = IoAllocateWorkItem(device);
    ASSERT_NE(work.Item, nullptr);
    IoQueueWorkItem(work.Item, WorkRoutine, DelayedWorkQueue, &work);
    // Deletion drops the creation reference while the routine is still blocked on Release, so the
    // count goes from 2 to the 1 taken by IoQueueWorkItem.
    IoDeleteDevice(device);
    EXPECT_EQ(ObGetObjectPointerCount(device), 1);  // the queued item's reference
    KeSetEvent(&work.Release, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&work.Ran, Executive, KernelMode, FALSE, NULL);
    EXPECT_EQ(work.DeviceSeen, device);
    EXPECT_EQ(work.ContextSeen, &work);
    EXPECT_TRUE(work.OnSystemThread);
    EXPECT_EQ(work.DeviceReferences, 1);
}

TEST_F(IoTest, ManyWorkItemsOnBothQueuesAllRun) {
    constexpr LONG Count = 64;
    struct COUNTER {
        std::atomic<LONG> Ran{0};
        KEVENT AllRan;
    } counter;
    KeInitializeEvent(&counter.AllRan, NotificationEvent, FALSE);
    std::vector<PIO_WORKITEM> items;
    for (LONG i = 0; i < Count; i++) {
        items.push_back(IoAllocateWorkItem(IoTestNamedDevice));
        ASSERT_NE(items.back(), nullptr);
        // Even indexes go to the delayed queue and odd ones to the critical queue, 32 items each.
        IoQueueWorkItem(
            items.back(),
            [](PDEVICE_OBJECT DeviceObject, PVOID Context) {
                auto counter = (COUNTER*)Context;
                // The atomic increment returns the new value, so exactly one routine sees 64 and
                // sets the event, whatever order the workers run in.
                if (++counter->Ran == Count) KeSetEvent(&counter->AllRan, IO_NO_INCREMENT, FALSE);
            },
            i % 2 ? CriticalWorkQueue : DelayedWorkQueue, &counter);
    }
    KeWaitForSingleObject(&counter.AllRan, Executive, KernelMode, FALSE, NULL);
    EXPECT_EQ(counter.Ran.load(), Count);
    // These routines do not free their items, so the test does it once all have run.
    for (PIO_WORKITEM item : items) IoFreeWorkItem(item);
}

TEST_F(IoTest, WorkItemAllocationCanBeMadeToFail) {
    PlatFaultInject("IoAllocateWorkItem", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(IoAllocateWorkItem(IoTestNamedDevice), nullptr);
}
