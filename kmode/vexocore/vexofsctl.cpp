// The private control codes sent to a volume on a handle of the volume itself: the table of
// codes with their sizes and gates, and the handlers of the codes that steer the volume's
// caches: the purge, the external change notice, the metadata and name cache switches, the
// block cache's state, switches and options, the maximum file size, the permission to
// dismount and the driver's identification. The process rules, the open-file snapshot and
// the backing directory have files of their own. A code checks its open and its buffer sizes
// before it takes the volume, and changes nothing until its value passed too.
#include "vexofsctlp.h"

#include <mcache.h>
#include <storlib.h>
#include <umcbfile.h>

#include "channel.h"
#include "eventlog.h"
#include "filereq.h"

namespace {

constexpr ULONG LINE_CACHE_STATE_OUTPUT = 2631;
constexpr ULONG LINE_KERNEL_CACHE_OPEN = 2668;
constexpr ULONG LINE_USER_BUFFER_CACHE_INPUT = 2710;
constexpr ULONG LINE_USER_BUFFER_CACHE_ATTACH = 2716;

// A length the code takes whatever it is (the handler checks what it needs).
constexpr ULONG ANY_LENGTH = MAXULONG;

// How a code is dispatched.
constexpr ULONG CODE_SHARED = 0x1;          // the volume is taken shared
constexpr ULONG CODE_SERVING_ONLY = 0x2;    // the rules must be on and the sender serving the volume
constexpr ULONG CODE_WAITS = 0x4;           // runs on the sender's thread, waiting for the volume
constexpr ULONG CODE_OUTPUT_AT_LEAST = 0x8;  // OutputLength is the least the output may have
constexpr ULONG CODE_ANY_HANDLE = 0x10;     // a handle of a file of the volume will do
constexpr ULONG CODE_MANAGERS_ONLY = 0x20;  // the handle must be one that may manage the volume

struct VOLUME_CODE {
    ULONG Code;
    ULONG InputLength;   // exactly, or ANY_LENGTH
    ULONG OutputLength;  // exactly, or ANY_LENGTH, or the least with CODE_OUTPUT_AT_LEAST
    ULONG Flags;         // CODE_*
    VOLUME_CODE_ROUTINE Routine;
    ULONG SizeLogLine;  // a wrong size is also written to the event log, when not 0
    ULONG OpenLogLine;  // so is a handle that is not the volume's
};

ULONG InputValue(PVOLUME_CODE_REQUEST Request) { return *(PULONG)Request->Buffer; }

NTSTATUS AnswerValue(PVOLUME_CODE_REQUEST Request, ULONG Value) {
    *(PULONG)Request->Buffer = Value;
    Request->Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// Records of closed files are no longer kept: the ones nobody uses go at once.
NTSTATUS DisableMetadataCache(PVOLUME_CODE_REQUEST Request) {
    PVCB vcb = Request->Vcb;
    if (InputValue(Request) == 0) {
        vcb->VcbState &= ~VCB_STATE_FLAG_METADATA_CACHE_OFF;
        return STATUS_SUCCESS;
    }
    vcb->VcbState |= VCB_STATE_FLAG_METADATA_CACHE_OFF;
    FsDeleteLinkSubtree(Request->IrpContext, vcb);
    return STATUS_SUCCESS;
}

// The names missing so far go with the switch to off: while off, the serving process has no
// reason to tell of names it adds, and a name kept would hide its file once the cache is on.
NTSTATUS DisableNameCache(PVOLUME_CODE_REQUEST Request) {
    PVCB vcb = Request->Vcb;
    if (InputValue(Request) == 0) {
        vcb->VcbState &= ~VCB_STATE_FLAG_NAME_CACHE_OFF;
        return STATUS_SUCCESS;
    }
    vcb->VcbState |= VCB_STATE_FLAG_NAME_CACHE_OFF;
    NameCachePurgeVolume(vcb);
    return STATUS_SUCCESS;
}

ULONG CacheState(PVCB Vcb) {
    PVOLUME_CACHE cache = Vcb->VolumeCache;
    if ((Vcb->VcbState & VCB_STATE_FLAG_BLOCK_CACHE_UNUSED) || cache == NULL) return VEXO_CACHE_STATE_OFF;
    return cache->UserBufferMode ? VEXO_CACHE_STATE_USER_BUFFERS : VEXO_CACHE_STATE_KERNEL_MEMORY;
}

NTSTATUS QueryCacheState(PVOLUME_CODE_REQUEST Request) { return AnswerValue(Request, CacheState(Request->Vcb)); }

// The block cache switches. Every file is held too while the cache goes off, so no request of
// a file meets it half switched, and its blocks are written back and dropped before the flag
// sends the files' requests past it.
NTSTATUS DisableBlockCache(PVOLUME_CODE_REQUEST Request) {
    PVCB vcb = Request->Vcb;
    FsAcquireAllFiles(vcb);
    if (vcb->VolumeCache != NULL) {
        CacheFlushAndDetachUserCache(vcb->VolumeCache, TRUE);
        CacheClearKernelMemoryMode(vcb->VolumeCache);
    }
    FsBlockCacheFlushVolume(vcb, TRUE);
    vcb->VcbState |= VCB_STATE_FLAG_BLOCK_CACHE_UNUSED;
    FsReleaseAllFiles(vcb);
    return STATUS_SUCCESS;
}

NTSTATUS EnableKernelCache(PVOLUME_CODE_REQUEST Request) {
    PVOLUME_CACHE cache = Request->Vcb->VolumeCache;
    if (cache != NULL) {
        CacheSetKernelMemoryMode(cache);
        CacheFlushAndDetachUserCache(cache, TRUE);
    }
    Request->Vcb->VcbState &= ~VCB_STATE_FLAG_BLOCK_CACHE_UNUSED;
    return STATUS_SUCCESS;
}

// The blocks move into the sender's own buffers, which its descriptor describes: a u32
// address, as every user address in the records the serving process shares with the driver
// (that memory lies below 2 GiB). It runs on the sender's thread: the descriptor, its events
// and its control page are the sender's.
NTSTATUS EnableUserBufferCache(PVOLUME_CODE_REQUEST Request) {
    PVOLUME_CACHE cache = Request->Vcb->VolumeCache;
    if (cache == NULL) return STATUS_INVALID_DEVICE_STATE;
    PVOID descriptor = (PVOID)(ULONG_PTR)*(PULONG)Request->Buffer;
    NTSTATUS status = CacheAttachUserCache(cache, descriptor);
    if (!NT_SUCCESS(status)) {
        EVENTLOG_WRITE(status, LINE_USER_BUFFER_CACHE_ATTACH, "%p", descriptor);
        return status;
    }
    CacheClearKernelMemoryMode(cache);
    Request->Vcb->VcbState &= ~VCB_STATE_FLAG_BLOCK_CACHE_UNUSED;
    return STATUS_SUCCESS;
}

// The volume option of a cache option, none for another value.
ULONG CacheOptionBit(ULONG Option) {
    if (Option == VEXO_CACHE_OPTION_DROP_AT_CLOSE) return VCB_OPTION_CACHE_DROP_AT_CLOSE;
    if (Option == VEXO_CACHE_OPTION_WRITE_THROUGH) return VCB_OPTION_CACHE_WRITE_THROUGH;
    return 0;
}

// Dropping at close starts from a cache without blocks, writing through from one without
// dirty blocks, so neither leaves older data behind the new rule.
NTSTATUS SetCacheOption(PVOLUME_CODE_REQUEST Request) {
    ULONG bit = CacheOptionBit(InputValue(Request));
    if (bit == 0) return STATUS_INVALID_PARAMETER;
    PVCB vcb = Request->Vcb;
    vcb->VcbOptions |= bit;
    if (bit == VCB_OPTION_CACHE_DROP_AT_CLOSE) {
        FsBlockCacheFlushVolume(vcb, TRUE);
    } else if (vcb->VolumeCache != NULL) {
        CacheFlushAll(vcb->VolumeCache, TRUE, PsGetCurrentThread());
    }
    return STATUS_SUCCESS;
}

NTSTATUS ClearCacheOption(PVOLUME_CODE_REQUEST Request) {
    ULONG bit = CacheOptionBit(InputValue(Request));
    if (bit == 0) return STATUS_INVALID_PARAMETER;
    Request->Vcb->VcbOptions &= ~bit;
    return STATUS_SUCCESS;
}

NTSTATUS QueryCacheOption(PVOLUME_CODE_REQUEST Request) {
    ULONG bit = CacheOptionBit(InputValue(Request));
    if (bit == 0) return STATUS_INVALID_PARAMETER;
    return AnswerValue(Request, (Request->Vcb->VcbOptions & bit) ? 1 : 0);
}

NTSTATUS SetMaxFileSize(PVOLUME_CODE_REQUEST Request) {
    LONGLONG size = *(PLONGLONG)Request->Buffer;
    if (size < 0) return STATUS_INVALID_PARAMETER;
    if (Request->Vcb->VcbState & VCB_STATE_FLAG_DISMOUNTED) return STATUS_VOLUME_DISMOUNTED;
    Request->Vcb->MaxFileSize = (ULONGLONG)size;
    return STATUS_SUCCESS;
}

NTSTATUS AllowDismount(PVOLUME_CODE_REQUEST Request) {
    ULONG value = InputValue(Request);
    if (value > 1) return STATUS_INVALID_PARAMETER;
    if (value) Request->Vcb->VcbState |= VCB_STATE_FLAG_DISMOUNT_ALLOWED;
    else Request->Vcb->VcbState &= ~VCB_STATE_FLAG_DISMOUNT_ALLOWED;
    return STATUS_SUCCESS;
}

// The driver's identification, the same text for every volume and every run.
const char DriverId[VEXO_DRIVER_ID_LENGTH + 1] = "{5C2E9A41-7B03-4F6D-9E18-A4D07B3C61F2}";

NTSTATUS GetDriverId(PVOLUME_CODE_REQUEST Request) {
    RtlCopyMemory(Request->Buffer, DriverId, VEXO_DRIVER_ID_LENGTH);
    Request->Information = VEXO_DRIVER_ID_LENGTH;
    return STATUS_SUCCESS;
}

// Every file's cached data written and dropped, the storage told to flush between: what a
// purge leaves cached is only what opens bring back afterwards. Each file is taken by the
// subtree's purge itself, after the volume, since a purge may close records it would
// otherwise hold.
NTSTATUS PurgeVolume(PVOLUME_CODE_REQUEST Request) {
    PVCB vcb = Request->Vcb;
    if (vcb->VcbState & VCB_STATE_FLAG_DISMOUNTED) return STATUS_VOLUME_DISMOUNTED;
    if (vcb->Channel != NULL && vcb->Channel->Closing) return STATUS_ACCESS_DENIED;
    FsPurgeVolume(Request->IrpContext, Request->Irp, vcb, FsPurgeAfterFlush);
    return STATUS_SUCCESS;
}

constexpr ULONG RULE = CODE_SERVING_ONLY | CODE_WAITS;
constexpr ULONG RULE_QUERY = CODE_SERVING_ONLY | CODE_WAITS | CODE_SHARED;
constexpr ULONG ID_RULE = sizeof(VEXO_PROCESS_ID_RULE);

const VOLUME_CODE VolumeCodes[] = {
    {FSCTL_VEXO_PURGE_VOLUME, ANY_LENGTH, 0, CODE_WAITS, PurgeVolume, 0, 0},
    // The serving process test reads the sender's process: these run on its thread.
    {FSCTL_VEXO_SET_SERVING_PROCESS, sizeof(ULONG), 0, CODE_WAITS, FsSetServingProcessCode, 0, 0},
    {FSCTL_VEXO_QUERY_PROCESS_RESTRICTIONS, 0, sizeof(ULONG), CODE_SHARED, FsQueryProcessRestrictions, 0, 0},
    // The granted list's codes; the denied list's, in the same order after them, take these rows.
    {FSCTL_VEXO_ADD_GRANTED_PROCESS_NAME, ANY_LENGTH, 0, RULE, FsAddProcessName, 0, 0},
    {FSCTL_VEXO_REMOVE_GRANTED_PROCESS_NAME, ANY_LENGTH, 0, RULE, FsRemoveProcessName, 0, 0},
    {FSCTL_VEXO_ADD_GRANTED_PROCESS_ID, ID_RULE, 0, RULE, FsAddProcessId, 0, 0},
    {FSCTL_VEXO_REMOVE_GRANTED_PROCESS_ID, ID_RULE, 0, RULE, FsRemoveProcessId, 0, 0},
    {FSCTL_VEXO_COUNT_GRANTED_PROCESS_IDS, 0, sizeof(ULONG), RULE_QUERY, FsCountProcessIds, 0, 0},
    {FSCTL_VEXO_COUNT_GRANTED_PROCESS_NAMES, 0, sizeof(ULONG), RULE_QUERY, FsCountProcessNames, 0, 0},
    {FSCTL_VEXO_GET_GRANTED_PROCESS_NAME, sizeof(ULONG), 8, RULE_QUERY | CODE_OUTPUT_AT_LEAST, FsGetProcessName, 0, 0},
    {FSCTL_VEXO_GET_GRANTED_PROCESS_ID, sizeof(USHORT), ID_RULE, RULE_QUERY, FsGetProcessId, 0, 0},
    {FSCTL_VEXO_DISABLE_METADATA_CACHE, sizeof(ULONG), 0, 0, DisableMetadataCache, 0, 0},
    {FSCTL_VEXO_DISABLE_NAME_CACHE, sizeof(ULONG), 0, 0, DisableNameCache, 0, 0},
    {FSCTL_VEXO_SNAPSHOT_OPEN_FILES, 0, 0, 0, FsSnapshotOpenFiles, 0, 0},
    {FSCTL_VEXO_GET_OPEN_FILES_SUMMARY, 0, sizeof(VEXO_OPEN_FILES_SUMMARY), 0, FsGetOpenFilesSummary, 0, 0},
    {FSCTL_VEXO_GET_NEXT_OPEN_FILE, sizeof(VEXO_OPEN_FILE_CAPACITIES), ANY_LENGTH, 0, FsGetNextOpenFile, 0, 0},
    {FSCTL_VEXO_GET_DRIVER_ID, 0, VEXO_DRIVER_ID_LENGTH, CODE_OUTPUT_AT_LEAST | CODE_ANY_HANDLE | CODE_SHARED,
     GetDriverId, 0, 0},
    {FSCTL_VEXO_SET_CACHE_OPTION, sizeof(ULONG), 0, 0, SetCacheOption, 0, 0},
    {FSCTL_VEXO_CLEAR_CACHE_OPTION, sizeof(ULONG), 0, 0, ClearCacheOption, 0, 0},
    {FSCTL_VEXO_QUERY_CACHE_OPTION, sizeof(ULONG), sizeof(ULONG), 0, QueryCacheOption, 0, 0},
    {FSCTL_VEXO_QUERY_CACHE_STATE, 0, sizeof(ULONG), 0, QueryCacheState, LINE_CACHE_STATE_OUTPUT, 0},
    {FSCTL_VEXO_DISABLE_CACHE, ANY_LENGTH, 0, 0, DisableBlockCache, 0, 0},
    // The volume's file data comes to live in the sender's memory: only those who may manage
    // the volume put it there.
    {FSCTL_VEXO_ENABLE_USER_BUFFER_CACHE, sizeof(ULONG), 0, CODE_WAITS | CODE_MANAGERS_ONLY,
     EnableUserBufferCache, LINE_USER_BUFFER_CACHE_INPUT, 0},
    {FSCTL_VEXO_ENABLE_KERNEL_CACHE, ANY_LENGTH, 0, 0, EnableKernelCache, 0, LINE_KERNEL_CACHE_OPEN},
    {FSCTL_VEXO_SET_MAX_FILE_SIZE, sizeof(ULONGLONG), 0, 0, SetMaxFileSize, 0, 0},
    // What the backing directory holds becomes the volume's for every program, opened with the
    // sender's rights: only those who may manage the volume change it. Its handle names a
    // directory of the sender's process.
    {FSCTL_VEXO_ATTACH_BACKING_DIRECTORY, sizeof(VEXO_BACKING_DIRECTORY), 0, CODE_WAITS | CODE_MANAGERS_ONLY,
     FsAttachBackingDirectory, 0, 0},
    {FSCTL_VEXO_DETACH_BACKING_DIRECTORY, sizeof(ULONG), 0, CODE_WAITS | CODE_MANAGERS_ONLY, FsDetachBackingDirectory,
     0, 0},
    {FSCTL_VEXO_ALLOW_DISMOUNT, sizeof(ULONG), 0, 0, AllowDismount, 0, 0},
};

constexpr ULONG DENIED_LIST_OFFSET = FSCTL_VEXO_ADD_DENIED_PROCESS_NAME - FSCTL_VEXO_ADD_GRANTED_PROCESS_NAME;

const VOLUME_CODE* FindVolumeCode(ULONG Code) {
    BOOLEAN denied = Code >= FSCTL_VEXO_ADD_DENIED_PROCESS_NAME && Code <= FSCTL_VEXO_GET_DENIED_PROCESS_ID;
    ULONG row = denied ? Code - DENIED_LIST_OFFSET : Code;
    for (const VOLUME_CODE& entry : VolumeCodes) {
        if (entry.Code == row) return &entry;
    }
    return NULL;
}

BOOLEAN IsVolumeHandle(PFILE_OBJECT FileObject, PVCB* Vcb) {
    PFCB fcb;
    PCCB ccb;
    return FileObject != NULL && FsDecodeFileObject(FileObject, Vcb, &fcb, &ccb) == UserVolumeOpen;
}

// The open the code may be sent on: the volume's own, or with CODE_ANY_HANDLE any handle of
// the volume's files too.
BOOLEAN IsCodeOpen(const VOLUME_CODE& Entry, PFILE_OBJECT FileObject, PVCB* Vcb, PCCB* Ccb) {
    if (FileObject == NULL) return FALSE;
    PFCB fcb;
    TYPE_OF_OPEN type = FsDecodeFileObject(FileObject, Vcb, &fcb, Ccb);
    if (type == UserVolumeOpen) return TRUE;
    return (Entry.Flags & CODE_ANY_HANDLE) && (type == UserFileOpen || type == UserDirectoryOpen);
}

BOOLEAN LengthFits(ULONG Length, ULONG Wanted, BOOLEAN AtLeast) {
    if (Wanted == ANY_LENGTH) return TRUE;
    return AtLeast ? Length >= Wanted : Length == Wanted;
}

BOOLEAN HasCodeSizes(const VOLUME_CODE& Entry, PIO_STACK_LOCATION Stack) {
    ULONG input = Stack->Parameters.FileSystemControl.InputBufferLength;
    ULONG output = Stack->Parameters.FileSystemControl.OutputBufferLength;
    if (LengthFits(input, Entry.InputLength, FALSE) &&
        LengthFits(output, Entry.OutputLength, (Entry.Flags & CODE_OUTPUT_AT_LEAST) != 0))
        return TRUE;
    if (Entry.SizeLogLine != 0) EVENTLOG_WRITE(STATUS_INVALID_PARAMETER, Entry.SizeLogLine, "%u %u", input, output);
    return FALSE;
}

// The gate of the serving process's codes, with the volume held.
NTSTATUS CheckServingSender(PVCB Vcb) {
    if (!(Vcb->VcbState & VCB_STATE_FLAG_PROCESS_RULES)) return STATUS_INVALID_DEVICE_STATE;
    return FsIsServingProcess(Vcb) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

// FALSE when the request must be posted.
BOOLEAN AcquireVolume(PIRP_CONTEXT IrpContext, PVCB Vcb, ULONG Flags) {
    if (Flags & CODE_WAITS) IrpContext->Flags |= IRP_CONTEXT_FLAG_WAIT;
    if (Flags & CODE_SHARED) return FsAcquireSharedVcb(IrpContext, Vcb);
    return FsAcquireExclusiveVcb(IrpContext, Vcb, FALSE);
}

NTSTATUS RunVolumeCode(const VOLUME_CODE& Entry, PVOLUME_CODE_REQUEST Request) {
    if ((Entry.Flags & CODE_MANAGERS_ONLY) && !(Request->Ccb->Flags & CCB_FLAG_MANAGE_VOLUME))
        return STATUS_ACCESS_DENIED;
    if (Entry.Flags & CODE_SERVING_ONLY) {
        NTSTATUS status = CheckServingSender(Request->Vcb);
        if (!NT_SUCCESS(status)) return status;
    }
    return Entry.Routine(Request);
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
    // The serving process's own codes, passed to it.
    if (code == FSCTL_VEXO_USER_FSCTL_A || code == FSCTL_VEXO_USER_FSCTL_B) return FsFsctlUserRequest(IrpContext, Irp);
    const VOLUME_CODE* entry = FindVolumeCode(code);
    // A code of the range without a row has no handler on a volume.
    if (entry == NULL) return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_DEVICE_REQUEST);
    VOLUME_CODE_REQUEST request = {IrpContext, Irp, code};
    if (!IsCodeOpen(*entry, stack->FileObject, &request.Vcb, &request.Ccb)) {
        if (entry->OpenLogLine != 0) EVENTLOG_WRITE(STATUS_INVALID_PARAMETER, entry->OpenLogLine, "%x", code);
        return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    }
    if (!HasCodeSizes(*entry, stack)) return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);

    if (!AcquireVolume(IrpContext, request.Vcb, entry->Flags)) return FsPostRequest(IrpContext, Irp);
    request.Buffer = Irp->AssociatedIrp.SystemBuffer;
    request.InputLength = stack->Parameters.FileSystemControl.InputBufferLength;
    request.OutputLength = stack->Parameters.FileSystemControl.OutputBufferLength;
    NTSTATUS status;
    try {
        status = RunVolumeCode(*entry, &request);
    } catch (const NT_RAISED_STATUS&) {
        // The request's own handling answers the raised status; the volume must not stay held.
        ExReleaseResourceLite(&request.Vcb->Resource);
        throw;
    }
    ExReleaseResourceLite(&request.Vcb->Resource);
    Irp->IoStatus.Information = request.Information;
    return FsCompleteRequest(IrpContext, Irp, status);
}
