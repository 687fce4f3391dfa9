// IRP_MJ_QUERY_INFORMATION on a file or directory of a volume: the answer comes from the file's
// cached record, refreshed from the serving process (kind 8) when it is marked stale; short
// names, named streams and hard links are asked each time.
//
// Every class record is built on the stack and copied into the caller's buffer as far as it
// holds it, so no filler writes past the buffer, whatever length a kernel caller gave. An
// executive resource cannot be upgraded: a refresh under the file's resource taken shared by
// this request lets it go, takes it exclusively, checks the record again and converts back; a
// thread that held it shared before the request is answered fresh values that are not stored.
#include <algorithm>

#include "filereq.h"

namespace {

constexpr LONGLONG FixedTimeYear = 1980;
constexpr ULONG ShortNameCapacity = 24;  // bytes: twelve characters
constexpr ULONG LinkEntryFixedBytes = FIELD_OFFSET(FILE_LINKS_INFORMATION, Entry.FileName);

// Volumes mounted with flag 0x10 keep short names.
BOOLEAN HasShortNames(PVCB Vcb) { return (Vcb->VcbState & VCB_STATE_FLAG_MOUNT_0010) != 0; }
BOOLEAN KeepsChangeTimes(PVCB Vcb) { return (Vcb->VcbState & VCB_STATE_FLAG_CHANGE_TIMES) != 0; }
BOOLEAN AllocationFollowsSize(PVCB Vcb) { return (Vcb->VcbOptions & VCB_OPTION_ALLOCATION_FOLLOWS_SIZE) != 0; }
BOOLEAN IsStream(PFCB Fcb) { return (Fcb->FcbState & FCB_STATE_NAMED_STREAM) != 0; }
BOOLEAN IsRoot(PFCB Fcb) { return NodeType(Fcb) == VEXO_NTC_ROOT_DCB; }
BOOLEAN CanWait(PIRP_CONTEXT IrpContext) { return (IrpContext->Flags & IRP_CONTEXT_FLAG_WAIT) != 0; }

// A file resource of the request: whether this request took it (shared) and whether the thread
// held it already when the request came.
struct HELD_FCB {
    PFCB Fcb;
    BOOLEAN Taken;
    BOOLEAN HeldBefore;
};

struct QUERY {
    PIRP_CONTEXT IrpContext;
    PIRP Irp;
    PFILE_OBJECT FileObject;
    TYPE_OF_OPEN TypeOfOpen;
    PVCB Vcb;
    PCCB Ccb;
    PLINK_OBJECT Link;  // the handle's name link
    HELD_FCB File;
    HELD_FCB Main;  // a named stream's file; none otherwise
    BOOLEAN VcbTaken;
    FS_OUTPUT Out;
};

// The values a filler answers: the record's, or fresh ones it could not store.
struct RECORD_VIEW {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG Attributes;
    ULONGLONG FileId;
    ULONG LinkCount;
    LARGE_INTEGER ReportedAllocationSize;
};

RECORD_VIEW ViewOf(PFCB Fcb) {
    return {Fcb->CreationTime, Fcb->LastAccessTime, Fcb->LastWriteTime, Fcb->ChangeTime,
            Fcb->Attributes,   Fcb->FileId,         Fcb->LinkCount,     Fcb->ReportedAllocationSize};
}

// The answer of kind 8 as a refresh keeps it: the change time only where the volume keeps one
// (0 becomes the last write), the record's archive bit unless its attributes were stale, a file
// id only when one came.
VOID TakeInformation(PVCB Vcb, ULONG StaleMarks, const UMCB_FILE_INFORMATION& Info, RECORD_VIEW* View) {
    View->CreationTime.QuadPart = (LONGLONG)Info.CreationTime;
    View->LastAccessTime.QuadPart = (LONGLONG)Info.LastAccessTime;
    View->LastWriteTime.QuadPart = (LONGLONG)Info.LastWriteTime;
    if (KeepsChangeTimes(Vcb))
        View->ChangeTime.QuadPart = (LONGLONG)(Info.ChangeTime != 0 ? Info.ChangeTime : Info.LastWriteTime);
    View->Attributes = FsKeepArchiveAttribute(Info.FileAttributes, View->Attributes,
                                              (StaleMarks & FCB_STATE_STALE_ATTRIBUTES) != 0);
    if (Info.FileId != 0) View->FileId = Info.FileId;
    if (!AllocationFollowsSize(Vcb)) View->ReportedAllocationSize.QuadPart = Info.AllocationSize;
    if (Info.NumberOfLinks != 0) View->LinkCount = Info.NumberOfLinks;
}

VOID StoreView(PFCB Fcb, const RECORD_VIEW& View) {
    Fcb->CreationTime = View.CreationTime;
    Fcb->LastAccessTime = View.LastAccessTime;
    Fcb->LastWriteTime = View.LastWriteTime;
    Fcb->ChangeTime = View.ChangeTime;
    Fcb->Attributes = View.Attributes;
    Fcb->FileId = View.FileId;
    Fcb->LinkCount = View.LinkCount;
    Fcb->ReportedAllocationSize = View.ReportedAllocationSize;
}

// The file under its name in its directory, or its backing file; a failure is the request's.
UMCB_FILE_INFORMATION AskInformation(PIRP_CONTEXT IrpContext, PFCB Fcb, PLINK_OBJECT Link, PWSTR ShortName,
                                     PUSHORT ShortNameLength) {
    UMCB_FILE_INFORMATION info = {};
    NTSTATUS status;
    if (Fcb->FcbState & FCB_STATE_BACKING_FILE) {
        status = BackingFileQueryInfo(Fcb, &info, ShortName, ShortNameLength);
    } else {
        status = FsSendGetFileInfoRequest(IrpContext, NULL, NULL, NULL, Link->ParentLink, &Link->LastComponent, &info,
                                          ShortName, ShortNameLength, NULL, NULL);
    }
    if (!NT_SUCCESS(status)) ExRaiseStatus(status);
    return info;
}

// Holds the record exclusively for a change, then shared again: the resource taken shared is
// let go first, since it cannot be converted up. Whoever changed the record meanwhile may have
// cleared its marks. Answers FALSE when the record cannot be stored (the thread held it shared
// before this request).
template <typename CHANGE>
BOOLEAN ChangeExclusively(QUERY* Query, HELD_FCB* Held, PLINK_OBJECT Link, CHANGE Change) {
    PERESOURCE resource = Held->Fcb->Header.Resource;
    if (!Held->Taken) {
        if (!ExIsResourceAcquiredExclusiveLite(resource)) return FALSE;
        Change();
        return TRUE;
    }
    if (!CanWait(Query->IrpContext)) ExRaiseStatus(STATUS_CANT_WAIT);
    ExReleaseResourceLite(resource);
    Held->Taken = FALSE;
    FsAcquireExclusiveFcb(Query->IrpContext, Held->Fcb);
    Held->Taken = TRUE;
    FsVerifyFcb(Query->IrpContext, Held->Fcb, Link);
    Change();
    ExConvertExclusiveToSharedLite(resource);
    return TRUE;
}

// The record's values, refreshed first when any of Marks is set on it.
RECORD_VIEW Refreshed(QUERY* Query, HELD_FCB* Held, PLINK_OBJECT Link, ULONG Marks) {
    PFCB fcb = Held->Fcb;
    if (IsRoot(fcb) || !(fcb->FcbState & Marks)) return ViewOf(fcb);
    if (!CanWait(Query->IrpContext)) ExRaiseStatus(STATUS_CANT_WAIT);
    PVCB vcb = Query->Vcb;
    RECORD_VIEW view = ViewOf(fcb);
    BOOLEAN stored = ChangeExclusively(Query, Held, Link, [&] {
        if (!(fcb->FcbState & Marks)) return;
        UMCB_FILE_INFORMATION info = AskInformation(Query->IrpContext, fcb, Link, NULL, NULL);
        RECORD_VIEW fresh = ViewOf(fcb);
        TakeInformation(vcb, fcb->FcbState, info, &fresh);
        StoreView(fcb, fresh);
        fcb->FcbState &= ~FCB_STATE_STALE_INFORMATION;
    });
    if (stored) return ViewOf(fcb);
    UMCB_FILE_INFORMATION info = AskInformation(Query->IrpContext, fcb, Link, NULL, NULL);
    TakeInformation(vcb, fcb->FcbState, info, &view);
    return view;
}

// The record whose times, attributes and id a query answers, and the link it is named by.
HELD_FCB* Owner(QUERY* Query) { return Query->Main.Fcb != NULL ? &Query->Main : &Query->File; }
PLINK_OBJECT OwnerLink(QUERY* Query) { return Query->Main.Fcb != NULL ? Query->Link->ParentLink : Query->Link; }

ULONG AnsweredAttributes(QUERY* Query, const RECORD_VIEW& View) {
    ULONG attributes = View.Attributes & ~FILE_ATTRIBUTE_NORMAL;
    if (Query->Main.Fcb != NULL) attributes &= ~FILE_ATTRIBUTE_DIRECTORY;
    if (Query->File.Fcb->FcbState & FCB_STATE_TEMPORARY) attributes |= FILE_ATTRIBUTE_TEMPORARY;
    return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
}

// 1980-01-01 00:00:00 local time, the root directory's creation, access and write time.
LARGE_INTEGER RootFixedTime() {
    TIME_FIELDS fields = {(SHORT)FixedTimeYear, 1, 1, 0, 0, 0, 0, 0};
    LARGE_INTEGER local, system;
    RtlTimeFieldsToTime(&fields, &local);
    ExLocalTimeToSystemTime(&local, &system);
    return system;
}

struct TIMES {
    LARGE_INTEGER Creation, LastAccess, LastWrite, Change;
    ULONG Attributes;
};

TIMES TimesOf(QUERY* Query) {
    HELD_FCB* owner = Owner(Query);
    RECORD_VIEW view = Refreshed(Query, owner, OwnerLink(Query), FCB_STATE_STALE_TIMES | FCB_STATE_STALE_ATTRIBUTES);
    TIMES times = {view.CreationTime, view.LastAccessTime, view.LastWriteTime, {}, AnsweredAttributes(Query, view)};
    if (IsRoot(owner->Fcb)) times.Creation = times.LastAccess = times.LastWrite = RootFixedTime();
    if (KeepsChangeTimes(Query->Vcb)) times.Change = view.ChangeTime;
    return times;
}

// The basic and network-open records share the times and attributes.
template <typename RECORD>
VOID FillTimes(RECORD* Record, const TIMES& Times) {
    Record->CreationTime = Times.Creation;
    Record->LastAccessTime = Times.LastAccess;
    Record->LastWriteTime = Times.LastWrite;
    Record->ChangeTime = Times.Change;
    Record->FileAttributes = Times.Attributes;
}

// A file's allocation size: from its size where the volume derives it, else as the serving
// process reported it.
LARGE_INTEGER AllocationSizeOf(QUERY* Query) {
    PFCB fcb = Query->File.Fcb;
    if (AllocationFollowsSize(Query->Vcb)) {
        LONGLONG size = std::max(fcb->Header.AllocationSize.QuadPart, fcb->Header.FileSize.QuadPart);
        ULONG unit = Query->Vcb->BytesPerSector;
        if (unit != 0) size = (size + unit - 1) / unit * unit;
        return {.QuadPart = size};
    }
    return Refreshed(Query, &Query->File, Query->Link, FCB_STATE_STALE_ALLOCATION).ReportedAllocationSize;
}

BOOLEAN IsDirectoryRecord(PFCB Fcb) { return NodeType(Fcb) != VEXO_NTC_FCB; }

VOID FsQueryBasicInfo(QUERY* Query) {
    FILE_BASIC_INFORMATION record = {};
    FillTimes(&record, TimesOf(Query));
    FsPutOutput(&Query->Out, &record, sizeof(record));
}

VOID FsQueryStandardInfo(QUERY* Query) {
    PFCB fcb = Query->File.Fcb;
    FILE_STANDARD_INFORMATION record = {};
    record.NumberOfLinks = fcb->LinkCount;
    record.DeletePending = Query->Link != NULL && (Query->Link->Flags & LINK_FLAG_DELETE_PENDING) != 0;
    if (IsDirectoryRecord(fcb)) {
        record.Directory = TRUE;
    } else {
        record.AllocationSize = AllocationSizeOf(Query);
        record.EndOfFile = fcb->Header.FileSize;
    }
    FsPutOutput(&Query->Out, &record, sizeof(record));
}

VOID FsQueryInternalInfo(QUERY* Query) {
    FILE_INTERNAL_INFORMATION record = {};
    record.IndexNumber.QuadPart =
        (LONGLONG)Refreshed(Query, Owner(Query), OwnerLink(Query), FCB_STATE_STALE_FILE_ID).FileId;
    FsPutOutput(&Query->Out, &record, sizeof(record));
}

VOID FsQueryEaInfo(QUERY* Query) {
    FILE_EA_INFORMATION record = {0};
    FsPutOutput(&Query->Out, &record, sizeof(record));
}

VOID FsQueryPositionInfo(QUERY* Query) {
    FILE_POSITION_INFORMATION record = {Query->FileObject->CurrentByteOffset};
    FsPutOutput(&Query->Out, &record, sizeof(record));
}

// The counted name and as much of it as fits.
VOID PutName(FS_OUTPUT* Out, const VOID* Name, ULONG Bytes) {
    FsPutOutput(Out, &Bytes, sizeof(ULONG));
    FsPutOutput(Out, Name, Bytes);
}

VOID FsQueryNameInfo(QUERY* Query) { PutName(&Query->Out, Query->Link->FullName.Buffer, Query->Link->FullName.Length); }

VOID FsQueryAllInfo(QUERY* Query) {
    FsQueryBasicInfo(Query);
    FsQueryStandardInfo(Query);
    FsQueryInternalInfo(Query);
    FsQueryEaInfo(Query);
    FsPutZeros(&Query->Out, sizeof(FILE_ACCESS_INFORMATION));
    FsQueryPositionInfo(Query);
    FsPutZeros(&Query->Out, sizeof(FILE_MODE_INFORMATION) + sizeof(FILE_ALIGNMENT_INFORMATION));
    FsQueryNameInfo(Query);
}

// The short name is asked each time; the information that comes with it refreshes a stale
// record as a refresh would.
VOID FsQueryAlternateNameInfo(QUERY* Query) {
    PFCB fcb = Query->File.Fcb;
    WCHAR shortName[ShortNameCapacity / sizeof(WCHAR)];
    USHORT length = ShortNameCapacity;
    UMCB_FILE_INFORMATION info = AskInformation(Query->IrpContext, fcb, Query->Link, shortName, &length);
    if (length == 0) ExRaiseStatus(STATUS_OBJECT_NAME_NOT_FOUND);
    constexpr ULONG marks = FCB_STATE_STALE_TIMES | FCB_STATE_STALE_ATTRIBUTES | FCB_STATE_STALE_FILE_ID;
    if (fcb->FcbState & marks) {
        ChangeExclusively(Query, &Query->File, Query->Link, [&] {
            if (!(fcb->FcbState & marks)) return;
            RECORD_VIEW view = ViewOf(fcb);
            TakeInformation(Query->Vcb, fcb->FcbState, info, &view);
            StoreView(fcb, view);
            fcb->FcbState &= ~marks;
        });
    }
    PutName(&Query->Out, shortName, std::min<ULONG>(length, ShortNameCapacity));
}

VOID FsQueryNetworkOpenInfo(QUERY* Query) {
    PFCB fcb = Query->File.Fcb;
    FILE_NETWORK_OPEN_INFORMATION record = {};
    FillTimes(&record, TimesOf(Query));
    if (!IsDirectoryRecord(fcb)) {
        record.AllocationSize = AllocationSizeOf(Query);
        record.EndOfFile = fcb->Header.FileSize;
    }
    FsPutOutput(&Query->Out, &record, sizeof(record));
}

VOID FsQueryAttributeTagInfo(QUERY* Query) {
    FILE_ATTRIBUTE_TAG_INFORMATION record = {AnsweredAttributes(Query, ViewOf(Owner(Query)->Fcb)), 0};
    FsPutOutput(&Query->Out, &record, sizeof(record));
}

VOID FsQueryNetworkPhysicalNameInfo(QUERY* Query) {
    ULONG length = 0;
    FsPutOutput(&Query->Out, &length, sizeof(length));
}

// The one name the driver knows, when the serving process does not keep links.
VOID PutOwnLink(QUERY* Query) {
    PLINK_OBJECT link = Query->Link;
    ULONG nameBytes = link->LastComponent.Length;
    FILE_LINKS_INFORMATION header = {LinkEntryFixedBytes + nameBytes, 0, {}};
    if (header.BytesNeeded > Query->Out.Length) {
        FsPutOutput(&Query->Out, &header, FIELD_OFFSET(FILE_LINKS_INFORMATION, Entry));
        ExRaiseStatus(STATUS_BUFFER_OVERFLOW);
    }
    header.EntriesReturned = 1;
    header.Entry.ParentFileId = link->ParentLink != NULL ? (LONGLONG)link->ParentLink->Fcb->FileId : 0;
    header.Entry.FileNameLength = nameBytes / sizeof(WCHAR);
    FsPutOutput(&Query->Out, &header, LinkEntryFixedBytes);
    FsPutOutput(&Query->Out, link->LastComponent.Buffer, nameBytes);
}

// STATUS_PENDING when the request went to the backing file and was completed there.
NTSTATUS FsQueryHardLinkInfo(QUERY* Query) {
    if (Query->Out.Length < FIELD_OFFSET(FILE_LINKS_INFORMATION, Entry)) ExRaiseStatus(STATUS_INFO_LENGTH_MISMATCH);
    PFCB fcb = Query->File.Fcb;
    if (!(Query->Vcb->VcbOptions & VCB_OPTION_HARD_LINKS) || Query->TypeOfOpen != UserFileOpen) {
        PutOwnLink(Query);
        return STATUS_SUCCESS;
    }
    if (fcb->FcbState & FCB_STATE_BACKING_FILE) {
        NTSTATUS status = FsForwardToBackingFile(Query->IrpContext, Query->Irp, fcb->BackingFileObject, TRUE);
        FsCompleteRequest(Query->IrpContext, Query->Irp, status);
        return STATUS_PENDING;
    }
    ULONG information = 0;
    NTSTATUS status = FsSendHardLinksRequest(Query->IrpContext, Query->Vcb, fcb, Query->Ccb, Query->Out.Buffer,
                                             Query->Out.Length, &information);
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) ExRaiseStatus(status);
    Query->Out.Offset = information;
    if (((PFILE_LINKS_INFORMATION)Query->Out.Buffer)->BytesNeeded > Query->Out.Length) return STATUS_BUFFER_OVERFLOW;
    return status;
}

