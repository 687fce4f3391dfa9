// NtFlushBuffersFile: the driver writes what it holds of the file out to its medium. A
// handle that can neither write nor append has nothing to flush.
#include "iop.h"

// Sends one IRP_MJ_FLUSH_BUFFERS to the device that serves the file and returns its status. The
// status block is probed, the handle checked, the request sent, and only then is the result copied
// back to the caller.
NTSTATUS NtFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    NTSTATUS status = STATUS_SUCCESS;
    if (mode == UserMode)
        status = ExGuarded([&] { ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), sizeof(ULONG)); });
    if (!NT_SUCCESS(status)) return status;
    PFILE_OBJECT file;
    OBJECT_HANDLE_INFORMATION handleInformation;
    // No access is asked for here because either of two rights will do; the granted mask is tested
    // by hand below.
    status = ObReferenceObjectByHandle(FileHandle, 0, IoFileObjectType, mode, (PVOID*)&file, &handleInformation);
    if (!NT_SUCCESS(status)) return status;
    if (mode == UserMode && !(handleInformation.GrantedAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA))) {
        ObDereferenceObject(file);
        return STATUS_ACCESS_DENIED;
    }
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    // The answer when no IRP can be allocated; the caller's status block then stays unwritten.
    status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp) {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
        next->FileObject = file;
        BOOLEAN synchronous = (file->Flags & FO_SYNCHRONOUS_IO) != 0;
        if (synchronous) IopAcquireFileObjectLock(file);
        status = IopCallFileDriver(file, irp, mode, NULL, &ioStatus, TRUE);
        if (synchronous) IopReleaseFileObjectLock(file);
    }
    ObDereferenceObject(file);
    if (!irp) return status;
    // The probe does not keep user memory mapped, so this write is guarded too, and its failure
    // replaces the driver's status.
    NTSTATUS written = ExGuarded([&] { *IoStatusBlock = ioStatus; });
    return NT_SUCCESS(written) ? status : written;
}

NTSTATUS ZwFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
    KI_KERNEL_MODE_CALL kernel;
    return NtFlushBuffersFile(FileHandle, IoStatusBlock);
}
