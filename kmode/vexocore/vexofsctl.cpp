// The private control codes sent to a volume on a handle of the volume itself: the external
// change notice, the metadata and name cache switches, the block cache's state and its
// switches, the maximum
// file size and the permission to dismount. A code checks its open and its buffer sizes
// before it takes the volume, and changes nothing until its value passed too.
#include "vexofsctl.h"

#include <mcache.h>
#include <storlib.h>
#include <umcbfile.h>

#include "channel.h"
#include "eventlog.h"
#include "filereq.h"
#include "vexoprocs.h"

namespace {

constexpr ULONG LINE_CACHE_STATE_OUTPUT = 2631;
constexpr ULONG LINE_KERNEL_CACHE_OPEN = 2668;

// A code that takes an input of any length.
constexpr ULONG ANY_LENGTH = MAXULONG;

// Runs with the volume held exclusively; Buffer is the system buffer, input and output.
typedef NTSTATUS (*VOLUME_CODE_ROUTINE)(PIRP_CONTEXT IrpContext, PVCB Vcb, PVOID Buffer, PULONG_PTR Information);

struct VOLUME_CODE {
    ULONG Code;
    ULONG InputLength;   // exactly, or ANY_LENGTH
    ULONG OutputLength;  // exactly
    VOLUME_CODE_ROUTINE Routine;
    ULONG SizeLogLine;  // a wrong size is also written to the event log, when not 0
    ULONG OpenLogLine;  // so is a handle that is not the volume's
};

ULONG InputValue(PVOID Buffer) { return *(PULONG)Buffer; }

// Records of closed files are no longer kept: the ones nobody uses go at once.
NTSTATUS DisableMetadataCache(PIRP_CONTEXT IrpContext, PVCB Vcb, PVOID Buffer, PULONG_PTR Information) {
    if (InputValue(Buffer) == 0) {
        Vcb->VcbState &= ~VCB_STATE_FLAG_METADATA_CACHE_OFF;
        return STATUS_SUCCESS;
    }
    Vcb->VcbState |= VCB_STATE_FLAG_METADATA_CACHE_OFF;
    FsDeleteLinkSubtree(IrpContext, Vcb);
    return STATUS_SUCCESS;
}

// The names missing so far go with the switch to off: while off, the serving process has no
// reason to tell of names it adds, and a name kept would hide its file once the cache is on.
NTSTATUS DisableNameCache(PIRP_CONTEXT IrpContext, PVCB Vcb, PVOID Buffer, PULONG_PTR Information) {
    if (InputValue(Buffer) == 0) {
        Vcb->VcbState &= ~VCB_STATE_FLAG_NAME_CACHE_OFF;
        return STATUS_SUCCESS;
    }
    Vcb->VcbState |= VCB_STATE_FLAG_NAME_CACHE_OFF;
    NameCachePurgeVolume(Vcb);
    return STATUS_SUCCESS;
}

ULONG CacheState(PVCB Vcb) {
    PVOLUME_CACHE cache = Vcb->VolumeCache;
    if ((Vcb->VcbState & VCB_STATE_FLAG_BLOCK_CACHE_UNUSED) || cache == NULL) return VEXO_CACHE_STATE_OFF;
    return cache->UserBufferMode ? VEXO_CACHE_STATE_USER_BUFFERS : VEXO_CACHE_STATE_KERNEL_MEMORY;
}

NTSTATUS QueryCacheState(PIRP_CONTEXT IrpContext, PVCB Vcb, PVOID Buffer, PULONG_PTR Information) {
    *(PULONG)Buffer = CacheState(Vcb);
    *Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// The block cache switches. The serving process's buffers cannot be attached, so there are
// none to detach from. Every file is held too while the cache goes off, so no request of a
// file meets it half switched, and its blocks are written back and dropped before the flag
// sends the files' requests past it.
NTSTATUS DisableBlockCache(PIRP_CONTEXT IrpContext, PVCB Vcb, PVOID Buffer, PULONG_PTR Information) {
    FsAcquireAllFiles(Vcb);
    if (Vcb->VolumeCache != NULL) CacheClearKernelMemoryMode(Vcb->VolumeCache);
    FsBlockCacheFlushVolume(Vcb, TRUE);
    Vcb->VcbState |= VCB_STATE_FLAG_BLOCK_CACHE_UNUSED;
    FsReleaseAllFiles(Vcb);
    return STATUS_SUCCESS;
}

NTSTATUS EnableKernelCache(PIRP_CONTEXT IrpContext, PVCB Vcb, PVOID Buffer, PULONG_PTR Information) {
    if (Vcb->VolumeCache != NULL) CacheSetKernelMemoryMode(Vcb->VolumeCache);
    Vcb->VcbState &= ~VCB_STATE_FLAG_BLOCK_CACHE_UNUSED;
    return STATUS_SUCCESS;
}

NTSTATUS SetMaxFileSize(PIRP_CONTEXT IrpContext, PVCB Vcb, PVOID Buffer, PULONG_PTR Information) {
    LONGLONG size = *(PLONGLONG)Buffer;
    if (size < 0) return STATUS_INVALID_PARAMETER;
    if (Vcb->VcbState & VCB_STATE_FLAG_DISMOUNTED) return STATUS_VOLUME_DISMOUNTED;
    Vcb->MaxFileSize = (ULONGLONG)size;
    return STATUS_SUCCESS;
}

NTSTATUS AllowDismount(PIRP_CONTEXT IrpContext, PVCB Vcb, PVOID Buffer, PULONG_PTR Information) {
    ULONG value = InputValue(Buffer);
    if (value > 1) return STATUS_INVALID_PARAMETER;
    if (value) Vcb->VcbState |= VCB_STATE_FLAG_DISMOUNT_ALLOWED;
    else Vcb->VcbState &= ~VCB_STATE_FLAG_DISMOUNT_ALLOWED;
    return STATUS_SUCCESS;
}

const VOLUME_CODE VolumeCodes[] = {
    {FSCTL_VEXO_DISABLE_METADATA_CACHE, sizeof(ULONG), 0, DisableMetadataCache, 0, 0},
    {FSCTL_VEXO_DISABLE_NAME_CACHE, sizeof(ULONG), 0, DisableNameCache, 0, 0},
    {FSCTL_VEXO_QUERY_CACHE_STATE, 0, sizeof(ULONG), QueryCacheState, LINE_CACHE_STATE_OUTPUT, 0},
    {FSCTL_VEXO_DISABLE_CACHE, ANY_LENGTH, 0, DisableBlockCache, 0, 0},
    {FSCTL_VEXO_ENABLE_KERNEL_CACHE, ANY_LENGTH, 0, EnableKernelCache, 0, LINE_KERNEL_CACHE_OPEN},
    {FSCTL_VEXO_SET_MAX_FILE_SIZE, sizeof(ULONGLONG), 0, SetMaxFileSize, 0, 0},
    {FSCTL_VEXO_ALLOW_DISMOUNT, sizeof(ULONG), 0, AllowDismount, 0, 0},
};

const VOLUME_CODE* FindVolumeCode(ULONG Code) {
    for (const VOLUME_CODE& entry : VolumeCodes) {
        if (entry.Code == Code) return &entry;
    }
    return NULL;
}

BOOLEAN IsVolumeHandle(PFILE_OBJECT FileObject, PVCB* Vcb) {
    PFCB fcb;
    PCCB ccb;
    return FileObject != NULL && FsDecodeFileObject(FileObject, Vcb, &fcb, &ccb) == UserVolumeOpen;
}

BOOLEAN HasExactSizes(const VOLUME_CODE& Entry, PIO_STACK_LOCATION Stack) {
    ULONG input = Stack->Parameters.FileSystemControl.InputBufferLength;
    ULONG output = Stack->Parameters.FileSystemControl.OutputBufferLength;
    BOOLEAN inputFits = Entry.InputLength == ANY_LENGTH || input == Entry.InputLength;
    if (inputFits && output == Entry.OutputLength) return TRUE;
    if (Entry.SizeLogLine != 0) EVENTLOG_WRITE(STATUS_INVALID_PARAMETER, Entry.SizeLogLine, "%u %u", input, output);
    return FALSE;
}

// The external change notice. The path is walked through the records the volume has cached:
// what it names loses what the driver knew of it, and the volume's watchers hear of the change.

constexpr ULONG CHANGE_NAME_OFFSET = FIELD_OFFSET(VEXO_EXTERNAL_CHANGE, Name);

// A notice whose record is whole and whose path could name a file below the root.
BOOLEAN IsWellFormedChange(PVOID Buffer, ULONG InputLength) {
    if (InputLength < CHANGE_NAME_OFFSET) return FALSE;
    PVEXO_EXTERNAL_CHANGE change = (PVEXO_EXTERNAL_CHANGE)Buffer;
    if (change->Action < VEXO_CHANGE_ADDED || change->Action > VEXO_CHANGE_MODIFIED_NOT_INVALIDATE) return FALSE;
    if (change->NameLength > MAXUSHORT || InputLength != CHANGE_NAME_OFFSET + change->NameLength) return FALSE;
    if (change->NameLength % sizeof(WCHAR) != 0 || change->NameLength < 2 * sizeof(WCHAR)) return FALSE;
    return change->Name[0] == u'\\';
}

// The component of Path that starts at Offset (bytes), up to the next backslash.
UNICODE_STRING ComponentAt(PCUNICODE_STRING Path, USHORT Offset) {
    UNICODE_STRING component;
    component.Buffer = (PWSTR)((PUCHAR)Path->Buffer + Offset);
    USHORT end = Offset;
    while (end < Path->Length && Path->Buffer[end / sizeof(WCHAR)] != u'\\') end += sizeof(WCHAR);
    component.Length = component.MaximumLength = (USHORT)(end - Offset);
    return component;
}

// The deepest cached link on Path's way down from the root; *Missing is the offset of the
// first component without one (Path's length when every component has one).
PLINK_OBJECT WalkCachedPath(PIRP_CONTEXT IrpContext, PVCB Vcb, PCUNICODE_STRING Path, BOOLEAN CaseSensitive,
                            PUSHORT Missing) {
    PLINK_OBJECT link = CONTAINING_RECORD(Vcb->RootDcb->LinkList.Flink, LINK_OBJECT, FcbLinks);
    USHORT offset = sizeof(WCHAR);
    while (offset < Path->Length) {
        UNICODE_STRING component = ComponentAt(Path, offset);
        PLINK_OBJECT child = component.Length != 0 ? FsFindChildByName(IrpContext, link, &component, CaseSensitive)
                                                   : NULL;
        if (child == NULL) break;
        link = child;
        offset = (USHORT)(offset + component.Length + sizeof(WCHAR));
    }
    *Missing = offset < Path->Length ? offset : Path->Length;
    return link;
}

// A record that is not in good condition no longer names anything: it leaves the tree, and
// the walk is made again without it.
PLINK_OBJECT WalkToGoodRecord(PIRP_CONTEXT IrpContext, PVCB Vcb, PCUNICODE_STRING Path, BOOLEAN CaseSensitive,
                              PUSHORT Missing) {
    for (;;) {
        PLINK_OBJECT link = WalkCachedPath(IrpContext, Vcb, Path, CaseSensitive, Missing);
        if (link->Fcb == Vcb->RootDcb || link->Fcb->FcbCondition == FcbGood) return link;
        FsRemoveNameLink(IrpContext, link);
    }
}

// A file the volume has no record of: the parent forgets that the name was missing, and on a
// volume with short names every short name missing there too, since the file may have been
// asked for by its short name.
VOID ForgetMissingName(PVCB Vcb, PLINK_OBJECT Parent, PCUNICODE_STRING Path, USHORT Missing, BOOLEAN CaseSensitive) {
    UNICODE_STRING name = ComponentAt(Path, Missing);
    if (Missing + name.Length != Path->Length) return;  // a directory on the way is missing
    NameCacheRemove(Parent, &name, CaseSensitive);
    BOOLEAN streamName = name.Length != 0 && name.Buffer[0] == u':';
    if ((Vcb->VcbState & VCB_STATE_FLAG_MOUNT_0010) && !streamName) NameCachePurgeShortNames(Parent);
}

// Action 6: the record takes the serving process's answer for the file, the cached data
// goes (the block cache's written back first, as it is the driver's own). An answer that cannot be had leaves the record to be asked again at the next open.
VOID RefreshRecord(PIRP_CONTEXT IrpContext, PVCB Vcb, PLINK_OBJECT Link) {
    PFCB fcb = Link->Fcb;
    UMCB_FILE_INFORMATION info = {};
    NTSTATUS status;
    FsAcquireExclusiveFcb(IrpContext, fcb);
    if (fcb->FcbState & FCB_STATE_BACKING_FILE) {
        status = BackingFileQueryInfo(fcb, &info, NULL, NULL);
    } else {
        status = FsSendGetFileInfoRequest(IrpContext, NULL, NULL, NULL, Link->ParentLink, &Link->LastComponent, &info,
                                          NULL, NULL, NULL, NULL);
    }
    if (!NT_SUCCESS(status)) {
        ExReleaseResourceLite(fcb->Header.Resource);
        FsPurgeLinks(IrpContext, fcb, NULL);
        return;
    }
    fcb->CreationTime.QuadPart = (LONGLONG)info.CreationTime;
    fcb->LastAccessTime.QuadPart = (LONGLONG)info.LastAccessTime;
    fcb->LastWriteTime.QuadPart = (LONGLONG)info.LastWriteTime;
    if (Vcb->VcbState & VCB_STATE_FLAG_CHANGE_TIMES) fcb->ChangeTime.QuadPart = (LONGLONG)info.ChangeTime;
    fcb->Header.FileSize.QuadPart = info.EndOfFile;
    fcb->Header.ValidDataLength.QuadPart = info.EndOfFile;
    fcb->Header.AllocationSize.QuadPart = info.AllocationSize;
    if (!(Vcb->VcbOptions & VCB_OPTION_ALLOCATION_FOLLOWS_SIZE)) fcb->ReportedAllocationSize.QuadPart = info.AllocationSize;
    fcb->Attributes = info.FileAttributes;
    if (info.FileId != 0) fcb->FileId = info.FileId;
    fcb->FcbState &= ~FCB_STATE_STALE_INFORMATION;
    if (NodeType(fcb) == VEXO_NTC_FCB) {
        FsBlockCacheDropRange(fcb, NULL, 0, TRUE, TRUE, PsGetCurrentThread());
        FsSetBlockCacheFileSize(fcb, fcb->Header.FileSize.QuadPart);
    }
    PSECTION_OBJECT_POINTERS sections = &fcb->SectionObjectPointers;
    if (sections->ImageSectionObject != NULL) MmFlushImageSection(sections, MmFlushForWrite);
    if (sections->DataSectionObject != NULL) CcPurgeCacheSection(sections, NULL, 0, FALSE);
    ExReleaseResourceLite(fcb->Header.Resource);
}

VOID MarkStale(PIRP_CONTEXT IrpContext, PFCB Fcb, ULONG Marks) {
    FsAcquireExclusiveFcb(IrpContext, Fcb);
    Fcb->FcbState |= Marks;
    ExReleaseResourceLite(Fcb->Header.Resource);
}

// What the driver knew of a file it has a record of goes, by the action.
VOID ForgetRecord(PIRP_CONTEXT IrpContext, PVCB Vcb, PLINK_OBJECT Link, ULONG Action) {
    PFCB fcb = Link->Fcb;
    switch (Action) {
    case VEXO_CHANGE_ADDED:
    case VEXO_CHANGE_REMOVED:
    case VEXO_CHANGE_MODIFIED:
        // Every name of the file leaves its directory's tree, this one too: the next open asks.
        FsPurgeLinks(IrpContext, fcb, NULL);
        break;
    case VEXO_CHANGE_METADATA_MODIFIED: {
        ULONG marks = FCB_STATE_STALE_TIMES | FCB_STATE_STALE_ATTRIBUTES;
        if (Vcb->VcbState & VCB_STATE_FLAG_MOUNT_0020) marks |= FCB_STATE_STALE_FILE_ID;  // opened by file id
        MarkStale(IrpContext, fcb, marks);
        break;
    }
    case VEXO_CHANGE_ALLOCATION_SIZE_MODIFIED:
        if (!(Vcb->VcbOptions & VCB_OPTION_ALLOCATION_FOLLOWS_SIZE)) MarkStale(IrpContext, fcb, FCB_STATE_STALE_ALLOCATION);
        break;
    case VEXO_CHANGE_MODIFIED_NOT_INVALIDATE:
        RefreshRecord(IrpContext, Vcb, Link);
        break;
    }
}

ULONG WatcherAction(ULONG Action) {
    if (Action == VEXO_CHANGE_ADDED) return FILE_ACTION_ADDED;
    if (Action == VEXO_CHANGE_REMOVED) return FILE_ACTION_REMOVED;
    return FILE_ACTION_MODIFIED;
}

// The path stays in the request's buffer: it names the file for the report whatever the walk
// purged. Runs with the volume held exclusively.
NTSTATUS ApplyExternalChange(PIRP_CONTEXT IrpContext, PVCB Vcb, PVEXO_EXTERNAL_CHANGE Change) {
    UNICODE_STRING path = {(USHORT)Change->NameLength, (USHORT)Change->NameLength, Change->Name};
    // Exact-case look-ups on a volume with case-sensitive names.
    BOOLEAN caseSensitive = (Vcb->VcbState & VCB_STATE_FLAG_MOUNT_0400) != 0;
    USHORT missing;
    PLINK_OBJECT link = WalkToGoodRecord(IrpContext, Vcb, &path, caseSensitive, &missing);
    if (missing < path.Length) {
        ForgetMissingName(Vcb, link, &path, missing, caseSensitive);
    } else {
        ForgetRecord(IrpContext, Vcb, link, Change->Action);
    }
    UNICODE_STRING last;
    LastNameComponent(&path, &last);
    USHORT offset = last.Buffer != NULL ? (USHORT)((PUCHAR)last.Buffer - (PUCHAR)path.Buffer) : 0;
    FsRtlNotifyFullReportChange((PNOTIFY_SYNC)Vcb->NotifySync, &Vcb->DirNotifyList, (PSTRING)&path, offset, NULL,
                                NULL, FILE_NOTIFY_VALID_MASK, WatcherAction(Change->Action), NULL);
    return STATUS_SUCCESS;
}

// The notice speaks for the serving process: only it may purge what the volume caches and
// show the watchers a change. Asked on the sender's thread, before any posting.
BOOLEAN IsServingProcessSender(PVCB Vcb) {
    return Vcb->Channel != NULL && !Vcb->Channel->Closing && PsGetCurrentProcessId() == Vcb->Channel->ServingProcessId;
}

NTSTATUS NotifyExternalChange(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PVCB vcb;
    if (!IsVolumeHandle(stack->FileObject, &vcb)) return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    if (!IsServingProcessSender(vcb)) return FsCompleteRequest(IrpContext, Irp, STATUS_ACCESS_DENIED);
    if (!(IrpContext->Flags & IRP_CONTEXT_FLAG_WAIT)) return FsPostRequest(IrpContext, Irp);
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    if (!IsWellFormedChange(buffer, stack->Parameters.FileSystemControl.InputBufferLength))
        return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    FsAcquireExclusiveVcb(IrpContext, vcb, FALSE);
    NTSTATUS status = ApplyExternalChange(IrpContext, vcb, (PVEXO_EXTERNAL_CHANGE)buffer);
    ExReleaseResourceLite(&vcb->Resource);
    return FsCompleteRequest(IrpContext, Irp, status);
}

}  // namespace

BOOLEAN FsIsPrivateVolumeCode(ULONG FsControlCode) {
    return FsControlCode >= FSCTL_VEXO_FIRST_VOLUME_CODE && FsControlCode <= FSCTL_VEXO_LAST_VOLUME_CODE;
}

NTSTATUS FsPrivateVolumeControl(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.FileSystemControl.FsControlCode;
    // Its input is as long as its path: no fixed sizes.
    if (code == FSCTL_VEXO_NOTIFY_EXTERNAL_CHANGE) return NotifyExternalChange(IrpContext, Irp);
    const VOLUME_CODE* entry = FindVolumeCode(code);
    // The other private codes come with their handlers.
    if (entry == NULL) return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_DEVICE_REQUEST);
    PVCB vcb;
    if (!IsVolumeHandle(stack->FileObject, &vcb)) {
        if (entry->OpenLogLine != 0) EVENTLOG_WRITE(STATUS_INVALID_PARAMETER, entry->OpenLogLine, "%x", code);
        return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    }
    if (!HasExactSizes(*entry, stack)) return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);

    if (!FsAcquireExclusiveVcb(IrpContext, vcb, FALSE)) return FsPostRequest(IrpContext, Irp);
    ULONG_PTR information = 0;
    NTSTATUS status = entry->Routine(IrpContext, vcb, Irp->AssociatedIrp.SystemBuffer, &information);
    ExReleaseResourceLite(&vcb->Resource);
    Irp->IoStatus.Information = information;
    return FsCompleteRequest(IrpContext, Irp, status);
}
