// IRPs between drivers: stack locations, completion routines and the pending mark, IRPs
// completed on another thread, cancellation, the verifier's aborts, built requests.
#include "iotest.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Two devices of the test driver, the upper attached to the lower.
class IrpTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower_), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper_), STATUS_SUCCESS);
        IoAttachDeviceToDeviceStack(upper_, lower_);
        KeInitializeEvent(&arrived_, NotificationEvent, FALSE);
    }
    void TearDown() override {
        if (upper_) {
            IoDetachDevice(lower_);
            IoDeleteDevice(upper_);
            IoDeleteDevice(lower_);
        }
        IoTest::TearDown();
    }

    // Sends a device control to the upper device from a system thread and returns what the
    // requester saw: the status IoCallDriver answered after any wait, and the status block.
    NTSTATUS SendToUpper(PIO_STATUS_BLOCK IoStatus) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        RunAsSystemThread([&] {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            PIRP irp =
                IoBuildDeviceIoControlRequest(IOCTL_IOTEST_ECHO, upper_, NULL, 0, NULL, 0, FALSE, &done, IoStatus);
            ASSERT_NE(irp, nullptr);
            status = IoCallDriver(upper_, irp);
            if (status == STATUS_PENDING) {
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
                status = IoStatus->Status;
            }
        });
        return status;
    }

    PDEVICE_OBJECT lower_ = NULL;
    PDEVICE_OBJECT upper_ = NULL;
    KEVENT arrived_;  // the lower device holds a pended IRP
    std::atomic<PIRP> held_{NULL};
};

struct COMPLETION_SEEN {
    PDEVICE_OBJECT DeviceObject;
    BOOLEAN PendingReturned;
    KEVENT Event;
};

NTSTATUS CompletionNeedingMoreProcessing(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    auto seen = (COMPLETION_SEEN*)Context;
    seen->DeviceObject = DeviceObject;
    seen->PendingReturned = Irp->PendingReturned;
    KeSetEvent(&seen->Event, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CompletionPropagatingPending(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    auto seen = (COMPLETION_SEEN*)Context;
    seen->DeviceObject = DeviceObject;
    seen->PendingReturned = Irp->PendingReturned;
    if (Irp->PendingReturned) IoMarkIrpPending(Irp);
    return STATUS_SUCCESS;
}

NTSTATUS Complete(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

}  // namespace

TEST_F(IrpTest, AnIrpHasItsStackLocationsAfterItAndStartsPastTheLast) {
    PIRP irp = IoAllocateIrp(3, FALSE);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(irp->StackCount, 3);
    EXPECT_EQ(irp->CurrentLocation, 4);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp), (PIO_STACK_LOCATION)&irp->Stack[0] + 3);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp), (PIO_STACK_LOCATION)&irp->Stack[0] + 2);
    EXPECT_EQ((size_t)IoSizeOfIrp(3), FIELD_OFFSET(IRP, Stack) + 3 * sizeof(IO_STACK_LOCATION));
    IoFreeIrp(irp);
    PlatFaultInject("IoAllocateIrp", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
}

TEST_F(IrpTest, ARoutineNeedingMoreProcessingHoldsTheCompletionUntilItsDriverCompletesAgain) {
    COMPLETION_SEEN seen = {};
    KeInitializeEvent(&seen.Event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {{STATUS_PENDING}, 99};
    IO_STATUS_BLOCK statusWhenBack = {};
    IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
        if (DeviceObject == lower_) {
            Irp->IoStatus.Information = 3;
            return Complete(Irp, STATUS_SUCCESS);
        }
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, CompletionNeedingMoreProcessing, &seen, TRUE, TRUE, TRUE);
        IoCallDriver(lower_, Irp);
        KeWaitForSingleObject(&seen.Event, Executive, KernelMode, FALSE, NULL);
        statusWhenBack = ioStatus;  // the requester has not been told yet
        Irp->IoStatus.Information = 5;
        return Complete(Irp, STATUS_SUCCESS);
    };
    EXPECT_EQ(SendToUpper(&ioStatus), STATUS_SUCCESS);
    EXPECT_EQ(seen.DeviceObject, upper_);
    EXPECT_FALSE(seen.PendingReturned);
    EXPECT_EQ(statusWhenBack.Status, STATUS_PENDING);
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(ioStatus.Information, 5u);
}

