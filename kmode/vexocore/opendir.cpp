// The opens of directories: the root directory, the parent of a name for a rename, a
// directory whose record is in memory, and one the serving process reported.
#include "createp.h"

namespace {

// The link list must not be empty: on an empty list this would compute a link from the list head
// itself.
PLINK_OBJECT FirstLink(PFCB Fcb) { return CONTAINING_RECORD(Fcb->LinkList.Flink, LINK_OBJECT, FcbLinks); }

// An open raised after its counts and handle record: everything of it taken back.
VOID UndoDirectoryOpen(PIRP_CONTEXT IrpContext, PFCB Fcb, PLINK_OBJECT Link, PCCB Ccb, PFILE_OBJECT FileObject) {
    FsLowerOpenCounts(Fcb, Link, FileObject);
    FsDropHandleRecord(IrpContext, Ccb, FileObject);
}

}  // namespace

// The root has a shorter path than other directories: no oplock steps and no backing file routing,
// just the checks, the handle record and the request to the serving process. Dispositions other
// than the two opens get STATUS_ACCESS_DENIED here, where CheckDirectoryOpen answers with a name
// collision.
FS_OPEN_RESULT FsOpenRootDirectory(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb) {
    PFCB root = Vcb->RootDcb;
    PFILE_OBJECT fileObject = Create->FileObject;
    FsAcquireExclusiveFcb(IrpContext, root);
    if ((Create->Disposition != FILE_OPEN && Create->Disposition != FILE_OPEN_IF) ||
        !FsCheckFileAccess(IrpContext, UserDirectoryOpen, root->Attributes, Create->DesiredAccess)) {
        ExReleaseResourceLite(root->Header.Resource);
        return FsOpenResult(STATUS_ACCESS_DENIED, 0);
    }
    NTSTATUS status = FsCheckSystemSecurityPrivilege(IrpContext, Create);
    // Sharing comes last among the checks because it is the one that leaves a count behind. Every
    // failure after this point has to remove it again.
    if (NT_SUCCESS(status)) status = FsTakeShareAccess(root, fileObject, *Create->DesiredAccess, Create->ShareAccess);
    if (!NT_SUCCESS(status)) {
        ExReleaseResourceLite(root->Header.Resource);
        return FsOpenResult(status, 0);
    }
    PLINK_OBJECT link = FirstLink(root);
    PCCB ccb = NULL;
    try {
        // A ccb that is not NULL stands for both the handle record and the counts raised right
        // after it, and the catch block decides by it. If making the record raises, only the share
        // access is taken back.
        ccb = FsOpenHandleRecord(IrpContext, root, link, fileObject, UserDirectoryOpen);
        FsRaiseOpenCounts(root, link, fileObject);
        // FILE_DIRECTORY_FILE is added even when the caller didn't ask for it, so the request
        // states that a directory is meant.
        status = FsSendCreateRequest(IrpContext, Vcb, root, ccb, Create->CreateOptions | FILE_DIRECTORY_FILE,
                                     Create->DesiredAccess, Create->Disposition, Create->ShareAccess,
                                     root->Attributes, NULL, Create->OriginatorToken, NULL);
        if (!NT_SUCCESS(status)) FsRaiseOpenFailure(Create, status);
    } catch (const NT_RAISED_STATUS&) {
        if (ccb != NULL) UndoDirectoryOpen(IrpContext, root, link, ccb, fileObject);
        IoRemoveShareAccess(fileObject, &root->ShareAccess);
        // The resource has no owner object that would release it on unwinding, so it must be
        // released before the exception goes on.
        ExReleaseResourceLite(root->Header.Resource);
        throw;
    }
    ExReleaseResourceLite(root->Header.Resource);
    return FsOpenResult(STATUS_SUCCESS, FILE_OPENED);
}

