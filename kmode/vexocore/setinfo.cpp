// IRP_MJ_SET_INFORMATION on a file or directory of a volume: times and attributes, delete on
// close, position, allocation size, end of file and valid data length here; rename and hard
// links in rename.cpp. Each change the serving process must know is sent to it before the
// cached record takes it, and a refusal leaves the record as it was (but for basic
// information, whose values are marked stale instead).
//
// Delete, rename and link hold the volume exclusively (name links change under one lock),
// then the file record; the other classes hold only the file record, and the paging
// resource where sizes shrink.
#include <mcache.h>

#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_SETINFO

namespace {

// The test is for version 6.2 or later: 6.1 gives FALSE, while 6.2 and 10.0 give TRUE, the latter
// through the major number alone.
BOOLEAN FromWindows8() { return FsMajorVersion > 6 || (FsMajorVersion == 6 && FsMinorVersion >= 2); }

// FsCommonSetInformation uses this to pick the requests whose oplock break is waited for before
// any lock is taken.
BOOLEAN ChangesSize(FILE_INFORMATION_CLASS Class) {
    return Class == FileEndOfFileInformation || Class == FileAllocationInformation ||
           Class == FileValidDataLengthInformation;
}

// These classes take the volume exclusively in SetInformationHeld, before the file record. A class
// that adds, moves or removes a name belongs here, since walks such as the one in ChildrenCanGo
// rely on the volume lock to keep the link lists still.
BOOLEAN ChangesNames(FILE_INFORMATION_CLASS Class) {
    return Class == FileDispositionInformation || Class == FileRenameInformation || Class == FileLinkInformation;
}

PVOID SystemBuffer(PIRP Irp) { return Irp->AssociatedIrp.SystemBuffer; }

// A request of the classes that post when they would wait.
BOOLEAN PostsUnlessWaiting(FILE_INFORMATION_CLASS Class) {
    // The remaining classes go on without leave to wait and are posted by way of
    // SetInformationHeld if a lock turns out to be busy.
    return Class == FileBasicInformation || Class == FileRenameInformation || Class == FileEndOfFileInformation;
}

// The file's record for a stream's times and attributes: its main file's.
PFCB MainFileOf(PFCB Fcb, PCCB Ccb) {
    // NULL means that there is no second record to update: Fcb is not a named stream, or its link
    // has no parent. Callers then work on Fcb alone.
    if (!(Fcb->FcbState & FCB_STATE_NAMED_STREAM) || Ccb->Link->ParentLink == NULL) return NULL;
    return Ccb->Link->ParentLink->Fcb;
}

// Times and attributes.
struct BASIC_CHANGE {
    FILE_BASIC_INFORMATION Info;  // as sent: -1 times as 0, the attributes adjusted
    // FILE_NOTIFY_CHANGE_* bits gathered while the change is applied; they decide what is reported
    // and whether the parent's oplock is checked.
    ULONG Filter;
    // TRUE once a time or the attributes really took a new value. It is kept apart from Filter
    // because a new change time has no notify bit of its own.
    BOOLEAN Changed;
};

// One time of the request: -1 stops the file system from setting it on this handle and then
// changes nothing; any other non-zero value is stored.
VOID TakeTime(PLARGE_INTEGER Requested, PLARGE_INTEGER Record, PLARGE_INTEGER MainRecord, PCCB Ccb, ULONG Mark,
              ULONG Filter, BASIC_CHANGE* Change) {
    // The mark stays on the handle, so a later request through it still finds the time under the
    // user's control. The value becomes 0, which the next test treats as "leave alone", so -1 is
    // neither stored nor sent on.
    if (Requested->QuadPart == -1) {
        Ccb->Flags |= Mark;
        Requested->QuadPart = 0;
    }
    if (Requested->QuadPart == 0) return;
    *Record = *Requested;
    if (MainRecord) *MainRecord = *Requested;
    Ccb->Flags |= Mark;
    Change->Filter |= Filter;
}

// Raises instead of returning a status, so it has to run before the main file's record is acquired
// and before any cached value changes. For a directory, the directory bit is added even if the
// caller left it out.
ULONG AdjustAttributes(PFCB Fcb, ULONG Attributes) {
    BOOLEAN directory = NodeType(Fcb) != VEXO_NTC_FCB;
    if ((!directory && (Attributes & FILE_ATTRIBUTE_DIRECTORY)) || (directory && (Attributes & FILE_ATTRIBUTE_TEMPORARY)))
        ExRaiseStatus(STATUS_INVALID_PARAMETER);
    if (directory) Attributes |= FILE_ATTRIBUTE_DIRECTORY;
    // FILE_ATTRIBUTE_NORMAL has meaning only by itself. Normal with read-only, 0x81, becomes 0x01;
    // 0x80 alone stays. For a directory 0x80 has already become 0x90 by the line above, and ends
    // as 0x10.
    if (Attributes & ~FILE_ATTRIBUTE_NORMAL) Attributes &= ~FILE_ATTRIBUTE_NORMAL;
    return Attributes;
}

// The temporary state is kept twice: in the record, shared by the opens of the file, and as
// FO_TEMPORARY_FILE on this file object, where the cache manager looks when it decides how eagerly
// to write data back. Both have to move together.
VOID StoreAttributes(PFILE_OBJECT FileObject, PFCB Fcb, PFCB Main, ULONG Attributes) {
    if (Attributes & FILE_ATTRIBUTE_TEMPORARY) {
        Fcb->FcbState |= FCB_STATE_TEMPORARY;
        FileObject->Flags |= FO_TEMPORARY_FILE;
    } else {
        Fcb->FcbState &= ~FCB_STATE_TEMPORARY;
        FileObject->Flags &= ~FO_TEMPORARY_FILE;
    }
    Fcb->Attributes = Attributes;
    // A stream's record is of the plain file type, so its attributes come without the directory
    // bit. When the stream belongs to a directory, the main record's own bit is carried over, or
    // the directory would look like a file.
    if (Main) Main->Attributes = Attributes | (Main->Attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The cached values take the change and are marked stale: the next query asks again.
VOID ApplyBasicChange(PFILE_OBJECT FileObject, PFCB Fcb, PFCB Main, PCCB Ccb, BASIC_CHANGE* Change) {
    // A reference, not a copy: the -1 times turned to 0 and the change time filled in below must
    // reach the request that FsSetBasicInformation sends.
    FILE_BASIC_INFORMATION& info = Change->Info;
    PLARGE_INTEGER none = NULL;
    TakeTime(&info.CreationTime, &Fcb->CreationTime, Main ? &Main->CreationTime : none, Ccb,
             CCB_FLAG_USER_SET_CREATION, FILE_NOTIFY_CHANGE_CREATION, Change);
    TakeTime(&info.LastAccessTime, &Fcb->LastAccessTime, Main ? &Main->LastAccessTime : none, Ccb,
             CCB_FLAG_USER_SET_LAST_ACCESS, FILE_NOTIFY_CHANGE_LAST_ACCESS, Change);
    TakeTime(&info.LastWriteTime, &Fcb->LastWriteTime, Main ? &Main->LastWriteTime : none, Ccb,
             CCB_FLAG_USER_SET_LAST_WRITE, FILE_NOTIFY_CHANGE_LAST_WRITE, Change);
    TakeTime(&info.ChangeTime, &Fcb->ChangeTime, Main ? &Main->ChangeTime : none, Ccb, CCB_FLAG_USER_SET_CHANGE_TIME,
             0, Change);
    // The change time was passed with a filter of 0, so Filter cannot show that it was set. A
    // value still non-zero after TakeTime was stored; a -1 has become 0 and does not count.
    BOOLEAN changed = info.ChangeTime.QuadPart != 0;
    if (info.FileAttributes != 0) {
        StoreAttributes(FileObject, Fcb, Main, info.FileAttributes);
        Change->Filter |= FILE_NOTIFY_CHANGE_ATTRIBUTES;
    }
    changed |= Change->Filter != 0;
    Change->Changed = changed;
    if (!changed) return;
    // Any other change moves the change time to now, unless this handle has set or frozen it, in
    // this request or an earlier one. With it frozen by -1, info.ChangeTime stays 0 and the record
    // keeps its old value.
    if (!(Ccb->Flags & CCB_FLAG_USER_SET_CHANGE_TIME)) {
        KeQuerySystemTime(&info.ChangeTime);
        Fcb->ChangeTime = info.ChangeTime;
        if (Main) Main->ChangeTime = info.ChangeTime;
    }
    Fcb->FcbState |= FCB_STATE_STALE_TIMES | FCB_STATE_STALE_ATTRIBUTES;
    if (Main) Main->FcbState |= FCB_STATE_STALE_TIMES | FCB_STATE_STALE_ATTRIBUTES;
}

// From Windows 8 an open of the parent directory caching handles hears of the change.
VOID BreakParentOplock(PIRP_CONTEXT IrpContext, PIRP Irp, PLINK_OBJECT Parent) {
    // Each condition means there is nobody to tell or no means to do it: an older system, a link
    // without a parent, or a kernel that lacks the routine.
    if (!FromWindows8() || Parent == NULL || FsOptionalRoutines[OptFsRtlCheckOplockEx] == NULL) return;
    FsRtlCheckOplockEx((POPLOCK)&Parent->Fcb->Oplock, Irp, OPLOCK_FLAG_PARENT_OBJECT, NULL, NULL, NULL);
}

NTSTATUS FsSetBasicInformation(PIRP_CONTEXT IrpContext, PIRP Irp, PFILE_OBJECT FileObject, PFCB Fcb, PCCB Ccb) {
    // The work is done on a copy, so the system buffer stays as the caller filled it. The backing
    // file, which gets the same IRP, therefore still sees the -1 times.
    BASIC_CHANGE change = {*(PFILE_BASIC_INFORMATION)SystemBuffer(Irp), 0, FALSE};
    FILE_BASIC_INFORMATION& info = change.Info;
    // A request of zeros asks for nothing and ends here without touching the change time. A time
    // of -1 is not zero and goes on, because it still has to mark the handle.
    if (info.CreationTime.QuadPart == 0 && info.LastAccessTime.QuadPart == 0 && info.LastWriteTime.QuadPart == 0 &&
        info.ChangeTime.QuadPart == 0 && info.FileAttributes == 0)
        return STATUS_SUCCESS;
    if (info.FileAttributes != 0) info.FileAttributes = AdjustAttributes(Fcb, info.FileAttributes);
    // The backing file goes first: if it refuses, neither record has been changed yet.
    if (Fcb->FcbState & FCB_STATE_BACKING_FILE) {
        NTSTATUS status = FsForwardToBackingFile(IrpContext, Irp, Fcb->BackingFileObject, TRUE);
        if (!NT_SUCCESS(status)) return status;
    }
    PFCB main = MainFileOf(Fcb, Ccb);
    // Taken after the stream's own record and held across both the update and the send, so the two
    // records change together. As it is not part of SET_INFO_HOLD, both the normal path and the
    // catch below must release it.
    if (main) FsAcquireExclusiveFcb(IrpContext, main);
    NTSTATUS status;
    try {
        ApplyBasicChange(FileObject, Fcb, main, Ccb, &change);
        // Times of -1 alone only marked the handle: there is nothing to tell.
        status = change.Changed && FsRoutedToServer(Fcb, BACKING_ROUTING_BASIC_INFO)
                     ? FsSendSetBasicInfoRequest(IrpContext, Fcb->Vcb, Fcb, Ccb, &info)
                     : STATUS_SUCCESS;
    } catch (const NT_RAISED_STATUS&) {
        if (main) ExReleaseResourceLite(main->Header.Resource);
        throw;
    }
    if (main) ExReleaseResourceLite(main->Header.Resource);
    if (!NT_SUCCESS(status)) return status;
    // A new change time alone leaves Filter at 0, so watchers of the directory are not notified of
    // it.
    if (change.Filter != 0) FsReportChange(Fcb->Vcb, Fcb, &Ccb->Link->FullName, change.Filter, FILE_ACTION_MODIFIED);
    // A change of attributes alone does not reach the parent's oplock; one of these three times
    // has to be set.
    if (change.Filter & (FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_LAST_ACCESS | FILE_NOTIFY_CHANGE_LAST_WRITE))
        BreakParentOplock(IrpContext, Irp, Ccb->Link->ParentLink);
    return STATUS_SUCCESS;
}

NTSTATUS FsSetPositionInfo(PIRP Irp, PFILE_OBJECT FileObject) {
    LARGE_INTEGER offset = ((PFILE_POSITION_INFORMATION)SystemBuffer(Irp))->CurrentByteOffset;
    ULONG alignment = IoGetRelatedDeviceObject(FileObject)->AlignmentRequirement;
    // AlignmentRequirement is a mask, one less than the alignment. With 511, offset 4608 passes
    // (4608 & 511 is 0), and 4609 leaves 1 and is refused. Cached file objects may take any
    // offset, so the test is limited to unbuffered ones.
    if ((FileObject->Flags & FO_NO_INTERMEDIATE_BUFFERING) && (offset.LowPart & alignment))
        return STATUS_INVALID_PARAMETER;
    FileObject->CurrentByteOffset = offset;
    return STATUS_SUCCESS;
}

// A file object with a data section but no cache map of its own gets one for the size
// change, so the cache manager hears the new sizes; it goes again at the end.
struct TEMPORARY_CACHE_MAP {
    // Set only after FsStartCaching has returned, so the destructor undoes just what Start began
    // and leaves alone a cache map the file object already had.
    PFILE_OBJECT FileObject = NULL;
    ~TEMPORARY_CACHE_MAP() {
        if (FileObject) CcUninitializeCacheMap(FileObject, NULL, NULL);
    }
    VOID Start(PIRP Irp, PFILE_OBJECT Object, PFCB Fcb) {
        if (Object->SectionObjectPointer == NULL || Object->SectionObjectPointer->DataSectionObject == NULL) return;
        // A file object with a private cache map is already known to the cache manager, and paging
        // I/O must not start caching from inside itself.
        if (Object->PrivateCacheMap != NULL || (Irp->Flags & IRP_PAGING_IO)) return;
        FsStartCaching(Object, Fcb);
        FileObject = Object;
    }
};

BOOLEAN TellsCacheManager(PVCB Vcb, PFILE_OBJECT FileObject) {
    return !(Vcb->VcbState & VCB_STATE_FLAG_BYPASS_CACHE) && CcIsFileCached(FileObject);
}

ULONG SizeFilter(PFCB Fcb) {
    return (Fcb->FcbState & FCB_STATE_NAMED_STREAM) ? FILE_NOTIFY_CHANGE_STREAM_SIZE : FILE_NOTIFY_CHANGE_SIZE;
}

BOOLEAN AllocationFollowsSize(PVCB Vcb) { return (Vcb->VcbOptions & VCB_OPTION_ALLOCATION_FOLLOWS_SIZE) != 0; }

// A cut drops the block cache's blocks past the new end unwritten: what they hold goes to the
// serving process first, so a cut it refuses loses nothing.
NTSTATUS WriteBackPastEnd(PFCB Fcb, PLARGE_INTEGER NewSize) {
    // The length is counted from the old end of file, so this has to run before Header.FileSize is
    // lowered. Going from 10000 to 4096 flushes 5904 bytes starting at 4096.
    return FsBlockCacheFlushRange(Fcb, NewSize, Fcb->Header.FileSize.QuadPart - NewSize->QuadPart, FALSE,
                                  PsGetCurrentThread());
}

// Under the paging resource: a shrink below what a mapped view still shows is refused.
NTSTATUS LowerFileSize(PFCB Fcb, PFILE_OBJECT FileObject, LONGLONG Size) {
    LARGE_INTEGER size = {.QuadPart = Size};
    if (!MmCanFileBeTruncated(FileObject->SectionObjectPointer, &size)) return STATUS_USER_MAPPED_FILE;
    ExAcquireResourceExclusiveLite(Fcb->Header.PagingIoResource, TRUE);
    NTSTATUS flushed = WriteBackPastEnd(Fcb, &size);
    if (!NT_SUCCESS(flushed)) {
        ExReleaseResourceLite(Fcb->Header.PagingIoResource);
        return flushed;
    }
    FsSetBlockCacheFileSize(Fcb, Size);
    Fcb->Header.FileSize.QuadPart = Size;
    if (Fcb->Header.ValidDataLength.QuadPart > Size) Fcb->Header.ValidDataLength.QuadPart = Size;
    ExReleaseResourceLite(Fcb->Header.PagingIoResource);
    return STATUS_SUCCESS;
}

NTSTATUS FsSetAllocationInfo(PIRP_CONTEXT IrpContext, PIRP Irp, PFILE_OBJECT FileObject, PFCB Fcb) {
    if (NodeType(Fcb) != VEXO_NTC_FCB) return STATUS_INVALID_DEVICE_REQUEST;
    LONGLONG size = ((PFILE_ALLOCATION_INFORMATION)SystemBuffer(Irp))->AllocationSize.QuadPart;
    // Kind 10 reads all ones as "unchanged": no size with the top bit set goes out.
    if (size < 0) return STATUS_INVALID_PARAMETER;
    PVCB vcb = Fcb->Vcb;
    TEMPORARY_CACHE_MAP cacheMap;
    cacheMap.Start(Irp, FileObject, Fcb);
    Fcb->FcbState |= FCB_STATE_MODIFIED;
    FileObject->Flags |= FO_FILE_MODIFIED;
    if (Fcb->FcbState & FCB_STATE_BACKING_FILE) {
        NTSTATUS status = FsForwardToBackingFile(IrpContext, Irp, Fcb->BackingFileObject, TRUE);
        if (!NT_SUCCESS(status)) return status;
    }
    // Growth is left to FsGrowAllocationSize and ends here; the end of file is not moved by the
    // code in this branch. A size equal to the current allocation takes the lower path.
    if (size > Fcb->Header.AllocationSize.QuadPart) {
        FsGrowAllocationSize(IrpContext, Fcb, FileObject, NULL, size);
        return STATUS_SUCCESS;
    }
    // On such volumes an allocation below the end of file cuts the file too. With a file size of
    // 10000, a request for 4096 lowers it to 4096 first; a refusal there, such as for a mapped
    // view, leaves the allocation untouched.
    if (AllocationFollowsSize(vcb) && size < Fcb->Header.FileSize.QuadPart) {
        NTSTATUS status = LowerFileSize(Fcb, FileObject, size);
        if (!NT_SUCCESS(status)) return status;
    }
    FsSetAllocationSize(IrpContext, Fcb, FileObject, size, FALSE);
    // The cast works because AllocationSize, FileSize and ValidDataLength lie one after the other
    // in the common header, in the layout of CC_FILE_SIZES. All three must therefore hold their
    // final values before this call.
    if (TellsCacheManager(vcb, FileObject)) CcSetFileSizes(FileObject, (PCC_FILE_SIZES)&Fcb->Header.AllocationSize);
    FsReportChange(vcb, Fcb, NULL, SizeFilter(Fcb), FILE_ACTION_MODIFIED);
    return STATUS_SUCCESS;
}

// The sizes an end-of-file change may have to give back.
struct FILE_SIZES {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER FileSize;
    LARGE_INTEGER ValidDataLength;
    LARGE_INTEGER ReportedAllocationSize;
};

FILE_SIZES SizesOf(PFCB Fcb) {
    return {Fcb->Header.AllocationSize, Fcb->Header.FileSize, Fcb->Header.ValidDataLength,
            Fcb->ReportedAllocationSize};
}

// Undoes StoreEndOfFile after the cache manager raised. It puts back the block cache's size as
// well as the four fields, as the two have to agree. The caller is already handling an exception,
// so the new call to the cache manager goes through ExGuarded. For a shrink the caller holds the
// paging resource again.
VOID RestoreSizes(PFCB Fcb, PFILE_OBJECT FileObject, const FILE_SIZES& Sizes) {
    Fcb->Header.AllocationSize = Sizes.AllocationSize;
    Fcb->Header.FileSize = Sizes.FileSize;
    Fcb->Header.ValidDataLength = Sizes.ValidDataLength;
    Fcb->ReportedAllocationSize = Sizes.ReportedAllocationSize;
    FsSetBlockCacheFileSize(Fcb, Sizes.FileSize.QuadPart);
    if (TellsCacheManager(Fcb->Vcb, FileObject))
        ExGuarded([&] { CcSetFileSizes(FileObject, (PCC_FILE_SIZES)&Fcb->Header.AllocationSize); });
}

// The serving process (or the backing file) takes the new end of file first.
NTSTATUS SendEndOfFile(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, PCCB Ccb, LONGLONG Size, BOOLEAN GrowsAllocation) {
    // A backed file is forwarded first, and the serving process hears of it only if the end of
    // file is routed to it as well. A file without backing goes straight to the serving process.
    if (Fcb->FcbState & FCB_STATE_BACKING_FILE) {
        NTSTATUS status = FsForwardToBackingFile(IrpContext, Irp, Fcb->BackingFileObject, TRUE);
        if (!NT_SUCCESS(status) || !(Fcb->BackingRoutingFlags & BACKING_ROUTING_END_OF_FILE)) return status;
    }
    LARGE_INTEGER endOfFile = {.QuadPart = Size};
    // A new allocation size is sent only when the file outgrows its present one on a volume where
    // allocation follows size; otherwise NULL leaves it out of the request.
    BOOLEAN allocation = GrowsAllocation && AllocationFollowsSize(Fcb->Vcb);
    return FsSendSetFileSizesRequest(IrpContext, Fcb, Ccb, &endOfFile, allocation ? &endOfFile : NULL);
}

// With all three sizes at 4096, a new end of 10000 raises file size and allocation to 10000 and
// leaves 4096 valid bytes. A new end of 1000 lowers file size and valid data length to 1000 and
// keeps the allocation at 4096.
VOID StoreEndOfFile(PFCB Fcb, LONGLONG Size, BOOLEAN GrowsAllocation) {
    Fcb->Header.FileSize.QuadPart = Size;
    if (GrowsAllocation) {
        Fcb->Header.AllocationSize.QuadPart = Size;
        if (AllocationFollowsSize(Fcb->Vcb)) Fcb->ReportedAllocationSize.QuadPart = Size;
    }
    if (Fcb->Header.ValidDataLength.QuadPart > Size) Fcb->Header.ValidDataLength.QuadPart = Size;
}

// A stream shares its times with its main file, so the mark goes on the main record where there is
// one.
VOID MarkTimesStale(PFCB Fcb, PCCB Ccb) {
    PFCB main = MainFileOf(Fcb, Ccb);
    (main ? main : Fcb)->FcbState |= FCB_STATE_STALE_TIMES;
}

NTSTATUS FsSetEndOfFileInformation(PIRP_CONTEXT IrpContext, PIRP Irp, PFILE_OBJECT FileObject, PFCB Fcb, PCCB Ccb) {
    if (NodeType(Fcb) != VEXO_NTC_FCB) return STATUS_INVALID_DEVICE_REQUEST;
    LONGLONG size = ((PFILE_END_OF_FILE_INFORMATION)SystemBuffer(Irp))->EndOfFile.QuadPart;
    if (size < 0) return STATUS_INVALID_PARAMETER;
    // After cleanup the handle is gone, and starting a cache map on such a file object would leave
    // it with nobody to tear it down in the usual order.
    if (FileObject->Flags & FO_CLEANUP_COMPLETE) ExRaiseStatus(STATUS_FILE_CLOSED);
    TEMPORARY_CACHE_MAP cacheMap;
    cacheMap.Start(Irp, FileObject, Fcb);
    // AdvanceOnly comes from the cache manager's lazy writer, which asks for no new end of file.
    // It is answered with success and the sizes stay as they are.
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.SetFile.AdvanceOnly) return STATUS_SUCCESS;
    PVCB vcb = Fcb->Vcb;
    // A limit of 0 means none. The cast to unsigned is sound because negative sizes were refused
    // above; a size equal to the limit is accepted.
    if (vcb->MaxFileSize != 0 && (ULONGLONG)size > vcb->MaxFileSize) return STATUS_ACCESS_DENIED;
    // Setting the same size still counts as a modification, so the times become stale and the file
    // object is marked, but no request is sent and no change is reported.
    if (size == Fcb->Header.FileSize.QuadPart) {
        FileObject->Flags |= FO_FILE_MODIFIED;
        MarkTimesStale(Fcb, Ccb);
        return STATUS_SUCCESS;
    }
    BOOLEAN shrinking = size < Fcb->Header.FileSize.QuadPart;
    LARGE_INTEGER newSize = {.QuadPart = size};
    if (shrinking && !MmCanFileBeTruncated(FileObject->SectionObjectPointer, &newSize)) return STATUS_USER_MAPPED_FILE;
    if (shrinking) {
        // Held from the flush until the new sizes are stored, so no paging I/O sees the sizes half
        // changed. Growing does without it, as nothing is being cut away.
        ExAcquireResourceExclusiveLite(Fcb->Header.PagingIoResource, TRUE);
        NTSTATUS flushed = WriteBackPastEnd(Fcb, &newSize);
        if (!NT_SUCCESS(flushed)) {
            ExReleaseResourceLite(Fcb->Header.PagingIoResource);
            return flushed;
        }
    }
    // Worked out before anything is stored, and used for both the request and the record, so the
    // two agree on whether the allocation moves. The old sizes are saved here for the same reason:
    // the next line starts changing them.
    BOOLEAN grows = size > Fcb->Header.AllocationSize.QuadPart;
    FILE_SIZES old = SizesOf(Fcb);
    FsSetBlockCacheFileSize(Fcb, size);
    NTSTATUS status = SendEndOfFile(IrpContext, Irp, Fcb, Ccb, size, grows);
    if (!NT_SUCCESS(status)) {
        // The block cache keeps the size the serving process still has.
        FsSetBlockCacheFileSize(Fcb, old.FileSize.QuadPart);
    } else {
        StoreEndOfFile(Fcb, size, grows);
    }
    // The cache drops what lies past a new end only once the writes of those pages in flight
    // are done, and a paging write takes the paging resource: it is left first, the sizes
    // already stored under it.
    if (shrinking) ExReleaseResourceLite(Fcb->Header.PagingIoResource);
    // Checked only after the paging resource is released, since a refused shrink holds it as well.
    if (!NT_SUCCESS(status)) return status;
    try {
        if (TellsCacheManager(vcb, FileObject)) CcSetFileSizes(FileObject, (PCC_FILE_SIZES)&Fcb->Header.AllocationSize);
    } catch (const NT_RAISED_STATUS&) {
        // The shrink let go of the paging resource before the cache manager call, so it is taken
        // again for the restore. The exception then goes on to the caller, and the report and
        // modified marks below are skipped.
        if (shrinking) ExAcquireResourceExclusiveLite(Fcb->Header.PagingIoResource, TRUE);
        RestoreSizes(Fcb, FileObject, old);
        if (shrinking) ExReleaseResourceLite(Fcb->Header.PagingIoResource);
        throw;
    }
    FsReportChange(vcb, Fcb, NULL, SizeFilter(Fcb), FILE_ACTION_MODIFIED);
    Fcb->FcbState |= FCB_STATE_MODIFIED;
    FileObject->Flags |= FO_FILE_MODIFIED;
    MarkTimesStale(Fcb, Ccb);
    return STATUS_SUCCESS;
}

// The section's cached data is written and dropped before the valid data length moves.
NTSTATUS FlushAndPurgeData(PFCB Fcb) {
    PSECTION_OBJECT_POINTERS sections = &Fcb->SectionObjectPointers;
    // Without a data section the cache holds nothing of this file, so there is nothing to flush or
    // purge.
    if (sections->DataSectionObject == NULL) return STATUS_SUCCESS;
    ExAcquireResourceExclusiveLite(Fcb->Header.PagingIoResource, TRUE);
    IO_STATUS_BLOCK ioStatus = {};
    CcFlushCache(sections, NULL, 0, &ioStatus);
    // The purge throws pages away, so it runs only after a successful flush; after a failed one
    // the unwritten data stays in the cache and the caller gets the flush's status.
    if (NT_SUCCESS(ioStatus.Status)) CcPurgeCacheSection(sections, NULL, 0, FALSE);
    ExReleaseResourceLite(Fcb->Header.PagingIoResource);
    return ioStatus.Status;
}

NTSTATUS FsSetValidDataLengthInformation(PIRP_CONTEXT IrpContext, PIRP Irp, PFILE_OBJECT FileObject, PFCB Fcb,
                                         PCCB Ccb) {
    // The right is recorded on the handle. Moving the valid data length forward exposes bytes that
    // were not written through the file, which is why ordinary write access is not enough.
    if (!(Ccb->Flags & CCB_FLAG_MANAGE_VOLUME)) return STATUS_INVALID_PARAMETER;
    if (NodeType(Fcb) != VEXO_NTC_FCB) return STATUS_INVALID_DEVICE_REQUEST;
    LARGE_INTEGER length = ((PFILE_VALID_DATA_LENGTH_INFORMATION)SystemBuffer(Irp))->ValidDataLength;
    // The length may only move forward and must stay within the file. With 4096 valid bytes in a
    // file of 10000, anything from 4096 to 10000 passes; 4095 and 10001 are refused.
    if (length.QuadPart < Fcb->Header.ValidDataLength.QuadPart || length.QuadPart > Fcb->Header.FileSize.QuadPart)
        return STATUS_INVALID_PARAMETER;
    if (!MmCanFileBeTruncated(&Fcb->SectionObjectPointers, &length)) return STATUS_USER_MAPPED_FILE;
    NTSTATUS status = FlushAndPurgeData(Fcb);
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN backing = (Fcb->FcbState & FCB_STATE_BACKING_FILE) != 0;
    if (backing) {
        status = FsForwardToBackingFile(IrpContext, Irp, Fcb->BackingFileObject, TRUE);
        if (!NT_SUCCESS(status)) return status;
    }
    // The serving process is asked only if the volume has the option and the file is routed there.
    // The record takes the new length after the backing file and the serving process, as far as
    // they are asked, have accepted it.
    if ((Fcb->Vcb->VcbOptions & VCB_OPTION_VALID_DATA_REQUESTS) &&
        FsRoutedToServer(Fcb, BACKING_ROUTING_VALID_DATA_LENGTH)) {
        status = FsSendSetValidDataLengthRequest(IrpContext, Fcb, Ccb, length.QuadPart);
        if (!NT_SUCCESS(status)) return status;
    }
    Fcb->Header.ValidDataLength = length;
    if (TellsCacheManager(Fcb->Vcb, FileObject)) CcSetFileSizes(FileObject, (PCC_FILE_SIZES)&Fcb->Header.AllocationSize);
    FileObject->Flags |= FO_FILE_MODIFIED;
    return STATUS_SUCCESS;
}

// Each child name (a stream, or a child of a directory) has no handle and lets its image go;
// the file record is left meanwhile, and taken again after.
BOOLEAN ChildrenCanGo(PIRP_CONTEXT IrpContext, PFCB Fcb, PLINK_OBJECT Link) {
    // Released so that this record and a child's are not held together. The list stays steady
    // without it because the delete holds the volume exclusively. The record is held again on
    // return whatever the answer, as SET_INFO_HOLD will release it.
    ExReleaseResourceLite(Fcb->Header.Resource);
    BOOLEAN allowed = TRUE;
    for (PLIST_ENTRY entry = Link->ChildList.Flink; allowed && entry != &Link->ChildList; entry = entry->Flink) {
        PLINK_OBJECT child = CONTAINING_RECORD(entry, LINK_OBJECT, SiblingLinks);
        // One open child is enough to stop the delete, and its image section is then not touched.
        if (child->HandleCount != 0) {
            allowed = FALSE;
            break;
        }
        ExAcquireResourceExclusiveLite(child->Fcb->Header.Resource, TRUE);
        allowed = MmFlushImageSection(&child->Fcb->SectionObjectPointers, MmFlushForDelete);
        ExReleaseResourceLite(child->Fcb->Header.Resource);
    }
    ExAcquireResourceExclusiveLite(Fcb->Header.Resource, TRUE);
    return allowed;
}

NTSTATUS CheckDeletable(PIRP_CONTEXT IrpContext, PFCB Fcb, PCCB Ccb) {
    if (Fcb->Vcb->VcbState & VCB_STATE_FLAG_WRITE_PROTECTED) return STATUS_MEDIA_WRITE_PROTECTED;
    if ((Fcb->Attributes & FILE_ATTRIBUTE_READONLY) || NodeType(Fcb) == VEXO_NTC_ROOT_DCB) return STATUS_CANNOT_DELETE;
    if ((Fcb->FcbState & FCB_STATE_BACKING_FILE) && (Fcb->BackingRoutingFlags & BACKING_ROUTING_READ_ONLY))
        return STATUS_CANNOT_DELETE;
    // Fails while the file is still mapped as an image, for example as a running program, which
    // must not lose its file.
    if (!MmFlushImageSection(&Fcb->SectionObjectPointers, MmFlushForDelete)) return STATUS_CANNOT_DELETE;
    // Only directories are asked whether they are empty. This comes after the local checks because
    // it may open the backing directory or send a request to the serving process.
    if (NodeType(Fcb) != VEXO_NTC_FCB) {
        NTSTATUS status = FsListBackingDirectory(IrpContext, Fcb, Ccb);
        if (!NT_SUCCESS(status)) return status;
    }
    // The serving process and the backing directory know the names that exist; this looks at the
    // links held in memory, which for a plain file are its streams.
    if (!IsListEmpty(&Ccb->Link->ChildList) && !ChildrenCanGo(IrpContext, Fcb, Ccb->Link)) return STATUS_CANNOT_DELETE;
    return STATUS_SUCCESS;
}

NTSTATUS FsSetDispositionInformation(PIRP_CONTEXT IrpContext, PIRP Irp, PFILE_OBJECT FileObject, PFCB Fcb,
                                     PCCB Ccb) {
    BOOLEAN backing = (Fcb->FcbState & FCB_STATE_BACKING_FILE) != 0;
    // Taking the delete back needs none of the checks below: the backing file hears of it if there
    // is one, then both marks are cleared.
    if (!((PFILE_DISPOSITION_INFORMATION)SystemBuffer(Irp))->DeleteFile) {
        if (backing) {
            NTSTATUS status = FsForwardToBackingFile(IrpContext, Irp, Fcb->BackingFileObject, TRUE);
            if (!NT_SUCCESS(status)) return status;
        }
        Ccb->Link->Flags &= ~LINK_FLAG_DELETE_PENDING;
        FileObject->DeletePending = FALSE;
        return STATUS_SUCCESS;
    }
    NTSTATUS status = CheckDeletable(IrpContext, Fcb, Ccb);
    // The order is the local checks, the serving process, then the backing file, each asked only
    // if those before it agreed. The marks below are set after the last of them.
    if (NT_SUCCESS(status) && FsRoutedToServer(Fcb, BACKING_ROUTING_DELETE))
        status = FsSendDeleteRequest(IrpContext, Fcb->Vcb, Fcb, Ccb);
    if (NT_SUCCESS(status) && backing) status = FsForwardToBackingFile(IrpContext, Irp, Fcb->BackingFileObject, TRUE);
    if (!NT_SUCCESS(status)) return status;
    // The mark sits on the link, not on the file record, so another hard link to the same file is
    // not marked for deletion with it.
    Ccb->Link->Flags |= LINK_FLAG_DELETE_PENDING;
    FileObject->DeletePending = TRUE;
    // The directory's waiting change notifications end.
    if (NodeType(Fcb) != VEXO_NTC_FCB)
        FsRtlNotifyFullChangeDirectory((PNOTIFY_SYNC)Fcb->Vcb->NotifySync, &Fcb->Vcb->DirNotifyList, Ccb, NULL, FALSE,
                                       FALSE, 0, NULL, NULL, NULL);
    return STATUS_SUCCESS;
}

// A backing directory's listing, one name at a time: anything but "." and ".." is a child.
NTSTATUS ListOneDirectory(HANDLE Directory) {
    // The name starts 12 bytes into the entry, which leaves 30 bytes, or 15 characters. That is
    // plenty for "." and "..", and a name that does not fit must be a child, so its full text is
    // not needed.
    alignas(8) UCHAR buffer[42];
    for (BOOLEAN restart = TRUE;; restart = FALSE) {
        IO_STATUS_BLOCK ioStatus;
        NTSTATUS status = ZwQueryDirectoryFile(Directory, NULL, NULL, NULL, &ioStatus, buffer, sizeof(buffer),
                                               FileNamesInformation, TRUE, NULL, restart);
        if (status == STATUS_NO_MORE_FILES) return STATUS_SUCCESS;
        // This status and the one above are warnings that NT_SUCCESS rejects, so both must be
        // tested before the general failure check.
        if (status == STATUS_BUFFER_OVERFLOW) return STATUS_DIRECTORY_NOT_EMPTY;
        if (!NT_SUCCESS(status)) return status;
        auto entry = (PFILE_NAMES_INFORMATION)buffer;
        ULONG characters = entry->FileNameLength / sizeof(WCHAR);
        // An entry without a name would leave FileName[0] holding nothing the listing returned, so
        // it is treated as a failure.
        if (characters == 0) return STATUS_UNSUCCESSFUL;
        // The length is compared as well as the characters: "." has one and ".." two, while ".a"
        // and "..." are children.
        BOOLEAN dots = entry->FileName[0] == u'.' && (characters == 1 || (characters == 2 && entry->FileName[1] == u'.'));
        if (!dots) return STATUS_DIRECTORY_NOT_EMPTY;
    }
}

NTSTATUS ListBackingDirectory(PFCB Fcb) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &Fcb->BackingFileName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    // The root has its backing path on the volume rather than in its own record, so the attributes
    // are set up again with that name.
    if (NodeType(Fcb) == VEXO_NTC_ROOT_DCB)
        InitializeObjectAttributes(&attributes, &Fcb->Vcb->BackingDirectoryName,
                                   OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    IO_STATUS_BLOCK ioStatus;
    // Synchronous I/O makes each directory query finish before it returns, so ListOneDirectory
    // needs no event. Sharing everything keeps this brief open from getting in the way of others.
    NTSTATUS status = ZwOpenFile(&handle, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &ioStatus,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
    if (!NT_SUCCESS(status)) return status;
    status = ListOneDirectory(handle);
    ZwClose(handle);
    return status;
}

// STATUS_PENDING when the oplock package took the request (it posts it once the break ends).
NTSTATUS CheckNameOplock(PIRP_CONTEXT IrpContext, PIRP Irp, FILE_INFORMATION_CLASS Class, PFCB Fcb) {
    // Taking a delete back breaks no oplock. Hard links are not checked here either.
    BOOLEAN checked = Class == FileRenameInformation ||
                      (Class == FileDispositionInformation && ((PFILE_DISPOSITION_INFORMATION)SystemBuffer(Irp))->DeleteFile);
    if (!checked || (NodeType(Fcb) != VEXO_NTC_FCB && !FromWindows8())) return STATUS_SUCCESS;
    // With a completion routine given, the package can keep the IRP and return STATUS_PENDING
    // instead of blocking, which matters because the volume and the file record are held here. The
    // size classes in FsCommonSetInformation pass NULL and wait, but hold no lock.
    NTSTATUS status = FsRtlCheckOplock((POPLOCK)&Fcb->Oplock, Irp, IrpContext, FsOplockComplete, FsOplockPrePostIrp);
    if (status == STATUS_SUCCESS) FsSetFastIoState(Fcb);
    return status;
}

NTSTATUS DispatchClass(PIRP_CONTEXT IrpContext, PIRP Irp, FILE_INFORMATION_CLASS Class, PFILE_OBJECT FileObject,
                       PVCB Vcb, PFCB Fcb, PCCB Ccb) {
    switch (Class) {
    case FileBasicInformation:
        return FsSetBasicInformation(IrpContext, Irp, FileObject, Fcb, Ccb);
    case FileRenameInformation:
        return FsSetRenameInformation(IrpContext, Irp, Vcb, Fcb, Ccb);
    case FileLinkInformation:
        return FsSetLinkInformation(IrpContext, Irp, Vcb, Fcb, Ccb);
    case FileDispositionInformation:
        return FsSetDispositionInformation(IrpContext, Irp, FileObject, Fcb, Ccb);
    case FilePositionInformation:
        return FsSetPositionInfo(Irp, FileObject);
    case FileAllocationInformation:
        return FsSetAllocationInfo(IrpContext, Irp, FileObject, Fcb);
    case FileEndOfFileInformation:
        return FsSetEndOfFileInformation(IrpContext, Irp, FileObject, Fcb, Ccb);
    case FileValidDataLengthInformation:
        return FsSetValidDataLengthInformation(IrpContext, Irp, FileObject, Fcb, Ccb);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// What the request holds, released in reverse on every way out.
struct SET_INFO_HOLD {
    // Each field is set only once its lock is held, so NULL means there is nothing to release.
    PVCB Vcb = NULL;
    PFCB Fcb = NULL;
    ~SET_INFO_HOLD() {
        if (Fcb) ExReleaseResourceLite(Fcb->Header.Resource);
        if (Vcb) ExReleaseResourceLite(&Vcb->Resource);
    }
};

// Lists the same classes as DispatchClass. A class added to one has to be added to the other, or
// it is refused before the locks or falls into the default after them.
BOOLEAN KnownClass(FILE_INFORMATION_CLASS Class) {
    switch (Class) {
    case FileBasicInformation:
    case FileRenameInformation:
    case FileLinkInformation:
    case FileDispositionInformation:
    case FilePositionInformation:
    case FileAllocationInformation:
    case FileEndOfFileInformation:
    case FileValidDataLengthInformation:
        return TRUE;
    default:
        return FALSE;
    }
}

// The locks in order, then the class; Post when a lock would have waited (nothing is held
// then). STATUS_PENDING: the oplock package or the rename took the request.
NTSTATUS SetInformationHeld(PIRP_CONTEXT IrpContext, PIRP Irp, FILE_INFORMATION_CLASS Class, PFILE_OBJECT FileObject,
                            PVCB Vcb, PFCB Fcb, PCCB Ccb, SET_INFO_HOLD* Hold, PBOOLEAN Post) {
    if (ChangesNames(Class)) {
        if (!FsAcquireExclusiveVcb(IrpContext, Vcb, FALSE)) {
            *Post = TRUE;
            return STATUS_PENDING;
        }
        Hold->Vcb = Vcb;
        // Only the thread of a create that purges a file of this volume gets the volume
        // while it is marked: its request would change names under that create.
        if (Vcb->VcbState & VCB_STATE_FLAG_CREATE_IN_PROGRESS) return STATUS_SHARING_VIOLATION;
    }
    if (!FsAcquireExclusiveFcb(IrpContext, Fcb)) {
        // Released by hand so that nothing is held when the request is posted; clearing the field
        // keeps the destructor from releasing the volume a second time.
        if (Hold->Vcb) ExReleaseResourceLite(&Vcb->Resource);
        Hold->Vcb = NULL;
        *Post = TRUE;
        return STATUS_PENDING;
    }
    Hold->Fcb = Fcb;
    // Both locks are already noted in Hold, so if this raises they are released as the exception
    // passes through.
    FsVerifyFcb(IrpContext, Fcb, Ccb->Link);
    NTSTATUS status = CheckNameOplock(IrpContext, Irp, Class, Fcb);
    // STATUS_PENDING counts as a success code and needs its own test, or the class would run on a
    // request the oplock package now owns.
    if (!NT_SUCCESS(status) || status == STATUS_PENDING) return status;
    return DispatchClass(IrpContext, Irp, Class, FileObject, Vcb, Fcb, Ccb);
}

}  // namespace

NTSTATUS FsListBackingDirectory(PIRP_CONTEXT IrpContext, PFCB Fcb, PCCB Ccb) {
    PVCB vcb = Fcb->Vcb;
    // The root counts as backed whenever the volume has a backing directory; any other directory
    // needs its own backing file as well.
    BOOLEAN backing = (vcb->VcbOptions & VCB_OPTION_BACKING_DIRECTORY) &&
                      (NodeType(Fcb) == VEXO_NTC_ROOT_DCB || (Fcb->FcbState & FCB_STATE_BACKING_FILE));
    if (backing) {
        NTSTATUS status = ListBackingDirectory(Fcb);
        if (!NT_SUCCESS(status)) return status;
    }
    // A backing directory found empty settles the question unless emptiness is also routed to the
    // serving process. Without backing, the serving process is the one asked.
    if (backing && !(Fcb->BackingRoutingFlags & BACKING_ROUTING_EMPTINESS)) return STATUS_SUCCESS;
    return FsSendDirectoryEmptyQuery(IrpContext, Fcb, Ccb);
}

NTSTATUS FsCommonSetInformation(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    FILE_INFORMATION_CLASS infoClass = stack->Parameters.SetFile.FileInformationClass;
    PFILE_OBJECT fileObject = stack->FileObject;
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    TYPE_OF_OPEN type = FsDecodeFileObject(fileObject, &vcb, &fcb, &ccb);
    if (type != UserFileOpen && type != UserDirectoryOpen)
        return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_PARAMETER);
    if (type == UserFileOpen && ChangesSize(infoClass)) {
        // Without a completion routine the call waits for the break to finish, so it is made
        // before any lock is taken: the holder of the oplock may need those locks to write its
        // data back.
        NTSTATUS status = FsRtlCheckOplock((POPLOCK)&fcb->Oplock, irp, IrpContext, NULL, NULL);
        if (!NT_SUCCESS(status)) return FsCompleteRequest(IrpContext, irp, status);
        FsSetFastIoState(fcb);
    }
    // The root can be neither renamed, deleted nor given new attributes; it is turned away before
    // any lock, with a status of its own for delete.
    if (NodeType(fcb) == VEXO_NTC_ROOT_DCB) {
        return FsCompleteRequest(IrpContext, irp,
                                 infoClass == FileDispositionInformation ? STATUS_CANNOT_DELETE
                                                                          : STATUS_INVALID_PARAMETER);
    }
    if (!KnownClass(infoClass)) return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_PARAMETER);
    if (PostsUnlessWaiting(infoClass) && !(IrpContext->Flags & IRP_CONTEXT_FLAG_WAIT))
        return FsPostRequest(IrpContext, irp);
    BOOLEAN post = FALSE;
    NTSTATUS status;
    {
        // The inner block ends the hold's life before the request is posted or completed, since
        // after either the IRP and its records may no longer be used here.
        SET_INFO_HOLD hold;
        status = SetInformationHeld(IrpContext, irp, infoClass, fileObject, vcb, fcb, ccb, &hold, &post);
    }
    // Must come before the STATUS_PENDING test: a busy lock also yields STATUS_PENDING, but in
    // that case nobody has queued the request yet, and returning would lose it.
    if (post) return FsPostRequest(IrpContext, irp);
    // The request now belongs to whoever took it, so it must be neither completed nor touched
    // here.
    if (status == STATUS_PENDING) return status;
    return FsCompleteRequest(IrpContext, irp, status);
}

NTSTATUS FsdSetInformation(PDEVICE_OBJECT VolumeDevice, PIRP Irp) {
    return FsRunRequest(Irp, IoIsOperationSynchronous(Irp), FsCommonSetInformation);
}