TEST_F(IrpTest, ThePendingMarkTravelsUpWhenTheLowerDriverCompletesOnAnotherThread) {
    COMPLETION_SEEN seen = {};
    IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
        if (DeviceObject == lower_) {
            IoMarkIrpPending(Irp);
            held_ = Irp;
            KeSetEvent(&arrived_, IO_NO_INCREMENT, FALSE);
            return STATUS_PENDING;
        }
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, CompletionPropagatingPending, &seen, TRUE, TRUE, TRUE);
        return IoCallDriver(lower_, Irp);
    };
    IO_STATUS_BLOCK ioStatus = {};
    std::atomic<BOOLEAN> returned{FALSE};
    std::thread requester([&] {
        EXPECT_EQ(SendToUpper(&ioStatus), STATUS_DEVICE_BUSY);
        returned = TRUE;
    });
    KeWaitForSingleObject(&arrived_, Executive, KernelMode, FALSE, NULL);
    EXPECT_FALSE(returned);
    RunAsSystemThread([&] { Complete(held_, STATUS_DEVICE_BUSY); });
    requester.join();
    EXPECT_EQ(seen.DeviceObject, upper_);
    EXPECT_TRUE(seen.PendingReturned);
    EXPECT_EQ(ioStatus.Status, STATUS_DEVICE_BUSY);
}

TEST_F(IrpTest, CompletionRoutinesRunOnlyForTheOutcomesTheyAskFor) {
    struct CASE {
        NTSTATUS Status;
        BOOLEAN OnSuccess, OnError;
        BOOLEAN Invoked;
    };
    const CASE cases[] = {
        {STATUS_SUCCESS, TRUE, FALSE, TRUE},         {STATUS_SUCCESS, FALSE, TRUE, FALSE},
        {STATUS_BUFFER_OVERFLOW, FALSE, TRUE, TRUE},  // a warning is no success
        {STATUS_UNSUCCESSFUL, FALSE, TRUE, TRUE},    {STATUS_UNSUCCESSFUL, TRUE, FALSE, FALSE},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << c.Status);
        COMPLETION_SEEN seen = {};
        IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
            if (DeviceObject == lower_) return Complete(Irp, c.Status);
            IoCopyCurrentIrpStackLocationToNext(Irp);
            IoSetCompletionRoutine(Irp, CompletionPropagatingPending, &seen, c.OnSuccess, c.OnError, FALSE);
            return IoCallDriver(lower_, Irp);
        };
        IO_STATUS_BLOCK ioStatus = {};
        EXPECT_EQ(SendToUpper(&ioStatus), c.Status);
        EXPECT_EQ(seen.DeviceObject != NULL, c.Invoked);
    }
}

TEST_F(IrpTest, ADriversOwnIrpComesBackToItsCompletionRoutine) {
    struct OWN {
        KEVENT Done;
        NTSTATUS Status;
    } own;
    KeInitializeEvent(&own.Done, NotificationEvent, FALSE);
    IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) { return Complete(Irp, STATUS_MEDIA_CHANGED); };
    RunAsSystemThread([&] {
        PIRP irp = IoAllocateIrp(lower_->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) -> NTSTATUS {
                auto own = (OWN*)Context;
                own->Status = DeviceObject ? STATUS_UNSUCCESSFUL : Irp->IoStatus.Status;  // no layer above
                IoFreeIrp(Irp);
                KeSetEvent(&own->Done, IO_NO_INCREMENT, FALSE);
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &own, TRUE, TRUE, TRUE);
        IoCallDriver(lower_, irp);
        KeWaitForSingleObject(&own.Done, Executive, KernelMode, FALSE, NULL);
    });
    EXPECT_EQ(own.Status, STATUS_MEDIA_CHANGED);
}

TEST_F(IrpTest, CancellingAPendedIrpCallsItsCancelRoutine) {
    IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
        IoMarkIrpPending(Irp);
        IoSetCancelRoutine(Irp, [](PDEVICE_OBJECT DeviceObject, PIRP Irp) {
            IoReleaseCancelSpinLock(Irp->CancelIrql);
            Complete(Irp, STATUS_CANCELLED);
        });
        held_ = Irp;
        KeSetEvent(&arrived_, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    };
    IO_STATUS_BLOCK ioStatus = {};
    std::thread requester([&] { EXPECT_EQ(SendToUpper(&ioStatus), STATUS_CANCELLED); });
    KeWaitForSingleObject(&arrived_, Executive, KernelMode, FALSE, NULL);
    BOOLEAN cancelled = FALSE;
    RunAsSystemThread([&] { cancelled = IoCancelIrp(held_); });
    requester.join();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(ioStatus.Status, STATUS_CANCELLED);
}

