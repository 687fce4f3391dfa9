// Starting, stopping and querying the state of services: a driver service starts as boot
// starts it (its image loaded, DriverEntry called) and stops through its unload routine.
#include <platform/services.h>
#include <string.h>

#include "advp.h"

namespace {

// The status of a driver service as the manager reports it.
BOOL AdvpServiceStatus(const ADVP_SC_OBJECT* Service, SERVICE_STATUS* Status) {
    MACHINE_SERVICE_CONFIG config;
    NTSTATUS status = MachineReadServiceConfig(Service->Name, &config);
    // A service that cannot be read fails before Status is touched, so the caller's record keeps
    // its old contents.
    if (!NT_SUCCESS(status)) return AdvpSetLastScmError(status);
    BOOLEAN stoppable;
    BOOLEAN running = MachineServiceRunning(Service->Name, &stoppable);
    *Status = {};
    // The fields not set here stay zero from the reset above, among them the exit codes,
    // checkpoint and wait hint. Only running and stopped are reported, never a pending state.
    Status->dwServiceType = config.Type;
    Status->dwCurrentState = running ? SERVICE_RUNNING : SERVICE_STOPPED;
    Status->dwControlsAccepted = stoppable ? SERVICE_ACCEPT_STOP : 0;
    return TRUE;
}

// Start failures need their own mapping, because AdvpSetLastScmError would turn a name that was
// not found into a missing service. Only the pending deletion is passed on to it.
BOOL AdvpStartError(NTSTATUS Status) {
    if (Status == STATUS_IMAGE_ALREADY_LOADED) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    // A missing image is ERROR_FILE_NOT_FOUND, not a missing service.
    return Status == STATUS_DELETE_PENDING ? AdvpSetLastScmError(Status) : AdvpSetLastNtError(Status);
}

}  // namespace

BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors) {
    if (!AdvpFaultCheck("StartServiceW")) return FALSE;
    ADVP_SC_OBJECT* service = AdvpScObject(hService, AdvpScService, SERVICE_START);
    if (!service) return FALSE;
    MACHINE_SERVICE_CONFIG config;
    // The configuration is read anew on each start, so a start type changed after the handle was
    // opened takes effect here.
    NTSTATUS status = MachineReadServiceConfig(service->Name, &config);
    if (!NT_SUCCESS(status)) return AdvpSetLastScmError(status);
    if (config.Start == SERVICE_DISABLED) {
        SetLastError(ERROR_SERVICE_DISABLED);
        return FALSE;
    }
    status = MachineStartService(service->Name);
    return NT_SUCCESS(status) ? TRUE : AdvpStartError(status);
}

// A driver takes the stop control alone, and only with an unload routine.
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
    if (!AdvpFaultCheck("ControlService")) return FALSE;
    // The right depends on the control, so a handle opened only to interrogate cannot stop the
    // driver. Every control other than stop and interrogate needs the pause right, and is refused
    // further down even when the handle has it.
    ACCESS_MASK rights = dwControl == SERVICE_CONTROL_STOP ? SERVICE_STOP
                         : dwControl == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                                                                    : SERVICE_PAUSE_CONTINUE;
    ADVP_SC_OBJECT* service = AdvpScObject(hService, AdvpScService, rights);
    if (!service) return FALSE;
    if (!lpServiceStatus) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller's record is filled before the control is judged, so it shows the current state
    // even when a later check refuses the control.
    if (!AdvpServiceStatus(service, lpServiceStatus)) return FALSE;
    // This comes before the control itself is examined, so a stopped service gives
    // ERROR_SERVICE_NOT_ACTIVE for any control the handle's rights let through.
    if (lpServiceStatus->dwCurrentState != SERVICE_RUNNING) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    // Interrogating needs no call to the driver, as the status just read is the answer.
    if (dwControl == SERVICE_CONTROL_INTERROGATE) return TRUE;
    if (dwControl != SERVICE_CONTROL_STOP) {
        SetLastError(ERROR_INVALID_SERVICE_CONTROL);
        return FALSE;
    }
    if (!(lpServiceStatus->dwControlsAccepted & SERVICE_ACCEPT_STOP)) {
        SetLastError(ERROR_INVALID_SERVICE_CONTROL);
        return FALSE;
    }
    NTSTATUS status = MachineStopService(service->Name);
    if (status == STATUS_INVALID_DEVICE_STATE) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);  // stopped by another caller meanwhile
        return FALSE;
    }
    if (!NT_SUCCESS(status)) return AdvpSetLastNtError(status);
    // The status is read a second time, because the record filled above describes the service
    // before it was stopped.
    return AdvpServiceStatus(service, lpServiceStatus);
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    ADVP_SC_OBJECT* service = AdvpScObject(hService, AdvpScService, SERVICE_QUERY_STATUS);
    if (!service) return FALSE;
    if (!lpServiceStatus) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return AdvpServiceStatus(service, lpServiceStatus);
}

BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded) {
    ADVP_SC_OBJECT* service = AdvpScObject(hService, AdvpScService, SERVICE_QUERY_STATUS);
    if (!service) return FALSE;
    // The level is checked before the pointers, so an unknown level gives ERROR_INVALID_LEVEL
    // whatever the other arguments are.
    if (InfoLevel != SC_STATUS_PROCESS_INFO) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (!pcbBytesNeeded) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    // The needed size has already been stored, so a caller can pass a NULL buffer first, read the
    // size and call again.
    if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    SERVICE_STATUS status;
    if (!AdvpServiceStatus(service, &status)) return FALSE;
    SERVICE_STATUS_PROCESS process{};
    // SERVICE_STATUS is seven DWORDs, 28 bytes, and the process record adds two more for 36. The
    // copy fills the first 28 and the initializer has zeroed the other 8.
    memcpy(&process, &status, sizeof(status));  // the process record begins with the status
    memcpy(lpBuffer, &process, sizeof(process));  // a driver has no process: id 0, no flags
    return TRUE;
}
