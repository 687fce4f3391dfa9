// The walks over a volume's links, the look-ups of a child by name and of a record by id,
// the purge that closes a cached name down with the handles opened through it, and the
// snapshots of the handles opened on a record. The callers hold the volume's resource, so
// the lists do not change under them: the purge takes each record after it.
#include "vexoprocs.h"

namespace {

PLINK_OBJECT LinkOfFcbEntry(PLIST_ENTRY Entry) { return CONTAINING_RECORD(Entry, LINK_OBJECT, FcbLinks); }

BOOLEAN HasLinkInUse(PFCB Fcb) {
    for (PLIST_ENTRY entry = Fcb->LinkList.Flink; entry != &Fcb->LinkList; entry = entry->Flink) {
        if (LinkOfFcbEntry(entry)->Flags & LINK_FLAG_IN_USE) return TRUE;
    }
    return FALSE;
}

// The handles of the record opened through the link (every handle of a volume).
template <typename VISIT>
VOID ForEachHandle(PVOID Record, PLINK_OBJECT Link, VISIT Visit) {
    BOOLEAN volume = NodeType(Record) == VEXO_NTC_VCB;
    PLIST_ENTRY head = volume ? &((PVCB)Record)->VolumeCcbList : &((PFCB)Record)->CcbList;
    for (PLIST_ENTRY entry = head->Flink; entry != head; entry = entry->Flink) {
        PCCB ccb = CONTAINING_RECORD(entry, CCB, CcbLinks);
        if (volume || ccb->Link == Link) Visit(ccb);
    }
}

// One link closed down: the handles opened through it hear their cleanup and close notices
// now, the last close waited for with the record released (the caller keeps the volume); the
// link leaves its directory's index, and its record is bad once no name of it is indexed.
// Taking the record first puts the notices after those of a cleanup under way on another
// thread, and marks them sent so that the handle's own cleanup and close send none again.
VOID PurgeOne(PIRP_CONTEXT IrpContext, PLINK_OBJECT Link) {
    PFCB fcb = Link->Fcb;
    PETHREAD thread = IrpContext != NULL ? IrpContext->OriginatingThread : PsGetCurrentThread();
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(fcb->Header.Resource, TRUE);
    ForEachHandle(fcb, Link, [&](PCCB Ccb) { FsSendCleanupNotice(fcb->Vcb, fcb, Ccb, thread); });
    PCCB last = FsSendCloseNoticesButLast(fcb, Link, thread);
    KEVENT answered;
    KeInitializeEvent(&answered, NotificationEvent, FALSE);
    BOOLEAN wait = last != NULL && FsRoutedToServer(fcb, BACKING_ROUTING_CLOSE_NOTICE) &&
                   FsSendCloseRequest(fcb->Vcb, fcb, last, thread, NULL, FALSE, &answered) == STATUS_PENDING;
    FsRemoveNameLink(IrpContext, Link);
    if (!HasLinkInUse(fcb)) FsMarkFcbCondition(IrpContext, fcb, FcbBad, FALSE);
    ExReleaseResourceLite(fcb->Header.Resource);
    if (wait) KeWaitForSingleObject(&answered, Executive, KernelMode, FALSE, NULL);
    KeLeaveCriticalRegion();
}

}  // namespace

PLINK_OBJECT FsGetNextChildLink(PLINK_OBJECT Current, PLINK_OBJECT Root) {
    if (!IsListEmpty(&Current->ChildList))
        return CONTAINING_RECORD(Current->ChildList.Flink, LINK_OBJECT, SiblingLinks);
    for (PLINK_OBJECT link = Current; link != Root; link = link->ParentLink) {
        PLIST_ENTRY next = link->SiblingLinks.Flink;
        if (next != &link->ParentLink->ChildList) return CONTAINING_RECORD(next, LINK_OBJECT, SiblingLinks);
    }
    return NULL;
}

PFCB FsGetNextFcb(PIRP_CONTEXT IrpContext, PLINK_OBJECT* Current, PLINK_OBJECT RootLink) {
    *Current = FsGetNextChildLink(*Current, RootLink);
    return *Current != NULL ? (*Current)->Fcb : NULL;
}

