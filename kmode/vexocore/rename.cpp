// Rename, move and hard links (FileRenameInformation and FileLinkInformation). The volume is
// held exclusively throughout, so the name links change under one lock.
//
// A rename is told only once it happened: the serving process renames first (kind 11), and
// only then does the old name's report go out and the cached names move. A replaced target's
// cached data is written before its names go, so a refused rename loses nothing of it.
#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_RENAME

namespace {

ULONG NameFilter(PFCB Fcb) {
    return NodeType(Fcb) == VEXO_NTC_FCB ? FILE_NOTIFY_CHANGE_FILE_NAME : FILE_NOTIFY_CHANGE_DIR_NAME;
}

constexpr ULONG ReplacedFilter = FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                 FILE_NOTIFY_CHANGE_LAST_ACCESS | FILE_NOTIFY_CHANGE_CREATION;

// FILE_RENAME_INFORMATION and FILE_LINK_INFORMATION share their layout. The name must be
// whole characters, not empty, and inside the buffer the request gave.
NTSTATUS CaptureNewName(PIRP Irp, PUNICODE_STRING Name, PBOOLEAN ReplaceIfExists) {
    auto record = (PFILE_RENAME_INFORMATION)Irp->AssociatedIrp.SystemBuffer;
    ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.SetFile.Length;
    const ULONG fixed = FIELD_OFFSET(FILE_RENAME_INFORMATION, FileName);
    if (record == NULL || length < fixed) return STATUS_INVALID_PARAMETER;
    ULONG nameLength = record->FileNameLength;
    if (nameLength == 0 || nameLength % sizeof(WCHAR) || nameLength > length - fixed || nameLength > MAXUSHORT)
        return STATUS_INVALID_PARAMETER;
    Name->Buffer = record->FileName;
    Name->Length = Name->MaximumLength = (USHORT)nameLength;
    *ReplaceIfExists = record->ReplaceIfExists;
    return STATUS_SUCCESS;
}

BOOLEAN HasSeparator(PCUNICODE_STRING Name) {
    for (USHORT i = 0; i < Name->Length / sizeof(WCHAR); i++) {
        if (Name->Buffer[i] == u'\\') return TRUE;
    }
    return FALSE;
}

// Where the new name lies: the directory the I/O manager opened (a directory open of this
// volume, whose name is the new leaf), or without one the file's own directory for a bare
// name.
NTSTATUS FindTargetDirectory(PIRP Irp, PVCB Vcb, PCCB Ccb, PUNICODE_STRING Name, PLINK_OBJECT* Directory) {
    PFILE_OBJECT target = IoGetCurrentIrpStackLocation(Irp)->Parameters.SetFile.FileObject;
    if (target == NULL) {
        // A name relative to a directory handle came without the directory's open.
        HANDLE root = ((PFILE_RENAME_INFORMATION)Irp->AssociatedIrp.SystemBuffer)->RootDirectory;
        if (root != NULL || HasSeparator(Name)) return STATUS_INVALID_PARAMETER;
        *Directory = Ccb->Link->ParentLink;
        return STATUS_SUCCESS;
    }
    PVCB targetVcb;
    PFCB targetFcb;
    PCCB targetCcb;
    // Another file system's file object is not ours to decode.
    if (target->Vpb == NULL || target->Vpb->DeviceObject != Vcb->VolumeDeviceObject) return STATUS_NOT_SAME_DEVICE;
    if (FsDecodeFileObject(target, &targetVcb, &targetFcb, &targetCcb) != UserDirectoryOpen || targetVcb != Vcb)
        return STATUS_NOT_SAME_DEVICE;
    if (target->FileName.Length == 0 || HasSeparator(&target->FileName)) return STATUS_INVALID_PARAMETER;
    *Name = target->FileName;
    *Directory = targetCcb->Link;
    return STATUS_SUCCESS;
}

typedef BOOLEAN (*CURRENT_OPLOCK_H)(POPLOCK Oplock);

// An open may stay through the rename only while its oplock lets it be broken first.
BOOLEAN OplockCanBreak(PFCB Fcb) {
    if (NodeType(Fcb) != VEXO_NTC_FCB && !FsIsWindowsAtLeast(6, 2)) return FALSE;
    if (FsRtlCurrentBatchOplock((POPLOCK)&Fcb->Oplock)) return TRUE;
    auto currentH = (CURRENT_OPLOCK_H)FsOptionalRoutines[OptFsRtlCurrentOplockH];
    return currentH != NULL && currentH((POPLOCK)&Fcb->Oplock);
}

struct OPEN_SCAN {
    ULONG Handles;
    PFCB First;
    BOOLEAN Refused;
};

VOID ScanLink(PLINK_OBJECT Link, OPEN_SCAN* Scan) {
    if (Link->HandleCount == 0) return;
    if (!OplockCanBreak(Link->Fcb)) Scan->Refused = TRUE;
    Scan->Handles += Link->HandleCount;
    if (Scan->First == NULL) Scan->First = Link->Fcb;
}

// The opens that stand in the way: on the first pass, or when fewer are left than at the
// last, the first one's oplock is broken (STATUS_PENDING: the request runs again once the
// break is over); when none went since the last pass, the rename is refused.
template <typename SCAN>
NTSTATUS WaitForOpensToGo(PIRP_CONTEXT IrpContext, PIRP Irp, SCAN Scan) {
    for (;;) {
        OPEN_SCAN scan = {};
        Scan(&scan);
        if (scan.Refused) return STATUS_ACCESS_DENIED;
        if (scan.Handles == 0) return STATUS_SUCCESS;
        ULONG_PTR last = Irp->IoStatus.Information;
        if (last != 0 && scan.Handles >= last) return STATUS_ACCESS_DENIED;
        Irp->IoStatus.Information = scan.Handles;
        NTSTATUS status =
            FsRtlCheckOplock((POPLOCK)&scan.First->Oplock, Irp, IrpContext, FsOplockComplete, FsOplockPrePostIrp);
        if (status != STATUS_SUCCESS) return status;
    }
}

// The close notices of the opens through Link not sent yet: the serving process forgets the
// old name's handles before it hears of the new one.
VOID SendCloseNotices(PIRP_CONTEXT IrpContext, PLINK_OBJECT Link) {
    PFCB fcb = Link->Fcb;
    if (!FsRoutedToServer(fcb, BACKING_ROUTING_CLOSE_NOTICE)) return;
    ExAcquireResourceExclusiveLite(fcb->Header.Resource, TRUE);
    for (PLIST_ENTRY entry = fcb->CcbList.Flink; entry != &fcb->CcbList; entry = entry->Flink) {
        PCCB ccb = CONTAINING_RECORD(entry, CCB, CcbLinks);
        if (ccb->Link != Link || ccb->CloseSent) continue;
        ccb->CloseSent = TRUE;
        FsSendCloseRequest(fcb->Vcb, fcb, ccb, IrpContext->OriginatingThread, NULL, FALSE, NULL);
    }
    ExReleaseResourceLite(fcb->Header.Resource);
}

// No handle is open below the renamed link: every cached name below it goes, its data
// written and dropped first.
VOID DropNamesBelow(PIRP_CONTEXT IrpContext, PLINK_OBJECT Link) {
    for (PLINK_OBJECT child = FsGetNextChildLink(Link, Link); child != NULL; child = FsGetNextChildLink(child, Link)) {
        PSECTION_OBJECT_POINTERS sections = &child->Fcb->SectionObjectPointers;
        if (sections->DataSectionObject != NULL) {
            IO_STATUS_BLOCK ioStatus;
            CcFlushCache(sections, NULL, 0, &ioStatus);
            CcPurgeCacheSection(sections, NULL, 0, FALSE);
        }
        SendCloseNotices(IrpContext, child);
    }
    for (PLIST_ENTRY entry = Link->ChildList.Flink; entry != &Link->ChildList; entry = entry->Flink)
        FsPurgeLink(IrpContext, CONTAINING_RECORD(entry, LINK_OBJECT, SiblingLinks));
}

BOOLEAN SameName(PLINK_OBJECT Link, PCUNICODE_STRING Name, BOOLEAN CaseSensitive) {
    return (Link->Flags & LINK_FLAG_IN_USE) && RtlEqualUnicodeString(&Link->LastComponent, Name, !CaseSensitive);
}

// The cached names Name of the directory; Visit(link) for each.
template <typename VISIT>
VOID ForEachNamed(PLINK_OBJECT Directory, PCUNICODE_STRING Name, BOOLEAN CaseSensitive, VISIT Visit) {
    for (PLIST_ENTRY entry = Directory->ChildList.Flink; entry != &Directory->ChildList;) {
        PLINK_OBJECT child = CONTAINING_RECORD(entry, LINK_OBJECT, SiblingLinks);
        entry = entry->Flink;
        if (SameName(child, Name, CaseSensitive)) Visit(child);
    }
}

BOOLEAN NameCacheInUse(PVCB Vcb) {
    return !(Vcb->VcbState & (VCB_STATE_FLAG_NAME_CACHE_OFF | VCB_STATE_FLAG_METADATA_CACHE_OFF));
}

// Whether the target exists: the name cache, the backing directory, then the serving process.
NTSTATUS LookUpTarget(PIRP_CONTEXT IrpContext, PVCB Vcb, PLINK_OBJECT Directory, PCUNICODE_STRING Name,
                      BOOLEAN CaseSensitive, PUMCB_FILE_INFORMATION Info, PBOOLEAN Exists) {
    *Exists = FALSE;
    if (NameCacheInUse(Vcb) && NameCacheContains(Directory, Name, CaseSensitive)) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    if (Vcb->VcbOptions & VCB_OPTION_BACKING_DIRECTORY)
        status = BackingDirectoryLookup(Vcb, Directory, Name, Info, NULL, NULL);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        status = FsSendGetFileInfoRequest(IrpContext, NULL, NULL, NULL, Directory, Name, Info, NULL, NULL, NULL, NULL);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    *Exists = TRUE;
    return STATUS_SUCCESS;
}

struct RENAME {
    PIRP_CONTEXT IrpContext;
    PIRP Irp;
    PVCB Vcb;
    PFCB Fcb;
    PCCB Ccb;
    PLINK_OBJECT Link;
    PLINK_OBJECT Directory;  // the target's
    UNICODE_STRING Name;     // the new leaf, in the request's buffer
    UNICODE_STRING FullName; // the new full path (pool)
    BOOLEAN ReplaceIfExists;
    BOOLEAN CaseSensitive;
    BOOLEAN CaseChange;
    BOOLEAN Move;
    BOOLEAN Replace;
};

// A target that exists is replaced only when asked, never a directory or a read-only file,
// and only once its cached names let go: their data written, their notices sent, their sizes
// zeroed where no handle is left.
NTSTATUS ReleaseTarget(RENAME* Rename, const UMCB_FILE_INFORMATION& Info) {
    if (!Rename->ReplaceIfExists || (Info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return STATUS_OBJECT_NAME_COLLISION;
    if (Info.FileAttributes & FILE_ATTRIBUTE_READONLY)
        return FsMajorVersion >= 6 ? STATUS_ACCESS_DENIED : STATUS_OBJECT_NAME_COLLISION;
    BOOLEAN imageStays = FALSE;
    ForEachNamed(Rename->Directory, &Rename->Name, Rename->CaseSensitive, [&](PLINK_OBJECT Link) {
        if (!MmFlushImageSection(&Link->Fcb->SectionObjectPointers, MmFlushForDelete)) imageStays = TRUE;
    });
    if (imageStays) return STATUS_ACCESS_DENIED;
    NTSTATUS status = WaitForOpensToGo(Rename->IrpContext, Rename->Irp, [&](OPEN_SCAN* Scan) {
        ForEachNamed(Rename->Directory, &Rename->Name, Rename->CaseSensitive,
                     [&](PLINK_OBJECT Link) { ScanLink(Link, Scan); });
    });
    if (status != STATUS_SUCCESS) return status;
    ForEachNamed(Rename->Directory, &Rename->Name, Rename->CaseSensitive, [&](PLINK_OBJECT Link) {
        IO_STATUS_BLOCK ioStatus;
        if (Link->Fcb->SectionObjectPointers.DataSectionObject != NULL)
            CcFlushCache(&Link->Fcb->SectionObjectPointers, NULL, 0, &ioStatus);
        SendCloseNotices(Rename->IrpContext, Link);
    });
    FsRemoveReplacedTargetLinks(Rename->IrpContext, Rename->Directory, &Rename->Name, Rename->CaseSensitive);
    Rename->Replace = TRUE;
    return STATUS_SUCCESS;
}

// A case change meets only another cached spelling of the name; anything else asks whether
// the target exists.
NTSTATUS CheckTarget(RENAME* Rename) {
    PLINK_OBJECT cached = FsFindChildByName(Rename->IrpContext, Rename->Directory, &Rename->Name, Rename->CaseSensitive);
    if (Rename->CaseChange) {
        BOOLEAN other = cached != NULL && cached != Rename->Link &&
                        RtlEqualUnicodeString(&cached->LastComponent, &Rename->Name, FALSE);
        return other ? STATUS_OBJECT_NAME_COLLISION : STATUS_SUCCESS;
    }
    UMCB_FILE_INFORMATION info = {};
    BOOLEAN exists;
    NTSTATUS status = LookUpTarget(Rename->IrpContext, Rename->Vcb, Rename->Directory, &Rename->Name,
                                   Rename->CaseSensitive, &info, &exists);
    if (!NT_SUCCESS(status)) return status;
    if (!exists) return cached != NULL ? STATUS_OBJECT_NAME_COLLISION : STATUS_SUCCESS;
    return ReleaseTarget(Rename, info);
}

// The serving process (or the backing directory) renames the file.
NTSTATUS SendRename(RENAME* Rename) {
    PFCB fcb = Rename->Fcb;
    // Below the backing directory the new path is the same path relative to it.
    if ((fcb->FcbState & FCB_STATE_BACKING_NAME_BUILT) && fcb->BackingFileHandle != NULL) {
        UNICODE_STRING relative = Rename->FullName;
        relative.Buffer++;
        relative.Length -= sizeof(WCHAR);
        NTSTATUS status = BackingFileRename(fcb->BackingFileHandle, Rename->Vcb->BackingDirectoryHandle, &relative,
                                            Rename->Replace);
        if (!NT_SUCCESS(status) || !(fcb->BackingRoutingFlags & BACKING_ROUTING_RENAME)) return status;
    }
    return FsSendRenameRequest(Rename->IrpContext, Rename->Vcb, fcb, Rename->Ccb, &Rename->FullName);
}

// The link takes its new parent and names, and enters the target directory's tree and
// child list (directories at the head).
VOID MoveLink(RENAME* Rename) {
    PLINK_OBJECT link = Rename->Link;
    FsRemoveNameLink(Rename->IrpContext, link);
    FreeCountedStringBuffer(&link->FullName);
    link->FullName = Rename->FullName;
    Rename->FullName = {};
    USHORT last = Rename->Name.Length;
    link->LastComponent.Buffer = (PWSTR)((PUCHAR)link->FullName.Buffer + link->FullName.Length - last);
    link->LastComponent.Length = link->LastComponent.MaximumLength = last;
    RemoveEntryList(&link->SiblingLinks);
    link->ParentLink = Rename->Directory;
    if (NodeType(Rename->Fcb) == VEXO_NTC_DCB) InsertHeadList(&Rename->Directory->ChildList, &link->SiblingLinks);
    else InsertTailList(&Rename->Directory->ChildList, &link->SiblingLinks);
    FsInsertNameLink(Rename->IrpContext, Rename->Directory, link);
}

// The serving process's values for the renamed file; without them its times, attributes and
// id are asked again later.
VOID RefreshRenamedFile(RENAME* Rename) {
    PFCB fcb = Rename->Fcb;
    UMCB_FILE_INFORMATION info = {};
    NTSTATUS status = FsSendGetFileInfoRequest(Rename->IrpContext, NULL, NULL, NULL, Rename->Directory,
                                               &Rename->Link->LastComponent, &info, NULL, NULL, NULL, NULL);
    if (!NT_SUCCESS(status)) {
        fcb->FcbState |= FCB_STATE_STALE_TIMES | FCB_STATE_STALE_ATTRIBUTES | FCB_STATE_STALE_FILE_ID;
        return;
    }
    fcb->CreationTime.QuadPart = (LONGLONG)info.CreationTime;
    fcb->LastAccessTime.QuadPart = (LONGLONG)info.LastAccessTime;
    fcb->LastWriteTime.QuadPart = (LONGLONG)info.LastWriteTime;
    if (Rename->Vcb->VcbState & VCB_STATE_FLAG_CHANGE_TIMES) fcb->ChangeTime.QuadPart = (LONGLONG)info.ChangeTime;
    fcb->Attributes = FsKeepArchiveAttribute(info.FileAttributes, fcb->Attributes,
                                             (fcb->FcbState & FCB_STATE_STALE_ATTRIBUTES) != 0);
    if (info.FileId != 0) fcb->FileId = info.FileId;
    fcb->LinkCount = info.NumberOfLinks;
    fcb->FcbState &= ~(FCB_STATE_STALE_TIMES | FCB_STATE_STALE_ATTRIBUTES | FCB_STATE_STALE_FILE_ID);
}

VOID BreakParentOplock(RENAME* Rename, PLINK_OBJECT Parent) {
    if (!FsIsWindowsAtLeast(6, 2) || FsOptionalRoutines[OptFsRtlCheckOplockEx] == NULL) return;
    FsRtlCheckOplockEx((POPLOCK)&Parent->Fcb->Oplock, Rename->Irp, OPLOCK_FLAG_PARENT_OBJECT, NULL, NULL, NULL);
}

// From the serving process's rename on: it happened, so the rest completes whatever the
// refresh answers.
VOID FinishRename(RENAME* Rename) {
    PLINK_OBJECT oldParent = Rename->Link->ParentLink;
    ULONG filter = NameFilter(Rename->Fcb);
    FsReportChange(Rename->Vcb, Rename->Fcb, &Rename->Link->FullName, filter,
                   Rename->Move || Rename->Replace ? FILE_ACTION_REMOVED : FILE_ACTION_RENAMED_OLD_NAME);
    if (Rename->Replace)
        FsRemoveReplacedTargetLinks(Rename->IrpContext, Rename->Directory, &Rename->Name, Rename->CaseSensitive);
    NameCacheRemove(Rename->Directory, &Rename->Name, Rename->CaseSensitive);
    MoveLink(Rename);
    RefreshRenamedFile(Rename);
    if (NodeType(Rename->Fcb) == VEXO_NTC_FCB) {
        IoGetCurrentIrpStackLocation(Rename->Irp)->FileObject->Flags |= FO_FILE_MODIFIED;
        Rename->Ccb->Flags |= CCB_FLAG_USER_SET_LAST_WRITE;
    }
    BreakParentOplock(Rename, oldParent);
    if (Rename->Move) BreakParentOplock(Rename, Rename->Directory);
    PCUNICODE_STRING newName = &Rename->Link->FullName;
    if (Rename->Replace) FsReportChange(Rename->Vcb, Rename->Fcb, newName, ReplacedFilter, FILE_ACTION_MODIFIED);
    else FsReportChange(Rename->Vcb, Rename->Fcb, newName, filter, Rename->Move ? FILE_ACTION_ADDED : FILE_ACTION_RENAMED_NEW_NAME);
}

NTSTATUS CheckRenamable(RENAME* Rename) {
    PFCB fcb = Rename->Fcb;
    if (NodeType(fcb) == VEXO_NTC_ROOT_DCB) return STATUS_INVALID_PARAMETER;
    if ((fcb->FcbState & FCB_STATE_BACKING_NAME_BUILT) &&
        (!(Rename->Vcb->VcbOptions & VCB_OPTION_BACKING_DIRECTORY) || (fcb->BackingRoutingFlags & BACKING_ROUTING_READ_ONLY)))
        return STATUS_ACCESS_DENIED;
    if (fcb->FcbState & FCB_STATE_NAMED_STREAM) return STATUS_SUCCESS;
    NTSTATUS status = WaitForOpensToGo(Rename->IrpContext, Rename->Irp, [&](OPEN_SCAN* Scan) {
        for (PLINK_OBJECT child = FsGetNextChildLink(Rename->Link, Rename->Link); child != NULL;
             child = FsGetNextChildLink(child, Rename->Link))
            ScanLink(child, Scan);
    });
    if (status == STATUS_SUCCESS) DropNamesBelow(Rename->IrpContext, Rename->Link);
    return status;
}

NTSTATUS PrepareNames(RENAME* Rename) {
    NTSTATUS status = CaptureNewName(Rename->Irp, &Rename->Name, &Rename->ReplaceIfExists);
    if (!NT_SUCCESS(status)) return status;
    status = FindTargetDirectory(Rename->Irp, Rename->Vcb, Rename->Ccb, &Rename->Name, &Rename->Directory);
    if (!NT_SUCCESS(status)) return status;
    if (Rename->Name.Length > Rename->Vcb->MaxNameLength) return STATUS_OBJECT_NAME_INVALID;
    return FsBuildFullName(Rename->Directory, &Rename->Name, &Rename->FullName);
}

NTSTATUS RenameHeld(RENAME* Rename) {
    NTSTATUS status = PrepareNames(Rename);
    if (!NT_SUCCESS(status)) return status;
    if (Rename->Directory == Rename->Link->ParentLink) {
        if (RtlEqualUnicodeString(&Rename->Name, &Rename->Link->LastComponent, FALSE)) return STATUS_SUCCESS;
        Rename->CaseChange = RtlEqualUnicodeString(&Rename->Name, &Rename->Link->LastComponent, TRUE);
    } else {
        Rename->Move = TRUE;
    }
    status = CheckRenamable(Rename);
    if (status != STATUS_SUCCESS) return status;
    status = CheckTarget(Rename);
    if (status != STATUS_SUCCESS) return status;
    FsWriteCachedData(Rename->Fcb);  // before the serving process renames the file
    status = SendRename(Rename);
    if (!NT_SUCCESS(status)) return status;
    FinishRename(Rename);
    return STATUS_SUCCESS;
}

// The path a new hard link gets: its directory's cached link and its leaf there.
NTSTATUS PrepareLinkPath(PIRP Irp, PVCB Vcb, PCCB Ccb, PUNICODE_STRING Name, PLINK_OBJECT* Directory,
                         PBOOLEAN ReplaceIfExists, PUNICODE_STRING FullName) {
    NTSTATUS status = CaptureNewName(Irp, Name, ReplaceIfExists);
    if (!NT_SUCCESS(status)) return status;
    status = FindTargetDirectory(Irp, Vcb, Ccb, Name, Directory);
    if (!NT_SUCCESS(status)) return status;
    if (Name->Buffer[0] == u':') return STATUS_OBJECT_NAME_INVALID;
    if (Name->Length > Vcb->MaxNameLength) return STATUS_OBJECT_NAME_INVALID;
    return FsBuildFullName(*Directory, Name, FullName);
}

// An existing name is replaced only when asked and while nothing has it open.
NTSTATUS CheckLinkTarget(PIRP_CONTEXT IrpContext, PFCB Fcb, PLINK_OBJECT Directory, PCUNICODE_STRING Name,
                         BOOLEAN ReplaceIfExists, PBOOLEAN Done) {
    *Done = FALSE;
    PVCB vcb = Fcb->Vcb;
    PLINK_OBJECT cached = FsFindChildByName(IrpContext, Directory, Name, FALSE);
    UMCB_FILE_INFORMATION info = {};
    BOOLEAN exists = cached != NULL;
    if (!exists) {
        NTSTATUS status = LookUpTarget(IrpContext, vcb, Directory, Name, FALSE, &info, &exists);
        if (!NT_SUCCESS(status)) return status;
    }
    if (!exists) return STATUS_SUCCESS;
    if (Fcb->FcbState & FCB_STATE_NAMED_STREAM) return STATUS_OBJECT_NAME_INVALID;
    if (!ReplaceIfExists) return STATUS_OBJECT_NAME_COLLISION;
    if ((cached != NULL && cached->Fcb == Fcb) || (cached == NULL && info.FileId != 0 && info.FileId == Fcb->FileId)) {
        *Done = TRUE;
        return STATUS_SUCCESS;
    }
    if (cached == NULL) return STATUS_SUCCESS;
    if (cached->HandleCount != 0) return STATUS_SHARING_VIOLATION;
    FsPurgeLink(IrpContext, cached);
    return STATUS_SUCCESS;
}

// The new name is one more link of this record, as a walk to it would join it by the file's
// id: one record, one cache and one size for both names. A record whose id is not known yet
// (a file just made) would not be found by that walk. Without the pool for the name, a later
// walk makes the name a record of its own, as it would on a volume that does not join.
VOID JoinNewLink(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PLINK_OBJECT Directory, PCUNICODE_STRING Name) {
    Fcb->LinkCount++;
    BOOLEAN joins = (Vcb->VcbOptions & VCB_OPTION_HARD_LINKS) && (Vcb->VcbState & VCB_STATE_FLAG_MOUNT_0020);
    if (!joins || (Fcb->FcbState & FCB_STATE_NAMED_STREAM)) return;
    if (FsFindChildByName(IrpContext, Directory, Name, FALSE) != NULL) return;
    try {
        PLINK_OBJECT link = FsCreateLink(IrpContext, Fcb, Directory, Name);
        FsInsertNameLink(IrpContext, Directory, link);
    } catch (const NT_RAISED_STATUS&) {
    }
}

}  // namespace

VOID FsRemoveReplacedTargetLinks(PIRP_CONTEXT IrpContext, PLINK_OBJECT DirectoryLink, PCUNICODE_STRING Name,
                                 BOOLEAN CaseSensitive) {
    ForEachNamed(DirectoryLink, Name, CaseSensitive, [&](PLINK_OBJECT Link) {
        PFCB fcb = Link->Fcb;
        if (Link->HandleCount != 0) FsBugCheck(Link, fcb, Link->HandleCount);
        FsPurgeLink(IrpContext, Link);
        if (fcb->HandleCount != 0) return;
        ExAcquireResourceExclusiveLite(fcb->Header.Resource, TRUE);
        fcb->Header.FileSize.QuadPart = 0;
        fcb->Header.ValidDataLength.QuadPart = 0;
        ExReleaseResourceLite(fcb->Header.Resource);
    });
}

NTSTATUS FsSetRenameInformation(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb, PFCB Fcb, PCCB Ccb) {
    FsVerifyNodeType(Ccb, VEXO_NTC_CCB);
    // Names compare as the volume keeps them: without case.
    RENAME rename = {IrpContext, Irp, Vcb, Fcb, Ccb, Ccb->Link};
    NTSTATUS status = RenameHeld(&rename);
    FreeCountedStringBuffer(&rename.FullName);
    return status;
}

NTSTATUS FsSetLinkInformation(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb, PFCB Fcb, PCCB Ccb) {
    if (NodeType(Fcb) != VEXO_NTC_FCB) return STATUS_INVALID_DEVICE_REQUEST;
    if (!(Vcb->VcbOptions & VCB_OPTION_CREATE_HARD_LINKS)) return STATUS_INVALID_DEVICE_REQUEST;
    UNICODE_STRING name, fullName = {};
    PLINK_OBJECT directory;
    BOOLEAN replace, done;
    NTSTATUS status = PrepareLinkPath(Irp, Vcb, Ccb, &name, &directory, &replace, &fullName);
    if (NT_SUCCESS(status)) status = CheckLinkTarget(IrpContext, Fcb, directory, &name, replace, &done);
    if (NT_SUCCESS(status) && !done && FsRoutedToServer(Fcb, BACKING_ROUTING_HARD_LINK))
        status = FsSendCreateLinkRequest(IrpContext, Vcb, Fcb, Ccb, &fullName);
    if (NT_SUCCESS(status) && !done && NameCacheInUse(Vcb)) NameCacheRemove(directory, &name, FALSE);
    if (NT_SUCCESS(status) && !done) JoinNewLink(IrpContext, Vcb, Fcb, directory, &name);
    FreeCountedStringBuffer(&fullName);
    return status;
}
