// IRP_MJ_FLUSH_BUFFERS and the flushes other requests use: a file's Windows cache written,
// its backing file flushed, its requests drained, and on volumes that ask for it the serving
// process told with the flush notice (kind 18); a volume's every file the same, then the
// notice for the volume. The IRP goes on to the storage below the volume. A file's dirty
// blocks of the block cache are written back with its Windows cache.
#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_FLUSH

namespace {

// The flag belongs to the volume and governs both notices, the file's and the volume's. Without it
// a flush still writes everything but sends no request to the serving process.
BOOLEAN FlushNotices(PVCB Vcb) { return (Vcb->VcbState & VCB_STATE_FLAG_MOUNT_0040) != 0; }

// Carries the file context from FsSendFlushRequest to FsFlushPrepare; 0 stands for the volume as a
// whole.
struct FLUSH_ARGUMENTS {
    ULONGLONG FileContext;
};

NTSTATUS FsFlushPrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    Record->Kind = UMCB_REQ_FLUSH_FILE;
    Record->FileContext = FsWireContext(((const FLUSH_ARGUMENTS*)FsRequestArguments(Carrier))->FileContext);
    Record->ParameterCount = 0;
    return STATUS_SUCCESS;
}

// Flushing asks nothing of the backing file's answer.
VOID FlushBackingFile(PFILE_OBJECT BackingFileObject) {
    // The event and the status block live on this stack, so the function may not return while the
    // IRP is pending.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(BackingFileObject);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, device, NULL, 0, NULL, &done, &ioStatus);
    // Without memory for the IRP the backing file is left unflushed, and FsFlushFile does not
    // learn of it.
    if (irp == NULL) return;
    // The build routine sets no file object, and the file system below needs it to know which file
    // to flush. It has to be in place before the IRP is sent.
    IoGetNextIrpStackLocation(irp)->FileObject = BackingFileObject;
    if (IoCallDriver(device, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
}

// Work may run on another thread than the one that made the request, so the thread recorded in the
// context comes first. With no context, or none recorded, the running thread stands in.
PETHREAD RequestThread(PIRP_CONTEXT IrpContext) {
    return IrpContext != NULL && IrpContext->OriginatingThread != NULL ? IrpContext->OriginatingThread
                                                                       : PsGetCurrentThread();
}

// Every request of the file queued before the flush has been answered.
VOID WaitForFileRequests(PFCB Fcb) {
    if (Fcb->Queue != NULL) ChannelWaitForEmptyQueue(Fcb->Queue);
}

// Runs Body with the file held exclusively; a raise lets the file go before it passes on.
template <typename BODY>
NTSTATUS WithFileHeld(PIRP_CONTEXT IrpContext, PFCB Fcb, BODY Body) {
    // Acquired outside the try: if this raises, the file is not held and must not be released.
    FsAcquireExclusiveFcb(IrpContext, Fcb);
    NTSTATUS status;
    try {
        status = Body();
    } catch (const NT_RAISED_STATUS&) {
        ExReleaseResourceLite(Fcb->Header.Resource);
        throw;
    }
    ExReleaseResourceLite(Fcb->Header.Resource);
    return status;
}

// The files below Root; directories have nothing to flush. The last failure is the answer.
NTSTATUS FlushTree(PIRP_CONTEXT IrpContext, PLINK_OBJECT Root) {
    NTSTATUS result = STATUS_SUCCESS;
    for (PLINK_OBJECT link = FsGetNextChildLink(Root, Root); link != NULL; link = FsGetNextChildLink(link, Root)) {
        PFCB fcb = link->Fcb;
        if (NodeType(fcb) != VEXO_NTC_FCB) continue;
        // A file whose deletion is pending and that has no open handle is about to vanish, so its
        // data is not worth writing. One still open through a handle is flushed as usual.
        if ((link->Flags & LINK_FLAG_DELETE_PENDING) && link->HandleCount == 0) continue;
        NTSTATUS status = WithFileHeld(IrpContext, fcb, [&] {
            // A raise from the check is swallowed so that one bad file does not end the walk. The
            // condition tested next decides: a file that is not good counts as success and leaves
            // the result alone.
            try {
                FsVerifyFcb(IrpContext, fcb, link);
            } catch (const NT_RAISED_STATUS&) {
            }
            // No notice per file here; FsFlushVolume sends a single one for the volume after the
            // walk.
            return fcb->FcbCondition == FcbGood ? FsFlushFile(IrpContext, fcb, FALSE) : STATUS_SUCCESS;
        });
        // A failure does not stop the walk, and a later success does not erase it: success, disk
        // full, success gives disk full.
        if (!NT_SUCCESS(status)) result = status;
    }
    return result;
}

NTSTATUS FlushUserFile(PIRP_CONTEXT IrpContext, PFILE_OBJECT FileObject, PFCB Fcb) {
    NTSTATUS status = WithFileHeld(IrpContext, Fcb, [&] {
        // Unlike in FlushTree, a raise here ends the request, after WithFileHeld has released the
        // file.
        FsVerifyFcb(IrpContext, Fcb, ((PCCB)FileObject->FsContext2)->Link);
        return FsFlushFile(IrpContext, Fcb, TRUE);
    });
    if (NT_SUCCESS(status)) {
        FileObject->Flags |= FO_FILE_SIZE_CHANGED;
        IrpContext->Flags |= IRP_CONTEXT_FLAG_WRITE_THROUGH;
    }
    return status;
}

NTSTATUS FlushVolumeOpen(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    // The volume is taken before any of its files, which FlushTree then acquires one at a time.
    FsAcquireExclusiveVcb(IrpContext, Vcb, FALSE);
    NTSTATUS status;
    try {
        status = FsFlushVolume(IrpContext, Vcb);
    } catch (const NT_RAISED_STATUS&) {
        ExReleaseResourceLite(&Vcb->Resource);
        throw;
    }
    ExReleaseResourceLite(&Vcb->Resource);
    return status;
}

}  // namespace

// With a NULL Fcb the request is for the volume and goes to its default queue; otherwise it goes
// to the file's own queue.
NTSTATUS FsSendFlushRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb) {
    FLUSH_ARGUMENTS arguments = {Fcb != NULL ? Fcb->FileContext : 0};
    return FsSendCommonRequest(IrpContext, NULL, NULL, NULL, Vcb, Fcb != NULL ? Fcb->Queue : Vcb->DefaultQueue, FALSE,
                               &arguments, FsFlushPrepare, FsStatusReply);
}

