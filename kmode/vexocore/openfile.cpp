// The opens of files that exist: one whose record is in memory, one the serving process
// reported, and the supersede or overwrite either may turn into. Each checks access,
// sharing and oplocks before it makes anything, tells the serving process, and undoes its
// own work when that fails.
#include "createp.h"

#define BugCheckFileId VEXO_BUG_CHECK_CREATE

namespace {

constexpr ACCESS_MASK OverwriteAccess = FILE_WRITE_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;

BOOLEAN IsOverwrite(ULONG Disposition) {
    return Disposition == FILE_SUPERSEDE || Disposition == FILE_OVERWRITE || Disposition == FILE_OVERWRITE_IF;
}

BOOLEAN IsOpen(ULONG Disposition) { return Disposition == FILE_OPEN || Disposition == FILE_OPEN_IF; }

BOOLEAN IsNamedStream(PFCB Fcb) { return (Fcb->FcbState & FCB_STATE_NAMED_STREAM) != 0; }

// The access a supersede or overwrite needs besides what was asked, added to the desired
// access; the answer is what was added, to be taken off again.
ACCESS_MASK AddDispositionAccess(PFS_CREATE_PARAMETERS Create) {
    // A plain open adds nothing. An overwrite that asks for 0x120089 lacks all of 0x112, so the
    // mask becomes 0x12019B and 0x112 is returned. Had the caller asked for FILE_WRITE_DATA
    // itself, only 0x110 would be returned, so taking it off leaves the caller's own right in
    // place.
    ACCESS_MASK needed = Create->Disposition == FILE_SUPERSEDE ? DELETE : IsOverwrite(Create->Disposition) ? OverwriteAccess : 0;
    ACCESS_MASK added = needed & ~*Create->DesiredAccess;
    *Create->DesiredAccess |= added;
    return added;
}

// A hidden or system file is overwritten only by a caller who names it as one.
NTSTATUS CheckOverwriteAttributes(PFS_CREATE_PARAMETERS Create, ULONG Attributes) {
    if (!IsOverwrite(Create->Disposition)) return STATUS_SUCCESS;
    // The two attributes are tested apart: a file that is hidden and system, 0x6, is refused to a
    // caller who names only hidden, 0x2.
    if ((Attributes & FILE_ATTRIBUTE_HIDDEN) && !(Create->FileAttributes & FILE_ATTRIBUTE_HIDDEN))
        return STATUS_ACCESS_DENIED;
    if ((Attributes & FILE_ATTRIBUTE_SYSTEM) && !(Create->FileAttributes & FILE_ATTRIBUTE_SYSTEM))
        return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

// This refusal is raised while the others in CheckFileOpen are returned, and the device to verify
// is recorded first.
[[noreturn]] VOID RaiseWriteProtected(PVCB Vcb, PFS_CREATE_PARAMETERS Create) {
    FsSetVerifyOnRealDevice(Vcb);
    FsRaiseOpenFailure(Create, STATUS_MEDIA_WRITE_PROTECTED);
}

BOOLEAN ExceedsMaximumSize(PVCB Vcb, PFS_CREATE_PARAMETERS Create) {
    // A MaxFileSize of 0 means no limit, and a size equal to the limit passes. The cast makes a
    // negative size a huge one, which any limit refuses.
    return Vcb->MaxFileSize != 0 && (ULONGLONG)Create->AllocationSize.QuadPart > Vcb->MaxFileSize;
}

// The same walk as in opendir.cpp, used here when a file is to be deleted on close while one of
// its streams is open. The rule for both should change together.
BOOLEAN HasOpenStream(PLINK_OBJECT Link) {
    for (PLIST_ENTRY entry = Link->ChildList.Flink; entry != &Link->ChildList; entry = entry->Flink) {
        PLINK_OBJECT child = CONTAINING_RECORD(entry, LINK_OBJECT, SiblingLinks);
        if ((child->Fcb->FcbState & FCB_STATE_NAMED_STREAM) && child->OpenCount != 0) return TRUE;
    }
    return FALSE;
}

// What a file's open checks before anything of it is made: its attributes allow the access,
// a delete, a supersede or overwrite.
NTSTATUS CheckFileOpen(PIRP_CONTEXT IrpContext, PVCB Vcb, PFS_CREATE_PARAMETERS Create, ULONG Attributes) {
    if (!FsCheckFileAccess(IrpContext, UserFileOpen, Attributes, Create->DesiredAccess)) return STATUS_ACCESS_DENIED;
    if (Create->DeleteOnClose && (Attributes & FILE_ATTRIBUTE_READONLY)) return STATUS_CANNOT_DELETE;
    NTSTATUS status = CheckOverwriteAttributes(Create, Attributes);
    if (!NT_SUCCESS(status)) return status;
    // Write protection is tested here just for supersede and overwrite; a plain open that asks for
    // write access gets past this check.
    if (IsOverwrite(Create->Disposition) && (Vcb->VcbState & VCB_STATE_FLAG_WRITE_PROTECTED))
        RaiseWriteProtected(Vcb, Create);
    // Every open that asks for system security needs the privilege for it.
    return FsCheckSystemSecurityPrivilege(IrpContext, Create);
}

// A writer, or a delete, may not meet a mapped image of the file.
NTSTATUS FlushImageForWrite(PFS_CREATE_PARAMETERS Create, PFCB Fcb) {
    // Only FILE_WRITE_DATA or a delete on close leads to the flush. MmFlushImageSection fails
    // while the image is still mapped, and the status then depends on the delete:
    // STATUS_CANNOT_DELETE if one was asked for, a sharing violation otherwise.
    if (!(*Create->DesiredAccess & FILE_WRITE_DATA) && !Create->DeleteOnClose) return STATUS_SUCCESS;
    if (MmFlushImageSection(&Fcb->SectionObjectPointers, MmFlushForWrite)) return STATUS_SUCCESS;
    return Create->DeleteOnClose ? STATUS_CANNOT_DELETE : STATUS_SHARING_VIOLATION;
}

// A non-cached open of a file that only non-cached handles use drops the cached data first,
// so it reads what the serving process has.
VOID PurgeForNonCachedOpen(PVCB Vcb, PFS_CREATE_PARAMETERS Create, PFCB Fcb) {
    // This open is not in the counts yet. Equal counts include 0 and 0, where no handle is left
    // but data of an earlier one may still be cached.
    if (!Create->NoIntermediateBuffering || Fcb->NonCachedHandleCount != Fcb->HandleCount ||
        Fcb->SectionObjectPointers.DataSectionObject == NULL)
        return;
    Vcb->VcbState |= VCB_STATE_FLAG_CREATE_IN_PROGRESS;
    // The write has to come before the purge, which would otherwise throw away changes not yet
    // written. The volume flag is raised just for these two steps.
    FsWriteCachedData(Fcb);
    CcPurgeCacheSection(&Fcb->SectionObjectPointers, NULL, 0, FALSE);
    Vcb->VcbState &= ~VCB_STATE_FLAG_CREATE_IN_PROGRESS;
}

// This runs after the open has succeeded, when the handle record can be found through the file
// object, so a failed open leaves no delete or volume right behind.
VOID MarkHandle(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PCCB Ccb) {
    if (Create->DeleteOnClose) Ccb->Flags |= CCB_FLAG_DELETE_ON_CLOSE;
    if (FsHasManageVolumePrivilege(Create->AccessState, Create->CheckMode)) Ccb->Flags |= CCB_FLAG_MANAGE_VOLUME;
}

PCCB HandleOfFileObject(PFILE_OBJECT FileObject) { return (PCCB)FileObject->FsContext2; }

// An open or an overwrite of the record through the link: the handle record, told to the
// serving process. The handle record stays named by the file object; the answer is the
// routine's result.
FS_OPEN_RESULT OpenOrOverwrite(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PFCB Fcb,
                               PLINK_OBJECT Link, ULONG Attributes) {
    if (IsOverwrite(Create->Disposition)) {
        // Both callers have been through CheckFileOpen, which moved a granted system security
        // right out of the remaining access, so this second check then succeeds at once.
        NTSTATUS status = FsCheckSystemSecurityPrivilege(IrpContext, Create);
        if (!NT_SUCCESS(status)) FsRaiseOpenFailure(Create, status);
        return FsOverwriteFile(IrpContext, Create, Vcb, Fcb, Link);
    }
    // Both callers turn FILE_CREATE away earlier, and overwrites have left above. Any other
    // disposition here means the create parameters are broken, so the system is stopped.
    if (!IsOpen(Create->Disposition)) FsBugCheck(Fcb, Create->Disposition, 0);
    PFILE_OBJECT fileObject = Create->FileObject;
    PCCB ccb = FsOpenHandleRecord(IrpContext, Fcb, Link, fileObject, UserFileOpen);
    fileObject->SectionObjectPointer = &Fcb->SectionObjectPointers;
    ULONGLONG allocation = (ULONGLONG)Create->AllocationSize.QuadPart;
    // An allocation size of 0 is passed as NULL, so the request shows that the caller gave none.
    NTSTATUS status = FsAnnounceOpen(IrpContext, Create, Vcb, Fcb, ccb, Create->CreateOptions, Create->Disposition,
                                     Attributes, allocation != 0 ? &allocation : NULL, NULL);
    if (!NT_SUCCESS(status)) {
        // Only the handle record exists at this point, so dropping it is the whole undo before the
        // failure is raised.
        FsDropHandleRecord(IrpContext, ccb, fileObject);
        FsRaiseOpenFailure(Create, status);
    }
    return FsOpenResult(STATUS_SUCCESS, FILE_OPENED);
}

}  // namespace

// The record is held exclusively from the first check to the last count, so no other open can slip
// in between. Each step runs only if the status is a success other than STATUS_PENDING, because a
// pending create belongs to the oplock package and must not be carried further.
FS_OPEN_RESULT FsOpenExistingFcb(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PFCB Fcb,
                                 PLINK_OBJECT Link) {
    FsAcquireExclusiveFcb(IrpContext, Fcb);
    PFILE_OBJECT fileObject = Create->FileObject;
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // It stays 0 until the disposition's rights are added, so the exits can take it off the
    // desired access whether or not that step was reached.
    ACCESS_MASK added = 0;
    BOOLEAN held = FALSE;  // the record's counts raised for the image flush
    FS_OPEN_RESULT result = 0;
    try {
        status = FsCheckOpenOplockKey(Create, Fcb);
        // A batch oplock is broken before sharing is checked, because its holder may keep a handle
        // open merely for caching. Checked the other way round, the create would fail on a
        // conflict that the break can remove.
        if (NT_SUCCESS(status) && FsRtlCurrentBatchOplock(&Fcb->Oplock)) {
            information = FILE_OPBATCH_BREAK_UNDERWAY;
            status = FsRtlCheckOplock(&Fcb->Oplock, Create->Irp, IrpContext, FsOplockComplete, FsOplockPrePostIrp);
            // From here the oplock package owns the IRP and finishes it through FsOplockComplete.
            // The flag tells the create path that the IRP is no longer its own.
            if (status == STATUS_PENDING) Create->OplockTookIrp = TRUE;
        }
        if (NT_SUCCESS(status) && status != STATUS_PENDING && Create->Disposition == FILE_CREATE)
            status = STATUS_OBJECT_NAME_COLLISION;
        if (NT_SUCCESS(status) && status != STATUS_PENDING) {
            added = AddDispositionAccess(Create);
            status = CheckFileOpen(IrpContext, Vcb, Create, Fcb->Attributes);
        }
        if (NT_SUCCESS(status) && status != STATUS_PENDING && Create->DeleteOnClose && HasOpenStream(Link))
            status = STATUS_SHARING_VIOLATION;
        if (NT_SUCCESS(status) && status != STATUS_PENDING) {
            // This tests the access including what the disposition added, so an overwrite meets
            // the same sharing rules as a writer even if the caller asked only to read. A conflict
            // goes on to the handle oplocks, whose answer replaces it.
            status = FsCheckShareAccess(IrpContext, fileObject, Fcb, *Create->DesiredAccess, Create->ShareAccess);
            status = FsBreakHandleOplocks(IrpContext, Create, Fcb, status);
        }
        if (NT_SUCCESS(status) && status != STATUS_PENDING)
            status = FsCheckOplockForOpen(IrpContext, Create, Fcb, Fcb->HandleCount);
        if (status == STATUS_OPLOCK_BREAK_IN_PROGRESS || (NT_SUCCESS(status) && status != STATUS_PENDING)) {
            // STATUS_OPLOCK_BREAK_IN_PROGRESS is a success code the caller must still see, but the
            // steps below reuse status. It is kept here and put back once the open succeeds.
            NTSTATUS reached = status;
            FsSetFastIoState(Fcb);
            // Flushing the image and purging the cache can let go of the last section on the file.
            // The extra open keeps the link and the record in use meanwhile; it is taken back on
            // both ways out.
            Link->OpenCount++;
            FsAddRecordOpen(Fcb);
            held = TRUE;
            status = FlushImageForWrite(Create, Fcb);
            if (NT_SUCCESS(status)) {
                PurgeForNonCachedOpen(Vcb, Create, Fcb);
                // The limit is tested before the handle record is made, so this refusal only has
                // the temporary counts to undo.
                if (ExceedsMaximumSize(Vcb, Create)) status = STATUS_ACCESS_DENIED;
            }
            if (NT_SUCCESS(status)) {
                result = OpenOrOverwrite(IrpContext, Create, Vcb, Fcb, Link, Fcb->Attributes);
                // If a break was in progress and the file opened, the caller gets that status
                // together with FILE_OPENED. A failed result, such as that of a mapped file,
                // replaces it.
                status = NT_SUCCESS(FsOpenStatus(result)) ? reached : FsOpenStatus(result);
                information = FsOpenInformation(result);
            }
        }
        if (NT_SUCCESS(status) && status != STATUS_PENDING) {
            *Create->DesiredAccess &= ~added;
            // The earlier sharing check left its access flags in the file object. They are right
            // if nothing was added. Otherwise they include the added rights, so the check runs
            // again with the caller's own mask and counts it: a reader that overwrites is then
            // recorded as a reader, not as a writer. The narrower mask can't conflict where the
            // wider one passed.
            if (added == 0) {
                IoUpdateShareAccess(fileObject, &Fcb->ShareAccess);
            } else {
                IoCheckShareAccess(*Create->DesiredAccess, Create->ShareAccess, fileObject, &Fcb->ShareAccess, TRUE);
            }
            // This follows the share access because ReadOnlyCount is decided by the flags just
            // set.
            FsRaiseOpenCounts(Fcb, Link, fileObject);
            MarkHandle(IrpContext, Create, HandleOfFileObject(fileObject));
        }
    } catch (const NT_RAISED_STATUS& raised) {
        FsBackOutOplock(Create, Fcb, raised.Status);
        // The exception may come before or after the temporary open was counted, so the flag
        // decides whether there is one to take back.
        if (held) {
            Link->OpenCount--;
            FsRemoveRecordOpen(Fcb);
        }
        *Create->DesiredAccess &= ~added;
        ExReleaseResourceLite(Fcb->Header.Resource);
        // Purging the links may remove the record, so its resource is released first. The test
        // uses the raised status, since a failure of the serving process arrives as an exception
        // here.
        if (raised.Status == STATUS_NO_SUCH_FILE) FsForgetRemovedRecord(IrpContext, Vcb, Fcb);
        throw;
    }
    // The real counts are already raised after a success, so taking off the temporary open doesn't
    // let the record appear unused in between.
    if (held) {
        Link->OpenCount--;
        FsRemoveRecordOpen(Fcb);
    }
    // Failures that were returned and not raised miss the catch block, so the oplock work is
    // backed out here for them.
    if (!NT_SUCCESS(status)) FsBackOutOplock(Create, Fcb, status);
    ExReleaseResourceLite(Fcb->Header.Resource);
    // A create the oplock package holds comes back with the access it asked for.
    if (!NT_SUCCESS(status) || status == STATUS_PENDING) *Create->DesiredAccess &= ~added;
    return FsOpenResult(status, information);
}

FS_OPEN_RESULT FsOpenExistingFile(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PFCB ParentFcb,
                                  PLINK_OBJECT ParentLink, PCUNICODE_STRING Name, PCUMCB_FILE_INFORMATION Info) {
    // The serving process has reported that the file exists, so a create that insists on a new one
    // fails before any record is made.
    if (Create->Disposition == FILE_CREATE) return FsOpenResult(STATUS_OBJECT_NAME_COLLISION, 0);
    ACCESS_MASK added = AddDispositionAccess(Create);
    NTSTATUS status = CheckFileOpen(IrpContext, Vcb, Create, Info->FileAttributes);
    if (!NT_SUCCESS(status)) {
        *Create->DesiredAccess &= ~added;
        return FsOpenResult(status, 0);
    }
    // A name that starts with a colon is a stream. Its parent's record is then passed to
    // FsCreateFcb, while an ordinary file gets NULL there.
    BOOLEAN stream = Name->Length != 0 && Name->Buffer[0] == u':';
    PFCB fcb = FsCreateFcb(IrpContext, Vcb, stream ? ParentFcb : NULL, ParentLink, Name, Info);
    PLINK_OBJECT link = FirstLinkOf(fcb, ParentLink);
    PFILE_OBJECT fileObject = Create->FileObject;
    FS_OPEN_RESULT result;
    FsAcquireExclusiveFcb(IrpContext, fcb);
    try {
        status = FsCheckOpenOplockKey(Create, fcb);
        // The new record has this open alone, hence the count of 1. A failure is raised, not
        // returned, because the record now exists and the catch block has to remove it.
        if (NT_SUCCESS(status)) status = FsReserveOplock(Create, fcb, 1);
        if (!NT_SUCCESS(status)) FsRaiseOpenFailure(Create, status);
        if (ExceedsMaximumSize(Vcb, Create)) FsRaiseOpenFailure(Create, STATUS_ACCESS_DENIED);
        if (stream && (ParentFcb->FcbState & FCB_STATE_BACKING_FILE)) {
            // A stream of a backed file has its name built from the parent's backing name and
            // routing flags. This has to be done before OpenOrOverwrite, which may open the
            // backing file.
            status = FsBuildName(fcb, &ParentFcb->BackingFileName, Name, ParentFcb->BackingRoutingFlags);
            if (!NT_SUCCESS(status)) FsRaiseOpenFailure(Create, status);
        }
        result = OpenOrOverwrite(IrpContext, Create, Vcb, fcb, link, Info->FileAttributes);
        *Create->DesiredAccess &= ~added;
        // The added rights are taken off first, so the share record holds what the caller asked
        // for. On a new record the access is set and not checked, and it must precede the counts,
        // which read the file object flags it sets.
        IoSetShareAccess(*Create->DesiredAccess, Create->ShareAccess, fileObject, &fcb->ShareAccess);
        FsRaiseOpenCounts(fcb, link, fileObject);
        MarkHandle(IrpContext, Create, HandleOfFileObject(fileObject));
    } catch (const NT_RAISED_STATUS& raised) {
        FsBackOutOplock(Create, fcb, raised.Status);
        *Create->DesiredAccess &= ~added;
        ExReleaseResourceLite(fcb->Header.Resource);
        // Only the removal is reported here, with no purge, because the next step deletes the new
        // link if nothing uses it. The resource has been released by then, since the record may go
        // with the link.
        if (raised.Status == STATUS_NO_SUCH_FILE) FsReportChange(Vcb, fcb, NULL, FILE_NOTIFY_VALID_MASK, FILE_ACTION_REMOVED);
        FsDeleteLinkIfUnused(IrpContext, link);
        throw;
    }
    ExReleaseResourceLite(fcb->Header.Resource);
    return result;
}

// On success the file object names a handle record, but counts and share access are still the
// caller's to add. The steps run from those that can refuse to those that change the record, so a
// refusal by the serving process leaves sizes, attributes and times as they were.
FS_OPEN_RESULT FsOverwriteFile(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PFCB Fcb,
                               PLINK_OBJECT Link) {
    LARGE_INTEGER zero = {};
    // A file with a user mapping can't be cut to zero. The test comes before the handle record is
    // made, so this failure can be returned with nothing to undo.
    if (!MmCanFileBeTruncated(&Fcb->SectionObjectPointers, &zero)) return FsOpenResult(STATUS_USER_MAPPED_FILE, 0);
    PFILE_OBJECT fileObject = Create->FileObject;
    PCCB ccb = FsOpenHandleRecord(IrpContext, Fcb, Link, fileObject, UserFileOpen);
    fileObject->SectionObjectPointer = &Fcb->SectionObjectPointers;
    // The flag covers the flush, the purge and the size changes, and is cleared on both the normal
    // and the exception path. A new early return inside the block would leave it set.
    Vcb->VcbState |= VCB_STATE_FLAG_CREATE_IN_PROGRESS;
    try {
        // The cached data goes out before it is dropped; a flush that fails changes nothing.
        IO_STATUS_BLOCK flushed = {};
        CcFlushCache(&Fcb->SectionObjectPointers, NULL, 0, &flushed);
        if (!NT_SUCCESS(flushed.Status)) FsRaiseOpenFailure(Create, flushed.Status);
        CcPurgeCacheSection(&Fcb->SectionObjectPointers, NULL, 0, FALSE);
        // The driver's own block cache is emptied after the system cache, so that old contents
        // can't be read back from it.
        FsBlockCacheDropRange(Fcb, NULL, 0, TRUE, TRUE, PsGetCurrentThread());
        NTSTATUS parent = FsCheckParentOplock(Create->Irp, Link->ParentLink, 0);
        if (!NT_SUCCESS(parent)) FsRaiseOpenFailure(Create, parent);
        if (ExceedsMaximumSize(Vcb, Create)) FsRaiseOpenFailure(Create, STATUS_ACCESS_DENIED);

        ULONG attributes = Create->FileAttributes;
        // A supersede takes the caller's attributes alone, an overwrite keeps the old ones too.
        // With 0x2000 on the file and 0x80 asked for, an overwrite gives 0x2020 and a supersede
        // 0x20: archive is added and normal removed in both.
        if (Create->Disposition != FILE_SUPERSEDE) attributes |= Fcb->Attributes;
        attributes = (attributes | FILE_ATTRIBUTE_ARCHIVE) & ~(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY);
        ULONGLONG allocation = (ULONGLONG)Create->AllocationSize.QuadPart;
        NTSTATUS status = FsAnnounceOpen(IrpContext, Create, Vcb, Fcb, ccb, Create->CreateOptions,
                                         Create->Disposition, attributes, allocation != 0 ? &allocation : NULL, NULL);
        if (!NT_SUCCESS(status)) FsRaiseOpenFailure(Create, status);

        // The paging resource is held exclusively so that paging I/O can't see one size changed
        // and another not.
        ExAcquireResourceExclusiveLite(Fcb->Header.PagingIoResource, TRUE);
        Fcb->Header.FileSize.QuadPart = 0;
        Fcb->Header.ValidDataLength.QuadPart = 0;
        Fcb->Header.AllocationSize = Create->AllocationSize;
        if (Vcb->VcbOptions & VCB_OPTION_ALLOCATION_FOLLOWS_SIZE) Fcb->ReportedAllocationSize = Create->AllocationSize;
        ExReleaseResourceLite(Fcb->Header.PagingIoResource);
        FsSetBlockCacheFileSize(Fcb, 0);
        // CcSetFileSizes applies only if this file object has a cache map. The cast works because
        // allocation size, file size and valid data length follow one another in the header, as
        // CC_FILE_SIZES expects. It comes after the paging resource is released, since the cache
        // manager may start paging I/O of its own.
        if (!(Vcb->VcbState & VCB_STATE_FLAG_BYPASS_CACHE) && fileObject->PrivateCacheMap != NULL)
            CcSetFileSizes(fileObject, (PCC_FILE_SIZES)&Fcb->Header.AllocationSize);
        fileObject->Flags |= FO_FILE_MODIFIED;
        Fcb->Attributes = attributes;
        KeQuerySystemTime(&Fcb->LastWriteTime);
        ULONG filter = FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
        // An unnamed file marks its own times stale and reports a size change. A stream passes
        // attributes and write time on to its owner and reports a stream size change instead.
        if (IsNamedStream(Fcb) && Link->ParentLink != NULL) {
            // The file owns its stream's attributes and times.
            PFCB owner = Link->ParentLink->Fcb;
            ULONG ownerAttributes = attributes;
            // The directory bit was masked out above for the stream. If the owner is a directory
            // it is put back, so 0x20 becomes 0x30 and the owner doesn't turn into a file.
            if (NodeType(owner) != VEXO_NTC_FCB) ownerAttributes = (ownerAttributes | FILE_ATTRIBUTE_DIRECTORY) & ~FILE_ATTRIBUTE_NORMAL;
            owner->Attributes = ownerAttributes;
            owner->LastWriteTime = Fcb->LastWriteTime;
            owner->FcbState |= FCB_STATE_STALE_TIMES;
            filter = FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_STREAM_SIZE;
        } else {
            Fcb->FcbState |= FCB_STATE_STALE_TIMES;
        }
        FsReportChange(Vcb, Fcb, NULL, filter, FILE_ACTION_MODIFIED);
    } catch (const NT_RAISED_STATUS&) {
        Vcb->VcbState &= ~VCB_STATE_FLAG_CREATE_IN_PROGRESS;
        // The handle record is the only thing to drop: neither the counts nor the share access
        // have been raised at this stage by either caller.
        FsDropHandleRecord(IrpContext, ccb, fileObject);
        throw;
    }
    Vcb->VcbState &= ~VCB_STATE_FLAG_CREATE_IN_PROGRESS;
    return FsOpenResult(STATUS_SUCCESS, Create->Disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN);
}
