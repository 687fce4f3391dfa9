// Creation and deletion of the volume's file records, name links and handle records. A
// creator either hands back a whole record entered where it belongs or raises with nothing
// of it left; a deletion takes back everything its creator made.
//
// Parts of a record whose modules come later stay empty here, and each module adds its own
// to both halves: a link's table of missing names in the name cache, and the cleanup and close notices that a purge sends
// for the handles opened through a link.
#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_RECSUP

namespace {

// 1980-01-01 00:00 UTC, the root directory's every time.
constexpr LONGLONG RootDirectoryTime = 0x01A8E79FE1D58000LL;

PFSRTL_ADVANCED_FCB_HEADER PlatformHeader(PFCB Fcb) { return (PFSRTL_ADVANCED_FCB_HEADER)&Fcb->Header; }

// What NewFcb made, in reverse; for a failed creation and for the deletion alike.
VOID FreeFcbParts(PFCB Fcb) {
    FsDeleteBlockCacheFile(Fcb);
    if (Fcb->Queue != NULL) ChannelFreeQueue(Fcb->Queue);
    if (Fcb->FileLock != NULL) FsRtlFreeFileLock(Fcb->FileLock);
    FsRtlUninitializeOplock(&Fcb->Oplock);  // nothing for a record without one
    FsRtlTeardownPerStreamContexts(PlatformHeader(Fcb));
    if (Fcb->BackingFileObject != NULL) ObDereferenceObject(Fcb->BackingFileObject);
    if (Fcb->BackingFileHandle != NULL) ZwClose(Fcb->BackingFileHandle);
    FreeCountedStringBuffer(&Fcb->BackingFileName);
    ExDeleteResourceLite(&Fcb->NonPaged->Resource);
    ExDeleteResourceLite(&Fcb->NonPaged->PagingIoResource);
    FsFreeFcb(Fcb);
}

// A record of the node type on the volume, good, with its resources, header, queue and (by
// type and version) oplock and byte-range lock state; in no list yet.
PFCB NewFcb(PVCB Vcb, NODE_TYPE_CODE Type) {
    PFCB fcb = FsAllocateFcb();
    if (fcb == NULL) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    PNONPAGED_FCB nonPaged = fcb->NonPaged;
    fcb->Header.NodeTypeCode = Type;
    ExInitializeResourceLite(&nonPaged->Resource);
    ExInitializeResourceLite(&nonPaged->PagingIoResource);
    ExInitializeFastMutex(&nonPaged->AdvancedFcbHeaderMutex);
    KeInitializeEvent(&nonPaged->OutstandingAsyncEvent, NotificationEvent, TRUE);
    fcb->Header.Resource = &nonPaged->Resource;
    fcb->Header.PagingIoResource = &nonPaged->PagingIoResource;
    FsRtlSetupAdvancedHeader(PlatformHeader(fcb), &nonPaged->AdvancedFcbHeaderMutex);
    fcb->Vcb = Vcb;
    fcb->FcbCondition = FcbGood;
    InitializeListHead(&fcb->CcbList);
    InitializeListHead(&fcb->LinkList);
    InitializeListHead(&fcb->FileList);
    InitializeListHead(&fcb->FcbLinks);
    InitializeListHead(&fcb->FlushWorkerLinks);
    InitializeListHead(&fcb->MdlTransferList);

    fcb->Queue = ChannelAllocateQueue();
    BOOLEAN complete = fcb->Queue != NULL;
    if (complete && Type == VEXO_NTC_FCB) {
        ExInitializeFastMutex(&nonPaged->BlockCacheMutex);
        fcb->Header.IsFastIoPossible = FastIoIsPossible;
        fcb->FileLock = FsRtlAllocateFileLock(NULL, NULL);
        complete = fcb->FileLock != NULL && FsCreateBlockCacheFile(fcb);
    }
    if (complete && (Type == VEXO_NTC_FCB || FsIsWindowsAtLeast(6, 2))) FsRtlInitializeOplock(&fcb->Oplock);
    if (complete) return fcb;
    FreeFcbParts(fcb);
    ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
}

// Attributes as the core keeps them: a file's FILE_ATTRIBUTE_NORMAL only when nothing else
// is left, a directory always marked as one.
ULONG RecordAttributes(NODE_TYPE_CODE Type, ULONG Attributes) {
    Attributes &= ~FILE_ATTRIBUTE_NORMAL;
    if (Type != VEXO_NTC_FCB) return Attributes | FILE_ATTRIBUTE_DIRECTORY;
    return Attributes != 0 ? Attributes : FILE_ATTRIBUTE_NORMAL;
}

// Times, attributes, id and link count from the serving process's answer; sizes from it.
VOID TakeInformation(PFCB Fcb, const UMCB_FILE_INFORMATION* Info) {
    Fcb->CreationTime.QuadPart = (LONGLONG)Info->CreationTime;
    Fcb->LastAccessTime.QuadPart = (LONGLONG)Info->LastAccessTime;
    Fcb->LastWriteTime.QuadPart = (LONGLONG)Info->LastWriteTime;
    if (Fcb->Vcb->VcbState & VCB_STATE_FLAG_CHANGE_TIMES) Fcb->ChangeTime.QuadPart = (LONGLONG)Info->ChangeTime;
    Fcb->Attributes = RecordAttributes(NodeType(Fcb), Info->FileAttributes);
    Fcb->FileId = Info->FileId != 0 ? Info->FileId : FsNextFileId();
    Fcb->LinkCount = Info->NumberOfLinks;
    Fcb->Header.AllocationSize.QuadPart = Info->AllocationSize;
    Fcb->Header.FileSize.QuadPart = Info->EndOfFile;
    Fcb->Header.ValidDataLength.QuadPart = Info->EndOfFile;
}

// A named stream is its file's: the file's times, attributes and id.
VOID TakeSourceIdentity(PFCB Fcb, PFCB Source) {
    Fcb->CreationTime = Source->CreationTime;
    Fcb->LastAccessTime = Source->LastAccessTime;
    Fcb->LastWriteTime = Source->LastWriteTime;
    Fcb->ChangeTime = Source->ChangeTime;
    Fcb->Attributes = Source->Attributes;
    Fcb->FileId = Source->FileId;
}

BOOLEAN IsStreamName(PCUNICODE_STRING Name) { return Name->Length != 0 && Name->Buffer[0] == u':'; }

// The new record's link under the parent, entered in the parent's name index, and the
// record in the volume's file list; on a failure the record goes.
PFCB EnterChild(PIRP_CONTEXT IrpContext, PFCB Fcb, PLINK_OBJECT ParentLink, PCUNICODE_STRING Name) {
    PLINK_OBJECT link;
    try {
        link = FsCreateLink(IrpContext, Fcb, ParentLink, Name);
    } catch (const NT_RAISED_STATUS&) {
        FreeFcbParts(Fcb);
        throw;
    }
    FsInsertNameLink(IrpContext, ParentLink, link);
    InsertTailList(&Fcb->Vcb->FcbList, &Fcb->FcbLinks);
    Fcb->Vcb->UnopenedFcbCount++;
    return Fcb;
}

// The thread the request came from, also when the request runs posted on a worker.
PETHREAD RequestThreadReferenced(PIRP_CONTEXT IrpContext) {
    PETHREAD thread = IrpContext != NULL && IrpContext->OriginatingThread != NULL ? IrpContext->OriginatingThread
                                                                                  : PsGetCurrentThread();
    ObReferenceObject(thread);
    return thread;
}

// A carrier and its request for a notice of the handle: both or neither.
BOOLEAN PreallocateNotice(PCCB Ccb, PIRP* Carrier, PUMCB_REQUEST* Request) {
    *Carrier = ChannelAllocateRequestIrp(NULL, NULL, NULL);
    if (*Carrier == NULL) return FALSE;
    *Request = ChannelCreateRequest(Ccb->Process, Ccb->Thread, NULL, 0);
    if (*Request != NULL) return TRUE;
    IoFreeIrp(*Carrier);
    *Carrier = NULL;
    return FALSE;
}

VOID FreeNotice(PIRP* Carrier, PUMCB_REQUEST* Request) {
    if (*Request != NULL) ChannelFreeRequest(*Request);
    if (*Carrier != NULL) IoFreeIrp(*Carrier);
    *Request = NULL;
    *Carrier = NULL;
}

BOOLEAN IsUnusedLink(PLINK_OBJECT Link) {
    return NodeType(Link->Fcb) != VEXO_NTC_ROOT_DCB && Link->ReferenceCount == 0 && Link->OpenCount == 0 &&
           IsListEmpty(&Link->ChildList);
}

// One pass over the volume's links; TRUE when it deleted one.
BOOLEAN DeleteUnusedLinks(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    BOOLEAN deleted = FALSE;
    for (PLIST_ENTRY entry = Vcb->LinkList.Flink; entry != &Vcb->LinkList;) {
        PLINK_OBJECT link = CONTAINING_RECORD(entry, LINK_OBJECT, VcbLinks);
        entry = entry->Flink;
        if (!IsUnusedLink(link)) continue;
        PFCB fcb = link->Fcb;
        FsDeleteLink(IrpContext, link);
        if (IsListEmpty(&fcb->LinkList)) FsDeleteFcb(IrpContext, fcb);
        deleted = TRUE;
    }
    return deleted;
}

}  // namespace

