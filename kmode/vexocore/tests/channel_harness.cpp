#include "channel_harness.h"

#include <platform/machine.h>
#include <platform/program.h>

#include "vexoprocs.h"

namespace {

constexpr ULONG HarnessPoolTag = TORV_POOL_TAG('U', 'm', 'H', 't');
const std::u16string HarnessServiceName = u"UmcbHarness";

VOID HarnessUnload(PDRIVER_OBJECT DriverObject) { ChannelStop(); }

NTSTATUS HarnessDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    for (PDRIVER_DISPATCH& dispatch : DriverObject->MajorFunction) dispatch = ChannelDispatch;
    DriverObject->DriverUnload = HarnessUnload;
    PDEVICE_OBJECT device;
    return ChannelStart(DriverObject, &device);
}

}  // namespace

NTSTATUS ChannelHarnessStart() { return MachineStartLinkedDriver(HarnessServiceName, HarnessDriverEntry, NULL); }

NTSTATUS ChannelHarnessStop() { return MachineStopService(HarnessServiceName); }

NTSTATUS ChannelHarnessCreate(PEPROCESS ServingProcess, ULONG DefaultTimeoutMs, PCWSTR TerminationEventName,
                              PUMCB_CHANNEL* Channel, PHANDLE ChannelHandle) {
    NTSTATUS status;
    PlatRunInProcess(ServingProcess, [&] {
        UNICODE_STRING name;
        if (TerminationEventName) RtlInitUnicodeString(&name, TerminationEventName);
        status = ChannelCreate(DefaultTimeoutMs, NULL, NULL, TerminationEventName ? &name : NULL, Channel, ChannelHandle);
    });
    return status;
}

CHANNEL_HARNESS_REQUEST::CHANNEL_HARNESS_REQUEST(USHORT Kind, USHORT SubKind) {
    Record.Kind = Kind;
    Record.SubKind = SubKind;
    KeInitializeEvent(&Done_, NotificationEvent, FALSE);
}

CHANNEL_HARNESS_REQUEST::~CHANNEL_HARNESS_REQUEST() {
    if (Carrier_) IoFreeIrp(Carrier_);
    for (PVOID buffer : OwnBuffers_) ExFreePoolWithTag(buffer, HarnessPoolTag);
}

VOID CHANNEL_HARNESS_REQUEST::AddParameter(USHORT Direction, USHORT Tag, ULONG Length, const VOID* Data) {
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPoolNx, Length ? Length : 1, HarnessPoolTag);
    RtlZeroMemory(buffer, Length ? Length : 1);
    if (Data) RtlCopyMemory(buffer, Data, Length);
    OwnBuffers_.push_back(buffer);
    AddParameterAt(Direction, Tag, Length, buffer);
}

VOID CHANNEL_HARNESS_REQUEST::AddParameterAt(USHORT Direction, USHORT Tag, ULONG Length, PVOID Buffer) {
    Record.Parameters[Record.ParameterCount++] = {Direction, Tag, Length, Buffer};
}

NTSTATUS CHANNEL_HARNESS_REQUEST::Send(PUMCB_CHANNEL Channel, PUMCB_WAIT_BLOCK Queue) {
    Carrier_ = ChannelAllocateRequestIrp(&Done_, NULL, NULL);
    if (!Carrier_) return STATUS_INSUFFICIENT_RESOURCES;
    PUMCB_REQUEST request = Preallocated;
    if (!request && OwnTimeoutMs) {
        request = ChannelCreateRequest(PsGetCurrentProcess(), PsGetCurrentThread(), NULL, OwnTimeoutMs);
        if (!request) return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = ChannelQueueRequest(request, Carrier_, this, PsGetCurrentProcess(), PsGetCurrentThread(), NULL,
                                          Channel, Queue, AtHead, Concurrent, Mode, Prepare, Reply, Error, NULL);
    if (status != STATUS_PENDING) Complete(status);
    return status;
}

NTSTATUS CHANNEL_HARNESS_REQUEST::Wait(ULONG TimeoutMs) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -(LONGLONG)TimeoutMs * 10000;
    NTSTATUS status = KeWaitForSingleObject(&Done_, Executive, KernelMode, FALSE, TimeoutMs ? &timeout : NULL);
    if (status == STATUS_TIMEOUT) return status;
    return Carrier_->IoStatus.Status;
}

BOOLEAN CHANNEL_HARNESS_REQUEST::IsDone() { return KeReadStateEvent(&Done_) != 0; }

VOID CHANNEL_HARNESS_REQUEST::Complete(NTSTATUS Status) {
    Carrier_->IoStatus.Status = Status;
    Carrier_->IoStatus.Information = 0;
    IoCompleteRequest(Carrier_, IO_NO_INCREMENT);
}

NTSTATUS CHANNEL_HARNESS_REQUEST::Prepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    CHANNEL_HARNESS_REQUEST* request = (CHANNEL_HARNESS_REQUEST*)Context;
    request->Prepares++;
    request->TopLevelChannel = ChannelGetTopLevelRequest();
    if (!NT_SUCCESS(request->PrepareStatus)) {
        request->Complete(request->PrepareStatus);
        return request->PrepareStatus;
    }
    *Record = request->Record;
    return STATUS_SUCCESS;
}

NTSTATUS CHANNEL_HARNESS_REQUEST::Reply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status,
                                        PUMCB_DRIVER_RECORD Record) {
    CHANNEL_HARNESS_REQUEST* request = (CHANNEL_HARNESS_REQUEST*)Context;
    request->Replies++;
    request->ReplyStatus = Status;
    request->Answer = *Record;
    if (request->Continuations) {
        request->Continuations--;
        return UMCB_CONTINUE;
    }
    request->Complete(Status);
    return STATUS_SUCCESS;
}

VOID CHANNEL_HARNESS_REQUEST::Error(PIRP Carrier, PVOID Context, ULONG State, NTSTATUS Status) {
    CHANNEL_HARNESS_REQUEST* request = (CHANNEL_HARNESS_REQUEST*)Context;
    request->Errors++;
    request->ErrorStatus = Status;
    request->Complete(Status);
}
