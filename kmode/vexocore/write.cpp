// IRP_MJ_WRITE: the entry, the common write routine and the sender of kind 7. Cached writes
// go into the Windows cache (deferred while it is short of pages); non-cached and paging
// writes go to the serving process, waiting, or, for the lazy writer on a volume past the
// Windows cache, with a copy of the data that nothing waits for. A write that moves the end
// of file tells the serving process first (kind 10) and is undone when it fails later. On a
// volume past the Windows cache the block cache takes the writes the Windows cache would
// have; every other write drops the blocks it replaces first.
#include <mcache.h>

#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_WRITE

namespace {

struct WRITE_REQUEST : FS_TRANSFER {
    BOOLEAN WriteToEndOfFile;
};


// What the write holds, and what it changed that an exception takes back.
struct WRITE_STATE {
    BOOLEAN MainHeld;
    BOOLEAN PagingHeld;
    BOOLEAN FromLazyWriter;
    BOOLEAN RecursiveWriteThrough;
    BOOLEAN ExtendingFile;
    BOOLEAN ExtendingValidData;
    BOOLEAN SizesChanged;
    BOOLEAN FileSizeReported;
    LONGLONG OldFileSize;
    LONGLONG OldValidData;
};


WRITE_REQUEST DescribeWrite(PIRP_CONTEXT IrpContext, PIRP Irp) {
    WRITE_REQUEST write;
    static_cast<FS_TRANSFER&>(write) = FsDescribeTransfer(IrpContext, Irp);
    write.WriteToEndOfFile = write.StartingOffset.LowPart == FILE_WRITE_TO_END_OF_FILE &&
                             write.StartingOffset.HighPart == -1;
    return write;
}

// The full name of the first link an open uses, else of the first link; none without links.
PCUNICODE_STRING FirstOpenName(PFCB Fcb) {
    if (IsListEmpty(&Fcb->LinkList)) return NULL;
    for (PLIST_ENTRY entry = Fcb->LinkList.Flink; entry != &Fcb->LinkList; entry = entry->Flink) {
        PLINK_OBJECT link = CONTAINING_RECORD(entry, LINK_OBJECT, FcbLinks);
        if (link->OpenCount != 0) return &link->FullName;
    }
    return &CONTAINING_RECORD(Fcb->LinkList.Flink, LINK_OBJECT, FcbLinks)->FullName;
}

BOOLEAN PassesLargestOffset(LONGLONG Start, ULONG Length) { return Start > MAXLONGLONG - (LONGLONG)Length; }

//
// Kind 7. The carrier carries the write: its driver context the buffer, the file and handle
// contexts and the length, its location the offset.
//
enum { CarrierBuffer, CarrierFileContext, CarrierHandleContext, CarrierLength };

VOID FillWriteCarrier(PIRP Carrier, PFCB Fcb, PCCB Ccb, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length) {
    PVOID* context = Carrier->Tail.Overlay.DriverContext;
    context[CarrierBuffer] = Buffer;
    context[CarrierFileContext] = (PVOID)(ULONG_PTR)Fcb->FileContext;
    context[CarrierHandleContext] = (PVOID)(ULONG_PTR)(Ccb != NULL ? Ccb->HandleContext : 0);
    context[CarrierLength] = (PVOID)(ULONG_PTR)Length;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Carrier);
    location->MajorFunction = IRP_MJ_WRITE;
    location->Parameters.Write.ByteOffset = *Offset;
}

ULONG CarrierWriteLength(PIRP Carrier) { return (ULONG)(ULONG_PTR)Carrier->Tail.Overlay.DriverContext[CarrierLength]; }

NTSTATUS FsWritePrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    PVOID* context = Carrier->Tail.Overlay.DriverContext;
    FsPrepareTransferRecord(Record, UMCB_REQ_WRITE_FILE, UMCB_PARAMETER_SUPPLIED_BY_DRIVER,
                            (ULONG_PTR)context[CarrierFileContext], (ULONG_PTR)context[CarrierHandleContext],
                            IoGetCurrentIrpStackLocation(Carrier)->Parameters.Write.ByteOffset.QuadPart,
                            CarrierWriteLength(Carrier), context[CarrierBuffer]);
    return STATUS_SUCCESS;
}