PFCB FsCreateRootDcb(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    if (Vcb->RootDcb != NULL) FsBugCheck(Vcb, Vcb->RootDcb, 0);
    PFCB fcb = NewFcb(Vcb, VEXO_NTC_ROOT_DCB);
    fcb->Attributes = FILE_ATTRIBUTE_DIRECTORY;
    fcb->FileId = FS_ROOT_FILE_ID;
    fcb->LinkCount = 1;
    fcb->CreationTime.QuadPart = RootDirectoryTime;
    fcb->LastAccessTime.QuadPart = RootDirectoryTime;
    fcb->LastWriteTime.QuadPart = RootDirectoryTime;
    if (Vcb->VcbState & VCB_STATE_FLAG_CHANGE_TIMES) fcb->ChangeTime.QuadPart = RootDirectoryTime;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\");
    try {
        FsCreateLink(IrpContext, fcb, NULL, &name);
    } catch (const NT_RAISED_STATUS&) {
        FreeFcbParts(fcb);
        throw;
    }
    Vcb->RootDcb = fcb;
    Vcb->UnopenedFcbCount++;
    return fcb;
}

PFCB FsCreateDcb(PIRP_CONTEXT IrpContext, PVCB Vcb, PLINK_OBJECT ParentLink, PCUNICODE_STRING Name,
                 const UMCB_FILE_INFORMATION* Info) {
    PFCB fcb = NewFcb(Vcb, VEXO_NTC_DCB);
    TakeInformation(fcb, Info);
    return EnterChild(IrpContext, fcb, ParentLink, Name);
}

