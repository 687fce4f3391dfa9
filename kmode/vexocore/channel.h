// The request channel: the records of a channel, its queues and requests, and the routines
// by which the file system core creates channels and sends requests through them to the
// serving process. The wire records the serving process sees are in umcb.h.
#pragma once

#include <umcb.h>

#include "struc.h"

#define UMCB_POOL_TAG TORV_POOL_TAG('U', 'm', 'c', 'b')

// Relative time-outs in 100 ns units (negative); this value means none.
#define UMCB_INFINITE_TIMEOUT (-MAXLONGLONG)

// Request modes (the sender's choice): whether a blocked queue refuses the request, when its
// timer runs, and what a time-out of its queue does to it.
//
//   mode  refused while  timer armed    timer armed      queue times out    queue times out
//         queue blocked  when queued    when handed out  while pending      while in service
//   0     yes            yes            yes              STATUS_RETRY       STATUS_RETRY
//   1     no             no             no               stays queued       nothing
//   2     yes            yes            no               STATUS_RETRY       nothing
//   3     no             no             yes              stays queued       STATUS_RETRY
#define UMCB_MODE_TIMED 0
#define UMCB_MODE_UNTIMED 1
#define UMCB_MODE_TIMED_QUEUED 2
#define UMCB_MODE_TIMED_IN_SERVICE 3

typedef struct _UMCB_THREAD_CONTEXT UMCB_THREAD_CONTEXT, *PUMCB_THREAD_CONTEXT;
typedef struct _UMCB_VIEW_POOL UMCB_VIEW_POOL, *PUMCB_VIEW_POOL;
typedef struct _UMCB_SHARED_VIEW UMCB_SHARED_VIEW, *PUMCB_SHARED_VIEW;

// The driver's copy of a request record: the wire record's fields, with each parameter's
// buffer at its own address in the driver (kernel memory, or a user address that the
// request already had), pointer-sized.
typedef struct _UMCB_DRIVER_PARAMETER {
    USHORT Direction;  // UMCB_PARAMETER_*
    USHORT Tag;
    ULONG Length;
    PVOID Buffer;
} UMCB_DRIVER_PARAMETER, *PUMCB_DRIVER_PARAMETER;

typedef struct _UMCB_DRIVER_RECORD {
    USHORT Kind;  // UmcbRequestKind
    USHORT SubKind;
    ULONG ParameterCount;
    ULONGLONG FileContext;
    ULONGLONG HandleContext;
    UMCB_SPECIFIC_FIELDS Specific;
    UMCB_DRIVER_PARAMETER Parameters[UMCB_MAX_PARAMETERS];
} UMCB_DRIVER_RECORD, *PUMCB_DRIVER_RECORD;

// A request's callbacks. They run with the thread's top-level IRP set to the request's queue
// (see ChannelGetTopLevelRequest) and under the channel lock: they copy results and
// complete carriers, and never wait for the channel (a reply's second step excepted).
//
// Prepare fills kind, sub-kind, count, fixed fields and parameters (the count is 0 when it
// is called). A failure frees the request without the error callback: prepare completes the
// carrier itself.
typedef NTSTATUS (*PUMCB_PREPARE_ROUTINE)(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record);
// Reply gets the mapped reply status and the answered record (lengths as answered, data
// copied into the driver's buffers). It returns UMCB_CONTINUE to have the same request
// handed to the same thread again at once; anything else frees the request. UMCB_SECOND_STEP
// has it called once more on the same thread, with the channel lock left, Status
// UMCB_SECOND_STEP and the same record, for work that waits (opening a file, queueing): the
// request stays its thread's, in service, and a cancellation, time-out or close waits for
// the step as for a copy of its data. The step completes the carrier; the request is freed.
typedef NTSTATUS (*PUMCB_REPLY_ROUTINE)(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status,
                                        PUMCB_DRIVER_RECORD Record);
#define UMCB_CONTINUE ((NTSTATUS)1)
#define UMCB_SECOND_STEP ((NTSTATUS)2)
// Error: the request failed (time-out, cancel, bad answer, failed copy); it completes the
// carrier.
typedef VOID (*PUMCB_ERROR_ROUTINE)(PIRP Carrier, PVOID Context, ULONG State, NTSTATUS Status);
// Called once instead of the error callback when an in-service request of mode 0 or 3 times
// out; left 0, Keep makes the request forget its carrier.
typedef VOID (*PUMCB_TIMEOUT_ROUTINE)(PIRP Carrier, PVOID Context, PULONG State, PBOOLEAN Keep);

