// IRP_MJ_READ: the entry, the hand-off to the stack-overflow thread when little kernel stack
// is left, the common read routine, and the sender of kind 6. A file's data comes from the
// Windows cache, or, for non-cached and paging reads, from the serving process; on a volume
// that bypasses the Windows cache the block cache serves the reads the Windows cache would
// have. A volume open reads the storage below the volume.
#include <mcache.h>

#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_READ

namespace {

// Below this much stack a read goes to the stack-overflow thread.
constexpr ULONG_PTR FsStackOverflowReadThreshold = 0xE00;

typedef FS_TRANSFER READ_REQUEST;

struct TRANSFER_ARGUMENTS {
    PFCB Fcb;
    PCCB Ccb;
    PVOID Buffer;
    LONGLONG Offset;
    ULONG Length;
    ULONG Returned;
};

NTSTATUS FsReadPrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    const TRANSFER_ARGUMENTS* arguments = (const TRANSFER_ARGUMENTS*)FsRequestArguments(Carrier);
    FsPrepareTransferRecord(Record, UMCB_REQ_READ_FILE, UMCB_PARAMETER_FILLED_BY_SERVER, arguments->Fcb->FileContext,
                            arguments->Ccb != NULL ? arguments->Ccb->HandleContext : 0, arguments->Offset,
                            arguments->Length, arguments->Buffer);
    return STATUS_SUCCESS;
}

NTSTATUS FsReadReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    ((TRANSFER_ARGUMENTS*)FsRequestArguments(Carrier))->Returned = Record->Parameters[UMCB_TRANSFER_SLOT_DATA].Length;
    return FsStatusReply(Carrier, Context, State, Status, Record);
}

// The Windows cache's dirty data of the range reaches the serving process before a read
// past the cache asks it; then a lazy write already running is let finish. FALSE when the
// file is busy and the read may not wait; a failed flush leaves its status in the IRP.
BOOLEAN FlushBeforeNonCachedRead(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, const READ_REQUEST& Read) {
    if (!FsAcquireExclusiveFcb(IrpContext, Fcb)) return FALSE;
    PERESOURCE paging = Fcb->Header.PagingIoResource;
    ExAcquireResourceExclusiveLite(paging, TRUE);
    LARGE_INTEGER offset = Read.StartingOffset;
    try {
        CcFlushCache(&Fcb->SectionObjectPointers, &offset, Read.Length, &Irp->IoStatus);
    } catch (const NT_RAISED_STATUS&) {
        ExReleaseResourceLite(paging);
        ExReleaseResourceLite(Fcb->Header.Resource);
        throw;
    }
    ExReleaseResourceLite(paging);
    ExReleaseResourceLite(Fcb->Header.Resource);
    if (!NT_SUCCESS(Irp->IoStatus.Status)) return TRUE;
    ExAcquireResourceExclusiveLite(paging, TRUE);
    ExReleaseResourceLite(paging);
    return TRUE;
}

// Zeroes what lies past valid data and asks the serving process for the rest. Length is the
// read cut to the end of file.
NTSTATUS ReadNonCached(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, PCCB Ccb, const READ_REQUEST& Read,
                       ULONG Length) {
    PUCHAR buffer;
    if (IrpContext->MinorFunction & IRP_MN_MDL) {
        buffer = (PUCHAR)FsAllocateMdlTransfer(Irp, Fcb, Length);
    } else {
        FsLockUserBuffer(IrpContext, Irp, IoWriteAccess, Length);
        buffer = (PUCHAR)FsMapUserBuffer(IrpContext, Irp);
    }
    LONGLONG validData = Fcb->Header.ValidDataLength.QuadPart;
    LONGLONG start = Read.StartingOffset.QuadPart;
    if (start >= validData) {
        RtlZeroMemory(buffer, Length);
        return STATUS_SUCCESS;
    }
    ULONG valid = Length;
    if (start + Length > validData) {
        valid = (ULONG)(validData - start);
        RtlZeroMemory(buffer + valid, Length - valid);
    }
    LARGE_INTEGER offset = Read.StartingOffset;
    PETHREAD thread = IrpContext->OriginatingThread;
    NTSTATUS status;
    if (FsBlockCacheTakes(Irp, Fcb, valid)) {
        status = CacheRead(Fcb->FileCache, Ccb, buffer, &offset, valid, TRUE, thread);
    } else {
        // The serving process gets what the blocks of the range held first.
        FsBlockCacheDropRange(Fcb, &offset, valid, TRUE, TRUE, thread);
        status = FsSendReadRequest(Fcb, Ccb, buffer, &offset, valid, thread);
    }
    if (NT_SUCCESS(status)) return status;
    if (IrpContext->MinorFunction & IRP_MN_MDL) FsReleaseMdlTransfer(Irp, Fcb);
    status = FsRtlNormalizeNtstatus(status, STATUS_UNEXPECTED_IO_ERROR);
    IrpContext->ExceptionStatus = status;
    ExRaiseStatus(status);
}

