// What the file services share: the handle's file and the caller's event referenced, the
// IRP sent and its status block delivered, and the fast I/O tables they try first.
#include "iop.h"

// Kernel callers skip the probe. For user mode the probe runs guarded, so a bad address comes back
// as a failure status instead of an exception.
NTSTATUS IopProbeIoStatus(KPROCESSOR_MODE Mode, PIO_STATUS_BLOCK IoStatusBlock) {
    if (Mode != UserMode) return STATUS_SUCCESS;
    return ExGuarded([&] { ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), sizeof(ULONG)); });
}

NTSTATUS IopReferenceServiceFile(HANDLE FileHandle, HANDLE EventHandle, IOP_FILE_SERVICE* Service) {
    *Service = {};
    Service->Mode = KeGetPreviousMode();
    OBJECT_HANDLE_INFORMATION handleInformation;
    NTSTATUS status = ObReferenceObjectByHandle(FileHandle, 0, IoFileObjectType, Service->Mode,
                                                (PVOID*)&Service->File, &handleInformation);
    if (!NT_SUCCESS(status)) return status;
    // A kernel caller gets every file right whatever its handle was granted, so the later test of
    // Access against Granted passes for it.
    Service->Granted = Service->Mode == UserMode ? handleInformation.GrantedAccess : FILE_ALL_ACCESS;
    if (!EventHandle) return STATUS_SUCCESS;
    status = ObReferenceObjectByHandle(EventHandle, EVENT_MODIFY_STATE, ExEventObjectType, Service->Mode,
                                       (PVOID*)&Service->Event, NULL);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(Service->File);
        Service->File = NULL;
        return status;
    }
    // Cleared before the request is sent, so a signal left from earlier use is not taken for this
    // request's completion.
    KeClearEvent(Service->Event);
    return STATUS_SUCCESS;
}

// Only a synchronous file is locked, which makes its requests take turns. Locked records it, so
// the release gives back only a lock that was taken.
VOID IopLockServiceFile(IOP_FILE_SERVICE* Service) {
    if (!(Service->File->Flags & FO_SYNCHRONOUS_IO)) return;
    IopAcquireFileObjectLock(Service->File);
    Service->Locked = TRUE;
}

VOID IopDereferenceServiceFile(IOP_FILE_SERVICE* Service) {
    // The lock lives in the file object, so it is released before the reference that keeps the
    // file alive. Emptying the record afterwards makes a second call do nothing.
    if (Service->Locked) IopReleaseFileObjectLock(Service->File);
    if (Service->Event) ObDereferenceObject(Service->Event);
    if (Service->File) ObDereferenceObject(Service->File);
    *Service = {};
}

PIRP IopAllocateServiceIrp(IOP_FILE_SERVICE* Service, UCHAR MajorFunction, UCHAR MinorFunction) {
    PIRP irp = IoAllocateIrp(IoGetRelatedDeviceObject(Service->File)->StackSize, FALSE);
    if (!irp) return NULL;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = MajorFunction;
    next->MinorFunction = MinorFunction;
    next->FileObject = Service->File;
    return irp;
}

NTSTATUS IopSendServiceIrp(IOP_FILE_SERVICE* Service, PIRP Irp, PIO_STATUS_BLOCK IoStatusBlock, BOOLEAN Wait) {
    // A synchronous file makes the request wait even when the caller did not ask for it.
    BOOLEAN waits = Wait || (Service->File->Flags & FO_SYNCHRONOUS_IO);
    if (Service->Event) ObReferenceObject(Service->Event);  // for the IRP, given up at its completion
    IO_STATUS_BLOCK ioStatus = {};
    // The local block serves only a request that waits, because it dies with this frame. Otherwise
    // the caller's own block is passed on, since completion may come after the return.
    NTSTATUS status =
        IopCallFileDriver(Service->File, Irp, Service->Mode, Service->Event, waits ? &ioStatus : IoStatusBlock, Wait);
    if (!waits) return status;
    NTSTATUS written = ExGuarded([&] { *IoStatusBlock = ioStatus; });
    return NT_SUCCESS(written) ? status : written;
}

