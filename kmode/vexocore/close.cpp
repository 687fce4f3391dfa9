// IRP_MJ_CLOSE: the last reference of a file object. A close never fails; one that cannot
// finish without waiting goes to the delayed-close queue (delclose.cpp). The common close
// sends the handle's close notice once, lowers the open counts, frees the records nothing
// holds any more, trims the volume's unopened records and lets the volume go with its last
// open.
//
// Lock order: the global resource, then the volume, then the file record; the close notice
// is waited for with neither held.
#include "vexoprocs.h"

#define BugCheckFileId VEXO_BUG_CHECK_CLOSE

namespace {

// Trimming keeps this many unopened records below the limit once it is passed.
constexpr ULONG TrimMargin = 8;

BOOLEAN IsUserOpen(TYPE_OF_OPEN TypeOfOpen) { return TypeOfOpen == UserFileOpen || TypeOfOpen == UserDirectoryOpen; }

// A link that nothing uses or holds goes, with its record when that loses its last link
// and nothing holds it either (the volume's marker tells a cleanup that a record went).
VOID DeleteLinkAndRecord(PVCB Vcb, PLINK_OBJECT Link) {
    PFCB fcb = Link->Fcb;
    FsDeleteLink(NULL, Link);
    if (!IsListEmpty(&fcb->LinkList) || fcb->OpenCount != 0 || fcb->ReferenceCount != 0) return;
    Vcb->RecordDeleted = TRUE;
    FsDeleteFcb(NULL, fcb);
}

BOOLEAN IsUnused(PLINK_OBJECT Link) {
    return NodeType(Link->Fcb) != VEXO_NTC_ROOT_DCB && Link->OpenCount == 0 && Link->ReferenceCount == 0 &&
           IsListEmpty(&Link->ChildList);
}

// Deleted or out of its directory's tree, or a stream of a file that is.
BOOLEAN IsGoneName(PLINK_OBJECT Link) {
    if ((Link->Flags & LINK_FLAG_DELETE_PENDING) || !(Link->Flags & LINK_FLAG_IN_USE)) return TRUE;
    if (!(Link->Fcb->FcbState & FCB_STATE_NAMED_STREAM) || Link->ParentLink == NULL) return FALSE;
    PLINK_OBJECT file = Link->ParentLink;
    return (file->Flags & LINK_FLAG_DELETE_PENDING) || !(file->Flags & LINK_FLAG_IN_USE);
}

// A volume whose metadata cache is off asks the serving process again at every open, so it
// keeps no record that no open holds.
BOOLEAN KeepsNoUnopenedRecords(PVCB Vcb) { return (Vcb->VcbState & VCB_STATE_FLAG_METADATA_CACHE_OFF) != 0; }

// Unopened records beyond the limit go, oldest names first (the walk of a create moves the
// names it meets to the head); all of them when the volume keeps none.
VOID TrimUnopenedRecords(PVCB Vcb) {
    ULONG excess = Vcb->UnopenedFcbCount;
    if (!KeepsNoUnopenedRecords(Vcb)) {
        if (Vcb->UnopenedFcbCount <= FsMaxUnopenedRecordCount) return;
        excess = Vcb->UnopenedFcbCount - FsMaxUnopenedRecordCount + TrimMargin;
    }
    for (PLIST_ENTRY entry = Vcb->LinkList.Blink; entry != &Vcb->LinkList && excess != 0;) {
        PLINK_OBJECT link = CONTAINING_RECORD(entry, LINK_OBJECT, VcbLinks);
        entry = entry->Blink;
        if (!IsUnused(link)) continue;
        DeleteLinkAndRecord(Vcb, link);
        excess--;
    }
}

// The handle's part of a file or directory close; the file record's resource is released
// here, before the records may go.
VOID CloseUserOpen(PVCB Vcb, PFCB Fcb, PCCB Ccb) {
    PLINK_OBJECT link = Ccb->Link;
    link->OpenCount--;
    FsRemoveRecordOpen(Fcb);
    if (Fcb->OpenCount == 0 && NodeType(Fcb) == VEXO_NTC_FCB) FsUnqueueFileFromFlushWorker(Fcb);
    Vcb->OpenFileCount--;
    if (Ccb->Flags & CCB_FLAG_READ_ONLY) Vcb->ReadOnlyCount--;
    RemoveEntryList(&Ccb->CcbLinks);
    ExReleaseResourceLite(Fcb->Header.Resource);
    FsDeleteCcb(NULL, Ccb);
    if ((Fcb->FcbState & FCB_STATE_BACKING_FILE) && Fcb->OpenCount == 0 && Fcb->BackingFileHandle != NULL) {
        ZwClose(Fcb->BackingFileHandle);
        ObDereferenceObject(Fcb->BackingFileObject);
        Fcb->BackingFileHandle = NULL;
        Fcb->BackingFileObject = NULL;
    }
    if (IsUnused(link) && IsGoneName(link)) {
        PLINK_OBJECT parent = link->ParentLink;
        DeleteLinkAndRecord(Vcb, link);
        // The directories above it that nothing holds any more go with it (the root stays).
        while (KeepsNoUnopenedRecords(Vcb) && parent != NULL && IsUnused(parent)) {
            PLINK_OBJECT above = parent->ParentLink;
            DeleteLinkAndRecord(Vcb, parent);
            parent = above;
        }
    }
    TrimUnopenedRecords(Vcb);
}

VOID CloseVolumeOpen(PVCB Vcb, PCCB Ccb) {
    Vcb->DirectOpenCount--;
    Vcb->OpenFileCount--;
    if (Ccb->Flags & CCB_FLAG_READ_ONLY) Vcb->ReadOnlyCount--;
    RemoveEntryList(&Ccb->CcbLinks);
    FsDeleteCcb(NULL, Ccb);
}

// Only the volume's teardown lets its stream file go.
VOID CloseVolumeStreamFile(PVCB Vcb) {
    Vcb->StreamFileObject = NULL;
    InterlockedDecrement((volatile LONG*)&Vcb->StreamFileReferences);
    InterlockedDecrement((volatile LONG*)&Vcb->StreamFileResidualReferences);
}

// The allocation a modified file with no handle left gives back at its close: the new size
// for the notice when the volume manages allocation sizes.
BOOLEAN TruncateAllocation(PVCB Vcb, PFCB Fcb, PLARGE_INTEGER NewSize) {
    if (Fcb == NULL || !(Fcb->FcbState & FCB_STATE_MODIFIED) || Fcb->HandleCount != 0) return FALSE;
    if (Vcb->VcbCondition != VcbGood || Fcb->FcbCondition == FcbBad) return FALSE;
    Fcb->FcbState &= ~FCB_STATE_MODIFIED;
    if (Fcb->Header.AllocationSize.QuadPart <= Fcb->Header.FileSize.QuadPart) return FALSE;
    Fcb->Header.AllocationSize = Fcb->Header.FileSize;
    if (!(Vcb->VcbOptions & VCB_OPTION_ALLOCATION_FOLLOWS_SIZE)) return FALSE;
    Fcb->ReportedAllocationSize = Fcb->Header.FileSize;
    *NewSize = Fcb->Header.FileSize;
    return TRUE;
}

BOOLEAN KeepsCloseNotice(PFCB Fcb) {
    return Fcb == NULL || !(Fcb->FcbState & FCB_STATE_BACKING_FILE) ||
           (Fcb->BackingRoutingFlags & BACKING_ROUTING_CLOSE_NOTICE);
}

// The close notice is waited for with nothing held; the records stay, since this close
// still counts its open.
VOID SendCloseNoticeAndWait(PVCB Vcb, PFCB Fcb, PCCB Ccb, PETHREAD Thread, PLARGE_INTEGER NewSize) {
    KEVENT answered;
    KeInitializeEvent(&answered, NotificationEvent, FALSE);
    if (FsSendCloseRequest(Vcb, Fcb, Ccb, Thread, NewSize, FALSE, &answered) != STATUS_PENDING) return;
    if (Fcb != NULL) ExReleaseResourceLite(Fcb->Header.Resource);
    ExReleaseResourceLite(&Vcb->Resource);
    KeWaitForSingleObject(&answered, Executive, KernelMode, FALSE, NULL);
    ExAcquireResourceExclusiveLite(&Vcb->Resource, TRUE);
    if (Fcb != NULL) ExAcquireResourceExclusiveLite(Fcb->Header.Resource, TRUE);
}

// The close of the volume's last open checks it for dismount under the global resource,
// which comes before the volume; TRUE when the volume went (with the caller's hold).
BOOLEAN LowerLastOpen(PVCB Vcb, PBOOLEAN VcbDeleted) {
    if (Vcb->OpenFileCount != 1 || (Vcb->VcbState & VCB_STATE_FLAG_DELETING) || VcbDeleted == NULL) {
        Vcb->OpenFileCount--;
        return FALSE;
    }
    ExReleaseResourceLite(&Vcb->Resource);
    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
    ExAcquireResourceExclusiveLite(&Vcb->Resource, TRUE);
    Vcb->OpenFileCount--;
    *VcbDeleted = FsCheckForDismount(NULL, Vcb, FALSE);
    ExReleaseResourceLite(&FsData.Resource);
    return *VcbDeleted;
}

// A delayed close: the handle's own entry, or a preallocated one for the stream file.
VOID QueueDelayedClose(PVCB Vcb, PFCB Fcb, PCCB Ccb, TYPE_OF_OPEN TypeOfOpen) {
    PCLOSE_CONTEXT entry;
    if (TypeOfOpen == VolumeStreamFile) {
        entry = TakeCloseContext();
        if (entry == NULL) FsBugCheck(Vcb, 0, 0);  // one was pushed for every stream file
        entry->Thread = NULL;
    } else {
        entry = &Ccb->CloseContext;
        Ccb->Flags |= CCB_FLAG_DELAYED_CLOSE;
        entry->Free = FALSE;
        entry->Thread = PsGetCurrentThread();
        ObReferenceObject(entry->Thread);
    }
    entry->Vcb = Vcb;
    entry->Fcb = Fcb;
    entry->TypeOfOpen = TypeOfOpen;
    FsQueueDelayedClose(entry);
}

}  // namespace