PFCB FsCreateFcb(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB SourceFcb, PLINK_OBJECT ParentLink, PCUNICODE_STRING Name,
                 const UMCB_FILE_INFORMATION* Info) {
    PFCB fcb = NewFcb(Vcb, VEXO_NTC_FCB);
    TakeInformation(fcb, Info);
    FsSetBlockCacheFileSize(fcb, fcb->Header.FileSize.QuadPart);
    if (IsStreamName(Name)) {
        fcb->FcbState |= FCB_STATE_NAMED_STREAM;
        fcb->LinkCount = 1;
        if (SourceFcb != NULL) TakeSourceIdentity(fcb, SourceFcb);
    }
    return EnterChild(IrpContext, fcb, ParentLink, Name);
}

PLINK_OBJECT FsCreateLink(PIRP_CONTEXT IrpContext, PFCB Fcb, PLINK_OBJECT ParentLink, PCUNICODE_STRING Name) {
    PLINK_OBJECT link = FsAllocateLink();
    if (link == NULL) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    NTSTATUS status = FsBuildFullName(ParentLink, Name, &link->FullName);
    if (!NT_SUCCESS(status)) {
        FsFreeLink(link);
        ExRaiseStatus(status);
    }
    // The last component is the name's own stretch at the end of the full name.
    USHORT last = ParentLink == NULL ? link->FullName.Length : Name->Length;
    link->LastComponent.Buffer = (PWSTR)((PUCHAR)link->FullName.Buffer + link->FullName.Length - last);
    link->LastComponent.Length = link->LastComponent.MaximumLength = last;
    link->Fcb = Fcb;
    link->ParentLink = ParentLink;
    InitializeListHead(&link->ChildList);
    InitializeListHead(&link->DeferredDereferenceLinks);
    NameCacheInitializeTable(link);
    InsertTailList(&Fcb->LinkList, &link->FcbLinks);
    InsertTailList(&Fcb->Vcb->LinkList, &link->VcbLinks);
    // Directories first among the parent's children.
    if (ParentLink != NULL && NodeType(Fcb) == VEXO_NTC_DCB) {
        InsertHeadList(&ParentLink->ChildList, &link->SiblingLinks);
    } else if (ParentLink != NULL) {
        InsertTailList(&ParentLink->ChildList, &link->SiblingLinks);
    }
    Fcb->Vcb->LinkCount++;
    return link;
}

