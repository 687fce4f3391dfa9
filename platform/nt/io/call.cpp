// Sending an IRP to a driver: the next stack location becomes the current one.
#include "iop.h"

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Irp->CurrentLocation--;
    // With two stack locations CurrentLocation starts at 3; two calls bring it to 2 and 1, and a
    // third reaches 0 and stops here before the pointer leaves the array.
    if (Irp->CurrentLocation <= 0) KeBugCheckEx(NO_MORE_IRP_STACK_LOCATIONS, (ULONG_PTR)Irp, 0, 0, 0);
    PIO_STACK_LOCATION location = --Irp->Tail.Overlay.CurrentStackLocation;
    location->DeviceObject = DeviceObject;
    ULONGLONG serial = IopNoteDispatchStarted(Irp, location);
    NTSTATUS status = DeviceObject->DriverObject->MajorFunction[location->MajorFunction](DeviceObject, Irp);
    IopNoteDispatchReturned(Irp, serial, location, status == STATUS_PENDING);
    return status;
}

VOID IopPrepareSynchronousIrp(PIRP Irp, PKEVENT Event, PIO_STATUS_BLOCK IoStatus) {
    KeInitializeEvent(Event, NotificationEvent, FALSE);
    Irp->UserEvent = Event;
    Irp->UserIosb = IoStatus;
    Irp->Tail.Overlay.Thread = PsGetCurrentThread();
    Irp->Flags |= IRP_SYNCHRONOUS_API;
}

// The event lives on this stack frame, so the wait has no timeout and is not alertable: returning
// early would let completion set a dead event.
NTSTATUS IopSendSynchronousIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STATUS_BLOCK IoStatus) {
    KEVENT event;
    IopPrepareSynchronousIrp(Irp, &event, IoStatus);
    NTSTATUS status = IoCallDriver(DeviceObject, Irp);
    if (status != STATUS_PENDING) return status;
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    // After STATUS_PENDING, the final status is in the block, which completion fills before
    // setting the event.
    return IoStatus->Status;
}
