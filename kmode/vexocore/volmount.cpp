// Mounting a volume on a storage that carries this driver's marker, and verifying later
// that the storage still holds the volume that was mounted. Both hold the global resource
// exclusively throughout, so they exclude each other, other mounts and dismounts; verify
// takes the volume and its files after it, in that order.
#include <ntdddisk.h>

#include "vexoprocs.h"

#define BugCheckFileId VEXO_BUG_CHECK_VOLMOUNT

namespace {

constexpr ULONG WINDOWS_8_MAJOR = 6;
constexpr ULONG WINDOWS_8_MINOR = 2;

// The storage's media change count, asked past its verify flag; 0 when it gives none.
NTSTATUS QueryChangeCount(PDEVICE_OBJECT StorageDevice, PULONG ChangeCount) {
    ULONG count = 0;
    IO_STATUS_BLOCK ioStatus;
    NTSTATUS status = FsSendDeviceIoctl(IOCTL_DISK_CHECK_VERIFY, StorageDevice, NULL, 0, &count, sizeof(count), FALSE,
                                        TRUE, &ioStatus);
    *ChangeCount = NT_SUCCESS(status) && ioStatus.Information >= sizeof(count) ? count : 0;
    return status;
}

BOOLEAN IsWindows8OrLater() {
    return FsMajorVersion > WINDOWS_8_MAJOR || (FsMajorVersion == WINDOWS_8_MAJOR && FsMinorVersion >= WINDOWS_8_MINOR);
}

// An unnamed volume device shaped after the storage below it.
NTSTATUS CreateVolumeDevice(PDEVICE_OBJECT StorageDevice, PDEVICE_OBJECT* VolumeDevice) {
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(FsData.DriverObject, sizeof(VCB), NULL, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    if (StorageDevice->AlignmentRequirement > device->AlignmentRequirement)
        device->AlignmentRequirement = StorageDevice->AlignmentRequirement;
    device->StackSize = (CCHAR)(StorageDevice->StackSize + 1);
    device->SectorSize = StorageDevice->SectorSize;
    if (IsWindows8OrLater() && (StorageDevice->Characteristics & FILE_DEVICE_ALLOW_APPCONTAINER_TRAVERSAL))
        device->Characteristics |= FILE_DEVICE_ALLOW_APPCONTAINER_TRAVERSAL;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    *VolumeDevice = device;
    return STATUS_SUCCESS;
}

// Steps 7 to 12 of the mount, on a volume device the VPB already names.
NTSTATUS SetUpVolume(PIRP_CONTEXT IrpContext, PVCB Vcb, PDEVICE_OBJECT StorageDevice, PVPB Vpb, ULONG ChangeCount,
                     PBOOLEAN Initialized) {
    FsInitializeVcb(IrpContext, Vcb, StorageDevice, Vpb, Vpb->DeviceObject);
    *Initialized = TRUE;
    WCHAR label[MAXIMUM_VOLUME_LABEL_LENGTH / sizeof(WCHAR)];
    ULONG serialNumber = 0;
    USHORT labelLength = 0;
    NTSTATUS status = FsSendVolumeLabelRequest(IrpContext, Vcb, &serialNumber, label, &labelLength);
    if (!NT_SUCCESS(status)) return status;
    Vpb->VolumeLabelLength = labelLength;
    RtlCopyMemory(Vpb->VolumeLabel, label, labelLength);
    Vpb->SerialNumber = serialNumber;
    FsCreateRootDcb(IrpContext, Vcb);
    Vcb->ChangeCount = ChangeCount;
    if (FsIsStorageWriteProtected(IrpContext, StorageDevice)) {
        Vcb->VcbState |= VCB_STATE_FLAG_WRITE_PROTECTED;
    } else {
        Vcb->VcbState &= ~VCB_STATE_FLAG_WRITE_PROTECTED;
    }
    return STATUS_SUCCESS;
}

// What a failed mount made goes: the volume through the dismount test, or only its device.
VOID UndoMount(PIRP_CONTEXT IrpContext, PVCB Vcb, PVPB Vpb, PDEVICE_OBJECT VolumeDevice, BOOLEAN Initialized) {
    if (Initialized) {
        FsCheckForDismount(IrpContext, Vcb, TRUE);
        if (IrpContext->Vcb == Vcb) IrpContext->Vcb = NULL;
        return;
    }
    Vpb->DeviceObject = NULL;
    IoDeleteDevice(VolumeDevice);
}

// The disk answers past its verify flag: its change count, then its geometry.
NTSTATUS CheckStorageForVerify(PVCB Vcb) {
    NTSTATUS status = QueryChangeCount(Vcb->StorageDevice, &Vcb->ChangeCount);
    if (!NT_SUCCESS(status)) return status;
    DISK_GEOMETRY geometry;
    return FsSendDeviceIoctl(IOCTL_DISK_GET_DRIVE_GEOMETRY, Vcb->StorageDevice, NULL, 0, &geometry, sizeof(geometry),
                             FALSE, TRUE, NULL);
}

VOID ClearVerifyFlag(PVPB Vpb) { Vpb->RealDevice->Flags &= ~DO_VERIFY_VOLUME; }

// Steps 3 to 9 of a verify, with the global resource, the volume and (once taken) its files
// held; ends with the outcome, or raises for a disk that does not answer.
// Steps 4 to 6: whether the disk still holds the volume. Same tells that it does, which alone
// lets the verify flag go from a volume already found gone.
NTSTATUS AskDisk(PIRP_CONTEXT IrpContext, PVCB Vcb, PVPB Vpb, BOOLEAN AllowRawMount, PBOOLEAN Same) {
    *Same = FALSE;
    NTSTATUS status = CheckStorageForVerify(Vcb);
    if (!NT_SUCCESS(status)) {
        if (!AllowRawMount) ExRaiseStatus(FsRtlNormalizeNtstatus(status, STATUS_UNEXPECTED_IO_ERROR));
        return STATUS_WRONG_VOLUME;
    }
    ULONG serialNumber = 0;
    status = FsSendVolumeLabelRequest(IrpContext, Vcb, &serialNumber, NULL, NULL);
    if (!NT_SUCCESS(status)) return status;
    *Same = serialNumber == Vpb->SerialNumber;
    return *Same ? STATUS_SUCCESS : STATUS_WRONG_VOLUME;
}

NTSTATUS VerifyHeld(PIRP_CONTEXT IrpContext, PVCB Vcb, PVPB Vpb, BOOLEAN AllowRawMount, PBOOLEAN FilesHeld) {
    BOOLEAN sameVolume = FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    if (Vpb->RealDevice->Flags & DO_VERIFY_VOLUME) {
        status = AskDisk(IrpContext, Vcb, Vpb, AllowRawMount, &sameVolume);
        if (!NT_SUCCESS(status) && status != STATUS_WRONG_VOLUME) return status;
    }
    if (status == STATUS_WRONG_VOLUME && Vcb->RootDcb != NULL) {
        FsAcquireAllFiles(Vcb);
        *FilesHeld = TRUE;
        FsMarkFcbCondition(IrpContext, Vcb->RootDcb, FcbNeedsVerify, TRUE);
    }
    // A volume already found gone stays gone; only a disk that still holds it loses the flag.
    if (Vcb->VcbCondition == VcbNeedsVerify) {
        if (sameVolume) ClearVerifyFlag(Vpb);
        return STATUS_WRONG_VOLUME;
    }
    if (status == STATUS_WRONG_VOLUME) {
        // The old volume's unwritten data must never reach the one now on the disk.
        if (Vcb->RootDcb != NULL) FsFlushAndPurgeSubtree(IrpContext, Vcb->RootDcb, TRUE, FALSE);
        Vcb->VcbCondition = VcbNeedsVerify;
    }
    ClearVerifyFlag(Vpb);
    return status;
}

}  // namespace

NTSTATUS FsMountVolume(PIRP_CONTEXT IrpContext, PDEVICE_OBJECT TargetDevice, PVPB Vpb) {
    ULONG changeCount;
    NTSTATUS status = QueryChangeCount(TargetDevice, &changeCount);
    if (!NT_SUCCESS(status)) return status;
    IrpContext->Flags |= IRP_CONTEXT_FLAG_WAIT;
    FsFreeIdleVolumes(IrpContext);
    status = FsRecognizeVolume(TargetDevice);
    if (!NT_SUCCESS(status)) return status;

    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
    PDEVICE_OBJECT volumeDevice;
    status = CreateVolumeDevice(TargetDevice, &volumeDevice);
    if (!NT_SUCCESS(status)) {
        ExReleaseResourceLite(&FsData.Resource);
        return status;
    }
    PVCB vcb = (PVCB)volumeDevice->DeviceExtension;
    Vpb->DeviceObject = volumeDevice;
    // The mount itself reads past the flag; whatever happens, the device keeps it.
    PDEVICE_OBJECT realDevice = Vpb->RealDevice;
    ULONG verifyFlag = realDevice->Flags & DO_VERIFY_VOLUME;
    realDevice->Flags &= ~DO_VERIFY_VOLUME;

    BOOLEAN initialized = FALSE;
    try {
        status = SetUpVolume(IrpContext, vcb, TargetDevice, Vpb, changeCount, &initialized);
    } catch (const NT_RAISED_STATUS& raised) {
        status = raised.Status;
    }
    if (!NT_SUCCESS(status)) UndoMount(IrpContext, vcb, Vpb, volumeDevice, initialized);
    realDevice->Flags |= verifyFlag;
    ExReleaseResourceLite(&FsData.Resource);
    return status;
}

NTSTATUS FsVerifyVolume(PIRP_CONTEXT IrpContext, PIRP Irp) {
    if (!(IrpContext->Flags & IRP_CONTEXT_FLAG_WAIT)) return FsPostRequest(IrpContext, Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PVPB vpb = stack->Parameters.VerifyVolume.Vpb;
    PVCB vcb = (PVCB)vpb->DeviceObject->DeviceExtension;
    FsVerifyNodeType(vcb, VEXO_NTC_VCB);
    BOOLEAN allowRawMount = (stack->Flags & SL_ALLOW_RAW_MOUNT) != 0;

    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
    ExAcquireResourceExclusiveLite(&vcb->Resource, TRUE);
    vcb->VerifyThread = KeGetCurrentThread();
    BOOLEAN filesHeld = FALSE;
    NTSTATUS status;
    try {
        status = VerifyHeld(IrpContext, vcb, vpb, allowRawMount, &filesHeld);
    } catch (const NT_RAISED_STATUS&) {
        if (filesHeld) FsReleaseAllFiles(vcb);
        vcb->VerifyThread = NULL;
        ExReleaseResourceLite(&vcb->Resource);
        ExReleaseResourceLite(&FsData.Resource);
        throw;
    }
    if (filesHeld) FsReleaseAllFiles(vcb);
    vcb->VerifyThread = NULL;
    ExReleaseResourceLite(&vcb->Resource);
    ExReleaseResourceLite(&FsData.Resource);
    return FsCompleteRequest(IrpContext, Irp, status);
}
