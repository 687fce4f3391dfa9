// Threads of the calling process. A thread created suspended waits at its start until
// ResumeThread takes its suspend count to zero. TerminateThread, or the end of the thread's
// process, marks the thread terminated: it ends when it comes back from its next wait or
// request (a Linux thread cannot be stopped from outside), or before its start routine.
#include <platform/usermode.h>

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "basep.h"

namespace {

struct BASE_THREAD {
    LPTHREAD_START_ROUTINE StartAddress;
    LPVOID Parameter;
    std::mutex Lock;
    std::condition_variable Resumed;
    DWORD SuspendCount;
    BOOLEAN Created;  // its handle exists: until then it does not run
    BOOLEAN Terminated;
    BOOLEAN Ended;  // under BaseThreadsLock
};
using BASE_THREAD_REF = std::shared_ptr<BASE_THREAD>;

// Unwinds a terminated thread's stack to its start.
struct BASE_THREAD_EXIT {};

// The threads CreateThread started that are still running, by thread id.
std::mutex BaseThreadsLock;
std::map<ULONG, BASE_THREAD_REF> BaseThreads;

thread_local BOOLEAN BaseCreatedThread = FALSE;

BASE_THREAD_REF BaseLookupThread(ULONG ThreadId) {
    std::lock_guard<std::mutex> guard(BaseThreadsLock);
    auto found = BaseThreads.find(ThreadId);
    return found == BaseThreads.end() ? nullptr : found->second;
}

// The thread may have ended already, before its creator gets here.
VOID BaseRememberThread(ULONG ThreadId, const BASE_THREAD_REF& Thread) {
    std::lock_guard<std::mutex> guard(BaseThreadsLock);
    if (!Thread->Ended) BaseThreads[ThreadId] = Thread;
}

VOID BaseForgetThread(ULONG ThreadId, const BASE_THREAD_REF& Thread) {
    std::lock_guard<std::mutex> guard(BaseThreadsLock);
    Thread->Ended = TRUE;
    auto found = BaseThreads.find(ThreadId);
    if (found != BaseThreads.end() && found->second == Thread) BaseThreads.erase(found);
}

// FALSE when the thread was terminated before it could run.
BOOLEAN BaseWaitUntilResumed(BASE_THREAD& Thread) {
    std::unique_lock<std::mutex> guard(Thread.Lock);
    Thread.Resumed.wait(guard, [&] { return (Thread.Created && Thread.SuspendCount == 0) || Thread.Terminated; });
    return !Thread.Terminated;
}

VOID BaseThreadStart(BASE_THREAD_REF Thread) {
    BaseCreatedThread = TRUE;
    if (BaseWaitUntilResumed(*Thread) && !MachineUserCurrentThreadTerminating()) {
        try {
            Thread->StartAddress(Thread->Parameter);
        } catch (const BASE_THREAD_EXIT&) {
        }
    }
    BaseForgetThread(MachineUserCurrentThreadId(), Thread);
}

VOID BaseMarkTerminated(ULONG ThreadId) {
    BASE_THREAD_REF thread = BaseLookupThread(ThreadId);
    if (!thread) return;
    std::lock_guard<std::mutex> guard(thread->Lock);
    thread->Terminated = TRUE;
    thread->Resumed.notify_all();
}

}  // namespace

// The thread's requests end before its frames unwind: an OVERLAPPED there is written no more.
VOID BaseExitTerminatedThread() {
    if (!BaseCreatedThread || std::uncaught_exceptions() || !MachineUserCurrentThreadTerminating()) return;
    MachineUserCancelThreadIo();
    throw BASE_THREAD_EXIT{};
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    auto thread = std::make_shared<BASE_THREAD>();
    thread->StartAddress = lpStartAddress;
    thread->Parameter = lpParameter;
    thread->SuspendCount = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
    HANDLE handle;
    ULONG threadId;
    NTSTATUS status = MachineUserStartThread([thread] { BaseThreadStart(thread); }, &handle, &threadId);
    {
        // A thread whose handle could not be made was never created: it ends without running.
        std::lock_guard<std::mutex> guard(thread->Lock);
        if (NT_SUCCESS(status)) thread->Created = TRUE;
        else thread->Terminated = TRUE;
        thread->Resumed.notify_all();
    }
    if (!NT_SUCCESS(status)) {
        BaseSetLastNtError(status);
        return NULL;
    }
    BaseRememberThread(threadId, thread);
    if (lpThreadId) *lpThreadId = threadId;
    return handle;
}

DWORD ResumeThread(HANDLE hThread) {
    ULONG threadId;
    NTSTATUS status = MachineUserThreadIdOfHandle(hThread, THREAD_SUSPEND_RESUME, &threadId);
    if (!NT_SUCCESS(status)) {
        BaseSetLastNtError(status);
        return (DWORD)-1;
    }
    BASE_THREAD_REF thread = BaseLookupThread(threadId);
    if (!thread) return 0;
    std::lock_guard<std::mutex> guard(thread->Lock);
    DWORD previous = thread->SuspendCount;
    if (previous && --thread->SuspendCount == 0) thread->Resumed.notify_all();
    return previous;
}

BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode) {
    ULONG threadId;
    NTSTATUS status = MachineUserThreadIdOfHandle(hThread, THREAD_TERMINATE, &threadId);
    if (NT_SUCCESS(status)) status = NtTerminateThread(hThread, (NTSTATUS)dwExitCode);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    BaseMarkTerminated(threadId);
    if (threadId == MachineUserCurrentThreadId()) BaseExitTerminatedThread();
    return TRUE;
}

HANDLE GetCurrentProcess(void) { return NtCurrentProcess(); }

HANDLE GetCurrentThread(void) { return NtCurrentThread(); }

DWORD GetCurrentProcessId(void) { return MachineUserCurrentProcessId(); }

DWORD GetCurrentThreadId(void) { return MachineUserCurrentThreadId(); }
