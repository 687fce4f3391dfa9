// Locking a volume for one handle, unlocking it, and letting go of the lock when the
// owning handle is cleaned up. The delayed closes that a lock would close first come with
// the delayed-close queue.
#include "vexoprocs.h"

namespace {

const USHORT VpbLockFlags = VPB_LOCKED | VPB_DIRECT_WRITES_ALLOWED;

// Besides the lock's own open, only the residual reference of the volume's stream file may
// hold the VPB.
BOOLEAN CanLock(PVCB Vcb, PFILE_OBJECT FileObject) {
    PVPB vpb = Vcb->Vpb;
    ULONG ownOpens = FileObject != NULL ? 1 : 0;
    return !(vpb->Flags & VPB_LOCKED) && vpb->ReferenceCount <= 1 + ownOpens && Vcb->OpenFileCount == ownOpens;
}

// Twice, since the lazy writer's writes may bring data back: everything cached goes, and the
// lazy writer's current round ends, with the caller's hold of the volume left to the writer
// meanwhile.
NTSTATUS DrainCachedData(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    BOOLEAN held = ExIsResourceAcquiredExclusiveLite(&Vcb->Resource);
    for (int pass = 0; pass < 2; pass++) {
        if (Vcb->RootDcb != NULL) FsFlushAndPurgeSubtree(IrpContext, Vcb->RootDcb, TRUE, TRUE);
        if (held) ExReleaseResourceLite(&Vcb->Resource);
        NTSTATUS status = CcWaitForCurrentLazyWriterActivity();
        if (held) ExAcquireResourceExclusiveLite(&Vcb->Resource, TRUE);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS FsLockVolume(PIRP_CONTEXT IrpContext, PVCB Vcb, PFILE_OBJECT FileObject) {
    if (IrpContext != NULL) IrpContext->Flags |= IRP_CONTEXT_FLAG_WAIT;
    if (!FsIsHandleCountZero(IrpContext, Vcb)) return STATUS_ACCESS_DENIED;
    NTSTATUS status = DrainCachedData(IrpContext, Vcb);
    if (!NT_SUCCESS(status)) return status;
    // Files waiting to be closed would still hold the volume's VPB.
    FsCloseDelayedClosesOfVolume(Vcb);

    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    BOOLEAN locked = CanLock(Vcb, FileObject);
    if (locked) {
        Vcb->Vpb->Flags |= VpbLockFlags;
        Vcb->VcbState |= VCB_STATE_FLAG_LOCKED;
        Vcb->LockOwner = FileObject;
    }
    IoReleaseVpbSpinLock(irql);
    return locked ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

NTSTATUS FsUnlockVolume(PIRP_CONTEXT IrpContext, PVCB Vcb, PFILE_OBJECT FileObject) {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    BOOLEAN owner = (Vcb->Vpb->Flags & VPB_LOCKED) && Vcb->LockOwner == FileObject;
    if (owner) {
        Vcb->Vpb->Flags &= ~VpbLockFlags;
        Vcb->VcbState &= ~VCB_STATE_FLAG_LOCKED;
        Vcb->LockOwner = NULL;
    }
    IoReleaseVpbSpinLock(irql);
    return owner ? STATUS_SUCCESS : STATUS_NOT_LOCKED;
}

VOID FsClearVolumeLockState(PVCB Vcb) {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    Vcb->Vpb->Flags &= ~VPB_LOCKED;
    Vcb->VcbState &= ~VCB_STATE_FLAG_LOCKED;
    Vcb->LockOwner = NULL;
    IoReleaseVpbSpinLock(irql);
}
