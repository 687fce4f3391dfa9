// The delay service: a caller sleeps for an interval of the machine clock. A user-mode delay
// ends early when its thread is terminated.
#include "ki.h"

NTSTATUS NtDelayExecution(BOOLEAN Alertable, PLARGE_INTEGER DelayInterval) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    LARGE_INTEGER interval;
    try {
        if (mode == UserMode) ProbeForRead(DelayInterval, sizeof(LARGE_INTEGER), sizeof(ULONG));
        interval = *DelayInterval;
    } catch (const NT_RAISED_STATUS& raised) {
        return raised.Status;
    }
    return KeDelayExecutionThread(mode, Alertable, &interval);
}
