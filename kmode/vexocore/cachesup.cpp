// The cache manager's callbacks and the two allocation-size helpers. The callbacks take no
// lock: they only mark the thread (its top-level IRP, and for lazy writes the FCB's
// lazy-writer thread), so that the read and write paths know cache-manager I/O when they
// see it. The helpers run under the FCB resources their caller holds and raise on failure,
// with the status also set as the IRP's.
#include "filereq.h"

// Marks threads doing cache-manager I/O, and keeps an FCB's allocation size in step with what its
// requests have been granted. Each acquire callback leaves a mark on the current thread that the
// matching release clears, so a pair must run on one thread. The size helpers send the new
// allocation out first, except for a backing file, and store it in the FCB only after success. A
// refusal therefore leaves the recorded allocation unchanged and reaches the caller as an
// exception, not a return value.
#define BugCheckFileId VEXO_BUG_CHECK_CACHESUP

namespace {

// A context whose node type is no FCB type bug-checks here, before a callback can write through
// it.
PFCB FcbOf(PVOID Context) {
    PFCB fcb = (PFCB)Context;
    if (!FsIsFcbNodeType(NodeType(fcb))) FsBugCheck(fcb, NodeType(fcb), 0);
    return fcb;
}

DECLSPEC_NORETURN VOID RaiseForIrp(PIRP_CONTEXT IrpContext, NTSTATUS Status) {
    IrpContext->OriginatingIrp->IoStatus.Status = Status;
    ExRaiseStatus(Status);
}

VOID StoreAllocationSize(PFCB Fcb, LONGLONG AllocationSize) {
    Fcb->Header.AllocationSize.QuadPart = AllocationSize;
    if (Fcb->Vcb->VcbOptions & VCB_OPTION_ALLOCATION_FOLLOWS_SIZE) Fcb->ReportedAllocationSize.QuadPart = AllocationSize;
}

PCCB CcbOf(PFILE_OBJECT FileObject) { return FileObject != NULL ? (PCCB)FileObject->FsContext2 : NULL; }


}  // namespace

// Nothing here can block, so Wait is ignored and the answer is always TRUE.
BOOLEAN FsAcquireForLazyWrite(PVOID Context, BOOLEAN Wait) {
    PFCB fcb = FcbOf(Context);
    fcb->LazyWriterThread = PsGetCurrentThread();
    IoSetTopLevelIrp((PIRP)FSRTL_CACHE_TOP_LEVEL_IRP);
    return TRUE;
}

VOID FsReleaseFromLazyWrite(PVOID Context) {
    PFCB fcb = FcbOf(Context);
    fcb->LazyWriterThread = NULL;
    IoSetTopLevelIrp(NULL);
}

BOOLEAN FsAcquireForReadAhead(PVOID Context, BOOLEAN Wait) {
    // Called for its node check alone; LazyWriterThread stays untouched, so read-ahead does not
    // pass for a lazy write.
    FcbOf(Context);
    IoSetTopLevelIrp((PIRP)FSRTL_CACHE_TOP_LEVEL_IRP);
    return TRUE;
}

VOID FsReleaseFromReadAhead(PVOID Context) {
    FcbOf(Context);
    IoSetTopLevelIrp(NULL);
}

VOID FsInitializeCacheManagerCallbacks(PCACHE_MANAGER_CALLBACKS Callbacks) {
    Callbacks->AcquireForLazyWrite = FsAcquireForLazyWrite;
    Callbacks->ReleaseFromLazyWrite = FsReleaseFromLazyWrite;
    Callbacks->AcquireForReadAhead = FsAcquireForReadAhead;
    Callbacks->ReleaseFromReadAhead = FsReleaseFromReadAhead;
}

VOID FsGrowAllocationSize(PIRP_CONTEXT IrpContext, PFCB Fcb, PFILE_OBJECT FileObject, PVOID Reserved,
                          LONGLONG NewAllocationSize) {
    if (!FsIsFcbNodeType(NodeType(Fcb))) FsBugCheck(Fcb, NodeType(Fcb), 0);
    // Growth only: with 8192 bytes allocated, a call for 4096 or 8192 ends here and sends nothing.
    if (NewAllocationSize <= Fcb->Header.AllocationSize.QuadPart) return;
    PVCB vcb = Fcb->Vcb;
    // A MaxFileSize of zero means no limit, and a size equal to the limit still passes.
    if (vcb->MaxFileSize != 0 && (ULONGLONG)NewAllocationSize > vcb->MaxFileSize)
        RaiseForIrp(IrpContext, STATUS_ACCESS_DENIED);
    if (!(Fcb->FcbState & FCB_STATE_BACKING_FILE)) {
        LARGE_INTEGER allocation;
        allocation.QuadPart = NewAllocationSize;
        NTSTATUS status = FsSendSetFileSizesRequest(IrpContext, Fcb, CcbOf(FileObject), NULL, &allocation);
        if (!NT_SUCCESS(status)) RaiseForIrp(IrpContext, status);
    }
    StoreAllocationSize(Fcb, NewAllocationSize);
    // The cast works because AllocationSize, FileSize and ValidDataLength lie in the header in
    // CC_FILE_SIZES order. The new allocation must be stored before this call, which reads it from
    // there.
    if (!(vcb->VcbState & VCB_STATE_FLAG_BYPASS_CACHE) && FileObject != NULL && CcIsFileCached(FileObject))
        CcSetFileSizes(FileObject, (PCC_FILE_SIZES)&Fcb->Header.AllocationSize);
}

VOID FsSetAllocationSize(PIRP_CONTEXT IrpContext, PFCB Fcb, PFILE_OBJECT FileObject, LONGLONG NewAllocationSize,
                         BOOLEAN AlsoFileSize) {
    FsVerifyNodeType(Fcb, VEXO_NTC_FCB);
    if (NewAllocationSize == Fcb->Header.AllocationSize.QuadPart) return;
    if (AlsoFileSize) FsSetBlockCacheFileSize(Fcb, NewAllocationSize);
    if (!(Fcb->FcbState & FCB_STATE_BACKING_FILE)) {
        LARGE_INTEGER size;
        size.QuadPart = NewAllocationSize;
        NTSTATUS status =
            FsSendSetFileSizesRequest(IrpContext, Fcb, CcbOf(FileObject), AlsoFileSize ? &size : NULL, &size);
        if (!NT_SUCCESS(status)) {
            // Takes back the resize made before the request. Header.FileSize is not written in
            // this routine, so it serves as the old size only if the caller has not changed it
            // yet.
            FsSetBlockCacheFileSize(Fcb, Fcb->Header.FileSize.QuadPart);
            RaiseForIrp(IrpContext, status);
        }
    }
    StoreAllocationSize(Fcb, NewAllocationSize);
}
