// Plug and Play IRPs as the manager sends them: to the top of the stack, with the status
// STATUS_NOT_SUPPORTED until a driver handles them, waited for at passive level.
#include "pnpp.h"

namespace {

NTSTATUS PnpIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS PnpSendIrp(PDEVICE_OBJECT Device, UCHAR MinorFunction, const IO_STACK_LOCATION* Parameters,
                    ULONG_PTR* Information) {
    *Information = 0;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(Device);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == NULL) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    if (Parameters != NULL) stack->Parameters = Parameters->Parameters;
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = MinorFunction;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, PnpIrpDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);  // the routine runs whether pending or not
    NTSTATUS status = irp->IoStatus.Status;
    if (NT_SUCCESS(status)) *Information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}
