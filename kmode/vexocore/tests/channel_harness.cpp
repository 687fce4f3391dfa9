/*
 * Runs the channel module as a driver inside the calling image and plays the part of a kernel
 * sender for it. A request object carries settings and results, while its heap slot carries what
 * the channel may still touch after that object is gone. Send queues the slot's carrier with
 * Prepare, Reply and Error as callbacks, which hand the record out and bring results back to the
 * owner under the slot's lock. Whichever callback ends the request completes the carrier; that
 * completion reaches Finished, which sets the event Wait sleeps on.
 */
#include "channel_harness.h"

#include <platform/machine.h>
#include <platform/program.h>

#include "vexoprocs.h"

#include <atomic>
#include <mutex>

namespace {

constexpr ULONG HarnessPoolTag = TORV_POOL_TAG('U', 'm', 'H', 't');
const std::u16string HarnessServiceName = u"UmcbHarness";

VOID HarnessUnload(PDRIVER_OBJECT DriverObject) { ChannelStop(); }

NTSTATUS HarnessDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // Every major function code goes to the one channel dispatcher, so it has to tell the codes
    // apart itself.
    for (PDRIVER_DISPATCH& dispatch : DriverObject->MajorFunction) dispatch = ChannelDispatch;
    DriverObject->FastIoDispatch = ChannelFastIoDispatch();
    DriverObject->DriverUnload = HarnessUnload;
    PDEVICE_OBJECT device;
    return ChannelStart(DriverObject, &device);
}

}  // namespace

NTSTATUS ChannelHarnessStart() { return MachineStartLinkedDriver(HarnessServiceName, HarnessDriverEntry, NULL); }

NTSTATUS ChannelHarnessStop() { return MachineStopService(HarnessServiceName); }

NTSTATUS ChannelHarnessCreate(PEPROCESS ServingProcess, ULONG DefaultTimeoutMs, PCWSTR TerminationEventName,
                              PUMCB_CHANNEL* Channel, PHANDLE ChannelHandle, PUMCB_CLOSED_ROUTINE ClosedRoutine,
                              PVOID ClosedContext) {
    NTSTATUS status;
    // The lambda writes status by reference, so the return below relies on it having run to its
    // end by then.
    PlatRunInProcess(ServingProcess, [&] {
        UNICODE_STRING name;
        if (TerminationEventName) RtlInitUnicodeString(&name, TerminationEventName);
        status = ChannelCreate(DefaultTimeoutMs, ClosedRoutine, ClosedContext, TerminationEventName ? &name : NULL,
                               Channel, ChannelHandle);
    });
    return status;
}

// The carrier, the driver buffers and the completion event live in the slot; the callbacks
// record into the owner while it exists. The owner holds the slot, and so does a queued
// carrier until the end of its completion (which a callback's completion under the channel
// lock reaches only once the lock is left): the last to let go frees it. The completion
// signals its sender with the slot's lock left, so a sender that wakes at once does not
// sleep on that lock while its waker still holds it.
struct CHANNEL_HARNESS_REQUEST::SLOT {
    std::mutex Lock;
    // Read and cleared under Lock; null once the request object is destroyed, which the callbacks
    // must check before they record anything.
    CHANNEL_HARNESS_REQUEST* Owner;
    std::atomic<LONG> References{1};  // the owner's
    KEVENT Done;
    PIRP Carrier = nullptr;
    std::vector<PVOID> Buffers;
    std::function<VOID()> Finishing;

    VOID Dereference() {
        // A sent request counts 1, then 2 in Send; the completion and the destructor each take one
        // off, in either order. Acquire-release ordering lets the last one see the other's writes
        // before it frees.
        if (References.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        if (Carrier) IoFreeIrp(Carrier);
        for (PVOID buffer : Buffers) ExFreePoolWithTag(buffer, HarnessPoolTag);
        delete this;
    }

    // With the lock left: the carrier's completion may end here and then.
    VOID Complete(NTSTATUS Status) {
        Carrier->IoStatus.Status = Status;
        Carrier->IoStatus.Information = 0;
        IoCompleteRequest(Carrier, IO_NO_INCREMENT);
    }

    // The end of the carrier's completion.
    static VOID Finished(PIRP Carrier, PVOID Context) {
        SLOT* slot = (SLOT*)Context;
        // The order matters: Finishing must run before the sender can wake, and the reference goes
        // last because dropping it may free the slot, event included.
        if (slot->Finishing) slot->Finishing();
        KeSetEvent(&slot->Done, IO_NO_INCREMENT, FALSE);
        slot->Dereference();
    }

    static NTSTATUS Prepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
        SLOT* slot = (SLOT*)Context;
        std::unique_lock<std::mutex> guard(slot->Lock);
        CHANNEL_HARNESS_REQUEST* request = slot->Owner;
        // With the owner gone the status is a failure, so the success branch below, which reads
        // the owner's record, is not entered.
        NTSTATUS status = request ? request->PrepareStatus : STATUS_CANCELLED;
        if (request) {
            request->Prepares++;
            request->TopLevelChannel = ChannelGetTopLevelRequest();
        }
        if (NT_SUCCESS(status)) {
            *Record = request->Record;
            return status;
        }
        // Completing may free the slot and the mutex in it, so the lock is released first and the
        // slot is not touched afterwards.
        guard.unlock();
        slot->Complete(status);
        return status;
    }

