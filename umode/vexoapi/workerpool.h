// The pool of worker threads that serves one mount's request channel: each worker attaches
// to the channel, then loops in the exchange call (its reply goes in, the next request comes
// out) and hands every request to the pool's dispatcher. The pool grows by one when its last
// idle worker takes a request, never shrinks, and ends when the channel is shut down; the
// last worker to leave calls the last-worker callback on its own thread.
#pragma once

#include <windows.h>
#include <umcb.h>

#define VEXO_NODE_WORKER_POOL 0x0801
#define VEXO_NODE_WORKER_RECORD 0x0802

#define WORKER_POOL_STARTED 0x1
#define WORKER_POOL_STOPPING 0x2

struct _WORKER_POOL;
typedef struct _WORKER_POOL WORKER_POOL, *PWORKER_POOL;

// Returns the Windows error code that becomes the reply status.
typedef DWORD (*PWORKER_DISPATCH_ROUTINE)(PWORKER_POOL Pool, PVOID UserData, PUMCB_REQUEST_RECORD Request);
typedef VOID (*PWORKER_POOL_CALLBACK)(PWORKER_POOL Pool, PVOID UserData);
// A non-zero result makes the calling worker leave.
typedef DWORD (*PWORKER_START_CALLBACK)(PWORKER_POOL Pool, PVOID UserData);

typedef struct _WORKER_RECORD {
    USHORT NodeType;
    USHORT NodeSize;
    LIST_ENTRY Links;
    PWORKER_POOL Pool;
    DWORD ThreadId;
    HANDLE ThreadHandle;
    HANDLE ChannelHandle;  // the worker's own, from the attach call
    HANDLE StartEvent;     // signalled once the attach call returned
    UMCB_EXCHANGE_BLOCK Exchange;
} WORKER_RECORD, *PWORKER_RECORD;

struct _WORKER_POOL {
    USHORT NodeType;
    USHORT NodeSize;
    HANDLE ChannelHandle;  // owned: closed by WorkerPoolDestroy
    DWORD TlsIndex;
    PVOID UserData;
    PWORKER_DISPATCH_ROUTINE Dispatch;
    PWORKER_POOL_CALLBACK LastWorkerCallback;
    PWORKER_START_CALLBACK WorkerStartCallback;
    PWORKER_POOL_CALLBACK WorkerExitCallback;
    DWORD PageSize;
    CRITICAL_SECTION Lock;
    LIST_ENTRY Workers;  // in creation order
    LONG WorkerCount;
    volatile LONG BusyCount;  // interlocked only
    LONG InitialCount;
    LONG MaximumCount;
    ULONG Flags;
};

// The pool's sizes for a machine with Processors processors and the configured counts
// (0 = default).
VOID WorkerPoolSizes(DWORD Processors, DWORD Minimum, DWORD Maximum, PLONG InitialCount, PLONG MaximumCount);

// A pool with its initial workers created suspended; NULL with the last error on failure.
PWORKER_POOL WorkerPoolCreate(DWORD Minimum, DWORD Maximum);
// Starts every worker on the channel and returns when each has attached or failed to; the
// number that attached.
LONG WorkerPoolStart(PWORKER_POOL Pool, HANDLE ChannelHandle, PVOID UserData, PWORKER_DISPATCH_ROUTINE Dispatch,
                     PWORKER_POOL_CALLBACK LastWorkerCallback, PWORKER_START_CALLBACK WorkerStartCallback,
                     PWORKER_POOL_CALLBACK WorkerExitCallback);
// Stops and frees the pool; a second call does nothing.
VOID WorkerPoolDestroy(PWORKER_POOL Pool);

// The process-wide slot in which each worker finds its record; FALSE with the last error.
BOOL WorkerTlsInit();
// The record of the calling worker, or NULL off the workers.
PWORKER_RECORD WorkerCurrent();

// Side routines acting on the request the calling worker serves (the originator queries take
// the mount, see mountctx.h).
VOID WorkerResetTimeout(PWORKER_POOL Pool, DWORD TimeoutMs);
// These two need only a worker thread of any pool.
BOOL WorkerQueryProcessName(DWORD ProcessId, PWSTR Buffer, PDWORD Length);
HANDLE WorkerQueryThreadToken(DWORD ThreadId);