// Whether the class also needs a named stream's file record.
BOOLEAN UsesMainRecord(FILE_INFORMATION_CLASS Class) {
    return Class == FileAllInformation || Class == FileBasicInformation || Class == FileInternalInformation ||
           Class == FileAttributeTagInformation || Class == FileNetworkOpenInformation;
}

BOOLEAN ChannelClosing(PVCB Vcb) { return Vcb->Channel != NULL && Vcb->Channel->Closing; }

// The file's resource shared, unless the thread holds it already; FALSE when it would wait and
// may not.
BOOLEAN AcquireShared(QUERY* Query, HELD_FCB* Held, PFCB Fcb) {
    Held->Fcb = Fcb;
    if (ExIsResourceAcquiredSharedLite(Fcb->Header.Resource)) {
        Held->HeldBefore = TRUE;
        return TRUE;
    }
    if (!FsAcquireSharedFcb(Query->IrpContext, Fcb)) return FALSE;
    Held->Taken = TRUE;
    return TRUE;
}

VOID Release(QUERY* Query) {
    if (Query->Main.Taken) ExReleaseResourceLite(Query->Main.Fcb->Header.Resource);
    if (Query->File.Taken) ExReleaseResourceLite(Query->File.Fcb->Header.Resource);
    if (Query->VcbTaken) ExReleaseResourceLite(&Query->Vcb->Resource);
    Query->Main.Taken = Query->File.Taken = Query->VcbTaken = FALSE;
}

