// The walk of a name below the root or a related file, and the choice of the routine that
// opens or creates what it reaches. The walk follows the name tree as far as it has the
// components in memory, asks the serving process (kind 8) for the rest, makes the records
// of what exists on the way and remembers in the directories' negative name caches what does
// not. A record it made for a name that does not exist goes again when the create fails.
#include "createp.h"

#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_CREATE

namespace {

struct WALK {
    PIRP_CONTEXT IrpContext;
    PFS_CREATE_PARAMETERS Create;
    PVCB Vcb;
    BOOLEAN TargetDirectory;
    PFCB Fcb;  // the deepest record reached, and the name it was reached by
    PLINK_OBJECT Link;
    UNICODE_STRING Rest;       // what follows Link
    UNICODE_STRING Component;  // below Link, not in memory, when Pending
    BOOLEAN Pending;
    BOOLEAN Asked;   // the serving process was asked for Component
    BOOLEAN Exists;  // and its answer
    UMCB_FILE_INFORMATION Info;
    PFCB Created;  // made as the owner of a stream of a file that does not exist yet
};

BOOLEAN BeginsWithColon(PCUNICODE_STRING Name) { return Name->Length != 0 && Name->Buffer[0] == u':'; }

BOOLEAN IsDirectoryRecord(PFCB Fcb) { return NodeType(Fcb) == VEXO_NTC_DCB || NodeType(Fcb) == VEXO_NTC_ROOT_DCB; }

BOOLEAN IsNamedStream(PFCB Fcb) { return (Fcb->FcbState & FCB_STATE_NAMED_STREAM) != 0; }

BOOLEAN NameCacheInUse(PVCB Vcb) { return !(Vcb->VcbState & VCB_STATE_FLAG_NAME_CACHE_OFF); }

BOOLEAN HasFileIds(PVCB Vcb) { return (Vcb->VcbState & VCB_STATE_FLAG_MOUNT_0020) != 0; }

BOOLEAN JoinsHardLinks(PVCB Vcb) { return (Vcb->VcbOptions & VCB_OPTION_HARD_LINKS) && HasFileIds(Vcb); }

BOOLEAN IsDotComponent(PCUNICODE_STRING Name) {
    USHORT characters = Name->Length / sizeof(WCHAR);
    return (characters == 1 && Name->Buffer[0] == u'.') ||
           (characters == 2 && Name->Buffer[0] == u'.' && Name->Buffer[1] == u'.');
}

NTSTATUS SplitComponent(WALK* Walk, PUNICODE_STRING Component) {
    return FsParseNameComponent(Walk->Vcb, Walk->Fcb, &Walk->Rest, Component);
}

// What follows is a named stream of the component.
BOOLEAN RestIsStream(const WALK* Walk) { return BeginsWithColon(&Walk->Rest); }

// A true name is one whole component: a stream's begins with its colon, and no other colon,
// backslash or wildcard is in it.
BOOLEAN IsValidTrueName(PCUNICODE_STRING Name, PCUNICODE_STRING Component, USHORT Limit) {
    if (Name->Length == 0 || (Name->Length & 1) || Name->Length > Limit) return FALSE;
    USHORT characters = Name->Length / sizeof(WCHAR);
    BOOLEAN stream = BeginsWithColon(Component);
    if (stream != BeginsWithColon(Name) || (stream && characters == 1)) return FALSE;
    for (USHORT i = stream ? 1 : 0; i < characters; i++) {
        WCHAR c = Name->Buffer[i];
        if (c == u'\\' || c == u':' || c == u'*' || c == u'?' || c == u'<' || c == u'>' || c == u'"') return FALSE;
    }
    return TRUE;
}

// Kind 8 for the component below the current link. A true name that differs replaces the
// component (it lives in the volume's name buffer until the next question).
NTSTATUS AskComponent(WALK* Walk, PUNICODE_STRING Component) {
    PVCB vcb = Walk->Vcb;
    USHORT trueLength = vcb->MaxNameLength;
    NTSTATUS status =
        FsSendGetFileInfoRequest(Walk->IrpContext, NULL, NULL, Walk->Create->OriginatorToken, Walk->Link, Component,
                                 &Walk->Info, NULL, NULL, vcb->NameBuffer, &trueLength);
    Walk->Asked = TRUE;
    Walk->Exists = NT_SUCCESS(status);
    if (!NT_SUCCESS(status)) return status;
    NameCacheRemove(Walk->Link, Component, TRUE);
    if (trueLength == 0) return STATUS_SUCCESS;
    UNICODE_STRING trueName = {trueLength, trueLength, vcb->NameBuffer};
    if (!IsValidTrueName(&trueName, Component, vcb->MaxNameLength)) return STATUS_UNSUCCESSFUL;
    if (RtlEqualUnicodeString(&trueName, Component, FALSE)) return STATUS_SUCCESS;
    *Component = trueName;
    NameCacheRemove(Walk->Link, Component, TRUE);
    return STATUS_SUCCESS;
}

// The cached answer, under the record's resource; the record is no longer stale.
VOID Refresh(WALK* Walk, PFCB Fcb, const UMCB_FILE_INFORMATION* Info) {
    PVCB vcb = Walk->Vcb;
    ExAcquireResourceExclusiveLite(Fcb->Header.Resource, TRUE);
    Fcb->CreationTime.QuadPart = (LONGLONG)Info->CreationTime;
    Fcb->LastAccessTime.QuadPart = (LONGLONG)Info->LastAccessTime;
    Fcb->LastWriteTime.QuadPart = (LONGLONG)Info->LastWriteTime;
    if (vcb->VcbState & VCB_STATE_FLAG_CHANGE_TIMES)
        Fcb->ChangeTime.QuadPart = (LONGLONG)(Info->ChangeTime != 0 ? Info->ChangeTime : Info->LastWriteTime);
    ULONG attributes = FsKeepArchiveAttribute(Info->FileAttributes, Fcb->Attributes,
                                              (Fcb->FcbState & FCB_STATE_STALE_ATTRIBUTES) != 0);
    if (IsDirectoryRecord(Fcb)) attributes = (attributes | FILE_ATTRIBUTE_DIRECTORY) & ~FILE_ATTRIBUTE_NORMAL;
    Fcb->Attributes = attributes;
    if (Info->FileId != 0) Fcb->FileId = Info->FileId;
    if (!(vcb->VcbOptions & VCB_OPTION_ALLOCATION_FOLLOWS_SIZE))
        Fcb->ReportedAllocationSize.QuadPart = Info->AllocationSize;
    Fcb->LinkCount = Info->NumberOfLinks;
    Fcb->FcbState &= ~FCB_STATE_STALE_INFORMATION;
    ExReleaseResourceLite(Fcb->Header.Resource);
}

// A record found in memory, refreshed first when it is stale and the volume asks for that.
NTSTATUS RefreshIfStale(WALK* Walk, PLINK_OBJECT Child, PUNICODE_STRING Component) {
    PFCB fcb = Child->Fcb;
    if (BeginsWithColon(Component) || !(Walk->Vcb->VcbState & VCB_STATE_FLAG_METADATA_CACHE_OFF) ||
        !(fcb->FcbState & FCB_STATE_STALE_INFORMATION))
        return STATUS_SUCCESS;
    if (!Walk->Asked) {
        NTSTATUS status = (fcb->FcbState & FCB_STATE_BACKING_FILE)
                              ? BackingFileQueryInfo(fcb, &Walk->Info, NULL, NULL)
                              : AskComponent(Walk, Component);
        if (!NT_SUCCESS(status)) return status;
    }
    Refresh(Walk, fcb, &Walk->Info);
    return STATUS_SUCCESS;
}

// Only a file joins a file record of the same id as another of its names; anything else the
// walk makes a record of its own for.
PFCB HardLinkTarget(WALK* Walk, const UMCB_FILE_INFORMATION* Info) {
    if (!JoinsHardLinks(Walk->Vcb) || Info->FileId == 0 || (Info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return NULL;
    PFCB existing = FsFindFcbById(Walk->IrpContext, Walk->Vcb, Info->FileId);
    return existing != NULL && NodeType(existing) == VEXO_NTC_FCB && !IsNamedStream(existing) ? existing : NULL;
}

PLINK_OBJECT JoinHardLink(WALK* Walk, PFCB Fcb, PCUNICODE_STRING Component) {
    PLINK_OBJECT link = FsCreateLink(Walk->IrpContext, Fcb, Walk->Link, Component);
    FsInsertNameLink(Walk->IrpContext, Walk->Link, link);
    return link;
}

VOID Descend(WALK* Walk, PLINK_OBJECT Link) {
    Walk->Fcb = Link->Fcb;
    Walk->Link = Link;
    Walk->Asked = FALSE;
}

// The negative cache answers for a component in the cases it may: not for the target of a
// rename's last component, nor for a file whose stream follows.
BOOLEAN CachedMissing(WALK* Walk, PCUNICODE_STRING Component) {
    BOOLEAN last = Walk->Rest.Length == 0;
    return NameCacheInUse(Walk->Vcb) && !(Walk->TargetDirectory && last) && !RestIsStream(Walk) &&
           NameCacheContains(Walk->Link, Component, FALSE);
}

VOID RememberMissing(WALK* Walk, PCUNICODE_STRING Component) {
    if (NameCacheInUse(Walk->Vcb)) NameCacheInsert(Walk->Link, Component);
}

// The first stage: the components in memory. STATUS_SUCCESS with Pending set when it stopped
// at a component the serving process has answered for (Exists) or not.
NTSTATUS WalkInMemory(WALK* Walk) {
    ULONG disposition = Walk->Create->Disposition;
    while (Walk->Rest.Length != 0) {
        UNICODE_STRING component;
        NTSTATUS status = SplitComponent(Walk, &component);
        if (!NT_SUCCESS(status)) return status;
        BOOLEAN more = Walk->Rest.Length != 0 && !RestIsStream(Walk);
        PLINK_OBJECT child = FsFindChildByName(Walk->IrpContext, Walk->Link, &component, FALSE);
        if (child == NULL) {
            if (CachedMissing(Walk, &component)) {
                if (Walk->Rest.Length != 0) return STATUS_OBJECT_PATH_NOT_FOUND;
                if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE) return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            status = AskComponent(Walk, &component);
            if (status == STATUS_OBJECT_PATH_NOT_FOUND && (Walk->Fcb->FcbState & FCB_STATE_BACKING_FILE))
                status = STATUS_OBJECT_NAME_NOT_FOUND;
            if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) return status;
            if (status == STATUS_OBJECT_NAME_NOT_FOUND && more) {
                RememberMissing(Walk, &component);
                return STATUS_OBJECT_PATH_NOT_FOUND;
            }
            if (Walk->Exists) {
                child = FsFindChildByName(Walk->IrpContext, Walk->Link, &component, FALSE);
                PFCB target = child == NULL ? HardLinkTarget(Walk, &Walk->Info) : NULL;
                if (target != NULL) child = JoinHardLink(Walk, target, &component);
                if (child != NULL) Refresh(Walk, child->Fcb, &Walk->Info);
            }
            if (child == NULL) {
                Walk->Component = component;
                Walk->Pending = TRUE;
                return STATUS_SUCCESS;
            }
        } else {
            status = RefreshIfStale(Walk, child, &component);
            if (!NT_SUCCESS(status)) return status;
        }
        // The most recently used name first.
        RemoveEntryList(&child->VcbLinks);
        InsertHeadList(&Walk->Vcb->LinkList, &child->VcbLinks);
        Descend(Walk, child);
    }
    return STATUS_SUCCESS;
}

// The owner of a stream of a file that does not exist yet: made from nothing but the
// attributes asked for, and stale in everything the serving process will tell.
VOID MarkMadeForStream(WALK* Walk, PFCB Fcb) {
    ULONG stale = FCB_STATE_STALE_TIMES | FCB_STATE_STALE_ATTRIBUTES;
    if (HasFileIds(Walk->Vcb)) stale |= FCB_STATE_STALE_FILE_ID;
    if (!(Walk->Vcb->VcbOptions & VCB_OPTION_ALLOCATION_FOLLOWS_SIZE)) stale |= FCB_STATE_STALE_ALLOCATION;
    Fcb->FcbState |= stale;
    Walk->Created = Fcb;
}

// The record of the component that exists (or owns a stream to be made), and its link.
PLINK_OBJECT MakeRecord(WALK* Walk) {
    PUMCB_FILE_INFORMATION info = &Walk->Info;
    if (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return FirstLinkOf(FsCreateDcb(Walk->IrpContext, Walk->Vcb, Walk->Link, &Walk->Component, info),
                           Walk->Link);
    PFCB target = HardLinkTarget(Walk, info);
    if (target != NULL) return JoinHardLink(Walk, target, &Walk->Component);
    PFCB source = IsNamedStream(Walk->Fcb) || !BeginsWithColon(&Walk->Component) ? NULL : Walk->Fcb;
    return FirstLinkOf(FsCreateFcb(Walk->IrpContext, Walk->Vcb, source, Walk->Link, &Walk->Component, info),
                       Walk->Link);
}

// The second stage: the components below the deepest record, each asked for; the walk ends
// on the last component, which exists or not.
NTSTATUS WalkThroughServer(WALK* Walk) {
    if (IsNamedStream(Walk->Fcb)) return STATUS_OBJECT_NAME_INVALID;
    BOOLEAN missingOwner = FALSE;  // the last record made owns a stream, and exists not yet
    for (;;) {
        if (!Walk->Asked) {
            Walk->Exists = FALSE;
            BOOLEAN knownMissing = missingOwner || (BeginsWithColon(&Walk->Component) &&
                                                    (Walk->Fcb->FcbState & FCB_STATE_BACKING_FILE)) ||
                                   CachedMissing(Walk, &Walk->Component);
            if (!knownMissing) {
                NTSTATUS status = AskComponent(Walk, &Walk->Component);
                if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) return status;
            }
        }
        if (Walk->Rest.Length == 0) return STATUS_SUCCESS;
        missingOwner = FALSE;
        if (!Walk->Exists) {
            BOOLEAN directoryCreate = (Walk->Create->CreateOptions & FILE_DIRECTORY_FILE) != 0;
            if (!RestIsStream(Walk) || directoryCreate) {
                RememberMissing(Walk, &Walk->Component);
                return STATUS_OBJECT_PATH_NOT_FOUND;
            }
            NameCacheRemove(Walk->Link, &Walk->Component, TRUE);
            RtlZeroMemory(&Walk->Info, sizeof(Walk->Info));
            Walk->Info.FileAttributes = Walk->Create->FileAttributes & ~FILE_ATTRIBUTE_DIRECTORY;
            missingOwner = TRUE;
        }
        PLINK_OBJECT link = MakeRecord(Walk);
        if (missingOwner) MarkMadeForStream(Walk, link->Fcb);
        Descend(Walk, link);
        NTSTATUS status = SplitComponent(Walk, &Walk->Component);
        if (!NT_SUCCESS(status)) return status;
    }
}

PLINK_OBJECT FirstLinkOfRecord(PFCB Fcb) { return CONTAINING_RECORD(Fcb->LinkList.Flink, LINK_OBJECT, FcbLinks); }

BOOLEAN IsDeletePending(PFCB Fcb, PLINK_OBJECT Link) {
    if (Link->Flags & LINK_FLAG_DELETE_PENDING) return TRUE;
    return IsNamedStream(Fcb) && Link->ParentLink != NULL && (Link->ParentLink->Flags & LINK_FLAG_DELETE_PENDING);
}

BOOLEAN IsOpenDirectory(PFS_CREATE_PARAMETERS Create) {
    return (Create->CreateOptions & FILE_DIRECTORY_FILE) &&
           (Create->Disposition == FILE_OPEN || Create->Disposition == FILE_OPEN_IF);
}

// Every component was in memory.
FS_OPEN_RESULT OpenInMemory(WALK* Walk) {
    PFS_CREATE_PARAMETERS create = Walk->Create;
    PFCB fcb = Walk->Fcb;
    if (Walk->TargetDirectory) {
        if (IsNamedStream(fcb)) return FsOpenResult(STATUS_OBJECT_NAME_INVALID, 0);
        return FsOpenTargetDirectory(Walk->IrpContext, create, Walk->Vcb, Walk->Link->ParentLink, TRUE);
    }
    switch (NodeType(fcb)) {
    case VEXO_NTC_DCB:
    case VEXO_NTC_ROOT_DCB:
        if (create->CreateOptions & FILE_NON_DIRECTORY_FILE) return FsOpenResult(STATUS_FILE_IS_A_DIRECTORY, 0);
        return FsOpenExistingDcb(Walk->IrpContext, create, Walk->Vcb, fcb, Walk->Link);
    case VEXO_NTC_FCB:
        if (IsOpenDirectory(create)) return FsOpenResult(STATUS_NOT_A_DIRECTORY, 0);
        if (create->TrailingBackslash) return FsOpenResult(STATUS_OBJECT_NAME_INVALID, 0);
        return FsOpenExistingFcb(Walk->IrpContext, create, Walk->Vcb, fcb, Walk->Link);
    default:
        FsBugCheck(fcb, NodeType(fcb), 0);
    }
}

[[noreturn]] VOID RaiseWriteProtected(WALK* Walk) {
    FsSetVerifyOnRealDevice(Walk->Vcb);
    Walk->Create->Irp->IoStatus.Status = STATUS_MEDIA_WRITE_PROTECTED;
    ExRaiseStatus(STATUS_MEDIA_WRITE_PROTECTED);
}

// A name that does not exist, with a disposition that makes it.
FS_OPEN_RESULT CreateMissing(WALK* Walk) {
    PFS_CREATE_PARAMETERS create = Walk->Create;
    ULONG disposition = create->Disposition;
    BOOLEAN directory = (create->CreateOptions & FILE_DIRECTORY_FILE) != 0;
    // A directory is made only by FILE_CREATE or FILE_OPEN_IF.
    if (directory && disposition != FILE_CREATE && disposition != FILE_OPEN_IF)
        return FsOpenResult(STATUS_INVALID_PARAMETER, 0);
    NTSTATUS status = FsCheckSystemSecurityPrivilege(Walk->IrpContext, create);
    if (!NT_SUCCESS(status)) return FsOpenResult(status, 0);
    if (!directory && create->TrailingBackslash) return FsOpenResult(STATUS_OBJECT_NAME_INVALID, 0);
    if (Walk->Vcb->VcbState & VCB_STATE_FLAG_WRITE_PROTECTED) RaiseWriteProtected(Walk);
    if (directory && create->Temporary) return FsOpenResult(STATUS_INVALID_PARAMETER, 0);
    FS_OPEN_RESULT result =
        directory ? FsCreateNewDirectory(Walk->IrpContext, create, Walk->Vcb, Walk->Link, &Walk->Component)
                  : FsCreateNewFile(Walk->IrpContext, create, Walk->Vcb, Walk->Fcb, Walk->Link, &Walk->Component);
    if (NT_SUCCESS(FsOpenStatus(result))) NameCacheRemove(Walk->Link, &Walk->Component, TRUE);
    return result;
}

// The walk stopped at a component not in memory.
FS_OPEN_RESULT OpenPending(WALK* Walk) {
    PFS_CREATE_PARAMETERS create = Walk->Create;
    if (Walk->TargetDirectory) {
        if (BeginsWithColon(&Walk->Component)) return FsOpenResult(STATUS_OBJECT_NAME_INVALID, 0);
        return FsOpenTargetDirectory(Walk->IrpContext, create, Walk->Vcb, Walk->Link, Walk->Exists);
    }
    if (!Walk->Exists) {
        if (create->Disposition == FILE_OPEN || create->Disposition == FILE_OVERWRITE) {
            RememberMissing(Walk, &Walk->Component);
            return FsOpenResult(STATUS_OBJECT_NAME_NOT_FOUND, 0);
        }
        return CreateMissing(Walk);
    }
    if (Walk->Info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (create->CreateOptions & FILE_NON_DIRECTORY_FILE) return FsOpenResult(STATUS_FILE_IS_A_DIRECTORY, 0);
        return FsOpenSubdirectory(Walk->IrpContext, create, Walk->Vcb, Walk->Link, &Walk->Component, &Walk->Info);
    }
    if (IsOpenDirectory(create)) return FsOpenResult(STATUS_NOT_A_DIRECTORY, 0);
    if (create->TrailingBackslash) return FsOpenResult(STATUS_OBJECT_NAME_INVALID, 0);
    PFCB target = HardLinkTarget(Walk, &Walk->Info);
    if (target != NULL) {
        PLINK_OBJECT link = JoinHardLink(Walk, target, &Walk->Component);
        return FsOpenExistingFcb(Walk->IrpContext, create, Walk->Vcb, target, link);
    }
    return FsOpenExistingFile(Walk->IrpContext, create, Walk->Vcb, Walk->Fcb, Walk->Link, &Walk->Component,
                              &Walk->Info);
}

// The whole walk from the starting point. A record reached that turned out bad leaves the
// name tree, and Restart asks for the walk to begin again.
NTSTATUS Walk(WALK* Walk, PFCB StartFcb, PLINK_OBJECT StartLink, PCUNICODE_STRING Name, PBOOLEAN Restart) {
    *Restart = FALSE;
    Walk->Fcb = StartFcb;
    Walk->Link = StartLink;
    Walk->Rest = *Name;
    Walk->Pending = FALSE;
    Walk->Asked = FALSE;
    NTSTATUS status = WalkInMemory(Walk);
    if (!NT_SUCCESS(status)) return status;
    if (Walk->Fcb->FcbCondition == FcbBad) {
        if (Walk->Fcb == StartFcb) return STATUS_FILE_INVALID;
        FsRemoveAllNameLinks(Walk->IrpContext, Walk->Fcb);
        *Restart = TRUE;
        return STATUS_SUCCESS;
    }
    FsVerifyFcb(Walk->IrpContext, Walk->Fcb, Walk->Link);
    if (IsDeletePending(Walk->Fcb, Walk->Link)) return STATUS_DELETE_PENDING;
    return Walk->Pending ? WalkThroughServer(Walk) : STATUS_SUCCESS;
}

// A file opened with buffering may be cached.
VOID MarkCacheSupported(PFS_CREATE_PARAMETERS Create, FS_OPEN_RESULT Result) {
    if (!NT_SUCCESS(FsOpenStatus(Result)) || Create->NoIntermediateBuffering) return;
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    if (FsDecodeFileObject(Create->FileObject, &vcb, &fcb, &ccb) == UserFileOpen)
        Create->FileObject->Flags |= FO_CACHE_SUPPORTED;
}

// A record the walk made for a name the create did not open goes again.
VOID DeleteMadeRecord(WALK* Walk) {
    PFCB fcb = Walk->Created;
    if (fcb == NULL || fcb->OpenCount != 0 || fcb->ReferenceCount != 0) return;
    PLINK_OBJECT link = FirstLinkOfRecord(fcb);
    if (!IsListEmpty(&link->ChildList) || link->OpenCount != 0 || link->ReferenceCount != 0) return;
    FsDeleteLink(Walk->IrpContext, link);
    FsDeleteFcb(Walk->IrpContext, fcb);
}

}  // namespace

NTSTATUS FsParseNameComponent(PVCB Vcb, PFCB Fcb, PUNICODE_STRING Rest, PUNICODE_STRING Component) {
    USHORT skip = 0;
    USHORT characters = Rest->Length / sizeof(WCHAR);
    if (characters != 0 && Rest->Buffer[0] == u'\\') skip = 1;
    if (skip < characters && Rest->Buffer[skip] == u'\\') return STATUS_OBJECT_NAME_INVALID;
    USHORT end = skip + (skip < characters && Rest->Buffer[skip] == u':' ? 1 : 0);
    while (end < characters && Rest->Buffer[end] != u'\\' && Rest->Buffer[end] != u':') end++;
    Component->Buffer = Rest->Buffer + skip;
    Component->Length = Component->MaximumLength = (USHORT)((end - skip) * sizeof(WCHAR));
    Rest->Buffer += end;
    Rest->Length -= (USHORT)(end * sizeof(WCHAR));
    Rest->MaximumLength = Rest->Length;
    if (Component->Length == 0 || Component->Length > Vcb->MaxNameLength || IsDotComponent(Component))
        return STATUS_OBJECT_NAME_INVALID;
    return IsNamedStream(Fcb) ? STATUS_OBJECT_NAME_INVALID : STATUS_SUCCESS;
}

PLINK_OBJECT FirstLinkOf(PFCB Fcb, PLINK_OBJECT ParentLink) {
    for (PLIST_ENTRY entry = Fcb->LinkList.Flink; entry != &Fcb->LinkList; entry = entry->Flink) {
        PLINK_OBJECT link = CONTAINING_RECORD(entry, LINK_OBJECT, FcbLinks);
        if (link->ParentLink == ParentLink) return link;
    }
    FsBugCheck(Fcb, ParentLink, 0);
}

FS_OPEN_RESULT FsOpenByName(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PFCB StartFcb,
                            PLINK_OBJECT StartLink, PUNICODE_STRING Name) {
    if (Name->Length >= sizeof(WCHAR) && Name->Buffer[Name->Length / sizeof(WCHAR) - 1] == u'\\') {
        Name->Length -= sizeof(WCHAR);
        Create->TrailingBackslash = TRUE;
    }
    if ((ULONG)StartLink->FullName.Length + Name->Length + sizeof(WCHAR) > MAXUSHORT)
        return FsOpenResult(STATUS_OBJECT_NAME_INVALID, 0);
    WALK walk = {};
    walk.IrpContext = IrpContext;
    walk.Create = Create;
    walk.Vcb = Vcb;
    walk.TargetDirectory = (IoGetCurrentIrpStackLocation(Create->Irp)->Flags & SL_OPEN_TARGET_DIRECTORY) != 0;
    FS_OPEN_RESULT result;
    try {
        NTSTATUS status = STATUS_SUCCESS;
        if (Vcb->VcbOptions & VCB_OPTION_BACKING_DIRECTORY) {
            PLINK_OBJECT reached;
            status = FsWalkBackingDirectory(IrpContext, Vcb, StartLink, Name, FALSE, &reached);
            if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) status = STATUS_SUCCESS;
        }
        // Each restart follows a record that left the name tree, so the walk cannot come back
        // to it.
        BOOLEAN restart = NT_SUCCESS(status);
        while (restart) status = Walk(&walk, StartFcb, StartLink, Name, &restart);
        if (!NT_SUCCESS(status)) {
            result = FsOpenResult(status, 0);
        } else {
            result = walk.Pending ? OpenPending(&walk) : OpenInMemory(&walk);
            MarkCacheSupported(Create, result);
        }
    } catch (const NT_RAISED_STATUS&) {
        DeleteMadeRecord(&walk);
        throw;
    }
    if (!NT_SUCCESS(FsOpenStatus(result))) DeleteMadeRecord(&walk);
    return result;
}
