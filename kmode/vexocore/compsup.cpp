// The small routines with which requests sent elsewhere come back: the error callbacks of
// the channel senders, and the completion routines of IRPs the core builds or forwards.
#include "vexoprocs.h"

VOID FsRequestError(PIRP Carrier, PVOID Context, ULONG State, NTSTATUS Status) {
    FsCompleteRequest((PIRP_CONTEXT)Context, Carrier, Status);
}

VOID FsRequestErrorCompleteContext(PIRP Carrier, PVOID Context, ULONG State, NTSTATUS Status) {
    Carrier->IoStatus.Status = Status;
    Carrier->IoStatus.Information = 0;
    FsCompleteRequest((PIRP_CONTEXT)Context, NULL, Status);
}

VOID FsRequestErrorCompleteIrp(PIRP Carrier, PVOID Context, ULONG State, NTSTATUS Status) {
    PIRP_CONTEXT irpContext = (PIRP_CONTEXT)Context;
    PIRP irp = irpContext->OriginatingIrp;
    irp->IoStatus.Status = Status;
    irp->IoStatus.Information = 0;
    FsCompleteRequest(irpContext, irp, Status);
}

VOID FsRequestErrorSignal(PIRP Carrier, PVOID Context, ULONG State, NTSTATUS Status) {
    Carrier->IoStatus.Status = Status;
    Carrier->IoStatus.Information = 0;
    KeSetEvent(((PIRP_CONTEXT)Context)->CompletionEvent, 1, FALSE);
}

// The request went on to another file system in an IRP of its own; its result becomes the
// request's.
NTSTATUS FsForwardedIrpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    PIRP_CONTEXT irpContext = (PIRP_CONTEXT)Context;
    PIRP original = irpContext->OriginatingIrp;
    original->IoStatus = Irp->IoStatus;
    original->MdlAddress = Irp->MdlAddress;
    original->AssociatedIrp.SystemBuffer = Irp->AssociatedIrp.SystemBuffer;
    // They are the original's: the forwarded IRP goes without them.
    Irp->MdlAddress = NULL;
    Irp->AssociatedIrp.SystemBuffer = NULL;
    IoFreeIrp(Irp);
    if (irpContext->CompletionEvent != NULL) {
        KeSetEvent(irpContext->CompletionEvent, 1, FALSE);
    } else {
        FsCompleteRequest(irpContext, original, original->IoStatus.Status);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// An IRP the core built for a device below: its sender's status block and event are in it.
NTSTATUS FsSynchronousIrpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    *Irp->UserIosb = Irp->IoStatus;
    if (Irp->PendingReturned) KeSetEvent(Irp->UserEvent, IO_NO_INCREMENT, FALSE);
    if (Irp->MdlAddress != NULL) {
        for (PMDL mdl = Irp->MdlAddress, next; mdl != NULL; mdl = next) {
            next = mdl->Next;
            if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
            IoFreeMdl(mdl);
        }
        Irp->MdlAddress = NULL;
    } else if ((Irp->Flags & IRP_DEALLOCATE_BUFFER) && Irp->AssociatedIrp.SystemBuffer != NULL) {
        ExFreePool(Irp->AssociatedIrp.SystemBuffer);
    }
    IoFreeIrp(Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS FsSignalEventCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS FsPassDownAndWait(PDEVICE_OBJECT Device, PIRP Irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, FsSignalEventCompletion, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(Device, Irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    return Irp->IoStatus.Status;
}

NTSTATUS FsSignalEventContinueCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    if (Context != NULL) KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

// A device below that does not know the request leaves the result the core had already.
NTSTATUS FsPropagatePendingCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    if (Irp->PendingReturned) IoMarkIrpPending(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    if (NT_SUCCESS(status) || status == STATUS_INVALID_DEVICE_REQUEST) {
        Irp->IoStatus.Status = (NTSTATUS)(ULONG_PTR)Context;
    }
    return STATUS_SUCCESS;
}