// With the file's resource held.
FS_TRANSFER_RESULT ReadHeldFile(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, PCCB Ccb, const READ_REQUEST& Read) {
    FsVerifyFcb(IrpContext, Fcb, Ccb != NULL ? Ccb->Link : NULL);
    if (Fcb->FcbState & FCB_STATE_DELETED) return {STATUS_SUCCESS, 0, FALSE};
    if (!Read.PagingIo) {
        NTSTATUS status = FsCheckTransferOplock(IrpContext, Irp, Fcb);
        if (status != STATUS_SUCCESS) return {status, 0, FALSE};
        FsSetFastIoState(Fcb);
        if (Fcb->FileLock != NULL && !FsRtlCheckLockForReadAccess(Fcb->FileLock, Irp))
            return {STATUS_FILE_LOCK_CONFLICT, 0, FALSE};
    }
    LONGLONG fileSize = Fcb->Header.FileSize.QuadPart;
    LONGLONG start = Read.StartingOffset.QuadPart;
    // Either marker, read as unsigned, lies past every end of file.
    if ((ULONGLONG)start >= (ULONGLONG)fileSize) return {STATUS_END_OF_FILE, 0, FALSE};
    ULONG length = start + Read.Length > fileSize ? (ULONG)(fileSize - start) : Read.Length;

    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (fileObject->PrivateCacheMap == NULL && !(Irp->Flags & IRP_NOCACHE)) FsStartCaching(fileObject, Fcb);
    if (Fcb->FcbState & FCB_STATE_BACKING_FILE)
        return {FsForwardToBackingFile(IrpContext, Irp, Fcb->BackingFileObject, TRUE), Irp->IoStatus.Information,
                FALSE};
    if (!Read.NonCached) {
        LARGE_INTEGER offset = Read.StartingOffset;
        if (IrpContext->MinorFunction & IRP_MN_MDL) {
            CcMdlRead(fileObject, &offset, length, &Irp->MdlAddress, &Irp->IoStatus);
            return {Irp->IoStatus.Status, Irp->IoStatus.Information, FALSE};
        }
        PVOID buffer = FsMapUserBuffer(IrpContext, Irp);
        if (!CcCopyRead(fileObject, &offset, length, Read.Wait, buffer, &Irp->IoStatus)) return {STATUS_PENDING, 0, TRUE};
        return {Irp->IoStatus.Status, Irp->IoStatus.Information, FALSE};
    }
    return {ReadNonCached(IrpContext, Irp, Fcb, Ccb, Read, length), length, FALSE};
}

// Takes the resource the read holds, or FALSE when it may not wait for it.
BOOLEAN AcquireForRead(PIRP_CONTEXT IrpContext, PFCB Fcb, const READ_REQUEST& Read, PERESOURCE* Resource) {
    if (Read.PagingIo) {
        *Resource = Fcb->Header.PagingIoResource;
        if (IrpContext->Flags & IRP_CONTEXT_FLAG_STACK_OVERFLOW) return ExAcquireSharedStarveExclusive(*Resource, TRUE);
        return ExAcquireResourceSharedLite(*Resource, Read.Wait);
    }
    *Resource = Fcb->Header.Resource;
    return FsAcquireSharedFcb(IrpContext, Fcb);
}

