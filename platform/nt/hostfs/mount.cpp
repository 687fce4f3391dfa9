// Mounting the system disk: the volume device and its VCB over the disk's host folder, the
// label and serial the VPB carries, and the teardown at the machine's shutdown.
#include "hostfsp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

const char HostFsLabelFile[] = "volume.label";

// The disk is ours only when it is the system disk our driver made.
HOSTFS_DISK* HostFsDiskOf(PDEVICE_OBJECT ControlDevice, PDEVICE_OBJECT Disk) {
    if (!Disk || Disk->DriverObject != ControlDevice->DriverObject || Disk->DeviceType != FILE_DEVICE_DISK) return NULL;
    auto disk = (HOSTFS_DISK*)Disk->DeviceExtension;
    if (!disk || disk->NodeTypeCode != HOSTFS_NTC_DISK) return NULL;
    return disk;
}

NTSTATUS HostFsOpenFolders(const HOSTFS_DISK* Disk, int* RootFd, int* SideFd) {
    mkdir(Disk->SideFolder, 0700);
    *RootFd = open(Disk->Folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*RootFd < 0) return HostFsStatusOfErrno(errno);
    *SideFd = open(Disk->SideFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (*SideFd >= 0) return STATUS_SUCCESS;
    NTSTATUS status = HostFsStatusOfErrno(errno);
    close(*RootFd);
    return status;
}

// The label persisted with the side records; the serial follows from the folder's identity,
// so both survive a restart of the machine.
VOID HostFsLoadVpb(HOSTFS_VCB* Vcb) {
    struct stat st;
    ULONG serial = 0;
    if (fstat(Vcb->RootFd, &st) == 0) serial = (ULONG)(st.st_ino * 2654435761u) ^ (ULONG)st.st_dev;
    WCHAR label[MAXIMUM_VOLUME_LABEL_LENGTH / sizeof(WCHAR)] = {};
    ssize_t length = -1;
    int fd = openat(Vcb->SideFd, HostFsLabelFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        length = pread(fd, label, sizeof(label), 0);
        close(fd);
    }
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    Vcb->Vpb->SerialNumber = serial;
    Vcb->Vpb->VolumeLabelLength = length > 0 ? (USHORT)(length & ~1) : 0;
    memcpy(Vcb->Vpb->VolumeLabel, label, sizeof(label));
    Vcb->Vpb->DeviceObject = Vcb->VolumeDevice;
    Vcb->Vpb->Flags |= VPB_MOUNTED;
    IoReleaseVpbSpinLock(irql);
}

// What the volume's VCB holds, freed with it; the device goes with its last reference.
VOID HostFsFreeVcb(PDEVICE_OBJECT VolumeDevice) {
    auto extension = (HOSTFS_VOLUME_EXTENSION*)VolumeDevice->DeviceExtension;
    HOSTFS_VCB* vcb = extension->Vcb;
    extension->Vcb = NULL;
    FsRtlNotifyUninitializeSync(&vcb->NotifySync);
    ExDeleteResourceLite(&vcb->Resource);
    close(vcb->RootFd);
    close(vcb->SideFd);
    delete vcb;
}

}  // namespace

NTSTATUS HostFsMountVolume(PDEVICE_OBJECT ControlDevice, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PDEVICE_OBJECT real = stack->Parameters.MountVolume.DeviceObject;
    HOSTFS_DISK* disk = HostFsDiskOf(ControlDevice, real);
    if (!disk) return HostFsComplete(Irp, STATUS_UNRECOGNIZED_VOLUME);
    int rootFd = -1, sideFd = -1;
    NTSTATUS status = HostFsOpenFolders(disk, &rootFd, &sideFd);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    PDEVICE_OBJECT volume;
    status = IoCreateDevice(ControlDevice->DriverObject, sizeof(HOSTFS_VOLUME_EXTENSION), NULL,
                            FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &volume);
    if (!NT_SUCCESS(status)) {
        close(rootFd);
        close(sideFd);
        return HostFsComplete(Irp, status);
    }
    auto vcb = new HOSTFS_VCB();
    vcb->NodeTypeCode = HOSTFS_NTC_VCB;
    vcb->VolumeDevice = volume;
    vcb->Vpb = stack->Parameters.MountVolume.Vpb;
    vcb->RootFd = rootFd;
    vcb->SideFd = sideFd;
    ExInitializeResourceLite(&vcb->Resource);
    InitializeListHead(&vcb->NotifyList);
    ((HOSTFS_VOLUME_EXTENSION*)volume->DeviceExtension)->Vcb = vcb;
    // The notification sync raises when its pool runs out. A mount that fails leaves no
    // device nor pool behind and the VPB unmounted, so a later open mounts again.
    status = ExGuarded([&] { FsRtlNotifyInitializeSync(&vcb->NotifySync); });
    if (NT_SUCCESS(status)) status = IoRegisterShutdownNotification(volume);
    if (!NT_SUCCESS(status)) {
        HostFsFreeVcb(volume);
        IoDeleteDevice(volume);
        return HostFsComplete(Irp, status);
    }
    volume->StackSize = (CCHAR)(real->StackSize + 1);
    volume->Flags &= ~DO_DEVICE_INITIALIZING;
    HostFsLoadVpb(vcb);
    return HostFsComplete(Irp, STATUS_SUCCESS);
}

// At shutdown the programs have ended and their handles are closed; what a kernel caller
// left open is freed with the volume.
VOID HostFsTeardownVolume(PDEVICE_OBJECT VolumeDevice) {
    auto extension = (HOSTFS_VOLUME_EXTENSION*)VolumeDevice->DeviceExtension;
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    extension->Vcb->Vpb->Flags &= ~VPB_MOUNTED;
    IoReleaseVpbSpinLock(irql);
    HostFsFreeVcb(VolumeDevice);
}