// The bytes written come back in the low 32 bits of the file context.
NTSTATUS FsWriteReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    UMCB_WRITE_FILE_REPLY reply;
    static_assert(sizeof(reply.BytesWritten) + offsetof(UMCB_WRITE_FILE_REPLY, BytesWritten) <=
                  offsetof(UMCB_REQUEST_RECORD, HandleContext));
    RtlCopyMemory(&reply.BytesWritten, (PUCHAR)Record + offsetof(UMCB_WRITE_FILE_REPLY, BytesWritten),
                  sizeof(reply.BytesWritten));
    Carrier->IoStatus.Information = reply.BytesWritten;
    FsCompleteRequest(NULL, Carrier, Status);
    return STATUS_SUCCESS;
}

BOOLEAN WriteSucceeded(PIRP Carrier) {
    return NT_SUCCESS(Carrier->IoStatus.Status) && Carrier->IoStatus.Information == CarrierWriteLength(Carrier);
}

// The asynchronous write's end: its data copy and carrier go, a failure is told to the user,
// and the file's count of writes in flight drops.
VOID FsAsyncWriteCompletion(PIRP Carrier, PVOID Context) {
    PFCB fcb = (PFCB)Context;
    ExFreePoolWithTag(Carrier->Tail.Overlay.DriverContext[CarrierBuffer], VEXO_POOL_TAG);
    if (!WriteSucceeded(Carrier)) FsRaiseLostWritePopup(fcb, NULL);
    IoFreeIrp(Carrier);
    if (InterlockedDecrement(&fcb->NonPaged->OutstandingAsyncWrites) == 0)
        KeSetEvent(&fcb->NonPaged->OutstandingAsyncEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS QueueWrite(PIRP Carrier, PFCB Fcb, PETHREAD Thread) {
    PETHREAD thread = Thread != NULL ? Thread : PsGetCurrentThread();
    return ChannelSendRequest(NULL, Carrier, NULL, PsGetThreadProcess(thread), thread, NULL, Fcb->Vcb->Channel,
                              Fcb->Queue, FALSE, UMCB_MODE_TIMED, FsWritePrepare, FsWriteReply, FsRequestError);
}

NTSTATUS SendWaitingWrite(PFCB Fcb, PCCB Ccb, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length, PETHREAD Thread) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP carrier = ChannelAllocateRequestIrp(&done, NULL, NULL);
    if (carrier == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    FillWriteCarrier(carrier, Fcb, Ccb, Buffer, Offset, Length);
    NTSTATUS status = QueueWrite(carrier, Fcb, Thread);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = carrier->IoStatus.Status;
        if (NT_SUCCESS(status) && !WriteSucceeded(carrier)) status = STATUS_UNSUCCESSFUL;
    }
    IoFreeIrp(carrier);
    return status;
}

// The carrier counts in the file's writes in flight from before it is queued, so the
// fast-I/O rule and the file's acquires see it at once.
NTSTATUS SendAsyncWrite(PFCB Fcb, PCCB Ccb, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length, PETHREAD Thread) {
    PIRP carrier = ChannelAllocateRequestIrp(NULL, FsAsyncWriteCompletion, Fcb);
    if (carrier == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    FillWriteCarrier(carrier, Fcb, Ccb, Buffer, Offset, Length);
    if (InterlockedIncrement(&Fcb->NonPaged->OutstandingAsyncWrites) == 1)
        KeClearEvent(&Fcb->NonPaged->OutstandingAsyncEvent);
    NTSTATUS status = QueueWrite(carrier, Fcb, Thread);
    if (status == STATUS_PENDING) return STATUS_SUCCESS;
    IoFreeIrp(carrier);
    if (InterlockedDecrement(&Fcb->NonPaged->OutstandingAsyncWrites) == 0)
        KeSetEvent(&Fcb->NonPaged->OutstandingAsyncEvent, IO_NO_INCREMENT, FALSE);
    return status;
}

//
// The common write.
//
VOID ReleaseWrite(PFCB Fcb, WRITE_STATE* State) {
    if (State->PagingHeld) ExReleaseResourceLite(Fcb->Header.PagingIoResource);
    if (State->MainHeld) ExReleaseResourceLite(Fcb->Header.Resource);
    State->PagingHeld = State->MainHeld = FALSE;
}

VOID TellCacheSizes(PFILE_OBJECT FileObject, PFCB Fcb) {
    if (Fcb->Vcb->VcbState & VCB_STATE_FLAG_BYPASS_CACHE) return;
    if (FileObject->SectionObjectPointer == NULL || FileObject->SectionObjectPointer->SharedCacheMap == NULL) return;
    CcSetFileSizes(FileObject, (PCC_FILE_SIZES)&Fcb->Header.AllocationSize);
}

// Empties the range from the Windows cache before the serving process gets it: both
// resources are taken exclusive and stay held. FALSE when the file is busy and the write may
// not wait; a failed flush leaves its status in the IRP with nothing held.
BOOLEAN FlushBeforeNonCachedWrite(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, const WRITE_REQUEST& Write,
                                  WRITE_STATE* State) {
    if (!FsAcquireExclusiveFcb(IrpContext, Fcb)) return FALSE;
    State->MainHeld = TRUE;
    ExAcquireResourceExclusiveLite(Fcb->Header.PagingIoResource, TRUE);
    State->PagingHeld = TRUE;
    LARGE_INTEGER offset = Write.WriteToEndOfFile ? Fcb->Header.FileSize : Write.StartingOffset;
    CcFlushCache(&Fcb->SectionObjectPointers, &offset, Write.Length, &Irp->IoStatus);
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        ReleaseWrite(Fcb, State);
        return TRUE;
    }
    CcPurgeCacheSection(&Fcb->SectionObjectPointers, &offset, Write.Length, FALSE);
    return TRUE;
}

// Whether the current write comes from the cache manager's lazy writer.
BOOLEAN IsLazyWrite(PFCB Fcb) {
    return Fcb->LazyWriterThread == PsGetCurrentThread() || IoGetTopLevelIrp() == (PIRP)FSRTL_CACHE_TOP_LEVEL_IRP;
}

// A paging write the memory manager issues under a cached write of the same file.
BOOLEAN IsRecursiveWriteThrough(PIRP Irp, PFCB Fcb) {
    if (!(Irp->Flags & IRP_SYNCHRONOUS_PAGING_IO)) return FALSE;
    PIRP top = IoGetTopLevelIrp();
    if (top == Irp || (ULONG_PTR)top <= 0xFFFF || top->Type != IO_TYPE_IRP) return FALSE;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(top);
    return stack->MajorFunction == IRP_MJ_WRITE && !(top->Flags & IRP_NOCACHE) && stack->FileObject != NULL &&
           stack->FileObject->FsContext == Fcb;
}

// The new end of file reaches the serving process before the record takes it.
VOID ExtendFile(PIRP_CONTEXT IrpContext, PFILE_OBJECT FileObject, PFCB Fcb, PCCB Ccb, LONGLONG NewFileSize,
                WRITE_STATE* State) {
    PVCB vcb = Fcb->Vcb;
    if (vcb->MaxFileSize != 0 && (ULONGLONG)NewFileSize > vcb->MaxFileSize) ExRaiseStatus(STATUS_ACCESS_DENIED);
    LARGE_INTEGER fileSize = {.QuadPart = NewFileSize};
    LARGE_INTEGER allocation = {.QuadPart = NewFileSize > Fcb->Header.AllocationSize.QuadPart ? NewFileSize : Fcb->Header.AllocationSize.QuadPart};
    BOOLEAN allocationReported = (vcb->VcbOptions & VCB_OPTION_ALLOCATION_FOLLOWS_SIZE) != 0;
    if ((vcb->VcbOptions & VCB_OPTION_SIZE_REPORTS) && !(Fcb->FcbState & FCB_STATE_BACKING_FILE)) {
        NTSTATUS status =
            FsSendSetFileSizesRequest(IrpContext, Fcb, Ccb, &fileSize, allocationReported ? &allocation : NULL);
        if (!NT_SUCCESS(status)) ExRaiseStatus(status);
        State->FileSizeReported = TRUE;
    }
    Fcb->Header.AllocationSize = allocation;
    if (allocationReported) Fcb->ReportedAllocationSize = allocation;
    Fcb->Header.FileSize = fileSize;
    State->SizesChanged = TRUE;
    TellCacheSizes(FileObject, Fcb);
    FsSetBlockCacheFileSize(Fcb, NewFileSize);
}

// A write abandoned after it moved the sizes: the serving process hears the old end of file
// again, else the record takes its old sizes back.
VOID UndoSizes(PIRP_CONTEXT IrpContext, PFILE_OBJECT FileObject, PFCB Fcb, PCCB Ccb, const WRITE_STATE& State) {
    if (!State.SizesChanged) return;
    PVCB vcb = Fcb->Vcb;
    if (State.FileSizeReported && Fcb->Header.FileSize.QuadPart != State.OldFileSize) {
        LARGE_INTEGER old = {.QuadPart = State.OldFileSize};
        NTSTATUS status = FsSendSetFileSizesRequest(IrpContext, Fcb, Ccb, &old, NULL);
        if (!NT_SUCCESS(status)) return;
    }
    Fcb->Header.FileSize.QuadPart = State.OldFileSize;
    Fcb->Header.ValidDataLength.QuadPart = State.OldValidData;
    if (Fcb->Header.FileSize.QuadPart < Fcb->Header.AllocationSize.QuadPart) Fcb->FcbState |= FCB_STATE_MODIFIED;
    if (!(vcb->VcbState & VCB_STATE_FLAG_BYPASS_CACHE) && FileObject->SectionObjectPointer != NULL &&
        FileObject->SectionObjectPointer->SharedCacheMap != NULL)
        *CcGetFileSizePointer(FileObject) = Fcb->Header.FileSize;
    FsSetBlockCacheFileSize(Fcb, State.OldFileSize);
}

DECLSPEC_NORETURN VOID RaiseNormalized(PIRP_CONTEXT IrpContext, NTSTATUS Status) {
    Status = FsRtlNormalizeNtstatus(Status, STATUS_UNEXPECTED_IO_ERROR);
    IrpContext->ExceptionStatus = Status;
    ExRaiseStatus(Status);
}

// The non-cached data: from the lazy writer past the Windows cache a copy that nothing waits
// for, else a waiting request on the caller's buffer. A failure raises.
VOID WriteNonCached(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, PCCB Ccb, LARGE_INTEGER Start, ULONG Length,
                    const WRITE_STATE& State) {
    // An MDL write's data comes with its completion.
    if (IrpContext->MinorFunction & IRP_MN_MDL) {
        FsAllocateMdlTransfer(Irp, Fcb, Length);
        return;
    }
    FsLockUserBuffer(IrpContext, Irp, IoReadAccess, Length);
    PVOID buffer = FsMapUserBuffer(IrpContext, Irp);
    NTSTATUS status;
    PETHREAD thread = IrpContext->OriginatingThread;
    BOOLEAN bypass = (Fcb->Vcb->VcbState & VCB_STATE_FLAG_BYPASS_CACHE) != 0;
    if (bypass && !State.FromLazyWriter && FsBlockCacheTakes(Irp, Fcb, Length)) {
        PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
        status = CacheWrite(Fcb->FileCache, Ccb, buffer, &Start, Length, TRUE,
                            FsBlockCacheWritesThrough(fileObject, Fcb), thread);
        if (!NT_SUCCESS(status)) RaiseNormalized(IrpContext, status);
        return;
    }
    if (bypass) FsBlockCacheDropRange(Fcb, &Start, Length, FALSE, TRUE, thread);
    if (bypass && State.FromLazyWriter) {
        PVOID copy = ExAllocatePoolWithTag(PagedPool, Length, VEXO_POOL_TAG);
        if (copy == NULL) RaiseNormalized(IrpContext, STATUS_INSUFFICIENT_RESOURCES);
        RtlCopyMemory(copy, buffer, Length);
        status = FsSendWriteRequest(Fcb, Ccb, copy, &Start, Length, FALSE, IrpContext->OriginatingThread);
        if (!NT_SUCCESS(status)) ExFreePoolWithTag(copy, VEXO_POOL_TAG);
    } else {
        status = FsSendWriteRequest(Fcb, Ccb, buffer, &Start, Length, TRUE, IrpContext->OriginatingThread);
    }
    if (!NT_SUCCESS(status)) RaiseNormalized(IrpContext, status);
}

// Steps from the sizes on, with the resources of State held.
FS_TRANSFER_RESULT WriteHeldFile(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, PCCB Ccb, WRITE_REQUEST* Write,
                           WRITE_STATE* State) {
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    ULONG length = Write->Length;
    if (Write->PagingIo) {
        LONGLONG fileSize = Fcb->Header.FileSize.QuadPart;
        if (Write->StartingOffset.QuadPart >= fileSize) return {STATUS_SUCCESS, 0, FALSE};
        if (Write->StartingOffset.QuadPart + length > fileSize) length = (ULONG)(fileSize - Write->StartingOffset.QuadPart);
    }
    // A file deleted at cleanup takes every write and keeps nothing.
    if (Fcb->FcbState & FCB_STATE_DELETED) return {STATUS_SUCCESS, Write->Length, FALSE};

    State->FromLazyWriter = IsLazyWrite(Fcb);
    LONGLONG validData = Fcb->Header.ValidDataLength.QuadPart;
    LONGLONG start = Write->StartingOffset.QuadPart;
    if (State->FromLazyWriter && (Fcb->Header.Flags & FSRTL_FLAG_USER_MAPPED_FILE) && start + length > validData &&
        start < Fcb->Header.FileSize.QuadPart && start + length > ((validData + PAGE_SIZE - 1) & ~(LONGLONG)(PAGE_SIZE - 1)))
        return {STATUS_FILE_LOCK_CONFLICT, 0, FALSE};
    State->RecursiveWriteThrough = Write->PagingIo && IsRecursiveWriteThrough(Irp, Fcb);
    if (State->RecursiveWriteThrough) IrpContext->Flags |= IRP_CONTEXT_FLAG_WRITE_THROUGH;

    BOOLEAN changesSizes = !State->FromLazyWriter && !State->RecursiveWriteThrough &&
                           (Write->WriteToEndOfFile || start + length > validData);
    if (changesSizes) {
        if (!Write->Wait) return {STATUS_PENDING, 0, TRUE};
        // Sizes change under the main resource exclusive, for paging writes too, so that two
        // writes never change them at once.
        if (State->PagingHeld && !State->MainHeld) {
            ExReleaseResourceLite(Fcb->Header.PagingIoResource);
            State->PagingHeld = FALSE;
            ExAcquireResourceExclusiveLite(Fcb->Header.Resource, TRUE);
            State->MainHeld = TRUE;
        } else if (State->MainHeld && !ExIsResourceAcquiredExclusiveLite(Fcb->Header.Resource)) {
            ExReleaseResourceLite(Fcb->Header.Resource);
            State->MainHeld = FALSE;
            if (!FsAcquireExclusiveFcb(IrpContext, Fcb)) return {STATUS_PENDING, 0, TRUE};
            State->MainHeld = TRUE;
        }
        if (Write->PagingIo) {
            LONGLONG fileSize = Fcb->Header.FileSize.QuadPart;
            if (start >= fileSize) return {STATUS_SUCCESS, 0, FALSE};
            if (start + length > fileSize) length = (ULONG)(fileSize - start);
        }
    }
    State->OldFileSize = Fcb->Header.FileSize.QuadPart;
    State->OldValidData = Fcb->Header.ValidDataLength.QuadPart;
    FsVerifyFcb(IrpContext, Fcb, Ccb != NULL ? Ccb->Link : NULL);

    if (Write->WriteToEndOfFile) {
        start = Write->StartingOffset.QuadPart = Fcb->Header.FileSize.QuadPart;
        if (PassesLargestOffset(start, length)) return {STATUS_DISK_FULL, 0, FALSE};
    }
    if (!Write->PagingIo) {
        NTSTATUS status = FsCheckTransferOplock(IrpContext, Irp, Fcb);
        if (status != STATUS_SUCCESS) return {status, 0, FALSE};
        if (Fcb->Header.IsFastIoPossible == FastIoIsNotPossible) FsSetFastIoState(Fcb);
        if (Fcb->FileLock != NULL && !FsRtlCheckLockForWriteAccess(Fcb->FileLock, Irp))
            return {STATUS_FILE_LOCK_CONFLICT, 0, FALSE};
    }
    LONGLONG end = start + length;
    State->ExtendingFile = end > Fcb->Header.FileSize.QuadPart;
    if (State->ExtendingFile) ExtendFile(IrpContext, fileObject, Fcb, Ccb, end, State);
    State->ExtendingValidData =
        !State->FromLazyWriter && !State->RecursiveWriteThrough && end > Fcb->Header.ValidDataLength.QuadPart;
    if (!State->ExtendingValidData && State->PagingHeld && State->MainHeld &&
        ExIsResourceAcquiredExclusiveLite(Fcb->Header.Resource) && !Write->PagingIo)
        ExConvertExclusiveToSharedLite(Fcb->Header.Resource);

    if (fileObject->PrivateCacheMap == NULL && !(Irp->Flags & IRP_NOCACHE)) FsStartCaching(fileObject, Fcb);
    if (Fcb->FcbState & FCB_STATE_BACKING_FILE)
        return {FsForwardToBackingFile(IrpContext, Irp, Fcb->BackingFileObject, TRUE), Irp->IoStatus.Information,
                FALSE};
    LARGE_INTEGER offset = {.QuadPart = start};
    if (!Write->NonCached) {
        if (IrpContext->MinorFunction & IRP_MN_MDL) {
            CcPrepareMdlWrite(fileObject, &offset, length, &Irp->MdlAddress, &Irp->IoStatus);
            return {Irp->IoStatus.Status, Irp->IoStatus.Information, FALSE};
        }
        PVOID buffer = FsMapUserBuffer(IrpContext, Irp);
        if (!CcCopyWrite(fileObject, &offset, length, Write->Wait, buffer)) return {STATUS_PENDING, 0, TRUE};
        return {STATUS_SUCCESS, length, FALSE};
    }
    WriteNonCached(IrpContext, Irp, Fcb, Ccb, offset, length, *State);
    return {STATUS_SUCCESS, length, FALSE};
}

// What a finished write leaves on the file object and the record.
VOID SettleWrite(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, const WRITE_REQUEST& Write, const WRITE_STATE& State,
                 const FS_TRANSFER_RESULT& Result) {
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (Write.SynchronousFile && !Write.PagingIo)
        fileObject->CurrentByteOffset.QuadPart = Write.StartingOffset.QuadPart + (LONGLONG)Result.Information;
    if (!NT_SUCCESS(Result.Status)) return;
    if (!Write.PagingIo) fileObject->Flags |= FO_FILE_MODIFIED;
    if (State.ExtendingFile) {
        if (!Write.NonCached && (IrpContext->Flags & IRP_CONTEXT_FLAG_WRITE_THROUGH)) {
            ULONG filter = (Fcb->FcbState & FCB_STATE_NAMED_STREAM) ? FILE_NOTIFY_CHANGE_STREAM_SIZE
                                                                      : FILE_NOTIFY_CHANGE_SIZE;
            FsReportChange(Fcb->Vcb, Fcb, NULL, filter, FILE_ACTION_MODIFIED);
        } else {
            fileObject->Flags |= FO_FILE_SIZE_CHANGED;
        }
    }
    if (State.ExtendingValidData && Result.Information != 0) {
        LONGLONG end = Write.StartingOffset.QuadPart + (LONGLONG)Result.Information;
        Fcb->Header.ValidDataLength.QuadPart = end < Fcb->Header.FileSize.QuadPart ? end : Fcb->Header.FileSize.QuadPart;
        if (Write.NonCached) TellCacheSizes(fileObject, Fcb);
    }
}

// A write posted after it raised the file size gives the size back first; the serving
// process keeps the end of file it was told.
VOID PutBackFileSizeForPost(PFILE_OBJECT FileObject, PFCB Fcb, WRITE_STATE* State) {
    if (!State->SizesChanged) return;
    ReleaseWrite(Fcb, State);
    ExAcquireResourceExclusiveLite(Fcb->Header.PagingIoResource, TRUE);
    Fcb->Header.FileSize.QuadPart = State->OldFileSize;
    if (!(Fcb->Vcb->VcbState & VCB_STATE_FLAG_BYPASS_CACHE) && FileObject->SectionObjectPointer != NULL &&
        FileObject->SectionObjectPointer->SharedCacheMap != NULL)
        *CcGetFileSizePointer(FileObject) = Fcb->Header.FileSize;
    ExReleaseResourceLite(Fcb->Header.PagingIoResource);
}

VOID FsDeferredWritePost(PVOID Context1, PVOID Context2) { FsQueueToPostingWorker((PIRP_CONTEXT)Context1, (PIRP)Context2); }

NTSTATUS WriteUserFile(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, PCCB Ccb, PVCB Vcb, WRITE_REQUEST Write) {
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    // The cache hands out MDLs only once it has the pages.
    BOOLEAN mdl = (IrpContext->MinorFunction & IRP_MN_MDL) != 0;
    if (!Write.Wait && (Write.NonCached || Write.PagingIo || mdl)) return FsPostRequest(IrpContext, Irp);
    WRITE_STATE state = {};
    if (Write.NonCached && !Write.PagingIo && Fcb->SectionObjectPointers.DataSectionObject != NULL) {
        if (!FlushBeforeNonCachedWrite(IrpContext, Irp, Fcb, Write, &state)) return FsPostRequest(IrpContext, Irp);
        if (!NT_SUCCESS(Irp->IoStatus.Status)) return FsCompleteRequest(IrpContext, Irp, Irp->IoStatus.Status);
    }
    if (Write.PagingIo) {
        ExAcquireSharedStarveExclusive(Fcb->Header.PagingIoResource, TRUE);
        state.PagingHeld = TRUE;
    } else if (!state.MainHeld) {
        if (!FsAcquireSharedFcb(IrpContext, Fcb)) return FsPostRequest(IrpContext, Irp);
        state.MainHeld = TRUE;
    }

    FS_TRANSFER_RESULT result;
    try {
        result = WriteHeldFile(IrpContext, Irp, Fcb, Ccb, &Write, &state);
        if (result.Post) PutBackFileSizeForPost(fileObject, Fcb, &state);
    } catch (const NT_RAISED_STATUS&) {
        UndoSizes(IrpContext, fileObject, Fcb, Ccb, state);
        ReleaseWrite(Fcb, &state);
        throw;
    }
    if (!result.Post && result.Status != STATUS_PENDING) SettleWrite(IrpContext, Irp, Fcb, Write, state, result);
    ReleaseWrite(Fcb, &state);
    if (result.Post) return FsPostRequest(IrpContext, Irp);
    // The oplock package holds the request.
    if (result.Status == STATUS_PENDING) return STATUS_PENDING;
    Irp->IoStatus.Information = result.Information;
    return FsCompleteRequest(IrpContext, Irp, result.Status);
}

// The kind of open decides before any resource is taken.
NTSTATUS RefusedOpen(TYPE_OF_OPEN Type, PFILE_OBJECT FileObject, PFCB Fcb, PVCB Vcb) {
    switch (Type) {
    case UserFileOpen:
        if ((Fcb->FcbState & FCB_STATE_BACKING_FILE) && (Fcb->Attributes & FILE_ATTRIBUTE_READONLY))
            return STATUS_ACCESS_DENIED;
        return STATUS_SUCCESS;
    case UserVolumeOpen:
        return STATUS_NOT_SUPPORTED;
    case VolumeOpen:
    case UserDirectoryOpen:
    case DirectoryStreamFile:
    case FileStreamFile:
        return STATUS_INVALID_PARAMETER;
    default:
        FsBugCheck(FileObject, Fcb, Vcb);
    }
}

NTSTATUS WriteEntry(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
    // A write without a file object names no file.
    if (fileObject == NULL) return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_DEVICE_REQUEST);
    if (IrpContext->MinorFunction & IRP_MN_COMPLETE) return FsCompleteMdlReadWrite(IrpContext, irp);
    return FsCommonWrite(IrpContext);
}

}  // namespace

