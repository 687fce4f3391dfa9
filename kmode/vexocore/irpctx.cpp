// Request contexts: their creation with the control devices' gate, their completion and
// freeing, the top-level IRP, and the frame every Fsd entry runs its common routine in.
#include "vexoprocs.h"

#define BugCheckFileId VEXO_BUG_CHECK_IRPCTX

namespace {

// Request contexts come from their lookaside list while the driver is loaded. The unload
// waits for the contexts of requests still running before it deletes the list; requests
// that come after it (cleanups and closes of files kept open) take theirs from pool.
LONG IrpContextsInUse;
LONG IrpContextLookasideGone;

PIRP_CONTEXT AllocateIrpContext() {
    InterlockedIncrement(&IrpContextsInUse);
    PVOID block = InterlockedCompareExchange(&IrpContextLookasideGone, 0, 0)
                      ? ExAllocatePoolWithTag(NonPagedPool, sizeof(IRP_CONTEXT), VEXO_POOL_TAG)
                      : ExAllocateFromNPagedLookasideList(&FsIrpContextLookasideList);
    if (block == NULL) InterlockedDecrement(&IrpContextsInUse);
    return (PIRP_CONTEXT)block;
}

VOID FreeIrpContext(PIRP_CONTEXT IrpContext) {
    if (InterlockedCompareExchange(&IrpContextLookasideGone, 0, 0)) {
        ExFreePoolWithTag(IrpContext, VEXO_POOL_TAG);
    } else {
        ExFreeToNPagedLookasideList(&FsIrpContextLookasideList, IrpContext);
    }
    InterlockedDecrement(&IrpContextsInUse);
}

// On a handle of a control device only opening, closing and control requests make sense.
BOOLEAN IsControlDeviceMajor(UCHAR MajorFunction) {
    return MajorFunction == IRP_MJ_CREATE || MajorFunction == IRP_MJ_CLOSE ||
           MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL || MajorFunction == IRP_MJ_DEVICE_CONTROL ||
           MajorFunction == IRP_MJ_CLEANUP;
}

BOOLEAN IsMountOrVerify(PIO_STACK_LOCATION Stack) {
    return Stack->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL &&
           (Stack->MinorFunction == IRP_MN_MOUNT_VOLUME || Stack->MinorFunction == IRP_MN_VERIFY_VOLUME);
}

VOID SetTargets(PIRP_CONTEXT IrpContext, PIO_STACK_LOCATION Stack) {
    PFILE_OBJECT fileObject = Stack->FileObject;
    if (fileObject != NULL) {
        IrpContext->RealDevice = fileObject->DeviceObject;
        IrpContext->Vcb = (PVCB)Stack->DeviceObject->DeviceExtension;
        if (fileObject->Flags & FO_WRITE_THROUGH) IrpContext->Flags |= IRP_CONTEXT_FLAG_WRITE_THROUGH;
    } else if (IsMountOrVerify(Stack)) {
        IrpContext->RealDevice = Stack->Parameters.MountVolume.Vpb->RealDevice;
    }
}

}  // namespace

PIRP_CONTEXT FsCreateIrpContext(PIRP Irp, BOOLEAN Wait) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->FileObject != NULL && FsIsControlDevice(stack->DeviceObject) &&
        !IsControlDeviceMajor(stack->MajorFunction)) {
        ExRaiseStatus(STATUS_INVALID_DEVICE_REQUEST);
    }

    PIRP_CONTEXT irpContext = AllocateIrpContext();
    if (irpContext == NULL) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    RtlZeroMemory(irpContext, sizeof(IRP_CONTEXT));
    irpContext->NodeTypeCode = VEXO_NTC_IRP_CONTEXT;
    irpContext->NodeByteSize = sizeof(IRP_CONTEXT);
    irpContext->OriginatingIrp = Irp;
    irpContext->MajorFunction = stack->MajorFunction;
    irpContext->MinorFunction = stack->MinorFunction;
    SetTargets(irpContext, stack);
    if (Wait) irpContext->Flags |= IRP_CONTEXT_FLAG_WAIT;
    if (IoGetTopLevelIrp() != Irp) irpContext->Flags |= IRP_CONTEXT_FLAG_NOT_TOP_LEVEL;

    PETHREAD thread = Irp->Tail.Overlay.Thread != NULL ? Irp->Tail.Overlay.Thread : PsGetCurrentThread();
    ObReferenceObject(thread);
    irpContext->OriginatingThread = thread;
    return irpContext;
}

VOID FsDeleteIrpContext(PIRP_CONTEXT IrpContext) {
    FsVerifyNodeType(IrpContext, VEXO_NTC_IRP_CONTEXT);
    ObDereferenceObject(IrpContext->OriginatingThread);
    FreeIrpContext(IrpContext);
}

VOID FsStartIrpContextLookaside() { InterlockedExchange(&IrpContextLookasideGone, 0); }

VOID FsStopIrpContextLookaside() {
    InterlockedExchange(&IrpContextLookasideGone, 1);
    LARGE_INTEGER pause;
    pause.QuadPart = -10 * 10000;  // 10 ms
    while (InterlockedCompareExchange(&IrpContextsInUse, 0, 0) != 0) KeDelayExecutionThread(KernelMode, FALSE, &pause);
}

NTSTATUS FsCompleteRequest(PIRP_CONTEXT IrpContext, PIRP Irp, NTSTATUS Status) {
    if (IrpContext != NULL) {
        if (IrpContext->CompletionEvent != NULL) KeSetEvent(IrpContext->CompletionEvent, 1, FALSE);
        FsDeleteIrpContext(IrpContext);
    }
    if (Irp != NULL) {
        // A failed read leaves nothing for the I/O manager to copy back.
        if (NT_ERROR(Status) && (Irp->Flags & IRP_INPUT_OPERATION)) Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = Status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    return Status;
}

BOOLEAN FsIsIrpTopLevel(PIRP Irp) {
    if (IoGetTopLevelIrp() != NULL) return FALSE;
    IoSetTopLevelIrp(Irp);
    return TRUE;
}

NTSTATUS FsRunRequest(PIRP Irp, BOOLEAN Wait, FS_COMMON_ROUTINE CommonRoutine) {
    KeEnterCriticalRegion();
    BOOLEAN topLevel = FsIsIrpTopLevel(Irp);
    PIRP_CONTEXT irpContext = NULL;
    NTSTATUS status;
    try {
        irpContext = FsCreateIrpContext(Irp, Wait);
        status = CommonRoutine(irpContext);
    } catch (const NT_RAISED_STATUS& raised) {
        FsExceptionFilter(irpContext, raised.Status);
        status = FsProcessException(irpContext, Irp, raised.Status);
    }
    if (topLevel) IoSetTopLevelIrp(NULL);
    KeLeaveCriticalRegion();
    return status;
}
