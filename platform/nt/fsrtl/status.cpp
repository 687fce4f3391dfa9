// Exception statuses as file systems judge them: expected ones become a request's result,
// the others mean the driver itself is broken.
#include <ntos.h>

BOOLEAN FsRtlIsNtstatusExpected(NTSTATUS Exception) {
    switch (Exception) {
    case STATUS_DATATYPE_MISALIGNMENT:
    case STATUS_ACCESS_VIOLATION:
    case STATUS_ILLEGAL_INSTRUCTION:
    case STATUS_INSTRUCTION_MISALIGNMENT:
        return FALSE;
    default:
        return TRUE;
    }
}

NTSTATUS FsRtlNormalizeNtstatus(NTSTATUS Exception, NTSTATUS GenericException) {
    return FsRtlIsNtstatusExpected(Exception) ? Exception : GenericException;
}

BOOLEAN FsRtlIsTotalDeviceFailure(NTSTATUS Status) {
    return !NT_SUCCESS(Status) && Status != STATUS_CRC_ERROR && Status != STATUS_DEVICE_DATA_ERROR;
}
