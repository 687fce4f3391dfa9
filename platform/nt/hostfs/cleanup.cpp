// IRP_MJ_CLEANUP: the handle's last close. Its notifications, byte-range locks, oplock and
// share access go; the last handle of a file whose delete is pending removes it from the host.
#include "hostfsp.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// The host entry is found again by the FCB's name and removed only when it is still the
// FCB's own file.
VOID HostFsRemove(HOSTFS_FCB* Fcb) {
    std::vector<std::u16string> components;
    if (!NT_SUCCESS(HostFsSplitName(Fcb->Name, &components)) || components.empty()) return;
    int parentFd;
    std::u16string parentPath;
    if (!NT_SUCCESS(HostFsOpenParent(Fcb->Vcb, components, &parentFd, &parentPath))) return;
    std::string host;
    struct stat st;
    BOOLEAN removed = FALSE;
    if (HostFsLookup(parentFd, components.back(), &host, &st) == 0 && st.st_dev == Fcb->Key.first &&
        st.st_ino == Fcb->Key.second) {
        removed = unlinkat(parentFd, host.c_str(), Fcb->Directory ? AT_REMOVEDIR : 0) == 0;
    }
    close(parentFd);
    if (!removed) return;
    if (Fcb->Directory || (fstat(Fcb->Fd, &st) == 0 && st.st_nlink == 0)) HostFsDropSide(Fcb->Vcb, Fcb->Key.second);
    HostFsNotify(Fcb->Vcb, Fcb->Name, Fcb->Directory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME,
                 FILE_ACTION_REMOVED);
}

}  // namespace

NTSTATUS HostFsCommonCleanup(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT fileObject = stack->FileObject;
    if (HostFsVolumeOpenCcb(fileObject)) return HostFsComplete(Irp, STATUS_SUCCESS);
    HOSTFS_FCB* fcb;
    HOSTFS_CCB* ccb;
    NTSTATUS status = HostFsDecodeFileObject(fileObject, &fcb, &ccb);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    HOSTFS_VCB* vcb = fcb->Vcb;
    FsRtlNotifyCleanup(vcb->NotifySync, &vcb->NotifyList, ccb);
    FsRtlFastUnlockAll(&fcb->FileLock, fileObject, IoGetRequestorProcess(Irp), NULL);

    ExAcquireResourceExclusiveLite(&vcb->Resource, TRUE);
    ExAcquireResourceExclusiveLite(&fcb->Resource, TRUE);
    // The oplock goes under the resources: an open it wakes retries its share check only
    // once this handle's share access is gone.
    FsRtlCheckOplock(&fcb->Header.Oplock, Irp, NULL, NULL, NULL);
    if (ccb->DeleteOnClose) fcb->DeletePending = TRUE;
    IoRemoveShareAccess(fileObject, &fcb->ShareAccess);
    if ((fileObject->Flags & FO_FILE_MODIFIED) && !fcb->DeletePending) {
        HostFsNotify(vcb, fcb->Name, FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE, FILE_ACTION_MODIFIED);
    }
    if (--fcb->OpenHandles == 0 && fcb->DeletePending) HostFsRemove(fcb);
    fileObject->Flags |= FO_CLEANUP_COMPLETE;
    ExReleaseResourceLite(&fcb->Resource);
    ExReleaseResourceLite(&vcb->Resource);
    return HostFsComplete(Irp, STATUS_SUCCESS);
}