// FALSE when a resource would have to be waited for and the request may not.
BOOLEAN AcquireForClass(QUERY* Query, FILE_INFORMATION_CLASS Class, PFCB Fcb) {
    if (Class == FileNameInformation || Class == FileAllInformation) {
        if (!FsAcquireExclusiveVcb(Query->IrpContext, Query->Vcb, FALSE)) return FALSE;
        Query->VcbTaken = TRUE;
    }
    BOOLEAN skipFile = Class == FileNameInformation && Query->TypeOfOpen == UserFileOpen && ChannelClosing(Query->Vcb);
    if (!skipFile && !AcquireShared(Query, &Query->File, Fcb)) return FALSE;
    Query->File.Fcb = Fcb;
    if (!skipFile) FsVerifyFcb(Query->IrpContext, Fcb, Query->Link);
    if (IsStream(Fcb) && UsesMainRecord(Class) && Query->Link->ParentLink != NULL)
        return AcquireShared(Query, &Query->Main, Query->Link->ParentLink->Fcb);
    return TRUE;
}

// The class's answer; STATUS_PENDING when its request was completed elsewhere.
NTSTATUS Dispatch(QUERY* Query, FILE_INFORMATION_CLASS Class) {
    switch (Class) {
    case FileBasicInformation: FsQueryBasicInfo(Query); break;
    case FileStandardInformation: FsQueryStandardInfo(Query); break;
    case FileInternalInformation: FsQueryInternalInfo(Query); break;
    case FileEaInformation: FsQueryEaInfo(Query); break;
    case FileNameInformation: FsQueryNameInfo(Query); break;
    case FilePositionInformation: FsQueryPositionInfo(Query); break;
    case FileAllInformation: FsQueryAllInfo(Query); break;
    case FileAlternateNameInformation: FsQueryAlternateNameInfo(Query); break;
    case FileStreamInformation:
        return FsSendNamedStreamsRequest(Query->IrpContext, Query->Irp, Query->File.Fcb, Query->Ccb);
    case FileNetworkOpenInformation: FsQueryNetworkOpenInfo(Query); break;
    case FileAttributeTagInformation: FsQueryAttributeTagInfo(Query); break;
    case FileHardLinkInformation: return FsQueryHardLinkInfo(Query);
    case FileNetworkPhysicalNameInformation: FsQueryNetworkPhysicalNameInfo(Query); break;
    default: return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

BOOLEAN IsServedClass(FILE_INFORMATION_CLASS Class) {
    switch (Class) {
    case FileBasicInformation:
    case FileStandardInformation:
    case FileInternalInformation:
    case FileEaInformation:
    case FileNameInformation:
    case FilePositionInformation:
    case FileAllInformation:
    case FileAlternateNameInformation:
    case FileStreamInformation:
    case FileNetworkOpenInformation:
    case FileAttributeTagInformation:
    case FileHardLinkInformation:
    case FileNetworkPhysicalNameInformation: return TRUE;
    default: return FALSE;
    }
}

// Checks that need no record held: a refusal, or STATUS_PENDING once posted.
NTSTATUS Precheck(QUERY* Query, FILE_INFORMATION_CLASS Class, PFCB Fcb) {
    if (!IsServedClass(Class)) return STATUS_INVALID_PARAMETER;
    if (Class == FileAlternateNameInformation) {
        if (IsStream(Fcb)) return STATUS_INVALID_PARAMETER;
        if (!HasShortNames(Query->Vcb)) return STATUS_NOT_SUPPORTED;
    }
    BOOLEAN asks = Class == FileAlternateNameInformation || Class == FileStreamInformation;
    if (asks && !CanWait(Query->IrpContext)) return FsPostRequest(Query->IrpContext, Query->Irp);
    return STATUS_SUCCESS;
}

PLINK_OBJECT FirstLink(PFCB Fcb) {
    return IsListEmpty(&Fcb->LinkList) ? NULL : CONTAINING_RECORD(Fcb->LinkList.Flink, LINK_OBJECT, FcbLinks);
}

}  // namespace

NTSTATUS FsCommonQueryInformation(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    QUERY query = {};
    query.IrpContext = IrpContext;
    query.Irp = irp;
    query.FileObject = stack->FileObject;
    PFCB fcb;
    query.TypeOfOpen = FsDecodeFileObject(stack->FileObject, &query.Vcb, &fcb, &query.Ccb);
    if (query.TypeOfOpen != UserFileOpen && query.TypeOfOpen != UserDirectoryOpen &&
        query.TypeOfOpen != DirectoryStreamFile)
        return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_PARAMETER);
    query.Link = query.Ccb != NULL ? query.Ccb->Link : FirstLink(fcb);
    if (query.Link == NULL) return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_PARAMETER);
    FILE_INFORMATION_CLASS infoClass = stack->Parameters.QueryFile.FileInformationClass;
    NTSTATUS status = Precheck(&query, infoClass, fcb);
    if (status != STATUS_SUCCESS) return status == STATUS_PENDING ? status : FsCompleteRequest(IrpContext, irp, status);
    query.Out = {(PUCHAR)irp->AssociatedIrp.SystemBuffer, stack->Parameters.QueryFile.Length, 0};
    try {
        if (!AcquireForClass(&query, infoClass, fcb)) {
            Release(&query);
            return FsPostRequest(IrpContext, irp);
        }
        status = Dispatch(&query, infoClass);
    } catch (const NT_RAISED_STATUS& raised) {
        Release(&query);
        if (raised.Status != STATUS_BUFFER_OVERFLOW) throw;
        status = raised.Status;
    }
    Release(&query);
    if (status == STATUS_PENDING) return status;
    if (status == STATUS_SUCCESS && FsOutputOverflowed(query.Out)) status = STATUS_BUFFER_OVERFLOW;
    irp->IoStatus.Information = NT_ERROR(status) ? 0 : FsOutputWritten(query.Out);
    return FsCompleteRequest(IrpContext, irp, status);
}

NTSTATUS FsdQueryInformation(PDEVICE_OBJECT VolumeDevice, PIRP Irp) {
    return FsRunRequest(Irp, IoIsOperationSynchronous(Irp), FsCommonQueryInformation);
}
