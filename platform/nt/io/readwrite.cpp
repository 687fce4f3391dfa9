// NtReadFile and NtWriteFile. The offset is the caller's, or a synchronous file's current
// byte offset (none given, or FILE_USE_FILE_POINTER_POSITION), which its driver advances; a
// handle that may only append writes at the end. The buffer goes to the driver as its
// device asks. A synchronous file's request is waited for; another returns STATUS_PENDING
// while its driver works, its status block and event reached at completion.
#include "iop.h"

#ifndef EVENT_MODIFY_STATE
#define EVENT_MODIFY_STATE 0x0002
#endif

namespace {

struct IOP_TRANSFER {
    UCHAR MajorFunction;
    PVOID Buffer;
    ULONG Length;
    LARGE_INTEGER Offset;
    BOOLEAN OffsetGiven;
    ULONG Key;
};

BOOLEAN IopUsesFilePointer(const IOP_TRANSFER& Transfer) {
    return !Transfer.OffsetGiven ||
           (Transfer.Offset.LowPart == FILE_USE_FILE_POINTER_POSITION && Transfer.Offset.HighPart == -1);
}

// The I/O manager reads the offset and key and writes the status block; the buffer is probed
// for the access the transfer makes of it.
NTSTATUS IopCaptureTransfer(KPROCESSOR_MODE Mode, PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER ByteOffset,
                            PULONG Key, IOP_TRANSFER* Transfer) {
    return ExGuarded([&] {
        if (Mode == UserMode) {
            ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), sizeof(ULONG));
            if (Transfer->MajorFunction == IRP_MJ_READ) ProbeForWrite(Transfer->Buffer, Transfer->Length, sizeof(UCHAR));
            else ProbeForRead(Transfer->Buffer, Transfer->Length, sizeof(UCHAR));
            if (ByteOffset) ProbeForRead(ByteOffset, sizeof(LARGE_INTEGER), sizeof(ULONG));
            if (Key) ProbeForRead(Key, sizeof(ULONG), sizeof(ULONG));
        }
        Transfer->OffsetGiven = ByteOffset != NULL;
        if (ByteOffset) Transfer->Offset = *ByteOffset;
        Transfer->Key = Key ? *Key : 0;
    });
}

// A read needs read access; a write needs write or append access, and append alone writes at
// the end whatever offset was asked for.
NTSTATUS IopCheckTransferAccess(ACCESS_MASK Granted, IOP_TRANSFER* Transfer) {
    if (Transfer->MajorFunction == IRP_MJ_READ) return (Granted & FILE_READ_DATA) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    if (Granted & FILE_WRITE_DATA) return STATUS_SUCCESS;
    if (!(Granted & FILE_APPEND_DATA)) return STATUS_ACCESS_DENIED;
    Transfer->Offset.LowPart = FILE_WRITE_TO_END_OF_FILE;
    Transfer->Offset.HighPart = -1;
    Transfer->OffsetGiven = TRUE;
    return STATUS_SUCCESS;
}

// An unbuffered file moves whole sectors from buffers the device can reach.
NTSTATUS IopCheckUnbuffered(PFILE_OBJECT FileObject, const IOP_TRANSFER& Transfer) {
    if (!(FileObject->Flags & FO_NO_INTERMEDIATE_BUFFERING)) return STATUS_SUCCESS;
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(FileObject);
    ULONG sector = device->SectorSize ? device->SectorSize : 1;
    BOOLEAN toEnd = Transfer.Offset.LowPart == FILE_WRITE_TO_END_OF_FILE && Transfer.Offset.HighPart == -1;
    if (Transfer.Length % sector || (!toEnd && Transfer.Offset.QuadPart % sector)) return STATUS_INVALID_PARAMETER;
    if ((ULONG_PTR)Transfer.Buffer & device->AlignmentRequirement) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

PIRP IopBuildTransferIrp(PFILE_OBJECT FileObject, const IOP_TRANSFER& Transfer, KPROCESSOR_MODE Mode,
                         NTSTATUS* Status) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(FileObject);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) {
        *Status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = Transfer.MajorFunction;
    next->FileObject = FileObject;
    next->Parameters.Read.Length = Transfer.Length;
    next->Parameters.Read.Key = Transfer.Key;
    next->Parameters.Read.ByteOffset = Transfer.Offset;
    if (FileObject->Flags & FO_NO_INTERMEDIATE_BUFFERING) irp->Flags |= IRP_NOCACHE;
    *Status = IopBuildTransferBuffer(irp, device, Transfer.MajorFunction, Transfer.Buffer, Transfer.Length, Mode,
                                     PsGetCurrentProcess());
    if (NT_SUCCESS(*Status)) return irp;
    IopFreeIrpBuffers(irp);
    IoFreeIrp(irp);
    return NULL;
}

