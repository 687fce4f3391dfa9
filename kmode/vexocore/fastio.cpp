// The file system's fast I/O for its volumes: calls that bypass IRPs, answered on the
// caller's thread from what the driver holds already. FALSE sends the caller to the request
// path, which is always right; so every routine answers FALSE whenever serving the call
// would mean asking the serving process, waiting where the caller forbids it, or a record
// that is not current. Transfers on volumes that use the Windows cache are the run-time
// library's copies, which leave every write that moves the end of file to the request path;
// reads on volumes that bypass it come from the block cache only when every block is there,
// and writes there always take the request path. The lock calls are the lock package's, on
// the file's own locks (a backing file keeps its locks itself), and the cache-flush callbacks
// take the file's resources as a lazy write's flush would.
#include <mcache.h>

#include <algorithm>
#include <optional>

#include "vexoprocs.h"

namespace {

FAST_IO_DISPATCH FsFastIoTable;

constexpr ULONG StaleMarks =
    FCB_STATE_STALE_TIMES | FCB_STATE_STALE_ATTRIBUTES | FCB_STATE_STALE_FILE_ID | FCB_STATE_STALE_ALLOCATION;

// Held shared for the whole call, inside a critical region; Taken is FALSE when the caller
// may not wait and the resource is busy.
class SHARED_HOLD {
public:
    SHARED_HOLD(PFCB Fcb, BOOLEAN Wait) : Resource(Fcb->Header.Resource) {
        KeEnterCriticalRegion();
        Taken = ExAcquireResourceSharedLite(Resource, Wait);
    }
    ~SHARED_HOLD() {
        if (Taken) ExReleaseResourceLite(Resource);
        KeLeaveCriticalRegion();
    }
    SHARED_HOLD(const SHARED_HOLD&) = delete;
    SHARED_HOLD& operator=(const SHARED_HOLD&) = delete;
    BOOLEAN Taken;

private:
    PERESOURCE Resource;
};

VOID Answer(PIO_STATUS_BLOCK IoStatus, NTSTATUS Status, ULONG_PTR Information) {
    IoStatus->Status = Status;
    IoStatus->Information = Information;
}

// The open's file when it is a user file open (and, with Directories, a user directory open).
PFCB DecodeUserOpen(PFILE_OBJECT FileObject, BOOLEAN Directories, PVCB* Vcb, PCCB* Ccb) {
    PFCB fcb;
    TYPE_OF_OPEN type = FsDecodeFileObject(FileObject, Vcb, &fcb, Ccb);
    if (type == UserFileOpen || (Directories && type == UserDirectoryOpen)) return fcb;
    return NULL;
}

// A volume that is going (dismounted, removed) answers only through the request path, which
// fails the call; its records may still say they are good.
PFCB DecodeOnGoodVolume(PFILE_OBJECT FileObject, BOOLEAN Directories, PVCB* Vcb, PCCB* Ccb) {
    PFCB fcb = DecodeUserOpen(FileObject, Directories, Vcb, Ccb);
    return fcb != NULL && (*Vcb)->VcbCondition == VcbGood ? fcb : NULL;
}

BOOLEAN IsRoot(PFCB Fcb) { return NodeType(Fcb) == VEXO_NTC_ROOT_DCB; }
BOOLEAN IsDirectoryRecord(PFCB Fcb) { return NodeType(Fcb) != VEXO_NTC_FCB; }

// A record the fast queries may answer from: in good condition and current. A named stream's
// times live with its file, which the request path holds too.
BOOLEAN AnswerableRecord(PFCB Fcb) {
    return Fcb->FcbCondition == FcbGood && !(Fcb->FcbState & (StaleMarks | FCB_STATE_NAMED_STREAM));
}

ULONG AnsweredAttributes(PFCB Fcb) {
    ULONG attributes = Fcb->Attributes & ~FILE_ATTRIBUTE_NORMAL;
    if (Fcb->FcbState & FCB_STATE_TEMPORARY) attributes |= FILE_ATTRIBUTE_TEMPORARY;
    return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
}

LARGE_INTEGER ChangeTimeOf(PVCB Vcb, PFCB Fcb) {
    if (!(Vcb->VcbState & VCB_STATE_FLAG_CHANGE_TIMES)) return {};
    return Fcb->ChangeTime.QuadPart != 0 ? Fcb->ChangeTime : Fcb->LastWriteTime;
}

// 1980-01-01 00:00:00 local time, the root directory's times in the network-open record.
LARGE_INTEGER RootFixedTime() {
    TIME_FIELDS fields = {1980, 1, 1, 0, 0, 0, 0, 0};
    LARGE_INTEGER local, system;
    RtlTimeFieldsToTime(&fields, &local);
    ExLocalTimeToSystemTime(&local, &system);
    return system;
}

// The basic and network-open records share the times and attributes; the root's creation,
// access and write times are RootTime.
template <typename RECORD>
VOID FillTimes(RECORD* Record, PVCB Vcb, PFCB Fcb, LARGE_INTEGER RootTime) {
    BOOLEAN root = IsRoot(Fcb);
    Record->CreationTime = root ? RootTime : Fcb->CreationTime;
    Record->LastAccessTime = root ? RootTime : Fcb->LastAccessTime;
    Record->LastWriteTime = root ? RootTime : Fcb->LastWriteTime;
    Record->ChangeTime = ChangeTimeOf(Vcb, Fcb);
    Record->FileAttributes = root ? FILE_ATTRIBUTE_DIRECTORY : AnsweredAttributes(Fcb);
}

// A file's allocation size, FALSE when only the serving process can tell it.
BOOLEAN AllocationSizeOf(PVCB Vcb, PFCB Fcb, LARGE_INTEGER* Size) {
    if (Fcb->Header.AllocationSize.QuadPart == -1) return FALSE;
    if (!(Vcb->VcbOptions & VCB_OPTION_ALLOCATION_FOLLOWS_SIZE)) {
        *Size = Fcb->ReportedAllocationSize;
        return TRUE;
    }
    ULONGLONG size = (ULONGLONG)std::max(Fcb->Header.AllocationSize.QuadPart, Fcb->Header.FileSize.QuadPart);
    ULONG unit = Vcb->BytesPerSector;
    if (unit != 0) size = (size + unit - 1) / unit * unit;
    Size->QuadPart = (LONGLONG)size;
    return TRUE;
}

// The backing file's driver serves a file a backing file stands behind.
BOOLEAN BackingTransfer(PFCB Fcb, BOOLEAN Read, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Wait, ULONG LockKey,
                        PVOID Buffer, PIO_STATUS_BLOCK IoStatus) {
    PFILE_OBJECT backing = Fcb->BackingFileObject;
    if (backing == NULL) return FALSE;
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(backing);
    PFAST_IO_DISPATCH table = device->DriverObject->FastIoDispatch;
    SIZE_T offset = Read ? FIELD_OFFSET(FAST_IO_DISPATCH, FastIoRead) : FIELD_OFFSET(FAST_IO_DISPATCH, FastIoWrite);
    if (table == NULL || table->SizeOfFastIoDispatch < offset + sizeof(PVOID)) return FALSE;
    FAST_IO_READ* routine = Read ? table->FastIoRead : table->FastIoWrite;
    return routine != NULL && routine(backing, FileOffset, Length, Wait, LockKey, Buffer, IoStatus, device);
}

BOOLEAN FsFastIoCheckIfPossible(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Wait,
                                ULONG LockKey, BOOLEAN CheckForReadOperation, PIO_STATUS_BLOCK IoStatus,
                                PDEVICE_OBJECT DeviceObject) {
    PVCB vcb;
    PCCB ccb;
    PFCB fcb = DecodeOnGoodVolume(FileObject, FALSE, &vcb, &ccb);
    if (fcb == NULL) return FALSE;
    if (!CheckForReadOperation && (vcb->VcbState & VCB_STATE_FLAG_WRITE_PROTECTED)) return FALSE;
    if (fcb->FileLock == NULL) return TRUE;
    LARGE_INTEGER length = {.QuadPart = Length};
    PEPROCESS process = PsGetCurrentProcess();
    return CheckForReadOperation
               ? FsRtlFastCheckLockForRead(fcb->FileLock, FileOffset, &length, LockKey, FileObject, process)
               : FsRtlFastCheckLockForWrite(fcb->FileLock, FileOffset, &length, LockKey, FileObject, process);
}

// With the file held shared: the range from the block cache, or FALSE for any block it lacks.
BOOLEAN ReadBlockCache(PFILE_OBJECT FileObject, PFCB Fcb, PCCB Ccb, PLARGE_INTEGER FileOffset, ULONG Length,
                       ULONG LockKey, PVOID Buffer, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    UCHAR state = Fcb->Header.IsFastIoPossible;
    if (state == FastIoIsNotPossible || Fcb->FileCache == NULL) return FALSE;
    LARGE_INTEGER offset = *FileOffset;
    if (offset.QuadPart == -1) offset = Fcb->Header.FileSize;
    if (state == FastIoIsQuestionable &&
        !FsFastIoCheckIfPossible(FileObject, &offset, Length, FALSE, LockKey, TRUE, IoStatus, DeviceObject))
        return FALSE;
    // The position marker, read as unsigned, lies past every end of file too.
    LONGLONG fileSize = Fcb->Header.FileSize.QuadPart;
    if ((ULONGLONG)offset.QuadPart >= (ULONGLONG)fileSize) {
        Answer(IoStatus, STATUS_END_OF_FILE, 0);
        return TRUE;
    }
    ULONG length = offset.QuadPart + Length > fileSize ? (ULONG)(fileSize - offset.QuadPart) : Length;
    if (!NT_SUCCESS(CacheRead(Fcb->FileCache, Ccb, Buffer, &offset, length, FALSE, PsGetCurrentThread())))
        return FALSE;
    FileObject->Flags |= FO_FILE_FAST_IO_READ;
    FileObject->CurrentByteOffset.QuadPart = offset.QuadPart + length;
    Answer(IoStatus, STATUS_SUCCESS, length);
    return TRUE;
}

// Writes on volumes that bypass the Windows cache always take the request path, as does
// any write once the volume is shut down, and any transfer at an offset it refuses.
BOOLEAN FastTransfer(BOOLEAN Read, PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Wait,
                     ULONG LockKey, PVOID Buffer, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    if (!FsIsTransferOffsetValid(FileOffset)) return FALSE;
    PVCB vcb;
    PCCB ccb;
    PFCB fcb = DecodeOnGoodVolume(FileObject, FALSE, &vcb, &ccb);
    if (fcb == NULL) return FALSE;
    if (Length == 0) {
        Answer(IoStatus, STATUS_SUCCESS, 0);
        return TRUE;
    }
    if (fcb->FcbState & FCB_STATE_BACKING_FILE)
        return BackingTransfer(fcb, Read, FileOffset, Length, Wait, LockKey, Buffer, IoStatus);
    if (!Read && (vcb->VcbState & VCB_STATE_FLAG_SHUTDOWN)) return FALSE;
    if (!(vcb->VcbState & VCB_STATE_FLAG_BYPASS_CACHE)) {
        return Read ? FsRtlCopyRead(FileObject, FileOffset, Length, Wait, LockKey, Buffer, IoStatus, DeviceObject)
                    : FsRtlCopyWrite(FileObject, FileOffset, Length, Wait, LockKey, Buffer, IoStatus, DeviceObject);
    }
    if (!Read || !FsBlockCacheOn(vcb)) return FALSE;
    SHARED_HOLD hold(fcb, Wait);
    if (!hold.Taken) return FALSE;
    return ReadBlockCache(FileObject, fcb, ccb, FileOffset, Length, LockKey, Buffer, IoStatus, DeviceObject);
}

BOOLEAN FsFastIoRead(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Wait, ULONG LockKey,
                     PVOID Buffer, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    return FastTransfer(TRUE, FileObject, FileOffset, Length, Wait, LockKey, Buffer, IoStatus, DeviceObject);
}

BOOLEAN FsFastIoWrite(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Wait, ULONG LockKey,
                      PVOID Buffer, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    return FastTransfer(FALSE, FileObject, FileOffset, Length, Wait, LockKey, Buffer, IoStatus, DeviceObject);
}

// A query answered from the file's record under its resource held shared: Fill builds the
// record, or answers FALSE when only the request path can.
template <typename RECORD, typename FILL>
BOOLEAN FastQuery(PFILE_OBJECT FileObject, BOOLEAN Wait, RECORD* Buffer, PIO_STATUS_BLOCK IoStatus, FILL Fill) {
    PVCB vcb;
    PCCB ccb;
    PFCB fcb = DecodeOnGoodVolume(FileObject, TRUE, &vcb, &ccb);
    if (fcb == NULL) return FALSE;
    SHARED_HOLD hold(fcb, Wait);
    if (!hold.Taken || !AnswerableRecord(fcb)) return FALSE;
    RECORD record = {};
    if (!Fill(vcb, fcb, ccb, &record)) return FALSE;
    *Buffer = record;
    Answer(IoStatus, STATUS_SUCCESS, sizeof(record));
    return TRUE;
}

// A file's allocation size and end of file; a directory has neither.
template <typename RECORD>
BOOLEAN FillSizes(PVCB Vcb, PFCB Fcb, RECORD* Record) {
    if (IsDirectoryRecord(Fcb)) return TRUE;
    Record->EndOfFile = Fcb->Header.FileSize;
    return AllocationSizeOf(Vcb, Fcb, &Record->AllocationSize);
}

BOOLEAN FsFastQueryBasicInfo(PFILE_OBJECT FileObject, BOOLEAN Wait, PFILE_BASIC_INFORMATION Buffer,
                             PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    return FastQuery(FileObject, Wait, Buffer, IoStatus, [](PVCB Vcb, PFCB Fcb, PCCB, PFILE_BASIC_INFORMATION Record) {
        FillTimes(Record, Vcb, Fcb, {});
        return TRUE;
    });
}

BOOLEAN FsFastQueryStdInfo(PFILE_OBJECT FileObject, BOOLEAN Wait, PFILE_STANDARD_INFORMATION Buffer,
                           PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    return FastQuery(FileObject, Wait, Buffer, IoStatus,
                     [](PVCB Vcb, PFCB Fcb, PCCB Ccb, PFILE_STANDARD_INFORMATION Record) {
                         Record->NumberOfLinks = Fcb->LinkCount;
                         Record->DeletePending =
                             Ccb->Link != NULL && (Ccb->Link->Flags & LINK_FLAG_DELETE_PENDING) != 0;
                         Record->Directory = IsDirectoryRecord(Fcb);
                         return FillSizes(Vcb, Fcb, Record);
                     });
}

BOOLEAN FsFastQueryNetworkOpenInfo(PFILE_OBJECT FileObject, BOOLEAN Wait, PFILE_NETWORK_OPEN_INFORMATION Buffer,
                                   PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    return FastQuery(FileObject, Wait, Buffer, IoStatus,
                     [](PVCB Vcb, PFCB Fcb, PCCB, PFILE_NETWORK_OPEN_INFORMATION Record) {
                         FillTimes(Record, Vcb, Fcb, RootFixedTime());
                         return FillSizes(Vcb, Fcb, Record);
                     });
}

// The lock calls' frame: a file open's locks only (any other open answers
// STATUS_INVALID_PARAMETER), on a good volume, kept by the driver itself rather than a
// backing file, with the file's resource held shared when Hold asks, and only while the
// oplock package lets fast I/O touch the file. Call answers as the lock package did (FALSE:
// the caller sends a request), with its status in the block; the fast-I/O state follows a
// lock granted and every unlock.
template <typename CALL>
BOOLEAN FastLockCall(PFILE_OBJECT FileObject, BOOLEAN Hold, BOOLEAN Unlock, PIO_STATUS_BLOCK IoStatus, CALL Call) {
    PVCB vcb;
    PCCB ccb;
    PFCB fcb = DecodeUserOpen(FileObject, FALSE, &vcb, &ccb);
    if (fcb == NULL) {
        Answer(IoStatus, STATUS_INVALID_PARAMETER, 0);
        return TRUE;
    }
    if (vcb->VcbCondition != VcbGood || fcb->FileLock == NULL || (fcb->FcbState & FCB_STATE_BACKING_FILE))
        return FALSE;
    std::optional<SHARED_HOLD> hold;
    if (Hold) hold.emplace(fcb, TRUE);
    if (!FsRtlOplockIsFastIoPossible((POPLOCK)&fcb->Oplock)) return FALSE;
    if (!Call(fcb->FileLock)) return FALSE;
    if (Unlock || NT_SUCCESS(IoStatus->Status)) FsSetFastIoState(fcb);
    return TRUE;
}

BOOLEAN FsFastLock(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, PLARGE_INTEGER Length, PEPROCESS ProcessId,
                   ULONG Key, BOOLEAN FailImmediately, BOOLEAN ExclusiveLock, PIO_STATUS_BLOCK IoStatus,
                   PDEVICE_OBJECT DeviceObject) {
    return FastLockCall(FileObject, TRUE, FALSE, IoStatus, [&](PFILE_LOCK FileLock) {
        return FsRtlFastLock(FileLock, FileObject, FileOffset, Length, ProcessId, Key, FailImmediately, ExclusiveLock,
                             IoStatus, NULL, FALSE);
    });
}

// Without the file's resource: an unlock only ever lets others in.
BOOLEAN FsFastUnlockSingle(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, PLARGE_INTEGER Length,
                           PEPROCESS ProcessId, ULONG Key, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    return FastLockCall(FileObject, FALSE, TRUE, IoStatus, [&](PFILE_LOCK FileLock) {
        Answer(IoStatus, FsRtlFastUnlockSingle(FileLock, FileObject, FileOffset, Length, ProcessId, Key, NULL, FALSE),
               0);
        return TRUE;
    });
}

BOOLEAN FsFastUnlockAll(PFILE_OBJECT FileObject, PEPROCESS ProcessId, PIO_STATUS_BLOCK IoStatus,
                        PDEVICE_OBJECT DeviceObject) {
    return FastLockCall(FileObject, TRUE, TRUE, IoStatus, [&](PFILE_LOCK FileLock) {
        Answer(IoStatus, FsRtlFastUnlockAll(FileLock, FileObject, ProcessId, NULL), 0);
        return TRUE;
    });
}

BOOLEAN FsFastUnlockAllByKey(PVOID FileObject, PVOID ProcessId, ULONG Key, PIO_STATUS_BLOCK IoStatus,
                             PDEVICE_OBJECT DeviceObject) {
    auto fileObject = (PFILE_OBJECT)FileObject;
    return FastLockCall(fileObject, TRUE, TRUE, IoStatus, [&](PFILE_LOCK FileLock) {
        Answer(IoStatus, FsRtlFastUnlockAllByKey(FileLock, fileObject, (PEPROCESS)ProcessId, Key, NULL), 0);
        return TRUE;
    });
}

// The opens with a record of their own (a file, a directory, the volume) hold its main
// resource for the flush: exclusive, or shared again by a thread that holds it shared; the
// paging-I/O resource is taken shared by every open that has one. The cache's own mark as
// top level tells the flush's paging writes whose they are.
BOOLEAN FlushHoldsMain(PFILE_OBJECT FileObject) {
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    TYPE_OF_OPEN type = FsDecodeFileObject(FileObject, &vcb, &fcb, &ccb);
    return type == UserFileOpen || type == UserDirectoryOpen || type == UserVolumeOpen || type == VolumeOpen;
}

NTSTATUS FsAcquireForCcFlush(PFILE_OBJECT FileObject, PDEVICE_OBJECT DeviceObject) {
    if (IoGetTopLevelIrp() == NULL) IoSetTopLevelIrp((PIRP)FSRTL_CACHE_TOP_LEVEL_IRP);
    auto header = (PFSRTL_COMMON_FCB_HEADER)FileObject->FsContext;
    if (header == NULL) return STATUS_SUCCESS;
    PERESOURCE main = header->Resource;
    if (main != NULL && FlushHoldsMain(FileObject)) {
        if (ExIsResourceAcquiredSharedLite(main) && !ExIsResourceAcquiredExclusiveLite(main))
            ExAcquireResourceSharedLite(main, TRUE);
        else
            ExAcquireResourceExclusiveLite(main, TRUE);
    }
    if (header->PagingIoResource != NULL) ExAcquireResourceSharedLite(header->PagingIoResource, TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS FsReleaseForCcFlush(PFILE_OBJECT FileObject, PDEVICE_OBJECT DeviceObject) {
    if (IoGetTopLevelIrp() == (PIRP)FSRTL_CACHE_TOP_LEVEL_IRP) IoSetTopLevelIrp(NULL);
    auto header = (PFSRTL_COMMON_FCB_HEADER)FileObject->FsContext;
    if (header == NULL) return STATUS_SUCCESS;
    if (header->Resource != NULL && FlushHoldsMain(FileObject)) ExReleaseResourceLite(header->Resource);
    if (header->PagingIoResource != NULL) ExReleaseResourceLite(header->PagingIoResource);
    return STATUS_SUCCESS;
}

}  // namespace

PFAST_IO_DISPATCH FsBuildFastIoTable() {
    PFAST_IO_DISPATCH table = &FsFastIoTable;
    RtlZeroMemory(table, sizeof(*table));
    table->SizeOfFastIoDispatch = sizeof(*table);
    table->FastIoCheckIfPossible = FsFastIoCheckIfPossible;
    table->FastIoRead = FsFastIoRead;
    table->FastIoWrite = FsFastIoWrite;
    table->FastIoQueryBasicInfo = FsFastQueryBasicInfo;
    table->FastIoQueryStandardInfo = FsFastQueryStdInfo;
    table->FastIoLock = FsFastLock;
    table->FastIoUnlockSingle = FsFastUnlockSingle;
    table->FastIoUnlockAll = FsFastUnlockAll;
    table->FastIoUnlockAllByKey = FsFastUnlockAllByKey;
    table->FastIoQueryNetworkOpenInfo = FsFastQueryNetworkOpenInfo;
    table->AcquireForCcFlush = FsAcquireForCcFlush;
    table->ReleaseForCcFlush = FsReleaseForCcFlush;
    return table;
}
