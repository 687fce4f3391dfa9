// Reparse points: FSCTL_SET/GET/DELETE_REPARSE_POINT keep a file's reparse data beside its
// side record and mark it with FILE_ATTRIBUTE_REPARSE_POINT; a create that meets one, as
// its file or on the way to it, answers STATUS_REPARSE for the I/O manager to follow.
#include "hostfsp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The reparse data a create hands the I/O manager.
constexpr ULONG HOSTFS_TAG_REPARSE = TORV_POOL_TAG('H', 'f', 'R', 'p');

// Rereads the side record and writes it back with only the reparse bit altered, so the file's
// other attributes survive. Both callers run under the exclusive lock that HostFsReparseFsControl
// takes, which keeps two such read-and-write pairs on one file from interleaving.
NTSTATUS HostFsSetMark(HOSTFS_FCB* Fcb, const struct stat& Stat, BOOLEAN Marked) {
    HOSTFS_SIDE_RECORD side = HostFsReadSide(Fcb->Vcb, Stat);
    side.Attributes = Marked ? side.Attributes | FILE_ATTRIBUTE_REPARSE_POINT
                             : side.Attributes & ~FILE_ATTRIBUTE_REPARSE_POINT;
    return HostFsWriteSide(Fcb->Vcb, Stat, side);
}

// Only the system's own tags, whose records carry no GUID; a mount point only on an empty
// directory.
NTSTATUS HostFsSetReparse(HOSTFS_FCB* Fcb, const struct stat& Stat, PREPARSE_DATA_BUFFER Data, ULONG Length) {
    // The header-size test comes first because the later test reads ReparseDataLength out of that
    // header. The lengths must agree exactly: with the 8-byte header, a ReparseDataLength of 12
    // needs a Length of 20, and 19 or 21 is refused.
    if (Length < REPARSE_DATA_BUFFER_HEADER_SIZE || Length > MAXIMUM_REPARSE_DATA_BUFFER_SIZE ||
        (ULONG)Data->ReparseDataLength + REPARSE_DATA_BUFFER_HEADER_SIZE != Length) {
        return STATUS_IO_REPARSE_DATA_INVALID;
    }
    // 0x80000000 is the bare Microsoft bit with no tag value under it. It passes
    // IsReparseTagMicrosoft, so it needs a test of its own.
    if (!IsReparseTagMicrosoft(Data->ReparseTag) || Data->ReparseTag == 0x80000000) return STATUS_IO_REPARSE_TAG_INVALID;
    if (Data->ReparseTag == IO_REPARSE_TAG_MOUNT_POINT) {
        if (!Fcb->Directory) return STATUS_NOT_A_DIRECTORY;
        if (!HostFsIsEmptyDirectory(Fcb->Fd)) return STATUS_DIRECTORY_NOT_EMPTY;
    }
    std::vector<UCHAR> old;
    // Existing reparse data may be replaced only by data of the same tag; changing the tag takes a
    // delete first. When nothing is stored the read fails and the && stops there, so the empty
    // vector is not dereferenced.
    if (NT_SUCCESS(HostFsReadSideData(Fcb->Vcb, Stat.st_ino, HOSTFS_SIDE_REPARSE, &old)) &&
        ((PREPARSE_DATA_BUFFER)old.data())->ReparseTag != Data->ReparseTag) {
        return STATUS_IO_REPARSE_TAG_MISMATCH;
    }
    // The data goes in before the mark. If storing it fails, the attribute stays as it was, and a
    // plain file is not marked as a reparse point without data behind it.
    NTSTATUS status = HostFsWriteSideData(Fcb->Vcb, Stat.st_ino, HOSTFS_SIDE_REPARSE, Data, Length);
    if (NT_SUCCESS(status)) status = HostFsSetMark(Fcb, Stat, TRUE);
    return status;
}

NTSTATUS HostFsDeleteReparse(HOSTFS_FCB* Fcb, const struct stat& Stat, PREPARSE_DATA_BUFFER Data, ULONG Length) {
    // A delete passes just a header that names the tag, with no data after it. Length is compared
    // first, so ReparseDataLength is read only from a whole header.
    if (Length != REPARSE_DATA_BUFFER_HEADER_SIZE || Data->ReparseDataLength) return STATUS_IO_REPARSE_DATA_INVALID;
    std::vector<UCHAR> old;
    if (!NT_SUCCESS(HostFsReadSideData(Fcb->Vcb, Stat.st_ino, HOSTFS_SIDE_REPARSE, &old))) {
        return STATUS_NOT_A_REPARSE_POINT;
    }
    // The caller must name the tag that is stored, so it cannot remove a reparse point of another
    // kind by mistake.
    if (((PREPARSE_DATA_BUFFER)old.data())->ReparseTag != Data->ReparseTag) return STATUS_IO_REPARSE_TAG_MISMATCH;
    HostFsDropSideData(Fcb->Vcb, Stat.st_ino, HOSTFS_SIDE_REPARSE);
    return HostFsSetMark(Fcb, Stat, FALSE);
}

