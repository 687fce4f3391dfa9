// The opens of directories: the root directory, the parent of a name for a rename, a
// directory whose record is in memory, and one the serving process reported.
#include "createp.h"

namespace {

PLINK_OBJECT FirstLink(PFCB Fcb) { return CONTAINING_RECORD(Fcb->LinkList.Flink, LINK_OBJECT, FcbLinks); }

// An open raised after its counts and handle record: everything of it taken back.
VOID UndoDirectoryOpen(PIRP_CONTEXT IrpContext, PFCB Fcb, PLINK_OBJECT Link, PCCB Ccb, PFILE_OBJECT FileObject) {
    FsLowerOpenCounts(Fcb, Link, FileObject);
    FsDropHandleRecord(IrpContext, Ccb, FileObject);
}

// A failed send is the IRP's status too.
VOID RaiseIfFailed(PFS_CREATE_PARAMETERS Create, NTSTATUS Status) {
    if (NT_SUCCESS(Status)) return;
    Create->Irp->IoStatus.Status = Status;
    ExRaiseStatus(Status);
}

}  // namespace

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
    if (NT_SUCCESS(status)) status = FsTakeShareAccess(root, fileObject, *Create->DesiredAccess, Create->ShareAccess);
    if (!NT_SUCCESS(status)) {
        ExReleaseResourceLite(root->Header.Resource);
        return FsOpenResult(status, 0);
    }
    PLINK_OBJECT link = FirstLink(root);
    PCCB ccb = NULL;
    try {
        ccb = FsOpenHandleRecord(IrpContext, root, link, fileObject, UserDirectoryOpen);
        FsRaiseOpenCounts(root, link, fileObject);
        status = FsSendCreateRequest(IrpContext, Vcb, root, ccb, Create->CreateOptions | FILE_DIRECTORY_FILE,
                                     Create->DesiredAccess, Create->Disposition, Create->ShareAccess,
                                     root->Attributes, NULL, Create->OriginatorToken, NULL);
        RaiseIfFailed(Create, status);
    } catch (const NT_RAISED_STATUS&) {
        if (ccb != NULL) UndoDirectoryOpen(IrpContext, root, link, ccb, fileObject);
        IoRemoveShareAccess(fileObject, &root->ShareAccess);
        ExReleaseResourceLite(root->Header.Resource);
        throw;
    }
    ExReleaseResourceLite(root->Header.Resource);
    return FsOpenResult(STATUS_SUCCESS, FILE_OPENED);
}