// The informational hard error of a write that reached nobody: the volume's device name and
// the file's first name that an open uses, else its first name; with no name, the device's.
VOID FsRaiseLostWritePopup(PFCB Fcb, PCUNICODE_STRING Path) {
    UCHAR nameBuffer[512];
    POBJECT_NAME_INFORMATION device = (POBJECT_NAME_INFORMATION)nameBuffer;
    ULONG returned = 0;
    UNICODE_STRING deviceName = {};
    if (NT_SUCCESS(ObQueryNameString(Fcb->Vcb->RealDevice, device, sizeof(nameBuffer), &returned)))
        deviceName = device->Name;
    PCUNICODE_STRING path = Path != NULL ? Path : FirstOpenName(Fcb);
    USHORT pathLength = path != NULL ? path->Length : 0;
    ULONG total = (ULONG)deviceName.Length + pathLength;
    UNICODE_STRING text = {};
    if (total <= MAXUSHORT) text.Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, total, VEXO_POOL_TAG);
    if (text.Buffer == NULL) {
        if (path != NULL) text = *path;
        IoRaiseInformationalHardError(STATUS_LOST_WRITEBEHIND_DATA, &text, NULL);
        return;
    }
    if (deviceName.Length != 0) RtlCopyMemory(text.Buffer, deviceName.Buffer, deviceName.Length);
    if (pathLength != 0) RtlCopyMemory((PUCHAR)text.Buffer + deviceName.Length, path->Buffer, pathLength);
    text.Length = text.MaximumLength = (USHORT)total;
    IoRaiseInformationalHardError(STATUS_LOST_WRITEBEHIND_DATA, &text, NULL);
    ExFreePoolWithTag(text.Buffer, VEXO_POOL_TAG);
}