VOID FsWriteCachedData(PFCB Fcb) {
    PSECTION_OBJECT_POINTERS sections = &Fcb->SectionObjectPointers;
    if (sections->DataSectionObject == NULL) return;
    CcFlushCache(sections, NULL, 0, NULL);
    // Taken only to be released: once exclusive access is granted, paging I/O that held the
    // resource has finished.
    ExAcquireResourceExclusiveLite(Fcb->Header.PagingIoResource, TRUE);
    ExReleaseResourceLite(Fcb->Header.PagingIoResource);
}

// The order matters: the Windows cache is written first, then the layers its writes land in, then
// the queue is drained, so that the notice follows the writes it stands for. A failure in one step
// does not skip the later writes, only the notice.
NTSTATUS FsFlushFile(PIRP_CONTEXT IrpContext, PFCB Fcb, BOOLEAN TellServer) {
    if (NodeType(Fcb) != VEXO_NTC_FCB) return STATUS_SUCCESS;
    IO_STATUS_BLOCK ioStatus = {};
    CcFlushCache(&Fcb->SectionObjectPointers, NULL, 0, &ioStatus);
    NTSTATUS status = ioStatus.Status;
    BOOLEAN backing = (Fcb->FcbState & FCB_STATE_BACKING_FILE) != 0;
    if (backing && Fcb->BackingFileObject != NULL) FlushBackingFile(Fcb->BackingFileObject);
    // A flush that leaves data unwritten does not succeed.
    NTSTATUS blocks = FsBlockCacheFlushRange(Fcb, NULL, 0, FALSE, RequestThread(IrpContext));
    // The first failure is kept: the block cache's status counts only if the Windows cache was
    // written without error.
    if (NT_SUCCESS(status)) status = blocks;
    ExAcquireResourceExclusiveLite(Fcb->Header.PagingIoResource, TRUE);
    ExReleaseResourceLite(Fcb->Header.PagingIoResource);
    WaitForFileRequests(Fcb);
    if (TellServer && NT_SUCCESS(status) && !backing && FlushNotices(Fcb->Vcb))
        status = FsSendFlushRequest(IrpContext, Fcb->Vcb, Fcb);
    return status;
}

