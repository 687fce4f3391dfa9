// NtLockFile and NtUnlockFile: byte-range locks of a handle that can read or write, tried
// through the driver's fast I/O routine first and sent as IRP_MJ_LOCK_CONTROL when it
// declines. The lock's length travels beside the IRP in pool (its auxiliary buffer, freed
// at completion). A synchronous file's lock request is waited for, granted or refused; an
// asynchronous file's returns STATUS_PENDING while it waits for its range, its status block
// and event reached once it is granted. An unlock is always waited for.
#include "iop.h"

namespace {

struct IOP_LOCK_RANGE {
    LARGE_INTEGER Offset;
    LARGE_INTEGER Length;
    ULONG Key;
    BOOLEAN FailImmediately;
    BOOLEAN Exclusive;
};

NTSTATUS IopCaptureLockRange(KPROCESSOR_MODE Mode, PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER ByteOffset,
                             PLARGE_INTEGER Length, IOP_LOCK_RANGE* Range) {
    return ExGuarded([&] {
        if (Mode == UserMode) {
            ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), sizeof(ULONG));
            ProbeForRead(ByteOffset, sizeof(LARGE_INTEGER), sizeof(ULONG));
            ProbeForRead(Length, sizeof(LARGE_INTEGER), sizeof(ULONG));
        }
        Range->Offset = *ByteOffset;
        Range->Length = *Length;
    });
}

// A lock or unlock is of a handle that may read or write the file.
NTSTATUS IopReferenceLockFile(HANDLE FileHandle, HANDLE EventHandle, IOP_FILE_SERVICE* Service) {
    NTSTATUS status = IopReferenceServiceFile(FileHandle, EventHandle, Service);
    if (!NT_SUCCESS(status)) return status;
    if (Service->Granted & (FILE_READ_DATA | FILE_WRITE_DATA)) return STATUS_SUCCESS;
    IopDereferenceServiceFile(Service);
    return STATUS_ACCESS_DENIED;
}

BOOLEAN IopFastLock(IOP_FILE_SERVICE* Service, IOP_LOCK_RANGE* Range, UCHAR MinorFunction, PIO_STATUS_BLOCK IoStatus) {
    PFILE_OBJECT file = Service->File;
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    if (MinorFunction == IRP_MN_LOCK) {
        PFAST_IO_DISPATCH table = IOP_FAST_IO(file, FastIoLock);
        return table && table->FastIoLock(file, &Range->Offset, &Range->Length, PsGetCurrentProcess(), Range->Key,
                                          Range->FailImmediately, Range->Exclusive, IoStatus, device);
    }
    PFAST_IO_DISPATCH table = IOP_FAST_IO(file, FastIoUnlockSingle);
    return table && table->FastIoUnlockSingle(file, &Range->Offset, &Range->Length, PsGetCurrentProcess(), Range->Key,
                                              IoStatus, device);
}

NTSTATUS IopSendLockControl(IOP_FILE_SERVICE* Service, IOP_LOCK_RANGE* Range, UCHAR MinorFunction,
                            PIO_STATUS_BLOCK IoStatusBlock) {
    IO_STATUS_BLOCK fast = {};
    if (IopFastLock(Service, Range, MinorFunction, &fast)) return IopFinishFastIo(Service, fast, IoStatusBlock);
    PIRP irp = IopAllocateServiceIrp(Service, IRP_MJ_LOCK_CONTROL, MinorFunction);
    auto length = (PLARGE_INTEGER)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(LARGE_INTEGER), IOP_TAG_LOCK_LENGTH);
    if (!irp || !length) {
        if (irp) IoFreeIrp(irp);
        if (length) ExFreePoolWithTag(length, IOP_TAG_LOCK_LENGTH);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *length = Range->Length;
    irp->Tail.Overlay.AuxiliaryBuffer = (PCHAR)length;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.LockControl.Length = length;
    next->Parameters.LockControl.ByteOffset = Range->Offset;
    next->Parameters.LockControl.Key = Range->Key;
    if (Range->FailImmediately) next->Flags |= SL_FAIL_IMMEDIATELY;
    if (Range->Exclusive) next->Flags |= SL_EXCLUSIVE_LOCK;
    return IopSendServiceIrp(Service, irp, IoStatusBlock, MinorFunction != IRP_MN_LOCK);
}

// Both services: the range captured, the handle's file checked and taken alone while it is
// synchronous, and the request made.
NTSTATUS IopLockService(HANDLE FileHandle, HANDLE Event, PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER ByteOffset,
                        PLARGE_INTEGER Length, IOP_LOCK_RANGE Range, UCHAR MinorFunction) {
    NTSTATUS status = IopCaptureLockRange(KeGetPreviousMode(), IoStatusBlock, ByteOffset, Length, &Range);
    if (!NT_SUCCESS(status)) return status;
    IOP_FILE_SERVICE service;
    status = IopReferenceLockFile(FileHandle, Event, &service);
    if (!NT_SUCCESS(status)) return status;
    IopLockServiceFile(&service);
    if (MinorFunction == IRP_MN_LOCK) service.File->LockOperation = TRUE;  // its last handle's close unlocks the rest
    status = IopSendLockControl(&service, &Range, MinorFunction, IoStatusBlock);
    IopDereferenceServiceFile(&service);
    return status;
}

}  // namespace

NTSTATUS NtLockFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER ByteOffset, PLARGE_INTEGER Length, ULONG Key,
                    BOOLEAN FailImmediately, BOOLEAN ExclusiveLock) {
    if (ApcRoutine) return STATUS_NOT_SUPPORTED;
    return IopLockService(FileHandle, Event, IoStatusBlock, ByteOffset, Length,
                          {{}, {}, Key, FailImmediately, ExclusiveLock}, IRP_MN_LOCK);
}

NTSTATUS NtUnlockFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER ByteOffset,
                      PLARGE_INTEGER Length, ULONG Key) {
    return IopLockService(FileHandle, NULL, IoStatusBlock, ByteOffset, Length, {{}, {}, Key, FALSE, FALSE},
                          IRP_MN_UNLOCK_SINGLE);
}
