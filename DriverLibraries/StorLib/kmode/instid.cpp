// The identity strings of a storage: its Plug and Play instance id and the name part of its
// global link, both made of the bus GUID text and the storage id.
#include <ntstrsafe.h>
#include <vexoprocs.h>

#include "eventlog.h"
#include "storlibp.h"

namespace {

// The GUID text, two '#' and the decimal numbers fit.
constexpr SIZE_T InstanceIdCharacters = 64;

NTSTATUS FormatWithBusGuid(PUNICODE_STRING Result, PCWSTR Format, ULONG First, ULONG Second) {
    RtlZeroMemory(Result, sizeof(*Result));
    UNICODE_STRING busGuid;
    NTSTATUS status = FormatGuidString(&FsStorLibBusGuid, NULL, NULL, STORLIB_POOL_TAG, &busGuid);
    if (!NT_SUCCESS(status)) return status;

    SIZE_T bytes = InstanceIdCharacters * sizeof(WCHAR);
    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, bytes, STORLIB_POOL_TAG);
    if (buffer == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = RtlStringCbPrintfW(buffer, bytes, Format, &busGuid, First, Second);
    }
    ExFreePoolWithTag(busGuid.Buffer, STORLIB_POOL_TAG);
    if (!NT_SUCCESS(status)) {
        if (buffer != NULL) ExFreePoolWithTag(buffer, STORLIB_POOL_TAG);
        return status;
    }
    SIZE_T length;
    RtlStringCbLengthW(buffer, bytes, &length);
    Result->Buffer = buffer;
    Result->Length = (USHORT)length;
    Result->MaximumLength = (USHORT)bytes;
    return STATUS_SUCCESS;
}

// Failures are written to the event log with the caller's line.
NTSTATUS FormatLogged(ULONG Line, PUNICODE_STRING Result, PCWSTR Format, ULONG First, ULONG Second) {
    NTSTATUS status = FormatWithBusGuid(Result, Format, First, Second);
    if (!NT_SUCCESS(status)) EVENTLOG_WRITE(status, Line, NULL);
    return status;
}

}  // namespace

NTSTATUS FormatInstanceId(ULONG StorageId, BOOLEAN PnpStorage, PUNICODE_STRING Result) {
    return FormatLogged(__LINE__, Result, u"%wZ#%d#%u", PnpStorage ? 1 : 0, StorageId);
}

NTSTATUS FormatStorageInstanceId(ULONG StorageId, PUNICODE_STRING Result) {
    return FormatLogged(__LINE__, Result, u"%wZ#%u", StorageId, 0);
}

NTSTATUS FormatStorageName(ULONG StorageId, BOOLEAN PnpStorage, PUNICODE_STRING Result) {
    return FormatLogged(__LINE__, Result, u"\\Device\\%wZ#%d#%u", PnpStorage ? 1 : 0, StorageId);
}

NTSTATUS FormatGlobalLinkName(ULONG StorageId, PUNICODE_STRING Result) {
    return FormatLogged(__LINE__, Result, u"\\??\\%wZ#%u", StorageId, 0);
}