NTSTATUS FsFlushVolume(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    if (Vcb->VcbState & VCB_STATE_FLAG_WRITE_PROTECTED) return STATUS_SUCCESS;
    ULONG saved = IrpContext->Flags;
    IrpContext->Flags |= IRP_CONTEXT_FLAG_WAIT | IRP_CONTEXT_FLAG_WRITE_THROUGH;
    NTSTATUS status = STATUS_SUCCESS;
    // A volume without a root, or a root without a link, has no files to walk; the notice may
    // still be sent.
    if (Vcb->RootDcb != NULL && !IsListEmpty(&Vcb->RootDcb->LinkList))
        status = FlushTree(IrpContext, CONTAINING_RECORD(Vcb->RootDcb->LinkList.Flink, LINK_OBJECT, FcbLinks));
    // Only these two bits go back to their old values; other flags changed during the walk
    // survive. If only the wait bit was set before, it stays and write-through is cleared.
    IrpContext->Flags = (IrpContext->Flags & ~(IRP_CONTEXT_FLAG_WAIT | IRP_CONTEXT_FLAG_WRITE_THROUGH)) |
                        (saved & (IRP_CONTEXT_FLAG_WAIT | IRP_CONTEXT_FLAG_WRITE_THROUGH));
    if (NT_SUCCESS(status) && FlushNotices(Vcb)) status = FsSendFlushRequest(IrpContext, Vcb, NULL);
    return status;
}

VOID FsFlushAndPurgeFile(PIRP_CONTEXT IrpContext, PFCB Fcb, BOOLEAN Flush) {
    if (NodeType(Fcb) != VEXO_NTC_FCB) return;
    // Taking the file may block, so a request that cannot wait is turned away before anything is
    // held or marked.
    if (!(IrpContext->Flags & IRP_CONTEXT_FLAG_WAIT)) {
        if (IrpContext->OriginatingIrp != NULL) IrpContext->OriginatingIrp->IoStatus.Status = STATUS_CANT_WAIT;
        ExRaiseStatus(STATUS_CANT_WAIT);
    }
    FsAcquireExclusiveFcb(IrpContext, Fcb);
    FsBeginFilePurge(Fcb);
    try {
        if (Flush) FsFlushFile(IrpContext, Fcb, FALSE);
        if (!Fcb->Vcb->RecordDeleted) FsPurgeFileSections(Fcb, FALSE);
        // RecordDeleted is read again because the volume's state may have changed during the purge
        // above.
        if (!Fcb->Vcb->RecordDeleted) FsBlockCacheDropRange(Fcb, NULL, 0, TRUE, TRUE, RequestThread(IrpContext));
    } catch (const NT_RAISED_STATUS&) {
        ExReleaseResourceLite(Fcb->Header.Resource);
        FsEndFilePurge(Fcb);
        throw;
    }
    ExReleaseResourceLite(Fcb->Header.Resource);
    FsEndFilePurge(Fcb);
}

NTSTATUS FsCommonFlushBuffers(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    TYPE_OF_OPEN type = FsDecodeFileObject(fileObject, &vcb, &fcb, &ccb);
    // Posted before any flushing is done, so the worker can run the whole request from the start.
    if (!(IrpContext->Flags & IRP_CONTEXT_FLAG_WAIT)) return FsPostRequest(IrpContext, irp);
    NTSTATUS status = STATUS_SUCCESS;
    switch (type) {
    case UserFileOpen:
        status = FlushUserFile(IrpContext, fileObject, fcb);
        break;
    case UserDirectoryOpen:
        // Flushing the root directory means flushing the volume. For other directories nothing is
        // written here, but the IRP still goes down.
        if (NodeType(fcb) == VEXO_NTC_ROOT_DCB) status = FlushVolumeOpen(IrpContext, vcb);
        break;
    case UserVolumeOpen:
        status = FlushVolumeOpen(IrpContext, vcb);
        break;
    case VolumeOpen:
    case DirectoryStreamFile:
    case FileStreamFile:
        break;
    default:
        FsBugCheck(fileObject, fcb, vcb);
    }
    // The storage below has the last word unless it has no flush to do.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, FsPropagatePendingCompletion, (PVOID)(ULONG_PTR)status, TRUE, TRUE, TRUE);
    NTSTATUS lower = IoCallDriver(vcb->StorageDevice, irp);
    // The IRP now belongs to the storage below and may already be completed, so NULL is passed and
    // only the context is finished.
    FsCompleteRequest(IrpContext, NULL, STATUS_SUCCESS);
    // If the file flush failed with disk full and the storage succeeds or answers invalid device
    // request, disk full is returned. If the storage fails with a device error, that error is
    // returned instead.
    if (lower == STATUS_PENDING || (!NT_SUCCESS(lower) && lower != STATUS_INVALID_DEVICE_REQUEST)) return lower;
    return status;
}

NTSTATUS FsdFlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return FsRunRequest(Irp, IoIsOperationSynchronous(Irp), FsCommonFlushBuffers);
}