PLINK_OBJECT FsFindChildLink(PFCB Directory, PCUNICODE_STRING Name, BOOLEAN IgnoreCase) {
    for (PLIST_ENTRY entry = Directory->LinkList.Flink; entry != &Directory->LinkList; entry = entry->Flink) {
        PLINK_OBJECT parent = LinkOfFcbEntry(entry);
        for (PLIST_ENTRY child = parent->ChildList.Flink; child != &parent->ChildList; child = child->Flink) {
            PLINK_OBJECT link = CONTAINING_RECORD(child, LINK_OBJECT, SiblingLinks);
            if (RtlEqualUnicodeString(&link->LastComponent, Name, IgnoreCase)) return link;
        }
    }
    return NULL;
}

PFCB FsFindFcbById(PIRP_CONTEXT IrpContext, PVCB Vcb, ULONGLONG FileId) {
    if (Vcb->RootDcb != NULL && Vcb->RootDcb->FileId == FileId) return Vcb->RootDcb;
    for (PLIST_ENTRY entry = Vcb->FcbList.Flink; entry != &Vcb->FcbList; entry = entry->Flink) {
        PFCB fcb = CONTAINING_RECORD(entry, FCB, FcbLinks);
        if (fcb->FileId == FileId) return fcb;
    }
    return NULL;
}

BOOLEAN FsIsHandleCountZero(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    for (PLIST_ENTRY entry = Vcb->LinkList.Flink; entry != &Vcb->LinkList; entry = entry->Flink) {
        if (CONTAINING_RECORD(entry, LINK_OBJECT, VcbLinks)->HandleCount != 0) return FALSE;
    }
    return TRUE;
}

VOID FsPurgeLink(PIRP_CONTEXT IrpContext, PLINK_OBJECT Link) {
    for (PLINK_OBJECT link = Link; link != NULL; link = FsGetNextChildLink(link, Link)) PurgeOne(IrpContext, link);
}

VOID FsPurgeLinks(PIRP_CONTEXT IrpContext, PFCB Fcb, PLINK_OBJECT Link) {
    if (Link != NULL) {
        FsPurgeLink(IrpContext, Link);
        return;
    }
    for (PLIST_ENTRY entry = Fcb->LinkList.Flink; entry != &Fcb->LinkList; entry = entry->Flink)
        FsPurgeLink(IrpContext, LinkOfFcbEntry(entry));
}

NTSTATUS FsSnapshotOpenHandles(PVOID Record, PLINK_OBJECT Link, POPEN_HANDLE_SNAPSHOT* Snapshot) {
    *Snapshot = NULL;
    ULONG count = 0;
    ForEachHandle(Record, Link, [&](PCCB) { count++; });
    SIZE_T size = FIELD_OFFSET(OPEN_HANDLE_SNAPSHOT, Handles) + (SIZE_T)(count != 0 ? count : 1) * sizeof(OPEN_HANDLE_ENTRY);
    POPEN_HANDLE_SNAPSHOT snapshot = (POPEN_HANDLE_SNAPSHOT)ExAllocatePoolWithTag(PagedPool, size, VEXO_POOL_TAG);
    if (snapshot == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(snapshot, size);
    InitializeListHead(&snapshot->SnapshotLinks);
    if (NodeType(Record) != VEXO_NTC_VCB) {
        NTSTATUS status = FsCopyCountedString(&Link->FullName, TRUE, &snapshot->FullName);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(snapshot, VEXO_POOL_TAG);
            return status;
        }
    }
    ForEachHandle(Record, Link, [&](PCCB Ccb) {
        POPEN_HANDLE_ENTRY entry = &snapshot->Handles[snapshot->HandleCount++];
        entry->ProcessId = (ULONG)(ULONG_PTR)PsGetProcessId(Ccb->Process);
        entry->CleanupDone = Ccb->CleanupDone;
        if (!Ccb->CleanupDone) snapshot->UncleanedHandleCount++;
    });
    *Snapshot = snapshot;
    return STATUS_SUCCESS;
}

VOID FsFreeOpenHandleSnapshot(POPEN_HANDLE_SNAPSHOT Snapshot) {
    RemoveEntryList(&Snapshot->SnapshotLinks);
    FreeCountedStringBuffer(&Snapshot->FullName);
    ExFreePoolWithTag(Snapshot, VEXO_POOL_TAG);
}

VOID FsFreeOpenHandleSnapshots(PLIST_ENTRY Snapshots) {
    while (!IsListEmpty(Snapshots))
        FsFreeOpenHandleSnapshot(CONTAINING_RECORD(Snapshots->Flink, OPEN_HANDLE_SNAPSHOT, SnapshotLinks));
}
