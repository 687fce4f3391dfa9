// Control requests on an open file: NtDeviceIoControlFile and NtFsControlFile. A synchronous
// file's request is waited for; on any other handle a request the driver pends answers
// STATUS_PENDING, its status block and event reached at completion, as reads and writes do.
#include "iop.h"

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

// The IRP's parameters and buffers; a failure frees it.
NTSTATUS IopPrepareControlIrp(PIRP Irp, const IOP_CONTROL_REQUEST& Request, KPROCESSOR_MODE RequestorMode) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->Parameters.DeviceIoControl.OutputBufferLength = Request.OutputBufferLength;
    next->Parameters.DeviceIoControl.InputBufferLength = Request.InputBufferLength;
    next->Parameters.DeviceIoControl.IoControlCode = Request.IoControlCode;
    NTSTATUS status = IopBuildControlBuffers(Irp, Request.IoControlCode, Request.InputBuffer,
                                             Request.InputBufferLength, Request.OutputBuffer,
                                             Request.OutputBufferLength, RequestorMode, PsGetCurrentProcess());
    if (NT_SUCCESS(status)) return status;
    IopFreeIrpBuffers(Irp);
    IoFreeIrp(Irp);
    return status;
}

// As Windows' I/O manager does, a device control goes first to the driver's fast I/O routine,
// which may answer it with no IRP (and may wait); FALSE when the driver has none or it
// declines, and the request takes the IRP path. A routine gets the caller's buffers as they
// are, probed by the I/O manager as the control code's method asks, and guards its own
// touches of them, as a dispatch routine does: the call may wait, and memory the caller
// gives up meanwhile is no failure of the call as a whole.
BOOLEAN IopFastDeviceControl(IOP_FILE_SERVICE* Service, const IOP_CONTROL_REQUEST& Request,
                             PIO_STATUS_BLOCK IoStatusBlock, NTSTATUS* Status) {
    if (Request.MajorFunction != IRP_MJ_DEVICE_CONTROL) return FALSE;
    PFAST_IO_DISPATCH table = IOP_FAST_IO(Service->File, FastIoDeviceControl);
    if (!table) return FALSE;
    IO_STATUS_BLOCK ioStatus = {};
    if (!table->FastIoDeviceControl(Service->File, TRUE, Request.InputBuffer, Request.InputBufferLength,
                                    Request.OutputBuffer, Request.OutputBufferLength, Request.IoControlCode,
                                    &ioStatus, IoGetRelatedDeviceObject(Service->File)))
        return FALSE;
    *Status = IopFinishFastIo(Service, ioStatus, IoStatusBlock);
    return TRUE;
}

// Runs with a synchronous file's lock held. A synchronous file's request is waited for;
// another answers as its driver did, STATUS_PENDING while it works.
NTSTATUS IopSendControlRequest(IOP_FILE_SERVICE* Service, const IOP_CONTROL_REQUEST& Request,
                               PIO_STATUS_BLOCK IoStatusBlock) {
    NTSTATUS status;
    if (IopFastDeviceControl(Service, Request, IoStatusBlock, &status)) return status;
    UCHAR minor = Request.MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL ? IRP_MN_USER_FS_REQUEST : 0;
    PIRP irp = IopAllocateServiceIrp(Service, Request.MajorFunction, minor);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    status = IopPrepareControlIrp(irp, Request, Service->Mode);
    if (!NT_SUCCESS(status)) return status;
    return IopSendServiceIrp(Service, irp, IoStatusBlock, FALSE);
}

NTSTATUS IopXxxControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PIO_STATUS_BLOCK IoStatusBlock,
                           const IOP_CONTROL_REQUEST& Request) {
    if (ApcRoutine) return STATUS_NOT_SUPPORTED;
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    NTSTATUS status = mode == UserMode ? IopProbeControlArguments(IoStatusBlock, Request) : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    IOP_FILE_SERVICE service;
    status = IopReferenceServiceFile(FileHandle, Event, &service);
    if (!NT_SUCCESS(status)) return status;
    if (!IopControlAccessGranted(Request.IoControlCode, service.Granted)) {
        status = STATUS_ACCESS_DENIED;
    } else if (service.File->DeviceObject && IopDeviceExtension(service.File->DeviceObject)->DeletePending) {
        // A deleted device takes no new requests; cleanup and close of its files still reach it.
        status = STATUS_NO_SUCH_DEVICE;
    } else {
        IopLockServiceFile(&service);
        status = IopSendControlRequest(&service, Request, IoStatusBlock);
    }
    IopDereferenceServiceFile(&service);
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
