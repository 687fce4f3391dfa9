// Waits and sleeps. Time-outs are relative and follow the machine's clock, which the kernel's
// waits scale; a thread terminated while it waits ends (see BaseExitTerminatedThread).
#include "basep.h"

namespace {

constexpr LONGLONG BaseTicksPerMillisecond = 10000;
// What Sleep(INFINITE) waits: the longest relative interval there is.
constexpr LONGLONG BaseForever = (LONGLONG)0x8000000000000000ULL;

}  // namespace

PLARGE_INTEGER BaseFormatTimeOut(PLARGE_INTEGER Timeout, DWORD Milliseconds) {
    if (Milliseconds == INFINITE) return NULL;
    Timeout->QuadPart = -(LONGLONG)Milliseconds * BaseTicksPerMillisecond;
    return Timeout;
}

DWORD BaseWaitResult(NTSTATUS Status) {
    if (Status == STATUS_THREAD_IS_TERMINATING) BaseExitTerminatedThread();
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
    LARGE_INTEGER timeout;
    WAIT_TYPE type = bWaitAll ? WaitAll : WaitAny;
    return BaseWaitResult(NtWaitForMultipleObjects(nCount, const_cast<PHANDLE>(lpHandles), type, FALSE,
                                                   BaseFormatTimeOut(&timeout, dwMilliseconds)));
}

VOID Sleep(DWORD dwMilliseconds) {
    LARGE_INTEGER interval;
    interval.QuadPart = dwMilliseconds == INFINITE ? BaseForever : -(LONGLONG)dwMilliseconds * BaseTicksPerMillisecond;
    if (NtDelayExecution(FALSE, &interval) == STATUS_THREAD_IS_TERMINATING) BaseExitTerminatedThread();
}
