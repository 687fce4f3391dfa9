// Share access: the record of how a file's opens share it, kept by its file system. Each open
// notes in its file object the access it has and the sharing it grants; a new open conflicts
// when it asks for an access that an earlier open does not share, or when it refuses to share
// an access that an earlier open has.
#include "iop.h"

namespace {

BOOLEAN IopHasCountedAccess(PFILE_OBJECT FileObject) {
    return FileObject->ReadAccess || FileObject->WriteAccess || FileObject->DeleteAccess;
}

// The access a share check looks at, noted in the file object. Answers whether there is any.
BOOLEAN IopNoteAccess(ACCESS_MASK DesiredAccess, PFILE_OBJECT FileObject) {
    FileObject->ReadAccess = (DesiredAccess & (FILE_EXECUTE | FILE_READ_DATA)) != 0;
    FileObject->WriteAccess = (DesiredAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    FileObject->DeleteAccess = (DesiredAccess & DELETE) != 0;
    return IopHasCountedAccess(FileObject);
}

VOID IopNoteSharing(ULONG DesiredShareAccess, PFILE_OBJECT FileObject) {
    FileObject->SharedRead = (DesiredShareAccess & FILE_SHARE_READ) != 0;
    FileObject->SharedWrite = (DesiredShareAccess & FILE_SHARE_WRITE) != 0;
    FileObject->SharedDelete = (DesiredShareAccess & FILE_SHARE_DELETE) != 0;
}

// Adds the file object's open to the counts (Step 1) or takes it away (Step -1).
VOID IopCountOpen(PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess, LONG Step) {
    ShareAccess->OpenCount += Step;
    if (FileObject->ReadAccess) ShareAccess->Readers += Step;
    if (FileObject->WriteAccess) ShareAccess->Writers += Step;
    if (FileObject->DeleteAccess) ShareAccess->Deleters += Step;
    if (FileObject->SharedRead) ShareAccess->SharedRead += Step;
    if (FileObject->SharedWrite) ShareAccess->SharedWrite += Step;
    if (FileObject->SharedDelete) ShareAccess->SharedDelete += Step;
}

BOOLEAN IopSharingConflicts(PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess) {
    if (FileObject->ReadAccess && ShareAccess->SharedRead < ShareAccess->OpenCount) return TRUE;
    if (FileObject->WriteAccess && ShareAccess->SharedWrite < ShareAccess->OpenCount) return TRUE;
    if (FileObject->DeleteAccess && ShareAccess->SharedDelete < ShareAccess->OpenCount) return TRUE;
    if (ShareAccess->Readers && !FileObject->SharedRead) return TRUE;
    if (ShareAccess->Writers && !FileObject->SharedWrite) return TRUE;
    return ShareAccess->Deleters && !FileObject->SharedDelete;
}

}  // namespace

NTSTATUS IoCheckShareAccess(ACCESS_MASK DesiredAccess, ULONG DesiredShareAccess, PFILE_OBJECT FileObject,
                            PSHARE_ACCESS ShareAccess, BOOLEAN Update) {
    if (!IopNoteAccess(DesiredAccess, FileObject)) return STATUS_SUCCESS;
    IopNoteSharing(DesiredShareAccess, FileObject);
    if (IopSharingConflicts(FileObject, ShareAccess)) return STATUS_SHARING_VIOLATION;
    if (Update) IopCountOpen(FileObject, ShareAccess, 1);
    return STATUS_SUCCESS;
}

VOID IoSetShareAccess(ACCESS_MASK DesiredAccess, ULONG DesiredShareAccess, PFILE_OBJECT FileObject,
                      PSHARE_ACCESS ShareAccess) {
    *ShareAccess = {};
    if (!IopNoteAccess(DesiredAccess, FileObject)) return;
    IopNoteSharing(DesiredShareAccess, FileObject);
    IopCountOpen(FileObject, ShareAccess, 1);
}

VOID IoUpdateShareAccess(PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess) {
    if (IopHasCountedAccess(FileObject)) IopCountOpen(FileObject, ShareAccess, 1);
}

VOID IoRemoveShareAccess(PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess) {
    if (IopHasCountedAccess(FileObject)) IopCountOpen(FileObject, ShareAccess, -1);
}
