// The creation of a file or a directory that does not exist: its record made from the
// create's own values, the serving process asked to make it (kind 1 with FILE_CREATE), the
// change reported, and the record gone again when anything fails.
#include "createp.h"

namespace {

// The length test comes first, so the buffer of an empty name is not read. ":data" counts as a
// stream name, "a:data" does not, since only the first character is looked at.
BOOLEAN IsStreamName(PCUNICODE_STRING Name) { return Name->Length != 0 && Name->Buffer[0] == u':'; }

BOOLEAN HasFileIds(PVCB Vcb) { return (Vcb->VcbState & VCB_STATE_FLAG_MOUNT_0020) != 0; }

// What the serving process will say of a new record: now for every time, the attributes
// asked for.
UMCB_FILE_INFORMATION NewInformation(PVCB Vcb, ULONG Attributes) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // Zeroing the record leaves its sizes at 0, and ChangeTime stays 0 too unless the volume's
    // flag below fills it in.
    UMCB_FILE_INFORMATION info = {};
    info.CreationTime = info.LastAccessTime = info.LastWriteTime = (ULONGLONG)now.QuadPart;
    if (Vcb->VcbState & VCB_STATE_FLAG_CHANGE_TIMES) info.ChangeTime = (ULONGLONG)now.QuadPart;
    info.FileAttributes = Attributes;
    info.NumberOfLinks = 1;
    return info;
}

// The serving process may have made the file before its answer was given up: the name is
// no longer known to be missing.
VOID ForgetMissing(PLINK_OBJECT ParentLink, PCUNICODE_STRING Name, NTSTATUS Status) {
    if (Status == STATUS_RETRY) NameCacheRemove(ParentLink, Name, TRUE);
}

// A request given up on (a time-out) still holds the record until its late answer is
// undone: the name leaves the tree now, so that no open finds it, and the record goes with
// that request's dereference.
VOID DeleteNewRecord(PIRP_CONTEXT IrpContext, PLINK_OBJECT Link) {
    FsRemoveNameLink(IrpContext, Link);
    FsDeleteLinkIfUnused(IrpContext, Link);
}

}  // namespace