namespace {

// A directory served by a backing file that the serving process no longer knows is left to
// its backing file.
NTSTATUS LeaveToBackingFile(PFCB Dcb, NTSTATUS Status) {
    if (Status != STATUS_NO_SUCH_FILE || !(Dcb->FcbState & FCB_STATE_BACKING_FILE)) return Status;
    Dcb->BackingRoutingFlags &= ~BACKING_ROUTING_SERVER_PARTS;
    return STATUS_SUCCESS;
}

// The directory's handle record, counts and share access for the open, told to the serving
// process; undone whole when that fails. The answer STATUS_NO_SUCH_FILE that stays a failure
// forgets the directory.
VOID OpenDirectoryRecord(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PFCB Dcb,
                         PLINK_OBJECT Link, ULONG Disposition, ULONG Attributes, BOOLEAN UpdateShare) {
    PFILE_OBJECT fileObject = Create->FileObject;
    if (UpdateShare) {
        // IoUpdateShareAccess checks nothing and takes the access from the file object flags that
        // the earlier IoCheckShareAccess left there. Without that check, stale flags would be
        // counted.
        IoUpdateShareAccess(fileObject, &Dcb->ShareAccess);
    } else {
        IoSetShareAccess(*Create->DesiredAccess, Create->ShareAccess, fileObject, &Dcb->ShareAccess);
    }
    PCCB ccb = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    try {
        ccb = FsOpenHandleRecord(IrpContext, Dcb, Link, fileObject, UserDirectoryOpen);
        FsRaiseOpenCounts(Dcb, Link, fileObject);
        status = FsAnnounceOpen(IrpContext, Create, Vcb, Dcb, ccb, Create->CreateOptions | FILE_DIRECTORY_FILE,
                                Disposition, Attributes, NULL, NULL);
        // The status is kept outside the try block because the catch block reads it. A
        // STATUS_NO_SUCH_FILE forgiven here has become success by then, and the directory is not
        // forgotten.
        status = LeaveToBackingFile(Dcb, status);
        if (!NT_SUCCESS(status)) FsRaiseOpenFailure(Create, status);
    } catch (const NT_RAISED_STATUS&) {
        if (ccb != NULL) UndoDirectoryOpen(IrpContext, Dcb, Link, ccb, fileObject);
        IoRemoveShareAccess(fileObject, &Dcb->ShareAccess);
        // This follows the undo, so the links are purged when the failed open no longer counts.
        // The test uses the returned status and not the raised one: an exception out of
        // FsAnnounceOpen leaves it at success and the record stays.
        if (status == STATUS_NO_SUCH_FILE) FsForgetRemovedRecord(IrpContext, Vcb, Dcb);
        throw;
    }
    // The flag is set only once the open has gone through, so a failed open can't leave a delete
    // behind.
    if (Create->DeleteOnClose) ccb->Flags |= CCB_FLAG_DELETE_ON_CLOSE;
}

// The checks a directory's open makes before anything of it is made.
NTSTATUS CheckDirectoryOpen(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, ULONG Attributes) {
    if (Create->Disposition != FILE_OPEN && Create->Disposition != FILE_OPEN_IF) return STATUS_OBJECT_NAME_COLLISION;
    if (!FsCheckFileAccess(IrpContext, UserDirectoryOpen, Attributes, Create->DesiredAccess))
        return STATUS_ACCESS_DENIED;
    return FsCheckSystemSecurityPrivilege(IrpContext, Create);
}

// Only children marked as named streams count, so an open file inside the directory doesn't hinder
// the delete here. A stream whose link has no opens is passed over.
BOOLEAN HasOpenStream(PLINK_OBJECT Link) {
    for (PLIST_ENTRY entry = Link->ChildList.Flink; entry != &Link->ChildList; entry = entry->Flink) {
        PLINK_OBJECT child = CONTAINING_RECORD(entry, LINK_OBJECT, SiblingLinks);
        if ((child->Fcb->FcbState & FCB_STATE_NAMED_STREAM) && child->OpenCount != 0) return TRUE;
    }
    return FALSE;
}

// Directory oplocks come with Windows 8.
NTSTATUS CheckDirectoryOplock(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PFCB Dcb) {
    // The open under way is not counted yet, hence the one added: a directory with 2 opens is
    // checked as if it had 3. A break in progress becomes plain success, so the create goes on
    // without reporting it.
    if (!FsHasOplockSteps(Dcb)) return STATUS_SUCCESS;
    NTSTATUS status = FsCheckOplockForOpen(IrpContext, Create, Dcb, Dcb->OpenCount + 1);
    return status == STATUS_OPLOCK_BREAK_IN_PROGRESS ? STATUS_SUCCESS : status;
}

}  // namespace

FS_OPEN_RESULT FsOpenExistingDcb(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PFCB Dcb,
                                 PLINK_OBJECT Link) {
    FsAcquireExclusiveFcb(IrpContext, Dcb);
    NTSTATUS status = STATUS_SUCCESS;
    try {
        if (Create->DeleteOnClose && NodeType(Dcb) == VEXO_NTC_ROOT_DCB) status = STATUS_CANNOT_DELETE;
        if (NT_SUCCESS(status)) status = FsCheckOpenOplockKey(Create, Dcb);
        if (NT_SUCCESS(status)) status = CheckDirectoryOpen(IrpContext, Create, Dcb->Attributes);
        if (NT_SUCCESS(status) && Create->DeleteOnClose && HasOpenStream(Link)) status = STATUS_SHARING_VIOLATION;
        // The value is taken once and serves twice: it decides whether sharing is checked, and
        // whether OpenDirectoryRecord adds to the share record or starts it anew. The exclusive
        // hold keeps the two uses in agreement.
        BOOLEAN open = Dcb->OpenCount != 0;
        if (NT_SUCCESS(status) && open) {
            status = FsCheckShareAccess(IrpContext, Create->FileObject, Dcb, *Create->DesiredAccess,
                                        Create->ShareAccess);
            // The sharing result is passed in and replaced by the answer, so a conflict may be
            // settled by breaking handle oplocks, or the create may be left pending.
            status = FsBreakHandleOplocks(IrpContext, Create, Dcb, status);
        }
        // STATUS_PENDING counts as success for NT_SUCCESS, so it needs a test of its own. Without
        // it the open would go on while the oplock package still holds the create.
        if (NT_SUCCESS(status) && status != STATUS_PENDING) status = CheckDirectoryOplock(IrpContext, Create, Dcb);
        if (NT_SUCCESS(status) && status != STATUS_PENDING)
            OpenDirectoryRecord(IrpContext, Create, Vcb, Dcb, Link, Create->Disposition, Dcb->Attributes, open);
    } catch (const NT_RAISED_STATUS& raised) {
        FsBackOutOplock(Create, Dcb, raised.Status);
        ExReleaseResourceLite(Dcb->Header.Resource);
        throw;
    }
    ExReleaseResourceLite(Dcb->Header.Resource);
    return FsOpenResult(status, NT_SUCCESS(status) && status != STATUS_PENDING ? FILE_OPENED : 0);
}

