// IRP_MJ_SHUTDOWN, which the system sends the disk control device as it goes down: every
// good volume not shut down yet has its files' cached data written to the serving process and
// dropped, its storage hears the shutdown, and it is marked shut down, so later writes to it
// fail with STATUS_TOO_LATE. From Windows XP on the control devices then go, and nothing is
// mounted any more. Nothing here fails the shutdown: what a volume's flush or its storage
// answers is passed over.
//
// Lock order: the global resource, then each volume, then every file of that volume, so no
// other request of the volume runs while it is flushed.
#include "vexoprocs.h"

namespace {

BOOLEAN NeedsShutdown(PVCB Vcb) {
    return !(Vcb->VcbState & VCB_STATE_FLAG_SHUTDOWN) && Vcb->VcbCondition == VcbGood;
}

// With the volume and every file held: the files' caches written back and purged, then the
// volume stream's section unless the volume was found damaged.
VOID FlushAndPurgeVolume(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    FsFlushVolume(IrpContext, Vcb);
    if (Vcb->RootDcb != NULL) FsFlushAndPurgeSubtree(IrpContext, Vcb->RootDcb, TRUE, FALSE);
    if (!(Vcb->VcbState & VCB_STATE_FLAG_DIRTY)) CcPurgeCacheSection(&Vcb->SectionObjectPointers, NULL, 0, FALSE);
}

// With the global resource held exclusive.
VOID ShutDownVolume(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    ExAcquireResourceExclusiveLite(&Vcb->Resource, TRUE);
    FsAcquireAllFiles(Vcb);
    try {
        FlushAndPurgeVolume(IrpContext, Vcb);
    } catch (const NT_RAISED_STATUS&) {
        IrpContext->ExceptionStatus = STATUS_SUCCESS;  // the shutdown goes on
    }
    FsSendLowerRequest(IRP_MJ_SHUTDOWN, Vcb->StorageDevice);  // whatever the storage answers
    Vcb->VcbState |= VCB_STATE_FLAG_SHUTDOWN;
    // The files are let go before the volume may be deleted with its records.
    FsReleaseAllFiles(Vcb);
    // A volume its flush found bad goes once nothing references it.
    if (FsIsWindowsAtLeast(5, 1) && FsCheckForDismount(IrpContext, Vcb, FALSE)) return;
    ExReleaseResourceLite(&Vcb->Resource);
}

}  // namespace

NTSTATUS FsCommonShutdown(PIRP_CONTEXT IrpContext) {
    IrpContext->Flags |= IRP_CONTEXT_FLAG_WRITE_THROUGH | IRP_CONTEXT_FLAG_DISABLE_POPUPS;
    InterlockedOr(&FsData.StateFlags, GLOBAL_STATE_SHUTDOWN);

    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
    for (PLIST_ENTRY entry = FsData.VcbQueue.Flink, next; entry != &FsData.VcbQueue; entry = next) {
        next = entry->Flink;  // the volume may go with its shutdown
        PVCB vcb = CONTAINING_RECORD(entry, VCB, VcbLinks);
        if (NeedsShutdown(vcb)) ShutDownVolume(IrpContext, vcb);
    }
    ExReleaseResourceLite(&FsData.Resource);

    if (FsIsWindowsAtLeast(5, 1)) FsDeleteControlDevices();
    return FsCompleteRequest(IrpContext, IrpContext->OriginatingIrp, STATUS_SUCCESS);
}

NTSTATUS FsdShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return FsRunRequest(Irp, TRUE, FsCommonShutdown); }