// Refusals that need no undoing return before the record exists. The work that can fail then runs
// under the record's exclusive resource, and one handler takes back what was done. Sizes, the
// change report, share access and open counts follow only once that work has succeeded.
FS_OPEN_RESULT FsCreateNewFile(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PFCB ParentFcb,
                               PLINK_OBJECT ParentLink, PCUNICODE_STRING Name) {
    if (Create->NoEaKnowledge && Create->EaLength != 0) return FsOpenResult(STATUS_ACCESS_DENIED, 0);
    if (Create->DeleteOnClose && (Create->FileAttributes & FILE_ATTRIBUTE_READONLY))
        return FsOpenResult(STATUS_CANNOT_DELETE, 0);
    BOOLEAN stream = IsStreamName(Name);
    UMCB_FILE_INFORMATION info = NewInformation(Vcb, Create->FileAttributes);
    // A stream's record is tied to its file's record; a plain file passes NULL there.
    PFCB fcb = FsCreateFcb(IrpContext, Vcb, stream ? ParentFcb : NULL, ParentLink, Name, &info);
    PLINK_OBJECT link = FirstLinkOf(fcb, ParentLink);
    PFILE_OBJECT fileObject = Create->FileObject;
    PCCB ccb = NULL;
    // Taken before the try, because the handler releases this resource without testing whether it
    // is held.
    FsAcquireExclusiveFcb(IrpContext, fcb);
    try {
        NTSTATUS status = STATUS_SUCCESS;
        // The count is a fixed 1, not read from the record: the record is new, and its own counts
        // rise only at the end of the function.
        if (Create->OpenRequiringOplock) status = FsRtlOplockFsctrl(&fcb->Oplock, Create->Irp, 1);
        if (!NT_SUCCESS(status)) FsRaiseOpenFailure(Create, status);
        // A MaxFileSize of 0 means no limit. With a limit of 1000, a request for 1000 passes and
        // 1001 is refused; the unsigned cast makes a negative size huge, so it is refused as well.
        if (Vcb->MaxFileSize != 0 && (ULONGLONG)Create->AllocationSize.QuadPart > Vcb->MaxFileSize)
            FsRaiseOpenFailure(Create, STATUS_ACCESS_DENIED);
        // A stream sets these marks on its file's record, not on its own.
        ULONG stale = FCB_STATE_STALE_TIMES | (HasFileIds(Vcb) ? FCB_STATE_STALE_FILE_ID : 0);
        (stream ? ParentFcb : fcb)->FcbState |= stale;
        if (Create->Temporary) fcb->FcbState |= FCB_STATE_TEMPORARY;

        ccb = FsCreateCcb(IrpContext, link, fileObject);
        // A stream of a file that has a backing file is created in that backing file, its name
        // built from the file's backing name and its routing flags inherited.
        if (stream && (ParentFcb->FcbState & FCB_STATE_BACKING_FILE)) {
            status = FsBuildName(fcb, &ParentFcb->BackingFileName, Name, ParentFcb->BackingRoutingFlags);
            if (NT_SUCCESS(status))
                status = BackingFileOpen(fcb, FILE_CREATE, Create->DeleteOnClose, &Create->AllocationSize,
                                         Create->FileAttributes);
            if (!NT_SUCCESS(status)) FsRaiseOpenFailure(Create, status);
        }
        InsertTailList(&fcb->CcbList, &ccb->CcbLinks);
        FsSetFileObject(fileObject, UserFileOpen, fcb, ccb);
        fileObject->SectionObjectPointer = &fcb->SectionObjectPointers;
        // A record with a backing file skips the request unless its routing flags include
        // creation; status is then already a success.
        if (!(fcb->FcbState & FCB_STATE_BACKING_FILE) || (fcb->BackingRoutingFlags & BACKING_ROUTING_CREATE)) {
            ULONGLONG allocation = (ULONGLONG)Create->AllocationSize.QuadPart;
            // An allocation of 0 is sent as NULL, while 4096 is sent as a pointer to the value.
            status = FsSendCreateRequest(IrpContext, Vcb, fcb, ccb, Create->CreateOptions, Create->DesiredAccess,
                                         FILE_CREATE, Create->ShareAccess, fcb->Attributes,
                                         allocation != 0 ? &allocation : NULL, Create->OriginatorToken,
                                         Create->SecurityDescriptor);
            if (!NT_SUCCESS(status)) {
                ForgetMissing(ParentLink, Name, status);
                FsRaiseOpenFailure(Create, status);
            }
        }
    } catch (const NT_RAISED_STATUS&) {
        if (ccb != NULL) {
            // The list insertion and FsSetFileObject run back to back, so this test tells a fully
            // attached handle record from one that was merely allocated. When ccb is NULL the
            // failure came before either.
            if (fileObject->FsContext2 == ccb) {
                FsDropHandleRecord(IrpContext, ccb, fileObject);
            } else {
                FsDeleteCcb(IrpContext, ccb);
            }
        }
        // Released first, since deleting the record may take its resource along.
        ExReleaseResourceLite(fcb->Header.Resource);
        DeleteNewRecord(IrpContext, link);
        throw;
    }
    // The new file holds no data, so a request for 65536 bytes gives a file size of 0 and an
    // allocation size of 65536.
    fcb->Header.FileSize.QuadPart = 0;
    fcb->Header.ValidDataLength.QuadPart = 0;
    fcb->Header.AllocationSize = Create->AllocationSize;
    if (Vcb->VcbOptions & VCB_OPTION_ALLOCATION_FOLLOWS_SIZE) fcb->ReportedAllocationSize = Create->AllocationSize;
    fileObject->Flags |= FO_FILE_MODIFIED;
    // Reported only now, so that no watcher hears of a file whose creation was undone.
    FsReportChange(Vcb, fcb, NULL, stream ? FILE_NOTIFY_CHANGE_STREAM_NAME : FILE_NOTIFY_CHANGE_FILE_NAME,
                   FILE_ACTION_ADDED);
    // Set rather than checked: this is the first open, with no earlier sharing to conflict with.
    IoSetShareAccess(*Create->DesiredAccess, Create->ShareAccess, fileObject, &fcb->ShareAccess);
    FsRaiseOpenCounts(fcb, link, fileObject);
    if (Create->DeleteOnClose) ccb->Flags |= CCB_FLAG_DELETE_ON_CLOSE;
    if (FsHasManageVolumePrivilege(Create->AccessState, Create->CheckMode)) ccb->Flags |= CCB_FLAG_MANAGE_VOLUME;
    // Held until here, so whoever waits for the record finds its share access and counts complete.
    ExReleaseResourceLite(fcb->Header.Resource);
    return FsOpenResult(STATUS_SUCCESS, FILE_CREATED);
}