TEST_F(IrpTest, AnIrpWithoutACancelRoutineIsOnlyMarkedCancelled) {
    IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
        IoMarkIrpPending(Irp);
        held_ = Irp;
        KeSetEvent(&arrived_, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    };
    IO_STATUS_BLOCK ioStatus = {};
    std::thread requester([&] { EXPECT_EQ(SendToUpper(&ioStatus), STATUS_CANCELLED); });
    KeWaitForSingleObject(&arrived_, Executive, KernelMode, FALSE, NULL);
    RunAsSystemThread([&] {
        EXPECT_FALSE(IoCancelIrp(held_));
        EXPECT_TRUE(held_.load()->Cancel);
        Complete(held_, STATUS_CANCELLED);
    });
    requester.join();
}

TEST_F(IrpTest, BuiltReadsAndWritesCarryTheBufferTheDeviceAsksFor) {
    struct CASE {
        ULONG DeviceFlags;
        ULONG MajorFunction;
    };
    const CASE cases[] = {
        {DO_BUFFERED_IO, IRP_MJ_READ}, {DO_BUFFERED_IO, IRP_MJ_WRITE}, {DO_DIRECT_IO, IRP_MJ_READ}, {0, IRP_MJ_WRITE}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.DeviceFlags << " major " << c.MajorFunction);
        lower_->Flags = (lower_->Flags & ~(DO_BUFFERED_IO | DO_DIRECT_IO)) | c.DeviceFlags;
        char buffer[8] = "abcdefg";
        std::string seen;
        LARGE_INTEGER offset;
        offset.QuadPart = 4096;
        IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
            EXPECT_EQ(stack->Parameters.Read.ByteOffset.QuadPart, 4096);
            EXPECT_EQ(stack->Parameters.Read.Length, 7u);
            PCHAR data = (c.DeviceFlags & DO_BUFFERED_IO) ? (PCHAR)Irp->AssociatedIrp.SystemBuffer
                         : (c.DeviceFlags & DO_DIRECT_IO)
                             ? (PCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority)
                             : (PCHAR)Irp->UserBuffer;
            if (stack->MajorFunction == IRP_MJ_READ)
                RtlCopyMemory(data, "0123456", 7);
            else
                seen.assign(data, 7);
            Irp->IoStatus.Information = 7;
            return Complete(Irp, STATUS_SUCCESS);
        };
        RunAsSystemThread([&] {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IO_STATUS_BLOCK ioStatus = {};
            PIRP irp = IoBuildSynchronousFsdRequest(c.MajorFunction, lower_, buffer, 7, &offset, &done, &ioStatus);
            ASSERT_NE(irp, nullptr);
            EXPECT_EQ(IoCallDriver(lower_, irp), STATUS_SUCCESS);
            EXPECT_EQ(ioStatus.Information, 7u);
        });
        EXPECT_EQ(std::string(buffer), c.MajorFunction == IRP_MJ_READ ? "0123456" : "abcdefg");
        if (c.MajorFunction == IRP_MJ_WRITE) {
            EXPECT_EQ(seen, "abcdefg");
        }
    }
}

TEST_F(IrpTest, AnInternalControlIsSentAsTheInternalMajor) {
    UCHAR major = 0;
    IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
        major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
        return Complete(Irp, STATUS_SUCCESS);
    };
    RunAsSystemThread([&] {
        IO_STATUS_BLOCK ioStatus;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_IOTEST_ECHO, lower_, NULL, 0, NULL, 0, TRUE, &done, &ioStatus);
        EXPECT_EQ(irp->RequestorMode, KernelMode);
        EXPECT_EQ(IoCallDriver(lower_, irp), STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateEvent(&done), 1);
    });
    EXPECT_EQ(major, IRP_MJ_INTERNAL_DEVICE_CONTROL);
}