NTSTATUS FsCommonWrite(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    WRITE_REQUEST write = DescribeWrite(IrpContext, irp);
    if (!FsIsTransferOffsetValid(&write.StartingOffset))
        return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_PARAMETER);
    if (write.Length == 0) {
        irp->IoStatus.Information = 0;
        return FsCompleteRequest(IrpContext, irp, STATUS_SUCCESS);
    }
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    TYPE_OF_OPEN type = FsDecodeFileObject(fileObject, &vcb, &fcb, &ccb);
    BOOLEAN volumeOpen = type == UserVolumeOpen || type == VolumeOpen;
    if (vcb->VcbState & VCB_STATE_FLAG_BYPASS_CACHE) write.NonCached = TRUE;
    if (!write.NonCached && !volumeOpen) {
        BOOLEAN retrying = (IrpContext->Flags & IRP_CONTEXT_FLAG_DEFERRED_WRITE) != 0;
        BOOLEAN wait = write.Wait && !(IrpContext->Flags & IRP_CONTEXT_FLAG_POSTED);
        if (!CcCanIWrite(fileObject, write.Length, wait, retrying)) {
            FsPrePostIrp(IrpContext, irp);
            IrpContext->Flags |= IRP_CONTEXT_FLAG_DEFERRED_WRITE;
            CcDeferWrite(fileObject, FsDeferredWritePost, IrpContext, irp, write.Length, retrying);
            return STATUS_PENDING;
        }
    }
    if (!write.PagingIo && !write.WriteToEndOfFile && !volumeOpen &&
        PassesLargestOffset(write.StartingOffset.QuadPart, write.Length))
        return FsCompleteRequest(IrpContext, irp, STATUS_DISK_FULL);
    if (vcb->VcbState & VCB_STATE_FLAG_SHUTDOWN) return FsCompleteRequest(IrpContext, irp, STATUS_TOO_LATE);
    NTSTATUS refused = RefusedOpen(type, fileObject, fcb, vcb);
    if (refused != STATUS_SUCCESS) return FsCompleteRequest(IrpContext, irp, refused);
    return WriteUserFile(IrpContext, irp, fcb, ccb, vcb, write);
}

