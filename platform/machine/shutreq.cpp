// The shutdown a program asks for: checked against the caller's privilege and recorded for
// the host, which decides whether the machine goes down (a test, `ntmachine`).
#include <mutex>

#include "mip.h"

namespace {

std::mutex MipShutdownLock;
BOOLEAN MipShutdownAsked = FALSE;
MACHINE_SHUTDOWN_REQUEST MipShutdownRequest;

}  // namespace

NTSTATUS MachineUserRequestShutdown(ULONG Timeout, BOOLEAN ForceAppsClosed, BOOLEAN Reboot, ULONG Reason) {
    if (!SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_SHUTDOWN_PRIVILEGE), UserMode)) return STATUS_PRIVILEGE_NOT_HELD;
    std::lock_guard<std::mutex> hold(MipShutdownLock);
    if (MipShutdownAsked) return STATUS_SHUTDOWN_IN_PROGRESS;
    MipShutdownRequest = {Timeout, ForceAppsClosed, Reboot, Reason, (ULONG)(ULONG_PTR)PsGetCurrentProcessId()};
    MipShutdownAsked = TRUE;
    return STATUS_SUCCESS;
}

BOOLEAN MachineShutdownRequested(MACHINE_SHUTDOWN_REQUEST* Request) {
    std::lock_guard<std::mutex> hold(MipShutdownLock);
    if (MipShutdownAsked) *Request = MipShutdownRequest;
    return MipShutdownAsked;
}

VOID MipForgetShutdownRequest() {
    std::lock_guard<std::mutex> hold(MipShutdownLock);
    MipShutdownAsked = FALSE;
}
