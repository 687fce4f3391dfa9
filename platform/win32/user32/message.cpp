// Messages between threads: a message sent to another thread's window waits in that thread's
// queue until the thread takes its messages, and its sender waits for the answer; posted
// messages wait there for GetMessageW. A thread that has not taken its messages for five
// seconds, and is not waiting for them, is hung.
#include <string.h>

#include "userp.h"

namespace {

// Five seconds in interrupt-time units (100 ns), as the machine's clock runs.
constexpr ULONGLONG UserpHungTime = 5ull * 10 * 1000 * 1000;

// A thread's queue, made on first use; when the thread ends its windows go, as on Windows,
// so no sender waits for a loop that will never run again.
struct USERP_THREAD_QUEUE {
    std::shared_ptr<USERP_QUEUE> Queue;
    ~USERP_THREAD_QUEUE() {
        if (!Queue) return;
        std::lock_guard<std::mutex> guard(UserpLock);
        UserpRemoveThreadWindows(Queue.get());
    }
};
thread_local USERP_THREAD_QUEUE UserpThreadQueue;

BOOLEAN UserpIsHung(const USERP_QUEUE* Queue) {
    return !Queue->Waiting && KeQueryInterruptTime() - Queue->LastTaken > UserpHungTime;
}

// Sends to a window of another thread and waits up to Timeout (NULL: forever). FALSE with
// ERROR_TIMEOUT when no answer came in time or the thread is hung and AbortIfHung.
BOOL UserpSendToThread(std::shared_ptr<USERP_QUEUE> Queue, HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam,
                       BOOLEAN AbortIfHung, PLARGE_INTEGER Timeout, LRESULT* Result) {
    auto sent = std::make_shared<USERP_SENT>();
    sent->Window = Window;
    sent->Msg = Msg;
    sent->wParam = wParam;
    sent->lParam = lParam;
    if (Msg == WM_COPYDATA && lParam) {
        auto data = (const COPYDATASTRUCT*)lParam;
        sent->IsCopyData = TRUE;
        sent->CopyTag = data->dwData;
        if (data->cbData) sent->CopyData.assign((const BYTE*)data->lpData, (const BYTE*)data->lpData + data->cbData);
    }
    KeInitializeEvent(&sent->Done, NotificationEvent, FALSE);
    {
        std::lock_guard<std::mutex> guard(UserpLock);
        if (AbortIfHung && UserpIsHung(Queue.get())) {
            SetLastError(ERROR_TIMEOUT);
            return FALSE;
        }
        Queue->Sent.push_back(sent);
        KeSetEvent(&Queue->Arrived, 0, FALSE);
    }
    NTSTATUS status = KeWaitForSingleObject(&sent->Done, UserRequest, UserMode, FALSE, Timeout);
    if (status != STATUS_SUCCESS) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    *Result = sent->Result;
    return TRUE;
}

BOOL UserpSend(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam, BOOLEAN AbortIfHung, PLARGE_INTEGER Timeout,
               LRESULT* Result) {
    std::shared_ptr<USERP_WINDOW> window;
    {
        std::lock_guard<std::mutex> guard(UserpLock);
        window = UserpFindWindow(Window);
    }
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (window->ThreadId == GetCurrentThreadId()) {
        *Result = window->Procedure(Window, Msg, wParam, lParam);
        return TRUE;
    }
    return UserpSendToThread(window->Queue, Window, Msg, wParam, lParam, AbortIfHung, Timeout, Result);
}

VOID UserpAnswer(USERP_SENT* Sent, LRESULT Result) {
    Sent->Result = Result;
    KeSetEvent(&Sent->Done, 0, FALSE);
}

}  // namespace

std::shared_ptr<USERP_QUEUE> UserpCurrentQueue() {
    if (UserpThreadQueue.Queue) return UserpThreadQueue.Queue;
    auto queue = std::make_shared<USERP_QUEUE>();
    queue->ThreadId = GetCurrentThreadId();
    queue->LastTaken = KeQueryInterruptTime();
    KeInitializeEvent(&queue->Arrived, SynchronizationEvent, FALSE);
    UserpThreadQueue.Queue = queue;
    return queue;
}