// The channel's notice that a handle closed it, on a system worker thread.
typedef VOID (*PUMCB_CLOSED_ROUTINE)(PUMCB_CHANNEL Channel, PVOID Context);
// Lets the closed notice's context go when the channel is freed, after any notice ran.
typedef VOID (*PUMCB_RELEASE_ROUTINE)(PVOID Context);
// A serving thread attached or detached, under the channel lock.
typedef VOID (*PUMCB_THREAD_ROUTINE)(PVOID Context, HANDLE ProcessId, HANDLE ThreadId);

//
// UMCB_WAIT_BLOCK: a request queue (paged): one per file record and one default per
// channel. A file's requests reach the serving process in the order they were queued.
//
typedef struct _UMCB_WAIT_BLOCK {
    NODE_TYPE_CODE NodeTypeCode;  // VEXO_NTC_UMCB_WAIT_BLOCK
    NODE_BYTE_SIZE NodeByteSize;
    PUMCB_CHANNEL Channel;  // bound (and referenced) by the first request queued on it
    LIST_ENTRY QueueLinks;  // in the channel's queue list while requests are pending
    LIST_ENTRY InServiceList;
    LIST_ENTRY PendingList;
    // Notification; for a flush that waits (EmptyWaiters), signalled once both lists are
    // empty. Left alone while none waits, so a request's queueing and end do not touch it.
    PKEVENT EmptyEvent;
    LONG EmptyWaiters;
    BOOLEAN Blocked;     // by a time-out, until a reply or until it is idle
} UMCB_WAIT_BLOCK;

//
// UMCB_REQUEST: one request, in a paged part and a non-paged part.
//
typedef struct _UMCB_REQUEST_NONPAGED {
    PUMCB_REQUEST Request;
    KTIMER Timer;
    KDPC Dpc;  // queues the time-out work
    WORK_QUEUE_ITEM WorkItem;
} UMCB_REQUEST_NONPAGED, *PUMCB_REQUEST_NONPAGED;

typedef enum _UMCB_REQUEST_STATE { UmcbRequestUnqueued, UmcbRequestPending, UmcbRequestInService } UMCB_REQUEST_STATE;

typedef struct _UMCB_REQUEST {
    NODE_TYPE_CODE NodeTypeCode;  // VEXO_NTC_UMCB_REQUEST
    NODE_BYTE_SIZE NodeByteSize;
    PUMCB_REQUEST_NONPAGED NonPaged;
    PUMCB_WAIT_BLOCK Queue;
    PUMCB_THREAD_CONTEXT ServingThread;  // while handed out
    LIST_ENTRY ChannelLinks;             // in the channel's pending or in-service list
    LIST_ENTRY QueueLinks;               // in the queue's pending or in-service list
    UMCB_REQUEST_STATE ListState;
    PIRP Carrier;  // none once the request has failed or was answered
    PVOID CallbackContext;
    ULONG State;          // the senders' word, passed to every callback
    PEPROCESS Process;    // originator, referenced
    PETHREAD Thread;      // referenced
    PACCESS_TOKEN Token;  // referenced, or none
    PUMCB_PREPARE_ROUTINE Prepare;
    PUMCB_REPLY_ROUTINE Reply;
    PUMCB_ERROR_ROUTINE Error;
    PUMCB_TIMEOUT_ROUTINE TimeoutRoutine;
    BOOLEAN TimeoutRoutineDone;
    BOOLEAN Exclusive;    // queued as not concurrent
    BOOLEAN TimerArmed;   // set until the timer is cancelled or its time-out work ran
    // A time-out of its queue that met its serving thread copying its data (chanp.h) only
    // marks it, for that thread.
    BOOLEAN TimeoutDeferred;
    ULONG Mode;           // UMCB_MODE_*
    PKEVENT WaiterEvent;  // of a thread waiting for this request's time-out work
    LONGLONG OwnTimeout;  // relative, or UMCB_INFINITE_TIMEOUT
} UMCB_PENDING_REQUEST;

