// Posting: a request that may not wait where it would have to is handed, with its buffer
// locked, to its volume's posting worker (a generic worker of the storage bus library),
// which runs the volume's posted requests one at a time in the order they came.
#include <storlib.h>

#include "vexoprocs.h"

#define BugCheckFileId VEXO_BUG_CHECK_WORKQUE

namespace {

// The volume a request belongs to: its file object's, else the one of the volume device it
// was sent to (a verify).
PVCB PostingVolume(PIRP_CONTEXT IrpContext, PIRP Irp) {
    if (IrpContext->Vcb != NULL) return IrpContext->Vcb;
    return (PVCB)IoGetCurrentIrpStackLocation(Irp)->DeviceObject->DeviceExtension;
}

// The core queues only request contexts on its workers.
VOID PostingWorkerCallback(PVOID Parameter, PVOID Item, ULONG Kind) {
    if (Kind != STORLIB_WORKER_ITEM) FsBugCheck(Parameter, Item, Kind);
    FsFspDispatch(CONTAINING_RECORD((PLIST_ENTRY)Item, IRP_CONTEXT, WorkQueueLinks));
}

// The codes whose output a posted request writes into the caller's buffer.
BOOLEAN IsBufferedUserFsRequest(PIO_STACK_LOCATION Stack) {
    ULONG code = Stack->Parameters.FileSystemControl.FsControlCode;
    return Stack->MinorFunction == IRP_MN_USER_FS_REQUEST &&
           (code == FSCTL_GET_VOLUME_BITMAP || code == FSCTL_GET_RETRIEVAL_POINTERS);
}

}  // namespace

VOID FsPrePostIrp(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (IrpContext->MajorFunction) {
    case IRP_MJ_READ:
        if (!(IrpContext->MinorFunction & IRP_MN_MDL)) {
            FsLockUserBuffer(IrpContext, Irp, IoWriteAccess, stack->Parameters.Read.Length);
        }
        break;
    case IRP_MJ_WRITE:
        if (!(IrpContext->MinorFunction & IRP_MN_MDL)) {
            FsLockUserBuffer(IrpContext, Irp, IoReadAccess, stack->Parameters.Write.Length);
        }
        break;
    case IRP_MJ_DIRECTORY_CONTROL:
        if (IrpContext->MinorFunction == IRP_MN_QUERY_DIRECTORY) {
            FsLockUserBuffer(IrpContext, Irp, IoWriteAccess, stack->Parameters.QueryDirectory.Length);
        }
        break;
    case IRP_MJ_QUERY_EA:
        FsLockUserBuffer(IrpContext, Irp, IoWriteAccess, stack->Parameters.QueryEa.Length);
        break;
    case IRP_MJ_SET_EA:
        FsLockUserBuffer(IrpContext, Irp, IoReadAccess, stack->Parameters.SetEa.Length);
        break;
    case IRP_MJ_FILE_SYSTEM_CONTROL:
        if (IsBufferedUserFsRequest(stack)) {
            FsLockUserBuffer(IrpContext, Irp, IoWriteAccess, stack->Parameters.FileSystemControl.OutputBufferLength);
        }
        break;
    }
    IoMarkIrpPending(Irp);
}

NTSTATUS FsPostRequest(PIRP_CONTEXT IrpContext, PIRP Irp) {
    FsPrePostIrp(IrpContext, Irp);
    FsQueueToPostingWorker(IrpContext, Irp);
    return STATUS_PENDING;
}

VOID FsQueueToPostingWorker(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PVCB vcb = PostingVolume(IrpContext, Irp);
    FsVerifyNodeType(vcb, VEXO_NTC_VCB);
    WorkerQueueFirst(vcb->PostingWorker, &IrpContext->WorkQueueLinks);
}

VOID FsOplockPrePostIrp(PVOID Context, PIRP Irp) { FsPrePostIrp((PIRP_CONTEXT)Context, Irp); }

VOID FsOplockComplete(PVOID Context, PIRP Irp) {
    PIRP_CONTEXT irpContext = (PIRP_CONTEXT)Context;
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        FsCompleteRequest(irpContext, Irp, Irp->IoStatus.Status);
        return;
    }
    FsQueueToPostingWorker(irpContext, Irp);
}

NTSTATUS FsStartPostingWorker(PVCB Vcb) {
    PStorLibWorker worker = (PStorLibWorker)ExAllocatePoolWithTag(NonPagedPool, sizeof(StorLibWorker), VEXO_POOL_TAG);
    if (worker == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = WorkerStart(PostingWorkerCallback, Vcb, worker);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(worker, VEXO_POOL_TAG);
        return status;
    }
    Vcb->PostingWorker = worker;
    return STATUS_SUCCESS;
}

VOID FsStopPostingWorker(PVCB Vcb) {
    WorkerStop(Vcb->PostingWorker);
    ExFreePoolWithTag(Vcb->PostingWorker, VEXO_POOL_TAG);
    Vcb->PostingWorker = NULL;
}
