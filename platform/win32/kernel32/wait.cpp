// Waits and sleeps. Time-outs are relative and follow the machine's clock, which the kernel's
// waits scale; a terminated thread ends when its wait returns (see BaseExitTerminatedThread).
#include "basep.h"

namespace {

constexpr LONGLONG BaseTicksPerMillisecond = 10000;
// Sleep(INFINITE) sleeps a day at a time: an interval the clock turns into host time safely.
constexpr LONGLONG BaseOneDay = 24LL * 3600 * 1000 * BaseTicksPerMillisecond;

NTSTATUS BaseDelay(DWORD Milliseconds) {
    LARGE_INTEGER interval;
    interval.QuadPart = Milliseconds == INFINITE ? -BaseOneDay : -(LONGLONG)Milliseconds * BaseTicksPerMillisecond;
    return NtDelayExecution(FALSE, &interval);
}

}  // namespace

PLARGE_INTEGER BaseFormatTimeOut(PLARGE_INTEGER Timeout, DWORD Milliseconds) {
    if (Milliseconds == INFINITE) return NULL;
    Timeout->QuadPart = -(LONGLONG)Milliseconds * BaseTicksPerMillisecond;
    return Timeout;
}

DWORD BaseWaitResult(NTSTATUS Status) {
    BaseExitTerminatedThread();
    if (NT_SUCCESS(Status)) return (DWORD)Status;
    BaseSetLastNtError(Status);
    return WAIT_FAILED;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    LARGE_INTEGER timeout;
    return BaseWaitResult(NtWaitForSingleObject(hHandle, FALSE, BaseFormatTimeOut(&timeout, dwMilliseconds)));
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The kernel is handed the thread's own copy, as the caller's array may be anywhere it can read.
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    memcpy(handles, lpHandles, nCount * sizeof(HANDLE));
    LARGE_INTEGER timeout;
    WAIT_TYPE type = bWaitAll ? WaitAll : WaitAny;
    return BaseWaitResult(
        NtWaitForMultipleObjects(nCount, handles, type, FALSE, BaseFormatTimeOut(&timeout, dwMilliseconds)));
}

VOID Sleep(DWORD dwMilliseconds) {
    NTSTATUS status;
    do {
        status = BaseDelay(dwMilliseconds);
    } while (dwMilliseconds == INFINITE && status != STATUS_THREAD_IS_TERMINATING);
    BaseExitTerminatedThread();
}