//
// UMCB_CHANNEL: one per mounted storage (non-paged).
//
typedef struct _UMCB_CHANNEL {
    NODE_TYPE_CODE NodeTypeCode;  // VEXO_NTC_UMCB_CHANNEL
    NODE_BYTE_SIZE NodeByteSize;
    LIST_ENTRY ChannelLinks;  // in the module's channel list
    LONGLONG DefaultTimeout;  // relative, or UMCB_INFINITE_TIMEOUT
    PUMCB_VIEW_POOL ViewPool;
    LIST_ENTRY InServiceList;  // handed out and not answered, of all queues
    LIST_ENTRY PendingList;    // not handed out, in queueing order, of all queues
    LIST_ENTRY QueueList;      // queues with pending requests
    ERESOURCE Lock;            // always exclusive, inside a critical region
    // Carriers completed under the lock, whose completion ends once the lock is left.
    LIST_ENTRY CompletedCarriers;
    // Requests freed under the lock, whose memory goes once the lock is left.
    LIST_ENTRY FreedRequests;
    // Serving threads waiting for a request, the latest first; the channel's shutdown sets
    // the wake event of each.
    LIST_ENTRY IdleThreads;
    BOOLEAN Closing;
    BOOLEAN ClosedNoticeQueued;
    PIO_WORKITEM ClosedNoticeWorkItem;
    PIO_WORKITEM TerminationWorkItem;
    PUMCB_WAIT_BLOCK DefaultQueue;
    PUMCB_CLOSED_ROUTINE ClosedRoutine;
    PVOID ClosedContext;
    PUMCB_RELEASE_ROUTINE ClosedContextRelease;
    LONG HandleCount;  // the channel's own handle and one per attached thread
    volatile LONG ReferenceCount;
    LIST_ENTRY AttachedThreads;
    ULONG AttachedThreadCount;
    volatile LONG WaitingLimit;
    volatile LONG WaitingCount;
    HANDLE ServingProcessHandle;  // kernel handle
    PEPROCESS ServingProcess;     // kept by the handle; compared, never entered
    HANDLE ServingProcessId;
    PKEVENT TerminationEvent;  // referenced
    HANDLE TerminationEventHandle;
    PETHREAD TerminationWaitThread;  // the last handle's thread, waited for before the signal
    PUMCB_THREAD_ROUTINE ThreadAttachedRoutine;
    PUMCB_THREAD_ROUTINE ThreadDetachedRoutine;
    PVOID ThreadRoutineContext;
} UMCB_CHANNEL;

//
// UMCB_THREAD_CONTEXT: one attached serving thread (non-paged).
//
struct _UMCB_THREAD_CONTEXT {
    NODE_TYPE_CODE NodeTypeCode;  // VEXO_NTC_UMCB_THREAD_CONTEXT
    NODE_BYTE_SIZE NodeByteSize;
    LIST_ENTRY ThreadLinks;  // in the channel's attached-thread list
    PETHREAD Thread;         // referenced until its handle is cleaned up
    HANDLE ThreadId;         // the one thread whose exchange calls are taken
    HANDLE ProcessId;
    PUMCB_CHANNEL Channel;
    BOOLEAN Refused;  // by the waiting limit
    // UMCB_EXCHANGE_* (chanp.h), changed with interlocked operations only.
    volatile LONG ExchangeState;
    // While it waits in its exchange for a request: in the channel's idle list until a new
    // request takes it from there and sets its wake event (synchronisation), or the
    // channel's shutdown sets it. The thread waits on that event alone: no object all the
    // channel's serving threads would link their waits to and unlink them from.
    BOOLEAN Idle;
    LIST_ENTRY IdleLinks;
    KEVENT WakeEvent;
    // Wakers that took it from the idle list and set its wake event once they have left the
    // lock: the context is not freed before they are done.
    volatile LONG Wakers;
    // Set by a waker that served the thread a request under the lock (ChannelHandOver), taken
    // by the thread once woken: with the lock left when its wait ended by that wake.
    volatile LONG HandedOver;
    BOOLEAN HandedOverNoUserAddresses;
    PUMCB_REQUEST CurrentRequest;
    // The fields below are touched by the thread's exchange call alone, with the channel
    // lock left or held (the record also by a sender that hands the waiting thread a
    // request, under the lock); its handle's cleanup leaves the views to a call that runs.
    PUMCB_SHARED_VIEW Views[UMCB_MAX_PARAMETERS];  // of the current request
    ULONG ViewCount;
    ULONG ReplyStatus;
    ULONG DataBufferSize;
    ULONG DataBufferAddress;
    UMCB_DRIVER_RECORD Record;  // of the current request
    // Where each parameter of the current request went in the serving process, and whether
    // that is the driver's own buffer (a user buffer of the serving process passed as is).
    ULONG HandedOutAddress[UMCB_MAX_PARAMETERS];
    BOOLEAN PassedDirectly[UMCB_MAX_PARAMETERS];
};

