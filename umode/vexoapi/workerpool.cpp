// The worker pool: sizing, the workers' attach and exchange loop, growth, start and teardown.
#include "workerpool.h"

#include "vexolist.h"

namespace {

DWORD WorkerThread(LPVOID Parameter);

PWORKER_RECORD WorkerFromLinks(PLIST_ENTRY Entry) { return CONTAINING_RECORD(Entry, WORKER_RECORD, Links); }

// Closes and frees whatever of the record was made; touches nothing of the pool.
VOID WorkerFree(PWORKER_RECORD Worker) {
    if (Worker->ThreadHandle) CloseHandle(Worker->ThreadHandle);
    if (Worker->ChannelHandle) CloseHandle(Worker->ChannelHandle);
    if (Worker->StartEvent) CloseHandle(Worker->StartEvent);
    if (Worker->Exchange.DataBufferAddress)
        VirtualFree((LPVOID)(ULONG_PTR)Worker->Exchange.DataBufferAddress, 0, MEM_RELEASE);
    HeapFree(GetProcessHeap(), 0, Worker);
}

// Termination is asynchronous: the thread is gone only once its object is signalled.
VOID WorkerEndSuspended(HANDLE Thread) {
    TerminateThread(Thread, 0);
    WaitForSingleObject(Thread, INFINITE);
}

// A worker with its thread created suspended, or NULL with the last error.
PWORKER_RECORD WorkerCreate(PWORKER_POOL Pool) {
    PWORKER_RECORD worker = (PWORKER_RECORD)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(WORKER_RECORD));
    if (!worker) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    worker->NodeType = VEXO_NODE_WORKER_RECORD;
    worker->NodeSize = sizeof(WORKER_RECORD);
    worker->Pool = Pool;
    // The driver takes the buffer's address as 32 bits: VirtualAlloc gives memory below 2 GiB.
    LPVOID data = VirtualAlloc(NULL, Pool->PageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    worker->Exchange.DataBufferAddress = (DWORD)(ULONG_PTR)data;
    worker->Exchange.DataBufferSize = Pool->PageSize;
    if (data) worker->ThreadHandle = CreateThread(NULL, 0, WorkerThread, worker, CREATE_SUSPENDED, &worker->ThreadId);
    if (worker->ThreadHandle) worker->StartEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (worker->StartEvent) return worker;
    DWORD error = GetLastError();
    if (worker->ThreadHandle) WorkerEndSuspended(worker->ThreadHandle);
    WorkerFree(worker);
    SetLastError(error);
    return NULL;
}

// A suspended worker that never ran.
VOID WorkerDiscard(PWORKER_RECORD Worker) {
    WorkerEndSuspended(Worker->ThreadHandle);
    WorkerFree(Worker);
}

// Resumes a worker and waits until its attach call returned (pool lock held).
VOID WorkerLaunch(PWORKER_RECORD Worker) {
    ResumeThread(Worker->ThreadHandle);
    WaitForSingleObject(Worker->StartEvent, INFINITE);
    CloseHandle(Worker->StartEvent);
    Worker->StartEvent = NULL;
}

BOOL WorkerExchange(PWORKER_RECORD Worker) {
    DWORD returned;
    return DeviceIoControl(Worker->ChannelHandle, UMCB_IOCTL_EXCHANGE, &Worker->Exchange, sizeof(Worker->Exchange),
                           NULL, 0, &returned, NULL);
}

// Called by a worker that has just counted itself busy: the one that made every worker busy
// adds one unless the pool is at its maximum. Counting first lets workers taking requests at
// the same moment see each other, so the last of them grows the pool. The test without the
// lock may race; the re-check under it bounds the count.
VOID WorkerGrow(PWORKER_POOL Pool, LONG Busy) {
    if (Busy != Pool->WorkerCount || Pool->WorkerCount >= Pool->MaximumCount) return;
    PWORKER_RECORD worker = WorkerCreate(Pool);
    if (!worker) return;
    EnterCriticalSection(&Pool->Lock);
    if (Pool->WorkerCount < Pool->MaximumCount) {
        VexoListInsertTail(&Pool->Workers, &worker->Links);
        Pool->WorkerCount++;
        WorkerLaunch(worker);
    } else {
        WorkerDiscard(worker);
    }
    LeaveCriticalSection(&Pool->Lock);
}

VOID WorkerServe(PWORKER_RECORD Worker) {
    PWORKER_POOL pool = Worker->Pool;
    Worker->Exchange.ReplyStatus = 0;
    while (WorkerExchange(Worker)) {
        WorkerGrow(pool, InterlockedIncrement(&pool->BusyCount));
        Worker->Exchange.ReplyStatus = pool->Dispatch(pool, pool->UserData, &Worker->Exchange.Request);
        InterlockedDecrement(&pool->BusyCount);
    }
}

// Set by the first caller of WorkerTlsInit.
DWORD WorkerTlsIndex = TLS_OUT_OF_INDEXES;

// The pool's end; a channel handle no destroyer closed goes last.
VOID WorkerPoolFree(PWORKER_POOL Pool) {
    if (Pool->ChannelHandle) CloseHandle(Pool->ChannelHandle);
    DeleteCriticalSection(&Pool->Lock);
    HeapFree(GetProcessHeap(), 0, Pool);
}

VOID WorkerEnd(PWORKER_RECORD Worker) {
    TlsSetValue(WorkerTlsIndex, NULL);
    WorkerFree(Worker);
}

// The last worker stays linked through its callback, so a destroyer arriving meanwhile
// waits for its thread; it frees the pool itself when the pool was destroyed by then and
// no destroyer joins it.
VOID WorkerLeave(PWORKER_RECORD Worker) {
    PWORKER_POOL pool = Worker->Pool;
    EnterCriticalSection(&pool->Lock);
    if (--pool->WorkerCount) {
        VexoListRemove(&Worker->Links);
        if (pool->WorkerExitCallback) pool->WorkerExitCallback(pool, pool->UserData);
        LeaveCriticalSection(&pool->Lock);
        WorkerEnd(Worker);
        return;
    }
    pool->LastWorkerThreadId = GetCurrentThreadId();
    LeaveCriticalSection(&pool->Lock);
    if (pool->LastWorkerCallback) pool->LastWorkerCallback(pool, pool->UserData);
    EnterCriticalSection(&pool->Lock);
    VexoListRemove(&Worker->Links);
    pool->LastWorkerThreadId = 0;
    BOOLEAN freeing = (pool->Flags & (WORKER_POOL_STOPPING | WORKER_POOL_JOINED)) == WORKER_POOL_STOPPING;
    LeaveCriticalSection(&pool->Lock);
    if (freeing) WorkerPoolFree(pool);
    WorkerEnd(Worker);
}

DWORD WorkerThread(LPVOID Parameter) {
    PWORKER_RECORD worker = (PWORKER_RECORD)Parameter;
    PWORKER_POOL pool = worker->Pool;
    DWORD handle = 0, returned;
    BOOL attached =
        DeviceIoControl(pool->ChannelHandle, UMCB_IOCTL_ATTACH_THREAD, NULL, 0, &handle, sizeof(handle), &returned, NULL);
    if (attached) worker->ChannelHandle = (HANDLE)(ULONG_PTR)handle;
    SetEvent(worker->StartEvent);
    BOOL serving = attached && TlsSetValue(pool->TlsIndex, worker);
    if (serving && pool->WorkerStartCallback) serving = pool->WorkerStartCallback(pool, pool->UserData) == 0;
    if (serving) WorkerServe(worker);
    WorkerLeave(worker);
    return 0;
}

// The first one to come allocates the slot; others wait for it; a failure lets a later
// caller try again.
volatile LONG WorkerTlsReady = 0;
volatile LONG WorkerTlsBusy = 0;

}  // namespace