TEST_F(IoTest, ASynchronousFileTakesOneRequestAtATime) {
    std::atomic<LONG> inDriver{0};
    KEVENT arrived;
    KeInitializeEvent(&arrived, SynchronizationEvent, FALSE);
    std::atomic<PIRP> held{NULL};
    IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
        inDriver++;
        EXPECT_TRUE(IoIsOperationSynchronous(Irp));
        IoMarkIrpPending(Irp);
        held = Irp;
        KeSetEvent(&arrived, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    };
    PEPROCESS process = CreateProcess();
    HANDLE handle;
    PlatRunInProcess(process, [&] {
        ASSERT_EQ(IoTestOpen(u"\\??\\IoTest", FILE_READ_DATA | SYNCHRONIZE, FILE_SYNCHRONOUS_IO_NONALERT, &handle),
                  STATUS_SUCCESS);
    });
    auto request = [&] {
        char output[4] = {};
        IO_STATUS_BLOCK ioStatus;
        EXPECT_EQ(NtDeviceIoControlFile(handle, NULL, NULL, NULL, &ioStatus, IOCTL_IOTEST_ECHO, NULL, 0, output, 4),
                  STATUS_SUCCESS);
        EXPECT_EQ(std::string(output, 4), "done");
    };
    PETHREAD first, second;
    ASSERT_EQ(PlatStartThreadInProcess(process, request, &first), STATUS_SUCCESS);
    KeWaitForSingleObject(&arrived, Executive, KernelMode, FALSE, NULL);
    ASSERT_EQ(PlatStartThreadInProcess(process, request, &second), STATUS_SUCCESS);
    LARGE_INTEGER shortWait;
    shortWait.QuadPart = -100 * 10000LL;
    EXPECT_EQ(KeWaitForSingleObject(&arrived, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT);
    EXPECT_EQ(inDriver, 1);  // the second request waits for the file
    for (PETHREAD thread : {first, second}) {
        RunAsSystemThread([&] {
            PIRP irp = held.exchange(NULL);
            RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, "done", 4);
            irp->IoStatus.Information = 4;
            Complete(irp, STATUS_SUCCESS);
        });
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
        if (thread == first) KeWaitForSingleObject(&arrived, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(thread);
    }
    EXPECT_EQ(inDriver, 2);
    PlatRunInProcess(process, [&] { NtClose(handle); });
}

TEST_F(IoTest, ARequestPendedOnAnAsynchronousFileCompletesLaterThroughTheFileObject) {
    IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
        EXPECT_FALSE(IoIsOperationSynchronous(Irp));
        IoMarkIrpPending(Irp);
        PIO_WORKITEM item = IoAllocateWorkItem(DeviceObject);
        Irp->Tail.Overlay.DriverContext[0] = item;
        IoQueueWorkItem(
            item,
            [](PDEVICE_OBJECT DeviceObject, PVOID Context) {
                auto irp = (PIRP)Context;
                IoFreeWorkItem((PIO_WORKITEM)irp->Tail.Overlay.DriverContext[0]);
                Complete(irp, STATUS_TIMEOUT);
            },
            DelayedWorkQueue, Irp);
        return STATUS_PENDING;
    };
    RunAsUser([] {
        HANDLE handle;
        ASSERT_EQ(IoTestOpen(u"\\??\\IoTest", FILE_READ_DATA | SYNCHRONIZE, 0, &handle), STATUS_SUCCESS);
        UserBuffer<IO_STATUS_BLOCK> ioStatus;
        *ioStatus = {{STATUS_PENDING}, 0};
        EXPECT_EQ(NtDeviceIoControlFile(handle, NULL, NULL, NULL, ioStatus, IOCTL_IOTEST_ECHO, NULL, 0, NULL, 0),
                  STATUS_PENDING);
        // Without an event of its own the requester waits on the file, set at completion.
        EXPECT_EQ(NtWaitForSingleObject(handle, FALSE, NULL), STATUS_SUCCESS);
        EXPECT_EQ(ioStatus->Status, STATUS_TIMEOUT);
        NtClose(handle);
    });
}

using IrpDeathTest = IrpTest;

TEST_F(IrpDeathTest, CompletingAnIrpTwiceAborts) {
    IoTestState.Handler = [](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    IO_STATUS_BLOCK ioStatus;
    EXPECT_DEATH(SendToUpper(&ioStatus), "MULTIPLE_IRP_COMPLETE_REQUESTS");
}

TEST_F(IrpDeathTest, AnsweringPendingWithoutTheMarkAborts) {
    IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
        held_ = Irp;
        KeSetEvent(&arrived_, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    };
    EXPECT_DEATH(
        {
            std::thread requester([&] {
                IO_STATUS_BLOCK ioStatus;
                SendToUpper(&ioStatus);
            });
            KeWaitForSingleObject(&arrived_, Executive, KernelMode, FALSE, NULL);
            RunAsSystemThread([&] { Complete(held_, STATUS_SUCCESS); });
            requester.join();
        },
        "without marking it pending");
}

// The completion may come first, on another thread, and free the IRP before the dispatch
// routine returns: the rule still holds at that return.
TEST_F(IrpDeathTest, AnsweringPendingWithoutTheMarkAbortsAfterTheCompletionFreedTheIrp) {
    KEVENT completed;
    KeInitializeEvent(&completed, NotificationEvent, FALSE);
    IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
        held_ = Irp;
        KeSetEvent(&arrived_, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&completed, Executive, KernelMode, FALSE, NULL);
        return STATUS_PENDING;
    };
    EXPECT_DEATH(
        {
            std::thread requester([&] {
                IO_STATUS_BLOCK ioStatus;
                SendToUpper(&ioStatus);
            });
            KeWaitForSingleObject(&arrived_, Executive, KernelMode, FALSE, NULL);
            RunAsSystemThread([&] { Complete(held_, STATUS_SUCCESS); });
            KeSetEvent(&completed, IO_NO_INCREMENT, FALSE);
            requester.join();
        },
        "without marking it pending");
}

