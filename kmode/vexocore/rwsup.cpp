// What reads and writes share: their parameters and the offsets they take, the fast-I/O
// state rule, the oplock check of a transfer, starting the Windows cache on a file object,
// and the record of a kind-6 or kind-7 request.
#include "filereq.h"

namespace {

// The oplock package posts a request it holds back through the core's posting routine.
VOID FsOplockPrePost(PVOID Context, PIRP Irp) { FsPrePostIrp((PIRP_CONTEXT)Context, Irp); }

}  // namespace

// Reads and writes keep their parameters in the same place of the location.
FS_TRANSFER FsDescribeTransfer(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    FS_TRANSFER transfer;
    transfer.StartingOffset = stack->Parameters.Read.ByteOffset;
    transfer.Length = stack->Parameters.Read.Length;
    transfer.Wait = (IrpContext->Flags & IRP_CONTEXT_FLAG_WAIT) != 0;
    transfer.PagingIo = (Irp->Flags & IRP_PAGING_IO) != 0;
    transfer.NonCached = (Irp->Flags & IRP_NOCACHE) != 0;
    transfer.SynchronousFile = (stack->FileObject->Flags & FO_SYNCHRONOUS_IO) != 0;
    return transfer;
}

BOOLEAN FsIsTransferOffsetValid(PLARGE_INTEGER Offset) {
    if (Offset->QuadPart >= 0) return TRUE;
    return Offset->HighPart == -1 &&
           (Offset->LowPart == FILE_WRITE_TO_END_OF_FILE || Offset->LowPart == FILE_USE_FILE_POINTER_POSITION);
}

VOID FsSetFastIoState(PFCB Fcb) {
    PVCB vcb = Fcb->Vcb;
    BOOLEAN blockCacheOff = (vcb->VcbState & VCB_STATE_FLAG_BLOCK_CACHE_UNUSED) != 0;
    if (Fcb->FcbCondition != FcbGood || NodeType(Fcb) != VEXO_NTC_FCB ||
        ((vcb->VcbState & VCB_STATE_FLAG_BYPASS_CACHE) && blockCacheOff) ||
        !FsRtlOplockIsFastIoPossible((POPLOCK)&Fcb->Oplock)) {
        Fcb->Header.IsFastIoPossible = FastIoIsNotPossible;
        return;
    }
    BOOLEAN locks = Fcb->FileLock != NULL && FsRtlAreThereCurrentFileLocks(Fcb->FileLock);
    BOOLEAN questionable = locks || Fcb->NonPaged->OutstandingAsyncWrites != 0 ||
                           (vcb->VcbState & VCB_STATE_FLAG_WRITE_PROTECTED);
    Fcb->Header.IsFastIoPossible = questionable ? FastIoIsQuestionable : FastIoIsPossible;
}

NTSTATUS FsCheckTransferOplock(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb) {
    return FsRtlCheckOplock((POPLOCK)&Fcb->Oplock, Irp, IrpContext, FsOplockComplete, FsOplockPrePost);
}

// A volume that bypasses the Windows cache still gives each file object a cache map, of
// nothing, so that the cache manager's view of the file stays empty.
VOID FsStartCaching(PFILE_OBJECT FileObject, PFCB Fcb) {
    CC_FILE_SIZES sizes = {};
    if (!(Fcb->Vcb->VcbState & VCB_STATE_FLAG_BYPASS_CACHE)) {
        sizes.AllocationSize = Fcb->Header.AllocationSize;
        sizes.FileSize = Fcb->Header.FileSize;
        sizes.ValidDataLength = Fcb->Header.ValidDataLength;
    }
    CcInitializeCacheMap(FileObject, &sizes, FALSE, &FsData.CacheManagerCallbacks, Fcb);
}

VOID FsPrepareTransferRecord(PUMCB_DRIVER_RECORD Record, USHORT Kind, USHORT Direction, ULONGLONG FileContext,
                             ULONGLONG HandleContext, LONGLONG Offset, ULONG Length, PVOID Buffer) {
    UMCB_TRANSFER_REQUEST fields = {};
    fields.Offset = (ULONGLONG)Offset;
    fields.Length = Length;
    Record->Kind = Kind;
    Record->SubKind = FileContext != 0 ? UMCB_SUBKIND_FILE : UMCB_SUBKIND_VOLUME;
    Record->FileContext = FsWireContext(FileContext);
    Record->HandleContext = FsWireContext(HandleContext);
    static_assert(sizeof(Record->Specific) == sizeof(fields) - offsetof(UMCB_TRANSFER_REQUEST, Offset));
    RtlCopyMemory(Record->Specific.Bytes, (PUCHAR)&fields + offsetof(UMCB_TRANSFER_REQUEST, Offset),
                  sizeof(Record->Specific));
    Record->Parameters[UMCB_TRANSFER_SLOT_DATA] = {Direction, 0, Length, Buffer};
    Record->ParameterCount = 1;
}

