// The storage's records kept for its creator and the mount notifier, and its allowed-process
// list, as the control codes set, read and clear them. All run on the control thread.
#include "storlibp.h"
#include "storpdo.h"

namespace {

// PdoRecordsAndListsIoctl picks the handler by code, and each path completes the request itself.
// The two records are pool copies held in the storage's extension, and each pointer changes
// together with its length under the storage's Mutex. The allowed-process list is reached through
// the ProcList functions, without that mutex being taken here. Replies of varying size follow one
// pattern: the data when it fits, otherwise STATUS_BUFFER_OVERFLOW with the needed length in a
// ULONG, which is why those readers demand at least 4 bytes of output.
constexpr ULONG MaxRecordLength = 65535;  // the client's lengths are 16 bits

PStoragePdoExtension ExtensionOf(PDEVICE_OBJECT Device) { return (PStoragePdoExtension)Device->DeviceExtension; }

PIO_STACK_LOCATION StackOf(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp); }

NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0) {
    return StorLibCompleteIrp(Irp, Status, Information);
}

// The icon record or the data record of the storage.
PVOID* RecordOf(PStoragePdoExtension Pdo, ULONG Code, PULONG* Length) {
    // Any code other than the two icon codes selects the data record. The returned addresses point
    // into the extension, so callers hold its Mutex while they use them.
    BOOLEAN icon = Code == IOCTL_STORLIB_SET_ICON_RECORD || Code == IOCTL_STORLIB_GET_ICON_RECORD;
    *Length = icon ? &Pdo->IconRecordLength : &Pdo->DataRecordLength;
    return icon ? &Pdo->IconRecord : &Pdo->DataRecord;
}

// Replaces a whole record with a copy of the input. Empty input clears it, leaving a NULL pointer
// and length 0.
NTSTATUS SetRecord(PDEVICE_OBJECT Device, PIRP Irp, ULONG Code) {
    ULONG length = StackOf(Irp)->Parameters.DeviceIoControl.InputBufferLength;
    if (length > MaxRecordLength) return Complete(Irp, STATUS_INVALID_PARAMETER);
    PVOID copy = NULL;
    if (length != 0) {
        // The copy is made before the mutex is taken, so a failed allocation leaves the old record
        // as it was.
        copy = ExAllocatePoolWithTag(PagedPool, length, STORLIB_POOL_TAG);
        if (copy == NULL) return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES);
        RtlCopyMemory(copy, Irp->AssociatedIrp.SystemBuffer, length);
    }
    PStoragePdoExtension pdo = ExtensionOf(Device);
    PULONG recordLength;
    ExAcquireFastMutex(&pdo->Mutex);
    PVOID* record = RecordOf(pdo, Code, &recordLength);
    PVOID old = *record;
    *record = copy;
    *recordLength = length;
    ExReleaseFastMutex(&pdo->Mutex);
    // The old record is out of the extension by now and GetRecord copies under the mutex, so no
    // reader can still be using it.
    if (old != NULL) ExFreePoolWithTag(old, STORLIB_POOL_TAG);
    return Complete(Irp, STATUS_SUCCESS);
}

NTSTATUS GetRecord(PDEVICE_OBJECT Device, PIRP Irp, ULONG Code) {
    ULONG output = StackOf(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    // Even a record shorter than 4 bytes needs this much output, because the length may have to be
    // returned instead.
    if (output < sizeof(ULONG)) return Complete(Irp, STATUS_INVALID_PARAMETER);
    PStoragePdoExtension pdo = ExtensionOf(Device);
    PULONG recordLength;
    ExAcquireFastMutex(&pdo->Mutex);
    PVOID* record = RecordOf(pdo, Code, &recordLength);
    ULONG length = *recordLength;
    // A record of 100 bytes read with 40 bytes of output returns the number 100 and
    // STATUS_BUFFER_OVERFLOW; with 100 bytes it returns the record. An empty record succeeds with
    // no data.
    BOOLEAN fits = length <= output;
    if (fits && length != 0) RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, *record, length);
    ExReleaseFastMutex(&pdo->Mutex);
    if (fits) return Complete(Irp, STATUS_SUCCESS, length);
    *(PULONG)Irp->AssociatedIrp.SystemBuffer = length;
    return Complete(Irp, STATUS_BUFFER_OVERFLOW, sizeof(ULONG));
}

// An image name as the tracker keeps it, from the whole input.
NTSTATUS ChangeProcessList(PDEVICE_OBJECT Device, PIRP Irp, BOOLEAN Add) {
    ULONG length = StackOf(Irp)->Parameters.DeviceIoControl.InputBufferLength;
    // The name must be whole characters and its length must fit the 16 bits of a UNICODE_STRING,
    // so 65534 bytes is the longest. The entire input counts, including a NUL if the client sends
    // one.
    if (length == 0 || length > MaxRecordLength - 1 || length % sizeof(WCHAR) != 0) {
        return Complete(Irp, STATUS_INVALID_PARAMETER);
    }
    UNICODE_STRING name;
    name.Buffer = (PWSTR)Irp->AssociatedIrp.SystemBuffer;
    name.Length = name.MaximumLength = (USHORT)length;
    PPROCESS_LIST list = &ExtensionOf(Device)->AllowedProcesses;
    return Complete(Irp, Add ? ProcListAddNameAllAccess(list, &name, FALSE) : ProcListRemoveName(list, &name));
}