// Once the verifier stops tracking IRPs, requests flow as before without their records: an
// unmarked pending answer goes unchecked, and an IRP made while it tracked is freed from
// its record all the same.
TEST_F(IrpTest, WithIrpTrackingStoppedRequestsFlowWithoutTheRecords) {
    PIRP earlier = IoAllocateIrp(1, FALSE);
    ASSERT_NE(earlier, nullptr);
    PlatVerifierStopTrackingIrps();
    IoTestState.Handler = [&](PDEVICE_OBJECT DeviceObject, PIRP Irp) -> NTSTATUS {
        held_ = Irp;
        KeSetEvent(&arrived_, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    };
    IO_STATUS_BLOCK ioStatus = {};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::thread requester([&] { status = SendToUpper(&ioStatus); });
    KeWaitForSingleObject(&arrived_, Executive, KernelMode, FALSE, NULL);
    RunAsSystemThread([&] { Complete(held_, STATUS_DEVICE_BUSY); });
    requester.join();
    EXPECT_EQ(status, STATUS_DEVICE_BUSY);
    IoFreeIrp(earlier);
}

// IRPs of every stack count from many threads at once: each comes laid out afresh for the
// count asked, none is handed to two holders at a time, and what the processors' lists keep
// goes back to the pool at shutdown (the fixture's leak check).
TEST_F(IrpTest, ManyThreadsAllocateAndFreeIrpsOfEveryStackCount) {
    const CCHAR counts[] = {1, 2, 8, 9, 20};
    constexpr size_t kinds = sizeof(counts) / sizeof(counts[0]);
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (ULONG_PTR t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (ULONG_PTR round = 0; round < 500; round++) {
                PIRP irps[kinds];
                for (size_t i = 0; i < kinds; i++) {
                    PIRP irp = irps[i] = IoAllocateIrp(counts[i], FALSE);
                    if (!irp || irp->Type != IO_TYPE_IRP || irp->StackCount != counts[i] ||
                        irp->CurrentLocation != counts[i] + 1 || irp->Size < IoSizeOfIrp(counts[i]) || irp->UserBuffer ||
                        IoGetCurrentIrpStackLocation(irp) != (PIO_STACK_LOCATION)&irp->Stack[0] + counts[i]) {
                        faults++;
                        irps[i] = NULL;
                        continue;
                    }
                    irp->UserBuffer = (PVOID)((t << 32) | (round << 8) | i);
                }
                for (size_t i = 0; i < kinds; i++) {
                    if (irps[i] && irps[i]->UserBuffer != (PVOID)((t << 32) | (round << 8) | i)) faults++;
                }
                for (size_t k = 0; k < kinds; k++) {
                    PIRP irp = irps[(k + round) % kinds];
                    if (irp) IoFreeIrp(irp);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(faults, 0);
}

TEST_F(IrpTest, ASecondFreeOfAnUntrackedIrpAborts) {
    EXPECT_DEATH(
        {
            PlatVerifierStopTrackingIrps();
            PIRP irp = IoAllocateIrp(1, FALSE);
            IoFreeIrp(irp);
            IoFreeIrp(irp);
        },
        "VERIFIER: IoFreeIrp: .*freed twice");
}

using IrpPoolTest = MachineTest;

// Freed IRPs kept for reuse are no leak; an IRP never freed is one, under the IRP tag.
TEST_F(IrpPoolTest, AnIrpLeftAtShutdownIsAFindingUnderItsTag) {
    PIRP left = IoAllocateIrp(1, FALSE);
    ASSERT_NE(left, nullptr);
    for (CCHAR count : {1, 2, 12}) IoFreeIrp(IoAllocateIrp(count, FALSE));
    std::vector<std::string> findings = MachineShutdown();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0], "pool leak: Irp : 1 block, " + std::to_string(IoSizeOfIrp(1)) + " bytes");
}
