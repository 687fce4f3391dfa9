// Control requests on an open file: NtDeviceIoControlFile and NtFsControlFile. They return
// when the request is done; a driver that pends it is waited for.
#include "iop.h"

#ifndef EVENT_MODIFY_STATE
#define EVENT_MODIFY_STATE 0x0002
#endif

namespace {

struct IOP_CONTROL_REQUEST {
    UCHAR MajorFunction;
    ULONG IoControlCode;
    PVOID InputBuffer;
    ULONG InputBufferLength;
    PVOID OutputBuffer;
    ULONG OutputBufferLength;
};

// The access bits of a control code name what a caller's handle must grant.
BOOLEAN IopControlAccessGranted(ULONG IoControlCode, ACCESS_MASK GrantedAccess) {
    ULONG required = (IoControlCode >> 14) & 3;
    if ((required & FILE_READ_ACCESS) && !(GrantedAccess & FILE_READ_DATA)) return FALSE;
    if ((required & FILE_WRITE_ACCESS) && !(GrantedAccess & FILE_WRITE_DATA)) return FALSE;
    return TRUE;
}

// The buffers the I/O manager itself reads or writes; METHOD_NEITHER buffers are the
// driver's to probe, and a direct output buffer is probed when it is locked.
NTSTATUS IopProbeControlArguments(PIO_STATUS_BLOCK IoStatusBlock, const IOP_CONTROL_REQUEST& Request) {
    ULONG method = METHOD_FROM_CTL_CODE(Request.IoControlCode);
    try {
        ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), sizeof(ULONG));
        if (method == METHOD_NEITHER) return STATUS_SUCCESS;
        ProbeForRead(Request.InputBuffer, Request.InputBufferLength, sizeof(UCHAR));
        if (method == METHOD_BUFFERED) ProbeForWrite(Request.OutputBuffer, Request.OutputBufferLength, sizeof(UCHAR));
    } catch (const NT_RAISED_STATUS& raised) {
        return raised.Status;
    }
    return STATUS_SUCCESS;
}

PIRP IopBuildControlIrp(PFILE_OBJECT FileObject, PDEVICE_OBJECT DeviceObject, const IOP_CONTROL_REQUEST& Request,
                        KPROCESSOR_MODE RequestorMode, NTSTATUS* Status) {
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (!irp) {
        *Status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = Request.MajorFunction;
    next->MinorFunction = Request.MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL ? IRP_MN_USER_FS_REQUEST : 0;
    next->FileObject = FileObject;
    next->Parameters.DeviceIoControl.OutputBufferLength = Request.OutputBufferLength;
    next->Parameters.DeviceIoControl.InputBufferLength = Request.InputBufferLength;
    next->Parameters.DeviceIoControl.IoControlCode = Request.IoControlCode;
    *Status = IopBuildControlBuffers(irp, Request.IoControlCode, Request.InputBuffer, Request.InputBufferLength,
                                     Request.OutputBuffer, Request.OutputBufferLength, RequestorMode,
                                     PsGetCurrentProcess());
    if (NT_SUCCESS(*Status)) return irp;
    IopFreeIrpBuffers(irp);
    IoFreeIrp(irp);
    return NULL;
}

NTSTATUS IopSendControlRequest(PFILE_OBJECT FileObject, const IOP_CONTROL_REQUEST& Request,
                               KPROCESSOR_MODE RequestorMode, PIO_STATUS_BLOCK IoStatus, BOOLEAN* Sent) {
    NTSTATUS status;
    PIRP irp = IopBuildControlIrp(FileObject, IoGetRelatedDeviceObject(FileObject), Request, RequestorMode, &status);
    if (!irp) return status;
    *Sent = TRUE;
    return IopCallFileDriver(FileObject, irp, RequestorMode, NULL, IoStatus, TRUE);
}

NTSTATUS IopXxxControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PIO_STATUS_BLOCK IoStatusBlock,
                           const IOP_CONTROL_REQUEST& Request) {
    if (ApcRoutine) return STATUS_NOT_SUPPORTED;
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    NTSTATUS status = mode == UserMode ? IopProbeControlArguments(IoStatusBlock, Request) : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    PFILE_OBJECT file;
    OBJECT_HANDLE_INFORMATION handleInformation;
    status = ObReferenceObjectByHandle(FileHandle, 0, IoFileObjectType, mode, (PVOID*)&file, &handleInformation);
    if (!NT_SUCCESS(status)) return status;
    if (mode == UserMode && !IopControlAccessGranted(Request.IoControlCode, handleInformation.GrantedAccess)) {
        ObDereferenceObject(file);
        return STATUS_ACCESS_DENIED;
    }
    // A deleted device takes no new requests; cleanup and close of its files still reach it.
    if (file->DeviceObject && IopDeviceExtension(file->DeviceObject)->DeletePending) {
        ObDereferenceObject(file);
        return STATUS_NO_SUCH_DEVICE;
    }
    PKEVENT event = NULL;
    if (Event) {
        status = ObReferenceObjectByHandle(Event, EVENT_MODIFY_STATE, ExEventObjectType, mode, (PVOID*)&event, NULL);
        if (!NT_SUCCESS(status)) {
            ObDereferenceObject(file);
            return status;
        }
        KeClearEvent(event);
    }
    BOOLEAN synchronous = (file->Flags & FO_SYNCHRONOUS_IO) != 0;
    if (synchronous) IopAcquireFileObjectLock(file);
    IO_STATUS_BLOCK ioStatus = {};
    BOOLEAN sent = FALSE;
    status = IopSendControlRequest(file, Request, mode, &ioStatus, &sent);
    if (synchronous) IopReleaseFileObjectLock(file);
    if (sent) *IoStatusBlock = ioStatus;
    if (event) {
        KeSetEvent(event, 0, FALSE);
        ObDereferenceObject(event);
    }
    ObDereferenceObject(file);
    return status;
}

}  // namespace

NTSTATUS NtDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                               PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode, PVOID InputBuffer,
                               ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength) {
    return IopXxxControlFile(
        FileHandle, Event, ApcRoutine, IoStatusBlock,
        {IRP_MJ_DEVICE_CONTROL, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength});
}

NTSTATUS ZwDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                               PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode, PVOID InputBuffer,
                               ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength) {
    KI_KERNEL_MODE_CALL kernel;
    return NtDeviceIoControlFile(FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, IoControlCode, InputBuffer,
                                 InputBufferLength, OutputBuffer, OutputBufferLength);
}

NTSTATUS NtFsControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                         PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode, PVOID InputBuffer,
                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength) {
    return IopXxxControlFile(
        FileHandle, Event, ApcRoutine, IoStatusBlock,
        {IRP_MJ_FILE_SYSTEM_CONTROL, FsControlCode, InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength});
}

NTSTATUS ZwFsControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                         PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode, PVOID InputBuffer,
                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength) {
    KI_KERNEL_MODE_CALL kernel;
    return NtFsControlFile(FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, FsControlCode, InputBuffer,
                           InputBufferLength, OutputBuffer, OutputBufferLength);
}
