// Requests on the channel device. A handle's file object carries, in its second context
// field, a channel (the channel handle) or an attached thread (a thread handle); a handle
// opened by name carries neither and can only be opened and closed. Every request is
// completed at once; a serving thread's exchange usually comes as a fast I/O call instead.
#include "chanp.h"

namespace {

NTSTATUS CompleteChannelRequest(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS ChannelHandleControl(PUMCB_CHANNEL Channel, PIRP Irp, ULONG Code) {
    switch (Code) {
    case UMCB_IOCTL_ATTACH_THREAD:
        return ChannelAttachThread(Channel, Irp);
    case UMCB_IOCTL_SET_MAX_WAITING_THREADS:
        return ChannelSetMaxWaitingThreads(Channel, Irp);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS ThreadHandleControl(PUMCB_THREAD_CONTEXT Thread, PIRP Irp, ULONG Code) {
    switch (Code) {
    case UMCB_IOCTL_EXCHANGE: {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        return ChannelExchange(Thread, stack->Parameters.DeviceIoControl.Type3InputBuffer,
                               stack->Parameters.DeviceIoControl.InputBufferLength, Irp->RequestorMode);
    }
    case UMCB_IOCTL_GET_ORIGINATOR_PROCESS_NAME:
    case UMCB_IOCTL_GET_ORIGINATOR_TOKEN:
    case UMCB_IOCTL_GET_ORIGINATOR_PROCESS_ID:
    case UMCB_IOCTL_GET_ORIGINATOR_THREAD_ID:
        return ChannelQueryOriginator(Thread, Irp);
    case UMCB_IOCTL_RESET_TIMEOUT:
        return ChannelResetTimeout(Thread, Irp);
    case UMCB_IOCTL_GET_THREAD_TOKEN:
        return ChannelQueryThreadToken(Thread, Irp);
    case UMCB_IOCTL_GET_PROCESS_IMAGE_NAME:
        return ChannelQueryProcessImageName(Thread, Irp);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS DeviceControl(PVOID Context, PIRP Irp) {
    ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    Irp->IoStatus.Information = 0;
    switch (NodeType(Context)) {
    case VEXO_NTC_UMCB_CHANNEL:
        return ChannelHandleControl((PUMCB_CHANNEL)Context, Irp, code);
    case VEXO_NTC_UMCB_THREAD_CONTEXT:
        return ThreadHandleControl((PUMCB_THREAD_CONTEXT)Context, Irp, code);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// A serving thread's exchange, the call it makes for every request, goes without an IRP:
// the call waits for its next request in any case. Anything else takes the request path.
BOOLEAN FastDeviceControl(PFILE_OBJECT FileObject, BOOLEAN Wait, PVOID InputBuffer, ULONG InputBufferLength,
                          PVOID OutputBuffer, ULONG OutputBufferLength, ULONG IoControlCode, PIO_STATUS_BLOCK IoStatus,
                          PDEVICE_OBJECT DeviceObject) {
    PVOID context = FileObject ? FileObject->FsContext2 : NULL;
    if (!Wait || IoControlCode != UMCB_IOCTL_EXCHANGE || !context || NodeType(context) != VEXO_NTC_UMCB_THREAD_CONTEXT)
        return FALSE;
    IoStatus->Information = 0;
    IoStatus->Status =
        ChannelExchange((PUMCB_THREAD_CONTEXT)context, InputBuffer, InputBufferLength, ExGetPreviousMode());
    return TRUE;
}

FAST_IO_DISPATCH ChannelFastIoTable = {.SizeOfFastIoDispatch = sizeof(FAST_IO_DISPATCH),
                                       .FastIoDeviceControl = FastDeviceControl};

}  // namespace

PFAST_IO_DISPATCH ChannelFastIoDispatch() { return &ChannelFastIoTable; }

NTSTATUS ChannelDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT file = stack->FileObject;
    PVOID context = file ? file->FsContext2 : NULL;
    Irp->IoStatus.Information = 0;
    if (stack->MajorFunction == IRP_MJ_CREATE) {
        Irp->IoStatus.Information = FILE_OPENED;
        return CompleteChannelRequest(Irp, STATUS_SUCCESS);
    }
    if (!context) return CompleteChannelRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (stack->MajorFunction) {
    case IRP_MJ_CLEANUP:
        ChannelCleanup(file);
        return CompleteChannelRequest(Irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE:
        ChannelCloseFile(file);
        return CompleteChannelRequest(Irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
        return CompleteChannelRequest(Irp, DeviceControl(context, Irp));
    default:
        return CompleteChannelRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}