//
// Channels (chcreate.cpp, chclose.cpp). ChannelCreate runs in the serving process (the mount
// request's context); the handle it returns is a handle of that process.
//
NTSTATUS ChannelCreate(ULONG DefaultTimeoutMs, PUMCB_CLOSED_ROUTINE ClosedRoutine, PVOID ClosedContext,
                       PCUNICODE_STRING TerminationEventName, PUMCB_CHANNEL* Channel, PHANDLE ChannelHandle);
VOID ChannelSetThreadCallbacks(PUMCB_CHANNEL Channel, PUMCB_THREAD_ROUTINE Attached, PUMCB_THREAD_ROUTINE Detached,
                               PVOID Context);
// Set before the channel's handle is handed out.
VOID ChannelSetClosedContextRelease(PUMCB_CHANNEL Channel, PUMCB_RELEASE_ROUTINE Release);
// Shuts the channel down (without Force, refused with STATUS_ACCESS_DENIED while requests
// remain) and drops the creator's reference.
NTSTATUS ChannelClose(PUMCB_CHANNEL Channel, BOOLEAN Force);
VOID ChannelAddRef(PUMCB_CHANNEL Channel);
VOID ChannelDereference(PUMCB_CHANNEL Channel);
// Whether the current thread is an attached serving thread of the channel.
BOOLEAN ChannelIsThreadAttached(PUMCB_CHANNEL Channel);

//
// Queues and requests (chqueue.cpp).
//
PUMCB_WAIT_BLOCK ChannelAllocateQueue();
// Cancels what the queue still holds, unbinds it and frees it.
VOID ChannelFreeQueue(PUMCB_WAIT_BLOCK Queue);
// Returns once the queue holds no request, pending or in service: every request queued
// before the call has ended. No channel lock may be held.
VOID ChannelWaitForEmptyQueue(PUMCB_WAIT_BLOCK Queue);

typedef VOID (*PUMCB_CARRIER_COMPLETION)(PIRP Irp, PVOID Context);
// A carrier IRP: completing it copies the I/O status to its user status block, frees its
// MDLs, calls Completion and signals Event; with neither given the IRP frees itself. When a
// callback completes it under the channel lock, that is done once the lock is left, so its
// sender does not wake into the lock.
PIRP ChannelAllocateRequestIrp(PKEVENT Event, PUMCB_CARRIER_COMPLETION Completion, PVOID Context);
// OwnTimeoutMs 0 means none.
PUMCB_REQUEST ChannelCreateRequest(PEPROCESS Process, PETHREAD Thread, PACCESS_TOKEN Token, ULONG OwnTimeoutMs);
// Under the channel lock for a queued request; a request never queued (one preallocated and
// not used) needs no lock.
VOID ChannelFreeRequest(PUMCB_REQUEST Request);
// STATUS_PENDING once queued. Any other answer has freed the request (a preallocated one
// too): STATUS_ACCESS_DENIED for a closing channel, STATUS_RETRY for a blocked queue,
// STATUS_INSUFFICIENT_RESOURCES when no request could be made. The sender then completes
// the carrier itself.
NTSTATUS ChannelQueueRequest(PUMCB_REQUEST Request, PIRP Carrier, PVOID CallbackContext, PEPROCESS Process,
                             PETHREAD Thread, PACCESS_TOKEN Token, PUMCB_CHANNEL Channel, PUMCB_WAIT_BLOCK Queue,
                             BOOLEAN AtHead, BOOLEAN Concurrent, ULONG Mode, PUMCB_PREPARE_ROUTINE Prepare,
                             PUMCB_REPLY_ROUTINE Reply, PUMCB_ERROR_ROUTINE Error, PUMCB_TIMEOUT_ROUTINE Timeout);
NTSTATUS ChannelSendRequest(PUMCB_REQUEST Request, PIRP Carrier, PVOID CallbackContext, PEPROCESS Process,
                            PETHREAD Thread, PACCESS_TOKEN Token, PUMCB_CHANNEL Channel, PUMCB_WAIT_BLOCK Queue,
                            BOOLEAN Concurrent, ULONG Mode, PUMCB_PREPARE_ROUTINE Prepare, PUMCB_REPLY_ROUTINE Reply,
                            PUMCB_ERROR_ROUTINE Error);
// The channel whose callback the current thread runs in, or none.
PUMCB_CHANNEL ChannelGetTopLevelRequest();

// The serving process's Windows error codes as the driver's callers see them
// (chstatus.cpp).
NTSTATUS Win32ErrorToNtStatus(ULONG Win32Error);
