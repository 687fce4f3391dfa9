// IRP_MJ_QUERY_VOLUME_INFORMATION and IRP_MJ_SET_VOLUME_INFORMATION: the label and serial
// the VPB carries, the sizes of the host's file system (statvfs), and what a local disk file
// system reports it keeps. A new label is persisted with the side records.
#include "hostfsp.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Answers volume queries and label changes for a mounted host folder. A query is dispatched by
// information class to a routine that builds a record from the VPB, the root's side record,
// fstatvfs or the constants here, then copies it into the IRP's system buffer under one of two
// length rules. A label change is validated, written to the side folder and only then put in the
// VPB. The VPB spin lock guards the label in memory, the volume's resource serialises the setters,
// and both entry points complete the IRP themselves.
const ULONG HostFsBytesPerSector = 512;
const ULONG HostFsSectorsPerCluster = 8;
const char16_t HostFsFileSystemName[] = u"NTFS";
const ULONG HostFsVolumeAttributes = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS |
                                     FILE_SUPPORTS_REPARSE_POINTS | FILE_SUPPORTS_HARD_LINKS;

// A record with a name: the fixed part must fit; a name that does not is cut with
// STATUS_BUFFER_OVERFLOW.
NTSTATUS HostFsPutNamed(PVOID Buffer, ULONG Length, const void* Fixed, ULONG FixedLength, const WCHAR* Name,
                        ULONG NameBytes, ULONG_PTR* Information) {
    // This check also keeps the subtraction below from wrapping.
    if (Length < FixedLength) return STATUS_INFO_LENGTH_MISMATCH;
    memcpy(Buffer, Fixed, FixedLength);
    // With an 18-byte fixed part, a 10-byte label and a 24-byte buffer, room is 6: three
    // characters are copied, Information is 24 and the status is the overflow. The length field
    // inside the fixed part still gives the full 10.
    ULONG room = std::min(NameBytes, Length - FixedLength);
    memcpy((PUCHAR)Buffer + FixedLength, Name, room);
    *Information = FixedLength + room;
    return room < NameBytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// For records without a name: the whole record is copied or nothing is, and Information is left
// alone on failure.
template <typename RECORD>
NTSTATUS HostFsPutVolume(PVOID Buffer, ULONG Length, const RECORD& Record, ULONG_PTR* Information) {
    if (Length < sizeof(RECORD)) return STATUS_INFO_LENGTH_MISMATCH;
    memcpy(Buffer, &Record, sizeof(RECORD));
    *Information = sizeof(RECORD);
    return STATUS_SUCCESS;
}

NTSTATUS HostFsQueryVolumeRecord(HOSTFS_VCB* Vcb, PIRP Irp, PVOID Buffer, ULONG Length, ULONG_PTR* Information) {
    VPB vpb;
    KIRQL irql;
    // The label and its length change together under this lock, so a copy taken under it is
    // consistent. The host calls and the copy to the caller wait until it is released, as a spin
    // lock must be held briefly.
    IoAcquireVpbSpinLock(&irql);
    vpb = *Vcb->Vpb;
    IoReleaseVpbSpinLock(irql);
    struct stat st;
    if (fstat(Vcb->RootFd, &st) != 0) return HostFsStatusOfErrno(errno);
    FILE_FS_VOLUME_INFORMATION record = {};
    // The volume's creation time is the one in the side record of its root directory.
    record.VolumeCreationTime.QuadPart = HostFsReadSide(Vcb, st).CreationTime;
    record.VolumeSerialNumber = vpb.SerialNumber;
    record.VolumeLabelLength = vpb.VolumeLabelLength;
    // The fixed part ends where the label begins; sizeof would also count the record's
    // one-character label array and its padding.
    return HostFsPutNamed(Buffer, Length, &record, FIELD_OFFSET(FILE_FS_VOLUME_INFORMATION, VolumeLabel),
                          vpb.VolumeLabel, vpb.VolumeLabelLength, Information);
}

NTSTATUS HostFsQuerySizes(HOSTFS_VCB* Vcb, FS_INFORMATION_CLASS Class, PVOID Buffer, ULONG Length,
                          ULONG_PTR* Information) {
    struct statvfs fs;
    if (fstatvfs(Vcb->RootFd, &fs) != 0) return HostFsStatusOfErrno(errno);
    const ULONGLONG cluster = HostFsBytesPerSector * HostFsSectorsPerCluster;
    // The host counts in units of f_frsize; multiplying before dividing keeps the rounding to one
    // step. 1001 blocks of 1024 bytes make 1025024 bytes, or 250 clusters of 4096, the remainder
    // dropped.
    LONGLONG total = (LONGLONG)((ULONGLONG)fs.f_blocks * fs.f_frsize / cluster);
    // f_bavail leaves out the blocks the host reserves for privileged users, while f_bfree counts
    // them; the full-size record reports both.
    LONGLONG available = (LONGLONG)((ULONGLONG)fs.f_bavail * fs.f_frsize / cluster);
    LONGLONG free = (LONGLONG)((ULONGLONG)fs.f_bfree * fs.f_frsize / cluster);
    if (Class == FileFsSizeInformation) {
        FILE_FS_SIZE_INFORMATION size = {{.QuadPart = total}, {.QuadPart = available}, HostFsSectorsPerCluster,
                                         HostFsBytesPerSector};
        return HostFsPutVolume(Buffer, Length, size, Information);
    }
    FILE_FS_FULL_SIZE_INFORMATION full = {{.QuadPart = total}, {.QuadPart = available}, {.QuadPart = free},
                                          HostFsSectorsPerCluster, HostFsBytesPerSector};
    return HostFsPutVolume(Buffer, Length, full, Information);
}

NTSTATUS HostFsQueryVolumeClass(HOSTFS_VCB* Vcb, PIRP Irp, ULONG_PTR* Information) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    ULONG length = stack->Parameters.QueryVolume.Length;
    if (!buffer) return STATUS_INVALID_PARAMETER;
    switch (stack->Parameters.QueryVolume.FsInformationClass) {
    case FileFsVolumeInformation: return HostFsQueryVolumeRecord(Vcb, Irp, buffer, length, Information);
    case FileFsSizeInformation:
    case FileFsFullSizeInformation:
        return HostFsQuerySizes(Vcb, stack->Parameters.QueryVolume.FsInformationClass, buffer, length, Information);
    case FileFsDeviceInformation:
        return HostFsPutVolume(buffer, length, FILE_FS_DEVICE_INFORMATION{FILE_DEVICE_DISK, 0}, Information);
    case FileFsAttributeInformation: {
        // The name's terminator is not part of the record: the array takes 10 bytes, so the length
        // given is 8.
        FILE_FS_ATTRIBUTE_INFORMATION record = {HostFsVolumeAttributes, 255, sizeof(HostFsFileSystemName) - 2, {}};
        return HostFsPutNamed(buffer, length, &record, FIELD_OFFSET(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName),
                              HostFsFileSystemName, sizeof(HostFsFileSystemName) - 2, Information);
    }
    default: return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS HostFsSetLabel(HOSTFS_VCB* Vcb, PFILE_FS_LABEL_INFORMATION Label, ULONG Length) {
    const ULONG fixed = FIELD_OFFSET(FILE_FS_LABEL_INFORMATION, VolumeLabel);
    // The order matters: the label length is read only once the fixed part is known to be there,
    // and the subtraction then cannot wrap. With a 4-byte fixed part and Length 14, a label of 10
    // bytes passes and one of 12 fails. An odd byte count would split a character.
    if (Length < fixed || Label->VolumeLabelLength > Length - fixed || Label->VolumeLabelLength % 2) {
        return STATUS_INVALID_PARAMETER;
    }
    // This limit also bounds the copy into the VPB's fixed label array below.
    if (Label->VolumeLabelLength > MAXIMUM_VOLUME_LABEL_LENGTH) return STATUS_INVALID_VOLUME_LABEL;
    // The label is counted, not terminated. An empty one passes every check and clears the label,
    // leaving an empty file.
    std::u16string label((const char16_t*)Label->VolumeLabel, Label->VolumeLabelLength / sizeof(WCHAR));
    for (char16_t c : label) {
        if (c < 0x20 || std::u16string(u"*?/\\|,;:+=<>[]\"").find(c) != std::u16string::npos) {
            return STATUS_INVALID_VOLUME_LABEL;
        }
    }
    // O_TRUNC keeps the tail of a longer old label from surviving, and O_NOFOLLOW makes the open
    // fail if the name is a symbolic link.
    int fd = openat(Vcb->SideFd, "volume.label", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return HostFsStatusOfErrno(errno);
    ssize_t written = write(fd, label.data(), label.size() * sizeof(WCHAR));
    // Saved at once, since close may change errno.
    int error = errno;
    close(fd);
    // A short write sets no errno, so it is reported as a full disk.
    if (written != (ssize_t)(label.size() * sizeof(WCHAR))) return written < 0 ? HostFsStatusOfErrno(error) : STATUS_DISK_FULL;
    // Reached only after the whole label was written, so a failed set leaves the label in the VPB
    // as it was.
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    Vcb->Vpb->VolumeLabelLength = (USHORT)(label.size() * sizeof(WCHAR));
    memcpy(Vcb->Vpb->VolumeLabel, label.data(), label.size() * sizeof(WCHAR));
    IoReleaseVpbSpinLock(irql);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS HostFsCommonQueryVolume(HOSTFS_VCB* Vcb, PIRP Irp) {
    ULONG_PTR information = 0;
    NTSTATUS status = HostFsQueryVolumeClass(Vcb, Irp, &information);
    // Information is passed on with an overflow too, so the caller learns how many bytes of the
    // cut record are valid.
    return HostFsComplete(Irp, status, information);
}

NTSTATUS HostFsCommonSetVolume(HOSTFS_VCB* Vcb, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.SetVolume.FsInformationClass != FileFsLabelInformation) {
        return HostFsComplete(Irp, STATUS_INVALID_PARAMETER);
    }
    auto label = (PFILE_FS_LABEL_INFORMATION)Irp->AssociatedIrp.SystemBuffer;
    if (!label) return HostFsComplete(Irp, STATUS_INVALID_PARAMETER);
    // Held across both the file write and the VPB update: two setters running at once could
    // otherwise finish the two steps in different orders and leave the file and the VPB with
    // different labels.
    ExAcquireResourceExclusiveLite(&Vcb->Resource, TRUE);
    NTSTATUS status = HostFsSetLabel(Vcb, label, stack->Parameters.SetVolume.Length);
    ExReleaseResourceLite(&Vcb->Resource);
    return HostFsComplete(Irp, status);
}
