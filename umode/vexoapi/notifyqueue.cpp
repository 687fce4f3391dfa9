// The notice queue. Notices queued together reach the driver in the order they were posted, so
// an "added" and a "removed" of one file arrive as they happened. The queue's thread is made
// suspended under the lock, so that only one runs, and resumed after it.
#include "notifyqueue.h"

namespace {

struct NOTIFY_QUEUE_ITEM {
    NOTIFY_QUEUE_ITEM* Next;
    NOTIFY_QUEUE_ROUTINE Routine;
    PVOID Argument;
};

struct NOTIFY_QUEUE {
    CRITICAL_SECTION Lock;
    NOTIFY_QUEUE_ITEM* Head = nullptr;
    NOTIFY_QUEUE_ITEM* Tail = nullptr;
    BOOL ThreadRunning = FALSE;

    NOTIFY_QUEUE() { InitializeCriticalSection(&Lock); }
};

// Never destroyed: the queue's thread may still run while the process's statics go.
NOTIFY_QUEUE& Queue() {
    static NOTIFY_QUEUE* queue = new NOTIFY_QUEUE();
    return *queue;
}

// Under the lock.
NOTIFY_QUEUE_ITEM* TakeOldest(NOTIFY_QUEUE& Queue) {
    NOTIFY_QUEUE_ITEM* item = Queue.Head;
    if (item == nullptr) return nullptr;
    Queue.Head = item->Next;
    if (Queue.Head == nullptr) Queue.Tail = nullptr;
    return item;
}

VOID Append(NOTIFY_QUEUE& Queue, NOTIFY_QUEUE_ITEM* Item) {
    if (Queue.Tail != nullptr) {
        Queue.Tail->Next = Item;
    } else {
        Queue.Head = Item;
    }
    Queue.Tail = Item;
}

// Ends when it finds the list empty; the next post starts a new one.
DWORD WINAPI NotifyQueueThread(LPVOID) {
    NOTIFY_QUEUE& queue = Queue();
    for (;;) {
        EnterCriticalSection(&queue.Lock);
        NOTIFY_QUEUE_ITEM* item = TakeOldest(queue);
        if (item == nullptr) queue.ThreadRunning = FALSE;
        LeaveCriticalSection(&queue.Lock);
        if (item == nullptr) return 0;
        item->Routine(item->Argument);
        HeapFree(GetProcessHeap(), 0, item);
    }
}

}  // namespace

BOOL NotifyQueuePost(NOTIFY_QUEUE_ROUTINE Routine, PVOID Argument) {
    NOTIFY_QUEUE_ITEM* item = (NOTIFY_QUEUE_ITEM*)HeapAlloc(GetProcessHeap(), 0, sizeof(NOTIFY_QUEUE_ITEM));
    if (item == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *item = {nullptr, Routine, Argument};
    NOTIFY_QUEUE& queue = Queue();
    HANDLE thread = NULL;
    EnterCriticalSection(&queue.Lock);
    if (!queue.ThreadRunning) {
        DWORD threadId;
        thread = CreateThread(NULL, 0, NotifyQueueThread, NULL, CREATE_SUSPENDED, &threadId);
        if (thread == NULL) {
            DWORD error = GetLastError();
            LeaveCriticalSection(&queue.Lock);
            HeapFree(GetProcessHeap(), 0, item);
            SetLastError(error);
            return FALSE;
        }
        queue.ThreadRunning = TRUE;
    }
    Append(queue, item);
    LeaveCriticalSection(&queue.Lock);
    if (thread != NULL) {
        ResumeThread(thread);
        CloseHandle(thread);
    }
    return TRUE;
}