PCCB FsCreateCcb(PIRP_CONTEXT IrpContext, PLINK_OBJECT Link, PFILE_OBJECT FileObject) {
    PVCB vcb = Link != NULL ? Link->Fcb->Vcb : IrpContext->Vcb;
    PCCB ccb = FsAllocateCcb();
    if (ccb == NULL) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    InitializeListHead(&ccb->CcbLinks);
    InitializeListHead(&ccb->OpenHandleSnapshots);
    ccb->Link = Link;
    // Not referenced: the file object's last reference is what brings its close, and the
    // record goes with that close.
    ccb->FileObject = FileObject;
    ccb->Thread = RequestThreadReferenced(IrpContext);
    ccb->Process = PsGetThreadProcess(ccb->Thread);
    ObReferenceObject(ccb->Process);

    BOOLEAN complete = PreallocateNotice(ccb, &ccb->CloseIrp, &ccb->CloseRequest);
    if (complete && (vcb->VcbState & VCB_STATE_FLAG_CLEANUP_REQUESTS))
        complete = PreallocateNotice(ccb, &ccb->CleanupIrp, &ccb->CleanupRequest);
    if (complete) return ccb;
    FsDeleteCcb(IrpContext, ccb);
    ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
}

VOID FsDeleteCcb(PIRP_CONTEXT IrpContext, PCCB Ccb) {
    FsVerifyNodeType(Ccb, VEXO_NTC_CCB);
    FreeNotice(&Ccb->CleanupIrp, &Ccb->CleanupRequest);
    FreeNotice(&Ccb->CloseIrp, &Ccb->CloseRequest);
    if (Ccb->Process != NULL) ObDereferenceObject(Ccb->Process);
    if (Ccb->Thread != NULL) ObDereferenceObject(Ccb->Thread);
    FsFreeOpenHandleSnapshots(&Ccb->OpenHandleSnapshots);
    if (Ccb->ExtraHandle != NULL) ZwClose(Ccb->ExtraHandle);
    if (Ccb->ExtraObject != NULL) ObDereferenceObject(Ccb->ExtraObject);
    FsFreeCcb(Ccb);
}