NTSTATUS IopFinishFastIo(IOP_FILE_SERVICE* Service, const IO_STATUS_BLOCK& IoStatus, PIO_STATUS_BLOCK IoStatusBlock) {
    NTSTATUS written = ExGuarded([&] { *IoStatusBlock = IoStatus; });
    // The events are signalled even when writing the status block failed, so a waiter is still
    // woken; the write's failure becomes the return value.
    if (Service->Event) KeSetEvent(Service->Event, IO_NO_INCREMENT, FALSE);
    if (Service->File->Flags & FO_SYNCHRONOUS_IO) {
        Service->File->FinalStatus = IoStatus.Status;
        KeSetEvent(&Service->File->Event, IO_NO_INCREMENT, FALSE);
    }
    return NT_SUCCESS(written) ? IoStatus.Status : written;
}

// A table that ends before the routine does not offer it.
PFAST_IO_DISPATCH IopFastIoTable(PFILE_OBJECT FileObject, SIZE_T RoutineOffset) {
    PFAST_IO_DISPATCH table = IoGetRelatedDeviceObject(FileObject)->DriverObject->FastIoDispatch;
    if (!table || table->SizeOfFastIoDispatch < RoutineOffset + sizeof(PVOID)) return NULL;
    return *(PVOID*)((PUCHAR)table + RoutineOffset) ? table : NULL;
}

// Checks a list whose records each begin with the byte distance to the next, zero in the last.
// With Length 40 and a first distance of 24, record one may need up to 24 bytes and the one at
// offset 24 up to 16. ErrorOffset ends as the offset of the last record examined, on success too.
BOOLEAN IopCheckChainedList(const UCHAR* List, ULONG Length, ULONG (*RecordLength)(const UCHAR* Record, ULONG Room),
                            PULONG ErrorOffset) {
    for (ULONG offset = 0;;) {
        *ErrorOffset = offset;
        ULONG room = Length - offset;
        if (room < sizeof(ULONG)) return FALSE;
        ULONG next = *(const ULONG*)(List + offset);
        // A nonzero distance below room keeps the next offset inside the list, so the subtraction
        // above cannot wrap and the loop ends.
        if (next % sizeof(ULONG) || (next && next >= room)) return FALSE;
        ULONG needed = RecordLength(List + offset, next ? next : room);
        if (!needed || needed > (next ? next : room)) return FALSE;
        if (!next) return TRUE;
        offset += next;
    }
}

NTSTATUS IopCaptureBuffer(KPROCESSOR_MODE Mode, const VOID* Buffer, ULONG Length, PUCHAR* Copy) {
    *Copy = NULL;
    // An empty buffer succeeds with a NULL copy, so callers must not take NULL for failure.
    if (!Length) return STATUS_SUCCESS;
    auto copy = (PUCHAR)ExAllocatePoolWithTag(PagedPool, Length, IOP_TAG_CAPTURE);
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    // Probe and copy share one guard because user memory can become invalid between them.
    NTSTATUS status = ExGuarded([&] {
        if (Mode == UserMode) ProbeForRead((PVOID)Buffer, Length, sizeof(UCHAR));
        RtlCopyMemory(copy, Buffer, Length);
    });
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(copy, IOP_TAG_CAPTURE);
        return status;
    }
    *Copy = copy;
    return STATUS_SUCCESS;
}

// On success the caller holds the referenced, possibly locked file and the IRP; on failure nothing
// is left to release.
NTSTATUS IopStartServiceRequest(HANDLE FileHandle, HANDLE EventHandle, ACCESS_MASK Access, UCHAR MajorFunction,
                                UCHAR MinorFunction, IOP_FILE_SERVICE* Service, PIRP* Irp) {
    *Irp = NULL;
    NTSTATUS status = IopReferenceServiceFile(FileHandle, EventHandle, Service);
    if (!NT_SUCCESS(status)) return status;
    // One matching bit is enough: a mask of two rights passes when either was granted.
    if (Access && !(Service->Granted & Access)) {
        IopDereferenceServiceFile(Service);
        return STATUS_ACCESS_DENIED;
    }
    IopLockServiceFile(Service);
    *Irp = IopAllocateServiceIrp(Service, MajorFunction, MinorFunction);
    if (*Irp) return STATUS_SUCCESS;
    IopDereferenceServiceFile(Service);
    return STATUS_INSUFFICIENT_RESOURCES;
}
