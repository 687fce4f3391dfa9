// The pool of worker threads that serves one mount's request channel: each worker attaches
// to the channel, then loops in the exchange call (its reply goes in, the next request comes
// out) and hands every request to the pool's dispatcher. The pool grows by one when its last
// idle worker takes a request, never shrinks, and ends when the channel is shut down; the
// last worker to leave calls the last-worker callback on its own thread.
//
// Who frees a started pool: the last one out once it is destroyed. A worker is out when its
// leave is done, the last-worker callback included; a destroyer that joins the workers is out
// when every one of them has ended. So a destroy from the last worker's own callback leaves
// the free to that worker, and a destroy from any other thread waits for the workers and
// frees after them. Either way the pool's channel handle is closed no earlier than the
// callback's return, unless a destroyer closes it to make the workers leave.
#pragma once

#include <windows.h>
#include <umcb.h>

#define VEXO_NODE_WORKER_POOL 0x0801
#define VEXO_NODE_WORKER_RECORD 0x0802

#define WORKER_POOL_STARTED 0x1
#define WORKER_POOL_STOPPING 0x2
#define WORKER_POOL_JOINED 0x4  // a destroyer joins the workers and frees the pool after them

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
    DWORD LastWorkerThreadId;  // the last worker's while it leaves, else 0
};

// The pool's sizes for a serving process that may run on Processors processors and the
// configured counts (0 = default).
VOID WorkerPoolSizes(DWORD Processors, DWORD Minimum, DWORD Maximum, PLONG InitialCount, PLONG MaximumCount);

// A pool with its initial workers created suspended; NULL with the last error on failure.
PWORKER_POOL WorkerPoolCreate(DWORD Minimum, DWORD Maximum);
// Starts every worker on the channel and returns when each has attached or failed to; the
// number that attached.
LONG WorkerPoolStart(PWORKER_POOL Pool, HANDLE ChannelHandle, PVOID UserData, PWORKER_DISPATCH_ROUTINE Dispatch,
                     PWORKER_POOL_CALLBACK LastWorkerCallback, PWORKER_START_CALLBACK WorkerStartCallback,
                     PWORKER_POOL_CALLBACK WorkerExitCallback);
// Stops the pool and frees it or leaves the free to its last worker (above); a second call
// does nothing. A started pool may be destroyed until its last worker's callback has
// returned; one that nobody destroyed by then stays, without workers, until it is.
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