// Every image name with its NUL, then an empty one; or the length that needs.
NTSTATUS EnumProcesses(PDEVICE_OBJECT Device, PIRP Irp) {
    ULONG output = StackOf(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    if (output < sizeof(ULONG)) return Complete(Irp, STATUS_INVALID_PARAMETER);
    PPROCESS_LIST list = &ExtensionOf(Device)->AllowedProcesses;
    // One buffer serves each name in turn, with room for the longest name ChangeProcessList
    // accepts and its NUL: 65534 + 2 bytes after the header.
    ULONG entryBytes = PROCESS_NAME_RECORD_HEADER + MaxRecordLength + 1 + sizeof(WCHAR);
    PROCESS_NAME_RECORD* entry = (PROCESS_NAME_RECORD*)ExAllocatePoolWithTag(PagedPool, entryBytes, STORLIB_POOL_TAG);
    if (entry == NULL) return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES);
    PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    ULONG total = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG index = 0;; index++) {
        // The length is passed by address, so it is set afresh on each pass.
        ULONG length = entryBytes;
        status = ProcListEnumNames(list, index, TRUE, entry, &length);
        if (status == STATUS_NO_MORE_ENTRIES) {
            status = STATUS_SUCCESS;
            break;
        }
        if (!NT_SUCCESS(status)) break;
        // Room for the closing NUL is counted with every name. With 20 bytes of output and names
        // of 10 and 14 bytes, the first is copied (12 needed) and the second is not (26 needed).
        // The loop still runs on to add up the full size, and since total only grows, nothing is
        // copied after the first name that does not fit.
        if (total + entry->NameLength + sizeof(WCHAR) <= output) {
            RtlCopyMemory(buffer + total, entry->Name, entry->NameLength);
        }
        total += entry->NameLength;
    }
    ExFreePoolWithTag(entry, STORLIB_POOL_TAG);
    if (!NT_SUCCESS(status)) return Complete(Irp, status);
    total += sizeof(WCHAR);
    // In that example the caller gets the number 26 and none of the names. An empty list needs
    // only the 2-byte NUL, which always fits.
    if (total > output) {
        *(PULONG)buffer = total;
        return Complete(Irp, STATUS_BUFFER_OVERFLOW, sizeof(ULONG));
    }
    *(PWCHAR)(buffer + total - sizeof(WCHAR)) = UNICODE_NULL;
    return Complete(Irp, STATUS_SUCCESS, total);
}

}  // namespace

// Runs after the requestor has been admitted, so it checks sizes and values but no rights.
NTSTATUS PdoRecordsAndListsIoctl(PDEVICE_OBJECT Device, PIRP Irp, ULONG Code) {
    PPROCESS_LIST list = &ExtensionOf(Device)->AllowedProcesses;
    switch (Code) {
    case IOCTL_STORLIB_SET_ICON_RECORD:
    case IOCTL_STORLIB_SET_DATA_RECORD:
        return SetRecord(Device, Irp, Code);
    case IOCTL_STORLIB_GET_ICON_RECORD:
    case IOCTL_STORLIB_GET_DATA_RECORD:
        return GetRecord(Device, Irp, Code);
    case IOCTL_STORLIB_ADD_PROCESS:
    case IOCTL_STORLIB_REMOVE_PROCESS:
        return ChangeProcessList(Device, Irp, Code == IOCTL_STORLIB_ADD_PROCESS);
    case IOCTL_STORLIB_GET_PROCESS_COUNT: {
        if (StackOf(Irp)->Parameters.DeviceIoControl.OutputBufferLength != sizeof(ULONG)) {
            return Complete(Irp, STATUS_INVALID_PARAMETER);
        }
        *(PULONG)Irp->AssociatedIrp.SystemBuffer = ProcListCountNames(list);
        return Complete(Irp, STATUS_SUCCESS, sizeof(ULONG));
    }
    case IOCTL_STORLIB_ENUM_PROCESSES:
        return EnumProcesses(Device, Irp);
    case IOCTL_STORLIB_CLEAR_PROCESS_LIST:
        ProcListClear(list);
        return Complete(Irp, STATUS_SUCCESS);
    default:  // IOCTL_STORLIB_IS_CALLER_ALLOWED, of any process
        // The asking process is found through the thread recorded in the request, since the
        // current thread is the control thread. A request without a thread cannot be answered, and
        // STATUS_NOT_FOUND is the plain answer no.
        if (Irp->Tail.Overlay.Thread == NULL) return Complete(Irp, STATUS_INVALID_PARAMETER);
        return Complete(Irp, ProcListContainsProcess(list, PsGetThreadProcessId(Irp->Tail.Overlay.Thread))
                                 ? STATUS_SUCCESS
                                 : STATUS_NOT_FOUND);
    }
}
