// user32 internals shared by its files: the windows and the message queues of the threads
// that own them.
#pragma once

#include <windows.h>
#include <nt/ke.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A message another thread sends: the sender waits on Done for Result. WM_COPYDATA's data is
// copied when it is sent, so the sender's block may go as soon as its call returns.
struct USERP_SENT {
    HWND Window;
    UINT Msg;
    WPARAM wParam;
    LPARAM lParam;
    BOOLEAN IsCopyData = FALSE;
    ULONG_PTR CopyTag = 0;
    std::vector<BYTE> CopyData;
    LRESULT Result = 0;
    KEVENT Done;
};

// The messages of one thread. Arrived is signalled when something comes in; LastTaken is the
// interrupt time at which the thread last took its messages.
struct USERP_QUEUE {
    DWORD ThreadId;
    std::deque<std::shared_ptr<USERP_SENT>> Sent;
    std::deque<MSG> Posted;
    KEVENT Arrived;
    BOOLEAN Waiting = FALSE;
    ULONGLONG LastTaken = 0;
};

struct USERP_WINDOW {
    std::u16string ClassName;
    std::u16string Title;
    WNDPROC Procedure;
    DWORD ThreadId;
    DWORD ProcessId;
    std::shared_ptr<USERP_QUEUE> Queue;
};

// Guards the classes, the windows and every queue.
extern std::mutex UserpLock;

// The window of the handle, or NULL; under UserpLock.
std::shared_ptr<USERP_WINDOW> UserpFindWindow(HWND Window);
// The calling thread's queue, made on first use; under UserpLock.
std::shared_ptr<USERP_QUEUE> UserpCurrentQueue();
// Takes away the windows of the queue's thread, which has ended; under UserpLock.
VOID UserpRemoveThreadWindows(USERP_QUEUE* Queue);
// Answers and takes away the messages still sent to the window; under UserpLock.
VOID UserpAbandonSent(USERP_QUEUE* Queue, HWND Window);
// Runs the window procedure for a sent message on the receiving thread.
LRESULT UserpDeliverSent(USERP_SENT* Sent, WNDPROC Procedure);