NTSTATUS HostFsGetReparse(HOSTFS_FCB* Fcb, const struct stat& Stat, PVOID Buffer, ULONG Length, ULONG_PTR* Information) {
    std::vector<UCHAR> data;
    // This comes before the length check, so a file without reparse data answers
    // STATUS_NOT_A_REPARSE_POINT however small the buffer is.
    if (!NT_SUCCESS(HostFsReadSideData(Fcb->Vcb, Stat.st_ino, HOSTFS_SIDE_REPARSE, &data))) {
        return STATUS_NOT_A_REPARSE_POINT;
    }
    if (Length < REPARSE_DATA_BUFFER_HEADER_SIZE) return STATUS_BUFFER_TOO_SMALL;
    // A short buffer gets as much as fits: with 20 bytes stored and a Length of 12, 12 bytes are
    // copied, Information is 12 and the status is STATUS_BUFFER_OVERFLOW.
    ULONG copied = std::min(Length, (ULONG)data.size());
    memcpy(Buffer, data.data(), copied);
    *Information = copied;
    return copied < data.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

// Handles the three reparse controls and completes the IRP on every path. The system buffer is
// both the input of a set or delete and the output of a get. The last branch takes any code that
// is neither set nor delete, so callers must pass one of the three.
NTSTATUS HostFsReparseFsControl(PIRP Irp, HOSTFS_FCB* Fcb, ULONG Code) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    auto buffer = (PREPARSE_DATA_BUFFER)Irp->AssociatedIrp.SystemBuffer;
    ULONG input = stack->Parameters.FileSystemControl.InputBufferLength;
    if (!buffer) return HostFsComplete(Irp, STATUS_INVALID_PARAMETER);
    // A get needs just the shared lock. Set and delete check the old tag and then write, which
    // must be one step to other users of the file.
    BOOLEAN changes = Code != FSCTL_GET_REPARSE_POINT;
    if (changes) ExAcquireResourceExclusiveLite(&Fcb->Resource, TRUE);
    else ExAcquireResourceSharedLite(&Fcb->Resource, TRUE);
    // The inode number from this fstat is the key under which the helpers find the file's side
    // data.
    struct stat st;
    NTSTATUS status = fstat(Fcb->Fd, &st) == 0 ? STATUS_SUCCESS : HostFsStatusOfErrno(errno);
    ULONG_PTR information = 0;
    if (NT_SUCCESS(status)) {
        if (Code == FSCTL_SET_REPARSE_POINT) {
            status = HostFsSetReparse(Fcb, st, buffer, input);
        } else if (Code == FSCTL_DELETE_REPARSE_POINT) {
            status = HostFsDeleteReparse(Fcb, st, buffer, input);
        } else {
            status = HostFsGetReparse(Fcb, st, buffer, stack->Parameters.FileSystemControl.OutputBufferLength,
                                      &information);
        }
    }
    // The lock is dropped before watchers are notified and the IRP is completed, so neither runs
    // with the file held. A get or a failed change notifies nobody.
    ExReleaseResourceLite(&Fcb->Resource);
    if (changes && NT_SUCCESS(status)) {
        HostFsNotify(Fcb->Vcb, Fcb->Name, FILE_NOTIFY_CHANGE_ATTRIBUTES, FILE_ACTION_MODIFIED);
    }
    return HostFsComplete(Irp, status, information);
}

// Does not complete the IRP: it fills in the reparse result and leaves the returned status to the
// create that called it. RemainingBytes is the length of the name still unparsed after the reparse
// point, in bytes and not characters.
NTSTATUS HostFsReparse(HOSTFS_VCB* Vcb, PIRP Irp, const struct stat& Stat, USHORT RemainingBytes) {
    std::vector<UCHAR> data;
    NTSTATUS status = HostFsReadSideData(Vcb, Stat.st_ino, HOSTFS_SIDE_REPARSE, &data);
    if (!NT_SUCCESS(status) || data.size() < REPARSE_DATA_BUFFER_HEADER_SIZE) return STATUS_IO_REPARSE_DATA_INVALID;
    // The vector dies with this function, so the data goes into a pool block. On STATUS_REPARSE
    // the block belongs to the I/O manager, which is why it is not freed here.
    auto copy = (PREPARSE_DATA_BUFFER)ExAllocatePoolWithTag(PagedPool, data.size(), HOSTFS_TAG_REPARSE);
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(copy, data.data(), data.size());
    // Reserved carries the unparsed length to the I/O manager. It is set in the pool copy, so the
    // stored data stays as it was written.
    copy->Reserved = RemainingBytes;
    Irp->Tail.Overlay.AuxiliaryBuffer = (PCHAR)copy;
    // For STATUS_REPARSE the Information field holds the tag, which tells the I/O manager how to
    // read the auxiliary buffer.
    Irp->IoStatus.Information = copy->ReparseTag;
    return STATUS_REPARSE;
}
