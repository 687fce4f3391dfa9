// A request channel for tests and benchmarks: the channel module started as a driver of its
// own (linked into the calling image), channels created for an emulated serving process
// with their handle in that process, and requests sent through them from kernel code as the
// file system core sends them.
#pragma once

#include <channel.h>

#include <functional>
#include <vector>

// Starts and stops the channel module as the driver "\Driver\UmcbHarness" on the booted
// machine; the machine's shutdown stops it too.
NTSTATUS ChannelHarnessStart();
NTSTATUS ChannelHarnessStop();

// Creates a channel as the mount does, on a thread of the serving process: the channel
// handle is a handle of that process. The name, when given, is the termination event's.
NTSTATUS ChannelHarnessCreate(PEPROCESS ServingProcess, ULONG DefaultTimeoutMs, PCWSTR TerminationEventName,
                              PUMCB_CHANNEL* Channel, PHANDLE ChannelHandle,
                              PUMCB_CLOSED_ROUTINE ClosedRoutine = nullptr, PVOID ClosedContext = nullptr);

// One request as a sender of the file system core makes it: a carrier with an event, the
// record its prepare callback hands out, and what came back. Send and wait from any thread
// of the machine; the request's originator is the sending thread.
class CHANNEL_HARNESS_REQUEST {
public:
    explicit CHANNEL_HARNESS_REQUEST(USHORT Kind = UMCB_REQ_READ_FILE, USHORT SubKind = 0);
    ~CHANNEL_HARNESS_REQUEST();
    CHANNEL_HARNESS_REQUEST(const CHANNEL_HARNESS_REQUEST&) = delete;
    CHANNEL_HARNESS_REQUEST& operator=(const CHANNEL_HARNESS_REQUEST&) = delete;

    // A parameter with a driver buffer of its own in pool (Data, when given, fills it), or
    // at a buffer of the caller's (Buffer).
    VOID AddParameter(USHORT Direction, USHORT Tag, ULONG Length, const VOID* Data = nullptr);
    VOID AddParameterAt(USHORT Direction, USHORT Tag, ULONG Length, PVOID Buffer);
    PUCHAR Buffer(ULONG Index) const { return (PUCHAR)Record.Parameters[Index].Buffer; }

    // ChannelQueueRequest's answer; when it is not STATUS_PENDING the carrier is completed
    // with it.
    NTSTATUS Send(PUMCB_CHANNEL Channel, PUMCB_WAIT_BLOCK Queue = nullptr);
    // The carrier's final status, or STATUS_TIMEOUT when it is not done in time (machine
    // milliseconds; 0 waits forever).
    NTSTATUS Wait(ULONG TimeoutMs = 0);
    BOOLEAN IsDone();

    // Set before sending.
    UMCB_DRIVER_RECORD Record = {};
    ULONG Mode = UMCB_MODE_UNTIMED;
    BOOLEAN Concurrent = TRUE;
    BOOLEAN AtHead = FALSE;
    ULONG OwnTimeoutMs = 0;
    ULONG Continuations = 0;  // replies answered with a continuation before the last
    // When set, the reply asks for a second step, which runs it with the channel lock left
    // and then completes the carrier with the reply's status.
    std::function<VOID()> SecondStep;
    NTSTATUS PrepareStatus = STATUS_SUCCESS;
    PUMCB_REQUEST Preallocated = nullptr;
    // When set, runs on the thread that finishes the carrier's completion, before the sender
    // hears of it (after the channel lock is left, for a completion made under it).
    std::function<VOID()> Finishing;

    // Filled by the callbacks.
    ULONG Prepares = 0;
    ULONG Replies = 0;
    ULONG Errors = 0;
    NTSTATUS ReplyStatus = STATUS_PENDING;  // the mapped reply status of the last reply
    NTSTATUS ErrorStatus = STATUS_PENDING;
    UMCB_DRIVER_RECORD Answer = {};           // the record as the last reply left it
    PUMCB_CHANNEL TopLevelChannel = nullptr;  // what ChannelGetTopLevelRequest said in prepare

    // What the channel's callbacks reach: it outlives a request object that goes while the
    // channel still holds its request, until the channel lets go of it.
    struct SLOT;

private:
    SLOT* Slot_;
};