NTSTATUS ReadUserFile(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, PCCB Ccb, PVCB Vcb) {
    READ_REQUEST read = FsDescribeTransfer(IrpContext, Irp);
    if (Vcb->VcbState & VCB_STATE_FLAG_BYPASS_CACHE) read.NonCached = TRUE;
    // The cache hands out MDLs only once it has the pages.
    BOOLEAN mdl = (IrpContext->MinorFunction & IRP_MN_MDL) != 0;
    if (!read.Wait && (read.NonCached || read.PagingIo || mdl)) return FsPostRequest(IrpContext, Irp);
    if (read.NonCached && !read.PagingIo && Fcb->SectionObjectPointers.DataSectionObject != NULL) {
        if (!FlushBeforeNonCachedRead(IrpContext, Irp, Fcb, read)) return FsPostRequest(IrpContext, Irp);
        if (!NT_SUCCESS(Irp->IoStatus.Status)) return FsCompleteRequest(IrpContext, Irp, Irp->IoStatus.Status);
    }

    PERESOURCE resource;
    if (!AcquireForRead(IrpContext, Fcb, read, &resource)) return FsPostRequest(IrpContext, Irp);
    FS_TRANSFER_RESULT result;
    try {
        result = ReadHeldFile(IrpContext, Irp, Fcb, Ccb, read);
    } catch (const NT_RAISED_STATUS&) {
        ExReleaseResourceLite(resource);
        throw;
    }
    ExReleaseResourceLite(resource);
    if (result.Post) return FsPostRequest(IrpContext, Irp);
    // The oplock package holds the request.
    if (result.Status == STATUS_PENDING) return STATUS_PENDING;

    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (read.SynchronousFile && !read.PagingIo) {
        fileObject->CurrentByteOffset.QuadPart =
            read.StartingOffset.QuadPart + (NT_ERROR(result.Status) ? 0 : (LONGLONG)result.Information);
    }
    if (NT_SUCCESS(result.Status) && !read.PagingIo) fileObject->Flags |= FO_FILE_FAST_IO_READ;
    Irp->IoStatus.Information = result.Information;
    return FsCompleteRequest(IrpContext, Irp, result.Status);
}

// A volume open reads the storage below the volume, with no file rules.
NTSTATUS ReadVolume(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb) {
    READ_REQUEST read = FsDescribeTransfer(IrpContext, Irp);
    FsLockUserBuffer(IrpContext, Irp, IoWriteAccess, read.Length);
    PVOID buffer = FsMapUserBuffer(IrpContext, Irp);
    ULONG_PTR information = 0;
    NTSTATUS status = FsReadLowerDevice(Vcb->StorageDevice, IRP_MJ_READ, read.StartingOffset.QuadPart, read.Length,
                                        buffer, &information, FALSE);
    if (read.SynchronousFile && !read.PagingIo)
        IoGetCurrentIrpStackLocation(Irp)->FileObject->CurrentByteOffset.QuadPart += (LONGLONG)information;
    Irp->IoStatus.Information = information;
    return FsCompleteRequest(IrpContext, Irp, status);
}

// Runs on the stack-overflow thread while the entering thread waits.
VOID FsStackOverflowReadWorker(PVOID Context, PKEVENT Event) {
    PIRP_CONTEXT irpContext = (PIRP_CONTEXT)Context;
    PIRP irp = irpContext->OriginatingIrp;
    irpContext->Flags |= IRP_CONTEXT_FLAG_WAIT | IRP_CONTEXT_FLAG_STACK_OVERFLOW;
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
    // A read without a file object names no file.
    if (fileObject == NULL) return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_DEVICE_REQUEST);
    if (IrpContext->MinorFunction & IRP_MN_COMPLETE) return FsCompleteMdlReadWrite(IrpContext, irp);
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
    if (!FsIsTransferOffsetValid(&stack->Parameters.Read.ByteOffset))
        return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_PARAMETER);
    if (stack->Parameters.Read.Length == 0) {
        irp->IoStatus.Information = 0;
        return FsCompleteRequest(IrpContext, irp, STATUS_SUCCESS);
    }

    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    switch (FsDecodeFileObject(stack->FileObject, &vcb, &fcb, &ccb)) {
    case UserFileOpen:
        return ReadUserFile(IrpContext, irp, fcb, ccb, vcb);
    case UserVolumeOpen:
    case VolumeOpen:
        return ReadVolume(IrpContext, irp, vcb);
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

NTSTATUS FsSendReadRequest(PFCB Fcb, PCCB Ccb, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length, PETHREAD Thread) {
    TRANSFER_ARGUMENTS arguments = {Fcb, Ccb, Buffer, Offset->QuadPart, Length, 0};
    PVCB vcb = Fcb->Vcb;
    NTSTATUS status = FsSendCommonRequest(NULL, NULL, Thread != NULL ? Thread : PsGetCurrentThread(), NULL, vcb,
                                          Fcb->Queue, (vcb->VcbState & VCB_STATE_FLAG_MOUNT_0100) != 0, &arguments,
                                          FsReadPrepare, FsReadReply);
    if (!NT_SUCCESS(status)) return status;
    // The serving process answers exactly the length asked, or the read failed.
    return arguments.Returned == Length ? status : STATUS_UNSUCCESSFUL;
}