//
// MDL transfers past the Windows cache: the caller gets an MDL of a buffer of the driver's,
// listed with the file until the caller hands the MDL back.
//
namespace {

struct MDL_TRANSFER {
    LIST_ENTRY Links;         // in FCB::MdlTransferList
    PFILE_OBJECT FileObject;  // the one it was handed out through; not referenced
    LONGLONG Data[1];         // the bytes the MDL describes
};

PFAST_MUTEX TransferListMutex(PFCB Fcb) { return &Fcb->NonPaged->AdvancedFcbHeaderMutex; }

// The listed transfer whose data Address is, or none.
MDL_TRANSFER* FindTransfer(PFCB Fcb, PVOID Address) {
    for (PLIST_ENTRY entry = Fcb->MdlTransferList.Flink; entry != &Fcb->MdlTransferList; entry = entry->Flink) {
        MDL_TRANSFER* transfer = CONTAINING_RECORD(entry, MDL_TRANSFER, Links);
        if ((PVOID)transfer->Data == Address) return transfer;
    }
    return NULL;
}

VOID FreeChain(PMDL Chain) {
    while (Chain != NULL) {
        PMDL next = Chain->Next;
        MmUnlockPages(Chain);
        IoFreeMdl(Chain);
        Chain = next;
    }
}

}  // namespace

PVOID FsAllocateMdlTransfer(PIRP Irp, PFCB Fcb, ULONG Length) {
    SIZE_T size = FIELD_OFFSET(MDL_TRANSFER, Data) + (SIZE_T)Length;
    MDL_TRANSFER* transfer = (MDL_TRANSFER*)ExAllocatePoolWithTag(PagedPool, size, VEXO_POOL_TAG);
    if (transfer == NULL) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    PMDL mdl = IoAllocateMdl(transfer->Data, Length, FALSE, FALSE, NULL);
    if (mdl == NULL) {
        ExFreePoolWithTag(transfer, VEXO_POOL_TAG);
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    }
    try {
        MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    } catch (const NT_RAISED_STATUS&) {
        IoFreeMdl(mdl);
        ExFreePoolWithTag(transfer, VEXO_POOL_TAG);
        Irp->MdlAddress = NULL;
        throw;
    }
    transfer->FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    ExAcquireFastMutex(TransferListMutex(Fcb));
    InsertTailList(&Fcb->MdlTransferList, &transfer->Links);
    ExReleaseFastMutex(TransferListMutex(Fcb));
    Irp->MdlAddress = mdl;
    return transfer->Data;
}

// The chain's buffer is found among the file's own, so no other memory is ever freed; an
// IRP without a chain frees the file's one buffer only when it went out through the same
// file object, since any other may be another caller's, still in use.
BOOLEAN FsReleaseMdlTransfer(PIRP Irp, PFCB Fcb) {
    PMDL chain = Irp->MdlAddress;
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    MDL_TRANSFER* transfer = NULL;
    ExAcquireFastMutex(TransferListMutex(Fcb));
    if (chain != NULL) {
        transfer = FindTransfer(Fcb, MmGetMdlVirtualAddress(chain));
    } else if (!IsListEmpty(&Fcb->MdlTransferList) && Fcb->MdlTransferList.Flink == Fcb->MdlTransferList.Blink) {
        transfer = CONTAINING_RECORD(Fcb->MdlTransferList.Flink, MDL_TRANSFER, Links);
        if (transfer->FileObject != fileObject) transfer = NULL;
    }
    if (transfer != NULL) RemoveEntryList(&transfer->Links);
    ExReleaseFastMutex(TransferListMutex(Fcb));
    if (chain != NULL && transfer == NULL) return FALSE;
    FreeChain(chain);
    Irp->MdlAddress = NULL;
    if (transfer != NULL) ExFreePoolWithTag(transfer, VEXO_POOL_TAG);
    return TRUE;
}

VOID FsFreeMdlTransferBuffers(PFCB Fcb) {
    while (!IsListEmpty(&Fcb->MdlTransferList)) {
        MDL_TRANSFER* transfer = CONTAINING_RECORD(RemoveHeadList(&Fcb->MdlTransferList), MDL_TRANSFER, Links);
        ExFreePoolWithTag(transfer, VEXO_POOL_TAG);
    }
}

NTSTATUS FsCompleteMdlReadWrite(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT fileObject = stack->FileObject;
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    if (fileObject == NULL || FsDecodeFileObject(fileObject, &vcb, &fcb, &ccb) != UserFileOpen)
        return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    if (fcb->FcbState & FCB_STATE_BACKING_FILE)
        return FsCompleteRequest(IrpContext, Irp, FsForwardToBackingFile(IrpContext, Irp, fcb->BackingFileObject, TRUE));
    BOOLEAN writing = IrpContext->MajorFunction == IRP_MJ_WRITE;
    NTSTATUS status = STATUS_SUCCESS;
    if (vcb->VcbState & VCB_STATE_FLAG_BYPASS_CACHE) {
        if (writing) status = FsWriteMdlTransfer(IrpContext, Irp, fcb, ccb);
        Irp->IoStatus.Information = 0;
        FsReleaseMdlTransfer(Irp, fcb);
    } else if (Irp->MdlAddress != NULL && fileObject->PrivateCacheMap != NULL) {
        // Only a file object the cache maps can have had the cache's MDLs.
        if (writing) {
            CcMdlWriteComplete(fileObject, &stack->Parameters.Write.ByteOffset, Irp->MdlAddress);
        } else {
            CcMdlReadComplete(fileObject, Irp->MdlAddress);
        }
        Irp->MdlAddress = NULL;
    }
    return FsCompleteRequest(IrpContext, Irp, status);
}
