// What reads and writes share: their parameters, the fast-I/O state rule, the oplock check of a transfer,
// starting the Windows cache on a file object, and the record of a kind-6 or kind-7
// request.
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
