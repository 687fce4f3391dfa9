#include "fsrtltest.h"

#include <atomic>
#include <chrono>
#include <thread>

FSTEST_IRP::FSTEST_IRP(UCHAR MajorFunction, UCHAR MinorFunction, PFILE_OBJECT FileObject) {
    KeInitializeEvent(&Done_, NotificationEvent, FALSE);
    Irp_ = IoAllocateIrp(1, FALSE);
    Irp_->Tail.Overlay.Thread = PsGetCurrentThread();
    Irp_->RequestorMode = KernelMode;
    IoSetCompletionRoutine(Irp_, OnCompletion, this, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(Irp_);
    PIO_STACK_LOCATION stack = Stack();
    stack->MajorFunction = MajorFunction;
    stack->MinorFunction = MinorFunction;
    stack->FileObject = FileObject;
}

FSTEST_IRP::~FSTEST_IRP() {
    EXPECT_TRUE(Completed()) << "a request of the test was never completed";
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
    KeSetEvent(&self->Done_, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void FsTestRace(const std::function<void(std::function<void()>)>& Run, const std::vector<std::function<void()>>& Bodies) {
    std::atomic<size_t> started{0};
    std::vector<std::thread> threads;
    for (const std::function<void()>& body : Bodies) {
        threads.emplace_back([&, body] {
            started++;
            while (started < Bodies.size()) std::this_thread::yield();
            Run(body);
        });
    }
    for (std::thread& thread : threads) thread.join();
}
