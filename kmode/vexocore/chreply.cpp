// A serving thread's side of a request: the answer read from its exchange block, and the
// next request written into the block, its data buffer and shared views.
//
// Every address in an exchange block is a user address of the serving process (the caller)
// and is probed before the driver reads or writes through it; a bad one in an answer fails
// its request with STATUS_INVALID_USER_BUFFER, never the machine. The block and its data
// buffer are probed by the exchange when its call begins (chexchange.cpp).
#include "chanp.h"

namespace {

constexpr ULONG UmcbPlaceAlignment = 8;

PVOID UserAddress(ULONG Address) { return (PVOID)(ULONG_PTR)Address; }

// A bad user address, or one its process gave up during the copy, fails the request.
template <typename Body>
NTSTATUS Guarded(Body Action) {
    NTSTATUS status = ExGuarded(Action);
    return status == STATUS_ACCESS_VIOLATION ? STATUS_INVALID_USER_BUFFER : status;
}

BOOLEAN FilledByServer(const UMCB_DRIVER_PARAMETER& Parameter) {
    return (Parameter.Direction & UMCB_PARAMETER_FILLED_BY_SERVER) != 0;
}

BOOLEAN SuppliedByDriver(const UMCB_DRIVER_PARAMETER& Parameter) {
    return (Parameter.Direction & UMCB_PARAMETER_SUPPLIED_BY_DRIVER) != 0;
}

// An answered parameter that repeats its tag and does not grow, at an address readable for
// its length. Copy tells whether its data must be copied into the driver's buffer: not when
// the serving process wrote straight into that buffer, which it was handed as is.
NTSTATUS CheckAnswer(PUMCB_THREAD_CONTEXT Thread, ULONG Index, const UMCB_PARAMETER& Answer, PBOOLEAN Copy) {
    const UMCB_DRIVER_PARAMETER& parameter = Thread->Record.Parameters[Index];
    *Copy = FALSE;
    if (Answer.Length > parameter.Length || Answer.Tag != parameter.Tag) return STATUS_INVALID_USER_BUFFER;
    if (!FilledByServer(parameter) || Answer.Length == 0) return STATUS_SUCCESS;
    NTSTATUS status = Guarded([&] { ProbeForRead(UserAddress(Answer.Address), Answer.Length, 1); });
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN direct = Thread->PassedDirectly[Index];
    *Copy = !(direct && Answer.Address == Thread->HandedOutAddress[Index]);
    if (*Copy && direct) status = Guarded([&] { ProbeForWrite(parameter.Buffer, Answer.Length, 1); });
    return status;
}

// A buffer of the request that the serving process can reach as it is: a user buffer of
// the serving process itself, below 2 GiB.
BOOLEAN IsServingProcessBuffer(PUMCB_CHANNEL Channel, PUMCB_REQUEST Request, const UMCB_DRIVER_PARAMETER& Parameter) {
    if (!Parameter.Length || !Request->Process || PsGetProcessId(Request->Process) != Channel->ServingProcessId)
        return FALSE;
    ULONG_PTR start = (ULONG_PTR)Parameter.Buffer;
    if (start + Parameter.Length > MAXLONG + 1ULL) return FALSE;
    return NT_SUCCESS(Guarded([&] { ProbeForRead(Parameter.Buffer, Parameter.Length, 1); }));
}

// The data buffer's next free place, or a shared view when the parameter does not fit.
NTSTATUS PlaceParameter(PUMCB_THREAD_CONTEXT Thread, ULONG Length, PULONG Used, PULONG Address) {
    ULONG rest = *Used < Thread->DataBufferSize ? Thread->DataBufferSize - *Used : 0;
    if (Length <= rest) {
        *Address = Thread->DataBufferAddress + *Used;
        ULONG step = (Length + UmcbPlaceAlignment - 1) & ~(UmcbPlaceAlignment - 1);
        *Used += step < rest ? step : rest;
        return STATUS_SUCCESS;
    }
    if (Thread->ViewCount >= UMCB_MAX_PARAMETERS) return STATUS_INSUFFICIENT_RESOURCES;
    PUMCB_SHARED_VIEW view;
    NTSTATUS status = ViewPoolGetView(Thread->Channel->ViewPool, Length, &view);
    if (!NT_SUCCESS(status)) return status;
    Thread->Views[Thread->ViewCount++] = view;
    *Address = ViewBaseAddress(view);
    return STATUS_SUCCESS;
}

NTSTATUS WriteParameter(PUMCB_THREAD_CONTEXT Thread, PUMCB_REQUEST Request, ULONG Index, BOOLEAN NoUserAddresses,
                        PULONG Used, PUMCB_PARAMETER Out) {
    const UMCB_DRIVER_PARAMETER& parameter = Thread->Record.Parameters[Index];
    Out->Tag = parameter.Tag;
    Out->Length = parameter.Length;
    BOOLEAN direct = !NoUserAddresses && IsServingProcessBuffer(Thread->Channel, Request, parameter);
    ULONG address = (ULONG)(ULONG_PTR)parameter.Buffer;
    if (!direct) {
        NTSTATUS status = PlaceParameter(Thread, parameter.Length, Used, &address);
        if (!NT_SUCCESS(status)) return status;
    }
    if (!direct && SuppliedByDriver(parameter) && parameter.Length) {
        NTSTATUS status = Guarded([&] {
            ProbeForWrite(UserAddress(address), parameter.Length, 1);
            RtlCopyMemory(UserAddress(address), parameter.Buffer, parameter.Length);
        });
        if (!NT_SUCCESS(status)) return status;
    }
    Out->Address = address;
    Thread->HandedOutAddress[Index] = address;
    Thread->PassedDirectly[Index] = direct;
    return STATUS_SUCCESS;
}

NTSTATUS WriteRecord(PUMCB_THREAD_CONTEXT Thread, PUMCB_REQUEST Request, const UMCB_EXCHANGE_BLOCK* Block,
                     PUMCB_EXCHANGE_BLOCK UserBlock, KPROCESSOR_MODE RequestorMode, BOOLEAN NoUserAddresses) {
    const UMCB_DRIVER_RECORD& record = Thread->Record;
    if (record.ParameterCount > UMCB_MAX_PARAMETERS) return STATUS_INVALID_PARAMETER;
    // The exchange probed the data buffer for writing when its call began.
    Thread->DataBufferSize = Block->DataBufferSize;
    Thread->DataBufferAddress = Block->DataBufferAddress;
    UMCB_REQUEST_RECORD out = Block->Request;
    out.Kind = record.Kind;
    out.SubKind = record.SubKind;
    out.ParameterCount = record.ParameterCount;
    out.FileContext = record.FileContext;
    out.HandleContext = record.HandleContext;
    out.Specific = record.Specific;
    ULONG used = 0;
    for (ULONG i = 0; i < record.ParameterCount; i++) {
        NTSTATUS status = WriteParameter(Thread, Request, i, NoUserAddresses, &used, &out.Parameters[i]);
        if (!NT_SUCCESS(status)) return status;
    }
    return Guarded([&] {
        if (RequestorMode == UserMode) ProbeForWrite(&UserBlock->Request, sizeof(out), sizeof(ULONG));
        RtlCopyMemory(&UserBlock->Request, &out, sizeof(out));
    });
}

}  // namespace

