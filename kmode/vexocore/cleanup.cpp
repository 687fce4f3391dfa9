// IRP_MJ_CLEANUP: the last handle of a file object goes. Byte-range locks are released,
// times and sizes settled and told to the serving process, sharing removed, oplocks
// processed and the cleanup notice sent; delete on close, once the serving process agreed,
// makes the name delete pending, and the cleanup of the name's last handle deletes it: its
// handles' close notices go, the last with the delete flag, and the name leaves its tree.
// A handle whose name was closed down meanwhile heard its notices then: its cleanup sends
// neither again and asks the serving process nothing more.
//
// The cleanup holds the file record, and the volume too when it may delete or for a volume
// open (volume first); it waits for the deletion's last close notice with neither held.
#include <initializer_list>

#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_CLEANUP

namespace {

constexpr LONGLONG FastIoAccessAge = 600000000LL;  // 60 s in 100 ns units
// A backing file's record still gets these from the serving process.
constexpr ULONG BackingRoutingDeleteRequest = 0x00200000;
constexpr ULONG BackingRoutingBasicInfo = 0x00002000;

BOOLEAN IsWriteProtected(PVCB Vcb) { return (Vcb->VcbState & VCB_STATE_FLAG_WRITE_PROTECTED) != 0; }

VOID AcquireExclusive(PERESOURCE Resource) { ExAcquireResourceExclusiveLite(Resource, TRUE); }

// The records of one cleanup and what it holds of them.
struct CLEANUP {
    PIRP_CONTEXT IrpContext;
    PFILE_OBJECT FileObject;
    PVCB Vcb;
    PFCB Fcb;
    PCCB Ccb;
    PLINK_OBJECT Link;
    BOOLEAN VcbHeld;
    BOOLEAN FcbHeld;
};

VOID ReleaseFcb(CLEANUP* Cleanup) {
    if (Cleanup->FcbHeld) ExReleaseResourceLite(Cleanup->Fcb->Header.Resource);
    Cleanup->FcbHeld = FALSE;
}

// The volume comes before the file record.
VOID HoldVolumeToo(CLEANUP* Cleanup) {
    if (Cleanup->VcbHeld) return;
    BOOLEAN fcbHeld = Cleanup->FcbHeld;
    ReleaseFcb(Cleanup);
    AcquireExclusive(&Cleanup->Vcb->Resource);
    Cleanup->VcbHeld = TRUE;
    if (fcbHeld) AcquireExclusive(Cleanup->Fcb->Header.Resource);
    Cleanup->FcbHeld = fcbHeld;
}

// A child with handles refuses; so does one whose image section stays. A record deleted
// while a flush ran (the marker) starts the visit again.
BOOLEAN ChildrenLetGo(CLEANUP* Cleanup) {
    PVCB vcb = Cleanup->Vcb;
    BOOLEAN wasHeld = Cleanup->VcbHeld;
    ReleaseFcb(Cleanup);
    if (!wasHeld) AcquireExclusive(&vcb->Resource);
    BOOLEAN allowed = TRUE;
    for (PLIST_ENTRY entry = Cleanup->Link->ChildList.Flink; allowed && entry != &Cleanup->Link->ChildList;) {
        PLINK_OBJECT child = CONTAINING_RECORD(entry, LINK_OBJECT, SiblingLinks);
        entry = entry->Flink;
        if (child->HandleCount != 0) {
            allowed = FALSE;
            break;
        }
        vcb->RecordDeleted = FALSE;
        AcquireExclusive(child->Fcb->Header.Resource);
        allowed = MmFlushImageSection(&child->Fcb->SectionObjectPointers, MmFlushForDelete);
        ExReleaseResourceLite(child->Fcb->Header.Resource);
        if (vcb->RecordDeleted) entry = Cleanup->Link->ChildList.Flink;
    }
    if (!wasHeld) ExReleaseResourceLite(&vcb->Resource);
    AcquireExclusive(Cleanup->Fcb->Header.Resource);
    Cleanup->FcbHeld = TRUE;
    return allowed;
}

// Every check passed and the serving process agreed: the name is delete pending. A handle
// whose close notice went already (its name was closed down meanwhile) asks nothing: the
// serving process no longer knows it.
BOOLEAN DeleteOnCloseAllowed(CLEANUP* Cleanup) {
    PFCB fcb = Cleanup->Fcb;
    if (!IsListEmpty(&Cleanup->Link->ChildList) && !ChildrenLetGo(Cleanup)) return FALSE;
    if (Cleanup->Ccb->CloseSent) return FALSE;
    if (!MmFlushImageSection(&fcb->SectionObjectPointers, MmFlushForDelete) || fcb->FcbCondition != FcbGood)
        return FALSE;
    if (NodeType(fcb) != VEXO_NTC_FCB && FsSendDirectoryEmptyQuery(Cleanup->IrpContext, fcb, Cleanup->Ccb) != STATUS_SUCCESS)
        return FALSE;
    if (!FsRoutedToServer(fcb, BackingRoutingDeleteRequest)) return TRUE;
    return NT_SUCCESS(FsSendDeleteRequest(Cleanup->IrpContext, Cleanup->Vcb, fcb, Cleanup->Ccb));
}

// TRUE when the name became delete pending here.
BOOLEAN DecideDeleteOnClose(CLEANUP* Cleanup) {
    PCCB ccb = Cleanup->Ccb;
    if (!(ccb->Flags & CCB_FLAG_DELETE_ON_CLOSE) || (Cleanup->Link->Flags & LINK_FLAG_DELETE_PENDING)) return FALSE;
    BOOLEAN allowed = DeleteOnCloseAllowed(Cleanup);
    ccb->Flags &= ~CCB_FLAG_DELETE_ON_CLOSE;
    if (!allowed) return FALSE;
    Cleanup->Link->Flags |= LINK_FLAG_DELETE_PENDING;
    // The directory's watches end: nothing more will change below it.
    PVCB vcb = Cleanup->Vcb;
    if (NodeType(Cleanup->Fcb) != VEXO_NTC_FCB)
        FsRtlNotifyFullChangeDirectory((PNOTIFY_SYNC)vcb->NotifySync, &vcb->DirNotifyList, Cleanup->Fcb, NULL, FALSE,
                                       FALSE, 0, NULL, NULL, NULL);
    return TRUE;
}

BOOLEAN IsLastHandleOfDeletedName(CLEANUP* Cleanup) {
    return Cleanup->Link->HandleCount == 1 && (Cleanup->Link->Flags & LINK_FLAG_DELETE_PENDING) &&
           !IsWriteProtected(Cleanup->Vcb);
}

// A hard link of the record other than Link that stays: the record is still that name's,
// whether the driver holds that name or only the serving process counts it.
BOOLEAN KeepsOtherName(PFCB Fcb, PLINK_OBJECT Link) {
    if (NodeType(Fcb) == VEXO_NTC_FCB && !(Fcb->FcbState & FCB_STATE_NAMED_STREAM) && Fcb->LinkCount > 1) return TRUE;
    for (PLIST_ENTRY entry = Fcb->LinkList.Flink; entry != &Fcb->LinkList; entry = entry->Flink) {
        PLINK_OBJECT other = CONTAINING_RECORD(entry, LINK_OBJECT, FcbLinks);
        if (other != Link && !(other->Flags & LINK_FLAG_DELETE_PENDING)) return TRUE;
    }
    return FALSE;
}

// Sizes at a file's cleanup; TRUE when its last handle deletes it. Truncate gets the size
// the cache map is torn down to, when there is one.
BOOLEAN SettleFileSizes(CLEANUP* Cleanup, PLARGE_INTEGER* Truncate, PLARGE_INTEGER TruncateSize) {
    PFCB fcb = Cleanup->Fcb;
    PFILE_OBJECT fileObject = Cleanup->FileObject;
    BOOLEAN deleting = FALSE;
    if (fcb->HandleCount == 1 && fcb->FcbCondition == FcbGood) {
        // A name deleted while another keeps the file takes nothing of its data.
        BOOLEAN pending = (Cleanup->Link->Flags & LINK_FLAG_DELETE_PENDING) != 0 && !KeepsOtherName(fcb, Cleanup->Link);
        if (!pending || IsWriteProtected(Cleanup->Vcb)) {
            if (fcb->Header.ValidDataLength.QuadPart < fcb->Header.FileSize.QuadPart) {
                fcb->Header.ValidDataLength = fcb->Header.FileSize;
                if (!(Cleanup->Vcb->VcbState & VCB_STATE_FLAG_BYPASS_CACHE) && fileObject->SectionObjectPointer != NULL &&
                    fileObject->SectionObjectPointer->SharedCacheMap != NULL)
                    CcSetFileSizes(fileObject, (PCC_FILE_SIZES)&fcb->Header.AllocationSize);
            }
        } else {
            AcquireExclusive(fcb->Header.PagingIoResource);
            fcb->Header.FileSize.QuadPart = 0;
            fcb->Header.ValidDataLength.QuadPart = 0;
            fcb->Header.AllocationSize.QuadPart = 0;
            fcb->ReportedAllocationSize.QuadPart = 0;
            fcb->FcbState &= ~FCB_STATE_MODIFIED;
            ExReleaseResourceLite(fcb->Header.PagingIoResource);
            deleting = TRUE;
        }
        if (fcb->FcbState & FCB_STATE_MODIFIED) {
            *TruncateSize = fcb->Header.FileSize;
            *Truncate = TruncateSize;
        }
    }
    return deleting || IsLastHandleOfDeletedName(Cleanup);
}

// A cached handle whose going leaves only non-cached ones flushes and purges the cache.
VOID SettleFileCache(CLEANUP* Cleanup, PLARGE_INTEGER Truncate) {
    PFCB fcb = Cleanup->Fcb;
    PFILE_OBJECT fileObject = Cleanup->FileObject;
    PSECTION_OBJECT_POINTERS sections = &fcb->SectionObjectPointers;
    if (fileObject->Flags & FO_NO_INTERMEDIATE_BUFFERING) {
        fcb->NonCachedHandleCount--;
    } else if (fcb->NonCachedHandleCount != 0 && fcb->NonCachedHandleCount == fcb->HandleCount &&
               sections->DataSectionObject != NULL) {
        FsWriteCachedData(fcb);
        CcPurgeCacheSection(sections, NULL, 0, FALSE);
    }
    if (fileObject->PrivateCacheMap != NULL && sections->SharedCacheMap == NULL) fileObject->PrivateCacheMap = NULL;
    CcUninitializeCacheMap(fileObject, Truncate, NULL);
}

ULONG CleanupFile(CLEANUP* Cleanup, PBOOLEAN Deleting) {
    PFCB fcb = Cleanup->Fcb;
    PIRP irp = Cleanup->IrpContext->OriginatingIrp;
    FsRtlFastUnlockAll(fcb->FileLock, Cleanup->FileObject, IoGetRequestorProcess(irp), NULL);
    ULONG mask = 0;
    LARGE_INTEGER truncateSize;
    PLARGE_INTEGER truncate = NULL;
    if (Cleanup->Vcb->VcbCondition == VcbGood) {
        if (fcb->FcbCondition == FcbGood) mask = FsUpdateTimesAtCleanup(Cleanup->IrpContext, Cleanup->FileObject, fcb, Cleanup->Ccb);
        *Deleting = SettleFileSizes(Cleanup, &truncate, &truncateSize);
    }
    Cleanup->Link->HandleCount--;
    fcb->HandleCount--;
    SettleFileCache(Cleanup, truncate);
    // Another name keeps the data of a name deleted now.
    if (fcb->HandleCount == 0) FsBlockCacheSettleFile(fcb, *Deleting && !KeepsOtherName(fcb, Cleanup->Link), FALSE);
    // The last handle's sections go in the background, so the file's close need not wait.
    PSECTION_OBJECT_POINTERS sections = &fcb->SectionObjectPointers;
    if (fcb->HandleCount == 0 && !*Deleting &&
        (sections->DataSectionObject != NULL || sections->ImageSectionObject != NULL))
        FsQueueFileForFlushWorker(fcb, TRUE);
    return mask;
}

ULONG CleanupDirectory(CLEANUP* Cleanup, PBOOLEAN Deleting) {
    PFCB fcb = Cleanup->Fcb;
    ULONG mask = FsUpdateTimesAtCleanup(Cleanup->IrpContext, Cleanup->FileObject, fcb, Cleanup->Ccb);
    *Deleting = NodeType(fcb) != VEXO_NTC_ROOT_DCB && fcb->FcbCondition == FcbGood && IsLastHandleOfDeletedName(Cleanup);
    Cleanup->Link->HandleCount--;
    fcb->HandleCount--;
    return mask;
}

// A handle that wrote to the volume flushes the storage below; a locking handle unlocks
// (TRUE).
BOOLEAN CleanupVolume(CLEANUP* Cleanup) {
    PVCB vcb = Cleanup->Vcb;
    PFILE_OBJECT fileObject = Cleanup->FileObject;
    if (Cleanup->Ccb->Flags & CCB_FLAG_DISMOUNTED_VOLUME) {
        FsCheckForDismount(Cleanup->IrpContext, vcb, FALSE);  // its own open keeps the volume
    } else if (fileObject->WriteAccess && (fileObject->Flags & FO_FILE_MODIFIED)) {
        FsCallLowerDriverAndWait(Cleanup->IrpContext, Cleanup->IrpContext->OriginatingIrp, vcb->StorageDevice);
        FsSetVerifyOnRealDevice(vcb);
    }
    if (!(vcb->VcbState & VCB_STATE_FLAG_LOCKED) || vcb->LockOwner != fileObject) return FALSE;
    FsClearVolumeLockState(vcb);
    return TRUE;
}

// The changes this handle made, told to the serving process (unless it heard the handle's
// close already) and reported.
VOID ReportTimes(CLEANUP* Cleanup, ULONG Mask) {
    PFCB fcb = Cleanup->Fcb;
    FILE_BASIC_INFORMATION info = {};
    if (Mask & CLEANUP_LAST_ACCESS_SET) info.LastAccessTime = fcb->LastAccessTime;
    if (Mask & CLEANUP_LAST_WRITE_SET) info.LastWriteTime = fcb->LastWriteTime;
    if (Mask & CLEANUP_CHANGE_TIME_SET) info.ChangeTime = fcb->ChangeTime;
    if (Mask & CLEANUP_ATTRIBUTES_CHANGED) {
        ULONG attributes = fcb->Attributes;
        if ((fcb->FcbState & FCB_STATE_NAMED_STREAM) && Cleanup->Link->ParentLink != NULL)
            attributes = Cleanup->Link->ParentLink->Fcb->Attributes & ~FILE_ATTRIBUTE_DIRECTORY;
        info.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    }
    if (FsRoutedToServer(fcb, BackingRoutingBasicInfo) && !Cleanup->Ccb->CloseSent)
        FsSendSetBasicInfoRequest(Cleanup->IrpContext, Cleanup->Vcb, fcb, Cleanup->Ccb, &info);
    ULONG filter = 0;
    if (Mask & CLEANUP_ATTRIBUTES_CHANGED) filter |= FILE_NOTIFY_CHANGE_ATTRIBUTES;
    if (Mask & CLEANUP_LAST_WRITE_SET) filter |= FILE_NOTIFY_CHANGE_LAST_WRITE;
    if (Mask & CLEANUP_LAST_ACCESS_SET) filter |= FILE_NOTIFY_CHANGE_LAST_ACCESS;
    if (Mask & CLEANUP_SIZE_CHANGED) filter |= FILE_NOTIFY_CHANGE_SIZE;
    if (Mask & CLEANUP_SECURITY_CHANGED) filter |= FILE_NOTIFY_CHANGE_SECURITY;
    if (filter != 0) FsReportChange(Cleanup->Vcb, fcb, &Cleanup->Link->FullName, filter, FILE_ACTION_MODIFIED);
}

// Sections and cached data of a record that is deleted go without being written.
VOID DropSections(PFCB Fcb) {
    PSECTION_OBJECT_POINTERS sections = &Fcb->SectionObjectPointers;
    MmFlushImageSection(sections, MmFlushForDelete);
    if (sections->DataSectionObject != NULL) CcPurgeCacheSection(sections, NULL, 0, FALSE);
    MmForceSectionClosed(sections, TRUE);
    AcquireExclusive(Fcb->Header.PagingIoResource);
    ExReleaseResourceLite(Fcb->Header.PagingIoResource);
}

// The close notices of the record's handles through the name, in handle order; the last
// carries the delete flag and is waited for with neither the volume nor the record held.
// A record another name keeps loses one link, not its data.
VOID SendDeletedNameNotices(CLEANUP* Cleanup, PFCB Fcb, PLINK_OBJECT Link) {
    PETHREAD thread = Cleanup->IrpContext->OriginatingThread;
    AcquireExclusive(Fcb->Header.Resource);
    PCCB last = FsSendCloseNoticesButLast(Fcb, Link, thread);
    if (last == NULL) {
        ExReleaseResourceLite(Fcb->Header.Resource);
        return;
    }
    BOOLEAN notify = FsRoutedToServer(Fcb, BACKING_ROUTING_CLOSE_NOTICE);
    if (!KeepsOtherName(Fcb, Link)) {
        Fcb->FcbState |= FCB_STATE_DELETED;
    } else if (Fcb->LinkCount > 1) {
        Fcb->LinkCount--;
    }
    KEVENT answered;
    KeInitializeEvent(&answered, NotificationEvent, FALSE);
    BOOLEAN wait = notify && FsSendCloseRequest(Cleanup->Vcb, Fcb, last, thread, NULL, TRUE, &answered) == STATUS_PENDING;
    ExReleaseResourceLite(Fcb->Header.Resource);
    if (wait) {
        ExReleaseResourceLite(&Cleanup->Vcb->Resource);
        KeWaitForSingleObject(&answered, Executive, KernelMode, FALSE, NULL);
        AcquireExclusive(&Cleanup->Vcb->Resource);
    }
    if (Fcb->BackingFileHandle != NULL) {
        ZwClose(Fcb->BackingFileHandle);
        ObDereferenceObject(Fcb->BackingFileObject);
        Fcb->BackingFileHandle = NULL;
        Fcb->BackingFileObject = NULL;
    }
}

ULONG RemovalFilter(PFCB Fcb) {
    if (Fcb->FcbState & FCB_STATE_NAMED_STREAM) return FILE_NOTIFY_CHANGE_STREAM_NAME;
    return NodeType(Fcb) == VEXO_NTC_FCB ? FILE_NOTIFY_CHANGE_FILE_NAME : FILE_NOTIFY_CHANGE_DIR_NAME;
}

// The deleted name's streams first, the name itself last; the volume is held.
VOID DeleteName(CLEANUP* Cleanup) {
    ReleaseFcb(Cleanup);
    PLINK_OBJECT link = Cleanup->Link;
    for (PLIST_ENTRY entry = link->ChildList.Flink; entry != &link->ChildList; entry = entry->Flink) {
        PFCB child = CONTAINING_RECORD(entry, LINK_OBJECT, SiblingLinks)->Fcb;
        if (NodeType(child) == VEXO_NTC_FCB) DropSections(child);
    }
    if (NodeType(Cleanup->Fcb) == VEXO_NTC_FCB && KeepsOtherName(Cleanup->Fcb, link)) {
        // Written while the serving process still has the deleted name's opens to take it.
        FsWriteCachedData(Cleanup->Fcb);
    } else if (NodeType(Cleanup->Fcb) == VEXO_NTC_FCB && Cleanup->Fcb->HandleCount == 0) {
        DropSections(Cleanup->Fcb);
    }
    // The volume is left during each wait: a child held open meanwhile keeps its place.
    for (PLIST_ENTRY entry = link->ChildList.Flink; entry != &link->ChildList;) {
        PLINK_OBJECT child = CONTAINING_RECORD(entry, LINK_OBJECT, SiblingLinks);
        FsIncrementOpenCounts(child->Fcb, child);
        SendDeletedNameNotices(Cleanup, child->Fcb, child);
        entry = entry->Flink;
        FsDereferenceLink(child->Fcb, child, TRUE);
    }
    SendDeletedNameNotices(Cleanup, Cleanup->Fcb, link);
    FsRemoveNameLink(Cleanup->IrpContext, link);
    FsCheckParentOplock(Cleanup->IrpContext->OriginatingIrp, link->ParentLink, OPLOCK_FLAG_REMOVING_FILE_OR_LINK);
    FsReportChange(Cleanup->Vcb, Cleanup->Fcb, &link->FullName, RemovalFilter(Cleanup->Fcb), FILE_ACTION_REMOVED);
}

// The file record (and the volume when this may delete) held as the cleanup needs them; TRUE
// when the name became delete pending here.
BOOLEAN AcquireForCleanup(CLEANUP* Cleanup) {
    AcquireExclusive(Cleanup->Fcb->Header.Resource);
    Cleanup->FcbHeld = TRUE;
    BOOLEAN pending = DecideDeleteOnClose(Cleanup);
    if (IsLastHandleOfDeletedName(Cleanup) && Cleanup->Fcb->FcbCondition != FcbBad) HoldVolumeToo(Cleanup);
    return pending;
}

VOID ReleaseAll(CLEANUP* Cleanup) {
    ReleaseFcb(Cleanup);
    if (Cleanup->VcbHeld) ExReleaseResourceLite(&Cleanup->Vcb->Resource);
    Cleanup->VcbHeld = FALSE;
}

// The other opens' handle caching goes before the name does, so their holders close:
// STATUS_PENDING while the oplock package holds the IRP (the cleanup comes again after the
// break, with the name delete pending already).
NTSTATUS BreakForDeletion(CLEANUP* Cleanup) {
    if (!FsIsWindowsAtLeast(6, 2)) return STATUS_SUCCESS;
    NTSTATUS status = FsCheckOplockFlags(Cleanup->IrpContext, (POPLOCK)&Cleanup->Fcb->Oplock,
                                         Cleanup->IrpContext->OriginatingIrp, OPLOCK_FLAG_CLOSING_DELETE_ON_CLOSE);
    if (status == STATUS_PENDING || NT_SUCCESS(status)) return status;
    ReleaseAll(Cleanup);
    ExRaiseStatus(FsRtlNormalizeNtstatus(status, STATUS_UNEXPECTED_IO_ERROR));
}

}  // namespace