BOOL WorkerTlsInit() {
    while (!__atomic_load_n(&WorkerTlsReady, __ATOMIC_ACQUIRE)) {
        if (InterlockedExchange(&WorkerTlsBusy, 1)) {
            Sleep(300);
            continue;
        }
        if (!WorkerTlsReady) {
            DWORD index = TlsAlloc();
            if (index == TLS_OUT_OF_INDEXES) {
                InterlockedExchange(&WorkerTlsBusy, 0);
                return FALSE;
            }
            WorkerTlsIndex = index;
            __atomic_store_n(&WorkerTlsReady, 1, __ATOMIC_RELEASE);
        }
        InterlockedExchange(&WorkerTlsBusy, 0);
    }
    return TRUE;
}

PWORKER_RECORD WorkerCurrent() {
    if (!__atomic_load_n(&WorkerTlsReady, __ATOMIC_ACQUIRE)) return NULL;
    return (PWORKER_RECORD)TlsGetValue(WorkerTlsIndex);
}

VOID WorkerPoolSizes(DWORD Processors, DWORD Minimum, DWORD Maximum, PLONG InitialCount, PLONG MaximumCount) {
    DWORD maximum = Maximum ? Maximum : 4 * Processors;
    if (maximum > 8 * Processors) maximum = 8 * Processors;
    DWORD minimum = Minimum ? Minimum : (Processors > 4 ? Processors : 4);
    *MaximumCount = (LONG)maximum;
    *InitialCount = (LONG)(minimum < maximum ? minimum : maximum);
}

namespace {

// The processors the pool sizes itself by: those the serving process may run on.
DWORD WorkerPoolProcessors(const SYSTEM_INFO& System) {
    DWORD_PTR process, system;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || !process) return System.dwNumberOfProcessors;
    return (DWORD)__builtin_popcountll(process);
}

}  // namespace

