// IRP completion: the walk up the stack through the completion routines, then the I/O
// manager's own completion for the thread that sent the IRP.
#include "iop.h"

namespace {

BOOLEAN IopInvokesCompletionRoutine(PIRP Irp, PIO_STACK_LOCATION Location) {
    if (!Location->CompletionRoutine) return FALSE;
    if (Irp->Cancel && (Location->Control & SL_INVOKE_ON_CANCEL)) return TRUE;
    return (Location->Control & (NT_SUCCESS(Irp->IoStatus.Status) ? SL_INVOKE_ON_SUCCESS : SL_INVOKE_ON_ERROR)) != 0;
}

VOID IopCheckCompletable(PIRP Irp) {
    if (!IopIsIrpLive(Irp) || Irp->CurrentLocation > Irp->StackCount + 1)
        PlatVerifierFail("MULTIPLE_IRP_COMPLETE_REQUESTS: IRP %p is completed a second time", Irp);
    if (Irp->IoStatus.Status == STATUS_PENDING) PlatVerifierFail("IRP %p is completed with STATUS_PENDING", Irp);
    if (Irp->CancelRoutine) PlatVerifierFail("IRP %p is completed with its cancel routine still set", Irp);
}

// How many bytes the top driver was given to return, for the requests whose output the
// I/O manager copies back.
BOOLEAN IopOutputLength(PIRP Irp, ULONG* Length) {
    PIO_STACK_LOCATION top = (PIO_STACK_LOCATION)&Irp->Stack[0] + (Irp->StackCount - 1);
    switch (top->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
    case IRP_MJ_FILE_SYSTEM_CONTROL:
        *Length = top->Parameters.DeviceIoControl.OutputBufferLength;
        return TRUE;
    case IRP_MJ_READ:
        *Length = top->Parameters.Read.Length;
        return TRUE;
    case IRP_MJ_DIRECTORY_CONTROL:
        *Length = top->Parameters.QueryDirectory.Length;
        return TRUE;
    default:
        return FALSE;
    }
}

// Memory of a user-mode requester is written in its process's address space with a probe,
// as Windows writes it in the requester's completion APC, whose faulting copy is caught:
// memory the program gave up or made read-only meanwhile is passed over.
VOID IopWriteRequesterMemory(PIRP Irp, PVOID Target, const VOID* Source, SIZE_T Length) {
    if (Irp->RequestorMode != UserMode) {
        RtlCopyMemory(Target, Source, Length);
        return;
    }
    KAPC_STATE state;
    KeStackAttachProcess((PRKPROCESS)PsGetThreadProcess(Irp->Tail.Overlay.Thread), &state);
    ExGuarded([&] {
        ProbeForWrite(Target, Length, 1);
        RtlCopyMemory(Target, Source, Length);
    });
    KeUnstackDetachProcess(&state);
}

// Buffered output reaches the caller when the request did not fail: success and warnings
// (STATUS_BUFFER_OVERFLOW) alike.
VOID IopCopyBackSystemBuffer(PIRP Irp) {
    if (!(Irp->Flags & IRP_INPUT_OPERATION) || NT_ERROR(Irp->IoStatus.Status)) return;
    ULONG_PTR length = Irp->IoStatus.Information;
    if (!length || !Irp->UserBuffer) return;
    ULONG limit;
    if (IopOutputLength(Irp, &limit) && length > limit)
        PlatVerifierFail("IRP %p completed with Information %lu past its output buffer of %lu bytes", Irp,
                         (unsigned long)length, (unsigned long)limit);
    IopWriteRequesterMemory(Irp, Irp->UserBuffer, Irp->AssociatedIrp.SystemBuffer, length);
}

// The event a service referenced for its caller is given up once set.
VOID IopSignalRequester(PIRP Irp, CCHAR PriorityBoost) {
    PFILE_OBJECT fileObject = Irp->Tail.Overlay.OriginalFileObject;
    if (Irp->Flags & IOP_IRP_USER_STATUS_BLOCK) {
        IopWriteRequesterMemory(Irp, Irp->UserIosb, &Irp->IoStatus, sizeof(IO_STATUS_BLOCK));
    } else if (Irp->UserIosb) {
        *Irp->UserIosb = Irp->IoStatus;
    }
    if (Irp->UserEvent) KeSetEvent(Irp->UserEvent, PriorityBoost, FALSE);
    if (Irp->Flags & IOP_IRP_DEREFERENCE_USER_EVENT) ObDereferenceObject(Irp->UserEvent);
    if (fileObject && (!Irp->UserEvent || (fileObject->Flags & FO_SYNCHRONOUS_IO))) {
        fileObject->FinalStatus = Irp->IoStatus.Status;
        KeSetEvent(&fileObject->Event, PriorityBoost, FALSE);
    }
}

// What Windows does in the sending thread's completion APC, done here on the completing
// thread: the requester's address space is the same.
VOID IopCompleteForRequester(PIRP Irp, CCHAR PriorityBoost) {
    if (!Irp->Tail.Overlay.Thread)
        PlatVerifierFail(
            "IRP %p reached the I/O manager without a sending thread: a driver's own IRP needs a "
            "completion routine that returns STATUS_MORE_PROCESSING_REQUIRED",
            Irp);
    if (Irp->Flags & IRP_BUFFERED_IO) IopCopyBackSystemBuffer(Irp);
    PFILE_OBJECT fileObject = Irp->Tail.Overlay.OriginalFileObject;
    IopDequeueThreadIrp(Irp);
    IopFreeIrpBuffers(Irp);
    IopSignalRequester(Irp, PriorityBoost);
    IoFreeIrp(Irp);
    if (fileObject) ObDereferenceObject(fileObject);
}

}  // namespace

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    IopCheckCompletable(Irp);
    if (Irp->CurrentLocation <= Irp->StackCount) IopNoteCompletionReached(Irp, IoGetCurrentIrpStackLocation(Irp));
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION location = Irp->Tail.Overlay.CurrentStackLocation;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        Irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
        BOOLEAN above = Irp->CurrentLocation <= Irp->StackCount;
        if (IopInvokesCompletionRoutine(Irp, location)) {
            // The routine belongs to the layer above: it gets that layer's device.
            PDEVICE_OBJECT device = above ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : NULL;
            // With STATUS_MORE_PROCESSING_REQUIRED the IRP is the routine's again (it may be freed).
            if (location->CompletionRoutine(device, Irp, location->Context) == STATUS_MORE_PROCESSING_REQUIRED) return;
            if (above) IopNoteCompletionReached(Irp, IoGetCurrentIrpStackLocation(Irp));
        } else {
            if (Irp->PendingReturned && above) IoMarkIrpPending(Irp);
            if (above) IopNoteCompletionReached(Irp, IoGetCurrentIrpStackLocation(Irp));
        }
    }
    IopCompleteForRequester(Irp, PriorityBoost);
}

