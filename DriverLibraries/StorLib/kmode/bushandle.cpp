// Bus handles that the driver opens in a caller's process and the record each may carry: a
// storage's owner, whose handle's closing destroys the storage, or a mount still to be
// completed, whose handle's closing unmounts the media.
#include "eventlog.h"
#include "storlibp.h"
#include "storpdo.h"

namespace {

// Holds only for file objects opened on the bus device itself, since the extension is read as the
// bus's without a check.
PBusFdoExtension BusOf(PFILE_OBJECT FileObject) { return (PBusFdoExtension)FileObject->DeviceObject->DeviceExtension; }

// The type and size stamps tell the record kinds apart, and NULL matches neither. The stamps are
// read from the record, so it must still be allocated.
BOOLEAN IsRecordOfKind(PVOID Record, USHORT NodeType) {
    PBusHandleRecord record = (PBusHandleRecord)Record;
    return record != NULL && record->NodeTypeCode == NodeType && record->NodeByteSize == sizeof(*record);
}

}  // namespace

// The reference on the storage's device lasts until BusFreeHandleRecord, so a late handle close
// still finds the device. The file object is stored without a reference: for an owner, the one
// held in the storage's extension covers it.
PBusHandleRecord BusAllocateHandleRecord(USHORT NodeType, PDEVICE_OBJECT Storage, PFILE_OBJECT FileObject) {
    PBusHandleRecord record =
        (PBusHandleRecord)ExAllocatePoolWithTag(PagedPool, sizeof(BusHandleRecord), STORLIB_POOL_TAG);
    if (record == NULL) return NULL;
    record->NodeTypeCode = NodeType;
    record->NodeByteSize = sizeof(*record);
    record->Storage = Storage;
    record->FileObject = FileObject;
    ObReferenceObject(Storage);
    return record;
}

VOID BusFreeHandleRecord(PBusHandleRecord Record) {
    ObDereferenceObject(Record->Storage);
    ExFreePoolWithTag(Record, STORLIB_POOL_TAG);
}

// Test and clear share one hold of the mutex, so when a drop and a handle's cleanup race, one gets
// the record and the other NULL. A record of another kind stays on the handle.
PVOID TakeBusHandleRecordOfKind(PFILE_OBJECT FileObject, USHORT NodeType) {
    PBusFdoExtension bus = BusOf(FileObject);
    ExAcquireFastMutex(&bus->Mutex);
    PVOID record = FileObject->FsContext2;
    BOOLEAN ofKind = IsRecordOfKind(record, NodeType);
    if (ofKind) FileObject->FsContext2 = NULL;
    ExReleaseFastMutex(&bus->Mutex);
    return ofKind ? record : NULL;
}

// On success the caller owes both a ZwClose and an ObDereferenceObject; on failure neither, and
// the value left in *Handle must not be used.
NTSTATUS OpenBusHandleForCaller(PHANDLE Handle, PFILE_OBJECT* FileObject) {
    UNICODE_STRING name;
    UNICODE_STRING prefix;
    RtlInitUnicodeString(&prefix, u"\\Device\\");
    NTSTATUS status = FormatGuidString(&FsStorLibBusGuid, &prefix, NULL, STORLIB_POOL_TAG, &name);
    if (!NT_SUCCESS(status)) {
        EVENTLOG_WRITE(status, __LINE__, NULL);
        return status;
    }
    OBJECT_ATTRIBUTES attributes;
    // Without OBJ_KERNEL_HANDLE the handle lands in the current process's table, so the end of
    // that process closes it.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    IO_STATUS_BLOCK ioStatus;
    status = ZwOpenFile(Handle, 0, &attributes, &ioStatus, 0, FILE_NON_DIRECTORY_FILE);
    ExFreePoolWithTag(name.Buffer, STORLIB_POOL_TAG);
    if (!NT_SUCCESS(status)) {
        EVENTLOG_WRITE(status, __LINE__, NULL);
        return status;
    }
    status = ObReferenceObjectByHandle(*Handle, 0, IoFileObjectType, UserMode, (PVOID*)FileObject, NULL);
    if (!NT_SUCCESS(status)) {
        EVENTLOG_WRITE(status, __LINE__, NULL);
        ZwClose(*Handle);
    }
    return status;
}