// A synchronous file the cache holds is read or written through the driver's fast I/O
// when it offers it and does the whole transfer (a read that reaches the end counts); FALSE
// leaves the transfer to an IRP.
BOOLEAN IopFastTransfer(PFILE_OBJECT FileObject, IOP_TRANSFER& Transfer, PKEVENT Event,
                        PIO_STATUS_BLOCK IoStatusBlock, NTSTATUS* Status) {
    if (!(FileObject->Flags & FO_SYNCHRONOUS_IO) || !FileObject->PrivateCacheMap) return FALSE;
    BOOLEAN read = Transfer.MajorFunction == IRP_MJ_READ;
    PFAST_IO_DISPATCH table = read ? IOP_FAST_IO(FileObject, FastIoRead) : IOP_FAST_IO(FileObject, FastIoWrite);
    if (!table) return FALSE;
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(FileObject);
    IO_STATUS_BLOCK ioStatus = {};
    BOOLEAN done = FALSE;
    NTSTATUS raised = ExGuarded([&] {
        done = (read ? table->FastIoRead : table->FastIoWrite)(FileObject, &Transfer.Offset, Transfer.Length, TRUE,
                                                              Transfer.Key, Transfer.Buffer, &ioStatus, device);
    });
    if (!NT_SUCCESS(raised)) {
        *Status = raised;
        return TRUE;
    }
    if (!done || (ioStatus.Status != STATUS_SUCCESS && !(read && ioStatus.Status == STATUS_END_OF_FILE))) return FALSE;
    IOP_FILE_SERVICE service = {KernelMode, FileObject, 0, Event, FALSE};
    *Status = IopFinishFastIo(&service, ioStatus, IoStatusBlock);
    return TRUE;
}

// Runs with the file's lock held for a synchronous file, so its current byte offset is read
// and advanced by one request at a time.
NTSTATUS IopSendTransfer(PFILE_OBJECT FileObject, IOP_TRANSFER& Transfer, KPROCESSOR_MODE Mode, PKEVENT Event,
                         PIO_STATUS_BLOCK IoStatusBlock) {
    BOOLEAN synchronous = (FileObject->Flags & FO_SYNCHRONOUS_IO) != 0;
    // Pipes and mailslots have no position: any handle of theirs may leave the offset out.
    if (IopUsesFilePointer(Transfer)) {
        if (!synchronous && !(FileObject->Flags & (FO_NAMED_PIPE | FO_MAILSLOT))) return STATUS_INVALID_PARAMETER;
        Transfer.Offset = FileObject->CurrentByteOffset;
    }
    NTSTATUS status = IopCheckUnbuffered(FileObject, Transfer);
    if (!NT_SUCCESS(status)) return status;
    if (IopFastTransfer(FileObject, Transfer, Event, IoStatusBlock, &status)) return status;
    PIRP irp = IopBuildTransferIrp(FileObject, Transfer, Mode, &status);
    if (!irp) return status;
    if (Event) ObReferenceObject(Event);  // for the IRP, given up at its completion
    IO_STATUS_BLOCK ioStatus = {};
    status = IopCallFileDriver(FileObject, irp, Mode, Event, synchronous ? &ioStatus : IoStatusBlock, FALSE);
    if (synchronous) *IoStatusBlock = ioStatus;
    return status;
}

NTSTATUS IopTransferFile(HANDLE FileHandle, HANDLE EventHandle, PIO_APC_ROUTINE ApcRoutine,
                         PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER ByteOffset, PULONG Key,
                         IOP_TRANSFER Transfer) {
    if (ApcRoutine) return STATUS_NOT_SUPPORTED;
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    NTSTATUS status = IopCaptureTransfer(mode, IoStatusBlock, ByteOffset, Key, &Transfer);
    if (!NT_SUCCESS(status)) return status;
    PFILE_OBJECT file;
    OBJECT_HANDLE_INFORMATION handleInformation;
    status = ObReferenceObjectByHandle(FileHandle, 0, IoFileObjectType, mode, (PVOID*)&file, &handleInformation);
    if (!NT_SUCCESS(status)) return status;
    status = IopCheckTransferAccess(mode == UserMode ? handleInformation.GrantedAccess : FILE_ALL_ACCESS, &Transfer);
    PKEVENT event = NULL;
    if (NT_SUCCESS(status) && EventHandle) {
        status = ObReferenceObjectByHandle(EventHandle, EVENT_MODIFY_STATE, ExEventObjectType, mode, (PVOID*)&event,
                                           NULL);
        if (NT_SUCCESS(status)) KeClearEvent(event);
    }
    if (NT_SUCCESS(status)) {
        BOOLEAN synchronous = (file->Flags & FO_SYNCHRONOUS_IO) != 0;
        if (synchronous) IopAcquireFileObjectLock(file);
        status = IopSendTransfer(file, Transfer, mode, event, IoStatusBlock);
        if (synchronous) IopReleaseFileObjectLock(file);
    }
    if (event) ObDereferenceObject(event);
    ObDereferenceObject(file);
    return status;
}

}  // namespace

NTSTATUS NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                    PULONG Key) {
    return IopTransferFile(FileHandle, Event, ApcRoutine, IoStatusBlock, ByteOffset, Key,
                           {IRP_MJ_READ, Buffer, Length, {}, FALSE, 0});
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                    PULONG Key) {
    KI_KERNEL_MODE_CALL kernel;
    return NtReadFile(FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, Buffer, Length, ByteOffset, Key);
}

NTSTATUS NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                     PULONG Key) {
    return IopTransferFile(FileHandle, Event, ApcRoutine, IoStatusBlock, ByteOffset, Key,
                           {IRP_MJ_WRITE, Buffer, Length, {}, FALSE, 0});
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                     PULONG Key) {
    KI_KERNEL_MODE_CALL kernel;
    return NtWriteFile(FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, Buffer, Length, ByteOffset, Key);
}
