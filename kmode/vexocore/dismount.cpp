// The end of a volume: swapping its VPB off the device so that the device can take a new
// mount, the test that deletes a volume once only its residual references are left, the
// sweep of idle volumes, and the dismount and invalidation control codes.
#include "vexoprocs.h"

namespace {

constexpr ULONG WINDOWS_8_MAJOR = 6;
constexpr ULONG WINDOWS_8_MINOR = 2;

typedef NTSTATUS (*FS_DISMOUNT_COMPLETE)(PDEVICE_OBJECT DeviceObject, NTSTATUS DismountStatus);

// A mount request that is replacing this volume goes on with the device's new VPB.
VOID RedirectMountRequest(PIRP_CONTEXT IrpContext, PVPB OldVpb, PVPB NewVpb) {
    if (IrpContext == NULL || IrpContext->OriginatingIrp == NULL) return;
    if (IrpContext->MajorFunction != IRP_MJ_FILE_SYSTEM_CONTROL || IrpContext->MinorFunction != IRP_MN_MOUNT_VOLUME)
        return;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(IrpContext->OriginatingIrp);
    if (stack->Parameters.MountVolume.Vpb == OldVpb) stack->Parameters.MountVolume.Vpb = NewVpb;
}

// The stream file's close forgets it and gives its VPB reference back; a reference the
// cache manager still holds puts that off until the last one goes.
VOID TearDownStreamFile(PVCB Vcb) {
    if (Vcb->StreamFileObject != NULL) {
        FsRtlTeardownPerStreamContexts((PFSRTL_ADVANCED_FCB_HEADER)&Vcb->VolumeFileHeader);
        ObDereferenceObject(Vcb->StreamFileObject);
    }
    Vcb->VcbCondition = VcbBad;
}

// Runs with the VPB spin lock held. Deletes the volume and its device when nothing but the
// caller holds its VPB any more.
BOOLEAN DeleteIfUnreferenced(PIRP_CONTEXT IrpContext, PVCB Vcb, KIRQL Irql, ULONG CallerReferences) {
    PVPB vpb = Vcb->Vpb;
    if (vpb->ReferenceCount != CallerReferences || Vcb->StreamFileResidualReferences != 0) {
        Vcb->VcbState &= ~VCB_STATE_FLAG_DELETING;
        IoReleaseVpbSpinLock(Irql);
        return FALSE;
    }
    vpb->DeviceObject = NULL;
    // A VPB its device no longer has is the volume's to free, whoever swapped it off, unless
    // the caller's references outlive the volume: their release frees it then.
    if (Vcb->RealDevice->Vpb != vpb && vpb->ReferenceCount == 0) Vcb->VcbState |= VCB_STATE_FLAG_VPB_SWAPPED;
    else Vcb->VcbState &= ~VCB_STATE_FLAG_VPB_SWAPPED;
    IoReleaseVpbSpinLock(Irql);
    PDEVICE_OBJECT volumeDevice = Vcb->VolumeDeviceObject;
    FsDeleteVcb(IrpContext, Vcb);
    FilterDetach(volumeDevice);
    IoDeleteDevice(volumeDevice);
    return TRUE;
}

NTSTATUS DismountHeld(PVCB Vcb, PCCB Ccb) {
    if (Vcb->VcbState & VCB_STATE_FLAG_DISMOUNTED) return STATUS_VOLUME_DISMOUNTED;
    Ccb->Flags |= CCB_FLAG_DISMOUNTED_VOLUME;
    Vcb->VcbCondition = VcbBad;
    Vcb->VcbState |= VCB_STATE_FLAG_DISMOUNTED;
    FsDeleteLinkSubtree(NULL, Vcb);
    FsBlockCacheFlushAndDetach(Vcb);
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    Vcb->Vpb->Flags |= VPB_DIRECT_WRITES_ALLOWED;
    IoReleaseVpbSpinLock(irql);
    return STATUS_SUCCESS;
}

// From Windows 8 the system hears how a dismount of the storage ended.
VOID ReportDismountComplete(PVCB Vcb, NTSTATUS Status) {
    if (FsMajorVersion < WINDOWS_8_MAJOR || (FsMajorVersion == WINDOWS_8_MAJOR && FsMinorVersion < WINDOWS_8_MINOR))
        return;
    FS_DISMOUNT_COMPLETE complete = (FS_DISMOUNT_COMPLETE)FsOptionalRoutines[OptFsRtlDismountComplete];
    if (complete != NULL) complete(Vcb->StorageDevice, Status);
}

// The device whose volumes the handle's file object names.
NTSTATUS ReferenceInvalidatedDevice(PIRP Irp, PDEVICE_OBJECT* Device) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.FileSystemControl.InputBufferLength != sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    HANDLE handle = (HANDLE)(ULONG_PTR) * (PULONG)Irp->AssociatedIrp.SystemBuffer;
    PFILE_OBJECT fileObject;
    NTSTATUS status =
        ObReferenceObjectByHandle(handle, 0, IoFileObjectType, Irp->RequestorMode, (PVOID*)&fileObject, NULL);
    if (!NT_SUCCESS(status)) return status;
    *Device = fileObject->DeviceObject;
    ObReferenceObject(*Device);
    ObDereferenceObject(fileObject);
    return STATUS_SUCCESS;
}