    static NTSTATUS Reply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
        SLOT* slot = (SLOT*)Context;
        std::unique_lock<std::mutex> guard(slot->Lock);
        CHANNEL_HARNESS_REQUEST* request = slot->Owner;
        // The second pass of a reply: it completes with the ReplyStatus the first pass stored. The
        // step is copied under the lock so that it can run without it, even if the owner goes
        // meanwhile.
        if (Status == UMCB_SECOND_STEP) {
            std::function<VOID()> step = request ? request->SecondStep : nullptr;
            NTSTATUS replied = request ? request->ReplyStatus : STATUS_CANCELLED;
            guard.unlock();
            if (step) step();
            slot->Complete(replied);
            return STATUS_SUCCESS;
        }
        if (request) {
            request->Replies++;
            request->ReplyStatus = Status;
            request->Answer = *Record;
            // With Continuations at 2, the first two replies return UMCB_CONTINUE and the third
            // goes on to finish, leaving Replies at 3. The carrier stays uncompleted on this path,
            // so its reference keeps the slot alive.
            if (request->Continuations) {
                request->Continuations--;
                return UMCB_CONTINUE;
            }
            if (request->SecondStep) return UMCB_SECOND_STEP;
        }
        guard.unlock();
        slot->Complete(Status);
        return STATUS_SUCCESS;
    }

    static VOID Error(PIRP Carrier, PVOID Context, ULONG State, NTSTATUS Status) {
        SLOT* slot = (SLOT*)Context;
        std::unique_lock<std::mutex> guard(slot->Lock);
        if (slot->Owner) {
            slot->Owner->Errors++;
            slot->Owner->ErrorStatus = Status;
        }
        guard.unlock();
        slot->Complete(Status);
    }
};

CHANNEL_HARNESS_REQUEST::CHANNEL_HARNESS_REQUEST(USHORT Kind, USHORT SubKind) : Slot_(new SLOT()) {
    Slot_->Owner = this;
    Record.Kind = Kind;
    Record.SubKind = SubKind;
    // A notification event stays signalled once set, so Wait and IsDone can be called repeatedly
    // after the end.
    KeInitializeEvent(&Slot_->Done, NotificationEvent, FALSE);
}

CHANNEL_HARNESS_REQUEST::~CHANNEL_HARNESS_REQUEST() {
    {
        std::lock_guard<std::mutex> guard(Slot_->Lock);
        // The inner scope releases the mutex before the dereference below, which may delete it
        // along with the slot.
        Slot_->Owner = nullptr;
    }
    Slot_->Dereference();
}

VOID CHANNEL_HARNESS_REQUEST::AddParameter(USHORT Direction, USHORT Tag, ULONG Length, const VOID* Data) {
    // A zero length still allocates one byte, while the parameter keeps its length of 0.
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPoolNx, Length ? Length : 1, HarnessPoolTag);
    RtlZeroMemory(buffer, Length ? Length : 1);
    if (Data) RtlCopyMemory(buffer, Data, Length);
    // The slot owns the buffer, so it stays valid for a carrier that outlives the request object.
    Slot_->Buffers.push_back(buffer);
    AddParameterAt(Direction, Tag, Length, buffer);
}

VOID CHANNEL_HARNESS_REQUEST::AddParameterAt(USHORT Direction, USHORT Tag, ULONG Length, PVOID Buffer) {
    // The slot does not record this buffer, so one passed in directly remains the caller's to
    // free.
    Record.Parameters[Record.ParameterCount++] = {Direction, Tag, Length, Buffer};
}

NTSTATUS CHANNEL_HARNESS_REQUEST::Send(PUMCB_CHANNEL Channel, PUMCB_WAIT_BLOCK Queue) {
    Slot_->Carrier = ChannelAllocateRequestIrp(NULL, SLOT::Finished, Slot_);
    if (!Slot_->Carrier) return STATUS_INSUFFICIENT_RESOURCES;
    // Copied into the slot because the completion may run after the request object is gone.
    Slot_->Finishing = Finishing;
    PUMCB_REQUEST request = Preallocated;
    if (!request && OwnTimeoutMs) {
        request = ChannelCreateRequest(PsGetCurrentProcess(), PsGetCurrentThread(), NULL, OwnTimeoutMs);
        if (!request) return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Taken before queueing, since the completion may run on another thread before
    // ChannelQueueRequest returns.
    Slot_->References.fetch_add(1, std::memory_order_relaxed);  // the carrier's, until its completion ends
    NTSTATUS status =
        ChannelQueueRequest(request, Slot_->Carrier, Slot_, PsGetCurrentProcess(), PsGetCurrentThread(), NULL, Channel,
                            Queue, AtHead, Concurrent, Mode, SLOT::Prepare, SLOT::Reply, SLOT::Error, NULL);
    if (status != STATUS_PENDING) Slot_->Complete(status);
    return status;
}

NTSTATUS CHANNEL_HARNESS_REQUEST::Wait(ULONG TimeoutMs) {
    LARGE_INTEGER timeout;
    // Negative means relative, in units of 100 ns: 50 ms becomes -500000.
    timeout.QuadPart = -(LONGLONG)TimeoutMs * 10000;
    NTSTATUS status = KeWaitForSingleObject(&Slot_->Done, Executive, KernelMode, FALSE, TimeoutMs ? &timeout : NULL);
    if (status == STATUS_TIMEOUT) return status;
    // The carrier is freed only with the slot, which this object still holds, so its status can be
    // read after completion.
    return Slot_->Carrier->IoStatus.Status;
}

BOOLEAN CHANNEL_HARNESS_REQUEST::IsDone() { return KeReadStateEvent(&Slot_->Done) != 0; }