// The checks use the attributes the serving process reported, before a record is made, so a
// refusal leaves nothing to clean up.
FS_OPEN_RESULT FsOpenSubdirectory(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb,
                                  PLINK_OBJECT ParentLink, PCUNICODE_STRING Name, PCUMCB_FILE_INFORMATION Info) {
    NTSTATUS status = CheckDirectoryOpen(IrpContext, Create, Info->FileAttributes);
    if (!NT_SUCCESS(status)) return FsOpenResult(status, 0);
    PFCB dcb = FsCreateDcb(IrpContext, Vcb, ParentLink, Name, Info);
    PLINK_OBJECT link = FirstLinkOf(dcb, ParentLink);
    FsAcquireExclusiveFcb(IrpContext, dcb);
    try {
        status = FsCheckOpenOplockKey(Create, dcb);
        // The 1 is this open itself, the first on the new record. Failures from here on are
        // raised, so that the catch block below both backs out the oplock and removes the record.
        if (NT_SUCCESS(status)) status = FsReserveOplock(Create, dcb, 1);
        if (!NT_SUCCESS(status)) FsRaiseOpenFailure(Create, status);
        OpenDirectoryRecord(IrpContext, Create, Vcb, dcb, link, Create->Disposition, Info->FileAttributes, FALSE);
    } catch (const NT_RAISED_STATUS& raised) {
        FsBackOutOplock(Create, dcb, raised.Status);
        ExReleaseResourceLite(dcb->Header.Resource);
        // The resource is released before the record that owns it is deleted. The record goes only
        // if its link has no opens, references or children, so anything that began to use it keeps
        // it.
        if (link->OpenCount == 0 && link->ReferenceCount == 0 && IsListEmpty(&link->ChildList)) {
            FsDeleteLink(IrpContext, link);
            FsDeleteFcb(IrpContext, dcb);
        }
        throw;
    }
    ExReleaseResourceLite(dcb->Header.Resource);
    return FsOpenResult(STATUS_SUCCESS, FILE_OPENED);
}

// Rename support: the parent is opened with FILE_OPEN whatever disposition the create carries,
// because that disposition is about the target name. Sharing is checked without counting, and
// OpenDirectoryRecord adds it later.
FS_OPEN_RESULT FsOpenTargetDirectory(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb,
                                     PLINK_OBJECT ParentLink, BOOLEAN Exists) {
    PFCB dcb = ParentLink->Fcb;
    FsAcquireExclusiveFcb(IrpContext, dcb);
    NTSTATUS status = FsCheckSystemSecurityPrivilege(IrpContext, Create);
    BOOLEAN open = dcb->OpenCount != 0;
    if (NT_SUCCESS(status) && open)
        status = IoCheckShareAccess(*Create->DesiredAccess, Create->ShareAccess, Create->FileObject, &dcb->ShareAccess,
                                    FALSE);
    try {
        if (NT_SUCCESS(status)) OpenDirectoryRecord(IrpContext, Create, Vcb, dcb, ParentLink, FILE_OPEN, dcb->Attributes, open);
    } catch (const NT_RAISED_STATUS&) {
        ExReleaseResourceLite(dcb->Header.Resource);
        throw;
    }
    ExReleaseResourceLite(dcb->Header.Resource);
    if (!NT_SUCCESS(status)) return FsOpenResult(status, 0);
    // The rename that asked for the parent works on the last component alone.
    PUNICODE_STRING name = &Create->FileObject->FileName;
    if (name->Length >= sizeof(WCHAR) && name->Buffer[name->Length / sizeof(WCHAR) - 1] == u'\\')
        name->Length -= sizeof(WCHAR);
    USHORT characters = name->Length / sizeof(WCHAR);
    USHORT start = characters;
    while (start > 0 && name->Buffer[start - 1] != u'\\') start--;
    // Source and target lie in the same buffer and may overlap, which RtlMoveMemory allows.
    RtlMoveMemory(name->Buffer, name->Buffer + start, (characters - start) * sizeof(WCHAR));
    name->Length = (USHORT)((characters - start) * sizeof(WCHAR));
    // The information tells whether the target name exists, not what happened to the parent, so
    // the rename can see whether it would replace something.
    return FsOpenResult(STATUS_SUCCESS, Exists ? FILE_EXISTS : FILE_DOES_NOT_EXIST);
}