// Held exclusively: the volume goes bad with everything below its root; its files are
// released before their data is flushed and purged.
VOID InvalidateHeld(PVCB Vcb, PDEVICE_OBJECT Device) {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    if (Device->Vpb == Vcb->Vpb && (Vcb->Vpb->Flags & VPB_MOUNTED)) FsSwapVpb(NULL, Vcb);
    IoReleaseVpbSpinLock(irql);
    Vcb->VcbCondition = VcbBad;
    if (Vcb->RootDcb == NULL) return;
    FsAcquireAllFiles(Vcb);
    FsMarkFcbCondition(NULL, Vcb->RootDcb, FcbBad, TRUE);
    FsReleaseAllFiles(Vcb);
}

}  // namespace

BOOLEAN FsSwapVpb(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    PVPB oldVpb = Vcb->Vpb;
    PDEVICE_OBJECT realDevice = oldVpb->RealDevice;
    if ((Vcb->VcbState & VCB_STATE_FLAG_VPB_SWAPPED) || realDevice->Vpb != oldVpb) return FALSE;

    PVPB newVpb = Vcb->SwapVpb;
    RtlZeroMemory(newVpb, sizeof(VPB));
    newVpb->Type = IO_TYPE_VPB;
    newVpb->Size = sizeof(VPB);
    newVpb->RealDevice = realDevice;
    newVpb->Flags = oldVpb->Flags & VPB_REMOVE_PENDING;
    realDevice->Vpb = newVpb;
    RedirectMountRequest(IrpContext, oldVpb, newVpb);

    Vcb->SwapVpb = NULL;
    Vcb->VcbState |= VCB_STATE_FLAG_VPB_SWAPPED;
    Vcb->VcbCondition = VcbBad;
    return TRUE;
}

VOID FsAddVpbReferences(PVCB Vcb, LONG Count) {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    Vcb->Vpb->ReferenceCount += Count;
    IoReleaseVpbSpinLock(irql);
}

BOOLEAN FsCheckForDismount(PIRP_CONTEXT IrpContext, PVCB Vcb, BOOLEAN Force) {
    return FsCheckForDismountCounting(IrpContext, Vcb, Force, 0);
}

BOOLEAN FsCheckForDismountCounting(PIRP_CONTEXT IrpContext, PVCB Vcb, BOOLEAN Force, ULONG CallerReferences) {
    if (Vcb->VcbCondition == VcbGood && !Force) return FALSE;

    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    PVPB vpb = Vcb->Vpb;
    if (vpb->ReferenceCount != Vcb->StreamFileResidualReferences + CallerReferences || Vcb->OpenFileCount != 0) {
        if (Force) FsSwapVpb(IrpContext, Vcb);
        IoReleaseVpbSpinLock(irql);
        return FALSE;
    }
    FsSwapVpb(IrpContext, Vcb);
    vpb->Flags &= ~(VPB_MOUNTED | VPB_LOCKED);
    IoReleaseVpbSpinLock(irql);

    Vcb->VcbState |= VCB_STATE_FLAG_DELETING;
    TearDownStreamFile(Vcb);
    FsFspClose(Vcb);
    IoAcquireVpbSpinLock(&irql);
    return DeleteIfUnreferenced(IrpContext, Vcb, irql, CallerReferences);
}