VOID IopFreeIrpBuffers(PIRP Irp) {
    // A directory query's captured pattern lives with its IRP; a create's auxiliary buffer
    // is its opener's to read after completion.
    PIO_STACK_LOCATION top = (PIO_STACK_LOCATION)&Irp->Stack[0] + (Irp->StackCount - 1);
    if (top->MajorFunction == IRP_MJ_DIRECTORY_CONTROL && Irp->Tail.Overlay.AuxiliaryBuffer) {
        ExFreePool(Irp->Tail.Overlay.AuxiliaryBuffer);
        Irp->Tail.Overlay.AuxiliaryBuffer = NULL;
    }
    if ((Irp->Flags & IRP_DEALLOCATE_BUFFER) && Irp->AssociatedIrp.SystemBuffer) {
        ExFreePool(Irp->AssociatedIrp.SystemBuffer);
        Irp->AssociatedIrp.SystemBuffer = NULL;
        IopReturnBufferQuota(Irp);
    }
    for (PMDL mdl = Irp->MdlAddress, next; mdl; mdl = next) {
        next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    Irp->MdlAddress = NULL;
    if (Irp->Tail.Overlay.AuxiliaryBuffer) ExFreePool(Irp->Tail.Overlay.AuxiliaryBuffer);
    Irp->Tail.Overlay.AuxiliaryBuffer = NULL;
}