NTSTATUS FsdWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // The mapped page writer's marker stays its own: this write is the top level under it.
    if (IoGetTopLevelIrp() == (PIRP)FSRTL_MOD_WRITE_TOP_LEVEL_IRP) {
        IoSetTopLevelIrp(NULL);
        NTSTATUS status = FsRunRequest(Irp, IoIsOperationSynchronous(Irp), WriteEntry);
        IoSetTopLevelIrp((PIRP)FSRTL_MOD_WRITE_TOP_LEVEL_IRP);
        return status;
    }
    return FsRunRequest(Irp, IoIsOperationSynchronous(Irp), WriteEntry);
}

// The data the caller put in the transfer buffer reaches the serving process now, cut to the
// end of file; no caller waits to hear of a failure, so it is told to the user.
NTSTATUS FsWriteMdlTransfer(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, PCCB Ccb) {
    PMDL mdl = Irp->MdlAddress;
    if (mdl == NULL) return STATUS_SUCCESS;
    PVOID data = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    if (data == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    LARGE_INTEGER offset = IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.ByteOffset;
    ULONG length = MmGetMdlByteCount(mdl);
    ULONG saved = IrpContext->Flags;
    IrpContext->Flags |= IRP_CONTEXT_FLAG_WAIT;
    FsAcquireExclusiveFcb(IrpContext, Fcb);
    NTSTATUS status = STATUS_SUCCESS;
    LONGLONG fileSize = Fcb->Header.FileSize.QuadPart;
    PETHREAD thread = IrpContext->OriginatingThread;
    if (offset.QuadPart < fileSize) {
        if (offset.QuadPart + length > fileSize) length = (ULONG)(fileSize - offset.QuadPart);
        PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
        if (FsBlockCacheOn(Fcb->Vcb) && (fileObject->Flags & FO_CACHE_SUPPORTED)) {
            BOOLEAN through = (Fcb->Vcb->VcbOptions & VCB_OPTION_CACHE_WRITE_THROUGH) != 0;
            status = CacheWrite(Fcb->FileCache, Ccb, data, &offset, length, TRUE, through, thread);
        } else {
            status = FsBlockCacheDropRange(Fcb, &offset, length, FALSE, FALSE, thread);
            if (NT_SUCCESS(status)) status = FsSendWriteRequest(Fcb, Ccb, data, &offset, length, TRUE, thread);
        }
    }
    ExReleaseResourceLite(Fcb->Header.Resource);
    IrpContext->Flags = (IrpContext->Flags & ~IRP_CONTEXT_FLAG_WAIT) | (saved & IRP_CONTEXT_FLAG_WAIT);
    if (!NT_SUCCESS(status)) FsRaiseLostWritePopup(Fcb, Ccb->Link != NULL ? &Ccb->Link->FullName : NULL);
    return status;
}

// The completion of every write in flight reads the record, and freeing its queue would
// cancel them: the record waits for them before it goes.
VOID FsWaitForAsyncWrites(PFCB Fcb) {
    KeWaitForSingleObject(&Fcb->NonPaged->OutstandingAsyncEvent, Executive, KernelMode, FALSE, NULL);
}

NTSTATUS FsSendWriteRequest(PFCB Fcb, PCCB Ccb, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length, BOOLEAN Wait,
                            PETHREAD Thread) {
    if (Wait) return SendWaitingWrite(Fcb, Ccb, Buffer, Offset, Length, Thread);
    return SendAsyncWrite(Fcb, Ccb, Buffer, Offset, Length, Thread);
}