VOID FsDeleteLink(PIRP_CONTEXT IrpContext, PLINK_OBJECT Link) {
    FsVerifyNodeType(Link, VEXO_NTC_LINK_OBJECT);
    if (Link->OpenCount != 0 || Link->ReferenceCount != 0 || !IsListEmpty(&Link->ChildList))
        FsBugCheck(Link, Link->OpenCount, Link->ReferenceCount);
    // A write in flight names the file by its links when it fails.
    if (NodeType(Link->Fcb) == VEXO_NTC_FCB) FsWaitForAsyncWrites(Link->Fcb);
    NameCachePurgeTable(Link);
    FsRemoveNameLink(IrpContext, Link);
    if (Link->ParentLink != NULL) RemoveEntryList(&Link->SiblingLinks);
    RemoveEntryList(&Link->FcbLinks);
    RemoveEntryList(&Link->VcbLinks);
    Link->Fcb->Vcb->LinkCount--;
    FreeCountedStringBuffer(&Link->FullName);
    FsFreeLink(Link);
}

VOID FsDeleteLinkIfUnused(PIRP_CONTEXT IrpContext, PLINK_OBJECT Link) {
    PFCB fcb = Link->Fcb;
    if (NodeType(fcb) == VEXO_NTC_ROOT_DCB || Link->ReferenceCount != 0 || Link->OpenCount != 0 ||
        !IsListEmpty(&Link->ChildList))
        return;
    FsDeleteLink(IrpContext, Link);
    if (IsListEmpty(&fcb->LinkList) && fcb->OpenCount == 0 && fcb->ReferenceCount == 0) FsDeleteFcb(IrpContext, fcb);
}

VOID FsAddRecordOpen(PFCB Fcb) {
    PVCB vcb = Fcb->Vcb;
    if (Fcb->OpenCount++ == 0 && vcb->UnopenedFcbCount != 0) vcb->UnopenedFcbCount--;
}

VOID FsRemoveRecordOpen(PFCB Fcb) {
    if (--Fcb->OpenCount == 0) Fcb->Vcb->UnopenedFcbCount++;
}

VOID FsDeleteFcb(PIRP_CONTEXT IrpContext, PFCB Fcb) {
    if (!FsIsFcbNodeType(NodeType(Fcb))) FsBugCheck(Fcb, NodeType(Fcb), 0);
    if (Fcb->OpenCount != 0 || Fcb->ReferenceCount != 0 || !IsListEmpty(&Fcb->LinkList) || !IsListEmpty(&Fcb->CcbList))
        FsBugCheck(Fcb, Fcb->OpenCount, Fcb->ReferenceCount);
    if (NodeType(Fcb) == VEXO_NTC_FCB) {
        FsUnqueueFileFromFlushWorker(Fcb);
        FsWaitForAsyncWrites(Fcb);
        FsFreeMdlTransferBuffers(Fcb);
    }
    Fcb->Vcb->UnopenedFcbCount--;
    if (NodeType(Fcb) == VEXO_NTC_ROOT_DCB) {
        Fcb->Vcb->RootDcb = NULL;
    } else {
        RemoveEntryList(&Fcb->FcbLinks);
    }
    FreeFcbParts(Fcb);
}

VOID FsDeleteLinkSubtree(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    while (DeleteUnusedLinks(IrpContext, Vcb)) {
    }
}

ULONG FsKeepArchiveAttribute(ULONG Answered, ULONG Record, BOOLEAN Stale) {
    if (Stale) return Answered;
    ULONG attributes = (Answered & ~FILE_ATTRIBUTE_ARCHIVE) | (Record & FILE_ATTRIBUTE_ARCHIVE);
    if (attributes & ~FILE_ATTRIBUTE_NORMAL) return attributes & ~FILE_ATTRIBUTE_NORMAL;
    return FILE_ATTRIBUTE_NORMAL;
}