NTSTATUS FsCommonClose(PVCB Vcb, PFCB Fcb, PCCB Ccb, TYPE_OF_OPEN TypeOfOpen, PETHREAD Thread, BOOLEAN Wait,
                       PBOOLEAN VcbDeleted) {
    if (VcbDeleted != NULL) *VcbDeleted = FALSE;
    if (TypeOfOpen == UnopenedFileObject) return STATUS_SUCCESS;
    if (!ExAcquireResourceExclusiveLite(&Vcb->Resource, Wait)) return STATUS_PENDING;
    if (Ccb != NULL && Ccb->Link != NULL) FsApplyDeferredDereferences(Vcb, Ccb->Link);

    // A purge on this thread holds the volume and the file: the close comes after it.
    BOOLEAN busy = (Vcb->VcbState & VCB_STATE_FLAG_CREATE_IN_PROGRESS) != 0 ||
                   (IsUserOpen(TypeOfOpen) && (Fcb->FcbState & FCB_STATE_PURGE_IN_PROGRESS));
    PFCB held = IsUserOpen(TypeOfOpen) && !busy ? Fcb : NULL;
    if (held != NULL && !ExAcquireResourceExclusiveLite(held->Header.Resource, Wait)) {
        busy = TRUE;
        held = NULL;
    }
    BOOLEAN noticeDue = Ccb != NULL && !Ccb->CloseSent;
    if (busy || (noticeDue && !Wait)) {
        if (held != NULL) ExReleaseResourceLite(held->Header.Resource);
        ExReleaseResourceLite(&Vcb->Resource);
        return STATUS_PENDING;
    }

    LARGE_INTEGER newSize;
    BOOLEAN truncated = TruncateAllocation(Vcb, held, &newSize);
    if (noticeDue && held != NULL && NodeType(held) == VEXO_NTC_FCB && held->HandleCount == 0)
        FsBlockCacheSettleFile(held, (Ccb->Link->Flags & LINK_FLAG_DELETE_PENDING) != 0, TRUE);
    if (noticeDue) {
        Ccb->CloseSent = TRUE;
        if (KeepsCloseNotice(held)) SendCloseNoticeAndWait(Vcb, held, Ccb, Thread, truncated ? &newSize : NULL);
    }

    BOOLEAN nested = (Vcb->VcbState & VCB_STATE_FLAG_CLOSE_IN_PROGRESS) != 0;
    if (!nested) {
        Vcb->VcbState |= VCB_STATE_FLAG_CLOSE_IN_PROGRESS;
        Vcb->OpenFileCount++;
    }
    switch (TypeOfOpen) {
    case UserFileOpen:
    case UserDirectoryOpen: CloseUserOpen(Vcb, Fcb, Ccb); break;
    case UserVolumeOpen: CloseVolumeOpen(Vcb, Ccb); break;
    case VolumeStreamFile: CloseVolumeStreamFile(Vcb); break;
    default: FsBugCheck(TypeOfOpen, Vcb, Fcb);
    }
    if (!nested) {
        if (LowerLastOpen(Vcb, VcbDeleted)) return STATUS_SUCCESS;  // nothing of it is left to touch
        Vcb->VcbState &= ~VCB_STATE_FLAG_CLOSE_IN_PROGRESS;
    }
    ExReleaseResourceLite(&Vcb->Resource);
    return STATUS_SUCCESS;
}

