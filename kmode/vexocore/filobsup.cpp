// File objects: what kind of open one is and which records it names (for a request, too),
// and the refusal of requests on file objects whose handle has been cleaned up.
#include "vexoprocs.h"

// Sorts file objects by two fields: the node type of the record in FsContext, and whether
// FsContext2 holds a CCB. FsSetFileObject stores that pair and FsDecodeFileObject reads it back,
// so the two must stay in step. FsStartServedRequest uses the decoding to gate a request before
// its handler goes on.
#define BugCheckFileId VEXO_BUG_CHECK_FILOBSUP

namespace {

// Anything but a VCB is read as an FCB, directory records included, so Record must not be null.
PVCB VolumeOf(PVOID Record) {
    return NodeType(Record) == VEXO_NTC_VCB ? (PVCB)Record : ((PFCB)Record)->Vcb;
}

}  // namespace

TYPE_OF_OPEN FsDecodeFileObject(PFILE_OBJECT FileObject, PVCB* Vcb, PFCB* Fcb, PCCB* Ccb) {
    PVOID record = FileObject->FsContext;
    PCCB ccb = (PCCB)FileObject->FsContext2;
    *Vcb = NULL;
    *Fcb = NULL;
    *Ccb = ccb;
    if (record == NULL) {
        *Ccb = NULL;
        return UnopenedFileObject;
    }
    switch (NodeType(record)) {
    case VEXO_NTC_VCB:
        *Vcb = (PVCB)record;
        // A CCB marks a user's open; without one, only the VCB's own StreamFileObject is the
        // stream file, and any other object is VolumeOpen.
        if (ccb != NULL) return UserVolumeOpen;
        return FileObject == (*Vcb)->StreamFileObject ? VolumeStreamFile : VolumeOpen;
    case VEXO_NTC_FCB:
        *Fcb = (PFCB)record;
        *Vcb = (*Fcb)->Vcb;
        return ccb != NULL ? UserFileOpen : FileStreamFile;
    case VEXO_NTC_DCB:
    case VEXO_NTC_ROOT_DCB:
        *Fcb = (PFCB)record;
        *Vcb = (*Fcb)->Vcb;
        return ccb != NULL ? UserDirectoryOpen : DirectoryStreamFile;
    default:
        FsBugCheck(FileObject, record, NodeType(record));
    }
}

VOID FsSetFileObject(PFILE_OBJECT FileObject, TYPE_OF_OPEN TypeOfOpen, PVOID Record, PCCB Ccb) {
    FileObject->FsContext = Record;
    FileObject->FsContext2 = Ccb;
    // A null record clears both contexts but leaves Vpb and Flags as they were.
    if (Record == NULL) return;
    FileObject->Vpb = VolumeOf(Record)->Vpb;
    BOOLEAN fileRecord = TypeOfOpen == UserFileOpen || TypeOfOpen == FileStreamFile;
    if (fileRecord && (((PFCB)Record)->FcbState & FCB_STATE_TEMPORARY)) {
        FileObject->Flags |= FO_TEMPORARY_FILE;
    }
}

VOID FsCheckFileObjectClosed(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
    // Paging I/O passes because the cache and memory managers can still use the file object after
    // cleanup.
    if (fileObject == NULL || !(fileObject->Flags & FO_CLEANUP_COMPLETE) || (irp->Flags & IRP_PAGING_IO)) return;
    switch (IrpContext->MajorFunction) {
    case IRP_MJ_CLOSE:
    case IRP_MJ_QUERY_INFORMATION:
    case IRP_MJ_SET_INFORMATION:
        return;
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        // The caller hands back the MDL of a transfer it began before the cleanup.
        if (IrpContext->MinorFunction & IRP_MN_COMPLETE) return;
        break;
    }
    ExRaiseStatus(STATUS_FILE_CLOSED);
}

// TRUE means Open is filled in and the context may wait. On FALSE the request has been completed
// or posted, so the caller returns Status and leaves the IRP and context alone.
BOOLEAN FsStartServedRequest(PIRP_CONTEXT IrpContext, BOOLEAN (*Serves)(PVCB Vcb), FS_REQUEST_OPEN* Open,
                             PNTSTATUS Status) {
    PIRP irp = IrpContext->OriginatingIrp;
    irp->IoStatus.Information = 0;
    Open->TypeOfOpen = FsDecodeFileObject(IoGetCurrentIrpStackLocation(irp)->FileObject, &Open->Vcb, &Open->Fcb,
                                          &Open->Ccb);
    if (Open->TypeOfOpen == UnopenedFileObject) FsBugCheck(irp, Open->TypeOfOpen, 0);
    if (!Serves(Open->Vcb)) {
        *Status = FsCompleteRequest(IrpContext, irp, STATUS_INVALID_DEVICE_REQUEST);
        return FALSE;
    }
    if (IrpContext->Flags & IRP_CONTEXT_FLAG_WAIT) return TRUE;
    *Status = FsPostRequest(IrpContext, irp);
    return FALSE;
}

VOID FsNoteSecurityChange(const FS_REQUEST_OPEN& Open) {
    // An open without a CCB has nowhere to keep the mark.
    if ((Open.Vcb->VcbState & VCB_STATE_FLAG_CHANGE_TIMES) && Open.Ccb != NULL)
        Open.Ccb->Flags |= CCB_FLAG_SECURITY_CHANGED;
}
