// What drivers ask of an IRP: whether its requester waits for it, and who sent it.
#include "iop.h"

BOOLEAN IoIsOperationSynchronous(PIRP Irp) {
    if (Irp->Flags & IRP_PAGING_IO) return (Irp->Flags & IRP_SYNCHRONOUS_PAGING_IO) != 0;
    if (Irp->Flags & IRP_SYNCHRONOUS_API) return TRUE;
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    return fileObject && (fileObject->Flags & FO_SYNCHRONOUS_IO);
}

PEPROCESS IoGetRequestorProcess(PIRP Irp) {
    return Irp->Tail.Overlay.Thread ? PsGetThreadProcess(Irp->Tail.Overlay.Thread) : NULL;
}

ULONG IoGetRequestorProcessId(PIRP Irp) {
    PEPROCESS process = IoGetRequestorProcess(Irp);
    return process ? (ULONG)(ULONG_PTR)PsGetProcessId(process) : 0;
}
