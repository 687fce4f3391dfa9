// Locking a volume for one handle, unlocking it, and letting go of the lock when the
// owning handle is cleaned up.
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

}  // namespace

NTSTATUS FsLockVolume(PIRP_CONTEXT IrpContext, PVCB Vcb, PFILE_OBJECT FileObject) {
    if (!FsIsHandleCountZero(IrpContext, Vcb)) return STATUS_ACCESS_DENIED;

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