VOID FsFreeIdleVolumes(PIRP_CONTEXT IrpContext) {
    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
    for (PLIST_ENTRY entry = FsData.VcbQueue.Flink; entry != &FsData.VcbQueue;) {
        PVCB vcb = CONTAINING_RECORD(entry, VCB, VcbLinks);
        entry = entry->Flink;
        if (!ExAcquireResourceExclusiveLite(&vcb->Resource, FALSE)) continue;
        if (!FsCheckForDismount(IrpContext, vcb, FALSE)) ExReleaseResourceLite(&vcb->Resource);
    }
    ExReleaseResourceLite(&FsData.Resource);
}

NTSTATUS FsDismountVolume(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (FsDecodeFileObject(fileObject, &vcb, &fcb, &ccb) != UserVolumeOpen || !(ccb->Flags & CCB_FLAG_MANAGE_VOLUME))
        return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    if (!(vcb->VcbState & VCB_STATE_FLAG_DISMOUNT_ALLOWED))
        return FsCompleteRequest(IrpContext, Irp, STATUS_ACCESS_DENIED);
    if (vcb->VcbState & VCB_STATE_FLAG_DISMOUNTED)
        return FsCompleteRequest(IrpContext, Irp, STATUS_VOLUME_DISMOUNTED);

    // Those registered on the volume hear of it first, so that they can let their handles go.
    FsRtlNotifyVolumeEvent(fileObject, FSRTL_VOLUME_DISMOUNT);
    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
    ExAcquireResourceExclusiveLite(&vcb->Resource, TRUE);
    FsAcquireAllFiles(vcb);
    NTSTATUS status = DismountHeld(vcb, ccb);
    ReportDismountComplete(vcb, status);
    FsReleaseAllFiles(vcb);
    ExReleaseResourceLite(&vcb->Resource);
    ExReleaseResourceLite(&FsData.Resource);
    if (!NT_SUCCESS(status) && status != STATUS_VOLUME_DISMOUNTED)
        FsRtlNotifyVolumeEvent(fileObject, FSRTL_VOLUME_DISMOUNT_FAILED);
    return FsCompleteRequest(IrpContext, Irp, status);
}

NTSTATUS FsInvalidateVolumes(PIRP Irp) {
    if (!SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_TCB_PRIVILEGE), Irp->RequestorMode))
        return FsCompleteIrp(Irp, STATUS_PRIVILEGE_NOT_HELD, 0, IO_NO_INCREMENT);
    PDEVICE_OBJECT device;
    NTSTATUS status = ReferenceInvalidatedDevice(Irp, &device);
    if (!NT_SUCCESS(status)) return FsCompleteIrp(Irp, status, 0, IO_NO_INCREMENT);

    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
    for (PLIST_ENTRY entry = FsData.VcbQueue.Flink; entry != &FsData.VcbQueue;) {
        PVCB vcb = CONTAINING_RECORD(entry, VCB, VcbLinks);
        entry = entry->Flink;
        if (vcb->RealDevice != device) continue;
        ExAcquireResourceExclusiveLite(&vcb->Resource, TRUE);
        InvalidateHeld(vcb, device);
        // The flush may close files of the volume; the extra open keeps it from going meanwhile.
        if (vcb->RootDcb != NULL) {
            vcb->OpenFileCount++;
            FsFlushAndPurgeSubtree(NULL, vcb->RootDcb, TRUE, TRUE);
            vcb->OpenFileCount--;
        }
        if (!FsCheckForDismount(NULL, vcb, FALSE)) ExReleaseResourceLite(&vcb->Resource);
    }
    ExReleaseResourceLite(&FsData.Resource);
    ObDereferenceObject(device);
    return FsCompleteIrp(Irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
}