NTSTATUS FsdClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (FsIsControlDevice(DeviceObject)) return FsCompleteIrp(Irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
    KeEnterCriticalRegion();
    BOOLEAN topLevel = FsIsIrpTopLevel(Irp);
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    TYPE_OF_OPEN type = FsDecodeFileObject(fileObject, &vcb, &fcb, &ccb);
    if (ccb != NULL && !fileObject->WriteAccess && !fileObject->DeleteAccess) ccb->Flags |= CCB_FLAG_READ_ONLY;
    BOOLEAN wait = (topLevel && PsGetCurrentProcess() != FsData.SystemProcess) ||
                   (FsData.StateFlags & GLOBAL_STATE_SHUTDOWN) != 0;
    NTSTATUS status = STATUS_SUCCESS;
    try {
        BOOLEAN deleted;
        if (FsCommonClose(vcb, fcb, ccb, type, PsGetCurrentThread(), wait, &deleted) == STATUS_PENDING) {
            QueueDelayedClose(vcb, fcb, ccb, type);
        } else if (type == VolumeStreamFile) {
            // The stack keeps one context for every stream file that may still close.
            PCLOSE_CONTEXT spare = TakeCloseContext();
            if (spare != NULL) ExFreePoolWithTag(spare, VEXO_POOL_TAG);
        }
        FsCompleteIrp(Irp, STATUS_SUCCESS, 0, IO_DISK_INCREMENT);
    } catch (const NT_RAISED_STATUS& raised) {
        FsExceptionFilter(NULL, raised.Status);
        status = FsProcessException(NULL, Irp, raised.Status);
    }
    if (topLevel) IoSetTopLevelIrp(NULL);
    KeLeaveCriticalRegion();
    return status;
}