VOID UserpAbandonSent(USERP_QUEUE* Queue, HWND Window) {
    for (auto sent = Queue->Sent.begin(); sent != Queue->Sent.end();) {
        if ((*sent)->Window != Window) {
            sent++;
            continue;
        }
        UserpAnswer(sent->get(), 0);
        sent = Queue->Sent.erase(sent);
    }
}

// WM_COPYDATA's record and data are placed in the receiving process's heap for the call.
LRESULT UserpDeliverSent(USERP_SENT* Sent, WNDPROC Procedure) {
    if (!Sent->IsCopyData) return Procedure(Sent->Window, Sent->Msg, Sent->wParam, Sent->lParam);
    SIZE_T bytes = sizeof(COPYDATASTRUCT) + Sent->CopyData.size();
    auto copy = (PCOPYDATASTRUCT)HeapAlloc(GetProcessHeap(), 0, bytes);
    if (!copy) return 0;
    copy->dwData = Sent->CopyTag;
    copy->cbData = (DWORD)Sent->CopyData.size();
    copy->lpData = copy->cbData ? (PVOID)(copy + 1) : NULL;
    if (copy->cbData) memcpy(copy->lpData, Sent->CopyData.data(), copy->cbData);
    LRESULT result = Procedure(Sent->Window, Sent->Msg, Sent->wParam, (LPARAM)copy);
    HeapFree(GetProcessHeap(), 0, copy);
    return result;
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    return UserpSend(hWnd, Msg, wParam, lParam, FALSE, NULL, &result) ? result : 0;
}

LRESULT SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                            PDWORD_PTR lpdwResult) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -(LONGLONG)uTimeout * 10 * 1000;
    LRESULT result = 0;
    if (!UserpSend(hWnd, Msg, wParam, lParam, (fuFlags & SMTO_ABORTIFHUNG) != 0, &timeout, &result)) return 0;
    if (lpdwResult) *lpdwResult = (DWORD_PTR)result;
    return 1;
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> guard(UserpLock);
    std::shared_ptr<USERP_WINDOW> window = UserpFindWindow(hWnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    window->Queue->Posted.push_back({hWnd, Msg, wParam, lParam, 0, {}});
    KeSetEvent(&window->Queue->Arrived, 0, FALSE);
    return TRUE;
}

VOID PostQuitMessage(int nExitCode) {
    std::lock_guard<std::mutex> guard(UserpLock);
    std::shared_ptr<USERP_QUEUE> queue = UserpCurrentQueue();
    queue->Posted.push_back({NULL, WM_QUIT, (WPARAM)nExitCode, 0, 0, {}});
    KeSetEvent(&queue->Arrived, 0, FALSE);
}

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (!lpMsg || hWnd || wMsgFilterMin || wMsgFilterMax) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::unique_lock<std::mutex> guard(UserpLock);
    std::shared_ptr<USERP_QUEUE> queue = UserpCurrentQueue();
    for (;;) {
        queue->LastTaken = KeQueryInterruptTime();
        if (!queue->Sent.empty()) {
            std::shared_ptr<USERP_SENT> sent = queue->Sent.front();
            queue->Sent.pop_front();
            std::shared_ptr<USERP_WINDOW> window = UserpFindWindow(sent->Window);
            guard.unlock();
            UserpAnswer(sent.get(), window ? UserpDeliverSent(sent.get(), window->Procedure) : 0);
            guard.lock();
            continue;
        }
        if (!queue->Posted.empty()) {
            *lpMsg = queue->Posted.front();
            queue->Posted.pop_front();
            return lpMsg->message != WM_QUIT;
        }
        queue->Waiting = TRUE;
        guard.unlock();
        NTSTATUS status = KeWaitForSingleObject(&queue->Arrived, UserRequest, UserMode, FALSE, NULL);
        guard.lock();
        queue->Waiting = FALSE;
        if (status != STATUS_SUCCESS) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
        }
    }
}

LRESULT DispatchMessageW(const MSG* lpMsg) {
    std::shared_ptr<USERP_WINDOW> window;
    {
        std::lock_guard<std::mutex> guard(UserpLock);
        window = UserpFindWindow(lpMsg->hwnd);
    }
    return window ? window->Procedure(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam) : 0;
}
