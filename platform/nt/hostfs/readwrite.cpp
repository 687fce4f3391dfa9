// IRP_MJ_READ and IRP_MJ_WRITE: host I/O at the request's offset (or the file object's
// position, or the end of the file for an append) under the file's own resource, shared
// except for appends, after the byte-range locks and the oplock let the request through.
#include "hostfsp.h"

#include <unistd.h>

#include <cerrno>

namespace {

// As a 64-bit number this marker is -2 and the append marker -1, so both have to be recognised
// before an offset is refused as negative.
BOOLEAN HostFsUsesFilePointer(const LARGE_INTEGER& Offset) {
    return Offset.HighPart == -1 && Offset.LowPart == FILE_USE_FILE_POINTER_POSITION;
}

struct HOSTFS_TRANSFER {
    HOSTFS_FCB* Fcb;
    HOSTFS_CCB* Ccb;
    PFILE_OBJECT FileObject;
    PVOID Buffer;
    ULONG Length;
    // The file position is already filled in by HostFsStartTransfer; the append marker stays until
    // HostFsCommonWrite replaces it with the file's end.
    LARGE_INTEGER Offset;
};

NTSTATUS HostFsStartTransfer(PIRP Irp, HOSTFS_TRANSFER* Transfer) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = HostFsDecodeFileObject(stack->FileObject, &Transfer->Fcb, &Transfer->Ccb);
    if (!NT_SUCCESS(status)) return status;
    if (Transfer->Fcb->Directory) return STATUS_INVALID_DEVICE_REQUEST;
    Transfer->FileObject = stack->FileObject;
    // Serves writes too: Length and ByteOffset lie at the same place in the Read and Write
    // parameters.
    Transfer->Length = stack->Parameters.Read.Length;
    Transfer->Offset = stack->Parameters.Read.ByteOffset;
    if (HostFsUsesFilePointer(Transfer->Offset)) Transfer->Offset = stack->FileObject->CurrentByteOffset;
    Transfer->Buffer = Transfer->Length ? HostFsUserBuffer(Irp) : NULL;
    if (Transfer->Length && !Transfer->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
    // Comes last, and before the callers take the file's resource: the check may wait for the
    // oplock's holder, whose own writes need that resource.
    return FsRtlCheckOplock(&Transfer->Fcb->Header.Oplock, Irp, NULL, NULL, NULL);
}

// Only a synchronous file object keeps a position. A transfer of 100 bytes at 4096 leaves it at
// 4196; after an append it is the new end.
VOID HostFsAdvance(HOSTFS_TRANSFER* Transfer, ULONG Done) {
    if (Transfer->FileObject->Flags & FO_SYNCHRONOUS_IO) {
        Transfer->FileObject->CurrentByteOffset.QuadPart = Transfer->Offset.QuadPart + Done;
    }
}

}  // namespace

NTSTATUS HostFsCommonRead(PIRP Irp) {
    HOSTFS_TRANSFER transfer = {};
    NTSTATUS status = HostFsStartTransfer(Irp, &transfer);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    if (transfer.Offset.QuadPart < 0) return HostFsComplete(Irp, STATUS_INVALID_PARAMETER);
    if (!FsRtlCheckLockForReadAccess(&transfer.Fcb->FileLock, Irp)) return HostFsComplete(Irp, STATUS_FILE_LOCK_CONFLICT);
    // Without this, pread would return 0 for an empty request and it would be reported as the end
    // of the file.
    if (!transfer.Length) return HostFsComplete(Irp, STATUS_SUCCESS);
    ExAcquireResourceSharedLite(&transfer.Fcb->Resource, TRUE);
    ssize_t done = pread(transfer.Fcb->Fd, transfer.Buffer, transfer.Length, transfer.Offset.QuadPart);
    // Saved before the release, which may change errno.
    int error = errno;
    ExReleaseResourceLite(&transfer.Fcb->Resource);
    if (done < 0) return HostFsComplete(Irp, HostFsStatusOfErrno(error));
    // Only a read that gets nothing is the end of the file; one that reaches the end partway
    // succeeds with the smaller count.
    if (done == 0) return HostFsComplete(Irp, STATUS_END_OF_FILE);
    HostFsAdvance(&transfer, (ULONG)done);
    return HostFsComplete(Irp, STATUS_SUCCESS, (ULONG_PTR)done);
}

NTSTATUS HostFsCommonWrite(PIRP Irp) {
    HOSTFS_TRANSFER transfer = {};
    NTSTATUS status = HostFsStartTransfer(Irp, &transfer);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    BOOLEAN append = transfer.Offset.HighPart == -1 && transfer.Offset.LowPart == FILE_WRITE_TO_END_OF_FILE;
    if (!append && transfer.Offset.QuadPart < 0) return HostFsComplete(Irp, STATUS_INVALID_PARAMETER);
    if (append) {
        // Finding the end and writing there must be one step. With shared access two appends could
        // both see 1000 as the end and overwrite each other.
        ExAcquireResourceExclusiveLite(&transfer.Fcb->Resource, TRUE);
        struct stat st;
        if (fstat(transfer.Fcb->Fd, &st) != 0) status = HostFsStatusOfErrno(errno);
        transfer.Offset.QuadPart = st.st_size;
        // The locks are checked at the offset the append lands on.
        IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.ByteOffset = transfer.Offset;
    } else {
        ExAcquireResourceSharedLite(&transfer.Fcb->Resource, TRUE);
    }
    // From here a failure only sets status, so that each path reaches the single release below.
    if (NT_SUCCESS(status) && !FsRtlCheckLockForWriteAccess(&transfer.Fcb->FileLock, Irp)) {
        status = STATUS_FILE_LOCK_CONFLICT;
    }
    ssize_t done = 0;
    if (NT_SUCCESS(status) && transfer.Length) {
        done = pwrite(transfer.Fcb->Fd, transfer.Buffer, transfer.Length, transfer.Offset.QuadPart);
        if (done < 0) status = HostFsStatusOfErrno(errno);
    }
    ExReleaseResourceLite(&transfer.Fcb->Resource);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    transfer.FileObject->Flags |= FO_FILE_MODIFIED;
    HostFsAdvance(&transfer, (ULONG)done);
    return HostFsComplete(Irp, STATUS_SUCCESS, (ULONG_PTR)done);
}
