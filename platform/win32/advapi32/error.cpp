// Errors of the advapi32 functions that report through the last error.
#include <platform/fault.h>

#include "advp.h"

BOOL AdvpSetLastNtError(NTSTATUS Status) {
    SetLastError(RtlNtStatusToDosError(Status));
    return FALSE;
}

LSTATUS AdvpFaultError(PCSTR Routine) {
    NTSTATUS status = PlatFaultCheck(Routine);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : RtlNtStatusToDosError(status);
}

BOOL AdvpFaultCheck(PCSTR Routine) {
    NTSTATUS status = PlatFaultCheck(Routine);
    return NT_SUCCESS(status) ? TRUE : AdvpSetLastNtError(status);
}