// Follows the same order as FsCreateNewFile, but has no stream, backing file or allocation to
// handle, so the serving process is always asked.
FS_OPEN_RESULT FsCreateNewDirectory(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb,
                                    PLINK_OBJECT ParentLink, PCUNICODE_STRING Name) {
    if (Create->NoEaKnowledge && Create->EaLength != 0) return FsOpenResult(STATUS_ACCESS_DENIED, 0);
    if (Create->DeleteOnClose && (Create->FileAttributes & FILE_ATTRIBUTE_READONLY))
        return FsOpenResult(STATUS_CANNOT_DELETE, 0);
    UMCB_FILE_INFORMATION info = NewInformation(Vcb, Create->FileAttributes | FILE_ATTRIBUTE_DIRECTORY);
    PFCB dcb = FsCreateDcb(IrpContext, Vcb, ParentLink, Name, &info);
    PLINK_OBJECT link = FirstLinkOf(dcb, ParentLink);
    PFILE_OBJECT fileObject = Create->FileObject;
    PCCB ccb = NULL;
    FsAcquireExclusiveFcb(IrpContext, dcb);
    try {
        // Version 6.1 gives FALSE; 6.2, 6.3 and 10.0 give TRUE. Below that the oplock requirement
        // is passed over and the create goes on.
        BOOLEAN oplocks = FsMajorVersion > 6 || (FsMajorVersion == 6 && FsMinorVersion >= 2);
        if (oplocks && Create->OpenRequiringOplock) {
            NTSTATUS status = FsRtlOplockFsctrl(&dcb->Oplock, Create->Irp, 1);
            if (!NT_SUCCESS(status)) FsRaiseOpenFailure(Create, status);
        }
        dcb->FcbState |= FCB_STATE_STALE_INFORMATION;
        // One call makes and attaches the handle record, so the handler needs only the NULL test,
        // without the file path's second case.
        ccb = FsOpenHandleRecord(IrpContext, dcb, link, fileObject, UserDirectoryOpen);
        NTSTATUS status = FsSendCreateRequest(IrpContext, Vcb, dcb, ccb, Create->CreateOptions, Create->DesiredAccess,
                                              FILE_CREATE, Create->ShareAccess, dcb->Attributes, NULL,
                                              Create->OriginatorToken, Create->SecurityDescriptor);
        if (!NT_SUCCESS(status)) {
            // Must precede the raise, which leaves this block for the handler.
            ForgetMissing(ParentLink, Name, status);
            FsRaiseOpenFailure(Create, status);
        }
    } catch (const NT_RAISED_STATUS&) {
        if (ccb != NULL) FsDropHandleRecord(IrpContext, ccb, fileObject);
        ExReleaseResourceLite(dcb->Header.Resource);
        DeleteNewRecord(IrpContext, link);
        throw;
    }
    FsReportChange(Vcb, dcb, NULL, FILE_NOTIFY_CHANGE_DIR_NAME, FILE_ACTION_ADDED);
    IoSetShareAccess(*Create->DesiredAccess, Create->ShareAccess, fileObject, &dcb->ShareAccess);
    FsRaiseOpenCounts(dcb, link, fileObject);
    if (Create->DeleteOnClose) ccb->Flags |= CCB_FLAG_DELETE_ON_CLOSE;
    ExReleaseResourceLite(dcb->Header.Resource);
    return FsOpenResult(STATUS_SUCCESS, FILE_CREATED);
}