VOID SetBusHandleRecord(PFILE_OBJECT FileObject, PVOID Record) {
    PBusFdoExtension bus = BusOf(FileObject);
    ExAcquireFastMutex(&bus->Mutex);
    FileObject->FsContext2 = Record;
    ExReleaseFastMutex(&bus->Mutex);
}

// With Clear the record becomes the caller's to free; without it the record stays on the handle,
// where another taker can still remove and free it.
PVOID TakeBusHandleRecord(PFILE_OBJECT FileObject, BOOLEAN Clear) {
    PBusFdoExtension bus = BusOf(FileObject);
    ExAcquireFastMutex(&bus->Mutex);
    PVOID record = FileObject->FsContext2;
    if (Clear) FileObject->FsContext2 = NULL;
    ExReleaseFastMutex(&bus->Mutex);
    return record;
}

VOID BusHandleRecordClosed(PVOID Record) {
    if (IsRecordOfKind(Record, STORLIB_NTC_STORAGE_OWNER_RECORD)) {
        OwnerHandleClosed(Record);
    } else if (IsRecordOfKind(Record, STORLIB_NTC_PENDING_MOUNT_RECORD)) {
        PendingMountHandleClosed(Record);
    }
}

NTSTATUS BusRegisterOwner(PDEVICE_OBJECT Storage) {
    PStoragePdoExtension pdo = PdoExtensionOf(Storage);
    HANDLE handle;
    PFILE_OBJECT fileObject;
    NTSTATUS status = OpenBusHandleForCaller(&handle, &fileObject);
    if (!NT_SUCCESS(status)) return status;
    PBusHandleRecord record = BusAllocateHandleRecord(STORLIB_NTC_STORAGE_OWNER_RECORD, Storage, fileObject);
    if (record == NULL) {
        ZwClose(handle);
        ObDereferenceObject(fileObject);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Test and set under one hold: of two registrations at once, the second finds the field filled
    // and gets STATUS_INVALID_DEVICE_STATE.
    ExAcquireFastMutex(&pdo->Mutex);
    BOOLEAN taken = pdo->OwnerFileObject != NULL;
    if (!taken) {
        pdo->OwnerFileObject = fileObject;  // keeps the reference
        pdo->OwnerProcessId = PsGetCurrentProcessId();
    }
    ExReleaseFastMutex(&pdo->Mutex);
    // The losing record was never put on its handle, so closing that handle cannot start a
    // teardown of the storage the first owner holds.
    if (taken) {
        BusFreeHandleRecord(record);
        ZwClose(handle);
        ObDereferenceObject(fileObject);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The handle stays open in the caller's process, unknown to it, until the process ends.
    SetBusHandleRecord(fileObject, record);
    return STATUS_SUCCESS;
}

// The owner must already be out of the storage's extension: if the handle's close took the record
// first, OwnerHandleClosed would otherwise release the same reference again. The file object is
// released last because taking the record still reads it.
VOID BusDropOwner(PFILE_OBJECT OwnerFileObject) {
    PVOID record = TakeBusHandleRecordOfKind(OwnerFileObject, STORLIB_NTC_STORAGE_OWNER_RECORD);
    if (record != NULL) BusFreeHandleRecord((PBusHandleRecord)record);
    ObDereferenceObject(OwnerFileObject);
}

VOID OwnerHandleClosed(PVOID Record) {
    PBusHandleRecord record = (PBusHandleRecord)Record;
    PStoragePdoExtension pdo = PdoExtensionOf(record->Storage);
    ExAcquireFastMutex(&pdo->Mutex);
    // An owner dropped meanwhile leaves the storage in place.
    BOOLEAN owner = pdo->OwnerFileObject == record->FileObject;
    if (owner) {
        pdo->OwnerFileObject = NULL;
        pdo->OwnerProcessId = NULL;
    }
    ExReleaseFastMutex(&pdo->Mutex);
    // Whoever empties the owner field releases the registration's reference, so it is released
    // once.
    if (owner) {
        ObDereferenceObject(record->FileObject);
        PdoQueueTeardown(record->Storage, DelayedWorkQueue);
    }
    // Comes last because the teardown call still needs the storage that this record references.
    BusFreeHandleRecord(record);
}
