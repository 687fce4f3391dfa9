// Requests the library sends and waits for: a device control to a device named, an IRP
// handed down a device stack, and the capabilities query of Plug and Play.
#include "storlibp.h"

namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP stays with
// ForwardIrpSynchronously, which can still read its status after the wait.
NTSTATUS SignalForwardCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a thread IRP built for the event and status block, and waits for it.
NTSTATUS CallAndWait(PDEVICE_OBJECT DeviceObject, PIRP Irp, PKEVENT Event, PIO_STATUS_BLOCK IoStatus) {
    // The I/O manager frees a thread IRP once it completes, so Irp must not be touched after this
    // call; a pending result is read from the status block instead. That completion needs a
    // special kernel APC, so callers must run at passive level with such APCs enabled, or the wait
    // never ends.
    NTSTATUS status = IoCallDriver(DeviceObject, Irp);
    if (status != STATUS_PENDING) return status;
    KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, NULL);
    return IoStatus->Status;
}

}  // namespace

// Returns the Status argument because the IRP may already be freed after IoCompleteRequest.
NTSTATUS StorLibCompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// OutputBufferLength carries the buffer's capacity in. Once the request has been sent, it holds
// the bytes returned, or 0 for errors and for warnings such as STATUS_BUFFER_OVERFLOW, which fail
// NT_SUCCESS.
NTSTATUS DeviceIoctlSync(PCUNICODE_STRING DeviceName, ULONG IoControlCode, BOOLEAN Internal, PVOID InputBuffer,
                         ULONG InputBufferLength, PVOID OutputBuffer, PULONG OutputBufferLength) {
    PFILE_OBJECT fileObject;
    PDEVICE_OBJECT deviceObject;
    // Only the file object comes back referenced; that reference keeps the device in place, so it
    // is held until the request has finished.
    NTSTATUS status = IoGetDeviceObjectPointer((PUNICODE_STRING)DeviceName, FILE_READ_ATTRIBUTES, &fileObject,
                                               &deviceObject);
    if (!NT_SUCCESS(status)) return status;

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildDeviceIoControlRequest(IoControlCode, deviceObject, InputBuffer, InputBufferLength,
                                             OutputBuffer, *OutputBufferLength, Internal, &event, &ioStatus);
    if (irp == NULL) {
        ObDereferenceObject(fileObject);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->FileObject = fileObject;

    status = CallAndWait(deviceObject, irp, &event, &ioStatus);
    *OutputBufferLength = NT_SUCCESS(status) ? (ULONG)ioStatus.Information : 0;
    ObDereferenceObject(fileObject);
    return status;
}

// On return the IRP belongs to the caller again, who must still complete it.
NTSTATUS ForwardIrpSynchronously(PDEVICE_OBJECT LowerDevice, PIRP Irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    // Invoked on success, error and cancel alike, so the wait below ends whatever the outcome.
    IoSetCompletionRoutine(Irp, SignalForwardCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(LowerDevice, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS QueryDeviceCapabilities(PDEVICE_OBJECT DeviceObject, PDEVICE_CAPABILITIES Capabilities) {
    RtlZeroMemory(Capabilities, sizeof(*Capabilities));
    Capabilities->Size = sizeof(*Capabilities);
    Capabilities->Version = 1;
    // All ones means unknown, whereas zero would pass for a real address or slot number.
    Capabilities->Address = MAXULONG;
    Capabilities->UINumber = MAXULONG;

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, DeviceObject, NULL, 0, NULL, &event, &ioStatus);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // Plug and Play requests start out unanswered.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    stack->Parameters.DeviceCapabilities.Capabilities = Capabilities;
    return CallAndWait(DeviceObject, irp, &event, &ioStatus);
}