// Every parameter is checked before anything is copied, so a bad answer leaves the
// driver's buffers as they were.
NTSTATUS ChannelReadReply(PUMCB_THREAD_CONTEXT Thread, const UMCB_EXCHANGE_BLOCK* Block, PBOOLEAN ContextsRead) {
    PUMCB_DRIVER_RECORD record = &Thread->Record;
    const UMCB_REQUEST_RECORD& answer = Block->Request;
    *ContextsRead = FALSE;
    if (answer.Kind != record->Kind || answer.ParameterCount != record->ParameterCount)
        return STATUS_INVALID_USER_BUFFER;
    if (answer.SubKind != record->SubKind) {
        if (Block->ReplyStatus != 0) return STATUS_INVALID_USER_BUFFER;
        record->SubKind = answer.SubKind;
        record->FileContext = answer.FileContext;
        record->HandleContext = answer.HandleContext;
        *ContextsRead = TRUE;
        return STATUS_INVALID_USER_BUFFER;
    }
    BOOLEAN copy[UMCB_MAX_PARAMETERS];
    for (ULONG i = 0; i < record->ParameterCount; i++) {
        NTSTATUS status = CheckAnswer(Thread, i, answer.Parameters[i], &copy[i]);
        if (!NT_SUCCESS(status)) return status;
    }
    Thread->ReplyStatus = Block->ReplyStatus;
    record->FileContext = answer.FileContext;
    record->HandleContext = answer.HandleContext;
    record->Specific = answer.Specific;
    NTSTATUS status = Guarded([&] {
        for (ULONG i = 0; i < record->ParameterCount; i++) {
            UMCB_DRIVER_PARAMETER& parameter = record->Parameters[i];
            parameter.Length = answer.Parameters[i].Length;
            if (copy[i]) RtlCopyMemory(parameter.Buffer, UserAddress(answer.Parameters[i].Address), parameter.Length);
        }
    });
    ChannelReleaseThreadViews(Thread);
    return status;
}

NTSTATUS ChannelWriteRequest(PUMCB_THREAD_CONTEXT Thread, PUMCB_REQUEST Request, const UMCB_EXCHANGE_BLOCK* Block,
                             PUMCB_EXCHANGE_BLOCK UserBlock, KPROCESSOR_MODE RequestorMode, BOOLEAN NoUserAddresses) {
    NTSTATUS status = WriteRecord(Thread, Request, Block, UserBlock, RequestorMode, NoUserAddresses);
    if (!NT_SUCCESS(status)) ChannelReleaseThreadViews(Thread);
    return status;
}

VOID ChannelReleaseThreadViews(PUMCB_THREAD_CONTEXT Thread) {
    for (ULONG i = 0; i < Thread->ViewCount; i++) ViewPoolReleaseView(Thread->Channel->ViewPool, Thread->Views[i]);
    Thread->ViewCount = 0;
}
