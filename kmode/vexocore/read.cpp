// IRP_MJ_READ: the entry, the hand-off to the stack-overflow thread when little kernel stack
// is left, and the common read routine as far as a read is decided without its data: what
// kind of open it is, posting when it may not wait, the file's resource, the end of file.
// The data itself comes from the cache manager or the serving process, which arrive with
// the read path; until then a read that needs data is refused.
#include "vexoprocs.h"

#define BugCheckFileId VEXO_BUG_CHECK_READ

namespace {

// Below this much stack a read goes to the stack-overflow thread.
constexpr ULONG_PTR FsStackOverflowReadThreshold = 0xE00;

struct READ_REQUEST {
    LARGE_INTEGER StartingOffset;
    BOOLEAN Wait;
    BOOLEAN PagingIo;
    BOOLEAN NonCached;
    BOOLEAN SynchronousFile;
};

READ_REQUEST DescribeRead(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    READ_REQUEST read;
    read.StartingOffset = stack->Parameters.Read.ByteOffset;
    read.Wait = (IrpContext->Flags & IRP_CONTEXT_FLAG_WAIT) != 0;
    read.PagingIo = (Irp->Flags & IRP_PAGING_IO) != 0;
    read.NonCached = (Irp->Flags & IRP_NOCACHE) != 0;
    read.SynchronousFile = (stack->FileObject->Flags & FO_SYNCHRONOUS_IO) != 0;
    return read;
}

// With the file's resource held: the part of the read that needs no data.
NTSTATUS ReadHeldFile(PFCB Fcb, const READ_REQUEST& Read, PULONG_PTR Information) {
    *Information = 0;
    if (Fcb->FcbState & FCB_STATE_DELETED) return STATUS_SUCCESS;
    if (Read.StartingOffset.QuadPart >= Fcb->Header.FileSize.QuadPart) return STATUS_END_OF_FILE;
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Takes the resource the read holds, or FALSE when it may not wait for it.
BOOLEAN AcquireForRead(PIRP_CONTEXT IrpContext, PFCB Fcb, const READ_REQUEST& Read, PERESOURCE* Resource) {
    if (Read.PagingIo) {
        *Resource = Fcb->Header.PagingIoResource;
        return ExAcquireResourceSharedLite(*Resource, Read.Wait);
    }
    *Resource = Fcb->Header.Resource;
    return FsAcquireSharedFcb(IrpContext, Fcb);
}

NTSTATUS ReadUserFile(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, PVCB Vcb) {
    READ_REQUEST read = DescribeRead(IrpContext, Irp);
    if (Vcb->VcbState & VCB_STATE_FLAG_BYPASS_CACHE) read.NonCached = TRUE;
    if (!read.Wait && (read.NonCached || read.PagingIo)) return FsPostRequest(IrpContext, Irp);

    PERESOURCE resource;
    if (!AcquireForRead(IrpContext, Fcb, read, &resource)) return FsPostRequest(IrpContext, Irp);
    ULONG_PTR information;
    NTSTATUS status;
    try {
        status = ReadHeldFile(Fcb, read, &information);
    } catch (const NT_RAISED_STATUS&) {
        ExReleaseResourceLite(resource);
        throw;
    }
    ExReleaseResourceLite(resource);

    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (read.SynchronousFile && !read.PagingIo) {
        fileObject->CurrentByteOffset.QuadPart =
            read.StartingOffset.QuadPart + (NT_ERROR(status) ? 0 : (LONGLONG)information);
    }
    if (NT_SUCCESS(status) && !read.PagingIo) fileObject->Flags |= FO_FILE_FAST_IO_READ;
    Irp->IoStatus.Information = information;
    return FsCompleteRequest(IrpContext, Irp, status);
}

// Runs on the stack-overflow thread while the entering thread waits.
VOID FsStackOverflowReadWorker(PVOID Context, PKEVENT Event) {
    PIRP_CONTEXT irpContext = (PIRP_CONTEXT)Context;
    PIRP irp = irpContext->OriginatingIrp;
    irpContext->Flags |= IRP_CONTEXT_FLAG_WAIT;
    PVCB vcb = irpContext->Vcb;
    BOOLEAN verifyRead = (irpContext->Flags & IRP_CONTEXT_FLAG_VERIFY_READ) != 0;
    PKTHREAD verifyThread = verifyRead ? vcb->VerifyThread : NULL;
    if (verifyRead) vcb->VerifyThread = KeGetCurrentThread();
    try {
        FsCommonRead(irpContext);
    } catch (const NT_RAISED_STATUS& raised) {
        NTSTATUS status = raised.Status;
        FsExceptionFilter(irpContext, status);
        // A file deleted under the read has nothing more to give.
        if (status == STATUS_FILE_DELETED) {
            irpContext->ExceptionStatus = status = STATUS_END_OF_FILE;
            irp->IoStatus.Information = 0;
        }
        FsProcessException(irpContext, irp, status);
    }
    if (verifyRead) vcb->VerifyThread = verifyThread;
    KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
}

// The file cannot go away while its read runs on the other thread: the entering thread
// holds it shared until the read is done.
NTSTATUS FsPostStackOverflowRead(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    BOOLEAN pagingIo = (Irp->Flags & IRP_PAGING_IO) != 0;
    PERESOURCE resource =
        pagingIo && Fcb->Header.PagingIoResource != NULL ? Fcb->Header.PagingIoResource : Fcb->Header.Resource;
    ExAcquireResourceSharedLite(resource, TRUE);
    try {
        FsPrePostIrp(IrpContext, Irp);
    } catch (const NT_RAISED_STATUS&) {
        ExReleaseResourceLite(resource);
        throw;
    }
    PVCB vcb = IrpContext->Vcb;
    if (vcb != NULL && vcb->VerifyThread == KeGetCurrentThread()) IrpContext->Flags |= IRP_CONTEXT_FLAG_VERIFY_READ;
    FsRtlPostStackOverflow(IrpContext, &event, FsStackOverflowReadWorker);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    ExReleaseResourceLite(resource);
    return STATUS_PENDING;
}

NTSTATUS ReadEntry(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
    // A read without a file object names no file; returning MDLs of a read comes with the
    // cache manager's MDL reads.
    if (fileObject == NULL || (IrpContext->MinorFunction & IRP_MN_COMPLETE)) {
        return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    // An unopened file object goes on to the common routine, which stops the system for it.
    if (fileObject->FsContext != NULL && IoGetRemainingStackSize() < FsStackOverflowReadThreshold) {
        return FsPostStackOverflowRead(IrpContext, irp, (PFCB)fileObject->FsContext);
    }
    return FsCommonRead(IrpContext);
}

}  // namespace

NTSTATUS FsCommonRead(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.Read.Length == 0) {
        irp->IoStatus.Information = 0;
        return FsCompleteRequest(IrpContext, irp, STATUS_SUCCESS);
    }

    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    switch (FsDecodeFileObject(stack->FileObject, &vcb, &fcb, &ccb)) {
    case UserFileOpen:
        return ReadUserFile(IrpContext, irp, fcb, vcb);
    case UserVolumeOpen:
    case VolumeOpen:
        // Volume opens read the storage below the volume, which comes with device I/O.
        return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_DEVICE_REQUEST);
    case UserDirectoryOpen:
    case DirectoryStreamFile:
    case FileStreamFile:
        return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_PARAMETER);
    default:
        // Neither an unopened file object nor the volume's stream file is read here.
        FsBugCheck(stack->FileObject, fcb, vcb);
    }
}

NTSTATUS FsdRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return FsRunRequest(Irp, IoIsOperationSynchronous(Irp), ReadEntry);
}