PWORKER_POOL WorkerPoolCreate(DWORD Minimum, DWORD Maximum) {
    if (!WorkerTlsInit()) return NULL;
    PWORKER_POOL pool = (PWORKER_POOL)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(WORKER_POOL));
    if (!pool) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    pool->NodeType = VEXO_NODE_WORKER_POOL;
    pool->NodeSize = sizeof(WORKER_POOL);
    pool->TlsIndex = WorkerTlsIndex;
    InitializeCriticalSection(&pool->Lock);
    VexoListInitialize(&pool->Workers);
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    pool->PageSize = info.dwPageSize;
    WorkerPoolSizes(WorkerPoolProcessors(info), Minimum, Maximum, &pool->InitialCount, &pool->MaximumCount);
    while (pool->WorkerCount < pool->InitialCount) {
        PWORKER_RECORD worker = WorkerCreate(pool);
        if (!worker) {
            DWORD error = GetLastError();
            WorkerPoolDestroy(pool);
            SetLastError(error);
            return NULL;
        }
        VexoListInsertTail(&pool->Workers, &worker->Links);
        pool->WorkerCount++;
    }
    return pool;
}

LONG WorkerPoolStart(PWORKER_POOL Pool, HANDLE ChannelHandle, PVOID UserData, PWORKER_DISPATCH_ROUTINE Dispatch,
                     PWORKER_POOL_CALLBACK LastWorkerCallback, PWORKER_START_CALLBACK WorkerStartCallback,
                     PWORKER_POOL_CALLBACK WorkerExitCallback) {
    EnterCriticalSection(&Pool->Lock);
    Pool->Flags |= WORKER_POOL_STARTED;
    Pool->ChannelHandle = ChannelHandle;
    Pool->UserData = UserData;
    Pool->Dispatch = Dispatch;
    Pool->LastWorkerCallback = LastWorkerCallback;
    Pool->WorkerStartCallback = WorkerStartCallback;
    Pool->WorkerExitCallback = WorkerExitCallback;
    // The waiting limit is the initial count: a waiter beyond it is refused and leaves.
    DWORD limit = (DWORD)Pool->InitialCount, returned;
    DeviceIoControl(ChannelHandle, UMCB_IOCTL_SET_MAX_WAITING_THREADS, &limit, sizeof(limit), NULL, 0, &returned, NULL);
    for (PLIST_ENTRY entry = Pool->Workers.Flink; entry != &Pool->Workers; entry = entry->Flink)
        ResumeThread(WorkerFromLinks(entry)->ThreadHandle);
    // A worker that leaves at once unlinks itself only after this loop, behind the lock.
    LONG attached = 0;
    for (PLIST_ENTRY entry = Pool->Workers.Flink; entry != &Pool->Workers; entry = entry->Flink) {
        PWORKER_RECORD worker = WorkerFromLinks(entry);
        WaitForSingleObject(worker->StartEvent, INFINITE);
        CloseHandle(worker->StartEvent);
        worker->StartEvent = NULL;
        if (worker->ChannelHandle) attached++;
    }
    LeaveCriticalSection(&Pool->Lock);
    return attached;
}

namespace {

// Waits for each worker to end; each one unlinks itself when its leave is done.
VOID WorkerPoolJoin(PWORKER_POOL Pool) {
    for (;;) {
        EnterCriticalSection(&Pool->Lock);
        if (VexoListIsEmpty(&Pool->Workers)) {
            LeaveCriticalSection(&Pool->Lock);
            return;
        }
        PWORKER_RECORD worker = WorkerFromLinks(Pool->Workers.Flink);
        HANDLE thread = worker->ThreadHandle;
        worker->ThreadHandle = NULL;
        LeaveCriticalSection(&Pool->Lock);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

VOID WorkerPoolDiscard(PWORKER_POOL Pool) {
    while (!VexoListIsEmpty(&Pool->Workers)) {
        PWORKER_RECORD worker = WorkerFromLinks(Pool->Workers.Flink);
        VexoListRemove(&worker->Links);
        Pool->WorkerCount--;
        WorkerDiscard(worker);
    }
}

}  // namespace

VOID WorkerPoolDestroy(PWORKER_POOL Pool) {
    EnterCriticalSection(&Pool->Lock);
    if (Pool->Flags & WORKER_POOL_STOPPING) {
        LeaveCriticalSection(&Pool->Lock);
        return;
    }
    Pool->Flags |= WORKER_POOL_STOPPING;
    // From the last worker's own callback: that worker frees the pool once the callback is done.
    if (Pool->LastWorkerThreadId == GetCurrentThreadId()) {
        LeaveCriticalSection(&Pool->Lock);
        return;
    }
    Pool->Flags |= WORKER_POOL_JOINED;
    HANDLE channel = Pool->ChannelHandle;  // its close shuts the channel: the workers leave
    Pool->ChannelHandle = NULL;
    LeaveCriticalSection(&Pool->Lock);
    if (channel) CloseHandle(channel);
    if (Pool->Flags & WORKER_POOL_STARTED)
        WorkerPoolJoin(Pool);
    else
        WorkerPoolDiscard(Pool);
    WorkerPoolFree(Pool);
}