ULONG FsUpdateTimesAtCleanup(PIRP_CONTEXT IrpContext, PFILE_OBJECT FileObject, PFCB Fcb, PCCB Ccb) {
    PVCB vcb = Fcb->Vcb;
    if (Fcb->FcbCondition != FcbGood || NodeType(Fcb) == VEXO_NTC_ROOT_DCB || IsWriteProtected(vcb)) return 0;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    PFCB owner = NULL;  // a named stream's file
    if ((Fcb->FcbState & FCB_STATE_NAMED_STREAM) && Ccb->Link != NULL && Ccb->Link->ParentLink != NULL)
        owner = Ccb->Link->ParentLink->Fcb;

    BOOLEAN modified = (FileObject->Flags & FO_FILE_MODIFIED) != 0;
    BOOLEAN setLastWrite = modified && !(Ccb->Flags & CCB_FLAG_USER_SET_LAST_WRITE);
    BOOLEAN sizeChanged = NodeType(Fcb) == VEXO_NTC_FCB && (FileObject->Flags & FO_FILE_SIZE_CHANGED);
    BOOLEAN security = (Ccb->Flags & CCB_FLAG_SECURITY_CHANGED) != 0;
    BOOLEAN setChange = (vcb->VcbState & VCB_STATE_FLAG_CHANGE_TIMES) && !(Ccb->Flags & CCB_FLAG_USER_SET_CHANGE_TIME) &&
                        (modified || setLastWrite || sizeChanged || security);
    BOOLEAN setLastAccess = !(Ccb->Flags & CCB_FLAG_USER_SET_LAST_ACCESS) &&
                            (setLastWrite || setChange ||
                             ((FileObject->Flags & FO_FILE_FAST_IO_READ) &&
                              now.QuadPart - Fcb->LastAccessTime.QuadPart > FastIoAccessAge));
    if (!modified && !setLastWrite && !sizeChanged && !setChange && !setLastAccess && !security) return 0;

    if (owner != NULL) AcquireExclusive(owner->Header.Resource);
    ULONG mask = 0;
    for (PFCB record : {Fcb, owner}) {
        if (record == NULL) continue;
        if (modified && !(record->Attributes & FILE_ATTRIBUTE_ARCHIVE)) {
            record->Attributes = (record->Attributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_ARCHIVE;
            mask |= CLEANUP_ATTRIBUTES_CHANGED;
        }
        if (setLastWrite) record->LastWriteTime = now;
        if (setLastAccess) record->LastAccessTime = now;
        if (setChange) record->ChangeTime = now;
        if (setLastWrite || setLastAccess || setChange) record->FcbState |= FCB_STATE_STALE_TIMES;
    }
    if (owner != NULL) ExReleaseResourceLite(owner->Header.Resource);
    if (setLastWrite) mask |= CLEANUP_LAST_WRITE_SET;
    if (setLastAccess) mask |= CLEANUP_LAST_ACCESS_SET;
    if (sizeChanged) mask |= CLEANUP_SIZE_CHANGED;
    if (setChange) mask |= CLEANUP_CHANGE_TIME_SET;
    if (security) mask |= CLEANUP_SECURITY_CHANGED;
    return mask;
}

NTSTATUS FsCommonCleanup(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    CLEANUP cleanup = {IrpContext, IoGetCurrentIrpStackLocation(irp)->FileObject};
    TYPE_OF_OPEN type = FsDecodeFileObject(cleanup.FileObject, &cleanup.Vcb, &cleanup.Fcb, &cleanup.Ccb);
    if (type == UnopenedFileObject || (cleanup.FileObject->Flags & FO_CLEANUP_COMPLETE))
        return FsCompleteRequest(IrpContext, irp, STATUS_SUCCESS);
    if (type != UserFileOpen && type != UserDirectoryOpen && type != UserVolumeOpen) FsBugCheck(type, cleanup.FileObject, 0);
    PVCB vcb = cleanup.Vcb;
    PCCB ccb = cleanup.Ccb;
    cleanup.Link = ccb->Link;
    ccb->CleanupDone = TRUE;
    if (type == UserDirectoryOpen) FsRtlNotifyCleanup((PNOTIFY_SYNC)vcb->NotifySync, &vcb->DirNotifyList, ccb);

    BOOLEAN becamePending = FALSE;
    if (type == UserVolumeOpen) {
        HoldVolumeToo(&cleanup);
    } else {
        becamePending = AcquireForCleanup(&cleanup);
        // A record that cannot be verified is cleaned up all the same.
        try {
            FsVerifyFcb(IrpContext, cleanup.Fcb, cleanup.Link);
        } catch (const NT_RAISED_STATUS&) {
        }
    }
    if (becamePending && BreakForDeletion(&cleanup) == STATUS_PENDING) {
        ReleaseAll(&cleanup);
        return STATUS_PENDING;
    }

    BOOLEAN deleting = FALSE;
    BOOLEAN unlocked = FALSE;
    ULONG mask = 0;
    PSHARE_ACCESS shareAccess = &vcb->ShareAccess;
    if (type == UserFileOpen) {
        mask = CleanupFile(&cleanup, &deleting);
    } else if (type == UserDirectoryOpen) {
        mask = CleanupDirectory(&cleanup, &deleting);
    } else {
        unlocked = CleanupVolume(&cleanup);
    }
    if (cleanup.Fcb != NULL) shareAccess = &cleanup.Fcb->ShareAccess;
    IoRemoveShareAccess(cleanup.FileObject, shareAccess);
    if (type == UserFileOpen || (type == UserDirectoryOpen && FsIsWindowsAtLeast(6, 2)))
        FsRtlCheckOplock((POPLOCK)&cleanup.Fcb->Oplock, irp, IrpContext, NULL, NULL);
    if (type == UserFileOpen) FsSetFastIoState(cleanup.Fcb);
    if (!deleting && mask != 0) {
        ReportTimes(&cleanup, mask);
        FsCheckParentOplock(irp, cleanup.Link->ParentLink, 0);
    }
    FsSendCleanupNotice(vcb, cleanup.Fcb, ccb, IrpContext->OriginatingThread);
    if (deleting) DeleteName(&cleanup);

    cleanup.FileObject->Flags |= FO_CLEANUP_COMPLETE;
    ReleaseAll(&cleanup);
    if (unlocked) FsRtlNotifyVolumeEvent(cleanup.FileObject, FSRTL_VOLUME_UNLOCK);
    return FsCompleteRequest(IrpContext, irp, STATUS_SUCCESS);
}

NTSTATUS FsdCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (FsIsControlDevice(DeviceObject)) return FsCompleteIrp(Irp, STATUS_SUCCESS, 0, IO_DISK_INCREMENT);
    return FsRunRequest(Irp, TRUE, FsCommonCleanup);
}
