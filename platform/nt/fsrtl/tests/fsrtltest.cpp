/*
 * Builds IRPs, records how they complete and starts test bodies together on host threads. Both
 * constructors go through Prepare, which registers OnCompletion with the object itself as context.
 * That routine copies the result into the object and sets Done_, which Completed and WaitCompleted
 * poll, so the object must outlive its request.
 */
#include "fsrtltest.h"

#include <atomic>
#include <chrono>
#include <thread>

FSTEST_IRP::FSTEST_IRP(UCHAR MajorFunction, UCHAR MinorFunction, PFILE_OBJECT FileObject) {
    Irp_ = IoAllocateIrp(1, FALSE);
    Prepare(MajorFunction, MinorFunction, FileObject);
    // Makes the location Prepare filled the current one, the step IoCallDriver otherwise takes; it
    // must come after Prepare, which writes to the next location.
    IoSetNextIrpStackLocation(Irp_);
}

FSTEST_IRP::FSTEST_IRP(PDEVICE_OBJECT Device, UCHAR MajorFunction, UCHAR MinorFunction, PFILE_OBJECT FileObject)
    : Device_(Device) {
    Irp_ = IoAllocateIrp(Device->StackSize, FALSE);
    Prepare(MajorFunction, MinorFunction, FileObject);
}

// The completion routine sits in the stack location the request's own goes below.
VOID FSTEST_IRP::Prepare(UCHAR MajorFunction, UCHAR MinorFunction, PFILE_OBJECT FileObject) {
    KeInitializeEvent(&Done_, NotificationEvent, FALSE);
    Irp_->Tail.Overlay.Thread = PsGetCurrentThread();
    Irp_->RequestorMode = KernelMode;
    IoSetCompletionRoutine(Irp_, OnCompletion, this, TRUE, TRUE, TRUE);
    Stack_ = IoGetNextIrpStackLocation(Irp_);
    Stack_->MajorFunction = MajorFunction;
    Stack_->MinorFunction = MinorFunction;
    Stack_->FileObject = FileObject;
}

FSTEST_IRP::~FSTEST_IRP() {
    EXPECT_TRUE(Completed()) << "a request of the test was never completed";
    // A pending IRP may still be in its holder's hands, so it is not freed.
    if (Completed()) IoFreeIrp(Irp_);
}

BOOLEAN FSTEST_IRP::WaitCompleted(ULONG HostMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(HostMs);
    while (!Completed()) {
        if (std::chrono::steady_clock::now() > until) return FALSE;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return TRUE;
}

NTSTATUS FSTEST_IRP::OnCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    auto self = (FSTEST_IRP*)Context;
    self->Status_ = Irp->IoStatus.Status;
    self->Information_ = Irp->IoStatus.Information;
    // Set last, so whoever sees the event finds the status and information already stored.
    KeSetEvent(&self->Done_, IO_NO_INCREMENT, FALSE);
    // Stops the I/O manager's completion here, leaving the IRP readable until the destructor frees
    // it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void FsTestRace(const std::function<void(std::function<void()>)>& Run, const std::vector<std::function<void()>>& Bodies) {
    std::atomic<size_t> started{0};
    std::vector<std::thread> threads;
    for (const std::function<void()>& body : Bodies) {
        threads.emplace_back([&, body] {
            // Start gate: with three bodies, the first two threads yield until the third makes the
            // count 3.
            started++;
            while (started < Bodies.size()) std::this_thread::yield();
            Run(body);
        });
    }
    for (std::thread& thread : threads) thread.join();
}
